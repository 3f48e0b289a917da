// One way to wait. Every place where callers can outnumber what a resource serves at once (a
// model slot's turns, a program's children, a database's queries, a check under way, a disk's
// space) admits them here, and nowhere else:
//
//   - A place runs as many callers at once as its resource serves (`running`, in units: one per
//     caller unless a caller asks for more, as space on a disk does). Callers past that wait in
//     the order they came. Nobody is turned away for a count of waiters or after a fixed wait: a
//     waiter costs its connection and the few hundred bytes of its entry here.
//   - A waiter holds no thread: it is a continuation, called when its turn comes.
//   - A waiter leaves when its caller does: the `leave` token (an HTTP caller's hang-up, a cancel)
//     takes it out of the line at once, with all it holds, and it is answered "{place}: the
//     caller went away before a place came free". Only a call that could never run (it needs more
//     units than the place has) is refused at once.
//   - A deadline starts when the work does: nothing here times a wait. `Lane` starts a job's
//     deadline when the job gets its thread.
//   - Waiters are told their place: `Wait::told` hears where and how many are ahead as that changes
//     (at most four times a second), and the process-wide notice (`set_wait_notice`) hears each
//     place's running and waiting figures, so a window can show them.
//
// Three forms of one line:
//
//   admission::Place turns{"conversation turns (slot 2)", 4};
//   Result<admission::Pass> pass = co_await turns.wait({.leave = request.hangup()});
//   if (!pass) co_return refuse(pass.error());        // the caller went away
//   ... run the turn; the place is given back when `pass` is destroyed ...
//
//   admission::Lane lane{runtime, "tarnquiver (listings)", 4};   // a place with pool threads
//   auto rows = co_await lane.spawn(30s, [&] { return list(); }, {.leave = hangup}).wait();
//
//   auto flight = std::make_shared<admission::Joiners<Status>>("readiness check");
//   Result<Status> status = co_await flight->wait({.leave = hangup});   // one answer for all
//   ... elsewhere: flight->land(answer);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.h"
#include "core/tasks.h"

namespace tq::admission {

namespace detail {
class Line;
}

// How one caller waits.
struct Wait {
  // Cancelled when the caller goes (hangs up, cancels): a waiter leaves the line at once. None
  // for a caller that always stays (start-up work, a job the application itself runs).
  const tasks::CancelToken* leave = nullptr;
  // What the caller takes of the place: 1 for a caller, more for a share of a total.
  std::size_t units = 1;
  // Told the place it waits for and how many callers are ahead of it, soon after it queues and
  // whenever that changes (coalesced: at most four times a second per place). Called on a runtime
  // worker; it may come once more just after the caller's turn came.
  std::function<void(const std::string& place, std::size_t ahead)> told = {};
};

// An admitted caller's units of a place, given back when it is destroyed or released. Moved,
// never copied. An empty pass holds nothing.
class Pass {
 public:
  Pass() = default;
  Pass(Pass&& other) noexcept
      : line_(std::move(other.line_)), units_(std::exchange(other.units_, 0)) {}
  Pass& operator=(Pass&& other) noexcept {
    if (this != &other) {
      release();
      line_ = std::move(other.line_);
      units_ = std::exchange(other.units_, 0);
    }
    return *this;
  }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass() { release(); }

  // Gives the units back now; the next waiters in line are admitted on this thread.
  void release();
  bool held() const { return line_ != nullptr; }
  std::size_t units() const { return units_; }

 private:
  friend class detail::Line;
  Pass(std::shared_ptr<detail::Line> line, std::size_t units) : line_(std::move(line)), units_(units) {}
  std::shared_ptr<detail::Line> line_;
  std::size_t units_ = 0;
};

// Called once per caller: with its pass when its turn comes (at once, on the calling thread, when
// a place is free and nobody waits ahead), or with the reason it never got one.
using Then = std::move_only_function<void(Result<Pass>)>;

// A resource's places. The line behind them lives as long as the place, a pass or a waiter does;
// destroying the place answers the callers still waiting with "{name}: closed before a place came
// free". A place of 0 running is closed until `set_running` opens it.
class Place {
 public:
  Place(std::string name, std::size_t running);
  ~Place();
  Place(Place&&) noexcept = default;
  Place& operator=(Place&&) noexcept = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // Queues a caller, or admits it at once. `then` runs exactly once (see Then); it runs on the
  // thread that admits it (the one releasing a pass) or that sees it leave, so it should hand
  // any real work on rather than do it. A caller that needs more units than the place has is
  // answered at once "{name} serves {limit} at once and this call needs {units}".
  void enter(Then then, Wait wait = {}) const;
  // `enter` for a coroutine; resumes on the coroutine's own executor.
  boost::asio::awaitable<Result<Pass>> wait(Wait how = {}) const;
  // Completion-token form of `enter`: the handler runs on its associated executor.
  template <class Token>
  auto async_enter(Wait how, Token&& token) const;
  // A pass when the units are free now and nobody waits ahead; none otherwise (nothing queued).
  std::optional<Pass> try_enter(std::size_t units = 1) const;

