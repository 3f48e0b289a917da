#pragma once

// Trace and explore work waits on things outside the process: the trace tool's programs, its
// ClickHouse store, the explore databases (which a scan may hold locked) and files a caller
// named. It runs in the bounded outside lane of the blocking pool with a deadline, so however
// many such calls hang, status, listings and the window's other commands still find a worker.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "core/tasks.h"

namespace tq::traces {

// Longer than any one call's own limits: a 5 s lock wait plus a 30 s statement, the 35 s
// ClickHouse client, the trace tool's 30 s watchdog.
inline constexpr std::chrono::seconds kOutsideDeadline{45};

// Runs `job` (returning a Result) in the outside lane with that deadline. The job's own error
// passes unchanged; a job that timed out or failed as a task gives "{lost}{cause}".
template <class Job>
auto outside(Job job, std::string_view lost) {
  return tasks::outside_result(kOutsideDeadline, std::move(job), std::string(lost));
}

}  // namespace tq::traces
