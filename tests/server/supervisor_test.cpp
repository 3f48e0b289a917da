/*
 * Runs the whole supervisor through run_runtime on real loopback ports with a temporary HOME, and
 * judges it by its log lines, its back-off waits and the discovery files it leaves. A Recorder
 * supplies the options: it collects the output, replaces the sleep between restarts so that no
 * back-off is waited out, and owns the shutdown flag. run_runtime blocks until the supervisor
 * stops, so a test that must act during a run either puts it on a thread of its own or acts from
 * inside the probe, serve or sleep hook.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/free_port.h"
#include "core/http/http_server.h"
#include "core/json/json.h"
#include "server/routes.h"
#include "server/supervisor.h"
#include "support/http_fake.h"
#include "temp_home.h"

namespace tq::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lines, back-off waits and a private shutdown flag for one supervisor run.
struct Recorder {
  // Guards lines and waits during a run. The tests read waits without it, but only after
  // run_runtime has returned or its thread has been joined.
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::chrono::seconds> waits;
  std::atomic<bool> shutdown{false};
  // Sets the shutdown flag at this back-off wait (1-based); 0 never.
  std::size_t shutdown_at_wait = 0;

  // The hooks and the shutdown pointer refer to this object, so a Recorder must outlive the run
  // that uses its options.
  SupervisorOptions options() {
    SupervisorOptions o;
    o.probe_period = 20ms;
    o.probe_timeout = 2000ms;
    o.shutdown = &shutdown;
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    // Records the delay and returns at once. The body never suspends, so the lock is not held
    // across a suspension.
    o.sleep = [this](std::chrono::seconds delay) -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      waits.push_back(delay);
      // The size is compared after the push, so it is at least 1 and a setting of 0 never matches.
      // Raising the flag here ends the run in place of the restart that was just announced.
      if (waits.size() == shutdown_at_wait) shutdown.store(true);
      co_return;
    };
    return o;
  }
  // Returns a copy, so callers can go through the lines without the lock while a run still adds to
  // them.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Counts lines that contain the text, not occurrences. It must not take the mutex itself,
  // because snapshot does and a std::mutex cannot be locked twice by one thread.
  std::size_t count(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : snapshot()) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// Gives a default Value when the text does not parse, as for a missing file, so the comparison in
// the test fails instead of the read.
json::Value card(const testing::TempHome& home) {
  std::ifstream in(home.discovery("agent-card.json"));
  std::stringstream s;
  s << in.rdbuf();
  auto v = json::parse(s.str());
  return v ? *v : json::Value();
}

const std::string kToken(64, 'c');

TEST(Supervisor, PortHeldByAnotherProgramBacksOffFiveTimesThenGivesUp) {
  testing::TempHome home;
  // The squatter holds the port but answers /health with 503, so the port counts as busy without a
  // healthy owner, which is the case that is retried.
  auto squatter = testing::start_http_fake(json::Value::array({{{"path", "/health"}, {"status", 503}, {"body", "ok"}}}));
  ASSERT_TRUE(squatter) << squatter.error();
  auto port = static_cast<std::uint16_t>(squatter->port());
  Recorder rec;
  run_runtime(Ctx{nullptr, kToken}, port, rec.options(), 2);

  EXPECT_EQ(rec.waits, (std::vector<std::chrono::seconds>{1s, 5s, 30s, 30s, 30s}));
  // Six binds: the first start and one for each of the five restarts.
  EXPECT_EQ(rec.count(fmt::format("tarnquiver server: bind {} failed: ", port)), 6u);
  const std::string busy = "port_in_use (no healthy owner; likely lingering socket)";
  const std::string final_reason = "gave_up_after_5_attempts (last: " + busy + ")";
  auto lines = rec.snapshot();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "tarnquiver server: stopped: " + final_reason);
  // The sixth stop line also contains the busy text, but after "gave_up_after_5_attempts (last: ",
  // so only the first five match this prefix.
  EXPECT_EQ(rec.count("tarnquiver server: stopped: " + busy), 5u);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(rec.count(fmt::format("restarting in {}s (attempt {}/5)", i == 1 ? 1 : i == 2 ? 5 : 30, i)), 1u) << i;
  }
  EXPECT_EQ(card(home)["app"]["stopped_reason"], final_reason);
  EXPECT_FALSE(std::filesystem::exists(home.discovery("desktop-api.json")));
}

TEST(Supervisor, HealthyOwnerStopsAtOnceAndGetsTheTokenOnlyIfItProvesItHoldsIt) {
  testing::TempHome home;
  const std::uint16_t port = testing::free_port();
  Recorder first;
  // The owner serves from its own thread, because the runs below must meet it alive on the same
  // port.
  std::thread owner([&] { run_runtime(Ctx{nullptr, kToken}, port, first.options(), 2); });
  // The first instance is up once its capability file is written.
  for (int i = 0; i < 500 && !probe_health(port, 1000ms); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(probe_health(port));

  struct Case {
    std::string token;
    const char* verdict;
  } cases[] = {{kToken, "accepted"}, {std::string(64, 'd'), "rejected"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    Recorder second;
    // Returns without a shutdown flag, since a healthy owner ends the run at the first exit,
    // whichever way the token check goes.
    run_runtime(Ctx{nullptr, c.token}, port, second.options(), 1);
    std::string reason = fmt::format("port_owned_by_other_instance (healthy /health; token {})", c.verdict);
    EXPECT_TRUE(second.waits.empty());
    EXPECT_EQ(second.snapshot().back(), "tarnquiver server: stopped: " + reason);
    // Both instances share this HOME, so the card names the refused run's reason even while the
    // owner is still serving.
    EXPECT_EQ(card(home)["app"]["stopped_reason"], reason);
  }
  first.shutdown.store(true);
  // Joining first makes sure the owner has logged its last line before the snapshot is taken.
  owner.join();
  EXPECT_EQ(first.snapshot().back(), "tarnquiver server: stopped: app_shutdown");
  // The listener is gone with the runtime.
  EXPECT_FALSE(probe_health(port, 500ms));
}

TEST(Supervisor, OwnerThatCannotProveItHoldsTheTokenNeverReceivesIt) {
  // This fake answers /health with a plain 200-style "ok" and nothing that shows knowledge of the
  // token.
  auto impostor = testing::start_http_fake(json::Value::array({{{"path", "/health"}, {"body", "ok"}}}));
  ASSERT_TRUE(impostor) << impostor.error();
  auto port = static_cast<std::uint16_t>(impostor->port());
  OwnerProbe probe = probe_port_owner(port, kToken, 2000ms);
  EXPECT_TRUE(probe.owner_healthy);
  EXPECT_FALSE(probe.token_accepted);
  auto seen = testing::fake_requests(*impostor);
  ASSERT_TRUE(seen) << seen.error();
  // Searches everything the fake recorded as one text, so the token would be found in whichever
  // recorded part it appeared.
  EXPECT_EQ(json::write(*seen).find(kToken), std::string::npos) << json::write(*seen);
  for (const auto& r : *seen) EXPECT_EQ(r["path"], "/health");
}

// With the capability file's place taken by a directory its write fails at start; once the
// obstacle is gone, the next healthy probe writes it, without a restart.
TEST(Supervisor, DiscoveryWriteThatFailedAtStartIsMadeGoodOnceHealthy) {
  testing::TempHome home;
  const auto api = home.discovery("desktop-api.json");
  // Creating a child makes desktop-api.json itself a directory, and one that is not empty.
  std::filesystem::create_directories(api / "blocker");
  const std::uint16_t port = testing::free_port();
  Recorder rec;
  std::atomic<int> probes{0};
  SupervisorOptions o = rec.options();
  o.probe = [&](std::uint16_t p) {
    const int n = ++probes;
    // The first probe shows that the write at start did not replace the directory, and clears it
    // before reporting health, so the write that follows a healthy answer finds the place free.
    // The third probe ends the run, after two healthy answers.
    if (n == 1) {
      EXPECT_TRUE(std::filesystem::is_directory(api));
      std::filesystem::remove_all(api);
    }
    if (n == 3) rec.shutdown.store(true);
    return probe_health(p, 2000ms);
  };
  run_runtime(Ctx{nullptr, kToken}, port, o, 2);
  // The run has already ended here: run_runtime leaves the capability file in place on shutdown.
  ASSERT_TRUE(std::filesystem::is_regular_file(api));
  std::ifstream in(api);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str());
  ASSERT_TRUE(doc) << text.str();
  EXPECT_EQ((*doc)["token"], kToken);
  EXPECT_EQ(rec.count("restarting"), 0u);
}

TEST(Supervisor, TwoFailedSelfProbesRestartTheServingTask) {
  testing::TempHome home;
  const std::uint16_t port = testing::free_port();
  Recorder rec;
  // Two cycles of two failed probes each lead to two waits, and the second wait ends the run. That
  // makes the four probes counted below.
  rec.shutdown_at_wait = 2;
  std::mutex seen_mutex;
  std::vector<bool> really_up;
  SupervisorOptions o = rec.options();
  // The real server answers, but the probe reports failure to force the restart path.
  o.probe = [&](std::uint16_t p) {
    // Asks the real server before lying about it. The four true results below show that the server
    // was up in both cycles, so it also came back on the same port after the restart.
    bool up = probe_health(p, 2000ms);
    std::lock_guard lock(seen_mutex);
    really_up.push_back(up);
    return false;
  };
  run_runtime(Ctx{nullptr, kToken}, port, o, 2);

  std::vector<std::string> want_tail = {
      "tarnquiver server: /health self-probe failed (1/2)",
      "tarnquiver server: /health self-probe failed (2/2)",
      "tarnquiver server: stopped: health_check_failed",
      "tarnquiver server: restarting in 5s (attempt 2/5)",
      "tarnquiver server: stopped: app_shutdown",
  };
  auto lines = rec.snapshot();
  ASSERT_GE(lines.size(), want_tail.size());
  // Only the end is compared. The second health failure announces attempt 2 with 5 s, and the flag
  // raised during that wait turns the restart into app_shutdown.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()), want_tail);
  EXPECT_EQ(rec.count("self-probe failed"), 4u);
  EXPECT_EQ(rec.waits, (std::vector<std::chrono::seconds>{1s, 5s}));
  EXPECT_EQ(really_up, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(card(home)["app"]["running"], false);
  EXPECT_TRUE(std::filesystem::exists(home.discovery("desktop-api.json")));
}

TEST(Supervisor, ServingLoopThatEndsOrThrowsIsClassifiedAndRestarted) {
  testing::TempHome home;
  struct Case {
    std::function<asio::awaitable<Status>()> loop;
    const char* reason;
  } cases[] = {
      {[]() -> asio::awaitable<Status> { co_return Status{}; }, "server_exited"},
      {[]() -> asio::awaitable<Status> { co_return fail("accept: Too many open files"); },
       "server_exited: accept: Too many open files"},
      {[]() -> asio::awaitable<Status> {
         throw std::runtime_error("boom");
         // Never reached, but it makes the lambda a coroutine, so the throw happens when the
         // serving task is awaited and not when the hook is called.
         co_return Status{};
       },
       "server_panicked: boom"},
      {[]() -> asio::awaitable<Status> {
         // An int carries no message, so the reason falls back to a fixed text.
         throw 42;
         co_return Status{};
       },
       "server_panicked: unknown panic payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Recorder rec;
    rec.shutdown_at_wait = 1;
    SupervisorOptions o = rec.options();
    // With an hour between probes, no self-probe line can get into the exact log compared below.
    o.probe_period = 1h;
    // Ignores the listener and router and runs the case's loop instead. The loop's closure lives
    // in cases, which outlasts the run.
    o.serve = [&](http_server::Listener, std::shared_ptr<const http_server::Router>) { return c.loop(); };
    run_runtime(Ctx{nullptr, kToken}, testing::free_port(), o, 2);
    EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{
                                  fmt::format("tarnquiver server: stopped: {}", c.reason),
                                  "tarnquiver server: restarting in 1s (attempt 1/5)",
                                  "tarnquiver server: stopped: app_shutdown",
                              }));
  }
}

// The server thread starts the runtime's other workers once the supervisor waits: all of them
// come up and run handlers at the same time.
TEST(Supervisor, EveryWorkerOfTheServerRuntimeComesUp) {
  testing::TempHome home;
  constexpr int kWorkers = 3;
  Recorder rec;
  rec.shutdown_at_wait = 1;
  SupervisorOptions o = rec.options();
  o.probe_period = 1h;
  std::atomic<int> inside{0};
  std::atomic<int> left{0};
  std::atomic<bool> together{false};
  o.serve = [&](http_server::Listener, std::shared_ptr<const http_server::Router>) -> asio::awaitable<Status> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kWorkers; ++i) {
      asio::post(executor, [&] {
        // Holds its worker until every handler is inside at once, or gives up after 10 s.
        ++inside;
        for (int spin = 0; spin < 2000 && !together.load(); ++spin) {
          // Each handler counts itself in before looking, and none leaves before the flag is set
          // or its time is up, so the last to arrive sees 3 and releases the others.
          if (inside.load() == kWorkers) together.store(true);
          else std::this_thread::sleep_for(5ms);
        }
        --inside;
        ++left;
      });
    }
    asio::steady_timer timer(executor);
    // Suspends between looks instead of blocking: a blocked coroutine would keep one of the three
    // workers, and only two handlers could be inside at once. It also waits for every handler to
    // finish before the serving task ends.
    while (left.load() < kWorkers) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Ending the loop counts as server_exited, and the first back-off wait then stops the run.
    co_return Status{};
  };
  run_runtime(Ctx{nullptr, kToken}, testing::free_port(), o, kWorkers);
  EXPECT_TRUE(together.load()) << "fewer than " << kWorkers << " workers ran at once";
}

TEST(Supervisor, ShutdownSeenAtATickStopsTheServerAndFreesThePort) {
  testing::TempHome home;
  const std::uint16_t port = testing::free_port();
  Recorder rec;
  std::thread server([&] { run_runtime(Ctx{nullptr, kToken}, port, rec.options(), 2); });
  for (int i = 0; i < 500 && !probe_health(port, 1000ms); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(probe_health(port));
  json::Value running = card(home);
  EXPECT_EQ(running["app"]["running"], true);
  EXPECT_EQ(running["app"]["port"], port);
  // The flag is noticed at a probe tick, 20 ms apart here, so the join returns soon.
  rec.shutdown.store(true);
  server.join();
  EXPECT_EQ(rec.snapshot().back(), "tarnquiver server: stopped: app_shutdown");
  EXPECT_TRUE(rec.waits.empty());
  EXPECT_EQ(card(home)["app"]["stopped_reason"], "app_shutdown");
  // The io_context is never run, since binding alone shows that the port is free.
  asio::io_context io;
  auto again = http_server::Listener::bind(io.get_executor(), port);
  EXPECT_TRUE(again) << again.error().message;
}

}  // namespace
}  // namespace tq::server
