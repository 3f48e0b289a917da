#pragma once

// Experiment lineage and the benchmark bridge: where a plan's or dataset's experiments live,
// the local adapter as a benchmark arm, experiment records kept by the command-line tool, and
// comparison runs queued through it. Window-only: no route or tool reaches these.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::experiment_lineage {

// The tool's lineage, benchmark and run calls may take long, but never forever.
inline constexpr std::chrono::minutes kCliDeadline{10};
inline constexpr std::size_t kMaxInputBytes = 100 * 1024;

Result<std::filesystem::path> canonical_dir(std::string_view path, std::string_view label);

Result<json::Value> plan_lineage_context(std::string_view plan_path);
Result<json::Value> dataset_lineage_context(std::string_view manifest_path);
Result<json::Value> training_artifact_ref(std::string_view run_manifest_path);

Result<json::Value> cli_json(const std::vector<std::string>& args,
                             std::chrono::milliseconds deadline = kCliDeadline);
Result<json::Value> validate_experiment_envelope(const json::Value& value);
Result<json::Value> record_training_experiment(std::string_view lineage_dir, const json::Value& input);
Result<json::Value> update_training_experiment(std::string_view lineage_dir, std::string_view experiment_id,
                                               const json::Value& patch);
Result<json::Value> training_experiment_lineage(std::string_view lineage_dir);
json::Value experiment_approver_identity();

bool is_benchmark_dir(const std::filesystem::path& dir);
bool help_mentions_from_dataset(std::string_view help);
Result<json::Value> benchmark_bridge_status(std::string_view artifact_root);
Result<json::Value> create_benchmark_from_dataset(std::string_view artifact_root);
Result<json::Value> benchmark_run_requests(std::string_view benchmark_dir);

struct ComparisonRequest {
  std::string benchmark_dir;
  std::string local_arm_label;
  std::string local_arm_ref;
  std::string incumbent_model;
  std::optional<std::string> experiment_id;
  std::optional<std::string> lineage_dir;
};
Result<json::Value> queue_benchmark_comparison_run(const ComparisonRequest& request);

}  // namespace tq::experiment_lineage
