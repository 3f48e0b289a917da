// The one admission facility: callers past a place's running figure wait in order, none is turned
// away for a count or after a fixed wait, a caller that leaves takes its entry with it at once,
// a job's deadline starts with the job, and waiting holds no thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "core/admission.h"
#include "core/tasks.h"
#include "support/gate.h"
#include "support/wait_until.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::Gate;
using testing::Meeting;

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error();
}

// Who was answered, in the order the answers came, and the passes they hold.
struct Callers {
  std::mutex mutex;  // guards every field
  std::vector<int> admitted;
  std::map<int, std::string> refused;
  std::map<int, admission::Pass> passes;

  admission::Then then(int who) {
    return [this, who](Result<admission::Pass> pass) {
      std::lock_guard lock(mutex);
      if (!pass) {
        refused[who] = pass.error();
        return;
      }
      admitted.push_back(who);
      passes[who] = std::move(*pass);
    };
  }
  void release(int who) {
    admission::Pass pass;
    {
      std::lock_guard lock(mutex);
      pass = std::move(passes.at(who));
      passes.erase(who);
    }
  }
  std::vector<int> order() {
    std::lock_guard lock(mutex);
    return admitted;
  }
  std::optional<std::string> refusal(int who) {
    std::lock_guard lock(mutex);
    auto it = refused.find(who);
    if (it == refused.end()) return std::nullopt;
    return it->second;
  }
};

TEST(Admission, CallersPastTheRunningPlacesWaitInOrderAndNoneIsTurnedAway) {
  admission::Place place{"model slot 2", 2};
  Callers c;
  constexpr int kCallers = 2000;
  for (int i = 0; i < kCallers; ++i) place.enter(c.then(i));
  EXPECT_EQ(c.order(), (std::vector<int>{0, 1}));
  EXPECT_EQ(place.running(), 2u);
  EXPECT_EQ(place.waiting(), std::size_t{kCallers - 2});
  // Each place given back admits the next in line, in the order they came.
  for (int i = 0; i < kCallers; ++i) c.release(i);
  std::vector<int> want(kCallers);
  for (int i = 0; i < kCallers; ++i) want[i] = i;
  EXPECT_EQ(c.order(), want);
  EXPECT_TRUE(c.refused.empty());
  EXPECT_EQ(place.running(), 0u);
  EXPECT_EQ(place.waiting(), 0u);
}

