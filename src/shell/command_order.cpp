#include "shell/command_order.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/admission.h"
#include "core/tasks.h"

namespace tq::dispatcher {

namespace {

// Toolkit work handed to the event-loop thread. Whoever claims it first runs it: the loop, or the
// exit sequence waiting for the commands after the loop has ended.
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

struct CommandOrder::State {
  struct Job {
    std::function<void()> run;
    std::function<void()> refuse;
  };
  // The commands that change one thing take its one place in turn, in the order sent.
  struct Thing {
    std::shared_ptr<admission::Place> place;
    std::size_t users = 0;  // commands sent on it whose turn has not ended
  };

  std::mutex mutex;  // guards things, waiting, running, stopping and handovers
  std::condition_variable cv;  // a command ended, a stop asked, work handed over
  std::map<std::string, Thing, std::less<>> things;
  // Each waiting command's way out of its line, taken at a stop.
  std::vector<std::shared_ptr<tasks::CancelToken>> waiting;
  std::size_t running = 0;  // commands on threads now, reads included
  bool stopping = false;
  std::vector<std::shared_ptr<MainWork>> handovers;
};

namespace {

using Job = CommandOrder::State::Job;

// A command's turn on its thing: its pass, given back when the command has answered (or, for one
// that goes on off its thread, when the token of hold() goes).
class Turn {
 public:
  Turn(std::shared_ptr<CommandOrder::State> s, std::string thing, admission::Pass pass)
      : s_(std::move(s)), thing_(std::move(thing)), pass_(std::move(pass)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    // The next command on the thing is admitted here, on this thread.
    pass_.release();
    std::lock_guard lock(s_->mutex);
    auto it = s_->things.find(thing_);
    if (it != s_->things.end() && --it->second.users == 0) s_->things.erase(it);
  }

 private:
  std::shared_ptr<CommandOrder::State> s_;
  std::string thing_;
  admission::Pass pass_;
};

struct Current {
  CommandOrder::State* state = nullptr;
  std::shared_ptr<Turn>* turn = nullptr;  // none for a read
};
thread_local Current t_current;

// Runs a command, counted as running, on a thread of the blocking pool.
void launch(const std::shared_ptr<CommandOrder::State>& s, Job job, std::shared_ptr<Turn> turn) {
  tasks::Runtime::global().blocking_pool_submit([s, job = std::move(job), turn = std::move(turn)]() mutable {
    const Current outer = std::exchange(t_current, Current{s.get(), turn ? &turn : nullptr});
    try {
      job.run();
    } catch (...) {
      // Commands answer their own failures; a stray exception must not end the thread.
    }
    t_current = outer;
    // The command may hold the last handle of its application: let it go outside the lock.
    job = {};
    turn.reset();
    {
      std::lock_guard lock(s->mutex);
      --s->running;
    }
    s->cv.notify_all();
  });
}

}  // namespace

CommandOrder::CommandOrder() : state_(std::make_shared<State>()) {}

CommandOrder::~CommandOrder() { stop(); }

bool CommandOrder::post(std::string thing, std::function<void()> run, std::function<void()> refuse) {
  const std::shared_ptr<State> s = state_;
  std::shared_ptr<admission::Place> place;
  auto leave = std::make_shared<tasks::CancelToken>();
  {
    std::lock_guard lock(s->mutex);
    if (s->stopping) {
      // Refused below, outside the lock.
    } else if (thing.empty()) {
      ++s->running;
      place = nullptr;
    } else {
      auto& t = s->things[thing];
      if (!t.place) t.place = std::make_shared<admission::Place>(fmt::format("window commands on {}", thing), 1);
      ++t.users;
      place = t.place;
      s->waiting.push_back(leave);
    }
    if (s->stopping) run = nullptr;
  }
  if (!run) {
    if (refuse) refuse();
    return false;
  }
  if (!place) {
    launch(s, Job{std::move(run), std::move(refuse)}, nullptr);
    return true;
  }
  place->enter(
      [s, thing, leave, job = Job{std::move(run), std::move(refuse)}](Result<admission::Pass> pass) mutable {
        const bool admitted = pass.has_value();
        auto turn = std::make_shared<Turn>(s, thing, admitted ? std::move(*pass) : admission::Pass());
        bool go = false;
        {
          std::lock_guard lock(s->mutex);
          std::erase(s->waiting, leave);
          go = admitted && !s->stopping;
          if (go) ++s->running;
        }
        if (!go) {
          // Taken out of its line by a stop, or its turn came as the stop began.
          turn.reset();
          if (job.refuse) job.refuse();
          return;
        }
        launch(s, std::move(job), std::move(turn));
      },
      {.leave = leave.get()});
  return true;
}

void CommandOrder::stop() {
  const std::shared_ptr<State> s = state_;
  std::vector<std::shared_ptr<tasks::CancelToken>> waiting;
  std::unique_lock lock(s->mutex);
  s->stopping = true;
  waiting.swap(s->waiting);
  s->cv.notify_all();
  lock.unlock();
  // Each waiting command leaves its line and is refused.
  for (auto& leave : waiting) leave->cancel();
  waiting.clear();
  // A running command asked; it cannot wait for itself.
  if (t_current.state == s.get()) return;
  lock.lock();
  while (s->running > 0) {
    // A command may wait for toolkit work that the ended event loop will never run.
    if (!s->handovers.empty()) {
      auto work = std::move(s->handovers.back());
      s->handovers.pop_back();
      lock.unlock();
      work->run();
      lock.lock();
      continue;
    }
    s->cv.wait(lock);
  }
}

bool CommandOrder::inside() const { return t_current.state == state_.get(); }

std::shared_ptr<void> CommandOrder::hold() {
  if (t_current.state != state_.get() || !t_current.turn) return nullptr;
  return *t_current.turn;
}

// ---------------------------------------------------------------------------------------------

namespace {

struct Orders {
  std::mutex mutex;  // guards by_app
  std::vector<std::pair<std::weak_ptr<shell::App>, std::shared_ptr<CommandOrder>>> by_app;
  const std::shared_ptr<CommandOrder> appless = std::make_shared<CommandOrder>();
};

Orders& orders() {
  static auto* o = new Orders();  // never destroyed: commands may still be dispatched at exit
  return *o;
}

}  // namespace

std::shared_ptr<CommandOrder> command_order(const shell::AppHandle& app) {
  Orders& t = orders();
  if (!app) return t.appless;
  std::vector<std::shared_ptr<CommandOrder>> gone;
  std::shared_ptr<CommandOrder> found;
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
      found = std::make_shared<CommandOrder>();
      t.by_app.emplace_back(app, found);
    }
  }
  // The orders of applications that no longer exist are idle; they end here, outside the lock.
  gone.clear();
  return found;
}

void stop_commands(shell::App& app) { command_order(app.handle())->stop(); }

void run_on_main_thread(shell::App& app, std::function<void()> fn) {
  if (app.backend().on_loop_thread()) {
    fn();
    return;
  }
  auto work = std::make_shared<MainWork>();
  work->fn = std::move(fn);
  CommandOrder::State* s = t_current.state;
  if (s) {
    std::lock_guard lock(s->mutex);
    s->handovers.push_back(work);
    s->cv.notify_all();
  }
  // The hand-over is withdrawn however the wait ends.
  struct Withdraw {
    CommandOrder::State* s;
    const std::shared_ptr<MainWork>& work;
    ~Withdraw() {
      if (!s) return;
      std::lock_guard lock(s->mutex);
      std::erase(s->handovers, work);
    }
  } withdraw{s, work};
  app.post([work] { work->run(); });
  work->wait();
}

}  // namespace tq::dispatcher
