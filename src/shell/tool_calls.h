// The command-line tool's bounded share. Every child started from bin::command("tarnquiver")
// takes a place in tool_share() and dies with the application; routes that wait on the tool do
// so in tool_lane(), not in the general blocking pool.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/process_share.h"
#include "core/result.h"
#include "core/tasks.h"

namespace tq::bin {

// At most 16 of the tool's children run at once and 48 more starts wait, so a tool that hangs
// (a FIFO where it reads, say) holds at most that many threads of the application.
std::shared_ptr<process::Share> tool_share();

// The lane of the blocking pool in which routes that call the tool wait, so their callers queue
// there instead of holding the general pool.
tasks::Lane& tool_lane();

// Runs `job` (returning a Result) in tool_lane() and awaits it: the job's own error passes
// unchanged; a job that timed out or failed as a task gives `lost` followed by the cause.
template <class Job>
auto tool_result(std::chrono::milliseconds deadline, Job job, std::string lost)
    -> boost::asio::awaitable<Result<typename std::invoke_result_t<Job&>::value_type>> {
  return tasks::lane_result(tool_lane(), deadline, std::move(job), std::move(lost));
}

}  // namespace tq::bin
