// The front-end commands of remote training runs. Every body blocks on the network or the
// disk, so each runs as one job on the blocking pool.
#include <exception>

#include <fmt/format.h>

#include "shell/dispatcher.h"
#include "shell/tool_calls.h"
#include "store/db.h"
#include "training_runs/capabilities.h"
#include "training_runs/backend_compatibility.h"
#include "training_runs/existing_runs.h"
#include "training_runs/experiment_lineage.h"
#include "training_runs/local_sft.h"
#include "training_runs/run_poll.h"
#include "training_runs/run_start.h"
#include "training_runs/training_outcome.h"

namespace tq {

namespace {

namespace rt = remote_training;
namespace el = experiment_lineage;

// A body that throws answers its command's "stopped unexpectedly" sentence, never a crash.
template <class F>
Result<json::Value> guarded(const char* stopped, F&& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    // The sentence is chosen at run time, so fmt::runtime gives up the compile-time check of the
    // format. Each caller's text needs exactly one {} for e.what(): with none the reason is lost,
    // and with two the formatting itself would throw out of this handler.
    return fail(fmt::format(fmt::runtime(stopped), e.what()));
  }
}

// Lineage work calls the tool: it waits for a place among lineage calls without holding a
// thread, and the lane's deadline covers the few calls of the tool one command makes.
constexpr std::chrono::minutes kLineageLane{25};

// The coroutine can stay suspended long after the command's lambda has returned. So job comes by
// value and must own what it uses, and stopped is kept as a bare pointer, which needs text that
// lives on, such as the string literals passed here.
template <class F>
boost::asio::awaitable<Result<json::Value>> lineage_call(const char* stopped, F job,
                                                          bin::ToolKind kind = bin::ToolKind::lineage) {
  // The guard sits inside the job, so an exception becomes an answer where the work runs, before
  // it can reach tool_command. The closure is not mutable, so job must be callable as const.
  auto guarded_job = [stopped, job = std::move(job)] { return guarded(stopped, job); };
  co_return co_await bin::tool_command(kind, kLineageLane, std::move(guarded_job));
}

// Flattens a lookup with three outcomes into one answer: an error stays an error, a found run is
// its JSON, and an empty optional becomes JSON null. The window can thus tell a plan without a run
// from a lookup that failed.
template <class F>
Result<json::Value> recovery(F&& job) {
  try {
    auto found = job();
    if (!found) return fail(std::move(found).error());
    return found->value_or(json::Value(nullptr));
  } catch (const std::exception& e) {
    return fail(fmt::format("Remote training recovery stopped unexpectedly: {}", e.what()));
  }
}

// Adapts a channel to the progress callback of the start functions. The sink owns its channel, so
// it does not depend on the caller's copy. When the second of three uploads begins, the phase is
// "uploading", current is 1 and total is 3.
rt::PhaseSink channel_sink(shell::Channel channel) {
  return [channel = std::move(channel)](std::string_view phase, std::uint64_t current, std::uint64_t total,
                                        std::string_view message) {
    shell::send_event(channel, phase, current, total, message);
  };
}

// The run token stays in this answer, so the helper suits window commands only; other callers need
// run_value_without_token.
Result<json::Value> as_value(Result<rt::RemoteTrainingRun> run) {
  if (!run) return fail(std::move(run).error());
  return rt::run_value(*run);
}

}  // namespace

