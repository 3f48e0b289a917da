#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/time.h"
#include "platform/shell_headless.h"
#include "shell/sidecar.h"
#include "support/helper_env.h"
#include "traces/commands.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ToolHome;

class TraceCallsTest : public ::testing::Test {
 protected:
  ToolHome tools_{{"scarvane-mcp"}};
};

TEST_F(TraceCallsTest, SendsTheToolsArguments) {
  tools_.env().set("FAKE_MCP_MODE", "echo");
  // Each reading of this clock is a second later: one reading makes the window exactly 60 days.
  time::ScopedClock clock(std::make_shared<time::SteppingClock>(time::from_unix_millis(1767225600123), 1s));
  struct Case {
    std::optional<std::uint32_t> limit;
    int sent;
  };
  // Only a missing limit becomes 50; 0 is sent as 0, and 500 is not cut down.
  for (const Case& c : {Case{std::nullopt, 50}, Case{0, 0}, Case{500, 500}}) {
    SCOPED_TRACE(c.sent);
    auto answer = commands::list_traces_sync(c.limit);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["name"], "list_sessions");
    const auto& args = (*answer)["arguments"];
    EXPECT_EQ(args["limit"], c.sent);
    EXPECT_EQ(args["sort"], "desc");
    const auto end = time::parse_rfc3339(args["end_datetime"].get<std::string>()).value();
    const auto start = time::parse_rfc3339(args["start_datetime"].get<std::string>()).value();
    // 60 days of 86,400 seconds. If the two ends came from separate readings of the stepping
    // clock, the difference would be a second off.
    EXPECT_EQ(end - start, std::chrono::seconds(5'184'000));
    // The .123 comes from the last three digits of the clock's start value, so milliseconds
    // survive the formatting.
    EXPECT_TRUE(args["end_datetime"].get<std::string>().ends_with(".123+00:00")) << args["end_datetime"];
  }

  EXPECT_EQ(commands::search_traces_sync("").value(),
            json::parse(R"({"arguments":{"n_hits":20,"query":""},"name":"search_sessions"})").value());
  // The slash and the space reach the tool unescaped.
  EXPECT_EQ(commands::open_trace_sync("a/b c").value(),
            json::parse(R"({"arguments":{"id":"a/b c"},"name":"open"})").value());
}

TEST_F(TraceCallsTest, PassesTheServersAnswerOrItsFailure) {
  struct Case {
    std::string reply;
    std::string want;  // the JSON value, or the error text
    bool ok;
  };
  // Text that parses as JSON is returned as that value, other text as a JSON string, and an error
  // reply becomes a failure with a fixed prefix.
  const Case cases[] = {
      {R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"plain words"}]}})", R"("plain words")", true},
      {R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"{\"b\":1,\"a\":2}"}]}})", R"({"a":2,"b":1})", true},
      {R"({"id":2,"jsonrpc":"2.0","error":{"code":-32603,"message":"boom"}})", "MCP error: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    tools_.env().set("FAKE_MCP_REPLY", c.reply);
    auto answer = commands::open_trace_sync("x");
    if (c.ok) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, json::parse(c.want).value());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(c.want)) << answer.error();
    }
  }
}

TEST_F(TraceCallsTest, ASilentServerIsStoppedByTheWatchdog) {
  tools_.env().set("FAKE_MCP_MODE", "silent");
  const auto before = std::chrono::steady_clock::now();
  auto answer = commands::list_traces_sync(std::nullopt, 300ms);
  EXPECT_FALSE(answer);
  // A loose bound: the watchdog is set to 300 ms, and the rest allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);

  fs::remove(tools_.bin() / "scarvane-mcp");
  EXPECT_FALSE(commands::search_traces_sync("q"));
}

