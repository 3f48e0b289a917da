// The shell's own front-end commands.
#include "app/shell_commands.h"

#include "app/config.h"
#include "shell/dispatcher.h"

namespace tq {

namespace shell_commands {

bool handle_plugin_call(shell::Call& call) {
  if (call.name != "plugin:app|version") return false;
  call.reply.ok(json::write(json::Value(std::string(config::app_config().version))));
  return true;
}

}  // namespace shell_commands

TQ_COMMANDS(shell) {
  // The process is replaced, so the call never gets a reply.
  registry.command("restart_app", [](shell::App& app) {
    app.restart();
    return dispatcher::NoReply{};
  });
}

}  // namespace tq
