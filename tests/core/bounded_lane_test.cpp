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
#include <thread>
#include <vector>

#include <fmt/format.h>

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

// The admission rules of a lane whose waiters are bounded by memory: a caller waits for as long
// as it will (no fixed wait), leaves when its own deadline passes or it hangs up, and only a
// caller past the memory the waiters may hold is refused at once. Each case holds the one running
// place, sends one waiting call, then frees the place after `free_after`.
TEST(BoundedLane, AdmissionRules) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;    // the waiting call's own
    std::chrono::milliseconds free_after;  // when the running place comes free
    bool hang_up;                          // its caller leaves while it waits
    std::string want;                      // its answer: "2", or the error
  };
  const Case cases[] = {
      {"waits past what a fixed wait would allow, and is served", 30s, 1500ms, false, "2"},
      {"leaves when its own deadline passes", 300ms, 2s, false, "lane (tests) is busy: no place came free in 0.3 s"},
      {"leaves when its caller hangs up", 30s, 2s, true, "lane (tests): the caller went away before a place came free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate release;
    tasks::Runtime runtime;
    tasks::BoundedLane lane{runtime, "lane (tests)", 1};
    ASSERT_EQ(lane.max_waiting(), tasks::BoundedLane::kWaitingBytes / tasks::BoundedLane::kWaiterBytes);
    auto held = lane.try_spawn(60s, [&] {
      release.wait();
      return 1;
    });
    ASSERT_TRUE(held);
    ASSERT_TRUE(testing::wait_until([&] { return lane.running() == 1; }, 10s));
    tasks::CancelToken hangup;
    auto waiting = lane.try_spawn(c.deadline, [] { return 2; }, &hangup);
    ASSERT_TRUE(waiting);
    if (c.hang_up) hangup.cancel();
    std::this_thread::sleep_for(c.free_after);
    release.count_down();
    auto answer = waiting->get_for(30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer ? std::to_string(**answer) : answer->error(), c.want);
    EXPECT_EQ(held->get().value_or(-1), 1);
    EXPECT_TRUE(testing::wait_until([&] { return lane.admitted() == 0; }, 10s));
  }

  // Past what its waiters may hold, a call is refused at once and names the counts.
  Gate release;
  tasks::Runtime runtime;
  tasks::BoundedLane lane{runtime, "lane (tests)", 1};
  std::vector<tasks::Task<int>> admitted;
  for (std::size_t i = 0; i < 1 + lane.max_waiting(); ++i) {
    auto task = lane.try_spawn(60s, [&] {
      release.wait();
      return 1;
    });
    ASSERT_TRUE(task) << i;
    admitted.push_back(std::move(*task));
  }
  EXPECT_FALSE(lane.try_spawn(60s, [] { return 3; }));
  EXPECT_EQ(lane.busy(), fmt::format("lane (tests) is busy: 1 calls are running and {} are waiting", lane.max_waiting()));
  release.count_down();
  for (auto& task : admitted) EXPECT_EQ(task.get().value_or(-1), 1);
}

// The window is told where calls wait and how many, a few times a second however many arrive,
// and once more when none wait any longer.
TEST(BoundedLane, TellsTheWaitNoticeHowManyWait) {
  struct Report {
    std::size_t running, waiting;
  };
  std::mutex reports_mutex;  // guards reports
  std::vector<Report> reports;
  tasks::set_wait_notice([&](const std::string& place, std::size_t running, std::size_t waiting) {
    if (place != "lane (notice)") return;
    std::lock_guard lock(reports_mutex);
    reports.push_back({running, waiting});
  });
  {
    Gate release;
    tasks::Runtime runtime;
    tasks::BoundedLane lane{runtime, "lane (notice)", 1};
    std::vector<tasks::Task<int>> tasks_;
    for (int i = 0; i < 40; ++i) {
      tasks_.push_back(*lane.try_spawn(60s, [&] {
        release.wait();
        return 1;
      }));
    }
    ASSERT_TRUE(testing::wait_until(
        [&] {
          std::lock_guard lock(reports_mutex);
          return !reports.empty() && reports.back().waiting == 39;
        },
        10s));
    release.count_down();
    for (auto& t : tasks_) t.get();
    ASSERT_TRUE(testing::wait_until(
        [&] {
          std::lock_guard lock(reports_mutex);
          return reports.back().waiting == 0;
        },
        10s));
    std::lock_guard lock(reports_mutex);
    EXPECT_LT(reports.size(), 10u);
    EXPECT_EQ(reports.front().running, 1u);
  }
  tasks::set_wait_notice(nullptr);
}

}  // namespace
}  // namespace tq
