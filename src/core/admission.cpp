#include "core/admission.h"

#include <atomic>
#include <list>
#include <unordered_map>
#include <mutex>
#include <stop_token>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

namespace tq::admission {

namespace {

std::mutex notice_mutex;  // guards the_notice
WaitNotice& the_notice = *new WaitNotice();  // never destroyed: places outlive everything

constexpr std::chrono::milliseconds kNoticeEvery{250};

// The callers told their place wherever they wait, by their leave token.
struct Hearings {
  std::mutex mutex;  // guards told
  std::unordered_map<const tasks::CancelToken*, Hearing::Told> told;
  std::atomic<std::size_t> count{0};  // told's size, read without the lock
};
Hearings& hearings() {
  static auto* all = new Hearings;  // never destroyed: places outlive everything
  return *all;
}

}  // namespace

Hearing::Hearing(const tasks::CancelToken* leave, Told told) : leave_(leave) {
  if (!leave_) return;
  auto& all = hearings();
  std::lock_guard lock(all.mutex);
  all.told[leave_] = std::move(told);
  all.count.store(all.told.size());
}

Hearing::~Hearing() {
  if (!leave_) return;
  auto& all = hearings();
  std::lock_guard lock(all.mutex);
  all.told.erase(leave_);
  all.count.store(all.told.size());
}

Hearing::Told Hearing::of(const tasks::CancelToken* leave) {
  auto& all = hearings();
  if (!leave || all.count.load() == 0) return {};
  std::lock_guard lock(all.mutex);
  const auto it = all.told.find(leave);
  return it == all.told.end() ? Told() : it->second;
}

void set_wait_notice(WaitNotice notice) {
  std::lock_guard lock(notice_mutex);
  the_notice = std::move(notice);
}

std::string timed_out(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return fmt::format("timed out after {} s", deadline.count() / 1000);
  return fmt::format("timed out after {} s", static_cast<double>(deadline.count()) / 1000.0);
}

namespace detail {

class Line;
// The lines whose passes came back while this thread gives one back (Line::give_back).
thread_local std::vector<std::shared_ptr<Line>>* t_passing = nullptr;

// The line behind a place: what is held, and who waits, in order.
class Line : public std::enable_shared_from_this<Line> {
 public:
  Line(std::string name, std::size_t limit) : name_(std::move(name)), limit_(limit) {}
  ~Line() {
    // Nothing waits any more (the place closed the line), and every leave callback has returned.
    sweep();
  }

  const std::string& name() const { return name_; }

  void enter(Then then, Wait how) {
    if (how.leave && how.leave->cancelled()) return then(fail(Place::went_away(name_)));
    sweep();
    {
      std::unique_lock lock(line_mutex_);
      if (auto refusal = refusal_locked(how.units)) {
        lock.unlock();
        return then(fail(std::move(*refusal)));
      }
      if (queue_.empty() && fits_locked(how.units)) {
        held_ += how.units;
        lock.unlock();
        return then(Pass(shared_from_this(), how.units));
      }
    }
    // Made and watched before it is queued: a leave that comes meanwhile marks it, and it is
    // answered here instead of being queued.
    Waiters one;
    Waiter& w = one.emplace_back();
    w.units = how.units;
    w.then = std::move(then);
    w.told = std::move(how.told);
    w.self = one.begin();
    if (how.leave) w.on_leave.emplace(how.leave->stop_token(), Leave{this, &w});
    Waiters served;
    {
      std::lock_guard lock(line_mutex_);
      if (w.state == State::fresh) {
        if (queue_.empty() && fits_locked(w.units)) {
          held_ += w.units;
          w.state = State::served;
        } else {
          w.state = State::queued;
          queue_.splice(queue_.end(), one);
          schedule_notice_locked();
        }
      }
    }
    // Answered here: it left at once, or its place came free meanwhile.
    serve(one);
  }

  std::optional<Pass> try_enter(std::size_t units) {
    std::lock_guard lock(line_mutex_);
    if (!queue_.empty() || !fits_locked(units)) return std::nullopt;
    held_ += units;
    return Pass(shared_from_this(), units);
  }

  void give_back(std::size_t units) {
    {
      std::lock_guard lock(line_mutex_);
      held_ -= std::min(units, held_);
    }
    // A pass given back while this thread answers others (one handed to a caller gone with its
    // loop comes straight back) is passed on once that answer returns, in a loop here: passed on
    // inside it, each such caller would take a frame of the stack.
    if (t_passing) {
      t_passing->push_back(shared_from_this());
      return;
    }
    std::vector<std::shared_ptr<Line>> passing;
    struct Passing {
      std::vector<std::shared_ptr<Line>>* outer;
      ~Passing() { t_passing = outer; }
    } restore{std::exchange(t_passing, &passing)};
    admit_and_serve();
    while (!passing.empty()) {
      auto line = std::move(passing.back());
      passing.pop_back();
      line->admit_and_serve();
    }
  }

