/*
 * Declares the result of a dataset inspection as plain records, each paired with a JSON field
 * list, and the functions that compute its parts. A ParsedDataset goes into the profile, preview
 * and evidence functions, and their results belong in a TrainingRecipeInspection. match_recipe
 * works on that same inspection in place and reads the evidence from it, so the evidence has to be
 * stored before the match is asked for.
 */
#pragma once

// Inspects one dropped dataset file locally: its fields, a profile of the first ones, two
// preview rows, counts of row shapes and the registered training recipe they match.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "training/dataset_parse.h"

namespace tq::remote_training {

struct TrainingRecipeFieldProfile {
  std::string name;
  std::uint64_t unique_count = 0;
  std::string profile_kind;
  std::vector<double> profile_bars;
};
// The list names the members by hand, so a member added to the struct needs its own entry here to
// become part of the JSON record. The same holds for the other records below.
TQ_JSON_RECORD(TrainingRecipeFieldProfile, TQ_JSON_FIELD(name), TQ_JSON_FIELD(unique_count),
               TQ_JSON_FIELD(profile_kind), TQ_JSON_FIELD(profile_bars))

struct TrainingRecipeRowPreview {
  std::string input;
  // Optional, so a row with no target can be told apart from a row whose target is an empty
  // string.
  std::optional<std::string> target;
};
TQ_JSON_RECORD(TrainingRecipeRowPreview, TQ_JSON_FIELD(input), TQ_JSON_FIELD(target))

struct TrainingRecipeEvidence {
  // All counters start at zero, so a default-constructed value describes a dataset with no rows.
  std::uint64_t total_rows = 0;
  std::uint64_t chat_rows = 0;
  std::uint64_t gsm8k_rows = 0;
  std::uint64_t gsm8k_public_rows = 0;
  std::uint64_t classification_rows = 0;
  std::uint64_t preference_rows = 0;
  std::uint64_t tool_trace_rows = 0;
  std::uint64_t multimodal_rows = 0;
  std::uint64_t invalid_rows = 0;
  std::uint64_t duplicate_input_rows = 0;
  std::uint64_t conflicting_target_rows = 0;
  std::uint64_t unique_target_count = 0;
};
TQ_JSON_RECORD(TrainingRecipeEvidence, TQ_JSON_FIELD(total_rows), TQ_JSON_FIELD(chat_rows),
               TQ_JSON_FIELD(gsm8k_rows), TQ_JSON_FIELD(gsm8k_public_rows),
               TQ_JSON_FIELD(classification_rows), TQ_JSON_FIELD(preference_rows),
               TQ_JSON_FIELD(tool_trace_rows), TQ_JSON_FIELD(multimodal_rows),
               TQ_JSON_FIELD(invalid_rows), TQ_JSON_FIELD(duplicate_input_rows),
               TQ_JSON_FIELD(conflicting_target_rows), TQ_JSON_FIELD(unique_target_count))

struct TrainingRecipeInspection {
  std::string schema_version;
  std::string source_path;
  std::string source_sha256;
  bool local_only = true;
  bool payload_read = true;
  std::string source_format;
  std::string artifact_kind;
  std::vector<std::string> field_names;
  std::vector<TrainingRecipeFieldProfile> field_profiles;
  std::vector<TrainingRecipeRowPreview> row_preview;
  std::optional<BenchmarkReportSummary> benchmark;
  std::string detected_use_case;
  // Holds no value until a recipe is assigned, which keeps "no recipe" distinct from an empty
  // name.
  std::optional<std::string> recipe_id;
  std::string task_kind;
  std::string method;
  std::optional<std::string> evaluator;
  std::string confidence;
  // The two defaults are the cautious ones: until code sets them otherwise, an inspection is not
  // ready and still asks for confirmation.
  bool ready = false;
  bool requires_confirmation = true;
  TrainingRecipeEvidence evidence;
  std::vector<std::string> reasons;
  std::vector<std::string> warnings;
  std::uint64_t inspection_duration_ms = 0;
};
TQ_JSON_RECORD(TrainingRecipeInspection, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(source_path),
               TQ_JSON_FIELD(source_sha256), TQ_JSON_FIELD(local_only), TQ_JSON_FIELD(payload_read),
               TQ_JSON_FIELD(source_format), TQ_JSON_FIELD(artifact_kind), TQ_JSON_FIELD(field_names),
               TQ_JSON_FIELD(field_profiles), TQ_JSON_FIELD(row_preview), TQ_JSON_FIELD(benchmark),
               TQ_JSON_FIELD(detected_use_case), TQ_JSON_FIELD(recipe_id), TQ_JSON_FIELD(task_kind),
               TQ_JSON_FIELD(method), TQ_JSON_FIELD(evaluator), TQ_JSON_FIELD(confidence),
               TQ_JSON_FIELD(ready), TQ_JSON_FIELD(requires_confirmation), TQ_JSON_FIELD(evidence),
               TQ_JSON_FIELD(reasons), TQ_JSON_FIELD(warnings), TQ_JSON_FIELD(inspection_duration_ms))

// The inspection of the file at `path` (trimmed), keys in lexicographic order.
Result<json::Value> inspect_training_recipe(std::string_view path);

// The pieces of the inspection, over parsed records.
std::string confidence_for_ratio(double ratio);
// The result can be empty, so callers need a path for values that give no scalar.
std::optional<std::string> profile_scalar(const json::Value& value);
// Takes the numbers themselves, while normalized_profile_bars takes counts that have already been
// made.
std::vector<double> binned_profile_bars(const std::vector<double>& values);
std::vector<double> normalized_profile_bars(const std::vector<std::uint64_t>& counts);
std::vector<TrainingRecipeFieldProfile> field_profiles(const ParsedDataset& dataset);
std::vector<TrainingRecipeRowPreview> row_previews(const ParsedDataset& dataset);
TrainingRecipeEvidence recipe_evidence(const ParsedDataset& dataset);
// Fills the match, reasons and warnings of an inspection from its dataset and evidence.
Status match_recipe(const ParsedDataset& dataset, TrainingRecipeInspection& out);

}  // namespace tq::remote_training
