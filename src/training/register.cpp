// The front-end commands of training plans that are built so far, registered with the
// dispatcher. Each runs its whole work as one job on the blocking pool.
#include <exception>

#include <fmt/format.h>

#include "shell/dispatcher.h"
#include "training/manifest_plan.h"
#include "training/recipe_inspection.h"

namespace tq {

namespace {

// A job that throws still answers once, with the command's own sentence.
template <class F>
Result<json::Value> stopped_unexpectedly(std::string_view sentence, F&& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return fail(fmt::format(fmt::runtime(sentence), e.what()));
  } catch (...) {
    return fail(fmt::format(fmt::runtime(sentence), "unknown error"));
  }
}

}  // namespace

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
}

}  // namespace tq
