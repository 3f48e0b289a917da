// A lane of the blocking pool that also bounds its queue, for calls that a caller would rather
// have refused than held: at most `max_running` jobs hold pool threads, at most `max_waiting`
// more wait (holding no thread), and a job beyond that is refused at once. A job that has not
// started within `queue_wait` (or its deadline, if sooner) ends as busy too, and so does one whose
// caller hung up while it waited; either way it never runs and its place is free at once.
//
//   "{name} is busy: {} calls are running and {} are waiting"   (the queue was full)
//   "{name} is busy: no place came free in {} s"                 (it waited too long)
//   "{name}: the caller went away before a place came free"      (its caller hung up)
//   "timed out after {} s"                                       (it ran past its deadline)
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/tasks.h"

namespace tq::tasks {

class BoundedLane {
 public:
  BoundedLane(Runtime& runtime, std::string name, std::size_t max_running, std::size_t max_waiting,
              std::chrono::milliseconds queue_wait);

  // Nothing when the queue is full: the caller is told busy() at once. A `hangup` token that is
  // cancelled while the job waits drops the job unrun.
  template <class F>
  std::optional<Task<detail::task_value_t<F>>> try_spawn(std::chrono::milliseconds deadline, F fn,
                                                         const CancelToken* hangup = nullptr) {
    using T = detail::task_value_t<F>;
    if (!admit()) return std::nullopt;
    auto state = std::make_shared<detail::TaskState<T>>();
    auto ticket = std::make_shared<Ticket>(admitted_);
    // Whoever settles the ticket first decides: the lane starting the job (which then keeps its
    // place until it returns), or the end of the caller's wait (which gives the place back now).
    auto give_up = [state, ticket](std::string why) {
      if (ticket->drop()) state->complete(fail(std::move(why)));
    };
    std::shared_ptr<CancelToken::Callback> on_hangup;
    if (hangup) {
      on_hangup = std::make_shared<CancelToken::Callback>(
          *hangup, [give_up, name = name_] { give_up(name + ": the caller went away before a place came free"); });
    }
    lane_.spawn(deadline, [fn = std::move(fn), state, ticket, on_hangup]() mutable {
      if (!ticket->start()) return;  // its caller stopped waiting while it was queued
      state->complete(detail::invoke_caught(fn));
      ticket->finish();
    });
    runtime_->spawn_after(deadline, [state, ticket, give_up, deadline, name = name_] {
      if (ticket->started()) {
        state->complete(fail(Lane::timed_out(deadline)));
      } else {
        give_up(unserved(name, deadline));
      }
    });
    if (queue_wait_ < deadline) {
      runtime_->spawn_after(queue_wait_, [give_up, wait = queue_wait_, name = name_] { give_up(unserved(name, wait)); });
    }
    return Task<T>(std::move(state));
  }

  std::size_t max_running() const { return lane_.max_running(); }
  std::size_t max_waiting() const { return max_waiting_; }
  std::size_t running() const { return lane_.running(); }
  // Jobs holding a place now: running, or waiting for a thread with their caller still waiting.
  std::size_t admitted() const { return admitted_->load(); }
  // The refusal of a job that finds the queue full, as it stands now.
  std::string busy() const;
  // Whether `message` is one of this lane's refusals.
  bool is_busy(std::string_view message) const;

 private:
  // One admitted job's place: given back once, when the job returns or when it is dropped unrun.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // A job the lane never ran (a stopping pool dropped it) still gives its place back.
    ~Ticket() { release(); }
    bool start() { return settle(kStarted); }
    bool drop() {
      if (!settle(kDropped)) return false;
      release();
      return true;
    }
    bool started() const { return phase_.load() == kStarted; }
    void finish() { release(); }

   private:
    static constexpr int kQueued = 0, kStarted = 1, kDropped = 2;
    bool settle(int to) {
      int from = kQueued;
      return phase_.compare_exchange_strong(from, to);
    }
    void release() {
      if (!released_.exchange(true)) count_->fetch_sub(1);
    }
    std::shared_ptr<std::atomic<std::size_t>> count_;
    std::atomic<int> phase_{kQueued};
    std::atomic<bool> released_{false};
  };
  bool admit();
  static std::string unserved(const std::string& name, std::chrono::milliseconds waited);

  Runtime* runtime_;
  Lane lane_;
  std::string name_;
  std::size_t max_waiting_;
  std::chrono::milliseconds queue_wait_;
  // Jobs admitted and holding a place: running, or queued with their caller still waiting.
  std::shared_ptr<std::atomic<std::size_t>> admitted_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tq::tasks
