/*
 * Runs the task runtime, its channels and its cancel token on real threads and clocks, and checks
 * what a caller can observe: results, errors, order and thread counts. Tests that need a certain
 * pool size build their own Runtime, while the others go through the free functions of the tasks
 * namespace. Plain tasks hand back their outcome through get or get_for, and coroutines through a
 * std::future made by use_future. Where work has to overlap, the jobs meet at one shared Meeting
 * gate, so the test passes only if enough threads are inside it together.
 */
#include "core/tasks.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/gate.h"

namespace tasks = tq::tasks;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using tq::testing::Meeting;

namespace {

// Has no std::exception base, so a handler for that type can't catch it and there is no what() to
// quote.
struct NotAnException {};

}  // namespace

TEST(Tasks, ThrowingTaskEndsAsErrorOnEveryPool) {
  struct Case {
    const char* name;
    // The fixed int() signature gives the three starters one type, so they fit in one table and
    // run the same bodies.
    std::function<tasks::Task<int>(std::function<int()>)> start;
  };
  const std::vector<Case> cases = {
      {"spawn", [](auto fn) { return tasks::spawn(fn); }},
      {"spawn_blocking", [](auto fn) { return tasks::spawn_blocking(fn); }},
      {"spawn_after", [](auto fn) { return tasks::spawn_after(1ms, fn); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = c.start([] { return 7; }).get();
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 7);

    // The exception must not escape from get(). It comes back as the error value, with what()
    // placed after the "internal error: " prefix.
    auto thrown = c.start([]() -> int { throw std::runtime_error("disk on fire"); }).get();
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error(), "internal error: disk on fire");

    auto odd = c.start([]() -> int { throw NotAnException{}; }).get();
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error(), "internal error: unknown exception");
  }
}

TEST(Tasks, ResultReturningTaskKeepsItsOwnError) {
  // A body that returns a Result is not wrapped a second time: its error becomes the task's error,
  // without the prefix that thrown exceptions get.
  auto failed = tasks::spawn_blocking([]() -> tq::Result<std::string> {
                  return tq::fail("read plan.json: missing");
                }).get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "read plan.json: missing");

  std::atomic<bool> ran = false;
  // A body that returns nothing yields a Status, which holds a value once the body has run.
  tq::Status done = tasks::spawn([&] { ran = true; }).get();
  EXPECT_TRUE(done.has_value());
  EXPECT_TRUE(ran);
}

TEST(Tasks, SpawnAfterRunsInDelayOrderAndNotEarly) {
  std::mutex mutex;
  std::vector<int> order;
  auto record = [&](int id) {
    std::lock_guard lock(mutex);
    order.push_back(id);
  };
  // One worker, so timers that fall due together (a stalled machine) still run one by one.
  tasks::Runtime rt({.worker_threads = 1});
  // Taken before anything is scheduled, so the time measured at the end can't come out shorter
  // than the delay itself.
  const auto start = std::chrono::steady_clock::now();
  // The longest delay is submitted first, so running in submission order would give 3, 1, 2 and
  // fail. The task returns its own clock reading, which leaves out any time this thread needs to
  // wake up.
  auto late = rt.spawn_after(120ms, [&] { record(3); return std::chrono::steady_clock::now(); });
  auto first = rt.spawn_after(0ms, [&] { record(1); });
  auto middle = rt.spawn_after(60ms, [&] { record(2); });
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(middle.get().has_value());
  // With this get all three tasks have ended, so order can be read below without the mutex.
  auto late_at = late.get();
  ASSERT_TRUE(late_at.has_value());
  EXPECT_GE(*late_at - start, 120ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Tasks, BlockingAwaitedWhileWorkersSaturatedDoesNotDeadlock) {
  // One worker; every coroutine on it awaits blocking work that only finishes once all of them
  // are inside the blocking pool at the same time. A blocking call that held the worker thread
  // would leave the others unstarted and the gate would time out.
  tasks::Runtime rt({.worker_threads = 1, .max_blocking_threads = 16});
  constexpr int kCoroutines = 4;
  Meeting gate(kCoroutines);
  // With a single worker, the id seen by one task identifies the whole worker pool for the check
  // inside the coroutines.
  const auto worker = rt.spawn([] { return std::this_thread::get_id(); }).get().value();
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kCoroutines; ++i) {
    results.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<bool> {
          auto passed = co_await rt.blocking([&] { return gate.arrive_and_wait(); });
          // Resumes on the worker pool, not on the blocking thread that ran the work.
          bool on_worker = std::this_thread::get_id() == worker;
          // The outer result is tested before it is dereferenced: it holds an error if the job
          // failed, while the inner bool is what the gate returned.
          co_return passed.has_value() && *passed && on_worker;
        },
        asio::use_future));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
}

