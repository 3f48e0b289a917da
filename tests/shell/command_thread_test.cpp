/*
 * Pins down how synchronous commands run: on one thread of their own, one at a time and in arrival
 * order, apart from the caller and the event loop. Gates hold a command at a known point, so a
 * test can look at what happens meanwhile and then let it go. Later tests cover work handed to the
 * loop, stopping, and a command that dispatches another. Whatever the registered commands capture
 * is declared before the Harness and so outlives it.
 */
#include "shell/command_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "shell/dispatcher.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::json_string;

// Opened once; waits give up after a while so that a fault fails the test instead of hanging it.
class Gate {
 public:
  // The flag changes under the lock, so a waiter cannot test it as false and then miss the
  // notification.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True means open, false that 30 seconds passed. Nothing closes a gate, so a wait that starts
  // after open() returns at once.
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts rather than finds, so a call answered twice gives 2.
std::size_t replies_to(const shell::RecordingPage& page, std::uint64_t id) {
  std::size_t n = 0;
  for (const auto& r : page.replies()) n += r.call_id == id;
  return n;
}

TEST(CommandThread, SlowSyncCommandRepliesOnceLaterWithoutHoldingTheCaller) {
  dispatcher::Registry registry;
  Gate entered, release;
  ASSERT_TRUE(registry.command("install_uv", [&] {
    entered.open();
    release.wait();
    return std::string("installed");
  }));
  ASSERT_TRUE(registry.command("predict_local_classification",
                               [](std::string path, std::string text) { return path + text; }));
  Harness h(&registry);
  const auto caller = std::this_thread::get_id();

  auto slow = h.call("install_uv", json::Value::object());
  ASSERT_TRUE(entered.wait());
  // A zero timeout only looks at what is already recorded. `release` is still shut, so the command
  // cannot have finished yet.
  EXPECT_FALSE(h.page->wait_reply(slow, 0ms)) << "the call returned before the command finished";
  // Asynchronous commands do not queue behind it.
  EXPECT_EQ(h.reply(h.call("predict_local_classification", *json::parse(R"({"runManifestPath":"a","text":"b"})"))),
            std::make_pair(true, std::string("\"ab\"")));
  release.open();
  EXPECT_EQ(h.reply(slow), std::make_pair(true, std::string("\"installed\"")));
  // Leaves time for a stray second reply to be recorded before the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(replies_to(*h.page, slow), 1u);
  EXPECT_EQ(caller, std::this_thread::get_id());
}

TEST(CommandThread, SyncCommandsRunOneAtATimeInTheOrderTheyArrived) {
  dispatcher::Registry registry;
  Gate release;
  std::mutex m;
  std::vector<std::string> ran;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::set<std::thread::id> threads;
  ASSERT_TRUE(registry.command("get_setting", [&](std::string key) {
    // fetch_add returns the count before the increment, so anything but 0 means another call is
    // inside.
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (key == "0") release.wait();  // the first one is slow; the rest must wait for it
    {
      std::lock_guard lock(m);
      ran.push_back(key);
      threads.insert(std::this_thread::get_id());
    }
    inside.fetch_sub(1);
    return key;
  }));
  Harness h(&registry);
  std::vector<std::uint64_t> ids;
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back(std::to_string(i));
    json::Value args = json::Value::object();
    args["key"] = want.back();
    ids.push_back(h.call("get_setting", args));
  }
  // Gives the other 19 a chance to start wrongly. `ran` must still be empty, as key 0 records
  // itself only after the gate.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(ran.empty()) << "a later command started before the slow one finished";
  }
  release.open();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(h.reply(ids[i]), std::make_pair(true, json_string(want[i])));
  std::lock_guard lock(m);
  EXPECT_EQ(ran, want);
  EXPECT_FALSE(overlapped.load());
  // The set keeps one entry per distinct thread, so 1 means all twenty calls ran on the same one.
  EXPECT_EQ(threads.size(), 1u);
}

// A command that touches the toolkit hands that part to the event loop, which stays free while
// the command thread is busy with a slow command.
TEST(CommandThread, ToolkitWorkRunsOnTheLoopWhileAnotherSyncCommandIsSlow) {
  dispatcher::Registry registry;
  Gate entered, release;
  ASSERT_TRUE(registry.command("install_uv", [&] {
    entered.open();
    release.wait();
    return true;
  }));
  ASSERT_TRUE(registry.command("set_app_icon", [](shell::App& app, std::string icon) {
    const bool off_loop = !app.backend().on_loop_thread();
    // Hands the closure to the loop, waits for it and returns its result, so the two flags tell
    // where the body and the closure each ran.
    const bool on_loop = dispatcher::on_main_thread(app, [&] { return app.backend().on_loop_thread(); });
    return fmt::format("{} {} {}", icon, off_loop, on_loop);
  }));
  Harness h(&registry);
  int code = -1;
  // The loop gets its own thread so that this one can wait on the gates. `code` may be read only
  // after the join.
  std::thread loop([&] { code = h.app->run(); });

  std::uint64_t slow = 0, icon = 0;
  Gate posted;
  // Both calls are made on the loop thread, so `posted` opens only once neither holds it. The
  // gate's mutex also makes the two ids visible to this thread.
  h.app->post([&] {
    slow = h.call("install_uv", json::Value::object());
    icon = h.call("set_app_icon", *json::parse(R"({"iconId":"paper"})"));
    posted.open();
  });
  ASSERT_TRUE(posted.wait()) << "the loop came back from both calls at once";
  ASSERT_TRUE(entered.wait());
  // Posted when the slow command is known to be running, so passing it shows that the loop still
  // takes new work.
  Gate looped;
  h.app->post([&] { looped.open(); });
  EXPECT_TRUE(looped.wait()) << "the loop runs while the slow command waits";
  EXPECT_FALSE(h.page->wait_reply(icon, 0ms)) << "queued behind the slow command";
  release.open();
  EXPECT_EQ(h.reply(slow), std::make_pair(true, std::string("true")));
  EXPECT_EQ(h.reply(icon), std::make_pair(true, json_string("paper true true")));
  h.app->exit(0);
  loop.join();
  EXPECT_EQ(code, 0);
}

