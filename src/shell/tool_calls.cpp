#include "shell/tool_calls.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace tq::bin {

namespace {

struct Places {
  const char* name;
  std::size_t running;
};

// What each kind runs at once. A readiness check is short and a chat turn waits on it;
// predictions answer agents one text at a time; long jobs run for minutes and each may hold much
// memory; the rest are a few at a time from one view or one agent. Where minute-long jobs and
// short reads would share a kind, the reads have a kind of their own, so that no number of long
// jobs can hold them up. Callers past these wait in order; in the order of ToolKind.
constexpr std::array<Places, 18> kPlaces = {{
    {"tarnquiver (readiness checks)", 4},
    {"tarnquiver (runtime repairs)", 1},
    {"tarnquiver (predictions)", 6},
    {"tarnquiver (listings)", 4},
    {"tarnquiver (long jobs)", 4},
    {"tarnquiver (training doctor)", 2},
    {"tarnquiver (explore scans)", 2},
    {"tarnquiver (agent tools)", 4},
    {"tarnquiver (health checks)", 2},
    {"tarnquiver (model runtime checks)", 2},
    {"tarnquiver (model runtime installs)", 1},
    {"tarnquiver (tool proofs)", 2},
    {"tarnquiver (tool proof readings)", 2},
    {"tarnquiver (tiebreakers)", 2},
    {"tarnquiver (tiebreaker judgments)", 2},
    {"tarnquiver (lineage)", 2},
    {"tarnquiver (benchmark builds)", 1},
    {"tarnquiver (account calls)", 2},
}};
// A call whose words no kind names gets a place of its own verb, this wide.
constexpr std::size_t kVerbRunning = 2;

std::size_t index(ToolKind kind) { return static_cast<std::size_t>(kind); }

constexpr int kNoKind = -1;
thread_local int thread_kind = kNoKind;

}  // namespace

admission::Lane& tool_lane(ToolKind kind) {
  // Never destroyed, like the runtime they draw on: children may still be reaped on background
  // threads while the process ends.
  static auto* lanes = [] {
    auto* all = new std::array<admission::Lane*, kPlaces.size()>();
    for (std::size_t i = 0; i < kPlaces.size(); ++i) {
      (*all)[i] = new admission::Lane(tasks::Runtime::global(), kPlaces[i].name, kPlaces[i].running);
    }
    return all;
  }();
  return *(*lanes)[index(kind)];
}

const admission::Place& tool_share(ToolKind kind) { return tool_lane(kind).place(); }

bool unserved(const admission::Lane& lane, std::string_view message) {
  return message == admission::Place::went_away(lane.name());
}

std::optional<ToolKind> tool_kind_of(const std::vector<std::string>& words) {
  if (!words.empty() && words.front() == "--version") return ToolKind::health;
  std::string_view w[4];
  std::size_t n = 0;
  for (const auto& word : words) {
    if (n == 4) break;
    if (!word.starts_with("-")) w[n++] = word;
  }
  const std::string_view verb = w[0], sub = w[1], third = w[2];
  if (verb == "runtime") {
    if (sub == "cache-health") return ToolKind::health;
    return sub == "repair" ? ToolKind::runtime_repair : ToolKind::readiness;
  }
  if (verb == "capture-import") {
    if (sub == "predict-classification") return ToolKind::prediction;
    if (sub == "list-classification-runs") return ToolKind::listing;
    return ToolKind::long_job;
  }
  if (verb == "training") return sub == "doctor" ? ToolKind::doctor : ToolKind::long_job;
  if (verb == "explore") return ToolKind::explore;
  if (verb == "models" && sub == "runtime") return third == "status" ? ToolKind::model_runtime : ToolKind::model_install;
  if (verb == "desktop" && sub == "tool-proof") return third == "run" ? ToolKind::tool_proof : ToolKind::proof_reading;
  if (verb == "desktop" && sub == "supervision") {
    return third == "tiebreaker" && w[3] == "feedback" ? ToolKind::judgment : ToolKind::tiebreaker;
  }
  if (verb == "benchmarks" && sub == "from-dataset") return ToolKind::benchmark_build;
  if (verb == "benchmarks" || verb == "runs") return ToolKind::lineage;
  for (std::string_view account : {"login", "logout", "keys", "captures", "platforms"}) {
    if (verb == account) return ToolKind::account;
  }
  return std::nullopt;
}

const admission::Place& verb_share(std::string_view verb) {
  static auto* mutex = new std::mutex;  // guards places
  // Never destroyed, like the kinds' places. Verbs come from the application's own calls.
  static auto* places = new std::map<std::string, std::unique_ptr<admission::Place>, std::less<>>();
  std::lock_guard lock(*mutex);
  auto it = places->find(verb);
  if (it == places->end()) {
    std::string name = fmt::format("tarnquiver ({})", verb.empty() ? "no command" : verb);
    it = places->emplace(std::string(verb), std::make_unique<admission::Place>(std::move(name), kVerbRunning)).first;
  }
  return *it->second;
}

bool refused_as_busy(std::string_view message) {
  for (std::string_view after : {std::string_view(") is busy: "), std::string_view("): the caller went away before a place came free")}) {
    const std::size_t at = message.find(after);
    if (at == std::string_view::npos) continue;
    const std::size_t name = message.rfind("tarnquiver (", at);
    if (name != std::string_view::npos && message.find(')', name) == at) return true;
  }
  return false;
}

std::optional<ToolKind> thread_tool_kind() {
  if (thread_kind == kNoKind) return std::nullopt;
  return static_cast<ToolKind>(thread_kind);
}

ToolKindScope::ToolKindScope(ToolKind kind) : saved_(thread_kind) { thread_kind = static_cast<int>(kind); }
ToolKindScope::~ToolKindScope() { thread_kind = saved_; }

}  // namespace tq::bin
