// An oracle task in the real window: its agent floods the panel with long lines and writes its
// answer last, while the user looks at another view and comes back.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/json.h"
#include "window_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace gui_fixture;

TEST(AppWindowOracle, TheAnswerAfterAFloodIsShownAfterALookAtAnotherView) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const fs::path root = home.path / "workload";
  const std::string task_id = "0b9c3f1e-5d7a-4c2b-9e8f-1a2b3c4d5e6f";
  const fs::path task = root / "oracle-tasks" / (task_id + ".json");
  write_text(task, json::write(json::Value{{"schema_version", "tarnquiver.oracle_task.v1"},
                                           {"task_id", task_id},
                                           {"created_at", "2026-01-01T00:00:00Z"},
                                           {"kind", "custom"},
                                           {"prompt", "look"},
                                           {"workload_artifact_root", root.string()},
                                           {"inputs", json::Value::array()},
                                           {"constraints", {{"max_runtime_seconds", 600}}},
                                           {"status", "approved"},
                                           {"approved_at", "2026-01-01T00:00:00Z"}}));

  const json::Value steps = json::Value::array({
      {{"show", "#/evaluations"}, {"settle_ms", 0}},
      {{"fill", "Task file"}, {"text", task.string()}, {"timeout_ms", 60000}},
      {{"click", "Run task"}},
      {{"wait_text", "running"}, {"timeout_ms", 60000}},
      // Away while the agent floods the panel, and back.
      {{"show", "#/status"}, {"settle_ms", 1000}},
      {{"show", "#/evaluations"}, {"settle_ms", 0}},
      {{"wait_text", "Exit code"}, {"timeout_ms", 180000}},
      {{"wait_text", "the runs failed on label drift"}, {"within", "Answer"}},
      {{"wait_text", "completed"}},
  });
  const fs::path snapshot = home.path / "oracle.png";
  auto run = run_app(x, home.path, json::write(steps), snapshot,
                     {{"TARNQUIVER_ORACLE_BIN", std::string(TQ_FAKES_DIR) + "/oracle-agent.mjs"},
                      {"FAKE_ORACLE_MODE", "flood"},
                      {"FAKE_ORACLE_LINE_BYTES", std::to_string(64 << 10)},
                      {"FAKE_ORACLE_FOR_MS", "4000"},
                      {"FAKE_ORACLE_THEN_ANSWER", "1"}},
                     std::chrono::seconds(280));
  ASSERT_TRUE(run.has_value()) << run.error();
  const std::string& log = run->err;
  expect_probe_done(*run);
  // The report on disk says the same.
  auto report = json::parse(read_file(root / "oracle-tasks" / (task_id + ".report.json")));
  ASSERT_TRUE(report.has_value()) << log.substr(0, 4000);
  EXPECT_EQ((*report)["status"], "completed");
  EXPECT_EQ((*report)["result"]["answer"], "the runs failed on label drift");
  expect_page_snapshot(snapshot, log.substr(0, 4000), "gui-oracle-after-flood.png");
}

}  // namespace
}  // namespace tq