// `scarvane up` / `down` and the installer, with a headless application recording events.
class TraceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.env().set("FAKE_SCARVANE_LOG", (tools_.root() / "scarvane.log").string());
    // The cast holds because app_ is created below with a HeadlessBackend.
    static_cast<shell::HeadlessBackend&>(app_->backend())
        .add_event_listener([this](const std::string& event, const std::string& payload) {
          std::lock_guard lock(events_mutex_);
          events_.emplace_back(event, payload);
        });
    // A fixed snapshot makes the broadcast payload predictable. The hook is global, so TearDown
    // clears it.
    scarvane::set_status_snapshot([](shell::App&) -> Result<json::Ordered> { return json::Ordered{{"fresh", true}}; });
  }
  void TearDown() override { scarvane::set_status_snapshot(nullptr); }
  // Takes the lock itself, so it must not be called by a test that already holds events_mutex_.
  std::size_t events() {
    std::lock_guard lock(events_mutex_);
    return events_.size();
  }

  ToolHome tools_{{"scarvane", "uv"}};
  shell::AppHandle app_ = shell::App::create(
      std::make_unique<shell::HeadlessBackend>(shell::HeadlessBackend::Options{.handle_signals = false}), {});
  std::mutex events_mutex_;  // guards events_
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(TraceControlTest, EachSuccessBroadcastsOneFreshStatus) {
  ASSERT_TRUE(commands::start_scarvane(*app_));
  ASSERT_TRUE(commands::disconnect(*app_));
  EXPECT_EQ(testing::read_file(tools_.root() / "scarvane.log").find("\"argv\":[\"up\"]") != std::string::npos, true);
  std::lock_guard lock(events_mutex_);
  // Nothing waits before this count, so each command must have sent its event by the time it
  // returns.
  ASSERT_EQ(events_.size(), 2u);
  for (const auto& e : events_) EXPECT_EQ(e, std::make_pair(std::string("status-changed"), std::string(R"({"fresh":true})")));
}

TEST_F(TraceControlTest, AFailureChangesNothing) {
  auto& cache = sidecar::scarvane_cache();
  const auto generation = cache.generation();
  tools_.env().set("FAKE_SCARVANE_PLAIN_EXIT", "1");
  EXPECT_EQ(commands::start_scarvane(*app_).error(), "scarvane up exited with exit status: 1");
  EXPECT_EQ(commands::disconnect(*app_).error(), "scarvane down exited with exit status: 1");
  EXPECT_EQ(cache.generation(), generation);

  // The exit status goes back to 0 so that the timeout is the one possible cause of the next
  // failure.
  tools_.env().set("FAKE_SCARVANE_PLAIN_EXIT", "0").set("FAKE_SCARVANE_PLAIN_SLEEP_MS", "20000");
  EXPECT_EQ(commands::start_scarvane(*app_, {.up_down = 200ms}).error(), "scarvane up failed: timed out after 0.2 s");

  fs::remove(tools_.bin() / "scarvane");
  auto missing = commands::start_scarvane(*app_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("scarvane up failed: ")) << missing.error();
  // Four commands have failed by now: two by exit status, one by timeout and one for want of the
  // executable.
  EXPECT_EQ(events(), 0u);
  EXPECT_EQ(cache.generation(), generation);
}

TEST_F(TraceControlTest, AStartDropsTheCachedStateAndAnyProbeBeforeIt) {
  auto& cache = sidecar::scarvane_cache();
  // A probe that began before the start carries the generation it saw.
  const auto seen = cache.generation();
  ASSERT_TRUE(commands::start_scarvane(*app_));
  // The start has moved the generation past the one this probe carries, so its result is dropped.
  // Otherwise a slow probe could bring back "stopped" after scarvane had been started.
  cache.store("stopped", seen);
  EXPECT_FALSE(cache.cached().has_value());
  EXPECT_GT(cache.generation(), seen);
}

TEST_F(TraceControlTest, InstallAnswersTheInstallersOutput) {
  tools_.env().set("FAKE_UV_LOG", (tools_.root() / "uv.log").string());
  EXPECT_EQ(commands::install_scarvane().value(), "");
  EXPECT_EQ(testing::read_file(tools_.root() / "uv.log"), "{\"argv\":[\"tool\",\"install\",\"scarvane-cli\"]}\n");

  // The byte 0xff is not valid UTF-8 and comes back as U+FFFD. On success the error output is left
  // out; on failure, below, it follows the standard output with no separator.
  tools_.env().set("FAKE_UV_OUT", "installed\xff").set("FAKE_UV_ERR", "warn");
  EXPECT_EQ(commands::install_scarvane().value(), "installed\ufffd");
  tools_.env().set("FAKE_UV_EXIT", "2");
  EXPECT_EQ(commands::install_scarvane().error(), "installed\ufffdwarn");

  fs::remove(tools_.bin() / "uv");
  auto missing = commands::install_scarvane();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("uv not found: ")) << missing.error();
  // Installing sends no status event, not even after the two successful runs above.
  EXPECT_EQ(events(), 0u);
}

}  // namespace
}  // namespace tq
