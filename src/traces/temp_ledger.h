#pragma once

// What the application and its explore query workers share about temporary disk: the bytes each
// running worker's temporary files hold, one counter per worker, in a memory file that every
// worker receives as its descriptor 3. A worker raises its own counter before its files grow and
// refuses the write that would take the sum of all counters past the application's total; the
// application empties a worker's counter once the worker has ended, however it ended. So a query
// holds a share only of what it has really written, and only while it runs. A worker whose write
// would pass the total waits for the others to give space back instead of failing.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tq::explore::temp_ledger {

// More than the queries that can run at once (four on each explore database, the scan status's
// counts); a query without a counter of its own cannot write temporary files.
inline constexpr std::size_t kSlots = 128;
inline constexpr int kFd = 3;
using Counter = std::atomic<std::uint64_t>;
inline constexpr std::size_t kBytes = kSlots * sizeof(Counter);
// Shared between processes, a counter must work without a lock of the process's own.
static_assert(Counter::is_always_lock_free);

// A worker that met the total and waits for the others to give space back marks its counter with
// this bit; the rest of the counter is still the bytes its files hold.
inline constexpr std::uint64_t kWaiting = std::uint64_t{1} << 63;
inline std::uint64_t bytes_of(std::uint64_t counter) { return counter & ~kWaiting; }

// The sum over every counter. A worker raises its own counter first and then reads this, so of two
// workers that grow at once at least one sees the other's bytes: together they never pass the total.
inline std::uint64_t held(const Counter* slots) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kSlots; ++i) sum += bytes_of(slots[i].load());
  return sum;
}

// What the other workers hold, and whether one of them can still give space back: every holder
// but `mine` that is not itself waiting. When none can, the waiters would wait on each other for
// ever, so the one holding least (the lowest slot of equals) gives up and its space comes back.
struct Others {
  std::uint64_t held = 0;
  bool one_can_give_back = false;
  bool mine_gives_up = false;
};
inline Others others(const Counter* slots, std::size_t mine, std::uint64_t mine_holds) {
  Others o;
  bool smallest = true;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (i == mine) continue;
    const std::uint64_t counter = slots[i].load();
    const std::uint64_t bytes = bytes_of(counter);
    if (bytes == 0) continue;
    o.held += bytes;
    if (!(counter & kWaiting)) {
      o.one_can_give_back = true;
    } else if (bytes < mine_holds || (bytes == mine_holds && i < mine)) {
      smallest = false;
    }
  }
  o.mine_gives_up = !o.one_can_give_back && mine_holds > 0 && smallest;
  return o;
}

}  // namespace tq::explore::temp_ledger
