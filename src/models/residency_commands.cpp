// The seven slot commands, the status and benchmark commands and the default-model preparation,
// registered with the dispatcher. Commands that change slots wait for a running restore first,
// so they never interleave with the slots it rebuilds.

#include "models/command_support.h"
#include "models/residency_commands.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "models/models.h"
#include "models/status.h"
#include "platform/shell.h"
#include "shell/dispatcher.h"
#include "shell/tool_calls.h"
#include "store/db.h"

namespace tq::residency {

Host app_host(std::weak_ptr<shell::App> app, std::function<void(const std::vector<WarmModelEntry>&)> record_warm_models) {
  Host host;
  host.emit = [app](std::string_view event, std::string payload) {
    if (auto a = app.lock()) a->backend().emit(event, std::move(payload));
  };
  host.db = [app]() -> std::shared_ptr<Db> {
    auto a = app.lock();
    return a ? a->try_state<Db>() : nullptr;
  };
  host.record_warm_models = std::move(record_warm_models);
  return host;
}

}  // namespace tq::residency

namespace tq::commands {

using residency::Residency;

Result<std::shared_ptr<Residency>> residency(const shell::App& app) {
  auto r = app.try_state<Residency>();
  if (!r) return fail("internal error: state Residency is not registered");
  return r;
}

namespace {

boost::asio::awaitable<void> emit_status_later(shell::AppHandle app) {
  auto snapshot = co_await sample_status(app);
  if (snapshot) app->backend().emit("status-changed", json::write(*snapshot));
}

Result<std::shared_ptr<Residency>> ready_residency(shell::App& app) {
  auto r = TQ_TRY(residency(app));
  TQ_CHECK(r->wait_restored());
  return r;
}

}  // namespace

admission::Lane& slot_changes() {
  // Never destroyed, like the runtime it draws on.
  static auto* lane = new admission::Lane(tasks::Runtime::global(), "slot changes", 1);
  return *lane;
}

boost::asio::awaitable<Status> residency_restored(const shell::App& app, const tasks::CancelToken* leave) {
  auto r = residency(app);
  if (!r) co_return fail(std::move(r).error());
  co_return co_await (*r)->restored(leave);
}

void commit(shell::App& app) {
  auto r = app.try_state<Residency>();
  if (!r) return;
  r->persist();
  r->emit_changed();
  // The status goes out with the trace tool's state as cached; with nothing cached it goes out
  // once the probe every status asker shares has answered, and the change waits for none of it.
  if (auto state = sidecar::scarvane_cache().cached_state()) {
    app.backend().emit("status-changed", json::write(status_snapshot(app, Services::with_state(std::move(*state)))));
    return;
  }
  boost::asio::co_spawn(tasks::worker_executor(), emit_status_later(app.handle()), boost::asio::detached);
}

Result<residency::ResidencySnapshot> get_residency(shell::App& app) { return TQ_TRY(residency(app))->snapshot(); }

Result<std::uint32_t> add_slot(shell::App& app) {
  auto r = TQ_TRY(ready_residency(app));
  const std::uint32_t id = r->add_slot();
  commit(app);
  return id;
}

Status assign_slot(shell::App& app, std::uint32_t slot_id, const std::string& model_id) {
  auto r = TQ_TRY(ready_residency(app));
  TQ_CHECK(r->assign(slot_id, model_id));
  commit(app);
  return {};
}

Status warm_slot(shell::App& app, std::uint32_t slot_id) {
  auto r = TQ_TRY(ready_residency(app));
  TQ_CHECK(r->warm(slot_id));
  r->persist();
  return {};
}

Status cool_slot(shell::App& app, std::uint32_t slot_id) {
  auto r = TQ_TRY(ready_residency(app));
  r->cool(slot_id);
  commit(app);
  return {};
}

Status remove_slot(shell::App& app, std::uint32_t slot_id) {
  auto r = TQ_TRY(ready_residency(app));
  r->remove(slot_id);
  commit(app);
  return {};
}

Status set_slot_thinking(shell::App& app, std::uint32_t slot_id, bool thinking) {
  auto r = TQ_TRY(ready_residency(app));
  const bool was_running = TQ_TRY(r->is_warm(slot_id));
  if (was_running) r->cool(slot_id);
  if (auto set = r->set_thinking(slot_id, thinking); !set) {
    // The cool above already changed the slot: views and the table follow it.
    if (was_running) commit(app);
    return set;
  }
  if (was_running) {
    if (auto warmed = r->warm(slot_id); !warmed) {
      commit(app);
      return warmed;
    }
  }
  commit(app);
  return {};
}

Result<DefaultLocalModelPreparation> prepare_default_local_model(shell::App& app) {
  const auto catalogue = models::snapshots();
  auto entry = std::find_if(catalogue.begin(), catalogue.end(), [](const auto& s) { return s.default_rung; });
  if (entry == catalogue.end()) return fail("model catalog has no default local rung");
  if (!entry->cached) return fail(fmt::format("{} is not downloaded yet", entry->id));

  auto r = TQ_TRY(ready_residency(app));
  const auto before = r->snapshot();
  for (const auto& slot : before.slots) {
    if (slot.state == residency::SlotState::Running || slot.state == residency::SlotState::Loading) {
      return DefaultLocalModelPreparation{slot.model_id.value_or(entry->id), slot.id,
                                          std::string(residency::state_name(slot.state))};
    }
  }

  std::optional<std::uint32_t> chosen;
  for (const auto& slot : before.slots) {
    if (slot.model_id && *slot.model_id == entry->id) {
      chosen = slot.id;
      break;
    }
  }
  if (!chosen) {
    chosen = r->add_slot();
    if (auto assigned = r->assign(*chosen, entry->id); !assigned) {
      r->remove(*chosen);
      commit(app);
      return fail(assigned.error());
    }
  }
  if (auto warmed = r->warm(*chosen); !warmed) {
    commit(app);
    return fail(warmed.error());
  }
  commit(app);
  const auto after = r->snapshot();
  std::string state = "running";
  for (const auto& slot : after.slots) {
    if (slot.id == *chosen) state = std::string(residency::state_name(slot.state));
  }
  return DefaultLocalModelPreparation{entry->id, *chosen, state};
}

}  // namespace tq::commands