TEST(Admission, LeavingAndUnitsCases) {
  struct Case {
    const char* name;
    std::size_t running;
    std::vector<std::size_t> units;  // callers in arrival order
    std::vector<int> leave;          // callers whose caller goes while they wait
    std::vector<int> admitted_first;  // admitted before anyone gives a place back
    std::vector<int> admitted_after;  // after caller 0 gives its place back
    std::map<int, std::string> refused;
  };
  const Case cases[] = {
      {"a leaver is answered at once and the next moves up", 1, {1, 1, 1, 1}, {1, 2}, {0}, {0, 3},
       {{1, "p: the caller went away before a place came free"},
        {2, "p: the caller went away before a place came free"}}},
      {"order is kept: a large share at the head holds the small ones behind", 4, {3, 3, 1}, {}, {0},
       {0, 1, 2}, {}},
      {"a large share that leaves lets the small ones behind it in", 4, {3, 3, 1}, {1}, {0, 2}, {0, 2},
       {{1, "p: the caller went away before a place came free"}}},
      {"only what could never run is refused, at once", 4, {5, 1}, {}, {1}, {1},
       {{0, "p serves 4 at once and this call needs 5"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    admission::Place place{"p", tc.running};
    Callers c;
    std::vector<tasks::CancelToken> tokens(tc.units.size());
    for (std::size_t i = 0; i < tc.units.size(); ++i) {
      place.enter(c.then(static_cast<int>(i)), {.leave = &tokens[i], .units = tc.units[i]});
    }
    for (int who : tc.leave) tokens[static_cast<std::size_t>(who)].cancel();
    EXPECT_EQ(c.order(), tc.admitted_first);
    if (!c.order().empty() && c.order().front() == 0) c.release(0);
    EXPECT_EQ(c.order(), tc.admitted_after);
    for (std::size_t i = 0; i < tc.units.size(); ++i) {
      auto want = tc.refused.find(static_cast<int>(i));
      EXPECT_EQ(c.refusal(static_cast<int>(i)),
                want == tc.refused.end() ? std::nullopt : std::optional<std::string>(want->second))
          << "caller " << i;
    }
  }
}

TEST(Admission, ACallerGoneBeforeItQueuesAndOneGoneAfterItsTurnCameHoldWhatTheyShould) {
  admission::Place place{"p", 1};
  Callers c;
  tasks::CancelToken gone;
  gone.cancel();
  place.enter(c.then(0), {.leave = &gone});
  EXPECT_EQ(c.refusal(0), "p: the caller went away before a place came free");
  EXPECT_EQ(place.running(), 0u);
  // A leave after the turn came changes nothing: the pass is the caller's to give back.
  tasks::CancelToken later;
  place.enter(c.then(1), {.leave = &later});
  later.cancel();
  EXPECT_EQ(c.order(), (std::vector<int>{1}));
  EXPECT_EQ(place.running(), 1u);
  c.release(1);
  EXPECT_EQ(place.running(), 0u);
}

TEST(Admission, ThousandsOfCallersWhoLeaveLeaveNothingBehind) {
  admission::Place place{"p", 1};
  Callers c;
  place.enter(c.then(-1));  // holds the one place throughout
  for (int round = 0; round < 30000; ++round) {
    tasks::CancelToken token;
    place.enter(c.then(round), {.leave = &token});
    token.cancel();
  }
  EXPECT_EQ(place.waiting(), 0u);
  EXPECT_EQ(c.order(), (std::vector<int>{-1}));
  EXPECT_EQ(c.refused.size(), 30000u);
}

TEST(Admission, RaisingTheRunningFigureAdmitsTheWaitersAtOnce) {
  admission::Place place{"p", 1};
  Callers c;
  for (int i = 0; i < 5; ++i) place.enter(c.then(i));
  place.set_running(3);
  EXPECT_EQ(c.order(), (std::vector<int>{0, 1, 2}));
  // Lowered below what is held: nobody more comes in until what is held drops under it.
  place.set_running(1);
  c.release(0);
  c.release(1);
  EXPECT_EQ(c.order(), (std::vector<int>{0, 1, 2}));
  c.release(2);
  EXPECT_EQ(c.order(), (std::vector<int>{0, 1, 2, 3}));
}

TEST(Admission, WaitersAreToldTheirPlaceAsTheLineMoves) {
  admission::Place place{"p", 1};
  Callers c;
  place.enter(c.then(0));
  std::mutex mutex;
  std::map<int, std::vector<std::size_t>> told;  // guarded by mutex
  for (int i = 1; i <= 3; ++i) {
    place.enter(c.then(i), {.told = [&, i](const std::string& where, std::size_t ahead) {
                              std::lock_guard lock(mutex);
                              EXPECT_EQ(where, "p");
                              told[i].push_back(ahead);
                            }});
  }
  auto last = [&](int who) -> std::optional<std::size_t> {
    std::lock_guard lock(mutex);
    if (told[who].empty()) return std::nullopt;
    return told[who].back();
  };
  ASSERT_TRUE(testing::wait_until([&] { return last(3) == 2u; }, 5s));
  EXPECT_EQ(last(1), 0u);
  EXPECT_EQ(last(2), 1u);
  c.release(0);
  ASSERT_TRUE(testing::wait_until([&] { return last(3) == 1u; }, 5s));
  EXPECT_EQ(last(2), 0u);
}

TEST(Admission, ThePlaceNoticeHearsRunningAndWaitingAndOnceMoreWhenNoneWait) {
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::size_t, std::size_t>> heard;  // guarded by mutex
  admission::set_wait_notice([&](const std::string& place, std::size_t running, std::size_t waiting) {
    std::lock_guard lock(mutex);
    if (place == "noticed place") heard.emplace_back(place, running, waiting);
  });
  {
    admission::Place place{"noticed place", 1};
    Callers c;
    for (int i = 0; i < 3; ++i) place.enter(c.then(i));
    auto saw = [&](std::size_t running, std::size_t waiting) {
      std::lock_guard lock(mutex);
      return std::find(heard.begin(), heard.end(), std::make_tuple(std::string("noticed place"), running, waiting)) !=
             heard.end();
    };
    EXPECT_TRUE(testing::wait_until([&] { return saw(1, 2); }, 5s));
    for (int i = 0; i < 3; ++i) c.release(i);
    EXPECT_TRUE(testing::wait_until([&] { return saw(0, 0); }, 5s));
  }
  admission::set_wait_notice(nullptr);
}

TEST(AdmissionLane, ADeadlineStartsWhenTheJobDoesAndAJobPastItKeepsItsPlace) {
  Gate gate;
  tasks::Runtime runtime;
  admission::Lane lane{runtime, "lane", 1};
  // The first job holds the only place far longer than the second one's deadline.
  auto first = lane.spawn(100ms, gate.holding(1));
  auto second = lane.spawn(200ms, [] { return 2; });
  // The first runs past its own deadline and is answered so, while it still holds its place.
  auto lost = first.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "timed out after 0.1 s");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lane.running(), 1u);
  EXPECT_EQ(lane.waiting(), 1u);
  EXPECT_FALSE(second.ready());
  // Its wait was longer than its deadline, and it is served all the same.
  gate.open();
  EXPECT_EQ(second.get(), 2);
}

TEST(AdmissionLane, AJobWhoseCallerLeftWhileItWaitedNeverRuns) {
  Gate gate;
  tasks::Runtime runtime;
  admission::Lane lane{runtime, "lane", 1};
  auto held = lane.spawn(30s, gate.holding(1));
  std::atomic<bool> ran{false};
  tasks::CancelToken hangup;
  auto waiting = lane.spawn(30s, [&] {
    ran = true;
    return 2;
  }, {.leave = &hangup});
  hangup.cancel();
  auto answer = waiting.get_for(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(error_of(*answer), "lane: the caller went away before a place came free");
  EXPECT_EQ(lane.waiting(), 0u);
  gate.open();
  EXPECT_EQ(held.get(), 1);
  EXPECT_FALSE(ran);
}

TEST(AdmissionLane, WaitingHoldsNoThread) {
  Gate gate;
  tasks::Runtime runtime({.base_blocking_threads = 2});
  admission::Lane lane{runtime, "lane", 1};
  std::vector<tasks::Task<int>> jobs;
  for (int i = 0; i < 300; ++i) {
    jobs.push_back(lane.spawn(30s, gate.holding(i)));
  }
  ASSERT_TRUE(testing::wait_until([&] { return lane.running() == 1; }, 5s));
  EXPECT_EQ(lane.waiting(), 299u);
  EXPECT_LE(runtime.blocking_busy(), 1u);
  EXPECT_LE(runtime.blocking_threads(), 2u);
  gate.open();
  for (int i = 0; i < 300; ++i) EXPECT_EQ(jobs[static_cast<std::size_t>(i)].get(), i);
}


TEST(AdmissionLane, StuckJobsTakeOnlyTheirShareAndOtherWorkStillRuns) {
  tasks::Runtime rt({.worker_threads = 1, .max_blocking_threads = 8, .base_blocking_threads = 2});
  admission::Lane lane(rt, "lane", 3);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  std::vector<tasks::Task<int>> stuck;
  // Far more stuck jobs than the pool has threads.
  for (int i = 0; i < 50; ++i) {
    stuck.push_back(lane.spawn(std::chrono::milliseconds(60s), [&] {
      ++ran;
      while (!release) std::this_thread::sleep_for(2ms);
      return 1;
    }));
  }
  for (int i = 0; i < 400 && ran < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(lane.running(), 3u);
  EXPECT_EQ(lane.waiting(), 47u);
  // Ordinary blocking work, several at once, still finds threads.
  Meeting gate(4);
  std::vector<tasks::Task<bool>> others;
  for (int i = 0; i < 4; ++i) others.push_back(rt.spawn_blocking([&] { return gate.arrive_and_wait(); }));
  for (auto& o : others) EXPECT_TRUE(o.get().value_or(false));
  EXPECT_EQ(ran.load(), 3);
  release = true;
  for (auto& s : stuck) EXPECT_EQ(s.get().value_or(0), 1);
  EXPECT_EQ(ran.load(), 50);
}

// A lane's places are threads of their own on top of those for work outside the lanes: however
// much such work waits, and however long, the lane's jobs still all run at once.
TEST(AdmissionLane, ItsPlacesAreThreadsThatOtherWorkCannotTake) {
  tasks::Runtime rt({.worker_threads = 1, .max_blocking_threads = 2, .base_blocking_threads = 1});
  admission::Lane lane(rt, "lane", 3);
  EXPECT_EQ(rt.max_blocking_threads(), 5u);
  std::atomic<bool> release{false};
  std::vector<tasks::Task<int>> outside;
  for (int i = 0; i < 20; ++i) {
    outside.push_back(rt.spawn_blocking([&] {
      while (!release) std::this_thread::sleep_for(2ms);
      return 1;
    }));
  }
  Meeting gate(3);
  std::vector<tasks::Task<bool>> placed;
  for (int i = 0; i < 3; ++i) placed.push_back(lane.spawn(60s, [&] { return gate.arrive_and_wait(); }));
  for (auto& p : placed) EXPECT_TRUE(p.get().value_or(false));
  // Work outside the lanes still runs two at a time, never more.
  EXPECT_LE(rt.blocking_threads(), 5u);
  release = true;
  for (auto& o : outside) EXPECT_EQ(o.get().value_or(0), 1);
}

TEST(AdmissionJoiners, EveryCallerStillWaitingGetsTheOneAnswerAndALeaverGoesAtOnce) {
  tasks::Runtime runtime;
  auto flight = std::make_shared<admission::Joiners<std::string>>("readiness check");
  std::vector<tasks::CancelToken> tokens(50);
  std::vector<std::future<Result<std::string>>> answers;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    answers.push_back(asio::co_spawn(
        runtime.executor(), [flight, token = &tokens[i]] { return flight->wait({.leave = token}); },
        asio::use_future));
  }
  ASSERT_TRUE(testing::wait_until([&] { return flight->waiting() == 50; }, 5s));
  tokens[7].cancel();
  EXPECT_EQ(flight->waiting(), 49u);
  flight->land(std::string("ready"));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto answer = answers[i].get();
    if (i == 7) {
      EXPECT_EQ(error_of(answer), "readiness check: the caller went away before a place came free");
    } else {
      EXPECT_EQ(answer.value_or(""), "ready");
    }
  }
  // One who comes after the answer has it at once; a second answer changes nothing.
  flight->land(std::string("late"));
  auto late = asio::co_spawn(runtime.executor(), [flight] { return flight->wait(); }, asio::use_future);
  EXPECT_EQ(late.get().value_or(""), "ready");
}

TEST(Admission, ACoroutineWaitsWithoutItsThreadAndResumesOnItsExecutor) {
  tasks::Runtime runtime({.worker_threads = 1});
  admission::Place place{"p", 1};
  auto first = place.try_enter();
  ASSERT_TRUE(first);
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 20; ++i) {
    waiters.push_back(asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<bool> {
          auto pass = co_await place.wait();
          co_return pass.has_value();
        },
        asio::use_future));
  }
  // The one worker is free while twenty coroutines wait on it.
  EXPECT_EQ(runtime.spawn([] { return 5; }).get(), 5);
  EXPECT_TRUE(testing::wait_until([&] { return place.waiting() == 20; }, 5s));
  first->release();
  for (auto& w : waiters) EXPECT_TRUE(w.get());
}

