#include "core/tasks.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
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

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  dropped.clear();  // outside the lock: dropping a job completes its task
  for (auto& t : threads_) t.join();
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      if (idle_ < queue_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { run_worker(); });
      }
    }
  }
  cv_.notify_one();
  // When stopping, `job` is destroyed here, outside the lock, ending its task with an error.
}

void BlockingPool::run_worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release captures before taking the lock again
    lock.lock();
  }
}

struct Runtime::Workers {
  explicit Workers(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

namespace {

std::size_t default_workers() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : workers_(std::make_unique<Workers>(options.worker_threads ? options.worker_threads
                                                                : default_workers())),
      blocking_(options.max_blocking_threads) {}

Runtime::~Runtime() {
  // Stopping destroys queued handlers unrun; their Completers end the tasks with an error.
  workers_->pool.stop();
  workers_->pool.join();
}

Runtime& Runtime::global() {
  // Never destroyed: background threads may still touch it while the process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

asio::any_io_executor Runtime::executor() const { return workers_->pool.get_executor(); }

void Runtime::start_timer(std::chrono::milliseconds delay, std::move_only_function<void()> job) {
  auto timer = std::make_shared<asio::steady_timer>(executor(), delay);
  timer->async_wait([timer, job = std::move(job)](const boost::system::error_code& ec) mutable {
    // An aborted wait drops the job, whose task then ends with an error.
    if (!ec) job();
  });
}

asio::any_io_executor worker_executor() { return Runtime::global().executor(); }

}  // namespace tq::tasks