// How a body may capture its parameters depends on when its job runs. guarded and recovery call
// the job before they return, so [&] is enough there. A job given to lineage_call or tool_command
// runs after the lambda is gone and must hold copies or moved values.
TQ_COMMANDS(training_runs) {
  registry.command("remote_training_capabilities", [] { return rt::remote_training_capabilities(); });
  registry.command("start_remote_classification_training",
                   [](std::string plan_path, bool confirm_upload, bool confirm_spend, bool confirm_deployment,
                      shell::Channel on_event) {
                     rt::StartRequest request{.plan_path = plan_path,
                                             .confirm_upload = confirm_upload,
                                             .confirm_spend = confirm_spend,
                                             .confirm_temporary_deployment = confirm_deployment};
                     // The store is null because only a start made by an agent uses it, to consume
                     // that agent's approval.
                     return as_value(
                         rt::start_remote_classification_training(request, channel_sink(on_event), nullptr));
                   });
  registry.command("start_remote_training",
                   [](std::string plan_path, bool confirm_upload, bool confirm_spend, bool confirm_deployment,
                      std::string lineage_dir, std::string experiment_id, shell::Channel on_event) {
                     rt::StartRequest request{.plan_path = plan_path,
                                             .confirm_upload = confirm_upload,
                                             .confirm_spend = confirm_spend,
                                             .confirm_temporary_deployment = confirm_deployment};
                     // The experiment's spend approval is checked twice on this path: first by the
                     // two lineage arguments alone, before the plan is read, then again against
                     // the verified plan.
                     return as_value(
                         rt::start_remote_training(request, lineage_dir, experiment_id, channel_sink(on_event)));
                   });
  registry.command("existing_remote_training", [](std::string plan_path) {
    return recovery([&] { return rt::find_existing_run_for_plan(plan_path); });
  });
  registry.command("existing_remote_classification_training", [](std::string manifest_path) {
    return recovery([&] { return rt::find_existing_run(manifest_path); });
  });
  // One call is one pass, and the window repeats it. The event cursor lives in the receipt, so the
  // path is all that a later pass needs to go on from the last saved event.
  registry.command("remote_training_poll",
                   [](std::string run_manifest_path) { return rt::remote_training_poll(run_manifest_path); });
  // The return type is spelled out because the two returns have different types, and both must
  // convert to the one Result.
  registry.command("summarize_training_outcome", [](std::string run_manifest_path) -> Result<json::Value> {
    try {
      return training_outcome::summarize_outcome(run_manifest_path);
    } catch (const std::exception&) {
      return fail("The outcome summary task failed.");
    }
  });
  registry.command("plan_lineage_context", [](std::string plan_path) {
    return guarded("The lineage reader stopped unexpectedly: {}", [&] { return el::plan_lineage_context(plan_path); });
  });
  registry.command("dataset_lineage_context", [](std::string manifest_path) {
    return guarded("The lineage reader stopped unexpectedly: {}",
                   [&] { return el::dataset_lineage_context(manifest_path); });
  });
  registry.command("training_experiment_lineage", [](std::string lineage_dir) {
    return lineage_call("The lineage reader stopped unexpectedly: {}",
                        [lineage_dir] { return el::training_experiment_lineage(lineage_dir); });
  });
  registry.command("training_artifact_ref", [](std::string run_manifest_path) {
    return guarded("The artifact reader stopped unexpectedly: {}",
                   [&] { return el::training_artifact_ref(run_manifest_path); });
  });
  registry.command("record_training_experiment", [](std::string lineage_dir, json::Value input) {
    return lineage_call("The experiment recorder stopped unexpectedly: {}",
                        [lineage_dir, input] { return el::record_training_experiment(lineage_dir, input); });
  });
  registry.command("update_training_experiment",
                   [](std::string lineage_dir, std::string experiment_id, json::Value patch) {
                     return lineage_call("The experiment recorder stopped unexpectedly: {}",
                                         [lineage_dir, experiment_id, patch] {
                                           return el::update_training_experiment(lineage_dir, experiment_id, patch);
                                         });
                   });
  registry.command("experiment_approver_identity", [] { return el::experiment_approver_identity(); });
  registry.command("benchmark_bridge_status", [](std::string artifact_root) {
    return lineage_call("The benchmark bridge probe stopped unexpectedly: {}",
                        [artifact_root] { return el::benchmark_bridge_status(artifact_root); });
  });
  registry.command("create_benchmark_from_dataset", [](std::string artifact_root) {
    // Building reads a whole dataset: its places are its own, apart from the records' reads.
    return lineage_call(
        "The benchmark builder stopped unexpectedly: {}",
        [artifact_root] { return el::create_benchmark_from_dataset(artifact_root); }, bin::ToolKind::benchmark_build);
  });
  registry.command("benchmark_run_requests", [](std::string benchmark_dir) {
    return lineage_call("The run status reader stopped unexpectedly: {}",
                        [benchmark_dir] { return el::benchmark_run_requests(benchmark_dir); });
  });
  registry.command("queue_benchmark_comparison_run",
                   [](std::string benchmark_dir, std::string local_arm_label, std::string local_arm_ref,
                      std::string incumbent_model, std::optional<std::string> experiment_id,
                      std::optional<std::string> lineage_dir) {
                     // Filled by position, so the order must follow the members of
                     // ComparisonRequest. The first four values are all strings, and swapping two
                     // of them would still compile.
                     el::ComparisonRequest request{benchmark_dir,   local_arm_label, local_arm_ref,
                                                   incumbent_model, experiment_id,   lineage_dir};
                     return lineage_call("The run queue stopped unexpectedly: {}",
                                         [request] { return el::queue_benchmark_comparison_run(request); });
                   });
  // A fine-tuning run calls the tool for as long as it trains: it waits for a place among the
  // tool's long jobs without a thread, and its own deadline bounds it from there.
  registry.command("start_local_sft_training", [](std::string plan_path, std::string run_id, shell::Channel on_event) {
    auto job = [plan_path = std::move(plan_path), run_id = std::move(run_id), on_event = std::move(on_event)] {
      return rt::start_local_sft_training(plan_path, run_id, on_event);
    };
    // The 24 hours given to the lane are far above the 30 minutes that start_local_sft_training
    // takes by default, so the run's own limit is the one expected to end it.
    return bin::tool_command(bin::ToolKind::long_job, std::chrono::hours(24), std::move(job));
  });
  // Does not go through tool_command, so a cancel need not wait for a long-job place while the run
  // it should stop is holding one.
  registry.command("cancel_local_sft_training",
                   [](std::string run_id) { return rt::cancel_local_sft_training(run_id); });
  registry.command("compile_remote_training_backends", [](std::string plan_path) {
    return guarded("Backend compatibility compilation stopped unexpectedly: {}",
                   [&] { return rt::compile_backend_compatibility(plan_path); });
  });
  // Posts a cancel action to the run's status address with "/actions" added, after dropping
  // trailing slashes: ".../runs/7/" becomes ".../runs/7/actions". The receipt is left as it is, so
  // the outcome shows up in a later poll.
  registry.command("cancel_remote_training",
                   [](std::string run_manifest_path) { return rt::cancel_remote_training(run_manifest_path); });
}

}  // namespace tq
