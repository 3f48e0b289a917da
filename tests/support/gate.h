#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tq::testing {

// Holds the jobs that wait on it until it opens. A wait gives up after a while, so that a fault
// fails its test instead of hanging it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }
  // A job that holds its place until the gate opens, then answers `value`.
  auto holding(int value) {
    return [this, value] {
      wait();
      return value;
    };
  }

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

// Lets its callers through once `count` of them have arrived; false for one that waited in vain.
class Meeting {
 public:
  explicit Meeting(int count) : count_(count) {}
  bool arrive_and_wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (--count_ <= 0) cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;  // guards count_
  std::condition_variable cv_;
  int count_;
};

}  // namespace tq::testing
