// The window's task-model run commands. They run on the blocking pool; a failure of that worker
// itself (an exception, a thread that cannot be made) is answered in a sentence of its own.
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "classifiers/task_model_runtime.h"
#include "shell/dispatcher.h"
#include "store/db.h"

namespace tq {

namespace {

template <class F>
auto on_worker(std::string_view failure, F fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return fail(fmt::format("{}: {}", failure, e.what()));
  } catch (...) {
    return fail(fmt::format("{}: unknown failure", failure));
  }
}

}  // namespace

TQ_COMMANDS(task_model_runs) {
  using namespace task_model_runtime;
  registry.command("run_task_model", [](RunTaskModelRequest request) {
    return on_worker("task-model worker failed", [&] { return run_blocking(std::move(request)); });
  });
  registry.command("run_task_model_file", [](shell::AppHandle app, RunTaskModelFileRequest request) {
    auto data_dir = app->app_data_dir();
    if (!data_dir) return Result<TaskModelFileRun>(fail(data_dir.error()));
    return on_worker("task-model file worker failed",
                     [&] { return run_file_blocking(request, *data_dir / "task-model-reviews"); });
  });
  registry.command("run_task_model_eval", [](Db& db, RunTaskModelEvalRequest request) {
    return on_worker("task-model worker failed", [&] { return run_task_model_eval(db, request); });
  });
}

}  // namespace tq
