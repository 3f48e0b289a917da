#pragma once

// What the application and its explore query workers share about temporary disk, in a memory file
// that every worker receives as its descriptor 3: the bytes each running worker's temporary files
// hold (one counter per worker), and which worker keeps its space. A worker raises its own counter
// before its files grow; the application empties a worker's counter once the worker has ended,
// however it ended. So a query holds a share only of what it has really written, and only while it
// runs.
//
// When a write would take the sum past the application's total, one writer always goes on: the
// keeper, the oldest query running, which the application names here. The keeper keeps what it
// has, asks every other holder to give its space back, and takes that space as it comes. Any other
// writer that meets the total gives way at once: its files go with its worker, and the application
// starts it over once it is the oldest itself. No writer ever waits on another that waits.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tq::explore::temp_ledger {

// More than the queries that can run at once (the explore databases' running places, the scan
// status's counts); a query without a counter of its own cannot write temporary files.
inline constexpr std::size_t kSlots = 128;
inline constexpr int kFd = 3;
using Counter = std::atomic<std::uint64_t>;
// Shared between processes, a counter must work without a lock of the process's own.
static_assert(Counter::is_always_lock_free);

struct Ledger {
  Counter held[kSlots];       // the bytes each worker's temporary files hold
  Counter give_way[kSlots];   // 1: the keeper asks this worker for its space back
  Counter keeper;             // 1 + the keeper's slot; 0 while no running query keeps its space
};
inline constexpr std::size_t kBytes = sizeof(Ledger);

// The sum over every counter. A worker raises its own counter first and then reads this, so of two
// workers that grow at once at least one sees the other's bytes: together they never pass the total.
inline std::uint64_t held(const Ledger& l) {
  std::uint64_t sum = 0;
  for (const Counter& c : l.held) sum += c.load();
  return sum;
}

// What the worker in slot `mine` does when its files would hold `wanted` bytes under a total of
// `total` (no more than `total` alone): they fit; it is the keeper and has asked the other holders
// for their space (it holds `wanted` meanwhile, so no other writer takes what comes back, and asks
// again until it fits); or it gives way.
enum class Growth { fits, asked_others, give_way };
inline Growth grow(Ledger& l, std::size_t mine, std::uint64_t wanted, std::uint64_t total) {
  l.held[mine].store(wanted);
  if (held(l) <= total) return Growth::fits;
  if (l.keeper.load() != mine + 1) return Growth::give_way;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (i != mine && l.held[i].load() > 0) l.give_way[i].store(1);
  }
  return Growth::asked_others;
}

// Whether the worker in slot `mine`, which holds `holding` bytes, is asked to give its space back.
// An ask that finds it holding nothing is void: it was meant for the slot's last worker, or for
// files since closed.
inline bool asked(Ledger& l, std::size_t mine, std::uint64_t holding) {
  if (l.give_way[mine].load() == 0) return false;
  if (holding > 0) return true;
  l.give_way[mine].store(0);
  return false;
}

}  // namespace tq::explore::temp_ledger
