// The window's task-model commands. They are synchronous and may hash gigabytes, so they run on
// the command thread, never on the window's loop.
#include <string>

#include "classifiers/task_models.h"
#include "shell/dispatcher.h"

namespace tq {

TQ_COMMANDS(task_models) {
  registry.command("list_task_models", [] { return task_models::list_task_models(); });
  registry.command("install_task_model", [](shell::AppHandle app, std::string path) {
    return task_models::install_task_model(app, path);
  });
  registry.command("inspect_task_model", [](std::string path) { return task_models::inspect_task_model(path); });
}

}  // namespace tq
