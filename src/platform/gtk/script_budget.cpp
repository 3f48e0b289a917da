/*
 * Limits the script bytes in flight: `take` books them, waiting a bounded time for room, and
 * `give_back` or `reset` frees them and wakes waiters.
 */
#include "platform/gtk/script_budget.h"

namespace tq::shell {

ScriptBudget::Ticket ScriptBudget::take(std::size_t text_bytes, bool may_wait) {
  const std::size_t bytes = text_bytes + kPerScript;
  std::unique_lock lock(mutex_);
  if (may_wait) {
    // An empty budget admits even a script above the limit. When patience runs out, the bytes are
    // booked anyway.
    freed_.wait_for(lock, patience_, [&] { return held_ == 0 || held_ + bytes <= limit_; });
  }
  held_ += bytes;
  return {bytes, generation_};
}

void ScriptBudget::give_back(const Ticket& ticket) {
  {
    std::lock_guard lock(mutex_);
    // `reset` already dropped this ticket's bytes; subtracting them again would corrupt the new
    // count.
    if (ticket.generation != generation_) return;
    held_ -= ticket.bytes;
  }
  freed_.notify_all();
}

void ScriptBudget::reset() {
  {
    std::lock_guard lock(mutex_);
    held_ = 0;
    ++generation_;
  }
  freed_.notify_all();
}

std::size_t ScriptBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace tq::shell