TEST(Tasks, BlockingPoolShrinksToItsBaseAfterABurstAndStillServes) {
  tasks::Runtime rt({.worker_threads = 1, .max_blocking_threads = 16, .base_blocking_threads = 2,
                     .blocking_idle_timeout = 50ms});
  // A burst whose jobs all wait for one another needs one thread each.
  auto burst = [&](int jobs) {
    Meeting gate(jobs);
    std::vector<tasks::Task<bool>> running;
    // The jobs refer to the gate on this stack frame, so the loop below has to collect all of them
    // before the lambda returns.
    for (int i = 0; i < jobs; ++i) running.push_back(rt.spawn_blocking([&] { return gate.arrive_and_wait(); }));
    for (auto& r : running) EXPECT_TRUE(r.get().value_or(false));
  };
  auto settles_at = [&](std::size_t want) {
    // Polls for up to 400 * 10ms, about four seconds, and then reads the count once more, so a
    // failure shows the number the pool was stuck at.
    for (int i = 0; i < 400 && rt.blocking_threads() != want; ++i) std::this_thread::sleep_for(10ms);
    return rt.blocking_threads();
  };
  burst(8);
  EXPECT_GE(rt.blocking_threads(), 8u);
  EXPECT_EQ(settles_at(2), 2u);
  // The pool grows again for the next burst, and idle base workers stay.
  burst(6);
  EXPECT_EQ(settles_at(2), 2u);
  // Four times the idle timeout: if base workers timed out like the extra ones, the count would
  // have dropped below 2 by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rt.blocking_threads(), 2u);
}

TEST(Tasks, TaskAwaitedFromCoroutineCarriesErrors) {
  auto fut = asio::co_spawn(
      tasks::worker_executor(),
      []() -> asio::awaitable<std::string> {
        auto value = co_await tasks::blocking([] { return std::string("row"); });
        // The exception thrown on the worker does not unwind this coroutine; co_await yields it as
        // an error value, just as get() does.
        auto thrown = co_await tasks::spawn([]() -> int { throw std::logic_error("bad"); }).wait();
        co_return *value + "|" + thrown.error();
      },
      asio::use_future);
  EXPECT_EQ(fut.get(), "row|internal error: bad");
}

// Only the first worker is started with the runtime; it starts the others.
TEST(Tasks, EveryWorkerComesUpAndARuntimeStoppedWhileStartingThemEndsCleanly) {
  constexpr int kWorkers = 4;
  tasks::Runtime rt({.worker_threads = kWorkers});
  Meeting gate(kWorkers);
  std::vector<tasks::Task<bool>> all;
  // Each task holds its worker until the gate opens, so four tasks can meet only if all four
  // workers have come up.
  for (int i = 0; i < kWorkers; ++i) all.push_back(rt.spawn([&] { return gate.arrive_and_wait(); }));
  for (auto& task : all) {
    // Three layers are unpacked in turn: the outer one is empty on a timeout, the next holds the
    // task's error, and the innermost is the gate's bool.
    auto r = task.get_for(20s);
    ASSERT_TRUE(r.has_value()) << "task never ended";
    ASSERT_TRUE(r->has_value()) << r->error();
    EXPECT_TRUE(**r) << "fewer than " << kWorkers << " workers ran at once";
  }
  // The temporary is destroyed at the end of the statement, so shutdown begins right after
  // construction. Repeating it gives the two more chances to overlap.
  for (int i = 0; i < 20; ++i) tasks::Runtime({.worker_threads = 8});
}

