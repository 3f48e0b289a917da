// The window's commands of the drop-a-file road and of local classifier training. Each that calls
// the command-line tool waits for a place of its kind in the tool's lane (shell/tool_calls.h),
// in order and holding no thread, and then runs on a blocking worker; a failure of the task
// itself becomes the step's "stopped unexpectedly" sentence.
#include <algorithm>
#include <chrono>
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
#include "shell/tool_calls.h"

namespace tq {

namespace {

// A failure that `body` returns passes through untouched, with its own wording; only an exception
// gets the prefix `what`. A thrown "bad path" in the compiler step becomes "The workload compiler
// stopped unexpectedly: bad path". The prefixes therefore end in a colon and a space.
template <class F>
Result<json::Value> guarded(std::string_view what, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(fmt::format("{}{}", what, e.what()));
  } catch (...) {
    // Something thrown that is not a std::exception carries no text to show, so a fixed phrase
    // stands in and the caller still gets an ordinary failure.
    return fail(fmt::format("{}{}", what, "unknown failure"));
  }
}

// A backstop for the answer only: every call to the tool inside has its own deadline.
constexpr std::chrono::milliseconds kShortLane = std::chrono::minutes(5);
// For the frontier comparison this is the only limit on the total time, since that step itself
// limits silence and not length. Repeat and export have ten-minute deadlines of their own.
constexpr std::chrono::milliseconds kLongLane = std::chrono::hours(24);

// `body` in the lane of `kind`, its failure worded by `what`.
template <class F>
boost::asio::awaitable<Result<json::Value>> in_lane(bin::ToolKind kind, std::chrono::milliseconds deadline,
                                                    std::string_view what, F body) {
  // The job owns a copy of the prefix and the body, because it runs on another thread after this
  // call has been suspended.
  auto job = [what = std::string(what), body = std::move(body)]() mutable { return guarded(what, body); };
  // Two layers come back: the outer one fails when the lane could not deliver an answer, the inner
  // one is the result of the step itself.
  auto done = co_await bin::tool_call(kind, deadline, std::move(job));
  // `what` is a view that is read again after the suspension, so the text behind it must outlive
  // the wait. The callers here pass string literals, which do; a temporary string would not.
  if (!done) co_return fail(fmt::format("{}{}", what, std::move(done).error().message));
  co_return std::move(*done);
}

}  // namespace

