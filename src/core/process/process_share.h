// Bounded shares of child processes: which share a command's child belongs to is decided by one
// process-wide rule, consulted by every start (process::Child::spawn and process::run).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/process/process.h"
#include "core/result.h"

namespace tq::process {

// A bounded share of child processes for one program: at most `max_running` of its children
// run at once, and at most `max_waiting` starts wait for a place; a start beyond that is refused
// at once. However many calls arrive, the threads that one hanging program can hold (running or
// waiting) stay bounded, and the rest of the process keeps its workers.
class Share {
 public:
  Share(std::string name, std::size_t max_running, std::size_t max_waiting);

  // A place in the share, given back when destroyed.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : share_(std::exchange(other.share_, nullptr)) {}
    Place& operator=(Place&& other) noexcept {
      if (this != &other) {
        release();
        share_ = std::exchange(other.share_, nullptr);
      }
      return *this;
    }
    ~Place() { release(); }
    void release();

   private:
    friend class Share;
    explicit Place(std::shared_ptr<Share> share) : share_(std::move(share)) {}
    std::shared_ptr<Share> share_;
  };

  // Waits up to `wait` for a place. Errors: "{name} is busy: {} calls are running and {} are
  // waiting" (no wait is left, or `wait` is zero and every place is taken), or "{name} is busy:
  // no place came free in {} s (all {} are running)".
  static Result<Place> acquire(const std::shared_ptr<Share>& share, std::chrono::milliseconds wait);

  const std::string& name() const { return name_; }
  std::size_t max_running() const { return max_running_; }
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  std::string name_;
  std::size_t max_running_;
  std::size_t max_waiting_;
  mutable std::mutex share_mutex_;  // guards running_, waiting_
  std::condition_variable freed_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

// The share a command's child takes a place in before it starts, held until it is reaped; none
// for a child that belongs to no share. A start waits for a place at most 30 s, and `run` no
// longer than its own timeout.
using ShareRule = std::function<std::shared_ptr<Share>(const Command&)>;

// While it lives, starts on this thread wait at most `wait` for a place in their share; zero
// refuses at once when every place is taken. For a thread that others need and that must not
// sleep on a full share, such as the application's command thread.
class ShareWaitScope {
 public:
  explicit ShareWaitScope(std::chrono::milliseconds wait);
  ~ShareWaitScope();
  ShareWaitScope(const ShareWaitScope&) = delete;
  ShareWaitScope& operator=(const ShareWaitScope&) = delete;

 private:
  std::optional<std::chrono::milliseconds> saved_;
};
// Replaces the process-wide rule (none at first: no child belongs to a share).
void set_share_rule(ShareRule rule);

}  // namespace tq::process
