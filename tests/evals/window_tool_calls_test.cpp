// Window commands that call the command-line tool for minutes (tool proofs, tiebreakers, lineage)
// wait for a place in the lane of their kind, in order, holding no thread; none is turned away.
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/tasks.h"
#include "models/models.h"
#include "shell/dispatcher.h"
#include "shell/tool_calls.h"
#include "support/helper_env.h"
#include "support/shell_test_support.h"
#include "support/wait_until.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowToolCalls, WaitInTheLaneOfTheirKindAndNoneIsTurnedAway) {
  testing::ToolHome home;
  const fs::path hold = home.root() / "hold";
  // The tool answers once the hold file is gone.
  const fs::path tool = testing::write_file(home.root() / "tool" / "tarnquiver-held",
                                            "#!/bin/sh\nwhile [ -e \"$HOLD\" ]; do sleep 0.05; done\n"
                                            "printf '{\"ok\":true}'\n",
                                            0755);
  home.env().set("TARNQUIVER_BIN", tool.string()).set("HOLD", hold.string());
  testing::Harness h(&dispatcher::global());
  struct Case {
    const char* command;
    json::Value payload;
    bin::ToolKind kind;
  };
  const Case cases[] = {
      {"desktop_tool_proof_list", json::Value::object(), bin::ToolKind::proof_reading},
      {"record_tiebreaker_feedback",
       {{"feedback", {{"evidenceSha256", "ab"}, {"model", "glm-5.2"}, {"helpful", true}}}},
       bin::ToolKind::judgment},
      {"benchmark_run_requests", {{"benchmarkDir", home.root().string()}}, bin::ToolKind::lineage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    testing::write_file(hold, "");
    const auto& lane = bin::tool_lane(c.kind);
    // Far past the lane's running places.
    const std::size_t calls = lane.limit() + 300;
    const std::size_t threads_before = tasks::Runtime::global().blocking_threads();
    std::vector<std::uint64_t> held;
    for (std::size_t i = 0; i < calls; ++i) held.push_back(h.call(c.command, c.payload));
    ASSERT_TRUE(testing::wait_until(
        [&] { return lane.running() == lane.limit() && lane.waiting() == calls - lane.limit(); }, 30s))
        << lane.running() << " " << lane.waiting();
    // Only the running calls hold a thread, and nobody has been answered.
    EXPECT_LE(tasks::Runtime::global().blocking_threads(), threads_before + lane.limit() + 2);
    EXPECT_FALSE(h.page->wait_reply(held.back(), 0ms));

    fs::remove(hold);
    for (auto id : held) {
      const auto answer = h.reply(id);
      EXPECT_TRUE(answer.first) << answer.second;
    }
    EXPECT_TRUE(testing::wait_until([&] { return lane.running() + lane.waiting() == 0; }, 10s));
  }
}

// A tool that answers every call at once with a small JSON document.
void use_quick_tool(testing::ToolHome& home) {
  const fs::path tool =
      testing::write_file(home.root() / "tool" / "tarnquiver-quick", "#!/bin/sh\nprintf '{\"ok\":true}'\n", 0755);
  home.env().set("TARNQUIVER_BIN", tool.string());
}

// Holds every place of a lane, and more calls waiting in line, with jobs that end only when
// released.
class LaneHeld {
 public:
  explicit LaneHeld(bin::ToolKind kind) : lane_(bin::tool_lane(kind)) {
    const std::size_t places = lane_.limit() + 20;
    for (std::size_t i = 0; i < places; ++i) {
      auto job = [release = release_] {
        while (!release->load()) std::this_thread::sleep_for(5ms);
        return Status{};
      };
      held_.push_back(
          boost::asio::co_spawn(tasks::worker_executor(), bin::tool_call(kind, 60s, std::move(job)), boost::asio::use_future));
    }
    EXPECT_TRUE(testing::wait_until(
        [&] { return lane_.running() == lane_.limit() && lane_.running() + lane_.waiting() == places; }, 30s));
  }
  ~LaneHeld() {
    release_->store(true);
    for (auto& h : held_) h.wait();
    EXPECT_TRUE(testing::wait_until([&] { return lane_.running() + lane_.waiting() == 0; }, 10s));
  }

 private:
  admission::Lane& lane_;
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::future<std::expected<Status, bin::ToolRefusal>>> held_;
};

// A kind's minute-long jobs cannot take the places of its short calls: with every place of the
// long jobs held and more waiting, the short call is still served.
TEST(WindowToolCalls, ShortCallsHavePlacesLongJobsCannotTake) {
  testing::ToolHome home;
  use_quick_tool(home);
  testing::Harness h(&dispatcher::global());
  struct Case {
    const char* command;
    json::Value payload;
    bin::ToolKind long_kind;  // whose places are all held
  };
  const Case cases[] = {
      {"record_tiebreaker_feedback", {{"feedback", {{"evidenceSha256", "ab"}, {"model", "glm-5.2"}, {"helpful", false}}}},
       bin::ToolKind::tiebreaker},
      {"desktop_tool_proof_list", json::Value::object(), bin::ToolKind::tool_proof},
      {"benchmark_run_requests", {{"benchmarkDir", home.root().string()}}, bin::ToolKind::benchmark_build},
      {"mlx_runtime_status", json::Value::object(), bin::ToolKind::model_install},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const LaneHeld held(c.long_kind);
    const auto answer = h.reply(h.call(c.command, c.payload));
    EXPECT_EQ(answer.second.find(" is busy: "), std::string::npos) << answer.second;
  }
}

