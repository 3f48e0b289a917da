#pragma once

#include <memory>

#include "platform/shell.h"

namespace tq::chat {
class LocalSlots;
}
namespace tq::residency {
class Residency;
}

namespace tq::setup {

// Chat's view of the live residency slots; empty once the residency is gone.
std::shared_ptr<chat::LocalSlots> residency_slots(std::weak_ptr<residency::Residency> residency);

// Hands the residency slots to chat and routing and the headless agent turn to fan-out runs,
// which sit below residency's caller and so cannot reach them themselves.
void connect_subsystems(shell::App& app);

}  // namespace tq::setup
