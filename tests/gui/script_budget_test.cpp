// The budget of scripts on their way to the page: a sender waits while it is spent and goes on as
// the page takes what it holds, so a flood slows its producer instead of growing the processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gtk/script_budget.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using shell::ScriptBudget;

constexpr std::size_t kLimit = 10 * ScriptBudget::kPerScript;

TEST(ScriptBudget, HoldsAFloodWithinItsBytesAndLetsEveryScriptThrough) {
  // A producer of 2,000 empty scripts against a page that takes them slowly: the held bytes never
  // pass the limit, and every script is counted in and given back.
  ScriptBudget budget(kLimit, 10s);
  std::mutex mutex;
  std::vector<ScriptBudget::Ticket> handed;
  std::atomic<bool> done{false};
  std::size_t peak = 0;
  std::thread producer([&] {
    for (int i = 0; i < 2000; ++i) {
      const auto ticket = budget.take(0, true);
      std::lock_guard lock(mutex);
      handed.push_back(ticket);
      peak = std::max(peak, budget.held());
    }
    done = true;
  });
  std::size_t taken = 0;
  while (!done || taken < 2000) {
    std::vector<ScriptBudget::Ticket> now;
    {
      std::lock_guard lock(mutex);
      now.swap(handed);
    }
    for (const auto& t : now) budget.give_back(t);
    taken += now.size();
    std::this_thread::sleep_for(100us);
  }
  producer.join();
  EXPECT_EQ(taken, 2000u);
  EXPECT_LE(peak, kLimit);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ScriptBudget, WaitsOnlyWhereItMayAndNeverForever) {
  struct Case {
    const char* name;
    std::size_t first;   // bytes already held
    std::size_t second;  // bytes of the next script
    bool may_wait;
    bool waits;
  };
  const Case cases[] = {
      {"room left", 0, 100, true, false},
      {"one script larger than the whole budget", 0, 5 * kLimit, true, false},
      {"spent, sender off the loop", kLimit, 100, true, true},
      {"spent, the loop's own thread", kLimit, 100, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBudget budget(kLimit, 300ms);
    if (c.first) budget.take(c.first, false);
    const auto start = std::chrono::steady_clock::now();
    budget.take(c.second, c.may_wait);
    const auto waited = std::chrono::steady_clock::now() - start;
    // A page that takes nothing slows the sender by the patience, then lets it go.
    EXPECT_EQ(waited >= 300ms, c.waits);
    EXPECT_LT(waited, 5s);
  }
}

TEST(ScriptBudget, APageGoneFreesItsWaitersAndItsOldTicketsCountNothing) {
  ScriptBudget budget(kLimit, 30s);
  const auto old = budget.take(kLimit, false);
  std::thread waiter([&] { budget.take(100, true); });
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  budget.reset();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const std::size_t after_reset = budget.held();
  budget.give_back(old);  // from the page that went: must not take from what the new one holds
  EXPECT_EQ(budget.held(), after_reset);
  EXPECT_EQ(after_reset, 100 + ScriptBudget::kPerScript);
}

}  // namespace
}  // namespace tq
