// The Benchmarks and Training views in the real window: a dry matrix run drawn live as a heat
// map, and a dropped table inspected and compiled into a plan through the command-line tool.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/crypto.h"
#include "core/json/json.h"
#include "support/fake_service.h"
#include "support/http_fake.h"
#include "window_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace gui_fixture;

// The records of channel `id` in the order the page got them.
std::vector<json::Value> channel_records(const std::string& log, const std::string& id) {
  std::vector<json::Value> out;
  for (const auto& line : lines_with(log, "tarnquiver probe: channel " + id + " ")) {
    auto record = json::parse(line.substr(line.find(' ') + 1));
    if (record) out.push_back(std::move(*record));
  }
  return out;
}

TEST(AppWindowTraining, DryMatrixRunsLiveAndADroppedTableCompilesIntoAPlan) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const fs::path csv = home.path / "drops/reviews.csv";
  write_text(csv, grouped_reviews_csv());
  // The workload the tool compiles from the dropped file, where the user points the plan's
  // compile: named after the file and a digest of its path.
  const fs::path workload = home.path / ".tarnquiver/workloads" /
                            ("reviews-csv-" + crypto::sha256_hex(fs::canonical(csv).string()).substr(0, 8));
  RuntimeReaper reaper{home.path / ".tarnquiver/runtime/conversation/runtime.json"};
  const auto shot = [&](const char* name) { return (home.path / name).string(); };
  json::Value steps = json::Value::array({
      // The default suite as a dry run: every row is planned, nothing is executed or stored.
      {{"show", "#/benchmarks"}, {"settle_ms", 0}},
      {{"click", "Plan matrix"}, {"timeout_ms", 60000}},
      {{"wait_text", "Live matrix: tasks by candidate"}, {"timeout_ms", 60000}},
      {{"wait_text", "Finished: 6 of 6 rows planned (dry run), 0 skipped rows recorded"}, {"timeout_ms", 60000}},
      {{"wait_text", "No benchmark rows yet"}},
      {{"snapshot", shot("benchmarks.png")}},
      // Dropped on the Classifiers view, the file becomes a workload through the tool.
      // The default settles let each view listen for drops before the file comes.
      {{"show", "#/classifiers"}},
      {{"wait_text", "Drop a table on the window"}, {"timeout_ms", 60000}},
      {{"drop", json::Value::array({csv.string()})}},
      {{"wait_text", "reviews.csv (file)"}, {"timeout_ms", 60000}},
      // Dropped on the Training view, it is inspected at once, then compiled in four steps.
      {{"show", "#/training"}},
      {{"wait_text", "Drop a file on the window"}, {"timeout_ms", 60000}},
      {{"drop", json::Value::array({csv.string()})}},
      {{"wait_text", "text_classification_exact_label_v1"}, {"timeout_ms", 60000}},
      {{"fill", "Workload folder"}, {"text", workload.string()}},
      {{"click", "Compile"}},
      {{"wait_text", "Split sizes"}, {"timeout_ms", 90000}},
      {{"snapshot", shot("training.png")}},
  });

  const fs::path snapshot = home.path / "end.png";
  auto run = run_app(x, home.path, json::write(steps), snapshot,
                     slot_run_env(cli_bundle()),
                     std::chrono::seconds(240));
  ASSERT_TRUE(run.has_value()) << run.error();
  const process::Output& out = *run;
  const std::string& log = out.err;
  expect_probe_done(out);

  // The matrix streamed on the first channel: started with six planned rows, each finished as
  // planned (never executed), and the run closed with the same count.
  const auto matrix = channel_records(log, "1");
  ASSERT_GE(matrix.size(), 2u) << log;
  EXPECT_EQ(matrix.front()["type"], "RunStarted");
  EXPECT_EQ(matrix.front()["rows"], 6);
  std::size_t finished = 0;
  for (const auto& r : matrix) {
    if (r["type"] != "RowFinished") continue;
    ++finished;
    EXPECT_EQ(r["status"], "planned") << json::write(r);
  }
  EXPECT_EQ(finished, 6u);
  EXPECT_EQ(matrix.back()["type"], "RunFinished");
  EXPECT_EQ(matrix.back()["rows"], 6);

  // The plan's compile reported its four steps in order on its own channel (the workload's
  // compile had the second).
  const auto compile = channel_records(log, "3");
  std::vector<std::uint64_t> steps_seen;
  for (const auto& r : compile) {
    if (r.contains("current")) steps_seen.push_back(r["current"].get<std::uint64_t>());
  }
  EXPECT_EQ(steps_seen, (std::vector<std::uint64_t>{1, 2, 3, 4})) << log;

  // The tool inspected the dropped file and prepared group-isolated splits under the workload
  // folder; the plan covers every row once.
  EXPECT_TRUE(fs::exists(workload / "workload-card.json")) << log;
  EXPECT_TRUE(fs::exists(workload / "csv-inspection.json")) << log;
  std::optional<json::Value> plan;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(workload, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto parsed = json::parse(read_file(it->path()));
    if (parsed && parsed->is_object() && parsed->contains("split_hash") && parsed->contains("artifacts")) {
      plan = std::move(*parsed);
    }
  }
  ASSERT_TRUE(plan.has_value()) << log;
  std::uint64_t rows = 0;
  for (const auto& a : (*plan)["artifacts"]) rows += a["row_count"].get<std::uint64_t>();
  EXPECT_EQ(rows, 24u) << json::write(*plan);

  expect_page_snapshot(home.path / "benchmarks.png", log, "gui-benchmarks.png");
  expect_page_snapshot(home.path / "training.png", log, "gui-training.png");
}


