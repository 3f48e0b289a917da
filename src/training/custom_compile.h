#pragma once

// Compiling one dropped dataset into a zero-spend training plan with its Goal Card: tables go
// through the command-line tool's inspection and preparation, JSON sources through the recipe
// builders.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"
#include "training/plan.h"

namespace tq::remote_training {

// A workload root holds one table inspection and one prepared dataset at a time, which a compile
// writes and then reads back: every writer into one root (compiles, the window's CSV inspection
// and preparation) takes this turn, keyed by the root's canonical path, across windows and
// agents. A writer that finds the turn taken is refused at once with `kWorkloadBusy`: waiting
// would hold a worker thread for as long as the other writer runs, and callers retry anyway.
using WorkloadTurn = std::unique_lock<std::mutex>;
Result<WorkloadTurn> take_workload_turn(const std::string& root);
inline constexpr std::string_view kWorkloadBusy =
    "This workload is busy: another compile, inspection or preparation is writing into it. Try again when it "
    "has finished.";

std::vector<std::string> custom_inspect_csv_args(std::string_view source, std::string_view artifact_root);
std::vector<std::string> custom_prepare_classification_args(std::string_view source,
                                                            std::string_view artifact_root,
                                                            const CustomColumnMapping& mapping);

// Runs the tool and answers the JSON it printed. `context` is the caller's sentence for a
// failed run; `deadline` bounds the child.
Result<json::Value> custom_tarnquiver_cli_json(const std::vector<std::string>& args, std::string_view context,
                                               std::chrono::milliseconds deadline = std::chrono::minutes(10));

Result<json::Value> validate_custom_csv_inspection(json::Value inspection);
Result<CustomColumnMapping> resolve_custom_mapping(const json::Value& inspection,
                                                   std::optional<CustomColumnMapping> mapping);
Result<std::string> validate_custom_dataset_manifest(const json::Value& prepared);

struct CustomCompileRequest {
  std::string artifact_root;
  std::string source_path;
  std::optional<CustomColumnMapping> mapping;
  std::string model_profile;
  std::optional<std::string> output_model_name;
};

// The compile record; phase records go to `progress`.
Result<json::Value> compile_custom_plan(const CustomCompileRequest& request, const shell::Channel& progress);

}  // namespace tq::remote_training
