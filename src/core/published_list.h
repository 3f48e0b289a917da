#pragma once

// A list that grows under its writers' lock while any number of threads read it without one:
// each entry is written whole before the count that shows it, and never changes or leaves
// afterwards, so a reader that sees the count sees every entry it covers.

#include <array>
#include <atomic>
#include <cstddef>
#include <span>
#include <utility>

namespace tq {

template <class T, std::size_t N>
class PublishedList {
 public:
  // Appends one entry; false when the list is full. Writers take turns under a lock of their own.
  bool push(T entry) {
    const std::size_t n = count_.load(std::memory_order_relaxed);
    if (n >= N) return false;
    entries_[n] = std::move(entry);
    count_.store(n + 1, std::memory_order_release);
    return true;
  }

  // The entries published so far, each complete.
  std::span<const T> entries() const { return {entries_.data(), count_.load(std::memory_order_acquire)}; }

 private:
  std::array<T, N> entries_{};
  std::atomic<std::size_t> count_{0};
};

}  // namespace tq
