// The Classifiers view in the real window: a dropped table prepared and trained through the
// command-line tool, and a task-model package made by the packing tool, installed by its path
// and run over a test file on the bundled CPU runtime.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/json.h"
#include "window_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace gui_fixture;

// A labelled CSV (text, l1, l2, l3) with `per_leaf` rows for each of four leaves, starting at
// phrase `offset`, so two calls can give a training file and a different test file.
std::string labelled_csv(int per_leaf, int offset) {
  struct Leaf {
    const char *l1, *l2, *l3;
    const char* phrases[4];
  };
  static const Leaf leaves[] = {
      {"Billing", "Payments", "Refund", {"refund", "money back", "reimburse me", "return my payment"}},
      {"Billing", "Invoices", "Missing invoice", {"invoice missing", "no invoice", "receipt not received", "where is my invoice"}},
      {"Shipping", "Delivery", "Late", {"package late", "delivery delayed", "still not arrived", "shipping slow"}},
      {"Account", "Access", "Password", {"reset password", "forgot password", "cannot log in", "login fails"}},
  };
  static const char* filler[] = {"please help", "hello team", "thanks", "asap", "my order"};
  std::string out = "text,l1,l2,l3\n";
  for (const auto& leaf : leaves) {
    for (int i = offset; i < offset + per_leaf; ++i) {
      out += fmt::format("{} {} {},{},{},{}\n", filler[i % 5], leaf.phrases[i % 4], filler[(i + 2) % 5], leaf.l1,
                         leaf.l2, leaf.l3);
    }
  }
  return out;
}

TEST(AppWindowClassifiers, TrainsADroppedTableAndRunsATaskModelOnTheCpuRuntime) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const fs::path table = home.path / "drops/reviews.csv";
  write_text(table, grouped_reviews_csv());
  const fs::path models = home.path / "models";
  const fs::path package = home.path / "acme.tarnquiver-model";
  write_text(home.path / "train.csv", labelled_csv(30, 0));
  const fs::path test_file = home.path / "held-out.csv";
  write_text(test_file, labelled_csv(5, 3));
  process::Command pack("/usr/bin/python3");
  for (const std::string& a : {std::string(TQ_SOURCE_DIR) + "/tools/task_model_pack.py", std::string("--csv"),
                               (home.path / "train.csv").string(), std::string("--out"), package.string(),
                               std::string("--id"), std::string("acme-intent"), std::string("--model-home"),
                               models.string()}) {
    pack.arg(a);
  }
  process::RunOptions pack_opts;
  pack_opts.timeout = std::chrono::minutes(2);
  auto packed = process::run(pack, pack_opts);
  ASSERT_TRUE(packed.has_value()) << packed.error();
  ASSERT_TRUE(packed->status.success()) << packed->err;

  const auto shot = [&](const char* name) { return (home.path / name).string(); };
  json::Value steps = json::Value::array({
      // Dropped, the table becomes a workload; its columns are inspected, the recommended mapping
      // prepares the splits, and the prepared dataset trains on this machine.
      // The default settle lets the view listen for drops before the file comes.
      {{"show", "#/classifiers"}},
      {{"wait_text", "Drop a table on the window"}, {"timeout_ms", 60000}},
      {{"drop", json::Value::array({table.string()})}},
      {{"wait_text", "reviews.csv (file)"}, {"timeout_ms", 60000}},
      {{"click", "Inspect columns"}},
      {{"click", "Prepare dataset"}, {"timeout_ms", 60000}},
      {{"fill", "Base model"}, {"text", "tarnquiver-cpu-ngram-logreg-v1"}},
      // Enabled once the prepared dataset's manifest reached the form.
      {{"click", "Train"}, {"timeout_ms", 60000}},
      // This small table leaves fewer than five held-out rows per label, so the one-run verdict
      // refuses to call the model better and says why.
      {{"wait_text", "Not better than the baseline"}, {"timeout_ms", 120000}},
      {{"wait_text", "so no measure here is safe from a single row"}},
      {{"snapshot", shot("trained.png")}},
      {{"fill", "Package path"}, {"text", package.string()}, {"timeout_ms", 60000}},
      {{"click", "Install"}},
      {{"wait_text", "base ready"}, {"within", "Task models"}, {"timeout_ms", 60000}},
      {{"click", "Use"}, {"within", "Task models"}},
      {{"fill", "Test file"}, {"text", test_file.string()}},
      {{"click", "Run file"}},
      {{"wait_text", "of 20)"}, {"timeout_ms", 120000}},
      {{"snapshot", shot("task-model.png")}},
  });

  const fs::path snapshot = home.path / "end.png";
  auto run = run_app(x, home.path, json::write(steps), snapshot,
                     slot_run_env(cli_bundle(), {{"TARNQUIVER_MODEL_HOME", models.string()}}),
                     std::chrono::seconds(300));
  ASSERT_TRUE(run.has_value()) << run.error();
  const process::Output& out = *run;
  expect_probe_done(out);

  // The run wrote its review file, a line per row under a header, where the view said.
  const fs::path reviews = home.path / ".local/share/com.glimmerast.app/task-model-reviews";
  std::vector<fs::path> written;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(reviews, ec)) written.push_back(entry.path());
  ASSERT_EQ(written.size(), 1u) << out.err;
  EXPECT_EQ(lines_with(read_file(written[0]), "").size(), 21u);
  expect_page_snapshot(home.path / "trained.png", out.err, "gui-classifiers-trained.png");
  expect_page_snapshot(home.path / "task-model.png", out.err, "gui-classifiers-task-model.png");
}

}  // namespace
}  // namespace tq
