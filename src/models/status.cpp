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

status::StatusSnapshot status_snapshot(shell::App& app) {
  auto services = Services::snapshot();
  Machine machine;
  if (auto m = app.try_state<Machine>()) machine = *m;
  // The shared metrics sample waits on no lock; the slot lock is taken after it.
  Metrics metrics;
  if (auto reader = app.try_state<MetricsReader>()) metrics = reader->sample();
  residency::ResidencySnapshot slots;
  std::string base_url = "http://127.0.0.1:8089/v1";
  if (auto r = app.try_state<residency::Residency>()) {
    slots = r->snapshot();
    base_url = r->local_base_url();
  }
  return status::assemble(std::move(services), std::move(machine), metrics, std::move(slots), std::move(base_url));
}

boost::asio::awaitable<Result<status::StatusSnapshot>> sample_status(std::shared_ptr<shell::App> app) {
  if (sidecar::scarvane_cache().cached()) co_return status_snapshot(*app);
  auto job = [app = std::move(app)] { return status_snapshot(*app); };
  co_return co_await tasks::blocking(std::move(job));
}

Result<std::vector<db::BenchRow>> local_benchmarks(Db& db) { return db.list_benchmarks(); }

}  // namespace tq::commands