TEST(Tasks, StoppedRuntimeEndsPendingTasksWithError) {
  // Declared outside the block so that the task handle outlives the runtime that was to run it.
  std::optional<tasks::Task<int>> pending;
  {
    tasks::Runtime rt({.worker_threads = 1, .max_blocking_threads = 1});
    // An hour's delay keeps the timer from firing before the runtime is destroyed at the closing
    // brace.
    pending.emplace(rt.spawn_after(1h, [] { return 1; }));
  }
  auto r = pending->get_for(10s);
  ASSERT_TRUE(r.has_value()) << "task never ended";
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), "internal error: task dropped before it ran");
}

TEST(Channel, ReceiverSeesEveryValueThenTheEndWhenAllSendersDrop) {
  auto [tx, rx] = tasks::unbounded_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    // Each thread owns a copy of the sender, which goes away with the thread; the tx outside keeps
    // the channel open.
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(tx.send(p * 1000 + i));
    });
  }
  // While the original sender lives the channel stays open even when drained.
  for (auto& t : producers) t.join();
  // The producers have been joined, so all 3 * 100 values are already queued and a zero timeout is
  // enough to drain them.
  int received = 0;
  while (rx.recv_for(0ms)) ++received;
  EXPECT_EQ(received, 300);
  auto empty = rx.recv_for(20ms);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), tasks::RecvError::timed_out);

  // Queued before the last sender goes away: closing must not discard it, so the receiver gets 42
  // first and the end only after that.
  tx.send(42);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(), std::optional<int>(42));
  EXPECT_EQ(rx.recv(), std::nullopt);
  auto closed = rx.recv_for(1s);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), tasks::RecvError::closed);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto channel = tasks::unbounded_channel<std::string>();
  // A second sender, so the channel still has live senders below and send can fail only because of
  // the receiver.
  auto tx = channel.sender;
  { auto rx = std::move(channel.receiver); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send("lost"));
}

TEST(Channel, AwaitableReceiveWakesOnSendAndOnClose) {
  auto channel = tasks::unbounded_channel<int>();
  // The lambda is passed uncalled: co_spawn keeps it for the coroutine's whole run, and the
  // receiver lives in its capture.
  auto fut = asio::co_spawn(
      tasks::worker_executor(),
      [rx = std::move(channel.receiver)]() mutable -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto v = co_await rx.next()) got.push_back(*v);
        co_return got;
      },
      asio::use_future);
  // Moves the only sender into the thread. When it is destroyed there, next() yields an empty
  // value and the loop ends; a sender left behind here would keep fut.get() waiting.
  std::thread producer([tx = std::move(channel.sender)]() mutable {
    for (int i = 1; i <= 5; ++i) {
      tx.send(i);
      std::this_thread::sleep_for(2ms);  // lets the coroutine suspend between values
    }
  });
  producer.join();
  EXPECT_EQ(fut.get(), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(CancelToken, CopiesShareOneStateAndCallbacksRunOnce) {
  tasks::CancelToken token;
  auto copy = token;
  std::atomic<int> calls = 0;
  std::atomic<int> removed_calls = 0;
  // The callback stays registered only while this handle lives; the one in the block below is
  // removed at its closing brace and must never run.
  auto reg = token.on_cancel([&] { ++calls; });
  {
    auto gone = token.on_cancel([&] { ++removed_calls; });
  }
  EXPECT_FALSE(token.cancelled());
  copy.cancel();
  // The second cancel finds the shared state already cancelled, so calls stays at 1.
  copy.cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed_calls, 0);

  // Registering on an already cancelled token runs at once.
  bool late = false;
  auto late_reg = token.on_cancel([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(CancelToken, WaitForWakesEarlyOnCancel) {
  tasks::CancelToken token;
  // False means the time ran out without a cancel.
  EXPECT_FALSE(token.wait_for(10ms));
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  // The hour is far beyond the 20ms delay, so a true result comes from the cancel waking the wait.
  EXPECT_TRUE(token.wait_for(std::chrono::hours(1)));
  canceller.join();
}
