// The command-line tool's places, one per kind of work, so that a flood of one kind (listings,
// compiles) never takes the places another kind needs (a chat turn's readiness check, a
// prediction). Every call to the tool waits for a place of its kind in the kind's lane
// (core/admission.h): in order, holding no thread, for as long as its caller stays; it is never
// turned away for want of one. A child started from bin::command("tarnquiver") inside that lane's
// job is covered by the job's place; one started anywhere else takes a place of its kind itself.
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

#include "core/admission.h"
#include "core/process/process_share.h"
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

// The places of one kind: how many of its calls run at once. Its lane's place.
const admission::Place& tool_share(ToolKind kind);
// The place a child of the tool started outside its kind's lane takes: its arguments' kind
// (tool_kind_of), else a place of its own verb, so that even a call no kind names never waits
// behind another kind's. None for a child started by a job of a kind's lane (ToolKindScope),
// whose place the job already holds.
const admission::Place* tool_share_of(const process::Command& cmd);
// The place of a verb that no kind names.
const admission::Place& verb_share(std::string_view verb);
// The kind the tool's arguments name (the first four words that are not options), if any.
std::optional<ToolKind> tool_kind_of(const std::vector<std::string>& words);
// Whether `message` says a call to the tool did not run for want of a place ("tarnquiver (…) is
// busy: …", what a status read answers rather than wait, or "tarnquiver (…): the caller went
// away …"): nothing is known then of the tool or what it serves, so it is never read as
// "unavailable".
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

// The lane in which calls of one kind wait and run: as many running as the kind has places; the
// rest wait in order, holding no thread, until a place frees or their caller goes. A job's
// deadline starts when it runs.
admission::Lane& tool_lane(ToolKind kind);

// Why a call did not give the job's own answer: it never ran (its caller went away while it
// waited: `busy`), or it was lost (it ran past its deadline, or died).
struct ToolRefusal {
  bool busy = false;
  std::string message;
};

// Whether `message` is the answer of a call of `lane` that never ran.
bool unserved(const admission::Lane& lane, std::string_view message);

// Runs `job` (returning a Result) in `lane` and awaits it: the job's own Result comes back whole;
// a call that never ran or was lost is the error. A `hangup` token cancelled while the call waits
// (its caller went away) takes it out of the line unrun.
template <class Job>
auto lane_call(admission::Lane& lane, std::chrono::milliseconds deadline, Job job,
               const tasks::CancelToken* hangup = nullptr)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<Job&>, ToolRefusal>> {
  using Outcome = std::invoke_result_t<Job&>;
  // Boxed so the job's own failure is told from a lost task.
  struct Box {
    Outcome value;
  };
  auto task = lane.spawn(deadline, [job = std::move(job)]() mutable { return Box{job()}; }, {.leave = hangup});
  auto boxed = co_await task.wait();
  if (!boxed) {
    const bool busy = unserved(lane, boxed.error());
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

// tool_call for a window command, whose caller reads one error text: a call that never ran in
// the place's own words, a lost call as "{lost}: …".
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
