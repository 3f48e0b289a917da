#pragma once

// Trace and explore work waits on things outside the process: the trace tool's programs, its
// ClickHouse store, the explore databases (which a scan may hold locked) and files a caller
// named. It runs in the outside lane of the blocking pool (core/admission.h) with a deadline that
// starts when it runs, so however many such calls hang, status, listings and the window's other
// commands still find a worker. Queries on the explore databases have places of their own per
// database (below).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "core/admission.h"
#include "core/tasks.h"

namespace tq::traces {

// Longer than any one call's own limits: a 30 s statement (its 5 s lock wait included), the 35 s
// ClickHouse client, the trace tool's 30 s watchdog.
inline constexpr std::chrono::seconds kOutsideDeadline{45};

// Runs `job` (returning a Result) in the outside lane with that deadline. The job's own error
// passes unchanged; a job that timed out, failed as a task or whose caller went away gives
// "{lost}{cause}".
template <class Job>
auto outside(Job job, std::string_view lost, const tasks::CancelToken* leave = nullptr) {
  return admission::outside_result(kOutsideDeadline, std::move(job), std::string(lost), {.leave = leave});
}

// Each explore database has places of its own, apart from the lane: this many of its queries run
// at once (each in a worker process of up to about 320 MiB), and the rest wait in order. A
// database that a scan holds locked, or that runs slow queries, so holds up only its own queries:
// the other databases, status, trace calls and predictions go on.
inline constexpr std::size_t kDatabaseRunning = 4;

// The places of one explore database's queries ("queries on scan.sqlite"); none for a name that is
// not an explore database.
const admission::Lane* database_lane(std::string_view db);

// An explore SQLite query (explore::query_sqlite) in the places of its database, with the whole
// outside deadline from when it runs. A task that timed out, failed, or whose caller went away
// gives "sqlite task failed: {cause}".
boost::asio::awaitable<Result<std::string>> explore_sqlite(std::string db, std::string sql, std::vector<std::string> params,
                                                           const tasks::CancelToken* leave = nullptr);

}  // namespace tq::traces
