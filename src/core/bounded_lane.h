// A lane of the blocking pool that also bounds its queue, for calls that a caller would rather
// have refused than held: at most `max_running` jobs hold pool threads, at most `max_waiting`
// more wait (holding no thread), and a job beyond that is refused at once. A job that has not
// started within `queue_wait` (or its deadline, if sooner) ends as busy too.
//
//   "{name} is busy: {} calls are running and {} are waiting"   (the queue was full)
//   "{name} is busy: no place came free in {} s"                 (it waited too long)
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

  // Nothing when the queue is full: the caller is told busy() at once.
  template <class F>
  std::optional<Task<detail::task_value_t<F>>> try_spawn(std::chrono::milliseconds deadline, F fn) {
    using T = detail::task_value_t<F>;
    if (!admit()) return std::nullopt;
    auto state = std::make_shared<detail::TaskState<T>>();
    auto started = std::make_shared<std::atomic<bool>>(false);
    // The admission goes back when the lane is done with the job: run, or dropped unrun.
    lane_.spawn(deadline, [fn = std::move(fn), state, started, admission = Admission(admitted_)]() mutable {
      if (state->ready()) return;  // its caller stopped waiting while it was queued
      started->store(true);
      state->complete(detail::invoke_caught(fn));
    });
    runtime_->spawn_after(deadline, [state, started, deadline, name = name_] {
      state->complete(fail(started->load() ? Lane::timed_out(deadline) : unserved(name, deadline)));
    });
    if (queue_wait_ < deadline) {
      runtime_->spawn_after(queue_wait_, [state, started, wait = queue_wait_, name = name_] {
        if (!started->load()) state->complete(fail(unserved(name, wait)));
      });
    }
    return Task<T>(std::move(state));
  }

  std::size_t max_running() const { return lane_.max_running(); }
  std::size_t running() const { return lane_.running(); }
  // The refusal of a job that finds the queue full, as it stands now.
  std::string busy() const;
  // Whether `message` is one of this lane's refusals.
  bool is_busy(std::string_view message) const;

 private:
  class Admission {
   public:
    explicit Admission(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    Admission(Admission&& other) noexcept : count_(std::move(other.count_)) {}
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
      if (count_) count_->fetch_sub(1);
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };
  bool admit();
  static std::string unserved(const std::string& name, std::chrono::milliseconds waited);

  Runtime* runtime_;
  Lane lane_;
  std::string name_;
  std::size_t max_waiting_;
  std::chrono::milliseconds queue_wait_;
  // Jobs admitted and not yet done with: running, queued, or queued after their caller left.
  std::shared_ptr<std::atomic<std::size_t>> admitted_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tq::tasks
