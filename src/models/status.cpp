#include "models/status.h"

#include "platform/shell.h"
#include "store/db.h"

namespace tq::status {

StatusSnapshot assemble(std::vector<ServiceState> services, Machine machine, Metrics metrics,
                        residency::ResidencySnapshot residency, std::string local_base_url) {
  StatusSnapshot out;
  out.connected = std::any_of(services.begin(), services.end(), [](const auto& s) { return s.state == "running"; }) ||
                  std::any_of(residency.slots.begin(), residency.slots.end(),
                              [](const auto& s) { return s.state == residency::SlotState::Running; });
  out.services = std::move(services);
  out.machine = std::move(machine);
  out.metrics = metrics;
  out.residency = std::move(residency);
  out.local_base_url = std::move(local_base_url);
  return out;
}

}  // namespace tq::status

namespace tq::commands {

status::StatusSnapshot status_snapshot(shell::App& app) { return status_snapshot(app, Services::snapshot()); }

status::StatusSnapshot status_snapshot(shell::App& app, std::vector<ServiceState> services) {
  // Borrowed, not shared: every request on every thread reads these, and a share would count
  // on the same line for all of them.
  Machine machine;
  if (const auto* m = app.state<Machine>()) machine = *m;
  // The shared metrics sample waits on no lock; the slot lock is taken after it.
  Metrics metrics;
  if (auto* reader = app.state<MetricsReader>()) metrics = reader->sample();
  residency::ResidencySnapshot slots;
  if (const auto* r = app.state<residency::Residency>()) slots = r->snapshot();
  // The address is read from the same copy of the slots: one lock, and the two always agree.
  std::string base_url = residency::local_base_url(slots);
  return status::assemble(std::move(services), std::move(machine), metrics, std::move(slots), std::move(base_url));
}

boost::asio::awaitable<Result<status::StatusSnapshot>> sample_status(std::shared_ptr<shell::App> app) {
  // The trace tool's state read once; an empty cache is probed once for every caller that finds
  // it so, and each waits on that probe without holding a thread.
  auto state = co_await sidecar::scarvane_cache().joined_state();
  if (!state) co_return fail(std::move(state).error());
  co_return status_snapshot(*app, Services::with_state(std::move(*state)));
}

std::optional<status::StatusSnapshot> status_at_hand(shell::App& app) {
  auto state = sidecar::scarvane_cache().cached_state();
  if (!state) return std::nullopt;
  return status_snapshot(app, Services::with_state(std::move(*state)));
}

Result<std::vector<db::BenchRow>> local_benchmarks(Db& db) { return db.list_benchmarks(); }

}  // namespace tq::commands
