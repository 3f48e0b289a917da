// The command-line tool's bounded shares, one per kind of work, so that a flood of one kind
// (listings, compiles) never takes the places another kind needs (a chat turn's readiness check,
// a prediction). Every child started from bin::command("tarnquiver") takes a place in the share
// of its kind and dies with the application; routes that wait on the tool do so in the lane of
// their kind, where waiting holds no thread and only a queue past its memory is refused as "busy".
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/process/process_share.h"
#include "core/bounded_lane.h"
#include "core/result.h"

namespace tq::bin {

// Every kind has places of its own: no kind's calls, however many, take another's.
enum class ToolKind {
  readiness,       // the conversation runtime's status and start (a chat turn waits on them)
  runtime_repair,  // the conversation runtime's repair, which may reinstall it
  prediction,      // one classifier prediction, with the registry lookup that finds its model
  listing,         // reading the classifier registry
  long_job,        // compile, inspect, prepare, train, import
  doctor,          // the training doctor of one workload
  explore,         // the stages of an explore scan
  agent_tools,     // the chat model's bridge to the tool's own commands
  health,          // `--version` and cache health, for the health and toolchain views
  model_runtime,   // the local model runtime's status (slot warming, the status command)
  model_install,   // the local model runtime's install and repair, which take minutes
  tool_proof,      // strict tool proof runs, up to 30 minutes each
  proof_reading,   // listing and preparing strict tool proofs, a minute at most
  tiebreaker,      // supervision tiebreaker analyses, up to 5 minutes each
  judgment,        // a user's judgment of one tiebreaker analysis, 30 s at most
  lineage,         // experiment records, comparison runs and the benchmark bridge's probe
  benchmark_build, // building a benchmark from a dataset
  account,         // sign-in and account listings
};

// The share of one kind: how many of its children run at once and how many more starts wait.
std::shared_ptr<process::Share> tool_share(ToolKind kind);
// The share a call to the tool takes a place in: its calling thread's kind (ToolKindScope), else
// its arguments' (tool_kind_of), else a share of its own verb, so that even a call no kind
// names never waits behind another kind's.
std::shared_ptr<process::Share> tool_share_of(const process::Command& cmd);
// The share of a verb that no kind names.
std::shared_ptr<process::Share> verb_share(std::string_view verb);
// The kind the tool's arguments name (the first four words that are not options), if any.
std::optional<ToolKind> tool_kind_of(const std::vector<std::string>& words);
// Whether `message` holds a refusal of one of the tool's shares or lanes for want of a place:
// nothing is known then of the tool or what it serves, so it is never read as "unavailable".
bool refused_as_busy(std::string_view message);
// The kind the calling thread set, if any.
std::optional<ToolKind> thread_tool_kind();

// Calls to the tool from this thread count as `kind` while the scope lives.
class ToolKindScope {
 public:
  explicit ToolKindScope(ToolKind kind);
  ~ToolKindScope();
  ToolKindScope(const ToolKindScope&) = delete;
  ToolKindScope& operator=(const ToolKindScope&) = delete;

 private:
  int saved_;
};

// The lane of the blocking pool in which routes of one kind wait: as many running as the kind's
// share has places; the rest wait, holding no thread, until a place frees, their own deadline
// passes or their caller goes; only past the memory its waiters may hold is a call refused.
tasks::BoundedLane& tool_lane(ToolKind kind);

// Why a call did not give the job's own answer: refused as busy (at once, or because no place
// came free before its deadline), or lost (it ran and timed out, or died).
struct ToolRefusal {
  bool busy = false;
  std::string message;
};

// Runs `job` (returning a Result) in `lane` and awaits it: the job's own Result comes back whole;
// a refused or lost call is the error. A `hangup` token cancelled while the call waits (its caller
// went away) drops it unrun.
template <class Job>
auto lane_call(tasks::BoundedLane& lane, std::chrono::milliseconds deadline, Job job,
               const tasks::CancelToken* hangup = nullptr)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<Job&>, ToolRefusal>> {
  using Outcome = std::invoke_result_t<Job&>;
  // Boxed so the job's own failure is told from a lost task.
  struct Box {
    Outcome value;
  };
  auto task = lane.try_spawn(deadline, [job = std::move(job)]() mutable { return Box{job()}; }, hangup);
  if (!task) co_return std::unexpected(ToolRefusal{true, lane.busy()});
  auto boxed = co_await task->wait();
  if (!boxed) {
    const bool busy = lane.is_busy(boxed.error());
    co_return std::unexpected(ToolRefusal{busy, std::move(boxed).error()});
  }
  co_return std::move(boxed->value);
}

// lane_call in the lane of `kind`, its calls to the tool counting as that kind.
template <class Job>
auto tool_call(ToolKind kind, std::chrono::milliseconds deadline, Job job, const tasks::CancelToken* hangup = nullptr)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<Job&>, ToolRefusal>> {
  auto scoped = [kind, job = std::move(job)]() mutable {
    const ToolKindScope scope(kind);
    return job();
  };
  co_return co_await lane_call(tool_lane(kind), deadline, std::move(scoped), hangup);
}

// tool_call for a window command, whose caller reads one error text: a refusal for want of a
// place in its own words ("… is busy: …"), a lost call as "{lost}: …".
template <class Job>
auto tool_command(ToolKind kind, std::chrono::milliseconds deadline, Job job, std::string lost = "task failed")
    -> boost::asio::awaitable<std::invoke_result_t<Job&>> {
  auto done = co_await tool_call(kind, deadline, std::move(job));
  if (!done) {
    ToolRefusal refusal = std::move(done).error();
    co_return fail(refusal.busy ? std::move(refusal.message) : lost + ": " + refusal.message);
  }
  co_return std::move(*done);
}

}  // namespace tq::bin
