#include "shell/tool_calls.h"

#include <array>

namespace tq::bin {

namespace {

struct Places {
  const char* name;
  std::size_t running;
  std::size_t waiting;
};

// A readiness check is short and a chat turn waits on it; predictions answer agents one text at
// a time; long jobs run for minutes and each may hold much memory. Together at most 26 of the
// tool's children run at once.
constexpr std::array<Places, 5> kPlaces = {{
    {"tarnquiver (readiness checks)", 4, 12},
    {"tarnquiver (predictions)", 6, 12},
    {"tarnquiver (listings)", 4, 12},
    {"tarnquiver (long jobs)", 4, 8},
    {"tarnquiver (other calls)", 8, 24},
}};

// A call that waits longer than this for a place is told that the tool is busy: one that cannot
// be served soon is better answered so than held.
constexpr std::chrono::seconds kQueueWait{10};

std::size_t index(ToolKind kind) { return static_cast<std::size_t>(kind); }

constexpr int kNoKind = -1;
thread_local int thread_kind = kNoKind;

}  // namespace

std::shared_ptr<process::Share> tool_share(ToolKind kind) {
  // Never destroyed: children may still be reaped on background threads while the process ends.
  static auto* shares = [] {
    auto* all = new std::array<std::shared_ptr<process::Share>, kPlaces.size()>();
    for (std::size_t i = 0; i < kPlaces.size(); ++i) {
      (*all)[i] = std::make_shared<process::Share>(kPlaces[i].name, kPlaces[i].running, kPlaces[i].waiting);
    }
    return all;
  }();
  return (*shares)[index(kind)];
}

tasks::BoundedLane& tool_lane(ToolKind kind) {
  // Never destroyed, like the runtime they draw on.
  static auto* lanes = [] {
    auto* all = new std::array<tasks::BoundedLane*, kPlaces.size()>();
    for (std::size_t i = 0; i < kPlaces.size(); ++i) {
      (*all)[i] = new tasks::BoundedLane(tasks::Runtime::global(), kPlaces[i].name, kPlaces[i].running, kPlaces[i].waiting,
                                  kQueueWait);
    }
    return all;
  }();
  return *(*lanes)[index(kind)];
}

ToolKind tool_kind_of(std::string_view verb, std::string_view sub) {
  if (verb == "runtime") return ToolKind::readiness;
  if (verb == "capture-import") {
    if (sub == "predict-classification") return ToolKind::prediction;
    if (sub == "list-classification-runs") return ToolKind::listing;
    return ToolKind::long_job;
  }
  if (verb == "training" && sub != "doctor") return ToolKind::long_job;
  return ToolKind::other;
}

std::optional<ToolKind> thread_tool_kind() {
  if (thread_kind == kNoKind) return std::nullopt;
  return static_cast<ToolKind>(thread_kind);
}

ToolKindScope::ToolKindScope(ToolKind kind) : saved_(thread_kind) { thread_kind = static_cast<int>(kind); }
ToolKindScope::~ToolKindScope() { thread_kind = saved_; }

}  // namespace tq::bin