// A loop (a server's io_context) that ends while its callers still wait in a lane, a place or a
// task: their continuations go with the loop, and answers that come later are dropped, never
// posted to a loop that is gone.
TEST(AdmissionLane, ALoopThatEndsFirstTakesItsWaitingCallersWithIt) {
  Gate gate;
  tasks::Runtime runtime;
  admission::Lane lane{runtime, "lane", 1};
  admission::Place place{"p", 1};
  auto held = place.try_enter();
  std::atomic<int> resumed{0}, ended{0};
  // Counts a waiting caller's end: its coroutine, with its work guard, destroyed.
  struct Ends {
    std::atomic<int>& ended;
    ~Ends() { ++ended; }
  };
  {
    asio::io_context loop;
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
      const Ends ends{ended};
      auto done = co_await lane.spawn(30s, gate.holding(1)).wait();
      ++resumed;
    }, asio::detached);
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
      const Ends ends{ended};
      auto pass = co_await place.wait();
      ++resumed;
    }, asio::detached);
    // Runs until both wait: the lane's job runs, the place's caller is in line.
    for (int i = 0; i < 200 && !(lane.running() == 1 && place.waiting() == 1); ++i) {
      loop.run_for(10ms);
      loop.restart();
    }
    ASSERT_EQ(lane.running(), 1u);
    ASSERT_EQ(place.waiting(), 1u);
    loop.stop();
  }
  // Both waiting callers ended with their loop, while it still stood.
  EXPECT_EQ(ended.load(), 2);
  // The loop is gone; the job ends and the place frees now: the answers find no loop, and the
  // place given to a caller that went with it comes back at once.
  gate.open();
  held->release();
  EXPECT_TRUE(testing::wait_until([&] { return lane.running() == 0; }, 5s));
  EXPECT_EQ(place.running(), 0u);
  EXPECT_EQ(place.waiting(), 0u);
  EXPECT_EQ(resumed.load(), 0);
}

// Every caller in line may have gone with its loop; each is then handed the place and gives it
// back at once. However many they are, the place passes through them all in turn on the releasing
// thread, and never one inside the other's release, which would take a frame of the stack each.
TEST(Admission, ThePlacePassesThroughAnyNumberOfCallersGoneWithTheirLoop) {
  constexpr std::size_t kGone = 50'000;
  admission::Place place{"p", 1};
  auto held = place.try_enter();
  {
    asio::io_context loop;
    for (std::size_t i = 0; i < kGone; ++i) {
      asio::co_spawn(loop, [&]() -> asio::awaitable<void> { auto pass = co_await place.wait(); }, asio::detached);
    }
    while (place.waiting() < kGone) loop.run_for(1ms);
  }
  ASSERT_EQ(place.waiting(), kGone);
  held->release();
  EXPECT_EQ(place.waiting(), 0u);
  EXPECT_EQ(place.running(), 0u);
  EXPECT_TRUE(place.try_enter());
}

}  // namespace
}  // namespace tq
