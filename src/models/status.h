#pragma once

// The desktop status snapshot (services, machine, load, residency, the preferred local base
// URL) and the local model load measurements.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "core/tasks.h"
#include "models/residency.h"
#include "shell/metrics.h"
#include "shell/sidecar.h"
#include "store/records.h"

namespace tq {
class Db;
namespace shell {
class App;
}
}  // namespace tq

namespace tq::status {

struct StatusSnapshot {
  bool connected = false;
  std::vector<ServiceState> services;
  Machine machine;
  Metrics metrics;
  residency::ResidencySnapshot residency;
  std::string local_base_url;
};
TQ_JSON_RECORD(StatusSnapshot, TQ_JSON_FIELD(connected), TQ_JSON_FIELD(services), TQ_JSON_FIELD(machine),
               TQ_JSON_FIELD(metrics), TQ_JSON_FIELD(residency), TQ_JSON_FIELD(local_base_url))

// Builds the snapshot from its parts; `connected` when a service or a slot is running.
StatusSnapshot assemble(std::vector<ServiceState> services, Machine machine, Metrics metrics,
                        residency::ResidencySnapshot residency, std::string local_base_url);

}  // namespace tq::status

namespace tq::commands {

// Reads the shared MetricsReader, Machine and Residency of the application; a missing one
// leaves its part empty. Never fails.
status::StatusSnapshot status_snapshot(shell::App& app);
// The same with the services already read.
status::StatusSnapshot status_snapshot(shell::App& app, std::vector<ServiceState> services);
// `status_snapshot` for a request: on the calling worker while nothing in it can wait on a child
// (the trace tool's state is cached), so a request costs no hand-over between threads; on the
// blocking pool otherwise. The machine load is the metrics reader's shared sample either way.
boost::asio::awaitable<Result<status::StatusSnapshot>> sample_status(std::shared_ptr<shell::App> app,
                                                                     const tasks::CancelToken* leave = nullptr);
// How a route writes the status: each writer's text is kept apart.
using StatusWriter = std::string (*)(const status::StatusSnapshot&);
// What `sample_status` answers when the trace tool's state is cached (a stale entry starts its
// refresh), taken without a wait and written by `write`; none when it would wait on the tool's
// check. The text is written again only when something it is written from changed since this
// thread last wrote it: a status polled many times a second costs a comparison of its parts, not
// a new record. It is this thread's, good until its next call here: copy it before anything waits.
std::optional<std::string_view> status_text_at_hand(shell::App& app, StatusWriter write);
// Every load measurement, newest first.
Result<std::vector<db::BenchRow>> local_benchmarks(Db& db);

}  // namespace tq::commands
