#pragma once

// Trace and explore work waits on things outside the process: the trace tool's programs, its
// ClickHouse store, the explore databases (which a scan may hold locked) and files a caller
// named. It runs in the bounded outside lane of the blocking pool with a deadline, so however
// many such calls hang, status, listings and the window's other commands still find a worker.
// Queries on the explore databases have a share of their own per database (below).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "core/tasks.h"

namespace tq::traces {

// Longer than any one call's own limits: a 30 s statement (its 5 s lock wait included), the 35 s
// ClickHouse client, the trace tool's 30 s watchdog.
inline constexpr std::chrono::seconds kOutsideDeadline{45};

// Runs `job` (returning a Result) in the outside lane with that deadline. The job's own error
// passes unchanged; a job that timed out or failed as a task gives "{lost}{cause}".
template <class Job>
auto outside(Job job, std::string_view lost) {
  return tasks::outside_result(kOutsideDeadline, std::move(job), std::string(lost));
}

// Each explore database has a share of its own, apart from the lane: at most this many of its
// queries run at once and this many more wait; further ones are refused at once with "database
// is busy: …". A database that a scan holds locked, or that runs slow queries, so holds only its
// own share: queries on the other databases, status, trace calls and predictions go on.
inline constexpr std::size_t kDatabaseRunning = 4;
inline constexpr std::size_t kDatabaseWaiting = 16;

// An explore SQLite query (explore::query_sqlite) in the share of its database, within the
// outside deadline: the time spent waiting for the share is taken off the statement's own.
// A task that timed out or failed gives "sqlite task failed: {cause}".
boost::asio::awaitable<Result<std::string>> explore_sqlite(std::string db, std::string sql,
                                                           std::vector<std::string> params);

}  // namespace tq::traces
