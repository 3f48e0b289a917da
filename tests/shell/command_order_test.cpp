#include "shell/command_order.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/tasks.h"
#include "shell/dispatcher.h"
#include "support/gate.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::Gate;
using testing::json_string;


std::size_t replies_to(const shell::RecordingPage& page, std::uint64_t id) {
  std::size_t n = 0;
  for (const auto& r : page.replies()) n += r.call_id == id;
  return n;
}

TEST(CommandOrder, SlowSyncCommandRepliesOnceLaterWithoutHoldingTheCaller) {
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
  EXPECT_FALSE(h.page->wait_reply(slow, 0ms)) << "the call returned before the command finished";
  // Asynchronous commands do not queue behind it.
  EXPECT_EQ(h.reply(h.call("predict_local_classification", *json::parse(R"({"runManifestPath":"a","text":"b"})"))),
            std::make_pair(true, std::string("\"ab\"")));
  release.open();
  EXPECT_EQ(h.reply(slow), std::make_pair(true, std::string("\"installed\"")));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(replies_to(*h.page, slow), 1u);
  EXPECT_EQ(caller, std::this_thread::get_id());
}

// Commands that change one thing run one at a time, in the order they arrived, whatever each one
// waits for.
TEST(CommandOrder, CommandsThatChangeOneThingRunOneAtATimeInTheOrderSent) {
  dispatcher::Registry registry;
  Gate release;
  std::mutex m;
  std::vector<std::string> ran;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  ASSERT_TRUE(registry.command("set_setting", [&](std::string key, std::string) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (key == "0") release.wait();  // the first one is slow; the rest must wait for it
    {
      std::lock_guard lock(m);
      ran.push_back(key);
    }
    inside.fetch_sub(1);
    return key;
  }));
  Harness h(&registry);
  std::vector<std::uint64_t> ids;
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back(std::to_string(i));
    ids.push_back(h.call("set_setting", json::Value{{"key", want.back()}, {"value", "v"}}));
  }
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
}

// While a command that changes one thing is under way, slow or waiting off its thread for a place,
// reads answer at once and so do commands that change other things; a later command on the same
// thing waits for it. Each row: what is under way, then what is sent after it.
TEST(CommandOrder, AReadOrACommandOnAnotherThingNeverWaitsBehindOne) {
  dispatcher::Registry registry;
  Gate warm_entered, warm_release, setting_entered, setting_release;
  std::mutex m;
  std::vector<std::string> ran;
  const auto record = [&](std::string what) {
    std::lock_guard lock(m);
    ran.push_back(std::move(what));
  };
  // The warm goes on off its thread, as one waiting for a place among the tool's calls does.
  ASSERT_TRUE(registry.command("warm_slot", [&](std::uint32_t slot) -> boost::asio::awaitable<Result<bool>> {
    warm_entered.open();
    co_await tasks::blocking([&] { warm_release.wait(); });
    record(fmt::format("warm {}", slot));
    co_return true;
  }));
  ASSERT_TRUE(registry.command("cool_slot", [&](std::uint32_t slot) {
    record(fmt::format("cool {}", slot));
    return true;
  }));
  ASSERT_TRUE(registry.command("set_setting", [&](std::string key, std::string) {
    setting_entered.open();
    setting_release.wait();
    record("set " + key);
    return true;
  }));
  ASSERT_TRUE(registry.command("get_setting", [&](std::string key) { return key; }));
  ASSERT_TRUE(registry.command("get_residency", [] { return std::string("slots"); }));
  ASSERT_TRUE(registry.command("mlx_runtime_status", [] { return std::string("status"); }));
  Harness h(&registry);

  const auto warm = h.call("warm_slot", json::Value{{"slotId", 1}});
  ASSERT_TRUE(warm_entered.wait());
  const auto setting = h.call("set_setting", json::Value{{"key", "k"}, {"value", "v"}});
  ASSERT_TRUE(setting_entered.wait());
  const auto cool_same = h.call("cool_slot", json::Value{{"slotId", 1}});
  const auto cool_other = h.call("cool_slot", json::Value{{"slotId", 2}});
  struct Prompt {
    const char* name;
    json::Value args;
    std::string want;
  };
  const Prompt prompt[] = {
      {"get_setting", {{"key", "k"}}, json_string("k")},
      {"get_residency", json::Value::object(), json_string("slots")},
      {"mlx_runtime_status", json::Value::object(), json_string("status")},
  };
  for (const auto& p : prompt) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(h.reply(h.call(p.name, p.args)), std::make_pair(true, p.want));
  }
  EXPECT_EQ(h.reply(cool_other), std::make_pair(true, std::string("true")));
  EXPECT_FALSE(h.page->wait_reply(cool_same, 100ms)) << "slot 1's cool ran before its warm answered";
  setting_release.open();
  EXPECT_EQ(h.reply(setting), std::make_pair(true, std::string("true")));
  EXPECT_FALSE(h.page->wait_reply(cool_same, 100ms)) << "slot 1's cool ran before its warm answered";
  warm_release.open();
  EXPECT_EQ(h.reply(warm), std::make_pair(true, std::string("true")));
  EXPECT_EQ(h.reply(cool_same), std::make_pair(true, std::string("true")));
  std::lock_guard lock(m);
  EXPECT_EQ(ran, (std::vector<std::string>{"cool 2", "set k", "warm 1", "cool 1"}));
}