  void set_limit(std::size_t limit) {
    Waiters admitted;
    {
      std::lock_guard lock(line_mutex_);
      limit_ = limit;
      admitted = admit_locked();
    }
    serve(admitted);
  }

  void close() {
    Waiters closed;
    {
      std::lock_guard lock(line_mutex_);
      closed_ = true;
      for (auto& w : queue_) w.state = State::closed;
      closed.splice(closed.end(), queue_);
    }
    serve(closed);
  }

  std::size_t held() const {
    std::lock_guard lock(line_mutex_);
    return held_;
  }
  std::size_t limit() const {
    std::lock_guard lock(line_mutex_);
    return limit_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(line_mutex_);
    return queue_.size();
  }

 private:
  enum class State : unsigned char { fresh, queued, served, refused, closed, left };
  struct Waiter;
  using Waiters = std::list<Waiter>;

  // Takes a waiter out of the line when its caller goes.
  struct Leave {
    Line* line;
    Waiter* waiter;
    void operator()() const noexcept { line->leave(*waiter); }
  };

  struct Waiter {
    std::size_t units = 1;
    Then then;
    std::function<void(const std::string&, std::size_t)> told;
    std::size_t last_told = std::numeric_limits<std::size_t>::max();
    Waiters::iterator self;
    State state = State::fresh;
    bool leave_returned = false;  // its leave callback ran and will touch it no more
    // Last: it goes first, so a leave running on another thread is waited for while the rest stands.
    std::optional<std::stop_callback<Leave>> on_leave;
  };

  static_assert(sizeof(Waiter) <= 256, "a waiter holds its entry and no more than a few hundred bytes");
  bool fits_locked(std::size_t units) const { return limit_ > 0 && units <= limit_ - std::min(held_, limit_); }

  std::optional<std::string> refusal_locked(std::size_t units) const {
    if (closed_) return fmt::format("{}: closed before a place came free", name_);
    if (limit_ > 0 && units > limit_) {
      return fmt::format("{} serves {} at once and this call needs {}", name_, limit_, units);
    }
    return std::nullopt;
  }

  // The waiters at the head of the line whose turn has come, in order; one that could never fit
  // the place as it is now is answered so, not left in front of the others.
  Waiters admit_locked() {
    Waiters out;
    while (!queue_.empty()) {
      Waiter& w = queue_.front();
      if (limit_ > 0 && w.units > limit_) {
        w.state = State::refused;
      } else if (fits_locked(w.units)) {
        held_ += w.units;
        w.state = State::served;
      } else {
        break;
      }
      out.splice(out.end(), queue_, queue_.begin());
    }
    if (!out.empty()) schedule_notice_locked();
    return out;
  }

  void admit_and_serve() {
    Waiters admitted;
    {
      std::lock_guard lock(line_mutex_);
      admitted = admit_locked();
    }
    serve(admitted);
  }

  // Answers each waiter taken out of the line, in order, outside the lock. Its leave watch goes
  // first, so no leave can reach it after its answer.
  void serve(Waiters& out) {
    for (auto& w : out) {
      w.on_leave.reset();
      Then then = std::move(w.then);
      switch (w.state) {
        case State::served:
          then(Pass(shared_from_this(), w.units));
          break;
        case State::refused:
          then(fail(fmt::format("{} serves {} at once and this call needs {}", name_, limit(), w.units)));
          break;
        case State::closed:
          then(fail(fmt::format("{}: closed before a place came free", name_)));
          break;
        case State::left:
        case State::fresh:
          then(fail(Place::went_away(name_)));
          break;
        case State::queued:
          break;
      }
    }
    out.clear();
  }

  void leave(Waiter& w) {
    Then then;
    Waiters admitted;
    {
      std::lock_guard lock(line_mutex_);
      if (w.state == State::fresh) {
        // Not queued yet: `enter` answers it.
        w.state = State::left;
        w.leave_returned = true;
        return;
      }
      if (w.state != State::queued) return;  // answered already; its answer comes from there
      w.state = State::left;
      then = std::move(w.then);
      // Kept until this callback has returned: the node holds the callback itself.
      left_.splice(left_.end(), queue_, w.self);
      // One that could not fit may have held up smaller ones behind it.
      admitted = admit_locked();
      schedule_notice_locked();
    }
    then(fail(Place::went_away(name_)));
    serve(admitted);
    std::lock_guard lock(line_mutex_);
    w.leave_returned = true;
  }

