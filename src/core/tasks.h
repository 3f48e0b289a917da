// The async runtime: a worker pool for asynchronous work and timers, and a separate blocking pool
// for store, file, child-process and network work.
//
//   auto h = tasks::spawn_blocking([] { return read_file(p); });   // Task<std::string>
//   Result<std::string> r = h.get();                                // from a plain thread
//   Result<std::string> r = co_await h.wait();                      // from an asio coroutine
//   Result<Rows> rows = co_await tasks::blocking([&] { return db.query(...); });
//
// A function returning `Result<U>` gives a `Task<U>`; one returning a plain `T` gives `Task<T>`.
// A function that throws ends as the error "internal error: {what}", never as a crash, and every
// task ends with exactly one result (a task dropped by a stopping runtime ends as an error too).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.h"

namespace tq::tasks {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Cancellation

// A shared cancellation flag. Copies share one state; cancelling any copy cancels all.
class CancelToken {
 public:
  CancelToken() = default;

  void cancel() const noexcept { source_.request_stop(); }
  bool cancelled() const noexcept { return source_.stop_requested(); }

  // Sleeps up to `timeout`, waking early on cancellation. True when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;

  // Runs `fn` once when the token is cancelled (at once, on this thread, if it already is).
  // Destroying the returned object unregisters `fn`, waiting for it if it is running elsewhere,
  // so `fn` may safely capture objects that live as long as the registration.
  class Callback {
   public:
    Callback(const CancelToken& token, std::function<void()> fn)
        : cb_(token.source_.get_token(), std::move(fn)) {}

   private:
    std::stop_callback<std::function<void()>> cb_;
  };
  [[nodiscard]] Callback on_cancel(std::function<void()> fn) const {
    return Callback(*this, std::move(fn));
  }

  std::stop_token stop_token() const noexcept { return source_.get_token(); }

 private:
  std::stop_source source_;
};

// ---------------------------------------------------------------------------------------------
// Resuming on a loop that may end first

namespace detail {

// Knows when an execution context (an io_context a server or a test runs) ends. Continuations
// that wait outside the context (in a lane, a place, a task) are kept here while they wait: when
// the context shuts down they are destroyed then, with their work guards, while the context still
// stands, and an answer that comes later finds the loop gone and is dropped. A continuation can
// so never touch a context that has ended, whatever the order in which things end.
class LoopLife : public asio::execution_context::service {
 public:
  struct State {
    std::mutex mutex;  // guards alive, held
    bool alive = true;
    std::list<std::move_only_function<void()>> held;  // what each waiting continuation owns
  };
  static inline asio::execution_context::id id;
  explicit LoopLife(asio::execution_context& context) : service(context) {}
  std::shared_ptr<State> state() const { return state_; }

