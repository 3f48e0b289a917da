// Starts the real application on a private X server, lets the page call commands through the
// bridge and saves what the window shows.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json/json.h"
#include "core/process/process.h"
#include "window_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace gui_fixture;

TEST(AppWindow, PageCallsACommandThroughTheBridgeAndShowsTheFrontEnd) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const fs::path snapshot = home.path / "window.png";
  // The page has drawn its sidebar before the call, so the saved page is never a blank one.
  auto run = run_app(x, home.path,
                     R"([{"wait_text":"Settings","within":"Views","timeout_ms":60000},)"
                     R"({"id":900001,"cmd":"set_app_icon","args":{"iconId":"paper"}}])",
                     snapshot);
  ASSERT_TRUE(run.has_value()) << run.error();
  const process::Output& out = *run;
  EXPECT_FALSE(out.timed_out) << out.err;
  EXPECT_TRUE(out.status.success()) << out.status.describe() << "\n" << out.err;
  EXPECT_NE(out.err.find("tarnquiver startup: setup-ready="), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("tarnquiver probe: reply 900001 true \"paper\"\n"), std::string::npos) << out.err;
  expect_page_snapshot(snapshot, out.err, "gui-window.png");
  // The application made its data directory under the private HOME.
  EXPECT_TRUE(fs::exists(home.path / ".local/share/com.glimmerast.app"));
}

// A page step that cannot be done within its time ends the probe: the step is named with the
// reason, the steps after it never run, the page is saved and the application exits with 1.
TEST(AppWindow, PageStepThatCannotBeDoneEndsTheProbe) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const fs::path snapshot = home.path / "failed.png";
  const std::string probe = R"([{"show":"#/residency","settle_ms":0},{"click":"Add slot"},)"
                            R"({"click":"Warm","within":"Slot 9","timeout_ms":300},)"
                            R"({"id":900001,"cmd":"add_slot"}])";
  auto run = run_app(x, home.path, probe, snapshot, {{"TARNQUIVER_TEST_MEMORY_GB", "64"}});
  ASSERT_TRUE(run.has_value()) << run.error();
  const process::Output& out = *run;
  EXPECT_FALSE(out.timed_out) << out.err;
  EXPECT_EQ(out.status.describe(), "exit status: 1") << out.err;
  EXPECT_EQ(out.status.code, 1) << out.status.describe() << "\n" << out.err;
  EXPECT_NE(out.err.find("tarnquiver probe: done 2 click\n"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("tarnquiver probe: step 3 failed: nothing is labelled \"Slot 9\"\n"), std::string::npos)
      << out.err;
  EXPECT_EQ(out.err.find("tarnquiver probe: reply 900001"), std::string::npos) << out.err;
  EXPECT_TRUE(fs::exists(snapshot)) << out.err;
}

bool process_gone(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (!stat || (close != std::string::npos && text.substr(close + 2, 1) == "Z")) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The records of the one channel that streamed text, keyed off their channel id: "<index> <record>".
std::vector<std::string> streamed_channel(const std::string& log) {
  const auto records = lines_with(log, "tarnquiver probe: channel ");
  std::string id;
  for (const auto& r : records) {
    if (r.find(R"("type":"Chunk")") != std::string::npos) {
      id = r.substr(0, r.find(' ') + 1);
      break;
    }
  }
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (!id.empty() && r.starts_with(id)) out.push_back(r.substr(id.size()));
  }
  return out;
}

