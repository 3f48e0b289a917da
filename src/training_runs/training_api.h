#pragma once

// The training operations as outside callers reach them: request records of the training
// routes and tools, path segments carrying a file path, progress collected in place of a
// window channel, and the training doctor of the command-line tool.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"
#include "training/plan.h"

namespace tq::training_api {

struct CompileTrainingBody {
  std::string artifact_root;
  std::string source_path;
  std::optional<remote_training::CustomColumnMapping> mapping;
  std::string model_profile = "tarnquiver/auto";
  std::optional<std::string> output_model_name;
};
TQ_JSON_RECORD(CompileTrainingBody, TQ_JSON_FIELD(artifact_root), TQ_JSON_FIELD(source_path), TQ_JSON_FIELD(mapping),
               TQ_JSON_FIELD(model_profile).or_default(std::string("tarnquiver/auto")),
               TQ_JSON_FIELD(output_model_name))

struct StartTrainingRunBody {
  std::string plan_path;
  bool confirm_upload = false;
  bool confirm_spend = false;
  bool confirm_temporary_deployment = false;
};
TQ_JSON_RECORD(StartTrainingRunBody, TQ_JSON_FIELD(plan_path), TQ_JSON_FIELD(confirm_upload),
               TQ_JSON_FIELD(confirm_spend), TQ_JSON_FIELD(confirm_temporary_deployment).or_default(false))

struct PrepareRemoteBody {
  std::string manifest_path;
  std::string model_profile;
  double maximum_spend_usd = 0;
};
TQ_JSON_RECORD(PrepareRemoteBody, TQ_JSON_FIELD(manifest_path), TQ_JSON_FIELD(model_profile),
               TQ_JSON_FIELD(maximum_spend_usd))

std::string_view default_model_profile();

// Progress records received so far, in arrival order.
struct Collected {
  std::mutex mutex;  // guards values
  std::vector<json::Value> values;
};
std::pair<shell::Channel, std::shared_ptr<Collected>> phase_collector();
json::Value collected(const std::shared_ptr<Collected>& list);

// One URL path segment back into a path: URL-safe base64 (trailing "=" tolerated) of UTF-8
// text, trimmed, not empty, no NUL. Neither resolved nor checked for existence.
Result<std::filesystem::path> decode_path_param(std::string_view segment);

// The tool's "training doctor" report for a workload directory. Blocks up to `deadline`.
Result<json::Value> doctor_chain(std::string_view artifact_root,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Compiles a custom plan for a caller without a window channel: {phases, result}. Blocks.
Result<json::Value> compile_plan(const CompileTrainingBody& body);

}  // namespace tq::training_api
