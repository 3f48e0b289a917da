#pragma once

// The trace tool Scarvane: whether it is installed and running, starting it, and the cached
// state the status view lists among the local services.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/admission.h"
#include "core/counted_mutex.h"
#include "core/json/json.h"
#include "core/result.h"
#include "core/tasks.h"
#include "platform/shell.h"

namespace tq {

// One local service of the status view.
struct ServiceState {
  std::string id;
  std::string name;
  std::string desc;
  std::string state;  // "running" or "stopped"
};
TQ_JSON_RECORD(ServiceState, TQ_JSON_FIELD(id), TQ_JSON_FIELD(name), TQ_JSON_FIELD(desc),
               TQ_JSON_FIELD(state))

struct Services {
  // The trace tool, its state from the cache. Blocks only when the cache is empty: for callers on
  // a thread of their own that may wait on the tool's probe.
  static std::vector<ServiceState> snapshot();
  // The same list with the trace tool's state already read.
  static std::vector<ServiceState> with_state(std::string state);
};

namespace sidecar {

using MonoClock = std::chrono::steady_clock;

struct CachedState {
  MonoClock::time_point probed_at;
  std::string state;
  bool refreshing = false;
};

// The last probed state. A stale entry (older than 5 s) is still answered while one background
// probe refreshes it; a probe result is stored only when no invalidation came in between.
class StateCache : public std::enable_shared_from_this<StateCache> {
 public:
  using Probe = std::function<std::string()>;
  using Now = std::function<MonoClock::time_point()>;

  static std::shared_ptr<StateCache> create(Probe probe, Now now = MonoClock::now);

  std::string state();
  void store(std::string state, std::uint64_t generation);
  void invalidate();
  std::uint64_t generation() const { return generation_.load(); }
  std::optional<CachedState> cached() const;
  // What `state` answers when something is cached (a stale entry starts its refresh), or none
  // where `state` would probe and wait: for callers that must not wait on the tool.
  std::optional<std::string> cached_state();
  // What a caller that keeps the state it read needs to know that it still stands.
  struct Seen {
    std::uint64_t changes = 0;
    MonoClock::time_point fresh_until = MonoClock::time_point::min();
  };
  // `cached_state`, noting in `seen` what it read.
  std::optional<std::string> cached_state(Seen& seen);
  // Whether the state `seen` noted is still the cached one and fresh, answered without the lock:
  // when it is, `cached_state` would answer the same and start nothing.
  bool unchanged_since(const Seen& seen) const;
  // `state` for a coroutine: an empty cache is probed once, off the caller's thread, and every
  // caller meanwhile joins that probe (core/admission.h), waiting without a thread however many
  // they are. Fails only when the caller goes first (`leave` cancelled).
  boost::asio::awaitable<Result<std::string>> joined_state(const tasks::CancelToken* leave = nullptr);
  // Probes running now for an empty cache (at most one per generation).
  std::size_t probes_under_way() const;

 private:
  // One probe of an empty cache, and every caller that waits on its answer.
  struct Flight {
    std::uint64_t generation = 0;
    std::shared_ptr<admission::Joiners<std::string>> joiners =
        std::make_shared<admission::Joiners<std::string>>("trace tool state");
  };
  // How a caller meets the cache: its cached answer, the probe it must run, or the probe it joined.
  struct Entry {
    std::optional<std::string> cached;
    std::shared_ptr<Flight> run;
    std::shared_ptr<Flight> joined;
  };

  StateCache(Probe probe, Now now) : probe_(std::move(probe)), now_(std::move(now)) {}
  // `cached_state`, also giving the generation it read, which a probe after an empty answer
  // stores under. Called with state_mutex_ held.
  std::optional<std::string> cached_state_locked(std::uint64_t* generation_read);
  Entry enter();
  // Stores a probe's answer (unless an invalidation came in between; `probed` false keeps the
  // cache empty) and hands it to every joiner.
  void land(const std::shared_ptr<Flight>& flight, const std::string& state, bool probed);

  Probe probe_;
  Now now_;
  // Guards cached_, flight_ and every increment of generation_; holds that change none of them
  // (marking a refresh under way aside, which changes no answer) are taken through `reading()`.
  mutable CountedMutex state_mutex_;
  std::optional<CachedState> cached_;
  std::shared_ptr<Flight> flight_;
  std::atomic<std::uint64_t> generation_{0};
};

// The process-wide cache of the trace tool's state, probed with probe_scarvane_state.
StateCache& scarvane_cache();

std::string scarvane_state();
// "running" when `scarvane status` exits with success within the limit, else "stopped".
std::string probe_scarvane_state(std::chrono::milliseconds limit = std::chrono::seconds(30));
void store_state(std::string state, std::uint64_t generation);
void invalidate_state();

}  // namespace sidecar

namespace scarvane {

enum class StartState { not_installed, running, failed };
// "not_installed", "running", "failed".
std::string_view to_string(StartState state);

struct StartResult {
  StartState state = StartState::failed;
  bool running = false;
  std::string detail;
};

struct ScarvaneState {
  bool installed = false;
  bool running = false;
};

// Replies keep the declared field order.
json::Ordered to_json_value(const StartResult& result);
json::Ordered to_json_value(const ScarvaneState& state);

// Where the monitor listens and how long a connect may take.
struct Monitor {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  std::chrono::milliseconds probe = std::chrono::milliseconds(400);
};

struct StartOptions {
  Monitor monitor;
  std::chrono::milliseconds poll = std::chrono::milliseconds(500);
  // `scarvane --version` is a status child: it gets the usual deadline.
  std::chrono::milliseconds version_limit = std::chrono::seconds(30);
};

bool monitor_up(const Monitor& monitor = {});
bool binary_installed(std::chrono::milliseconds limit = std::chrono::seconds(30));
// The trimmed log; past 800 characters, "…" and the last 800.
std::string read_log_tail(const std::filesystem::path& log);
StartResult start_outcome(bool running, std::string detail);
// Launches `scarvane up --output plain` (logging to `log`) unless the tool is missing or
// already up, then waits up to `limit` for the monitor. Never fails; the launched process
// is left running and is reaped whenever it ends.
StartResult start_blocking(const std::filesystem::path& log, std::chrono::milliseconds limit,
                           const StartOptions& options = {});

// Builds the desktop status snapshot that a successful start broadcasts as "status-changed".
// The local-models subsystem installs it; while none is installed nothing is broadcast.
// The record keeps its declared key order.
using StatusSnapshotFn = std::function<Result<json::Ordered>(shell::App&)>;
void set_status_snapshot(StatusSnapshotFn build);
// The builder installed now (empty when none is), for every path that starts or stops the tool.
StatusSnapshotFn status_snapshot_builder();

// The front-end commands. The start logs to scarvane-start.log in the app data directory.
boost::asio::awaitable<Result<StartResult>> scarvane_start(
    shell::AppHandle app, StartOptions options = {},
    std::chrono::milliseconds limit = std::chrono::seconds(30));
ScarvaneState get_scarvane_state(const StartOptions& options = {});

}  // namespace scarvane

}  // namespace tq
