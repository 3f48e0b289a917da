// The window's commands of the drop-a-file road and of local classifier training. All but the
// cancel are plain functions, which the dispatcher runs on the blocking pool; a failure of the
// task itself becomes the step's "stopped unexpectedly" sentence.
#include <string>
#include <vector>

#include <fmt/format.h>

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
}

}  // namespace tq
