// The window as a newcomer meets it on this machine, in the real window: each view says what
// can work here and what would make the rest work, every run it shows settles, and failures read
// as sentences with the way out, in cells that hold them.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/json.h"
#include "support/free_port.h"
#include "window_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace gui_fixture;

// Nothing outside answers: the gateway and the sign-in service sit on closed loopback ports.
EnvChanges offline_env(EnvChanges more = {}) {
  EnvChanges env = slot_run_env(cli_bundle(),
                                {{"TARNQUIVER_GATEWAY_URL", fmt::format("http://127.0.0.1:{}", testing::free_port())},
                                 {"TARNQUIVER_TRAIN_API_BASE", fmt::format("http://127.0.0.1:{}", testing::free_port())},
                                 {"TARNQUIVER_AA_URL", fmt::format("http://127.0.0.1:{}", testing::free_port())},
                                 {"TARNQUIVER_WORKOS_CLIENT_ID", std::nullopt}});
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

json::Value show(const char* view) { return {{"show", view}, {"settle_ms", 0}}; }
json::Value wait_text(const std::string& text, int timeout_ms = 30000) {
  return {{"wait_text", text}, {"timeout_ms", timeout_ms}};
}

TEST(AppWindowFirstRun, EachViewSaysWhatWorksHereAndEveryRunSettles) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const auto shot = [&](const char* name) { return (home.path / name).string(); };
  const json::Value steps = json::Value::array({
      // Chat: no route can answer, and each says what it needs.
      show("#/chat"),
      wait_text("Nothing can answer a message on this machine yet", 60000),
      wait_text("No Anthropic API key is set."),
      wait_text("Not signed in to the gateway: Account shows how this build reaches it"),
      // Account: browser sign-in is off in a build without a client id, and says so.
      show("#/account"),
      wait_text("This build has no sign-in client id, so browser sign-in cannot work with it"),
      // Models: the MLX builds cannot be served on this machine as they come.
      show("#/models"),
      wait_text("Built for MLX: these weights need an MLX-capable server, which this machine does not have.", 60000),
      // Status: the repair that cannot work on Linux fails as a sentence with the way out.
      show("#/status"),
      {{"click", "Repair MLX runtime"}, {"timeout_ms", 60000}},
      wait_text("Repair MLX runtime failed: cannot install the MLX/VLM runtime on linux", 120000),
      wait_text("on this machine, serve a model through a serving manifest in its folder and warm it under Slots."),
      {{"snapshot", shot("status.png")}},
      // Benchmarks: a live run whose candidates are not ready ends with no row left running.
      show("#/benchmarks"),
      {{"click", "Dry run (plan only, nothing executed)"}, {"timeout_ms", 60000}},
      {{"click", "Run matrix"}},
      wait_text("did not run: no local model slot is warm, so the local candidate has nothing to run on", 60000),
      wait_text("did not run: the gateway candidate needs an API key, and none is set"),
      wait_text("Warm a local model under Slots, then run the matrix again."),
      wait_text("rows ran;"),
  });

  const fs::path snapshot = home.path / "benchmarks.png";
  auto run = run_app(x, home.path, json::write(steps), snapshot, offline_env(), std::chrono::seconds(300));
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_probe_done(*run);
  expect_page_snapshot(home.path / "status.png", run->err, "gui-first-run-status.png");
  expect_page_snapshot(snapshot, run->err, "gui-first-run-benchmarks.png");
}

TEST(AppWindowFirstRun, AFailedSlotAndADownGatewayReadAsFailuresInPlace) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  // A model whose server exits at once, and credentials for one organisation whose gateway is down.
  const std::string model_id = install_slot_model(home.path, R"({"mode":"exit","exit_code":3})");
  write_text(home.path / ".tarnquiver/credentials.json", R"({"orgs":{"org-1":{"api_key":"tq-test-key"}}})");
  const auto shot = [&](const char* name) { return (home.path / name).string(); };
  const json::Value steps = json::Value::array({
      show("#/residency"),
      {{"click", "Add slot"}, {"timeout_ms", 60000}},
      {{"select", "Model"}, {"value", model_id}, {"within", "Slot 1"}},
      {{"click", "Warm"}, {"within", "Slot 1"}},
      {{"wait_text", "Failed"}, {"within", "Slot 1"}, {"timeout_ms", 90000}},
      // The slot says what happened, here and after the view is opened again.
      show("#/status"),
      show("#/residency"),
      {{"wait_text", "exited before it became ready"}, {"within", "Slot 1"}},
      {{"wait_text", "Its server wrote nothing to its error output"}, {"within", "Slot 1"}},
      // Status names the failed slot and where to repair it.
      show("#/status"),
      {{"wait_text", "Slot 1"}, {"within", "Failed slots"}, {"timeout_ms", 30000}},
      wait_text("to see its output and warm it again."),
      {{"snapshot", shot("status.png")}},
      // The gateway does not answer: the view says so once, and the organisation's sections wait in one place.
      show("#/account"),
      wait_text("cannot be reached, so the organisation could not be loaded", 60000),
      wait_text("Not connected (see above)."),
      wait_text("reporting, billing, API keys and captures appear here once this desktop is connected"),
  });

  const fs::path snapshot = home.path / "account.png";
  auto run = run_app(x, home.path, json::write(steps), snapshot,
                     offline_env(), std::chrono::seconds(300));
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_probe_done(*run);
  expect_page_snapshot(home.path / "status.png", run->err, "gui-failing-status.png");
  expect_page_snapshot(snapshot, run->err, "gui-failing-account.png");
}