  // What the resource serves at once. Raising it admits waiters at once; lowering it lets the
  // callers inside finish and admits the next ones only below the new figure.
  void set_running(std::size_t running) const;

  const std::string& name() const;
  std::size_t running() const;  // units held now
  std::size_t limit() const;    // units the resource serves at once
  std::size_t waiting() const;  // callers in line now: a figure to show, never a bound

  // The answer of a caller whose `leave` token fired while it waited.
  static std::string went_away(std::string_view name);

 private:
  std::shared_ptr<detail::Line> line_;
};

// Where one caller is told its place at every place it waits, whatever road took it there: set
// by the caller's protocol (an MCP call that asked for progress) for as long as the call runs, and
// keyed by the call's `leave` token, which every place it waits at is given. A wait with a `told`
// of its own hears that instead.
class Hearing {
 public:
  using Told = std::function<void(const std::string& place, std::size_t ahead)>;
  Hearing(const tasks::CancelToken* leave, Told told);
  ~Hearing();
  Hearing(const Hearing&) = delete;
  Hearing& operator=(const Hearing&) = delete;
  // What `leave`'s caller hears, if anyone set it.
  static Told of(const tasks::CancelToken* leave);

 private:
  const tasks::CancelToken* leave_;
};

// Where places tell how many callers run and wait, soon after a change (at most four times a
// second for each place, and once more when none wait any longer). Called from any thread.
using WaitNotice = std::function<void(const std::string& place, std::size_t running, std::size_t waiting)>;
void set_wait_notice(WaitNotice notice);

// A place whose callers run on a runtime's blocking pool: each admitted job gets a thread of its
// own (the pool grows by the lane's running places when the lane is made), and its deadline
// starts when it gets that thread (`kNoDeadline`: none). When the deadline passes the task ends
// "timed out after {} s"; the job keeps its thread, and its place, until it returns. A caller
// that leaves while it waits is answered `Place::went_away` and its job never runs.
class Lane {
 public:
  Lane(tasks::Runtime& runtime, std::string name, std::size_t running);

  template <class F>
  tasks::Task<tasks::detail::task_value_t<F>> spawn(std::chrono::milliseconds deadline, F fn, Wait how = {});
  // The job only when a place is free now and nobody waits ahead; nothing otherwise, and nothing
  // queued: for a read that answers what is known rather than wait.
  template <class F>
  std::optional<tasks::Task<tasks::detail::task_value_t<F>>> try_spawn(std::chrono::milliseconds deadline, F fn);

  const Place& place() const { return place_; }
  const std::string& name() const { return place_.name(); }
  std::size_t limit() const { return place_.limit(); }
  std::size_t running() const { return place_.running(); }
  std::size_t waiting() const { return place_.waiting(); }

 private:
  // Ends the task with "timed out after {} s" unless the job ends first; armed when the job starts.
  static std::function<void()> arm_deadline(tasks::Runtime& runtime, std::chrono::milliseconds deadline,
                                            std::function<void()> expire);
  // Runs an admitted job on its own thread, its deadline starting now.
  template <class T, class F>
  static void start(tasks::Runtime& runtime, Pass pass, std::chrono::milliseconds deadline, F fn,
                    std::shared_ptr<tasks::detail::TaskState<T>> state);
  tasks::Runtime* runtime_;
  Place place_;
};

// A job with no deadline of its own: its caller's presence, its cancel or the process's end bound it.
inline constexpr std::chrono::milliseconds kNoDeadline = std::chrono::milliseconds::max();

// "timed out after {} s", in whole seconds where they are whole.
std::string timed_out(std::chrono::milliseconds deadline);

// One answer that many callers wait for (a check under way, a probe of an empty cache). Callers
// wait in line as continuations and leave with their caller; `land` gives every caller still
// waiting a copy, and any caller who comes later gets it at once.
template <class T>
class Joiners {
 public:
  explicit Joiners(std::string name) : place_(std::move(name), 0) {}

  void join(std::move_only_function<void(Result<T>)> then, Wait how = {}) {
    how.units = 0;
    place_.enter(
        [answer = answer_, then = std::move(then)](Result<Pass> pass) mutable {
          if (!pass) return then(fail(std::move(pass).error()));
          then(*answer->value);
        },
        std::move(how));
  }
  boost::asio::awaitable<Result<T>> wait(Wait how = {}) {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<T>)>(
        [this, how = std::move(how)](auto handler) mutable {
          join([resume = tasks::detail::Resume<Result<T>>(std::move(handler))](
                   Result<T> value) mutable { resume(std::move(value)); },
               std::move(how));
        },
        boost::asio::use_awaitable);
  }
  // Once: later calls do nothing.
  void land(Result<T> answer) {
    bool first = false;
    std::call_once(answer_->once, [&] {
      answer_->value.emplace(std::move(answer));
      first = true;
    });
    if (first) place_.set_running(std::numeric_limits<std::size_t>::max());
  }
  bool landed() const { return place_.limit() > 0; }
  std::size_t waiting() const { return place_.waiting(); }