TEST(CommandThread, StopRefusesQueuedCommandsAndWaitsForTheRunningOne) {
  dispatcher::Registry registry;
  Gate entered, release;
  std::atomic<int> runs{0};
  ASSERT_TRUE(registry.command("install_uv", [&] {
    entered.open();
    release.wait();
    return std::string("installed");
  }));
  ASSERT_TRUE(registry.command("mlx_runtime_status", [&] { return ++runs; }));
  Harness h(&registry);
  const auto refused = json_string("command mlx_runtime_status was not run: the application is exiting");

  auto slow = h.call("install_uv", json::Value::object());
  ASSERT_TRUE(entered.wait());
  auto queued = h.call("mlx_runtime_status", json::Value::object());
  std::atomic<bool> stopped{false};
  // Stopping blocks until the running command ends, so it needs a thread of its own while this one
  // checks and opens the gate.
  std::thread stopper([&] {
    dispatcher::stop_command_thread(*h.app);
    stopped = true;
  });
  // This reply comes while install_uv is still held: a refusal does not wait for the running
  // command.
  EXPECT_EQ(h.reply(queued), std::make_pair(false, refused));
  EXPECT_FALSE(stopped.load()) << "stop returned while a command was still running";
  release.open();
  stopper.join();
  auto answered = h.page->wait_reply(slow, 0ms);
  ASSERT_TRUE(answered) << "the running command replied before stop returned";
  EXPECT_EQ(answered->json, "\"installed\"");

  // A call made after the stop gets the same refusal instead of waiting in a queue that nobody
  // serves.
  EXPECT_EQ(h.reply(h.call("mlx_runtime_status", json::Value::object())), std::make_pair(false, refused));
  dispatcher::stop_command_thread(*h.app);  // a second stop is harmless
  EXPECT_EQ(runs.load(), 0);
  // One reply each for the running, the queued and the late call.
  EXPECT_EQ(h.page->replies().size(), 3u);
}

// The exit sequence waits for the running command after the loop has ended; toolkit work that
// command still needs runs on the exit sequence's thread instead of waiting for a loop that is gone.
TEST(CommandThread, ExitSequenceRunsTheToolkitWorkOfTheRunningCommand) {
  dispatcher::Registry registry;
  Gate entered, release;
  std::thread::id exit_thread;
  ASSERT_TRUE(registry.command("set_app_icon", [&](shell::App& app, std::string icon) {
    entered.open();
    release.wait();
    auto ran_on = dispatcher::on_main_thread(app, [] { return std::this_thread::get_id(); });
    return icon + (ran_on == exit_thread ? " on the exit thread" : " elsewhere");
  }));
  shell::AppOptions options;
  options.on_event = [&](shell::App& app, shell::RunEvent e) {
    if (e != shell::RunEvent::exit) return;
    // Written before the gate opens and read by the command after it has passed the gate, so the
    // two threads do not race.
    exit_thread = std::this_thread::get_id();
    // The gate must open before the stop, which would otherwise wait for a command that is itself
    // held at the gate.
    release.open();
    dispatcher::stop_command_thread(app);
  };
  Harness h(&registry, std::move(options));
  std::uint64_t id = 0;
  h.app->post([&] {
    id = h.call("set_app_icon", *json::parse(R"({"iconId":"paper"})"));
    // Once started the command is waited for; a queued one would be refused.
    entered.wait();
    h.app->exit(0);
  });
  EXPECT_EQ(h.app->run(), 0);
  EXPECT_EQ(exit_thread, std::this_thread::get_id());
  auto r = h.page->wait_reply(id, 0ms);
  ASSERT_TRUE(r) << "the command finished within the exit sequence";
  EXPECT_EQ(r->json, "\"paper on the exit thread\"");
}

// A synchronous command that dispatches another and waits for its reply is not stuck behind itself.
TEST(CommandThread, SyncCommandCallingAnotherRunsItInPlace) {
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.command("server_info", [] { return 7; }));
  ASSERT_TRUE(registry.command("list_models", [&](shell::App& app) {
    // The inner call answers to a page of its own, so its id 1 cannot mix with the ids of the
    // outer page.
    auto page = std::make_shared<shell::RecordingPage>();
    registry.dispatch(shell::Call{"server_info", json::Value::object(), page, app.handle(), shell::Reply(page, 1)});
    // Had the inner command been queued, its thread would be the one waiting here, and the result
    // would be "none" after 5 seconds.
    auto r = page->wait_reply(1, 5s);
    return std::vector<std::string>{r ? r->json : "none"};
  }));
  Harness h(&registry);
  // The inner reply is the JSON text 7, which the outer command returns as a string in a list,
  // hence ["7"].
  EXPECT_EQ(h.reply(h.call("list_models", json::Value::object())), std::make_pair(true, std::string(R"(["7"])")));
}

}  // namespace
}  // namespace tq
