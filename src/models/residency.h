#pragma once

// Local model residency: numbered slots, each holding one downloaded model and, while warm, one
// model-server child on a loopback port of its own, kept inside a memory budget. One object per
// process, registered as shared state; every caller reaches it through the application handle.
//
// Lock order: slots_mutex_ first, then id_mutex_ / port_mutex_, then the store's connection and
// the agent card's lock (persist holds the slot lock while it writes both).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/admission.h"
#include "core/counted_mutex.h"
#include "core/json/json.h"
#include "core/process/process.h"
#include "core/result.h"
#include "models/models.h"
#include "models/residency_process.h"
#include "store/records.h"

namespace tq {
class Db;
}

namespace tq::residency {

enum class SlotState { Stopped, Loading, Running, Error };
TQ_JSON_ENUM(SlotState, {SlotState::Stopped, "stopped"}, {SlotState::Loading, "loading"},
             {SlotState::Running, "running"}, {SlotState::Error, "error"})
std::string_view state_name(SlotState state);

// Why a slot is "error": the failure in the system's words, how the server ended and the last
// lines it wrote to its error output. `mlx`: the server was the managed MLX launcher, so the MLX
// runtime is in question; a model served through its own manifest has nothing to do with it.
struct SlotFailure {
  std::string reason;
  std::optional<std::string> exit_status;
  std::optional<std::string> output;
  bool mlx = false;
};
TQ_JSON_RECORD(SlotFailure, TQ_JSON_FIELD(reason), TQ_JSON_FIELD(exit_status), TQ_JSON_FIELD(output),
               TQ_JSON_FIELD(mlx))

struct SlotView {
  std::uint32_t id = 0;
  std::optional<std::string> model_id;
  std::optional<std::string> model_path;
  SlotState state = SlotState::Stopped;
  std::optional<std::uint16_t> port;
  float mem_gb = 0;
  std::optional<std::uint64_t> load_ms;
  bool thinking = false;
  // Only for a slot in "error" whose failure is known.
  std::optional<SlotFailure> failure;
};
TQ_JSON_RECORD(SlotView, TQ_JSON_FIELD(id), TQ_JSON_FIELD(model_id), TQ_JSON_FIELD(model_path),
               TQ_JSON_FIELD(state), TQ_JSON_FIELD(port), TQ_JSON_FIELD(mem_gb),
               TQ_JSON_FIELD(load_ms), TQ_JSON_FIELD(thinking), TQ_JSON_FIELD(failure).omitted_when_absent())

struct ResidencySnapshot {
  std::vector<SlotView> slots;
  float used_gb = 0;
  float usable_gb = 0;
};
TQ_JSON_RECORD(ResidencySnapshot, TQ_JSON_FIELD(slots), TQ_JSON_FIELD(used_gb), TQ_JSON_FIELD(usable_gb))

// The OpenAI-compatible address of the running slot with the lowest id that has a port, else the
// default one.
std::string local_base_url(const ResidencySnapshot& snapshot);

// One warm model as the agent card publishes it.
struct WarmModelEntry {
  std::string id;
  std::string model_path;
  std::optional<std::uint16_t> port;
};

// Fixed values of warming.
inline constexpr float kHeavyGb = 24.0f;
inline constexpr float kHeadroomGb = 16.0f;
inline constexpr std::uint16_t kFirstPort = 8089;
inline constexpr std::string_view kNotReadyReason =
    "local model server did not become ready before the startup timeout";

// mem_gb × 1.3 + 2.0: the runtime memory a model server is expected to take.
float estimate_gb(float mem_gb);

// What residency tells the rest of the application. Every member may be empty.
struct Host {
  // A broadcast event with its JSON text; failures are the receiver's to swallow.
  std::function<void(std::string_view event, std::string payload_json)> emit;
  // The store, looked up at each use (it is registered after residency is built).
  std::function<std::shared_ptr<Db>()> db;
  // Publishes the warm models in the agent card.
  std::function<void(const std::vector<WarmModelEntry>&)> record_warm_models;
};

// The machine and the timing, replaceable so tests choose them.
struct Options {
  std::uint16_t first_port = kFirstPort;
  std::function<std::chrono::steady_clock::time_point()> now;  // last_used and load times
  std::function<void(std::chrono::milliseconds)> sleep;       // eviction pause, reconcile waits
  std::function<float()> available_memory_gb;
  std::function<models::MlxRuntimeStatus()> runtime_status;
  std::function<std::vector<models::ModelInfo>()> list_models;
  std::shared_ptr<ProcessTable> processes;
  // Runs a readiness watch in the background (default: the blocking pool).
  std::function<void(std::function<void()>)> background;
  ReadyOptions ready;
  std::chrono::milliseconds eviction_pause{2000};
  // Where started model servers are recorded (pid, start time, argv), so that the next run
  // stops only processes this application started. None: nothing is recorded.
  std::optional<std::filesystem::path> server_records;
  // Commands wait for restore until it has run once (set when a restore is scheduled).
  bool restore_pending = false;
};

// The default options with every hook filled from the machine.
Options system_options();

class Residency : public std::enable_shared_from_this<Residency> {
 public:
  Residency(float usable_gb, Options options = system_options());
  ~Residency();
  Residency(const Residency&) = delete;
  Residency& operator=(const Residency&) = delete;

