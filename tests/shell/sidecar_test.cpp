/*
 * Tests the cached service state, the status probe behind it, and the commands that start scarvane
 * and report its state. The cache tests use CacheRig, whose hand-moved clock and holdable probe
 * put stale, joined and overtaken probes in a fixed order. The start tests run a fake scarvane
 * that logs its calls as JSON lines and is told through FAKE_SCARVANE_* variables how to behave
 * and which port to use. The services cache, the worker runtime and the status snapshot are
 * process-wide, so tests compare against a reading taken first, or reset what they changed.
 */
#include "shell/sidecar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "shell/dispatcher.h"
#include "support/helper_env.h"
#include "core/tasks.h"
#include "platform/shell_headless.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sidecar::MonoClock;
using sidecar::StateCache;
using testing::ToolHome;

// A loopback socket on an ephemeral port; listening only when asked.
class Port {
 public:
  explicit Port(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves sin_port at 0, which makes bind pick a free port; getsockname
    // then tells which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listening) {
      ::listen(fd_, 4);
    } else {
      ::close(fd_);  // free again, for a fake to take
      // Marks the descriptor as gone, so the destructor doesn't close a number that may have been
      // reused by then.
      fd_ = -1;
    }
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A clock the test moves by hand, and a probe that counts its runs and may be held.
struct CacheRig {
  // The counters and the clock are atomic because background probes run on other threads while the
  // test reads or moves them.
  std::atomic<MonoClock::rep> now{0};
  std::atomic<int> probes{0};
  std::atomic<int> finished{0};
  std::string answer = "running";
  std::promise<void> release;
  std::shared_future<void> gate;  // empty: answer at once
  // Runs on the probing thread before the gate, so a test can act in the middle of a probe.
  std::function<void()> during_probe;
  std::shared_ptr<StateCache> cache;

