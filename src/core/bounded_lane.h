// A lane of the blocking pool that also bounds its queue: at most `max_running` jobs hold pool
// threads, more wait (holding no thread, only their few hundred bytes), and a job beyond the
// memory its waiters may hold is refused at once. A waiting job leaves when a place frees (it
// runs), when its own deadline passes, or when its caller hangs up; either way it never runs and
// its place is free at once. Waiting costs nothing, so an honest caller is never turned away after
// a fixed wait.
//
//   "{name} is busy: {} calls are running and {} are waiting"   (the waiters' memory is spent)
//   "{name} is busy: no place came free in {} s"                 (its own deadline passed first)
//   "{name}: the caller went away before a place came free"      (its caller hung up)
//   "timed out after {} s"                                       (it ran past its deadline)
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/tasks.h"

namespace tq::tasks {

class BoundedLane {
 public:
  // What one waiting job may hold in the lane (its job, its result's state, its place and its
  // queue entry; checked when it is spawned), and what all of one lane's waiters may hold.
  static constexpr std::size_t kWaiterBytes = 4096;
  static constexpr std::size_t kWaitingBytes = std::size_t{1} << 20;

  // Waiters up to kWaitingBytes, each waiting until a place frees or its own deadline passes.
  BoundedLane(Runtime& runtime, std::string name, std::size_t max_running);
  // At most `max_waiting` waiters, each leaving as busy after `queue_wait` at most.
  BoundedLane(Runtime& runtime, std::string name, std::size_t max_running, std::size_t max_waiting,
              std::chrono::milliseconds queue_wait);

  // Nothing when the queue is full: the caller is told busy() at once. A `hangup` token that is
  // cancelled while the job waits drops the job unrun.
  template <class F>
  std::optional<Task<detail::task_value_t<F>>> try_spawn(std::chrono::milliseconds deadline, F fn,
                                                         const CancelToken* hangup = nullptr) {
    using T = detail::task_value_t<F>;
    static_assert(sizeof(F) + sizeof(detail::TaskState<T>) + sizeof(Ticket) + kQueueEntryBytes <= kWaiterBytes,
                  "a waiting job must fit the bytes its lane counts for it");
    if (!admit()) return std::nullopt;
    auto state = std::make_shared<detail::TaskState<T>>();
    auto ticket = std::make_shared<Ticket>(admitted_);
    // Whoever settles the ticket first decides: the lane starting the job (which then keeps its
    // place until it returns), or the end of the caller's wait (which gives the place back now).
    auto give_up = [state, ticket, notice = notice_](std::string why) {
      if (!ticket->drop()) return;
      state->complete(fail(std::move(why)));
      notice->changed();
    };
    std::shared_ptr<CancelToken::Callback> on_hangup;
    if (hangup) {
      on_hangup = std::make_shared<CancelToken::Callback>(
          *hangup, [give_up, name = name_] { give_up(name + ": the caller went away before a place came free"); });
    }
    lane_.spawn(deadline, [fn = std::move(fn), state, ticket, on_hangup, notice = notice_]() mutable {
      if (!ticket->start()) return;  // its caller stopped waiting while it was queued
      notice->started();
      state->complete(detail::invoke_caught(fn));
      ticket->finish();
      notice->finished();
    });
    notice_->changed();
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
  // The lane's queue entry, its deadline timers and their handlers, generously.
  static constexpr std::size_t kQueueEntryBytes = 1024;
  bool admit();
  static std::string unserved(const std::string& name, std::chrono::milliseconds waited);

  // Tells the wait notice (set_wait_notice) how many of this lane's calls run and wait, soon
  // after each change.
  class Notice : public std::enable_shared_from_this<Notice> {
   public:
    Notice(Runtime& runtime, std::string name, std::shared_ptr<std::atomic<std::size_t>> admitted)
        : runtime_(&runtime), name_(std::move(name)), admitted_(std::move(admitted)) {}
    void started() {
      running_.fetch_add(1);
      changed();
    }
    void finished() {
      running_.fetch_sub(1);
      changed();
    }
    void changed();

   private:
    Runtime* runtime_;
    std::string name_;
    std::shared_ptr<std::atomic<std::size_t>> admitted_;  // the lane's
    std::atomic<std::size_t> running_{0};
    std::atomic<bool> scheduled_{false};
    std::atomic<std::size_t> last_waiting_{0};
  };
  Runtime* runtime_;
  Lane lane_;
  std::string name_;
  std::size_t max_waiting_;
  std::chrono::milliseconds queue_wait_;
  // Jobs admitted and holding a place: running, or queued with their caller still waiting.
  std::shared_ptr<std::atomic<std::size_t>> admitted_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<Notice> notice_;
};

// Where the lanes tell how many calls wait for a place in each, so that a window can show a
// waiting caller its place: `place` is the lane's name. Called from any thread, after a change,
// at most once per 250 ms for each lane, with the counts as they stand then. None at first.
using WaitNotice = std::function<void(const std::string& place, std::size_t running, std::size_t waiting)>;
void set_wait_notice(WaitNotice notice);

}  // namespace tq::tasks