// Each handler only packs its arguments and returns the awaitable of in_lane. The work runs after
// the handler has returned, so its lambda must own what it uses: strings and channels are moved
// in, never captured by reference.
TQ_COMMANDS(local_classifiers) {
  registry.command("compile_dropped_workload", [](std::string path, shell::Channel on_event) {
    return in_lane(bin::ToolKind::long_job, kLongLane, "The workload compiler stopped unexpectedly: ",
                   [path = std::move(path), on_event = std::move(on_event)]() mutable {
                     // Capturing by reference is right for this inner sink: it refers to the
                     // `on_event` owned by the enclosing job, and it is used while that job is
                     // still running.
                     return workload_drop::compile(path, [&](const json::Ordered& event) { on_event.send(event); });
                   });
  });
  registry.command("inspect_dropped_csv", [](std::string path, std::string artifact_root) {
    return in_lane(bin::ToolKind::long_job, kLongLane, "The CSV inspector stopped unexpectedly: ",
                   [path = std::move(path), artifact_root = std::move(artifact_root)] {
                     return workload_drop::inspect_csv(path, artifact_root);
                   });
  });
  registry.command("prepare_dropped_csv_classification",
                   [](std::string path, std::string artifact_root, std::vector<std::string> input_columns,
                      std::string label_column, std::string group_column) {
                     return in_lane(bin::ToolKind::long_job, kLongLane, "The dataset preparer stopped unexpectedly: ",
                                    [path = std::move(path), artifact_root = std::move(artifact_root),
                                     input_columns = std::move(input_columns), label_column = std::move(label_column),
                                     group_column = std::move(group_column)] {
                                      return workload_drop::prepare_classification(path, artifact_root, input_columns,
                                                                                   label_column, group_column);
                                    });
                   });
  registry.command("local_classification_training_examples", [](std::string manifest_path) {
    // Previews and registry calls take the listing lane with the short deadline, so they do not
    // queue for a place among the long jobs.
    return in_lane(bin::ToolKind::listing, kShortLane, "The training preview stopped unexpectedly: ",
                   [manifest_path = std::move(manifest_path)] {
                     return workload_drop::classification_training_examples(manifest_path);
                   });
  });
  registry.command("start_local_classification_training",
                   [](std::string manifest_path, std::string run_id, std::string model_id, shell::Channel on_event) {
                     // The training keeps its long_job place until the child has ended, including
                     // the time it takes to stop after a cancel.
                     return in_lane(bin::ToolKind::long_job, kLongLane, "The local trainer stopped unexpectedly: ",
                                    [manifest_path = std::move(manifest_path), run_id = std::move(run_id),
                                     model_id = std::move(model_id), on_event = std::move(on_event)]() mutable {
                                      return workload_drop::start_local_classification_training(
                                          manifest_path, run_id, model_id,
                                          [&](const json::Ordered& event) { on_event.send(event); });
                                    });
                   });
  registry.command("cancel_local_classification_training", [](std::string run_id) {
    // Called directly and not through a lane: the training to be stopped holds a long_job place,
    // and a cancel queued behind it could wait for the very job it should end. It only sets a flag
    // under a short lock, so it needs no worker.
    return workload_drop::cancel_local_classification_training(run_id);
  });
  registry.command("list_local_classification_runs",
                   [](std::optional<bool> archived, std::optional<std::int64_t> limit) {
                     return in_lane(bin::ToolKind::listing, kShortLane,
                                    "The local classifier registry stopped unexpectedly: ",
                                    [archived, limit]() -> Result<json::Value> {
                       // The count stays 64 bits wide until it has been clamped. A plain cast to
                       // 32 bits would turn 4294967301 into 5, while the clamp makes it
                       // kMaxRegistryLimit + 1; -5 becomes 0.
                       const std::int64_t wanted = limit.value_or(workload_drop::kDefaultRegistryLimit);
                       // Out of range in any width is the same refusal, never a wrapped count.
                       const auto bounded = static_cast<std::uint32_t>(
                           std::clamp<std::int64_t>(wanted, 0, workload_drop::kMaxRegistryLimit + 1));
                       // An absent `archived` is read as false.
                       return workload_drop::list_classification_runs(archived.value_or(false), bounded);
                     });
                   });
  registry.command("update_local_classification_run", [](std::string run_manifest_path,
                                                         std::optional<std::string> display_name,
                                                         std::optional<bool> archived) {
    return in_lane(bin::ToolKind::listing, kShortLane, "The local classifier registry stopped unexpectedly: ",
                   [run_manifest_path = std::move(run_manifest_path), display_name = std::move(display_name), archived] {
                     // Unlike in the listing, an absent `archived` is handed on as absent, so that
                     // "no value given" stays different from false. The same holds for
                     // `display_name`.
                     return workload_drop::update_classification_run(run_manifest_path, display_name, archived);
                   });
  });
  registry.command("predict_local_classification", [](std::string run_manifest_path, std::string text) {
    // Predictions have a lane of their own, so a single answer need not wait for a training or an
    // export to finish.
    return in_lane(bin::ToolKind::prediction, kShortLane, "The local classifier stopped unexpectedly: ",
                   [run_manifest_path = std::move(run_manifest_path), text = std::move(text)] {
                     // The default deadline of 60 seconds applies, well inside the five minutes of
                     // the lane, so the step's own time-out message normally comes first.
                     return workload_drop::predict_classification(run_manifest_path, text);
                   });
  });
  registry.command("repeat_local_classification_evaluation", [](std::string run_manifest_path) {
    return in_lane(bin::ToolKind::long_job, kLongLane, "The repeat evaluation stopped unexpectedly: ",
                   [run_manifest_path = std::move(run_manifest_path)] {
                     return workload_drop::repeat_classification_evaluation(run_manifest_path);
                   });
  });
  registry.command("export_local_classification_predictions", [](std::string run_manifest_path) {
    return in_lane(bin::ToolKind::long_job, kLongLane, "The prediction export stopped unexpectedly: ",
                   [run_manifest_path = std::move(run_manifest_path)] {
                     return workload_drop::export_classification_predictions(run_manifest_path);
                   });
  });
  registry.command("compare_local_classification_with_frontier",
                   [](std::string run_manifest_path, std::string model_id, bool confirm_remote, bool confirm_spend,
                      double budget_usd, shell::Channel on_event) {
                     return in_lane(bin::ToolKind::long_job, kLongLane, "The frontier comparator stopped unexpectedly: ",
                                    [run_manifest_path = std::move(run_manifest_path), model_id = std::move(model_id),
                                     confirm_remote, confirm_spend, budget_usd, on_event = std::move(on_event)]() mutable {
                                      // The consents and the cap are passed on as they came;
                                      // compare_with_frontier refuses the request before any child
                                      // starts if one of them is missing.
                                      return workload_drop::compare_with_frontier(
                                          run_manifest_path, model_id, confirm_remote, confirm_spend, budget_usd,
                                          [&](const json::Ordered& event) { on_event.send(event); });
                                    });
                   });
}

}  // namespace tq