// With no slot running, Status names no model server; a matrix whose gateway does not answer
// stores rows that say in words where they failed and what to do, each chip inside its cell.
TEST(AppWindowFirstRun, NoSlotAndAGatewayThatDoesNotAnswerReadAsWords) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  RuntimeReaper reaper{home.path / ".tarnquiver/runtime/conversation/runtime.json"};
  const auto shot = [&](const char* name) { return (home.path / name).string(); };
  const json::Value steps = json::Value::array({
      show("#/status"),
      wait_text("None running: no model slot is warm. Warm a model under Slots.", 60000),
      {{"snapshot", shot("status.png")}},
      // The key is set and the gateway's port is closed: the gateway rows run and fail, the local
      // ones do not run for want of a warm slot.
      show("#/benchmarks"),
      {{"click", "Dry run (plan only, nothing executed)"}, {"timeout_ms", 60000}},
      {{"click", "Run matrix"}},
      // No row was answered, so the run fails; its rows stay stored, are read again as the run
      // ends and when the view opens.
      wait_text("failed: no row was answered", 240000),
      {{"wait_text", "failed on the Tarnquiver gateway"}, {"within", "Benchmark results"}, {"timeout_ms", 30000}},
      // The local rows of the failed run say that no slot is warm, not that the run ended first.
      wait_text("no local model slot is warm, so the local candidate has nothing to run on"),
      show("#/status"),
      wait_text("None running: no model slot is warm."),
      show("#/benchmarks"),
      {{"wait_text", "failed on the Tarnquiver gateway"}, {"within", "Benchmark results"}, {"timeout_ms", 30000}},
      {{"wait_text", "The Tarnquiver gateway (route cloud) could not be reached: provider request failed"}, {"within", "Benchmark results"}},
      {{"wait_text", "Try again once the gateway answers"}, {"within", "Benchmark results"}},
      {{"inside", ".tq-badge"}, {"within", "Benchmark results"}},
      {{"inside", ".tq-table__error"}, {"within", "Benchmark results"}},
      {{"snapshot", shot("benchmarks.png")}},
  });
  auto run = run_app(x, home.path, json::write(steps), home.path / "last.png",
                     offline_env({{"TARNQUIVER_API_KEY", "tq-test-key"}}), std::chrono::seconds(400));
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_probe_done(*run);
  expect_page_snapshot(home.path / "status.png", run->err, "gui-no-slot-status.png");
  expect_page_snapshot(home.path / "benchmarks.png", run->err, "gui-failed-gateway-benchmarks.png");
}

TEST(AppWindowFirstRun, RunsOnAWarmSlotSettleAndSayWhatPassed) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const auto shot = [&](const char* name) { return (home.path / name).string(); };
  // The slot answers "Paris" to everything: right for one example, wrong for the other.
  const std::string model_id = install_slot_model(home.path, R"({"reply":["Paris"]})");
  RuntimeReaper reaper{home.path / ".tarnquiver/runtime/conversation/runtime.json"};
  const json::Value import = {{"name", "Capitals"},
                              {"scoring_rule", "exact"},
                              {"format", "csv"},
                              {"content", "prompt,expected\nCapital of France?,Paris\nCapital of Spain?,Madrid\n"},
                              {"source_file", "capitals.csv"}};
  const json::Value steps = after_warm_slot(model_id, json::Value::array({
      // The warm slot shows its own OpenAI-compatible address.
      wait_text("OpenAI-compatible address (local_base_url): http://127.0.0.1:"),
      // Two answers came back and one was right: the run says one passed.
      {{"id", 900001}, {"cmd", "import_custom_eval"}, {"args", {{"request", import}}}},
      show("#/evaluations"),
      {{"click", "Run"}, {"within", "Custom evaluations"}, {"timeout_ms", 60000}},
      wait_text("1 of 2 rows (full score)", 120000),
      // A live matrix: the local candidate runs, the gateway's rows do not and say why.
      show("#/benchmarks"),
      {{"click", "Dry run (plan only, nothing executed)"}, {"timeout_ms", 60000}},
      {{"click", "Run matrix"}},
      wait_text("did not run: the gateway candidate needs an API key, and none is set", 180000),
      wait_text("Finished: "),
      wait_text("Start the desktop with TARNQUIVER_API_KEY set"),
      {{"snapshot", shot("benchmarks.png")}},
      // The bundled command-line tool has no explore stages: the scan says so in words.
      show("#/traces"),
      {{"click", "Tasks"}, {"timeout_ms", 30000}},
      {{"click", "Start scan"}, {"timeout_ms", 60000}},
      wait_text("The scan stopped at its first stage, “scan”: the command-line tool did not finish it", 120000),
      wait_text("The tool bundled with this build has no explore stages"),
  }));

  const fs::path snapshot = home.path / "traces.png";
  auto run = run_app(x, home.path, json::write(steps), snapshot, offline_env(), std::chrono::seconds(400));
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_probe_done(*run);
  expect_page_snapshot(home.path / "benchmarks.png", run->err, "gui-working-benchmarks.png");
  expect_page_snapshot(snapshot, run->err, "gui-failing-scan.png");
}

}  // namespace
}  // namespace tq