 private:
  void shutdown() override {
    std::list<std::move_only_function<void()>> held;
    {
      std::lock_guard lock(state_->mutex);
      state_->alive = false;
      held.swap(state_->held);
    }
    // Each drops its handler and work guard here, outside the lock, while the context stands.
    for (auto& drop : held) drop();
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A handler kept for its loop until it is resumed with `Args`: posted to its own executor while
// the loop lives; dropped if the loop has ended. Called at most once.
template <class... Args>
class Resume {
 public:
  template <class Handler>
  explicit Resume(Handler handler) {
    auto ex = asio::get_associated_executor(handler);
    auto& context = asio::query(ex, asio::execution::context);
    life_ = asio::use_service<LoopLife>(context).state();
    struct Kept {
      Handler handler;
      asio::executor_work_guard<decltype(ex)> work;
    };
    auto kept = std::make_shared<std::optional<Kept>>();
    kept->emplace(Kept{std::move(handler), asio::make_work_guard(ex)});
    // How it is resumed: on its executor, under the loop's lock, so the loop cannot end between
    // the check and the post.
    post_ = [kept](Args... args) {
      auto& k = **kept;
      auto executor = k.work.get_executor();
      asio::post(executor, [handler = std::move(k.handler), work = std::move(k.work),
                            ... args = std::move(args)]() mutable { handler(std::move(args)...); });
      kept->reset();
    };
    std::lock_guard lock(life_->mutex);
    if (!life_->alive) {
      post_ = nullptr;
      return;  // `kept` goes with this object, the handler unrun
    }
    // The loop's own hold on what it must destroy at its end.
    entry_ = life_->held.insert(life_->held.end(), [kept] { kept->reset(); });
    kept_ = std::move(kept);
    registered_ = true;
  }
  Resume(Resume&& other) noexcept
      : life_(std::move(other.life_)),
        post_(std::move(other.post_)),
        kept_(std::move(other.kept_)),
        entry_(other.entry_),
        registered_(std::exchange(other.registered_, false)) {}
  Resume& operator=(Resume&&) = delete;
  Resume(const Resume&) = delete;
  Resume& operator=(const Resume&) = delete;
  ~Resume() { drop(); }

  void operator()(Args... args) {
    if (!registered_) return;
    std::move_only_function<void()> entry;
    {
      std::lock_guard lock(life_->mutex);
      registered_ = false;
      if (!life_->alive) return;  // the loop ended: its end destroyed the handler
      entry = std::move(*entry_);
      life_->held.erase(entry_);
      post_(std::move(args)...);
    }
  }

 private:
  void drop() {
    if (!registered_) return;
    std::move_only_function<void()> entry;
    std::lock_guard lock(life_->mutex);
    registered_ = false;
    if (!life_->alive) return;
    entry = std::move(*entry_);
    life_->held.erase(entry_);
  }
  std::shared_ptr<LoopLife::State> life_;
  std::move_only_function<void(Args...)> post_;
  std::shared_ptr<void> kept_;
  std::list<std::move_only_function<void()>>::iterator entry_;
  bool registered_ = false;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Task handles

namespace detail {

template <class R>
struct is_result : std::false_type {};
template <class U>
struct is_result<std::expected<U, std::string>> : std::true_type {};

template <class R>
struct task_value {
  using type = R;
};
template <class U>
struct task_value<std::expected<U, std::string>> {
  using type = U;
};

template <class F>
using task_value_t = typename task_value<std::invoke_result_t<F&>>::type;

std::string describe_exception(std::exception_ptr e);

// Calls fn, turning its return value into a Result and any exception into an error.
template <class F>
Result<task_value_t<F>> invoke_caught(F& fn) noexcept {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (is_result<R>::value) {
      return fn();
    } else if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (...) {
    return fail(describe_exception(std::current_exception()));
  }
}

template <class T>
class TaskState {
 public:
  using Waiter = std::move_only_function<void(Result<T>)>;

  void complete(Result<T> value) {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      if (waiter_) {
        waiter = std::move(waiter_);
      } else {
        value_.emplace(std::move(value));
      }
    }
    cv_.notify_all();
    if (waiter) waiter(std::move(value));
  }

  Result<T> get() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    return take(lock);
  }

  std::optional<Result<T>> get_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return done_; })) return std::nullopt;
    return take(lock);
  }

  bool ready() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // Calls `waiter` with the result once it exists (at once if it already does).
  void on_done(Waiter waiter) {
    std::unique_lock lock(mutex_);
    if (!done_) {
      waiter_ = std::move(waiter);
      return;
    }
    Result<T> value = take(lock);
    lock.unlock();
    waiter(std::move(value));
  }

 private:
  Result<T> take(std::unique_lock<std::mutex>&) {
    if (!value_) return fail("internal error: task result already taken");
    Result<T> out = std::move(*value_);
    value_.reset();
    return out;
  }

  mutable std::mutex mutex_;  // guards done_, value_, waiter_
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<Result<T>> value_;
  Waiter waiter_;
};

// Owns the right to complete a task. If the work holding it is dropped unrun (a stopping
// runtime destroys queued work), the task still ends, with an error.
template <class T>
class Completer {
 public:
  explicit Completer(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  Completer(Completer&&) noexcept = default;
  Completer& operator=(Completer&&) noexcept = default;
  ~Completer() {
    if (state_) state_->complete(fail("internal error: task dropped before it ran"));
  }
  void operator()(Result<T> value) {
    auto state = std::move(state_);
    state->complete(std::move(value));
  }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

}  // namespace detail

// The handle of a spawned task. Its result is taken once: by get(), get_for() or wait().
template <class T>
class Task {
 public:
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Blocks the calling thread until the task ends. Never call it from a worker of the pool that
  // runs the task; use wait() there.
  Result<T> get() { return state_->get(); }
  // Nothing when the task has not ended within `timeout`.
  std::optional<Result<T>> get_for(std::chrono::milliseconds timeout) {
    return state_->get_for(timeout);
  }
  bool ready() const { return state_->ready(); }