// The whole road of a local chat in the real window, as a user takes it: in the Slots view the
// user adds a slot, picks a downloaded model served through a serving manifest by a stand-in
// model server, warms it and waits for it to show as running; in the Chat view the user picks
// the slot, types a question, presses Enter and waits for the answer, which comes through the
// bundled conversation runtime on that slot. Each view is saved on the way.
TEST(AppWindow, PageWarmsASlotAndChatsOneTurnOnIt) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const std::string model_id = install_slot_model(home.path, R"({"reply":["Slot one ","is warm."]})");
  const fs::path model = home.path / ".tarnquiver/models" / model_id;
  const fs::path argv_log = home.path / "model-server-argv.jsonl";
  RuntimeReaper reaper{home.path / ".tarnquiver/runtime/conversation/runtime.json"};

  const std::string user_text = "Which slot answers?";
  const std::string answer = "Slot one is warm.";
  const auto shot = [&](const char* name) { return (home.path / name).string(); };
  json::Value steps = json::Value::array({
      {{"show", "#/status"}, {"settle_ms", 1500}},
      {{"snapshot", shot("status.png")}},
      {{"show", "#/models"}, {"settle_ms", 1500}},
      {{"snapshot", shot("models.png")}},
      {{"show", "#/residency"}, {"settle_ms", 0}},
      {{"click", "Add slot"}},
      {{"select", "Model"}, {"value", model_id}, {"within", "Slot 1"}},
      {{"click", "Warm"}, {"within", "Slot 1"}},
      {{"wait_text", "Running"}, {"within", "Slot 1"}, {"timeout_ms", 60000}},
      {{"snapshot", shot("slots.png")}},
      {{"show", "#/chat"}, {"settle_ms", 0}},
      // The view follows the first warm slot until the user picks; picking it is then a no-op.
      {{"select", "Route"}, {"value", "local:1"}, {"within", "New message"}},
      {{"fill", "Message"}, {"text", user_text}, {"within", "New message"}},
      {{"key", "Enter"}, {"in", "Message"}, {"within", "New message"}},
      {{"wait_text", answer}, {"within", "Conversation"}, {"timeout_ms", 60000}},
      // The view keeps the session with the question and the answer.
      {{"wait_text", "2 messages"}, {"within", "Sessions"}},
  });

  // The chat view is saved at the end.
  const fs::path snapshot = home.path / "chat.png";
  auto run = run_app(x, home.path, json::write(steps), snapshot,
                     slot_run_env(cli_bundle(), {{"FAKE_MODEL_SERVER_ARGV", argv_log.string()}}));
  ASSERT_TRUE(run.has_value()) << run.error();
  const process::Output& out = *run;
  const std::string& log = out.err;
  EXPECT_FALSE(out.timed_out) << log;
  EXPECT_TRUE(out.status.success()) << out.status.describe() << "\n" << log;
  EXPECT_NE(log.find("TARNQUIVER_TEST_MEMORY_GB replaces the detected"), std::string::npos) << log;
  // Every step was done: the page steps report as they finish, and none failed.
  EXPECT_EQ(log.find("tarnquiver probe: step "), std::string::npos) << log;
  EXPECT_EQ(lines_with(log, "tarnquiver probe: done ").size(), 9u) << log;

  // The slot ran the manifest's program with the model and a loopback port, and turned running.
  const auto starts = lines_with(read_file(argv_log), "");
  ASSERT_EQ(starts.size(), 1u) << log;
  auto start = json::parse(starts[0]);
  ASSERT_TRUE(start.has_value());
  const std::string argv = json::write((*start)["argv"]);
  EXPECT_NE(argv.find(fmt::format(R"("--model","{}")", fs::canonical(model).string())), std::string::npos) << argv;
  EXPECT_NE(argv.find(R"("--host","127.0.0.1","--port")"), std::string::npos) << argv;
  EXPECT_NE(argv.find(R"("--ctx-size","4096")"), std::string::npos) << argv;
  bool running = false;
  for (const auto& e : lines_with(log, "tarnquiver probe: event residency-changed ")) {
    running = running || e.find(R"("state":"running")") != std::string::npos;
  }
  EXPECT_TRUE(running) << log;

  // The turn streamed the slot's answer through the bundled runtime (which the tool started under
  // this HOME), piece by piece, and ended cleanly.
  EXPECT_TRUE(fs::exists(reaper.state)) << log;
  EXPECT_EQ(streamed_channel(log), (std::vector<std::string>{R"(0 {"type":"Chunk","text":"Slot one "})",
                                                             R"(1 {"type":"Chunk","text":"is warm."})",
                                                             R"(2 {"type":"Done"})"}))
      << log;

  expect_page_snapshot(home.path / "status.png", log, "gui-status.png");
  expect_page_snapshot(home.path / "models.png", log, "gui-models.png");
  expect_page_snapshot(home.path / "slots.png", log, "gui-slots.png");
  expect_page_snapshot(snapshot, log, "gui-chat.png");
  // The exit sequence stopped the slot's model server.
  EXPECT_TRUE(process_gone((*start)["pid"].get<pid_t>(), std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tq
