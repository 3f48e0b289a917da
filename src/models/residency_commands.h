#pragma once

// The slot commands over the shared Residency, one body each for the window, the HTTP API and
// the MCP tools, and `commit`: save the slots, then "residency-changed" and "status-changed".

#include <cstdint>
#include <memory>
#include <string>

#include "core/json/json.h"
#include "core/result.h"
#include "models/residency.h"

namespace tq::shell {
class App;
}

namespace tq::residency {

// Residency's view of the application: events through the window shell, the store registered
// later, and the agent card's warm models through `record_warm_models` (may be empty).
Host app_host(std::weak_ptr<shell::App> app,
              std::function<void(const std::vector<WarmModelEntry>&)> record_warm_models = {});

}  // namespace tq::residency

namespace tq::commands {

struct DefaultLocalModelPreparation {
  std::string model_id;
  std::uint32_t slot_id = 0;
  std::string state;
};
TQ_JSON_RECORD(DefaultLocalModelPreparation, TQ_JSON_FIELD(model_id), TQ_JSON_FIELD(slot_id), TQ_JSON_FIELD(state))

// The managed Residency, or an error naming it when none is registered.
Result<std::shared_ptr<residency::Residency>> residency(const shell::App& app);

void commit(shell::App& app);

Result<residency::ResidencySnapshot> get_residency(shell::App& app);
// Waits, holding no thread, until a restore pending or running at start-up is over: slot changes
// from the server await it before they take a blocking worker, so that none holds a thread the
// restore needs. Fails when the caller goes first, or when no residency is registered.
boost::asio::awaitable<Status> residency_restored(const shell::App& app, const tasks::CancelToken* leave = nullptr);

// The lane of slot changes from the server (add, assign, cool, remove): one runs at a time, since
// each holds the slot table and the store while it runs, and more at once would only wait on their
// locks holding threads; the rest wait in order as continuations.
admission::Lane& slot_changes();

Result<std::uint32_t> add_slot(shell::App& app);
Status assign_slot(shell::App& app, std::uint32_t slot_id, const std::string& model_id);
Status warm_slot(shell::App& app, std::uint32_t slot_id);
Status cool_slot(shell::App& app, std::uint32_t slot_id);
Status remove_slot(shell::App& app, std::uint32_t slot_id);
Status set_slot_thinking(shell::App& app, std::uint32_t slot_id, bool thinking);
Result<DefaultLocalModelPreparation> prepare_default_local_model(shell::App& app);

}  // namespace tq::commands
