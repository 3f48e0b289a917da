// The command-line tool's bounded shares, one per kind of work, so that a flood of one kind
// (listings, compiles) never takes the places another kind needs (a chat turn's readiness check,
// a prediction). Every child started from bin::command("tarnquiver") takes a place in the share
// of its kind and dies with the application; routes that wait on the tool do so in the lane of
// their kind, where waiting holds no thread and a full queue is refused at once as "busy".
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/process_share.h"
#include "core/bounded_lane.h"
#include "core/result.h"

namespace tq::bin {

enum class ToolKind {
  readiness,   // the conversation runtime's status and start (a chat turn waits on them)
  prediction,  // one classifier prediction, with the registry lookup that finds its model
  listing,     // reading the classifier registry
  long_job,    // compile, inspect, prepare, train, import
  other,
};

// The share of one kind: how many of its children run at once and how many more starts wait.
std::shared_ptr<process::Share> tool_share(ToolKind kind);
// The kind a call to the tool counts as: the calling thread's (ToolKindScope), else its
// arguments' (tool_kind_of its first two words).
ToolKind tool_kind(const process::Command& cmd);
ToolKind tool_kind_of(std::string_view verb, std::string_view sub);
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
// share has places, a bounded queue that holds no thread and is left after 10 s as busy.
tasks::BoundedLane& tool_lane(ToolKind kind);

// Why a call did not give the job's own answer: refused as busy (at once, or because no place
// came free before its deadline), or lost (it ran and timed out, or died).
struct ToolRefusal {
  bool busy = false;
  std::string message;
};

// Runs `job` (returning a Result) in the lane of `kind`, its calls to the tool counting as that
// kind, and awaits it: the job's own Result comes back whole; a refused or lost call is the error.
template <class Job>
auto tool_call(ToolKind kind, std::chrono::milliseconds deadline, Job job)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<Job&>, ToolRefusal>> {
  using Outcome = std::invoke_result_t<Job&>;
  // Boxed so the job's own failure is told from a lost task.
  struct Box {
    Outcome value;
  };
  tasks::BoundedLane& lane = tool_lane(kind);
  auto task = lane.try_spawn(deadline, [kind, job = std::move(job)]() mutable {
    const ToolKindScope scope(kind);
    return Box{job()};
  });
  if (!task) co_return std::unexpected(ToolRefusal{true, lane.busy()});
  auto boxed = co_await task->wait();
  if (!boxed) {
    const bool busy = lane.is_busy(boxed.error());
    co_return std::unexpected(ToolRefusal{busy, std::move(boxed).error()});
  }
  co_return std::move(boxed->value);
}

}  // namespace tq::bin
