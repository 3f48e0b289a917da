#pragma once

// What a finished remote run came to: the outcome summary with its gates and failure clusters,
// and the workload-wide runs index and evaluation-result log that record each run once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::training_outcome {

// The schemas of the runs index and the outcome document, which the agent tools read back.
inline constexpr std::string_view kRunsIndexSchema = "tarnquiver.training.runs_index.v1";
inline constexpr std::string_view kOutcomeSchema = "tarnquiver.training.outcome.v1";

struct LocalDatasetContext {
  std::optional<std::uint64_t> heldout_rows;
  std::optional<std::string> source_sha256;
  std::optional<std::string> group_column;
  bool stratified = false;
};

// Reads a JSON document of at most 16 MiB; anything but a regular file is refused.
Result<json::Value> read_json(const std::filesystem::path& path);
// The same for a file below `root`, reached with no symbolic link followed at any step.
Result<json::Value> read_json_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);
std::optional<double> metric_value(const json::Value& result, std::string_view metric_id);
LocalDatasetContext local_dataset_context(const json::Value& plan, const std::filesystem::path& run_dir);

// The workload directory above "remote-training", or the run directory itself.
std::filesystem::path artifact_root_of(const std::filesystem::path& run_dir);

json::Value lineage_record(const json::Value& plan, const json::Value& result, std::string_view run_id,
                           const std::optional<std::string>& source_sha256);
Result<json::Value> record_run_lineage(const json::Value& plan, const json::Value& result, std::string_view run_id,
                                       std::string_view status, const std::filesystem::path& run_dir);

json::Value gate(std::optional<double> threshold, std::optional<double> observed);
json::Value failure_clusters(const json::Value& failures);
Result<json::Value> build_outcome(const json::Value& plan, const json::Value& result, std::string_view run_id,
                                  const LocalDatasetContext& context);
Result<json::Value> summarize_outcome(std::string_view run_manifest_path);

}  // namespace tq::training_outcome
