#pragma once

// What agents may read and suggest about a workload's training: its runs, a run's outcome, the
// dataset's target backlog, and a proposal of the next label column. Nothing here trains or spends.

#include <filesystem>
#include <optional>
#include <string>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::training_chat_tools {

Result<std::filesystem::path> artifact_root(const json::Value& arguments);
std::optional<std::filesystem::path> outcome_path_for(const std::filesystem::path& root, const json::Value& plan_id);
Result<std::filesystem::path> dataset_manifest_path(const std::filesystem::path& root);
std::string hash_as_uuid(std::string_view text);

Result<json::Value> training_runs(const json::Value& arguments);
Result<json::Value> training_outcome(const json::Value& arguments);
Result<json::Value> training_target_backlog(const json::Value& arguments);
Result<json::Value> propose_training_target(const json::Value& arguments);

}  // namespace tq::training_chat_tools