  CacheRig() {
    // Both callbacks capture this, so the rig has to outlive the probes it starts. A test that
    // holds a probe must release it and see it finish before returning.
    cache = StateCache::create(
        [this] {
          // Counted before the gate, so a test can wait for a held probe to have started.
          ++probes;
          if (during_probe) during_probe();
          if (gate.valid()) gate.wait();
          // Read after the gate opens: a held probe reports the answer set by that time, not the
          // one set when it began.
          std::string out = answer;
          // Counted before the probe returns, so the cache may not have dealt with the answer yet
          // when a test sees the new count.
          ++finished;
          return out;
        },
        [this] { return MonoClock::time_point(MonoClock::duration(now.load())); });
  }
  void advance(std::chrono::milliseconds d) { now += std::chrono::duration_cast<MonoClock::duration>(d).count(); }
  // A promise hands out its future once, so a rig can be held a single time. Call this while no
  // probe runs, as gate has no lock. Once released, the gate stays open for later probes too.
  void hold() { gate = release.get_future().share(); }
  // Waits until the background probe has stored its answer (or given up storing it).
  void wait_idle() {
    // The deadline uses the real clock, because the rig's own clock stands still unless a test
    // moves it.
    for (const auto until = std::chrono::steady_clock::now() + 30s;;) {
      auto c = cache->cached();
      // An emptied cache counts as idle as well, which covers a probe whose answer was dropped.
      if (!c || !c->refreshing) return;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the background probe never finished";
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST(StateCacheTest, ProbesOnceThenAnswersFromCacheUntilStale) {
  CacheRig rig;
  EXPECT_EQ(rig.cache->cached_state(), std::nullopt) << "nothing cached: no answer, and no wait";
  EXPECT_EQ(rig.probes, 0);
  EXPECT_EQ(rig.cache->state(), "running");  // first call probes on the caller's thread
  EXPECT_EQ(rig.probes, 1);

  // The changed answer would show up at once if the cache probed again too early.
  rig.answer = "stopped";
  rig.advance(5000ms);  // exactly 5 s is not stale
  EXPECT_EQ(rig.cache->state(), "running");
  EXPECT_EQ(rig.probes, 1);

  // Holding the refresh makes sure that both reads below happen before it can store "stopped".
  rig.hold();
  // The age is now 5000 + 1000 = 6000 ms, past the limit of 5000 ms.
  rig.advance(1000ms);
  EXPECT_EQ(rig.cache->cached_state(), "running");  // stale answer, refresh in the background
  EXPECT_EQ(rig.cache->state(), "running");         // a refresh is running: no second one
  rig.release.set_value();
  rig.wait_idle();
  EXPECT_EQ(rig.probes, 2);
  EXPECT_EQ(rig.cache->state(), "stopped");
  EXPECT_EQ(rig.probes, 2);
  rig.cache->invalidate();
  // Unlike state(), cached_state() doesn't probe when the cache is empty, so the count stays at 2.
  EXPECT_EQ(rig.cache->cached_state(), std::nullopt);
  EXPECT_EQ(rig.probes, 2);
}

// A caller that kept the state it read learns without the lock whether it still stands: until
// it turns stale, a new state is stored or the cache is emptied; reading it changes nothing.
TEST(StateCacheTest, AKeptStateStandsUntilItChangesOrTurnsStale) {
  CacheRig rig;
  // Filled in by cached_state(seen) and handed back to unchanged_since() to ask whether that
  // reading still holds.
  sidecar::StateCache::Seen seen;
  EXPECT_EQ(rig.cache->cached_state(seen), std::nullopt);
  EXPECT_FALSE(rig.cache->unchanged_since(seen)) << "nothing cached stands for nothing";
  rig.cache->state();
  ASSERT_EQ(rig.cache->cached_state(seen), "running");
  EXPECT_TRUE(rig.cache->unchanged_since(seen));
  // These three results are ignored on purpose: the calls are here to show that reading doesn't
  // disturb what seen stands for.
  rig.cache->cached_state();
  rig.cache->cached();
  rig.cache->probes_under_way();
  rig.advance(5000ms);
  EXPECT_TRUE(rig.cache->unchanged_since(seen)) << "readers and exactly 5 s change nothing";
  rig.advance(1ms);
  EXPECT_FALSE(rig.cache->unchanged_since(seen)) << "stale: the next read starts the refresh";

  // The current generation marks the answer as not overtaken by an invalidation. Storing also
  // restarts the age: the clock stays at 5001 ms, yet the new reading isn't stale.
  rig.cache->store("stopped", rig.cache->generation());
  ASSERT_EQ(rig.cache->cached_state(seen), "stopped");
  EXPECT_TRUE(rig.cache->unchanged_since(seen));
  rig.cache->store("running", rig.cache->generation());
  EXPECT_FALSE(rig.cache->unchanged_since(seen));
  ASSERT_EQ(rig.cache->cached_state(seen), "running");
  rig.cache->invalidate();
  EXPECT_FALSE(rig.cache->unchanged_since(seen));
}

TEST(StateCacheTest, InvalidationDropsLateResults) {
  CacheRig rig;
  rig.cache->state();
  rig.hold();
  rig.advance(6000ms);
  rig.cache->state();  // background refresh starts and waits
  rig.cache->invalidate();
  // The generation starts at 0 and the one invalidation raises it by one.
  EXPECT_EQ(rig.cache->generation(), 1u);
  rig.release.set_value();
  // The refresh's generation is old: its answer must not fill the emptied cache.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       rig.finished < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  // Two probes: the synchronous one that filled the cache and the refresh that was held.
  ASSERT_EQ(rig.finished.load(), 2) << "the background probe never finished";
  // Gives the cache time to receive the late answer. Without the pause the check could pass just
  // because the answer had not arrived.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(rig.cache->cached());

  rig.gate = {};
  rig.answer = "stopped";
  EXPECT_EQ(rig.cache->state(), "stopped");  // empty again: probed on the caller's thread
  // The filling probe, the dropped refresh and this fresh one make three.
  EXPECT_EQ(rig.probes, 3);
}

TEST(StateCacheTest, SynchronousProbeOvertakenByInvalidationIsAnsweredButNotStored) {
  CacheRig rig;
  // The invalidation comes from the thread that is probing, so this would hang if the cache kept a
  // plain mutex locked around the probe. The caller still gets its answer, but the generation has
  // moved on and nothing is stored.
  rig.during_probe = [&] { rig.cache->invalidate(); };
  EXPECT_EQ(rig.cache->state(), "running");
  EXPECT_FALSE(rig.cache->cached());
}

// Callers that find the cache empty while a probe runs join it: one child for all of them, none
// of them holding a thread while it waits; an invalidation makes later callers probe afresh.
TEST(StateCacheTest, CallersOfAnEmptyCacheJoinTheProbeUnderWay) {
  CacheRig rig;
  rig.hold();
  // The runtime is shared with other tests, so only the growth from here on is judged.
  const std::size_t threads_before = tasks::Runtime::global().blocking_threads();
  std::vector<std::future<Result<std::string>>> askers;
  for (int i = 0; i < 200; ++i) {
    askers.push_back(boost::asio::co_spawn(tasks::worker_executor(), rig.cache->joined_state(), boost::asio::use_future));
  }
  for (const auto until = std::chrono::steady_clock::now() + 30s; rig.probes < 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  // The probe count reaches 1 with the first asker. The pause lets the rest reach the cache, so
  // that a second probe would have had time to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.probes, 1);
  EXPECT_EQ(rig.cache->probes_under_way(), 1u);
  // 200 callers are waiting at this point. If each held a blocking thread, the count would rise by
  // about 200 instead of at most 2.
  EXPECT_LE(tasks::Runtime::global().blocking_threads(), threads_before + 2);
  // A synchronous caller joins too.
  auto sync = std::async(std::launch::async, [&] { return rig.cache->state(); });
  // The timeout shows that the synchronous caller is waiting for the held probe.
  EXPECT_EQ(sync.wait_for(50ms), std::future_status::timeout);
  rig.release.set_value();
  for (auto& asker : askers) {
    auto answer = asker.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "running");
  }
  EXPECT_EQ(sync.get(), "running");
  // 201 callers, 200 coroutines and one synchronous, were served by one probe.
  EXPECT_EQ(rig.probes, 1);
  EXPECT_EQ(rig.cache->probes_under_way(), 0u);

  rig.cache->invalidate();
  rig.gate = {};
  rig.answer = "stopped";
  // Probes afresh because the cache was emptied; value_or turns an error into a plain mismatch.
  auto again = boost::asio::co_spawn(tasks::worker_executor(), rig.cache->joined_state(), boost::asio::use_future).get();
  EXPECT_EQ(again.value_or(""), "stopped");
  EXPECT_EQ(rig.probes, 2);
}

// The caller whose probe the others joined may belong to a loop that ends before the probe
// answers (the local server's, once its supervisor gives up): the probe's answer still reaches
// those who joined it, and is kept for the callers after them.
TEST(StateCacheTest, AProbeOutlivesTheLoopOfTheCallerThatStartedIt) {
  CacheRig rig;
  rig.hold();
  // Declared outside the block so that it survives the first caller's loop.
  std::future<Result<std::string>> joined;
  {
    boost::asio::io_context loop;
    boost::asio::co_spawn(loop, rig.cache->joined_state(), boost::asio::detached);
    for (const auto until = std::chrono::steady_clock::now() + 30s; rig.probes < 1 && std::chrono::steady_clock::now() < until;) {
      // Nobody else runs this loop, so the first caller's coroutine gets ahead only while the test
      // drives it here.
      loop.run_for(1ms);
    }
    ASSERT_EQ(rig.probes, 1);
    joined = boost::asio::co_spawn(tasks::worker_executor(), rig.cache->joined_state(), boost::asio::use_future);
    std::this_thread::sleep_for(100ms);  // it has joined the probe under way
    EXPECT_EQ(joined.wait_for(0s), std::future_status::timeout);
  }  // the first caller's loop ends, with the probe still running
  // Released only after the loop is destroyed, so the answer comes when the caller that started
  // the probe can no longer receive it.
  rig.release.set_value();
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready) << "the caller who joined was never answered";
  EXPECT_EQ(joined.get().value_or(""), "running");
  auto later = std::async(std::launch::async, [&] { return rig.cache->state(); });
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready) << "a later caller joined a probe nobody lands";
  EXPECT_EQ(later.get(), "running");
  // The later caller was answered from the cache that the first probe filled.
  EXPECT_EQ(rig.probes, 1);
}

TEST(ScarvaneProbeTest, StatusExitDecidesRunning) {
  struct Case {
    std::string label;
    bool installed;
    std::string exit;
    bool hang;
    std::string want;
  };
  // "not installed" keeps exit code 0, so its "stopped" can come only from the missing binary.
  const std::vector<Case> cases = {
      {"success", true, "0", false, "running"},
      {"non-zero exit", true, "3", false, "stopped"},
      {"not installed", false, "0", false, "stopped"},
      {"never exits", true, "0", true, "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ToolHome tools(c.installed ? std::vector<std::string>{"scarvane"} : std::vector<std::string>{});
    tools.env().set("FAKE_SCARVANE_STATUS_EXIT", c.exit);
    // Nothing creates the file named here, so the fake's status call stays blocked until the
    // probe's 300 ms limit.
    if (c.hang) tools.env().set("FAKE_SCARVANE_STATUS_GATE", (tools.root() / "never").string());
    EXPECT_EQ(sidecar::probe_scarvane_state(c.hang ? 300ms : 20s), c.want);
  }
}

TEST(ServicesTest, ListsTheTraceToolOnce) {
  ToolHome tools({"scarvane"});
  const auto services = Services::snapshot();
  ASSERT_EQ(services.size(), 1u);
  // Comparing the written text fixes the field order as well as the values.
  EXPECT_EQ(json::write(services[0]),
            "{\"id\":\"scarvane\",\"name\":\"Scarvane\",\"desc\":\"Trace ingest \u00b7 ClickHouse \u00b7 "
            "monitor \u00b7 MCP\",\"state\":\"running\"}");
  // Invalidation empties the process-wide cache; with the tool gone the next probe says so.
  std::filesystem::remove(tools.bin() / "scarvane");
  EXPECT_EQ(Services::snapshot()[0].state, "running");  // still cached
  // The cache doesn't notice that the binary is gone; without this call the next snapshot would
  // still say "running".
  sidecar::invalidate_state();
  EXPECT_EQ(Services::snapshot()[0].state, "stopped");
}

TEST(ScarvaneTest, LogTailKeepsTheLast800Characters) {
  testing::TempDir dir;
  // Each of these characters takes two bytes in UTF-8, so a tail counted in bytes would cut this
  // 1600-byte string in half.
  const std::string e800 = [] {
    std::string s;
    for (int i = 0; i < 800; ++i) s += "\u00e9";
    return s;
  }();
  std::string long_log;
  for (int i = 0; i < 2000; ++i) long_log += static_cast<char>('a' + i % 26);
  struct Case {
    std::string label;
    std::optional<std::string> content;
    std::string want;
  };
  // Trimming comes before counting: the 800-character case is 802 long with its newlines, yet gets
  // no ellipsis. The longer case drops the first 2000 - 800 = 1200 characters and puts the
  // ellipsis in front of the rest.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ""},
      {"empty", "", ""},
      {"trimmed", " \n error: port busy \n\n", "error: port busy"},
      {"exactly 800 characters", "\n" + e800 + "\n", e800},
      {"longer", long_log, "\u2026" + long_log.substr(1200)},
      {"invalid UTF-8", "bad \xff byte", "bad \ufffd byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path log = dir.path() / "start.log";
    // Clears the previous case's file; otherwise a case without content would read the old one.
    fs::remove(log);
    if (c.content) testing::write_file(log, *c.content);
    EXPECT_EQ(scarvane::read_log_tail(log), c.want);
  }
}

TEST(ScarvaneTest, MonitorProbeConnects) {
  // The closed port keeps its number but has no listener, so connecting to it fails.
  Port open(true), closed(false);
  EXPECT_TRUE(scarvane::monitor_up({"127.0.0.1", open.port(), 400ms}));
  EXPECT_FALSE(scarvane::monitor_up({"127.0.0.1", closed.port(), 400ms}));
}

TEST(ScarvaneTest, StateRepliesKeepFieldOrder) {
  EXPECT_EQ(json::write(scarvane::to_json_value(scarvane::start_outcome(false, "x"))),
            R"({"state":"failed","running":false,"detail":"x"})");
  EXPECT_EQ(json::write(scarvane::to_json_value(scarvane::StartResult{scarvane::StartState::not_installed, false, ""})),
            R"({"state":"not_installed","running":false,"detail":""})");
  EXPECT_EQ(json::write(scarvane::to_json_value(scarvane::ScarvaneState{false, true})),
            R"({"installed":false,"running":true})");
}

// Starts against the scarvane fake; every `up` it launched is stopped with its group afterwards.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake gets the same port that start() watches, so its listening is what makes a start
    // succeed.
    tools_.env()
        .set("FAKE_SCARVANE_LOG", calls_.string())
        .set("FAKE_SCARVANE_PORT", std::to_string(port_.port()));
  }
  void TearDown() override {
    for (const auto& call : calls()) {
      // A negative pid signals the whole process group, which also ends children that `up` left
      // behind.
      if (call["argv"][0] == "up") ::kill(-call["pid"].get<int>(), SIGKILL);
    }
  }
  std::vector<json::Value> calls() {
    std::vector<json::Value> out;
    std::istringstream in(testing::read_file(calls_));
    for (std::string line; std::getline(in, line);) {
      if (auto call = json::parse(line)) out.push_back(*call);  // a line may be half written
    }
    return out;
  }
  int ups() {
    int n = 0;
    for (const auto& c : calls()) n += c["argv"][0] == "up";
    return n;
  }
  scarvane::StartResult start(std::chrono::milliseconds limit = 20s) {
    scarvane::StartOptions options;
    options.monitor = {"127.0.0.1", port_.port(), 400ms};
    options.poll = 20ms;
    return scarvane::start_blocking(log_, limit, options);
  }
  std::string monitor() const { return fmt::format("127.0.0.1:{}", port_.port()); }

