// The conversation runtime bridge's front-end commands, registered with the dispatcher.
#include "runtime/conversation_sidecar.h"
#include "shell/dispatcher.h"

namespace tq {

TQ_COMMANDS(runtime) {
  registry.command("conversation_runtime_start", [](shell::AppHandle app) {
    return conversation_sidecar::conversation_runtime_start(app);
  });
  registry.command("conversation_runtime_repair", [](shell::AppHandle app) {
    return conversation_sidecar::conversation_runtime_repair(app);
  });
  registry.command("conversation_runtime_cancel", [](std::string session_id) {
    return conversation_sidecar::conversation_runtime_cancel(session_id);
  });
}

}  // namespace tq
