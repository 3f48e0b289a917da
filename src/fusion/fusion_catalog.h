#pragma once

// The Fusion benchmark's built-in catalogue: five suites, three candidates, one mode and sixteen
// tasks, constant and versioned as one record, and the suite lookup the runs plan from. Both
// come from one table, so a suite's entry and its lookup cannot drift apart.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tq {

inline constexpr std::string_view kFusionMatrixSchema = "tarnquiver.fusion_benchmark_matrix.v1";
inline constexpr std::string_view kFusionMainOnlyMode = "main-only";
inline constexpr std::string_view kFusionFullMatrixSuite = "full-matrix";

struct FusionBenchmarkSuite {
  std::string id;
  std::string label;
  std::string description;
  std::vector<std::string> modes;
  // Empty means every task of the catalogue.
  std::vector<std::string> task_ids;
};
TQ_JSON_RECORD(FusionBenchmarkSuite, TQ_JSON_FIELD(id), TQ_JSON_FIELD(label), TQ_JSON_FIELD(description),
               TQ_JSON_FIELD(modes), TQ_JSON_FIELD(task_ids))

struct FusionBenchmarkCandidate {
  std::string id;
  std::string label;
  std::string route;  // "gateway" or "local"
  std::string model_hint;
  std::string description;
};
TQ_JSON_RECORD(FusionBenchmarkCandidate, TQ_JSON_FIELD(id), TQ_JSON_FIELD(label), TQ_JSON_FIELD(route),
               TQ_JSON_FIELD(model_hint), TQ_JSON_FIELD(description))

struct FusionBenchmarkMode {
  std::string id;
  std::string label;
  std::string description;
};
TQ_JSON_RECORD(FusionBenchmarkMode, TQ_JSON_FIELD(id), TQ_JSON_FIELD(label), TQ_JSON_FIELD(description))

struct FusionBenchmarkTask {
  std::string id;
  std::string category;
  std::string prompt;
  std::string expected_signal;
};
TQ_JSON_RECORD(FusionBenchmarkTask, TQ_JSON_FIELD(id), TQ_JSON_FIELD(category), TQ_JSON_FIELD(prompt),
               TQ_JSON_FIELD(expected_signal))

struct FusionBenchmarkMatrix {
  std::string schema_version;
  std::vector<FusionBenchmarkSuite> suites;
  std::vector<FusionBenchmarkCandidate> candidates;
  std::vector<FusionBenchmarkMode> modes;
  std::vector<FusionBenchmarkTask> tasks;
};
TQ_JSON_RECORD(FusionBenchmarkMatrix, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(suites),
               TQ_JSON_FIELD(candidates), TQ_JSON_FIELD(modes), TQ_JSON_FIELD(tasks))

namespace fusion {

// The three candidate ids in catalogue order ("gateway-glm", "local-main", "local-fast").
const std::vector<std::string_view>& candidate_ids();
// The catalogue's candidate of that id (exact bytes), or none.
std::optional<FusionBenchmarkCandidate> find_candidate(std::string_view id);
// The catalogue's task of that id (exact bytes), or none.
std::optional<FusionBenchmarkTask> find_task(std::string_view id);

}  // namespace fusion

namespace commands {

// A new copy of the catalogue; cannot fail.
FusionBenchmarkMatrix fusion_benchmark_matrix();

// The suite's mode ids, then its task ids in running order ("full-matrix", also for an absent
// name, lists every task). Names are compared byte for byte; anything else is
// "unknown Fusion benchmark suite: {}".
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> fusion_benchmark_suite(
    std::optional<std::string_view> suite);

}  // namespace commands

}  // namespace tq
