#pragma once

// A mutex that counts the holds which may have changed what it guards, so that a reader keeping
// its own copy can learn, without the lock, that nothing has changed since it copied. Every hold
// counts unless it is taken through `reading()`: a hold that changes something can only be
// forgotten by asking for the reading one, never by leaving something out.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tq {

class CountedMutex {
 public:
  void lock() { mutex_.lock(); }
  // Counted before the lock is let go: a reader holding it sees the count of what it reads.
  void unlock() {
    changes_.fetch_add(1, std::memory_order_release);
    mutex_.unlock();
  }
  // The same lock for a hold that changes nothing the count stands for.
  std::mutex& reading() { return mutex_; }
  // Taken with or without the lock; it moves by the end of every counted hold.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace tq