  // Completion-token form: the handler runs on its own associated executor.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(Result<T>)>(
        [state = state_](auto handler) {
          state->on_done([resume = detail::Resume<Result<T>>(std::move(handler))](Result<T> value) mutable {
            resume(std::move(value));
          });
        },
        token);
  }

  // `co_await task.wait()` from an asio coroutine; resumes on the coroutine's executor.
  asio::awaitable<Result<T>> wait() { co_return co_await async_wait(asio::use_awaitable); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// ---------------------------------------------------------------------------------------------
// Runtime

// A pool of threads for blocking work that grows on demand up to a cap, so work that waits on
// other blocking work (a child's reader waiting for its writer) is not starved by a fixed size.
// After a burst it shrinks back: a worker beyond the base size that has waited `idle_timeout`
// without work exits. The cap is `max_threads` for work outside any lane, plus the running places
// of every lane made on the pool: a lane's running jobs never take a thread that the rest need.
struct BlockingPoolOptions {
  std::size_t max_threads = 128;
  std::size_t base_threads = 0;  // 0: one per processor, at least 2
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
};

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  ~BlockingPool();  // drops queued work (its tasks end with an error), joins the threads
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Work outside any lane: at most `max_threads` such jobs run at once, the rest wait in order.
  void submit(std::move_only_function<void()> job);
  // A lane's job, which holds one of its lane's places: it runs as soon as a thread is free or
  // can be made, whatever the work outside the lanes holds.
  void submit_placed(std::move_only_function<void()> job);
  // Workers alive now, busy or idle.
  std::size_t threads() const;
  // Workers running a job now.
  std::size_t busy() const;
  // Raises the cap by `places` (a lane's running places), for the life of the pool.
  void add_places(std::size_t places);
  // The cap now: threads for work outside the lanes plus every lane's places.
  std::size_t max_threads() const;

 private:
  void enqueue(std::move_only_function<void()> job, bool placed);
  // Queued jobs that a worker may take now.
  std::size_t runnable_locked() const;
  void run_worker(std::list<std::thread>::iterator self);
  void join_exited();

  // guards queue_, placed_, the running counts, places_, idle_, threads_, exited_, stopping_
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::deque<std::move_only_function<void()>> placed_;
  std::size_t running_unplaced_ = 0;
  std::size_t running_placed_ = 0;
  std::size_t places_ = 0;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  std::size_t base_threads_;
  std::chrono::milliseconds idle_timeout_;
  std::list<std::thread> threads_;
  // Workers that have left their loop; joined by the next submit or the destructor.
  std::vector<std::thread> exited_;
  bool stopping_ = false;
};

struct RuntimeOptions {
  std::size_t worker_threads = 0;     // 0: one per processor, at least 2
  // Blocking threads for work outside any lane (store and file work, short calls); every lane adds
  // its running places on top.
  std::size_t max_blocking_threads = 128;
  std::size_t base_blocking_threads = 0;  // 0: one per processor, at least 2
  std::chrono::milliseconds blocking_idle_timeout = std::chrono::seconds(30);
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // stops the workers; work not yet run ends its task with an error
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, created on first use and never destroyed.
  static Runtime& global();

  asio::any_io_executor executor() const;
  // Threads of the blocking pool alive now, and the most it may have.
  std::size_t blocking_threads() const { return blocking_.threads(); }
  std::size_t max_blocking_threads() const { return blocking_.max_threads(); }
  // Threads of the blocking pool running a job now.
  std::size_t blocking_busy() const { return blocking_.busy(); }
  // A lane's running places, added to the blocking pool's cap.
  void add_blocking_places(std::size_t places) { blocking_.add_places(places); }

  template <class F>
  Task<detail::task_value_t<F>> spawn(F fn) {
    using T = detail::task_value_t<F>;
    auto state = std::make_shared<detail::TaskState<T>>();
    asio::post(executor(), [fn = std::move(fn), done = detail::Completer<T>(state)]() mutable {
      done(detail::invoke_caught(fn));
    });
    return Task<T>(std::move(state));
  }

  template <class F>
  Task<detail::task_value_t<F>> spawn_blocking(F fn) {
    using T = detail::task_value_t<F>;
    auto state = std::make_shared<detail::TaskState<T>>();
    blocking_.submit([fn = std::move(fn), done = detail::Completer<T>(state)]() mutable {
      done(detail::invoke_caught(fn));
    });
    return Task<T>(std::move(state));
  }