// With an Anthropic key set, the architect runs on the Anthropic model the user picks: the
// provider is asked for that model and the draft comes back through the conversation runtime.
TEST(AppWindowTraining, TheArchitectRunsOnThePickedAnthropicModel) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  const std::string key = "sk-ant-test-0123456789";
  const std::string draft =
      R"({"dataset_summary":"Short product reviews","target_goal":"Label each review","environment":"One label per review"})";
  auto provider = testing::FakeService::start(
      "provider_anthropic.mjs",
      {.args = {"--script-json", json::write(json::Value{{"require_key", key},
                                                         {"turns", json::Value::array({{{"text", draft},
                                                                                         {"usage", {{"input", 40}, {"output", 30}}}}})}})}});
  ASSERT_TRUE(provider.has_value()) << provider.error();

  TempDir home;
  const fs::path csv = home.path / "drops/reviews.csv";
  write_text(csv, grouped_reviews_csv());
  const fs::path workload = home.path / ".tarnquiver/workloads/reviews";
  write_text(workload / "workload-card.json", "{}");
  RuntimeReaper reaper{home.path / ".tarnquiver/runtime/conversation/runtime.json"};
  json::Value steps = json::Value::array({
      {{"show", "#/training"}},
      {{"wait_text", "Drop a file on the window"}, {"timeout_ms", 60000}},
      {{"drop", json::Value::array({csv.string()})}},
      {{"wait_text", "text_classification_exact_label_v1"}, {"timeout_ms", 60000}},
      {{"fill", "Workload folder"}, {"text", workload.string()}},
      {{"select", "Route"}, {"value", "anthropic"}},
      {{"select", "Anthropic model"}, {"value", "claude-haiku-4-5"}, {"timeout_ms", 30000}},
      {{"click", "Propose environment"}},
      {{"wait_text", "Draft ready"}, {"within", "Architect progress"}, {"timeout_ms", 120000}},
      // The missing validation plan reads as a sentence.
      {{"wait_text", "The draft gives no plan to validate the result."}, {"within", "Blockers"}},
      {{"snapshot", (home.path / "architect.png").string()}},
  });
  auto run = run_app(x, home.path, json::write(steps), home.path / "end.png",
                     slot_run_env(cli_bundle(), {{"ANTHROPIC_API_KEY", key},
                                                 {"TARNQUIVER_ANTHROPIC_MESSAGES_URL", provider->base_url() + "/v1/messages"}}),
                     std::chrono::seconds(240));
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_probe_done(*run);
  EXPECT_EQ(run->err.find("is missing its model id"), std::string::npos) << run->err;
  auto seen = testing::fake_requests(*provider);
  ASSERT_TRUE(seen.has_value()) << seen.error();
  ASSERT_EQ(seen->size(), 1u) << run->err;
  auto body = json::parse((*seen)[0]["body"].is_string() ? (*seen)[0]["body"].get<std::string>() : json::write((*seen)[0]["body"]));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["model"], "claude-haiku-4-5");
  EXPECT_EQ((*seen)[0]["headers"]["x-api-key"], key);
  expect_page_snapshot(home.path / "architect.png", run->err, "gui-architect-anthropic.png");
}

}  // namespace
}  // namespace tq