// A command that touches the toolkit hands that part to the event loop, which stays free while
// another command is slow.
TEST(CommandOrder, ToolkitWorkRunsOnTheLoopWhileAnotherSyncCommandIsSlow) {
  dispatcher::Registry registry;
  Gate entered, release;
  ASSERT_TRUE(registry.command("install_uv", [&] {
    entered.open();
    release.wait();
    return true;
  }));
  ASSERT_TRUE(registry.command("set_app_icon", [](shell::App& app, std::string icon) {
    const bool off_loop = !app.backend().on_loop_thread();
    const bool on_loop = dispatcher::on_main_thread(app, [&] { return app.backend().on_loop_thread(); });
    return fmt::format("{} {} {}", icon, off_loop, on_loop);
  }));
  Harness h(&registry);
  int code = -1;
  std::thread loop([&] { code = h.app->run(); });

  std::uint64_t slow = 0, icon = 0;
  Gate posted;
  h.app->post([&] {
    slow = h.call("install_uv", json::Value::object());
    icon = h.call("set_app_icon", *json::parse(R"({"iconId":"paper"})"));
    posted.open();
  });
  ASSERT_TRUE(posted.wait()) << "the loop came back from both calls at once";
  ASSERT_TRUE(entered.wait());
  Gate looped;
  h.app->post([&] { looped.open(); });
  EXPECT_TRUE(looped.wait()) << "the loop runs while the slow command waits";
  // The icon changes another thing than the install: it answers while the install runs.
  EXPECT_EQ(h.reply(icon), std::make_pair(true, json_string("paper true true")));
  EXPECT_FALSE(h.page->wait_reply(slow, 0ms));
  release.open();
  EXPECT_EQ(h.reply(slow), std::make_pair(true, std::string("true")));
  h.app->exit(0);
  loop.join();
  EXPECT_EQ(code, 0);
}

TEST(CommandOrder, StopRefusesQueuedCommandsAndWaitsForTheRunningOne) {
  dispatcher::Registry registry;
  Gate entered, release;
  std::atomic<int> runs{0};
  ASSERT_TRUE(registry.command("start_scarvane", [&] {
    entered.open();
    release.wait();
    return std::string("started");
  }));
  ASSERT_TRUE(registry.command("stop_scarvane", [&] { return ++runs; }));
  ASSERT_TRUE(registry.command("get_setting", [&](std::string) { return ++runs; }));
  Harness h(&registry);
  const auto refused = [](const char* name) {
    return std::make_pair(false, json_string(fmt::format("command {} was not run: the application is exiting", name)));
  };

  auto slow = h.call("start_scarvane", json::Value::object());
  ASSERT_TRUE(entered.wait());
  auto queued = h.call("stop_scarvane", json::Value::object());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    dispatcher::stop_commands(*h.app);
    stopped = true;
  });
  EXPECT_EQ(h.reply(queued), refused("stop_scarvane"));
  EXPECT_FALSE(stopped.load()) << "stop returned while a command was still running";
  release.open();
  stopper.join();
  auto answered = h.page->wait_reply(slow, 0ms);
  ASSERT_TRUE(answered) << "the running command replied before stop returned";
  EXPECT_EQ(answered->json, "\"started\"");

  EXPECT_EQ(h.reply(h.call("stop_scarvane", json::Value::object())), refused("stop_scarvane"));
  EXPECT_EQ(h.reply(h.call("get_setting", json::Value{{"key", "k"}})), refused("get_setting"));
  dispatcher::stop_commands(*h.app);  // a second stop is harmless
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(h.page->replies().size(), 4u);
}

// The exit sequence waits for the running command after the loop has ended; toolkit work that
// command still needs runs on the exit sequence's thread instead of waiting for a loop that is gone.
TEST(CommandOrder, ExitSequenceRunsTheToolkitWorkOfTheRunningCommand) {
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
    exit_thread = std::this_thread::get_id();
    release.open();
    dispatcher::stop_commands(app);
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
TEST(CommandOrder, SyncCommandCallingAnotherRunsItInPlace) {
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.command("server_info", [] { return 7; }));
  ASSERT_TRUE(registry.command("list_models", [&](shell::App& app) {
    auto page = std::make_shared<shell::RecordingPage>();
    registry.dispatch(shell::Call{"server_info", json::Value::object(), page, app.handle(), shell::Reply(page, 1)});
    auto r = page->wait_reply(1, 5s);
    return std::vector<std::string>{r ? r->json : "none"};
  }));
  Harness h(&registry);
  EXPECT_EQ(h.reply(h.call("list_models", json::Value::object())), std::make_pair(true, std::string(R"(["7"])")));
}

}  // namespace
}  // namespace tq