  void attach(Host host);
  float usable_gb() const { return usable_gb_; }

  // Slot bookkeeping; none of these starts a server.
  std::uint32_t add_slot();
  Status assign(std::uint32_t slot_id, std::string_view model_id);
  void remove(std::uint32_t slot_id);
  Status set_thinking(std::uint32_t slot_id, bool on);
  Result<bool> is_warm(std::uint32_t slot_id) const;

  // Read-only queries of other subsystems.
  std::optional<std::pair<std::uint16_t, std::string>> endpoint(std::uint32_t slot_id) const;
  struct Sidekick {
    std::uint32_t slot_id = 0;
    std::uint16_t port = 0;
    std::string model_path;
    std::string model_id;
  };
  std::optional<Sidekick> sidekick_endpoint(std::optional<std::uint32_t> exclude) const;
  ResidencySnapshot snapshot() const;
  // What the slots have been through: a number that moves whenever they may have changed, distinct
  // between objects. A reader that kept a snapshot asks `snapshot_since` instead of copying it again.
  struct Seen {
    std::uint64_t object = 0;
    std::uint64_t changes = 0;
  };
  // A snapshot when the slots may have changed since `seen` (which it moves on), none when not.
  std::optional<ResidencySnapshot> snapshot_since(Seen& seen) const;

  // Starts the slot's model server and returns once the process runs; a background watch turns
  // the slot "running" or "error".
  Status warm(std::uint32_t slot_id);
  void cool(std::uint32_t slot_id);
  void persist();

  // Start-up and exit.
  void restore();
  void shutdown();
  // Commands that change slots wait for a restore that is pending or running (its steps each have
  // their own limits), in line as continuations (core/admission.h); a caller that goes leaves
  // (`leave` cancelled: "residency restore: the caller went away …"). At once otherwise.
  boost::asio::awaitable<Status> restored(const tasks::CancelToken* leave = nullptr);
  // The same for a caller on a thread of its own, which it holds meanwhile.
  Status wait_restored();
  // Whether a restore is pending or running now.
  bool restoring() const { return restore_place_.limit() == 0; }

  // Sends "runtime-repair-needed" with the reason.
  void emit_mlx_repair(const std::string& reason) const;
  // Sends "residency-changed" with the current snapshot.
  void emit_changed() const;

 private:
  struct Resident;
  using Clock = std::chrono::steady_clock;

  Resident* find_locked(std::uint32_t slot_id);
  const Resident* find_locked(std::uint32_t slot_id) const;
  ResidencySnapshot snapshot_locked() const;
  void stop_locked(Resident& slot);
  void persist_locked();
  void emit(std::string_view event, std::string payload) const;
  void emit_snapshot(const ResidencySnapshot& snap) const;
  // Stops slots until `need` fits beside the other active ones, counting them in `evicted`.
  Status evict_until_fits(std::uint32_t slot_id, float mem_gb, float need, int& evicted);
  Status warm_failed_after_change(std::string message);
  // One start of a slot's server: what it serves, on which port, and how often the slot has
  // already moved because another program took its port first.
  struct ServerStart {
    std::uint32_t slot_id = 0;
    std::uint64_t generation = 0;
    std::uint16_t port = 0;
    std::string model_id;
    std::string model_path;
    float mem_gb = 0;
    bool thinking = false;
    int port_moves = 0;
  };
  static constexpr int kMaxPortMoves = 4;
  // Gives the slot the next free port (under the slot-list lock).
  Status move_to_free_port_locked(Resident& slot);
  // Starts the server the slot's state already names ("loading", this generation) and its watch.
  Status start_server(const ServerStart& start);
  void watch_ready(ServerStart start, Clock::time_point started);
  void finish_ready(const ServerStart& start, ReadyOutcome outcome, Clock::time_point started);
  // The start again on the next free port when another program now holds this one; none otherwise.
  std::optional<ServerStart> port_lost_locked(Resident& slot, const ServerStart& start, ReadyOutcome outcome);
  void write_server_records_locked();
  void end_restore_window();

  const float usable_gb_;
  Options options_;
  Host host_;

  std::mutex id_mutex_;  // guards next_slot_id_
  std::uint32_t next_slot_id_ = 0;
  std::mutex port_mutex_;  // guards next_port_
  std::uint16_t next_port_;
  const std::uint64_t object_id_;  // Seen::object: never 0, never reused in this process
  // Guards slots_, next_generation_, shut_down_; the const readers take `reading()` holds.
  mutable CountedMutex slots_mutex_;
  std::vector<std::unique_ptr<Resident>> slots_;
  std::uint64_t next_generation_ = 0;
  bool shut_down_ = false;

  // Closed (no running places) while a restore is pending or running; open to all otherwise.
  admission::Place restore_place_;
};

// The model-server records of an earlier run and the reconciliation that uses them.
std::vector<ServerRecord> read_server_records(const std::filesystem::path& path);
// Stops the processes of an earlier run that still run: each must match a record's pid, start
// time and argv exactly and no longer be the child of the run that started it. The number
// stopped, or the refusal when some would not exit.
Result<std::size_t> reconcile_orphaned_servers(const std::vector<ServerRecord>& records,
                                               ProcessTable& processes,
                                               const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace tq::residency