  // Frees the entries of callers that left, once their leave callbacks have returned.
  void sweep() {
    Waiters gone;
    {
      std::lock_guard lock(line_mutex_);
      for (auto it = left_.begin(); it != left_.end();) {
        auto next = std::next(it);
        if (it->leave_returned) gone.splice(gone.end(), left_, it);
        it = next;
      }
    }
  }

  // Coalesced: one report per kNoticeEvery however many callers come and go, so a flood of
  // callers never floods the window.
  void schedule_notice_locked() {
    if (notice_scheduled_) return;
    if (queue_.empty() && last_reported_ == 0) return;
    notice_scheduled_ = true;
    tasks::Runtime::global().spawn_after(kNoticeEvery, [weak = weak_from_this()] {
      if (auto line = weak.lock()) line->report();
    });
  }

  void report() {
    std::vector<std::pair<std::function<void(const std::string&, std::size_t)>, std::size_t>> tell;
    std::size_t running = 0;
    std::size_t waiting = 0;
    {
      std::lock_guard lock(line_mutex_);
      notice_scheduled_ = false;
      running = held_;
      waiting = queue_.size();
      if (waiting == 0 && last_reported_ == 0) return;
      last_reported_ = waiting;
      std::size_t ahead = 0;
      for (auto& w : queue_) {
        if (w.told && w.last_told != ahead) {
          w.last_told = ahead;
          tell.emplace_back(w.told, ahead);
        }
        ++ahead;
      }
    }
    sweep();
    WaitNotice notice;
    {
      std::lock_guard lock(notice_mutex);
      notice = the_notice;
    }
    if (notice) notice(name_, running, waiting);
    for (auto& [told, ahead] : tell) told(name_, ahead);
  }

  const std::string name_;
  mutable std::mutex line_mutex_;  // guards every field below
  std::size_t limit_;
  std::size_t held_ = 0;
  Waiters queue_;
  Waiters left_;  // entries of callers that left, freed by `sweep`
  bool closed_ = false;
  bool notice_scheduled_ = false;
  std::size_t last_reported_ = 0;
};

}  // namespace detail

void Pass::release() {
  if (!line_) return;
  auto line = std::move(line_);
  line->give_back(std::exchange(units_, 0));
}

Place::Place(std::string name, std::size_t running)
    : line_(std::make_shared<detail::Line>(std::move(name), running)) {}

Place::~Place() {
  if (line_) line_->close();
}

void Place::enter(Then then, Wait how) const {
  if (!how.told && how.leave) how.told = Hearing::of(how.leave);
  line_->enter(std::move(then), std::move(how));
}

boost::asio::awaitable<Result<Pass>> Place::wait(Wait how) const {
  co_return co_await async_enter(std::move(how), boost::asio::use_awaitable);
}

std::optional<Pass> Place::try_enter(std::size_t units) const { return line_->try_enter(units); }

void Place::set_running(std::size_t running) const { line_->set_limit(running); }

const std::string& Place::name() const { return line_->name(); }
std::size_t Place::running() const { return line_->held(); }
std::size_t Place::limit() const { return line_->limit(); }
std::size_t Place::waiting() const { return line_->waiting(); }

std::string Place::went_away(std::string_view name) {
  return fmt::format("{}: the caller went away before a place came free", name);
}

Lane::Lane(tasks::Runtime& runtime, std::string name, std::size_t running)
    : runtime_(&runtime), place_(std::move(name), std::max<std::size_t>(1, running)) {
  // The lane's running jobs get threads of their own: the pool grows by its places.
  runtime.add_blocking_places(place_.limit());
}

std::function<void()> Lane::arm_deadline(tasks::Runtime& runtime, std::chrono::milliseconds deadline,
                                         std::function<void()> expire) {
  if (deadline == kNoDeadline) return [] {};
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime.executor(), deadline);
  timer->async_wait([timer, expire = std::move(expire)](const boost::system::error_code& ec) {
    if (!ec) expire();
  });
  // A timer is touched only on its own executor: the job ending on a pool thread asks it there.
  return [timer] { boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
}

Lane& outside_lane() {
  // Never destroyed, like the runtime it draws on.
  static Lane* lane = new Lane(tasks::Runtime::global(), "work outside the application", 64);
  return *lane;
}

}  // namespace tq::admission