namespace tq {

using models::caught;

namespace {
// A warm's calls to the tool (the runtime's status, the launcher) run to their own deadlines once
// they have a place.
constexpr std::chrono::minutes kWarmLane{2};
}  // namespace

TQ_COMMANDS(residency) {
  registry.command("get_residency", [](shell::App& app) { return commands::get_residency(app); });
  registry.command("add_slot", [](shell::App& app) { return commands::add_slot(app); });
  registry.command("assign_slot", [](shell::App& app, std::uint32_t slot_id, std::string model_id) {
    return commands::assign_slot(app, slot_id, model_id);
  });
  // Warming asks the tool for the model runtime's status: the call waits for its place among those
  // calls in their lane, holding neither the command thread, which later synchronous commands wait
  // for, nor a pool thread; the command answers once the warm has started or failed.
  registry.command("warm_slot", [](shell::AppHandle app, std::uint32_t slot_id) {
    return bin::tool_command(bin::ToolKind::model_runtime, kWarmLane,
                             [app, slot_id] { return commands::warm_slot(*app, slot_id); });
  });
  registry.command("cool_slot", [](shell::App& app, std::uint32_t slot_id) { return commands::cool_slot(app, slot_id); });
  registry.command("remove_slot",
                   [](shell::App& app, std::uint32_t slot_id) { return commands::remove_slot(app, slot_id); });
  registry.command("set_slot_thinking", [](shell::AppHandle app, std::uint32_t slot_id, bool thinking) {
    return bin::tool_command(bin::ToolKind::model_runtime, kWarmLane,
                             [app, slot_id, thinking] { return commands::set_slot_thinking(*app, slot_id, thinking); });
  });
  registry.command("local_benchmarks", [](Db& db) { return commands::local_benchmarks(db); });
  // Every view asking while the trace tool's state is unknown joins one probe of it.
  registry.command("get_status", [](shell::AppHandle app) { return commands::sample_status(std::move(app)); });
  registry.command("prepare_default_local_model", [](shell::App& app) -> Result<commands::DefaultLocalModelPreparation> {
    return caught("default local model task failed", [&] { return commands::prepare_default_local_model(app); });
  });
}

}  // namespace tq
