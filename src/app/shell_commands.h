#pragma once

// The shell's own commands that the application answers itself.

#include "platform/shell.h"

namespace tq::shell_commands {

// "plugin:app|version": the application's version text. False for any other call.
bool handle_plugin_call(shell::Call& call);

}  // namespace tq::shell_commands
