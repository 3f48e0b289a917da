#pragma once

// The immutable training plan: its records, the plan directory it is written to, and its
// re-verification before anything downstream trusts it.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "training/recipes.h"

namespace tq::remote_training {

struct RemoteArtifact {
  std::string artifact_role;
  std::string path;
  std::string file_name;
  std::uint64_t row_count = 0;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string content_type;
};
TQ_JSON_RECORD(RemoteArtifact, TQ_JSON_FIELD(artifact_role), TQ_JSON_FIELD(path), TQ_JSON_FIELD(file_name),
               TQ_JSON_FIELD(row_count), TQ_JSON_FIELD(sha256), TQ_JSON_FIELD(size_bytes),
               TQ_JSON_FIELD(content_type))

struct RemoteTrainingPlan {
  std::string schema_version;
  std::string plan_id;
  std::string created_at;
  std::string source_manifest_path;
  std::string source_dataset_id;
  std::string workload_name;
  std::string recipe_id;
  std::string task_kind;
  std::optional<std::string> evaluator;
  std::string model_profile;
  std::string output_model_name;
  std::optional<std::string> frontier_model;
  std::vector<std::string> labels;
  std::string group_field;
  std::string split_hash;
  std::vector<RemoteArtifact> artifacts;
  std::uint64_t epochs = 0;
  std::uint64_t lora_rank = 0;
  std::uint64_t max_context_length = 0;
  double maximum_spend_usd = 0;
  std::uint64_t maximum_runtime_seconds = 0;
  std::uint64_t maximum_eval_examples = 0;
  double minimum_accuracy = 0;
  double minimum_improvement_over_base = 0;
  std::uint64_t preparation_duration_ms = 0;
  std::string plan_path;
  // Not part of the file: the SHA-256 of plan.json's bytes as `read_verified_plan` read them,
  // which an approval must name.
  std::string file_sha256;
};
TQ_JSON_RECORD(RemoteTrainingPlan, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(plan_id),
               TQ_JSON_FIELD(created_at), TQ_JSON_FIELD(source_manifest_path),
               TQ_JSON_FIELD(source_dataset_id), TQ_JSON_FIELD(workload_name), TQ_JSON_FIELD(recipe_id),
               TQ_JSON_FIELD(task_kind).or_default(std::string(kDefaultClassificationTaskKind)),
               TQ_JSON_FIELD(evaluator), TQ_JSON_FIELD(model_profile), TQ_JSON_FIELD(output_model_name),
               TQ_JSON_FIELD(frontier_model).omitted_when_absent(), TQ_JSON_FIELD(labels),
               TQ_JSON_FIELD(group_field), TQ_JSON_FIELD(split_hash), TQ_JSON_FIELD(artifacts),
               TQ_JSON_FIELD(epochs), TQ_JSON_FIELD(lora_rank), TQ_JSON_FIELD(max_context_length),
               TQ_JSON_FIELD(maximum_spend_usd), TQ_JSON_FIELD(maximum_runtime_seconds),
               TQ_JSON_FIELD(maximum_eval_examples), TQ_JSON_FIELD(minimum_accuracy),
               TQ_JSON_FIELD(minimum_improvement_over_base),
               TQ_JSON_FIELD(preparation_duration_ms).or_default(std::uint64_t{0}),
               TQ_JSON_FIELD(plan_path))

// The column mapping a user confirmed for a custom dataset.
struct CustomColumnMapping {
  std::vector<std::string> input_columns;
  std::string label_column;
  std::string group_column;
};
TQ_JSON_RECORD(CustomColumnMapping, TQ_JSON_FIELD(input_columns), TQ_JSON_FIELD(label_column),
               TQ_JSON_FIELD(group_column))

inline constexpr std::string_view kPlanSchema = "tarnquiver.training.plan.v1";
inline constexpr std::uint64_t kUploadLimitBytes = 157'286'400;

Result<RemoteTrainingPlan> read_verified_plan(std::string_view path);
Status verify_remote_artifact(const RemoteArtifact& artifact);
Status validate_remote_plan_options(std::string_view model_profile, double maximum_spend_usd);
std::string safe_model_segment(std::string_view text);
Result<std::string> resolved_output_model_name(const std::optional<std::string>& requested,
                                               std::string_view dataset_segment,
                                               std::string_view plan_id);

// What a builder hands to the plan writer: the descriptive fields of the plan (the writer sets
// plan id, creation time, artifacts, split hash, output model name, plan path and duration) and
// the rows of each split as compact JSON texts, in the order train, validation, heldout.
struct PlanDraft {
  RemoteTrainingPlan plan;
  std::array<std::vector<std::string>, 3> rows;
  std::optional<std::string> requested_output_name;
  std::string dataset_segment;
  std::chrono::steady_clock::time_point started;
};

// Writes the plan directory remote-training/<plan id> below the artifact root: the three split
// files, then plan.json last. On any failure the incomplete directory is removed.
Result<RemoteTrainingPlan> write_plan(const std::filesystem::path& artifact_root, PlanDraft draft);

}  // namespace tq::remote_training
