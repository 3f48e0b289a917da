// The window's commands of the drop-a-file road and of local classifier training. All but the
// cancel are plain functions, which the dispatcher runs on the blocking pool; a failure of the
// task itself becomes the step's "stopped unexpectedly" sentence.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "classifiers/classifier_registry.h"
#include "classifiers/classifier_use.h"
#include "classifiers/frontier_comparison.h"
#include "classifiers/local_training.h"
#include "classifiers/workload_drop.h"
#include "shell/dispatcher.h"

namespace tq {

namespace {

template <class F>
Result<json::Value> guarded(std::string_view what, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(fmt::format("{}{}", what, e.what()));
  } catch (...) {
    return fail(fmt::format("{}{}", what, "unknown failure"));
  }
}

}  // namespace

TQ_COMMANDS(local_classifiers) {
  registry.command("compile_dropped_workload", [](std::string path, shell::Channel on_event) {
    return guarded("The workload compiler stopped unexpectedly: ", [&] {
      return workload_drop::compile(path, [&](const json::Ordered& event) { on_event.send(event); });
    });
  });
  registry.command("inspect_dropped_csv", [](std::string path, std::string artifact_root) {
    return guarded("The CSV inspector stopped unexpectedly: ",
                   [&] { return workload_drop::inspect_csv(path, artifact_root); });
  });
  registry.command("prepare_dropped_csv_classification",
                   [](std::string path, std::string artifact_root, std::vector<std::string> input_columns,
                      std::string label_column, std::string group_column) {
                     return guarded("The dataset preparer stopped unexpectedly: ", [&] {
                       return workload_drop::prepare_classification(path, artifact_root, input_columns, label_column,
                                                                    group_column);
                     });
                   });
  registry.command("local_classification_training_examples", [](std::string manifest_path) {
    return guarded("The training preview stopped unexpectedly: ",
                   [&] { return workload_drop::classification_training_examples(manifest_path); });
  });
  registry.command("start_local_classification_training",
                   [](std::string manifest_path, std::string run_id, std::string model_id, shell::Channel on_event) {
                     return guarded("The local trainer stopped unexpectedly: ", [&] {
                       return workload_drop::start_local_classification_training(
                           manifest_path, run_id, model_id, [&](const json::Ordered& event) { on_event.send(event); });
                     });
                   });
  registry.command("cancel_local_classification_training", [](std::string run_id) {
    return workload_drop::cancel_local_classification_training(run_id);
  });
  registry.command("list_local_classification_runs",
                   [](std::optional<bool> archived, std::optional<std::int64_t> limit) {
                     return guarded("The local classifier registry stopped unexpectedly: ", [&]() -> Result<json::Value> {
                       const std::int64_t wanted = limit.value_or(workload_drop::kDefaultRegistryLimit);
                       // Out of range in any width is the same refusal, never a wrapped count.
                       const auto bounded = static_cast<std::uint32_t>(
                           std::clamp<std::int64_t>(wanted, 0, workload_drop::kMaxRegistryLimit + 1));
                       return workload_drop::list_classification_runs(archived.value_or(false), bounded);
                     });
                   });
  registry.command("update_local_classification_run", [](std::string run_manifest_path,
                                                         std::optional<std::string> display_name,
                                                         std::optional<bool> archived) {
    return guarded("The local classifier registry stopped unexpectedly: ", [&] {
      return workload_drop::update_classification_run(run_manifest_path, display_name, archived);
    });
  });
  registry.command("predict_local_classification", [](std::string run_manifest_path, std::string text) {
    return guarded("The local classifier stopped unexpectedly: ",
                   [&] { return workload_drop::predict_classification(run_manifest_path, text); });
  });
  registry.command("repeat_local_classification_evaluation", [](std::string run_manifest_path) {
    return guarded("The repeat evaluation stopped unexpectedly: ",
                   [&] { return workload_drop::repeat_classification_evaluation(run_manifest_path); });
  });
  registry.command("export_local_classification_predictions", [](std::string run_manifest_path) {
    return guarded("The prediction export stopped unexpectedly: ",
                   [&] { return workload_drop::export_classification_predictions(run_manifest_path); });
  });
  registry.command("compare_local_classification_with_frontier",
                   [](std::string run_manifest_path, std::string model_id, bool confirm_remote, bool confirm_spend,
                      double budget_usd, shell::Channel on_event) {
                     return guarded("The frontier comparator stopped unexpectedly: ", [&] {
                       return workload_drop::compare_with_frontier(
                           run_manifest_path, model_id, confirm_remote, confirm_spend, budget_usd,
                           [&](const json::Ordered& event) { on_event.send(event); });
                     });
                   });
}

}  // namespace tq
