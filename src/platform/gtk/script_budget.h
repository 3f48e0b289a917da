#pragma once

// The bytes of scripts on their way to the page: queued here, then handed to the web view until
// it has run them. A sender finding the budget spent waits for the page to take what it holds,
// so a flood of records slows whoever makes them rather than growing both processes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tq::shell {

class ScriptBudget {
 public:
  // What one script costs beyond its text: its queue entry, its callback and the web view's
  // own record of the call, so a flood of tiny scripts is counted too.
  static constexpr std::size_t kPerScript = 512;

  // `limit` bytes held at most while a sender may wait; `patience` is the longest one waits for
  // a page that takes nothing (a stalled page slows senders, it never stops them).
  ScriptBudget(std::size_t limit, std::chrono::milliseconds patience) : limit_(limit), patience_(patience) {}

  struct Ticket {
    std::size_t bytes = 0;
    std::uint64_t generation = 0;
  };

  // Counts a script of `text_bytes`. With `may_wait` (never on the thread that runs the page's
  // loop, which is the one that drains) it first waits while the budget is spent; one script
  // alone is always let through, however large.
  Ticket take(std::size_t text_bytes, bool may_wait);
  // The page ran (or dropped) the script; a ticket from before the last reset counts nothing.
  void give_back(const Ticket& ticket);
  // The page is gone: nothing it held counts any more, and every waiter goes on.
  void reset();

  std::size_t held() const;

 private:
  const std::size_t limit_;
  const std::chrono::milliseconds patience_;
  mutable std::mutex mutex_;  // guards held_ and generation_
  std::condition_variable freed_;
  std::size_t held_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace tq::shell
