// A bounded lane counts its places right after every way a job can end: it ran, it threw, it
// waited too long, its caller hung up, or it was refused. A place kept by a job nobody waits
// for any more would leave the lane full for good.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/bounded_lane.h"
#include "core/tasks.h"
#include "support/wait_until.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

// Holds the jobs that wait on it until it opens (once; opening again does nothing).
class Gate {
 public:
  void wait() {
    std::unique_lock lock(gate_mutex_);
    opened_cv_.wait(lock, [&] { return open_; });
  }
  void count_down() {
    {
      std::lock_guard lock(gate_mutex_);
      open_ = true;
    }
    opened_cv_.notify_all();
  }

 private:
  std::mutex gate_mutex_;  // guards open_
  std::condition_variable opened_cv_;
  bool open_ = false;
};

// One running place, one waiting place, a short wait for a place.
struct SmallLane {
  Gate release;  // first, so it outlives the threads that wait on it
  tasks::Runtime runtime;
  tasks::BoundedLane lane{runtime, "lane (tests)", 1, 1, 1s};

  // A job that holds the running place until `release` opens.
  tasks::Task<int> hold() {
    auto task = lane.try_spawn(30s, [this] {
      release.wait();
      return 1;
    });
    EXPECT_TRUE(task);
    EXPECT_TRUE(testing::wait_until([&] { return lane.running() == 1; }, 10s));
    return std::move(*task);
  }
  ~SmallLane() { release.count_down(); }
};

TEST(BoundedLane, AWaitThatEndsGivesItsPlaceBackAtOnceAndTheJobNeverRuns) {
  SmallLane s;
  auto held = s.hold();
  std::atomic<bool> ran{false};
  auto waiting = s.lane.try_spawn(30s, [&] {
    ran = true;
    return 2;
  });
  ASSERT_TRUE(waiting);
  // The queue is full now: one running, one waiting.
  EXPECT_FALSE(s.lane.try_spawn(30s, [] { return 3; }));
  EXPECT_EQ(s.lane.busy(), "lane (tests) is busy: 1 calls are running and 1 are waiting");

  auto ended = waiting->get_for(10s);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error(), "lane (tests) is busy: no place came free in 1 s");
  EXPECT_TRUE(s.lane.is_busy(ended->error()));
  // Its place is free while the first job still runs: the next caller may wait again.
  EXPECT_EQ(s.lane.admitted(), 1u);
  auto next = s.lane.try_spawn(30s, [] { return 4; });
  ASSERT_TRUE(next);

  s.release.count_down();
  EXPECT_EQ(held.get(), 1);
  EXPECT_EQ(next->get(), 4);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(testing::wait_until([&] { return s.lane.admitted() == 0 && s.lane.running() == 0; }, 10s));
}

TEST(BoundedLane, ACallerThatHangsUpGivesBackItsPlaceAndItsJobNeverRuns) {
  SmallLane s;
  auto held = s.hold();
  std::atomic<bool> ran{false};
  tasks::CancelToken hangup;
  auto waiting = s.lane.try_spawn(
      30s,
      [&] {
        ran = true;
        return 2;
      },
      &hangup);
  ASSERT_TRUE(waiting);
  hangup.cancel();
  auto ended = waiting->get_for(10s);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error(), "lane (tests): the caller went away before a place came free");
  EXPECT_EQ(s.lane.admitted(), 1u);

  // A token already cancelled drops the job before it waits at all.
  auto late = s.lane.try_spawn(30s, [&] {
    ran = true;
    return 3;
  }, &hangup);
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->get());
  EXPECT_EQ(s.lane.admitted(), 1u);

  s.release.count_down();
  EXPECT_EQ(held.get(), 1);
  EXPECT_TRUE(testing::wait_until([&] { return s.lane.admitted() == 0 && s.lane.running() == 0; }, 10s));
  EXPECT_FALSE(ran);
}

TEST(BoundedLane, PlacesComeBackAfterJobsThatFailAndAreNeverTakenByRefusals) {
  SmallLane s;
  struct Case {
    const char* name;
    std::function<Result<int>()> job;
    std::string want_error;
  };
  const Case cases[] = {
      {"an answer", [] { return Result<int>(7); }, ""},
      {"an error", [] { return Result<int>(fail("no")); }, "no"},
      {"a throw", []() -> Result<int> { throw std::runtime_error("boom"); }, "internal error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each time a little more than the lane holds, so a place lost before would show now.
    for (int round = 0; round < 3; ++round) {
      auto task = s.lane.try_spawn(10s, c.job);
      ASSERT_TRUE(task);
      auto done = task->get();
      if (c.want_error.empty()) {
        EXPECT_EQ(done.value_or(-1), 7);
      } else {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.want_error);
      }
    }
    EXPECT_TRUE(testing::wait_until([&] { return s.lane.admitted() == 0; }, 10s));
  }

  // Refusals while the lane is full take nothing: once it drains, it holds all it did before.
  auto held = s.hold();
  auto waiting = s.lane.try_spawn(30s, [] { return 2; });
  ASSERT_TRUE(waiting);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(s.lane.try_spawn(30s, [] { return 3; }));
  EXPECT_EQ(s.lane.admitted(), 2u);
  s.release.count_down();
  EXPECT_EQ(held.get(), 1);
  EXPECT_EQ(waiting->get().value_or(-1), 2);
  EXPECT_TRUE(testing::wait_until([&] { return s.lane.admitted() == 0; }, 10s));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(s.lane.try_spawn(10s, [] { return 5; }));
}

TEST(BoundedLane, AJobPastItsDeadlineKeepsItsPlaceUntilItReturns) {
  SmallLane s;
  auto task = s.lane.try_spawn(100ms, [&s] {
    s.release.wait();
    return 1;
  });
  ASSERT_TRUE(task);
  auto ended = task->get_for(10s);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error(), "timed out after 0.1 s");
  // Still running: its thread and its place are its own until it returns.
  EXPECT_EQ(s.lane.admitted(), 1u);
  s.release.count_down();
  EXPECT_TRUE(testing::wait_until([&] { return s.lane.admitted() == 0 && s.lane.running() == 0; }, 10s));
}

}  // namespace
}  // namespace tq
