#pragma once

#include "platform/shell.h"

namespace tq::setup {

// Hands the residency slots to chat and routing and the headless agent turn to fan-out runs,
// which sit below residency's caller and so cannot reach them themselves.
void connect_subsystems(shell::App& app);

}  // namespace tq::setup