 private:
  struct Answer {
    std::once_flag once;
    std::optional<Result<T>> value;
  };
  // Written once, before the line opens; read only by callers the open line admits.
  std::shared_ptr<Answer> answer_ = std::make_shared<Answer>();
  Place place_;
};

// The process-wide lane for work that waits on things outside the process (a file a caller
// named, another program's database, a peer's answer): 64 running, one thread each.
Lane& outside_lane();

// Runs `job` (returning a Result) in `lane` and awaits it. The outer result fails only when the
// task itself was lost (its caller left, it ran past its deadline, it died); the job's own Result
// comes back whole.
template <class Job>
auto lane_outcome(Lane& lane, std::chrono::milliseconds deadline, Job job, Wait how = {})
    -> boost::asio::awaitable<Result<std::invoke_result_t<Job&>>> {
  using Outcome = std::invoke_result_t<Job&>;
  // Boxed so the job's own failure is told from a lost task.
  struct Box {
    Outcome value;
  };
  auto task = lane.spawn(deadline, [job = std::move(job)]() mutable { return Box{job()}; }, std::move(how));
  auto boxed = co_await task.wait();
  if (!boxed) co_return fail(std::move(boxed).error());
  co_return Result<Outcome>(std::in_place, std::move(boxed->value));
}

// As lane_outcome, in one Result: the job's own error passes unchanged; a lost task gives `lost`
// followed by the cause.
template <class Job>
auto lane_result(Lane& lane, std::chrono::milliseconds deadline, Job job, std::string lost, Wait how = {})
    -> boost::asio::awaitable<Result<typename std::invoke_result_t<Job&>::value_type>> {
  auto outcome = co_await lane_outcome(lane, deadline, std::move(job), std::move(how));
  if (!outcome) co_return fail(lost + outcome.error());
  co_return std::move(*outcome);
}

// lane_result in the outside lane.
template <class Job>
auto outside_result(std::chrono::milliseconds deadline, Job job, std::string lost, Wait how = {})
    -> boost::asio::awaitable<Result<typename std::invoke_result_t<Job&>::value_type>> {
  return lane_result(outside_lane(), deadline, std::move(job), std::move(lost), std::move(how));
}

// A job in the outside lane, awaited.
template <class F>
boost::asio::awaitable<Result<tasks::detail::task_value_t<F>>> outside(std::chrono::milliseconds deadline, F fn,
                                                                        Wait how = {}) {
  co_return co_await outside_lane().spawn(deadline, std::move(fn), std::move(how)).wait();
}

// ---------------------------------------------------------------------------------------------

template <class Token>
auto Place::async_enter(Wait how, Token&& token) const {
  return boost::asio::async_initiate<Token, void(Result<Pass>)>(
      [this, how = std::move(how)](auto handler) mutable {
        enter([resume = tasks::detail::Resume<Result<Pass>>(std::move(handler))](
                  Result<Pass> pass) mutable { resume(std::move(pass)); },
              std::move(how));
      },
      token);
}

template <class T, class F>
void Lane::start(tasks::Runtime& runtime, Pass pass, std::chrono::milliseconds deadline, F fn,
                 std::shared_ptr<tasks::detail::TaskState<T>> state) {
  auto disarm = arm_deadline(runtime, deadline, [state, deadline] { state->complete(fail(timed_out(deadline))); });
  // A job the pool drops unrun (it is stopping) still ends its task, and its pass goes with it.
  runtime.blocking_pool_submit_placed([fn = std::move(fn), done = tasks::detail::Completer<T>(state),
                                       disarm = std::move(disarm), pass = std::move(pass)]() mutable {
    auto value = tasks::detail::invoke_caught(fn);
    disarm();
    done(std::move(value));
    // What the job holds goes before its place does.
    { [[maybe_unused]] F gone = std::move(fn); }
    pass.release();
  });
}

template <class F>
tasks::Task<tasks::detail::task_value_t<F>> Lane::spawn(std::chrono::milliseconds deadline, F fn, Wait how) {
  using T = tasks::detail::task_value_t<F>;
  auto state = std::make_shared<tasks::detail::TaskState<T>>();
  place_.enter(
      [runtime = runtime_, state, deadline, fn = std::move(fn)](Result<Pass> pass) mutable {
        if (!pass) return state->complete(fail(std::move(pass).error()));
        start<T>(*runtime, std::move(*pass), deadline, std::move(fn), state);
      },
      std::move(how));
  return tasks::Task<T>(std::move(state));
}

template <class F>
std::optional<tasks::Task<tasks::detail::task_value_t<F>>> Lane::try_spawn(std::chrono::milliseconds deadline, F fn) {
  using T = tasks::detail::task_value_t<F>;
  auto pass = place_.try_enter();
  if (!pass) return std::nullopt;
  auto state = std::make_shared<tasks::detail::TaskState<T>>();
  start<T>(*runtime_, std::move(*pass), deadline, std::move(fn), state);
  return tasks::Task<T>(std::move(state));
}

}  // namespace tq::admission
