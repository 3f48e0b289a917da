// The Evaluations view in the real window: a custom evaluation imported through the bridge and
// run live on a warm slot (the stand-in model server answering through the bundled runtime),
// and the prompt-optimisation demonstration drawn.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/json/json.h"
#include "window_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace gui_fixture;

TEST(AppWindowEvaluations, RunsAnImportedEvaluationLiveAndDrawsTheDemonstration) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  // The slot answers "Paris" to everything: right for one example, wrong for the other.
  const std::string model_id = install_slot_model(home.path, R"({"reply":["Paris"]})");
  RuntimeReaper reaper{home.path / ".tarnquiver/runtime/conversation/runtime.json"};

  const json::Value import = {
      {"name", "Capitals"},
      {"scoring_rule", "exact"},
      {"format", "csv"},
      {"content", "prompt,expected\nCapital of France?,Paris\nCapital of Spain?,Madrid\n"},
      {"source_file", "capitals.csv"}};
  const auto shot = [&](const char* name) { return (home.path / name).string(); };
  json::Value steps = after_warm_slot(model_id, json::Value::array({
      // The page's import call, with the file's text as the form sends it.
      {{"id", 900001}, {"cmd", "import_custom_eval"}, {"args", {{"request", import}}}},
      {{"show", "#/evaluations"}, {"settle_ms", 0}},
      {{"click", "Run"}, {"within", "Custom evaluations"}, {"timeout_ms", 60000}},
      {{"wait_text", "2 of 2 rows"}, {"timeout_ms", 120000}},
      {{"wait_text", "Last run"}, {"timeout_ms", 120000}},
      {{"snapshot", shot("evaluation.png")}},
      {{"click", "Show demonstration"}},
      {{"wait_text", "best"}, {"within", "Candidates"}, {"timeout_ms", 60000}},
  }));

  const fs::path snapshot = home.path / "demonstration.png";
  auto run = run_app(x, home.path, json::write(steps), snapshot,
                     slot_run_env(cli_bundle()),
                     std::chrono::seconds(300));
  ASSERT_TRUE(run.has_value()) << run.error();
  const process::Output& out = *run;
  const std::string& log = out.err;
  expect_probe_done(out);
  EXPECT_NE(log.find(R"(tarnquiver probe: reply 900001 true {)"), std::string::npos) << log;

  // The live run streamed a finished row per example, scored against the expected answer.
  std::map<std::string, double> scores;
  for (const auto& line : lines_with(log, "tarnquiver probe: channel ")) {
    auto record = json::parse(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    if (!record || (*record)["type"] != "RowFinished") continue;
    scores[json::write((*record)["task_id"])] = (*record)["score"].is_number() ? (*record)["score"].get<double>() : -1;
  }
  ASSERT_EQ(scores.size(), 2u) << log;
  std::vector<double> got;
  for (const auto& [task, score] : scores) got.push_back(score);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<double>{0.0, 1.0})) << log;

  expect_page_snapshot(home.path / "evaluation.png", log, "gui-evaluations-run.png");
  expect_page_snapshot(snapshot, log, "gui-evaluations-demonstration.png");
}

}  // namespace
}  // namespace tq
