// The shell's own front-end commands.
#include "shell/dispatcher.h"

namespace tq {

TQ_COMMANDS(shell) {
  // The process is replaced, so the call never gets a reply.
  registry.command("restart_app", [](shell::App& app) {
    app.restart();
    return dispatcher::NoReply{};
  });
}

}  // namespace tq
