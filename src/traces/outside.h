#pragma once

// Trace and explore work waits on things outside the process: the trace tool's programs, its
// ClickHouse store, the explore databases (which a scan may hold locked) and files a caller
// named. It runs in the outside lane of the blocking pool (core/admission.h) with a deadline that
// starts when it runs, so however many such calls hang, status, listings and the window's other
// commands still find a worker. Queries on the explore databases have places of their own per
// database (below).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "core/admission.h"
#include "core/tasks.h"

namespace tq::traces {

// Longer than any one call's own limits: the 35 s ClickHouse client, the trace tool's 30 s
// watchdog. An explore statement has none: it runs while its caller is there.
inline constexpr std::chrono::seconds kOutsideDeadline{45};

// What stops work whose bound is its caller: `token` is cancelled when `leave` is (the caller
// gone) and when this goes (the call over: answered, past its deadline, or dropped as the
// application ends), so nothing it started outlives the call.
class CallerStop {
 public:
  explicit CallerStop(const tasks::CancelToken* leave) {
    if (leave) link_.emplace(*leave, [token = token] { token.cancel(); });
  }
  ~CallerStop() { token.cancel(); }
  CallerStop(const CallerStop&) = delete;
  CallerStop& operator=(const CallerStop&) = delete;

  tasks::CancelToken token;

 private:
  std::optional<tasks::CancelToken::Callback> link_;
};

// Runs `job` (returning a Result) in the outside lane with that deadline. The job's own error
// passes unchanged; a job that timed out, failed as a task or whose caller went away gives
// "{lost}{cause}".
template <class Job>
auto outside(Job job, std::string_view lost, const tasks::CancelToken* leave = nullptr) {
  return admission::outside_result(kOutsideDeadline, std::move(job), std::string(lost), {.leave = leave});
}

// Runs `job(stop)` (returning a Result) as `outside` does, its stop a `CallerStop` of `leave`.
template <class Job>
auto outside_stopped(Job job, std::string_view lost, const tasks::CancelToken* leave = nullptr)
    -> boost::asio::awaitable<Result<typename std::invoke_result_t<Job&, const tasks::CancelToken&>::value_type>> {
  const CallerStop stop(leave);
  // Named, not a temporary of the awaited expression: such a temporary does not outlive the
  // suspension with this compiler.
  auto stopped = [job = std::move(job), token = stop.token]() mutable { return job(token); };
  co_return co_await outside(std::move(stopped), lost, leave);
}

// Each explore database has places of its own, apart from the lane: this many of its queries run
// at once (each in a worker process of up to about 320 MiB), and the rest wait in order. A
// database that a scan holds locked, or that runs slow queries, so holds up only its own queries:
// the other databases, status, trace calls and predictions go on.
inline constexpr std::size_t kDatabaseRunning = 4;

// The places of one explore database's queries ("queries on scan.sqlite"); none for a name that is
// not an explore database.
const admission::Lane* database_lane(std::string_view db);

// An explore SQLite query (explore::query_sqlite) in the places of its database, with no deadline:
// it runs until it answers or its caller goes (`leave`), which kills its worker at once. A task
// that failed, or whose caller went away while it waited, gives "sqlite task failed: {cause}".
boost::asio::awaitable<Result<std::string>> explore_sqlite(std::string db, std::string sql, std::vector<std::string> params,
                                                           const tasks::CancelToken* leave = nullptr);

}  // namespace tq::traces
