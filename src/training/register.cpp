// The front-end commands of training plans that are built so far, registered with the
// dispatcher. Each runs its whole work as one job on the blocking pool.
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "chat/local_slots.h"
#include "shell/dispatcher.h"
#include "shell/tool_calls.h"
#include "training/architect.h"
#include "training/custom_compile.h"
#include "training/goal_card.h"
#include "training/manifest_plan.h"
#include "training/recipe_inspection.h"
#include "training/recipe_plans.h"

namespace tq {

namespace {

// A job that throws still answers once, with the command's own sentence.
template <class F>
Result<json::Value> stopped_unexpectedly(std::string_view sentence, F&& job) {
  // A Result the job returns, failed or not, passes through untouched; only an exception is turned
  // into a failure here.
  try {
    return job();
  } catch (const std::exception& e) {
    // The sentence is a run-time format string, hence fmt::runtime: it must hold one {} for the
    // reason, and any other brace has to be doubled. With "bad row" thrown, the inspection command
    // answers "Training recipe inspection stopped unexpectedly: bad row".
    return fail(fmt::format(fmt::runtime(sentence), e.what()));
  } catch (...) {
    // A thrown value that is no std::exception has no message to read, so fixed words fill the {}.
    return fail(fmt::format(fmt::runtime(sentence), "unknown error"));
  }
}

// A backstop for the answer only: the tool's calls inside have their own deadlines.
constexpr std::chrono::milliseconds kToolLane = std::chrono::hours(24);

// A job that calls the command-line tool: it waits for a place among the tool's long jobs in
// order, holding no thread (shell/tool_calls.h), then runs on a blocking worker.
template <class F>
boost::asio::awaitable<Result<json::Value>> long_job(std::string sentence, F job) {
  // Both parameters are taken by value because the coroutine can be suspended after its caller has
  // returned. The sentence is copied into the closure, not moved, since it is needed again below
  // if the call fails; `mutable` lets a job that changes its own captures be called.
  auto run = [sentence, job = std::move(job)]() mutable { return stopped_unexpectedly(sentence, job); };
  // Two results are nested here: the outer one says whether the tool call gave an answer, the
  // inner one is the job's own.
  auto done = co_await bin::tool_call(bin::ToolKind::long_job, kToolLane, std::move(run));
  if (!done) co_return fail(fmt::format(fmt::runtime(sentence), std::move(done).error().message));
  // Takes off the outer layer only, so a failure the job reported keeps its own message.
  co_return std::move(*done);
}

}  // namespace

// Commands come in two shapes. Those that return a Result finish their job before the lambda
// returns, so the job may capture the parameters by reference. The two that return long_job's
// awaitable outlive the lambda's parameters, so their jobs must own what they use; moving a
// command from the first shape to the second means changing its captures too.
TQ_COMMANDS(training_plans) {
  registry.command("inspect_remote_training_recipe", [](std::string path) {
    return stopped_unexpectedly("Training recipe inspection stopped unexpectedly: {}",
                                [&] { return remote_training::inspect_training_recipe(path); });
  });
  registry.command("prepare_remote_classification_training",
                   [](std::string manifest_path, std::string model_profile, double maximum_spend_usd) {
                     return stopped_unexpectedly(
                         "Remote training preparation stopped unexpectedly: {}", [&] {
                           return remote_training::prepare_remote_plan(manifest_path, model_profile,
                                                                       std::nullopt, maximum_spend_usd);
                         });
                   });
  registry.command("prepare_remote_training_recipe",
                   [](std::string source_path, std::string artifact_root, std::string expected_source_sha256,
                      std::string recipe_id, std::string model_profile, double maximum_spend_usd) {
                     return stopped_unexpectedly("Training recipe preparation stopped unexpectedly: {}", [&] {
                       // The spend comes before the model profile here, the reverse of the
                       // command's own parameters. The first four arguments are all texts, so
                       // swapping two of them would still compile. No output name is requested
                       // through this command.
                       return remote_training::prepare_training_recipe(source_path, artifact_root,
                                                                       expected_source_sha256, recipe_id,
                                                                       maximum_spend_usd, model_profile, std::nullopt);
                     });
                   });
  // The artifact root comes before the source path here, unlike in prepare_remote_training_recipe.
  registry.command("compile_custom_training_plan",
                   [](std::string artifact_root, std::string source_path,
                      std::optional<remote_training::CustomColumnMapping> mapping, std::string model_profile,
                      std::optional<std::string> output_model_name, shell::Channel on_event) {
                     // The request is filled by position and built inside the capture, so the job
                     // owns every text by the time this lambda returns. `mutable` keeps `input`
                     // and `on_event` from being const inside the job.
                     return long_job("Custom training compilation stopped unexpectedly: {}",
                                     [input = remote_training::CustomCompileRequest{std::move(artifact_root),
                                                                                   std::move(source_path),
                                                                                   std::move(mapping),
                                                                                   std::move(model_profile),
                                                                                   std::move(output_model_name)},
                                      on_event = std::move(on_event)]() mutable {
                                       return remote_training::compile_custom_plan(input, on_event);
                                     });
                   });
  registry.command("automatic_training_goal_card", [](std::string plan_path, std::uint64_t preview_limit) {
    // The path is moved and the limit copied into the job, which may start long after this lambda
    // has returned.
    return long_job("Goal Card compilation stopped unexpectedly: {}", [plan_path = std::move(plan_path), preview_limit] {
      return remote_training::compile_goal_card(plan_path, preview_limit);
    });
  });
  registry.command("remote_training_examples", [](std::string plan_path) {
    return stopped_unexpectedly("Training example stream stopped unexpectedly: {}",
                                [&] { return remote_training::remote_training_examples(plan_path); });
  });
  registry.command(
      "propose_training_environment_with_vesk",
      [](shell::AppHandle app, std::string source_path, std::string artifact_root, std::string expected_source_sha256,
         std::string route, std::optional<std::string> model, std::optional<std::uint32_t> slot_id,
         std::string detected_use_case, std::string task_kind, std::optional<std::string> evaluator,
         std::uint64_t total_rows, std::string source_format, std::string artifact_kind,
         std::vector<std::string> field_names, shell::Channel on_event) {
        // The slot lookup sits inside the job, so an exception from it is answered with the same
        // sentence.
        return stopped_unexpectedly("The environment architect stopped unexpectedly: {}", [&] {
          // Filled by position from parameters that are moved out, so past this point their values
          // are to be read from `request`.
          const remote_training::ArchitectRequest request{
              std::move(source_path), std::move(artifact_root), std::move(expected_source_sha256),
              std::move(route),       std::move(model),         slot_id,
              std::move(detected_use_case), std::move(task_kind), std::move(evaluator),
              total_rows,             std::move(source_format), std::move(artifact_kind),
              std::move(field_names)};
          // Held in a local so that whatever it owns lives until the call below returns.
          const auto slots = chat::local_slots(app);
          return remote_training::propose_training_environment_with_vesk(app, *slots, request, on_event);
        });
      });
}

}  // namespace tq