  // tools_ must stay declared before calls_ and log_, whose initialisers use its root; members are
  // built in declaration order.
  ToolHome tools_{{"scarvane"}};
  Port port_{false};
  fs::path calls_ = tools_.root() / "calls.jsonl";
  // The fixture doesn't create this nested directory, so a start has to make it before it can open
  // the log.
  fs::path log_ = tools_.root() / "data/nested/scarvane-start.log";
};

void expect_result(const scarvane::StartResult& r, scarvane::StartState state, const std::string& detail) {
  EXPECT_EQ(scarvane::to_string(r.state), scarvane::to_string(state));
  // The running flag must agree with the state: true for running and false for the rest.
  EXPECT_EQ(r.running, state == scarvane::StartState::running);
  EXPECT_EQ(r.detail, detail);
}

TEST_F(StartTest, MissingToolIsNotInstalledAndTouchesNothing) {
  fs::remove(tools_.bin() / "scarvane");
  expect_result(start(), scarvane::StartState::not_installed, "scarvane binary not found");
  EXPECT_FALSE(fs::exists(log_));

  testing::ToolHome failing({"scarvane"});
  // Here the binary exists but its version call exits with 2, which counts as not installed, just
  // like a missing file.
  failing.env().set("FAKE_SCARVANE_VERSION_EXIT", "2");
  expect_result(start(), scarvane::StartState::not_installed, "scarvane binary not found");
  EXPECT_EQ(ups(), 0);
}

TEST_F(StartTest, RunningMonitorIsLeftAlone) {
  testing::write_file(log_, "previous attempt\n");
  // A separate port that already listens, standing in for a monitor started earlier.
  Port running(true);
  scarvane::StartOptions options;
  options.monitor = {"127.0.0.1", running.port(), 400ms};
  expect_result(scarvane::start_blocking(log_, 20s, options), scarvane::StartState::running, "already running");
  EXPECT_EQ(ups(), 0);
  EXPECT_EQ(testing::read_file(log_), "previous attempt\n");
}

TEST_F(StartTest, UpThatListensStartsAndLogsBothStreams) {
  testing::write_file(log_.parent_path().parent_path() / "keep", "");
  // The messages looked for below contain no z, so a z in the log could only be left over from
  // this text.
  testing::write_file(log_, std::string(5000, 'z'));  // the old log is truncated
  expect_result(start(), scarvane::StartState::running, "");
  const std::string log = testing::read_file(log_);
  EXPECT_NE(log.find("starting trace ingest\n"), std::string::npos) << log;
  EXPECT_NE(log.find("starting monitor\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('z'), std::string::npos);
  EXPECT_EQ(ups(), 1);
}

TEST_F(StartTest, UpThatExitsZeroIsWaitedOutForTheMonitor) {
  // A zero exit of `up` isn't yet success or failure: the start goes on waiting for the port to
  // answer.
  tools_.env().set("FAKE_SCARVANE_UP", "exit0");
  expect_result(start(), scarvane::StartState::running, "");
}

TEST_F(StartTest, FailingUpReportsItsStatusAndLogTail) {
  std::string error;
  for (int i = 0; i < 2000; ++i) error += static_cast<char>('A' + i % 26);
  tools_.env().set("FAKE_SCARVANE_UP", "fail").set("FAKE_SCARVANE_UP_ERROR", error);
  // The log holds 22 + 17 + 2000 = 2039 characters. The last 800 all come from the error text, so
  // the two opening lines are cut off.
  const std::string whole = "starting trace ingest\nstarting monitor\n" + error;
  expect_result(start(), scarvane::StartState::failed,
                "scarvane up exited with exit status: 1: \u2026" + whole.substr(whole.size() - 800));
}

TEST_F(StartTest, MonitorThatNeverComesUpLeavesUpRunning) {
  tools_.env().set("FAKE_SCARVANE_UP", "hang");
  // The 1000 ms limit appears as "1s" in the message below.
  const auto r = start(1000ms);
  EXPECT_EQ(r.state, scarvane::StartState::failed);
  // The log tail after the colon depends on how far the tool got within the second.
  EXPECT_TRUE(r.detail.starts_with("monitor port " + monitor() + " didn't come up within 1s: ")) << r.detail;
  // A slow machine may not have let the fake record itself yet.
  for (int i = 0; i < 2000 && ups() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ups(), 1);
  const int pid = calls().back()["pid"].get<int>();
  EXPECT_EQ(::kill(pid, 0), 0);  // still running: the attempt never stops it
}

TEST_F(StartTest, UnopenableLogFails) {
  testing::write_file(tools_.root() / "file", "");
  // The log's parent is a regular file, so no directory can be made there. The log is opened
  // before `up` is launched, hence no call to it.
  log_ = tools_.root() / "file/scarvane-start.log";
  expect_result(start(), scarvane::StartState::failed, "couldn't open start log: Not a directory");
  EXPECT_EQ(ups(), 0);
}

// The command around the start: a successful start empties the services cache and broadcasts
// the status snapshot; any other outcome does neither.
TEST_F(StartTest, StartCommandInvalidatesAndBroadcastsOnlyWhenRunning) {
  tools_.env().unset("XDG_DATA_HOME");
  auto app = shell::App::create(
      std::make_unique<shell::HeadlessBackend>(shell::HeadlessBackend::Options{.handle_signals = false}), {});
  std::vector<std::pair<std::string, std::string>> events;
  // The command runs on a worker, so the listener may be called from a thread other than the
  // test's.
  std::mutex events_mutex;
  static_cast<shell::HeadlessBackend&>(app->backend()).add_event_listener([&](const std::string& e, const std::string& j) {
    std::lock_guard lock(events_mutex);
    events.emplace_back(e, j);
  });
  // A fixed snapshot gives the broadcast a known body, independent of the real status.
  scarvane::set_status_snapshot([](shell::App&) -> Result<json::Ordered> { return json::Ordered{{"connected", true}}; });
  Port running(true);
  // Starts the command on the worker executor and blocks the test until its result is there.
  auto run = [&](std::uint16_t port) {
    scarvane::StartOptions options;
    options.monitor = {"127.0.0.1", port, 400ms};
    options.poll = 20ms;
    return boost::asio::co_spawn(tasks::worker_executor(), scarvane::scarvane_start(app, options, 20s),
                                 boost::asio::use_future)
        .get();
  };

  // Other tests may have emptied this process-wide cache already, so its generation is compared
  // relative to this reading.
  const auto before = sidecar::scarvane_cache().generation();
  auto r = run(running.port());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::write(scarvane::to_json_value(*r)), R"({"state":"running","running":true,"detail":"already running"})");
  EXPECT_EQ(sidecar::scarvane_cache().generation(), before + 1);
  {
    // The lock is confined to this block, so the listener isn't shut out during the second run.
    std::lock_guard lock(events_mutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::make_pair(std::string("status-changed"), std::string(R"({"connected":true})")));
  }

  fs::remove(tools_.bin() / "scarvane");
  // The monitor port still listens, but the missing binary decides the outcome: the install check
  // comes before the port check.
  r = run(running.port());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::write(scarvane::to_json_value(*r)),
            R"({"state":"not_installed","running":false,"detail":"scarvane binary not found"})");
  EXPECT_EQ(sidecar::scarvane_cache().generation(), before + 1);
  std::lock_guard lock(events_mutex);
  EXPECT_EQ(events.size(), 1u);
  // The snapshot function is process-wide and would otherwise stay in place for later tests.
  scarvane::set_status_snapshot(nullptr);
}

TEST_F(StartTest, StateCommandProbesInstallAndMonitorApart) {
  Port running(true);
  scarvane::StartOptions options;
  options.monitor = {"127.0.0.1", running.port(), 400ms};
  // With the binary gone and a port listening, the two flags must differ, which shows that neither
  // is derived from the other.
  fs::remove(tools_.bin() / "scarvane");
  EXPECT_EQ(json::write(scarvane::to_json_value(scarvane::get_scarvane_state(options))),
            R"({"installed":false,"running":true})");
  // Both commands must be registered under these names in the global dispatcher, with no
  // registration errors recorded.
  EXPECT_TRUE(dispatcher::global().has("get_scarvane_state"));
  EXPECT_TRUE(dispatcher::global().has("scarvane_start"));
  EXPECT_TRUE(dispatcher::global().errors().empty());
}

}  // namespace
}  // namespace tq
