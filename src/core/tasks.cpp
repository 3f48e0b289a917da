#include "core/tasks.h"

#include <algorithm>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

namespace tq::tasks {

bool CancelToken::wait_for(std::chrono::milliseconds timeout) const {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, source_.get_token(), timeout, [] { return false; });
  return cancelled();
}

namespace detail {

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("internal error: {}", ex.what());
  } catch (...) {
    return "internal error: unknown exception";
  }
}

}  // namespace detail

namespace {

std::size_t per_processor() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

}  // namespace

BlockingPool::BlockingPool(BlockingPoolOptions options)
    : max_threads_(std::max<std::size_t>(1, options.max_threads)),
      base_threads_(options.base_threads ? options.base_threads : per_processor()),
      idle_timeout_(options.idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::deque<std::move_only_function<void()>> dropped;
  std::deque<std::move_only_function<void()>> dropped_placed;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    dropped_placed.swap(placed_);
  }
  cv_.notify_all();
  dropped.clear();  // outside the lock: dropping a job completes its task
  dropped_placed.clear();
  // A worker moves itself from threads_ to exited_ under the lock, so wait for the list to
  // drain rather than joining from it.
  std::list<std::thread> running;
  {
    std::lock_guard lock(mutex_);
    running.swap(threads_);
  }
  for (auto& t : running) t.join();
  join_exited();
}

void BlockingPool::submit(std::move_only_function<void()> job) { enqueue(std::move(job), false); }

void BlockingPool::submit_placed(std::move_only_function<void()> job) { enqueue(std::move(job), true); }

std::size_t BlockingPool::runnable_locked() const {
  const std::size_t free = running_unplaced_ < max_threads_ ? max_threads_ - running_unplaced_ : 0;
  return placed_.size() + std::min(queue_.size(), free);
}

void BlockingPool::enqueue(std::move_only_function<void()> job, bool placed) {
  join_exited();
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      (placed ? placed_ : queue_).push_back(std::move(job));
      if (idle_ < runnable_locked() && threads_.size() < max_threads_ + places_) {
        auto self = threads_.emplace(threads_.end());
        *self = std::thread([this, self] { run_worker(self); });
      }
    }
  }
  cv_.notify_one();
  // When stopping, `job` is destroyed here, outside the lock, ending its task with an error.
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::busy() const {
  std::lock_guard lock(mutex_);
  return running_placed_ + running_unplaced_;
}

void BlockingPool::add_places(std::size_t places) {
  std::lock_guard lock(mutex_);
  places_ += places;
}

std::size_t BlockingPool::max_threads() const {
  std::lock_guard lock(mutex_);
  return max_threads_ + places_;
}

void BlockingPool::join_exited() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(exited_);
  }
  for (auto& t : done) t.join();
}

void BlockingPool::run_worker(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woken = cv_.wait_for(lock, idle_timeout_, [&] { return stopping_ || runnable_locked() > 0; });
    --idle_;
    if (stopping_ && queue_.empty() && placed_.empty()) return;  // the destructor joins this thread
    if (!woken) {
      if (threads_.size() > base_threads_) {
        // Hand this thread's handle over for joining; the thread touches nothing of the pool
        // after the lock is released.
        exited_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
      continue;
    }
    // A lane's job first: its place was counted into the cap, so it always has a thread.
    const bool placed = !placed_.empty();
    auto& from = placed ? placed_ : queue_;
    if (from.empty()) continue;
    auto job = std::move(from.front());
    from.pop_front();
    ++(placed ? running_placed_ : running_unplaced_);
    lock.unlock();
    job();
    job = nullptr;  // release captures before taking the lock again
    lock.lock();
    if (placed) --running_placed_;
    if (!placed) {
      --running_unplaced_;
      // A job that waited for one of the threads outside the lanes may run now.
      if (!queue_.empty()) cv_.notify_one();
    }
  }
}

// One io_context run by `count` threads. Only the first is started by the constructor, and it
// starts the others: creating a thread costs a few hundred microseconds on some machines, and
// whoever first asks for the runtime (start-up, on the main thread) should not wait for one per
// processor.
struct Runtime::Workers {
  explicit Workers(std::size_t count) : io(static_cast<int>(count)), work(asio::make_work_guard(io)) {
    std::lock_guard lock(mutex);
    threads.emplace_back([this, more = count - 1] {
      start(more);
      io.run();
    });
  }

  void start(std::size_t more) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < more && !stopping; ++i) {
      try {
        threads.emplace_back([this] { io.run(); });
      } catch (const std::system_error&) {
        break;  // the runtime goes on with the workers it has
      }
    }
  }

  // Queued handlers stay queued; they are destroyed with the io_context.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;  // no thread is added after this
    }
    io.stop();
    for (auto& t : threads) t.join();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::mutex mutex;
  bool stopping = false;
  std::vector<std::thread> threads;
};

Runtime::Runtime(RuntimeOptions options)
    : workers_(std::make_unique<Workers>(options.worker_threads ? options.worker_threads
                                                                : per_processor())),
      blocking_({.max_threads = options.max_blocking_threads,
                 .base_threads = options.base_blocking_threads,
                 .idle_timeout = options.blocking_idle_timeout}) {}

Runtime::~Runtime() {
  // Stopping leaves queued handlers unrun; destroying them with the workers ends their tasks
  // with an error.
  workers_->stop();
}

Runtime& Runtime::global() {
  // Never destroyed: background threads may still touch it while the process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

asio::any_io_executor Runtime::executor() const { return workers_->io.get_executor(); }

void Runtime::start_timer(std::chrono::milliseconds delay, std::move_only_function<void()> job) {
  auto timer = std::make_shared<asio::steady_timer>(executor(), delay);
  timer->async_wait([timer, job = std::move(job)](const boost::system::error_code& ec) mutable {
    // An aborted wait drops the job, whose task then ends with an error.
    if (!ec) job();
  });
}

asio::any_io_executor worker_executor() { return Runtime::global().executor(); }

}  // namespace tq::tasks