  template <class F>
  Task<detail::task_value_t<F>> spawn_after(std::chrono::milliseconds delay, F fn) {
    using T = detail::task_value_t<F>;
    auto state = std::make_shared<detail::TaskState<T>>();
    start_timer(delay, [fn = std::move(fn), done = detail::Completer<T>(state)]() mutable {
      done(detail::invoke_caught(fn));
    });
    return Task<T>(std::move(state));
  }

  // A job for the blocking pool as it is; it must end its own task.
  void blocking_pool_submit(std::move_only_function<void()> job) { blocking_.submit(std::move(job)); }
  // The same for a job that holds one of a lane's places (core/admission.h).
  void blocking_pool_submit_placed(std::move_only_function<void()> job) { blocking_.submit_placed(std::move(job)); }

  // Runs fn on the blocking pool; the awaiting coroutine resumes on its own executor.
  template <class F>
  asio::awaitable<Result<detail::task_value_t<F>>> blocking(F fn) {
    co_return co_await spawn_blocking(std::move(fn)).wait();
  }

 private:
  void start_timer(std::chrono::milliseconds delay, std::move_only_function<void()> job);

  struct Workers;
  std::unique_ptr<Workers> workers_;
  BlockingPool blocking_;
};

// The process-wide runtime's worker pool.
asio::any_io_executor worker_executor();

template <class F>
auto spawn(F fn) {
  return Runtime::global().spawn(std::move(fn));
}
template <class F>
auto spawn_blocking(F fn) {
  return Runtime::global().spawn_blocking(std::move(fn));
}
template <class F>
auto spawn_after(std::chrono::milliseconds delay, F fn) {
  return Runtime::global().spawn_after(delay, std::move(fn));
}
template <class F>
asio::awaitable<Result<detail::task_value_t<F>>> blocking(F fn) {
  co_return co_await Runtime::global().spawn_blocking(std::move(fn)).wait();
}

// ---------------------------------------------------------------------------------------------
// Unbounded channel

enum class RecvError { timed_out, closed };

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;  // guards every field below
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::move_only_function<void(std::optional<T>)> waiter;

  // Hands the next value (or the end) to a pending async receiver. Called with the lock held;
  // returns the call to make once the lock is released.
  std::move_only_function<void()> take_waiter_locked() {
    if (!waiter) return {};
    if (!queue.empty()) {
      T value = std::move(queue.front());
      queue.pop_front();
      return [w = std::move(waiter), v = std::move(value)]() mutable { w(std::move(v)); };
    }
    if (senders == 0) {
      return [w = std::move(waiter)]() mutable { w(std::nullopt); };
    }
    return {};
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Never blocks. False when the receiver is gone (the value is dropped).
  bool send(T value) {
    std::move_only_function<void()> deliver;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      deliver = state_->take_waiter_locked();
    }
    state_->cv.notify_one();
    if (deliver) deliver();
    return true;
  }

  bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    std::move_only_function<void()> deliver;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) deliver = state_->take_waiter_locked();
    }
    state_->cv.notify_all();
    if (deliver) deliver();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    state_->waiter = nullptr;
  }

  // Blocks for the next value; nothing once every sender is gone and the queue is drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  std::expected<T, RecvError> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, timeout,
                             [&] { return !state_->queue.empty() || state_->senders == 0; })) {
      return std::unexpected(RecvError::timed_out);
    }
    auto value = pop_locked();
    if (!value) return std::unexpected(RecvError::closed);
    return std::move(*value);
  }

  // Completion-token form of recv(); one receive may be pending at a time.
  template <class Token>
  auto async_recv(Token&& token) {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [state = state_](auto handler) {
          auto waiter = [resume = detail::Resume<std::optional<T>>(std::move(handler))](
                            std::optional<T> value) mutable { resume(std::move(value)); };
          std::move_only_function<void()> deliver;
          {
            std::lock_guard lock(state->mutex);
            state->waiter = std::move(waiter);
            deliver = state->take_waiter_locked();
          }
          if (deliver) deliver();
        },
        token);
  }

  // `co_await rx.next()` from an asio coroutine.
  asio::awaitable<std::optional<T>> next() { co_return co_await async_recv(asio::use_awaitable); }

 private:
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct UnboundedChannel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
UnboundedChannel<T> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return UnboundedChannel<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tq::tasks
