#include "shell/command_thread.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tq::dispatcher {

namespace {

// Toolkit work handed to the event-loop thread. Whoever claims it first runs it: the loop, or the
// exit sequence waiting for the command thread after the loop has ended.
struct MainWork {
  std::function<void()> fn;
  std::mutex mutex;  // guards claimed, done and error
  std::condition_variable cv;
  bool claimed = false;
  bool done = false;
  std::exception_ptr error;

  void run() {
    {
      std::lock_guard lock(mutex);
      if (claimed) return;
      claimed = true;
    }
    std::exception_ptr caught;
    try {
      fn();
    } catch (...) {
      caught = std::current_exception();
    }
    {
      std::lock_guard lock(mutex);
      error = caught;
      done = true;
    }
    cv.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace

struct CommandThread::State {
  struct Job {
    std::function<void()> run;
    std::function<void()> refuse;
  };

  std::mutex mutex;  // guards queue, held, started, stopping, exited and handover
  std::condition_variable cv;  // a job queued or let go, a stop asked, the thread gone, work handed over
  std::deque<Job> queue;
  std::size_t held = 0;  // tokens of hold() alive: no job starts while any is
  bool started = false;
  bool stopping = false;
  bool exited = false;
  std::shared_ptr<MainWork> handover;

  // Set once under `mutex` when the first job arrives; joined or detached under join_mutex.
  // The two locks are never held together.
  std::mutex join_mutex;
  std::thread thread;
};

namespace {

thread_local CommandThread::State* t_current = nullptr;

void run_jobs(std::shared_ptr<CommandThread::State> s) {
  t_current = s.get();
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->cv.wait(lock, [&] { return s->stopping || (s->held == 0 && !s->queue.empty()); });
    if (s->queue.empty()) break;
    CommandThread::State::Job job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    try {
      job.run();
    } catch (...) {
      // Jobs answer their own failures; a stray exception must not end the thread.
    }
    // The job may hold the last handle of its application: let it go outside the lock.
    job = {};
    lock.lock();
  }
  s->exited = true;
  s->cv.notify_all();
}

}  // namespace

CommandThread::CommandThread() : state_(std::make_shared<State>()) {}

CommandThread::~CommandThread() { stop(); }

bool CommandThread::post(std::function<void()> run, std::function<void()> refuse) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      state_->queue.push_back({std::move(run), std::move(refuse)});
      if (!state_->started) {
        state_->started = true;
        state_->thread = std::thread(run_jobs, state_);
      }
      state_->cv.notify_all();
      return true;
    }
  }
  if (refuse) refuse();
  return false;
}

void CommandThread::stop() {
  const std::shared_ptr<State> s = state_;
  std::deque<State::Job> refused;
  std::unique_lock lock(s->mutex);
  s->stopping = true;
  refused.swap(s->queue);
  const bool started = s->started;
  s->cv.notify_all();
  lock.unlock();
  for (auto& job : refused) {
    if (job.refuse) job.refuse();
  }
  refused.clear();
  if (!started) return;
  if (t_current == s.get()) {
    // The running job asked; it cannot wait for itself. The thread ends once the job returns.
    std::lock_guard join(s->join_mutex);
    if (s->thread.joinable()) s->thread.detach();
    return;
  }
  lock.lock();
  while (!s->exited) {
    // The job may wait for toolkit work that the ended event loop will never run.
    if (auto work = std::exchange(s->handover, nullptr)) {
      lock.unlock();
      work->run();
      lock.lock();
      continue;
    }
    s->cv.wait(lock);
  }
  lock.unlock();
  std::lock_guard join(s->join_mutex);
  if (s->thread.joinable()) s->thread.join();
}

bool CommandThread::on_thread() const { return t_current == state_.get(); }

std::shared_ptr<void> CommandThread::hold() {
  const std::shared_ptr<State> s = state_;
  {
    std::lock_guard lock(s->mutex);
    ++s->held;
  }
  return std::shared_ptr<void>(nullptr, [s](void*) {
    {
      std::lock_guard lock(s->mutex);
      --s->held;
    }
    s->cv.notify_all();
  });
}

// ---------------------------------------------------------------------------------------------

namespace {

struct Threads {
  std::mutex mutex;  // guards by_app
  std::vector<std::pair<std::weak_ptr<shell::App>, std::shared_ptr<CommandThread>>> by_app;
  const std::shared_ptr<CommandThread> appless = std::make_shared<CommandThread>();
};

Threads& threads() {
  static auto* t = new Threads();  // never destroyed: commands may still be dispatched at exit
  return *t;
}

}  // namespace

std::shared_ptr<CommandThread> command_thread(const shell::AppHandle& app) {
  Threads& t = threads();
  if (!app) return t.appless;
  std::vector<std::shared_ptr<CommandThread>> gone;
  std::shared_ptr<CommandThread> found;
  {
    std::lock_guard lock(t.mutex);
    for (auto it = t.by_app.begin(); it != t.by_app.end();) {
      if (it->first.expired()) {
        gone.push_back(std::move(it->second));
        it = t.by_app.erase(it);
        continue;
      }
      if (!it->first.owner_before(app) && !app.owner_before(it->first)) found = it->second;
      ++it;
    }
    if (!found) {
      found = std::make_shared<CommandThread>();
      t.by_app.emplace_back(app, found);
    }
  }
  // The threads of applications that no longer exist are idle; they end here, outside the lock.
  gone.clear();
  return found;
}

void stop_command_thread(shell::App& app) { command_thread(app.handle())->stop(); }

void run_on_main_thread(shell::App& app, std::function<void()> fn) {
  if (app.backend().on_loop_thread()) {
    fn();
    return;
  }
  auto work = std::make_shared<MainWork>();
  work->fn = std::move(fn);
  CommandThread::State* s = t_current;
  if (s) {
    std::lock_guard lock(s->mutex);
    s->handover = work;
    s->cv.notify_all();
  }
  // The hand-over is withdrawn however the wait ends.
  struct Withdraw {
    CommandThread::State* s;
    const std::shared_ptr<MainWork>& work;
    ~Withdraw() {
      if (!s) return;
      std::lock_guard lock(s->mutex);
      if (s->handover == work) s->handover = nullptr;
    }
  } withdraw{s, work};
  app.post([work] { work->run(); });
  work->wait();
}

}  // namespace tq::dispatcher
