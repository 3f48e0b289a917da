#pragma once

// What the application and its explore query workers share about temporary disk: the bytes each
// running worker's temporary files hold, one counter per worker, in a memory file that every
// worker receives as its descriptor 3. A worker raises its own counter before its files grow and
// refuses the write that would take the sum of all counters past the application's total; the
// application empties a worker's counter once the worker has ended, however it ended. So a query
// holds a share only of what it has really written, and only while it runs.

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

// The sum over every counter. A worker raises its own counter first and then reads this, so of two
// workers that grow at once at least one sees the other's bytes: together they never pass the total.
inline std::uint64_t held(const Counter* slots) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kSlots; ++i) sum += slots[i].load();
  return sum;
}

}  // namespace tq::explore::temp_ledger
