#include "models/status.h"

#include <algorithm>
#include <array>
#include <utility>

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

boost::asio::awaitable<Result<status::StatusSnapshot>> sample_status(std::shared_ptr<shell::App> app,
                                                                     const tasks::CancelToken* leave) {
  // The trace tool's state read once; an empty cache is probed once for every caller that finds
  // it so, and each waits on that probe without holding a thread.
  auto state = co_await sidecar::scarvane_cache().joined_state(leave);
  if (!state) co_return fail(std::move(state).error());
  co_return status_snapshot(*app, Services::with_state(std::move(*state)));
}

namespace {

// What a status is written from, as this thread last read it, and the texts written from it. The
// services, the local address and `connected` follow from these parts alone.
struct StatusMemo {
  bool filled = false;
  std::string state;
  Machine machine;
  Metrics metrics;
  residency::ResidencySnapshot slots;
  residency::Residency::Seen slots_seen;  // object 0: read from no slot table
  sidecar::StateCache::Seen state_seen;
  // Both routes' writers, each with its text; an empty text is not written yet.
  std::array<std::pair<StatusWriter, std::string>, 2> texts{};
};

thread_local StatusMemo status_memo;

}  // namespace

std::optional<std::string_view> status_text_at_hand(shell::App& app, StatusWriter write) {
  StatusMemo& memo = status_memo;
  // The trace tool's state is read again only when it may have changed or turned stale.
  auto& cache = sidecar::scarvane_cache();
  sidecar::StateCache::Seen state_seen = memo.state_seen;
  std::optional<std::string> state;
  if (!memo.filled || !cache.unchanged_since(state_seen)) {
    state = cache.cached_state(state_seen);
    if (!state) return std::nullopt;
  }
  // Read as `status_snapshot` reads them; the machine is compared where it stands.
  static const Machine kNoMachine;
  const Machine* machine = app.state<Machine>();
  if (!machine) machine = &kNoMachine;
  Metrics metrics;
  if (auto* reader = app.state<MetricsReader>()) metrics = reader->sample();
  // The slot table is copied only when it has moved on since this thread's copy.
  residency::Residency::Seen seen = memo.slots_seen;
  std::optional<residency::ResidencySnapshot> slots;
  if (const auto* r = app.state<residency::Residency>()) {
    slots = r->snapshot_since(seen);
  } else if (seen.object != 0) {
    seen = {};
    slots.emplace();
  }

  if (!memo.filled || (state && memo.state != *state) || !json::same_written(memo.machine, *machine) ||
      !json::same_written(memo.metrics, metrics) || (slots && !json::same_written(memo.slots, *slots))) {
    if (state) memo.state = std::move(*state);
    memo.machine = *machine;
    memo.metrics = metrics;
    if (slots) memo.slots = std::move(*slots);
    for (auto& [writer, text] : memo.texts) text.clear();
    memo.filled = true;
  }
  memo.slots_seen = seen;
  memo.state_seen = state_seen;
  auto kept = std::find_if(memo.texts.begin(), memo.texts.end(), [&](const auto& t) { return t.first == write; });
  if (kept != memo.texts.end() && !kept->second.empty()) return kept->second;
  if (kept == memo.texts.end()) {
    // A third writer takes the place of the second: two routes write the status.
    kept = std::find_if(memo.texts.begin(), memo.texts.end(), [](const auto& t) { return t.second.empty(); });
    if (kept == memo.texts.end()) kept = memo.texts.end() - 1;
    kept->first = write;
  }
  kept->second = write(status::assemble(Services::with_state(memo.state), memo.machine, memo.metrics, memo.slots,
                                        residency::local_base_url(memo.slots)));
  return kept->second;
}

Result<std::vector<db::BenchRow>> local_benchmarks(Db& db) { return db.list_benchmarks(); }

}  // namespace tq::commands