// The status and health commands are reads: with every place of their kind taken they answer
// their records at once, never an error, saying in words that their checks wait (before any check
// of the model runtime has answered: after one, its status read answers what that one found).
TEST(WindowToolCalls, StatusAndHealthAnswerTheirRecordsWhenBusy) {
  testing::ToolHome home;
  use_quick_tool(home);
  models::testing::forget_runtime_status();
  testing::Harness h(&dispatcher::global());
  struct Case {
    const char* command;
    bin::ToolKind kind;
    const char* busy_at;  // a key path whose text says busy
  };
  const Case cases[] = {
      {"mlx_runtime_status", bin::ToolKind::model_runtime, "/detail"},
      {"desktop_health", bin::ToolKind::health, "/cli/detail"},
      {"bootstrap_status", bin::ToolKind::health, "/tarnquiver/detail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const LaneHeld held(c.kind);
    const auto answer = h.reply(h.call(c.command, json::Value::object()));
    ASSERT_TRUE(answer.first) << answer.second;
    const json::Value record = json::parse(answer.second).value_or(nullptr);
    const std::string detail = record.value(json::Value::json_pointer(c.busy_at), std::string());
    EXPECT_NE(detail.find(") is busy: "), std::string::npos) << answer.second;
  }
}

// A toolchain check that cannot run yet never reads as missing tools: before any check has run
// each tool says it is being checked; after one has, the view keeps what that one found.
TEST(WindowToolCalls, BusyToolchainReadsAsCheckingOrTheLastKnownState) {
  testing::ToolHome home;
  use_quick_tool(home);
  testing::Harness h(&dispatcher::global());
  auto toolchain = [&] {
    const auto answer = h.reply(h.call("bootstrap_status", json::Value::object()));
    EXPECT_TRUE(answer.first) << answer.second;
    return json::parse(answer.second).value_or(nullptr);
  };
  constexpr const char* kTools[] = {"uv", "tarnquiver", "scarvane", "scarvane_mcp", "mlx"};
  // Busy before any check: each tool is being checked, never missing.
  {
    const LaneHeld held(bin::ToolKind::health);
    const json::Value busy = toolchain();
    for (const char* tool : kTools) {
      SCOPED_TRACE(tool);
      EXPECT_TRUE(busy[tool]["detail"].get<std::string>().starts_with("checking: ")) << busy[tool].dump();
      EXPECT_FALSE(busy[tool]["installed"].get<bool>());
    }
  }
  const json::Value checked = toolchain();
  ASSERT_TRUE(checked["tarnquiver"]["installed"].get<bool>()) << checked.dump();
  // Busy after one: what that check found.
  {
    const LaneHeld held(bin::ToolKind::health);
    const json::Value busy = toolchain();
    for (const char* tool : kTools) {
      SCOPED_TRACE(tool);
      EXPECT_EQ(busy[tool], checked[tool]);
    }
  }
}

// Commands that change the same thing run in the order they were sent, also when one waits for
// its place in the tool: the one sent after it starts once it has answered, a read sent meanwhile
// answers at once, and the waiting holds no thread.
TEST(WindowToolCalls, CommandsOnOneThingRunInTheOrderSentWhileOneWaitsForItsPlace) {
  testing::ToolHome home;
  use_quick_tool(home);
  testing::Harness h(&dispatcher::global());
  auto& lane = bin::tool_lane(bin::ToolKind::account);
  // Every running place of the account calls held; an account call waits for one.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::future<std::expected<Status, bin::ToolRefusal>>> running;
  for (std::size_t i = 0; i < lane.limit(); ++i) {
    auto job = [release] {
      while (!release->load()) std::this_thread::sleep_for(5ms);
      return Status{};
    };
    running.push_back(boost::asio::co_spawn(tasks::worker_executor(),
                                            bin::tool_call(bin::ToolKind::account, 60s, std::move(job)),
                                            boost::asio::use_future));
  }
  ASSERT_TRUE(testing::wait_until([&] { return lane.running() == lane.limit(); }, 30s)) << lane.running();
  const std::size_t threads_before = tasks::Runtime::global().blocking_threads();
  const std::uint64_t first = h.call("account_logout", json::Value::object());
  const std::uint64_t second = h.call("account_login_send", json::Value{{"email", "a@example.com"}});
  ASSERT_TRUE(testing::wait_until([&] { return lane.waiting() == 1; }, 30s)) << lane.waiting();
  // A read of the account answers at once meanwhile.
  const auto read = h.call("account_status", json::Value::object());
  EXPECT_TRUE(h.page->wait_reply(read, 5s)) << "a read waited behind a change";
  EXPECT_FALSE(h.page->wait_reply(second, 500ms)) << "the change sent second answered before the first";
  EXPECT_EQ(lane.waiting(), 1u) << "the change sent second waits for a place before the first has answered";
  EXPECT_FALSE(h.page->wait_reply(first, 0ms));
  EXPECT_LE(tasks::Runtime::global().blocking_threads(), threads_before + 2);
  release->store(true);
  for (auto& r : running) EXPECT_TRUE(r.get());
  EXPECT_TRUE(h.reply(first).first);
  EXPECT_TRUE(h.reply(second).first);
}

}  // namespace
}  // namespace tq
