#include "models/residency.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <limits>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/files.h"
#include "core/process/process_proof.h"
#include "core/safe_open.h"
#include "core/tasks.h"
#include "core/text.h"
#include "shell/tool_calls.h"
#include "store/db.h"

namespace tq::residency {

namespace {
// The restore window open: every caller passes at once.
constexpr std::size_t kOpen = std::numeric_limits<std::size_t>::max();
}  // namespace

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::string slot_not_found(std::uint32_t id) { return fmt::format("slot not found: {}", id); }

bool is_active(SlotState s) { return s == SlotState::Loading || s == SlotState::Running; }

std::uint64_t next_object_id() {
  static std::atomic<std::uint64_t> made{0};
  return made.fetch_add(1, std::memory_order_relaxed) + 1;
}

struct ServerRecords {
  std::vector<ServerRecord> servers;
};
TQ_JSON_RECORD(ServerRecords, TQ_JSON_FIELD(servers))

}  // namespace

std::string_view state_name(SlotState state) {
  switch (state) {
    case SlotState::Stopped: return "stopped";
    case SlotState::Loading: return "loading";
    case SlotState::Running: return "running";
    case SlotState::Error: return "error";
  }
  return "stopped";
}

float estimate_gb(float mem_gb) { return mem_gb * 1.3f + 2.0f; }

Options system_options() {
  Options o;
  o.now = [] { return std::chrono::steady_clock::now(); };
  o.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
  o.available_memory_gb = [] { return residency::available_memory_gb(); };
  o.runtime_status = [] { return models::mlx_runtime_status(); };
  o.list_models = [] { return models::list(); };
  o.processes = system_process_table();
  o.background = [](std::function<void()> fn) { tasks::spawn_blocking(std::move(fn)); };
  return o;
}

struct Residency::Resident {
  std::uint32_t id = 0;
  std::optional<std::string> model_id;
  std::optional<std::string> model_path;
  float mem_gb = 0;
  bool thinking = false;
  SlotState state = SlotState::Stopped;
  std::optional<std::uint16_t> port;
  // Shared with the thread that reaps it the moment it ends.
  std::shared_ptr<process::Child> child;
  std::optional<std::uint64_t> load_ms;
  Clock::time_point last_used;
  // The start that owns `child`; 0 when none. A readiness result for another start is stale.
  std::uint64_t generation = 0;
  std::optional<ServerRecord> record;
  // The end of the running server's error output, and whether it is the managed MLX launcher.
  std::shared_ptr<OutputTail> output;
  bool managed = false;
  // Why the slot is "error"; shown only in that state.
  std::optional<SlotFailure> failure;
};

Residency::Residency(float usable_gb, Options options)
    : usable_gb_(usable_gb),
      options_(std::move(options)),
      next_port_(options_.first_port),
      object_id_(next_object_id()),
      restore_place_("residency restore", options_.restore_pending ? 0 : kOpen) {
  Options defaults = system_options();
  if (!options_.now) options_.now = defaults.now;
  if (!options_.sleep) options_.sleep = defaults.sleep;
  if (!options_.available_memory_gb) options_.available_memory_gb = defaults.available_memory_gb;
  if (!options_.runtime_status) options_.runtime_status = defaults.runtime_status;
  if (!options_.list_models) options_.list_models = defaults.list_models;
  if (!options_.processes) options_.processes = defaults.processes;
  if (!options_.background) options_.background = defaults.background;
}

// Remaining children die with their groups (their reapers hold the handles too, so they are
// killed here rather than left to the handles' ends).
Residency::~Residency() {
  for (auto& s : slots_) {
    if (s->child) {
      s->child->kill();
      s->child->wait();
    }
  }
}

void Residency::attach(Host host) {
  std::lock_guard lock(slots_mutex_);
  host_ = std::move(host);
}

Residency::Resident* Residency::find_locked(std::uint32_t slot_id) {
  for (auto& s : slots_) {
    if (s->id == slot_id) return s.get();
  }
  return nullptr;
}

const Residency::Resident* Residency::find_locked(std::uint32_t slot_id) const {
  for (const auto& s : slots_) {
    if (s->id == slot_id) return s.get();
  }
  return nullptr;
}

// Kill, then wait, so no zombie remains; a process already gone is not an error.
void Residency::stop_locked(Resident& slot) {
  if (slot.child) {
    slot.child->kill();
    slot.child->wait();
    slot.child.reset();
  }
  slot.output.reset();
  slot.generation = 0;
  if (slot.record) {
    slot.record.reset();
    write_server_records_locked();
  }
}

std::uint32_t Residency::add_slot() {
  std::uint32_t id;
  {
    std::lock_guard lock(id_mutex_);
    id = ++next_slot_id_;
  }
  auto slot = std::make_unique<Resident>();
  slot->id = id;
  slot->last_used = options_.now();
  std::lock_guard lock(slots_mutex_);
  slots_.push_back(std::move(slot));
  return id;
}

Status Residency::assign(std::uint32_t slot_id, std::string_view model_id) {
  const auto listed = options_.list_models();
  auto model = std::find_if(listed.begin(), listed.end(), [&](const auto& m) { return m.id == model_id; });
  if (model == listed.end()) return fail(fmt::format("model not found: {}", model_id));
  std::lock_guard lock(slots_mutex_);
  Resident* slot = find_locked(slot_id);
  if (!slot) return fail(slot_not_found(slot_id));
  stop_locked(*slot);
  slot->model_id = model->id;
  slot->model_path = model->path;
  slot->mem_gb = model->size_gb;
  slot->thinking = false;
  slot->state = SlotState::Stopped;
  slot->load_ms.reset();
  return {};
}

void Residency::remove(std::uint32_t slot_id) {
  std::lock_guard lock(slots_mutex_);
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s->id == slot_id; });
  if (it == slots_.end()) return;
  stop_locked(**it);
  slots_.erase(it);
}

Status Residency::set_thinking(std::uint32_t slot_id, bool on) {
  std::lock_guard lock(slots_mutex_);
  Resident* slot = find_locked(slot_id);
  if (!slot) return fail(slot_not_found(slot_id));
  if (slot->state == SlotState::Loading) return fail("slot is already loading");
  slot->thinking = on;
  return {};
}

Result<bool> Residency::is_warm(std::uint32_t slot_id) const {
  std::lock_guard lock(slots_mutex_.reading());
  const Resident* slot = find_locked(slot_id);
  if (!slot) return fail(slot_not_found(slot_id));
  return slot->state == SlotState::Running;
}

std::optional<std::pair<std::uint16_t, std::string>> Residency::endpoint(std::uint32_t slot_id) const {
  std::lock_guard lock(slots_mutex_.reading());
  const Resident* slot = find_locked(slot_id);
  if (!slot || slot->state != SlotState::Running || !slot->port || !slot->model_path) return std::nullopt;
  return std::make_pair(*slot->port, *slot->model_path);
}

std::optional<Residency::Sidekick> Residency::sidekick_endpoint(std::optional<std::uint32_t> exclude) const {
  std::lock_guard lock(slots_mutex_.reading());
  std::vector<const Resident*> candidates;
  for (const auto& s : slots_) {
    if (s->state != SlotState::Running || !s->port || !s->model_path || !s->model_id) continue;
    if (exclude && s->id == *exclude) continue;
    candidates.push_back(s.get());
  }
  if (candidates.empty()) return std::nullopt;
  const Resident* chosen = candidates.front();
  for (const Resident* c : candidates) {
    if (c->model_id->find("e2b") != std::string::npos ||
        c->model_id->find("tarnquiver-small") != std::string::npos) {
      chosen = c;
      break;
    }
  }
  return Sidekick{chosen->id, *chosen->port, *chosen->model_path, *chosen->model_id};
}

std::string local_base_url(const ResidencySnapshot& snapshot) {
  const SlotView* best = nullptr;
  for (const auto& s : snapshot.slots) {
    if (s.state != SlotState::Running || !s.port) continue;
    if (!best || s.id < best->id) best = &s;
  }
  if (!best) return "http://127.0.0.1:8089/v1";
  return fmt::format("http://127.0.0.1:{}/v1", *best->port);
}

ResidencySnapshot Residency::snapshot_locked() const {
  ResidencySnapshot snap;
  snap.usable_gb = usable_gb_;
  snap.slots.reserve(slots_.size());
  float used = 0.0f;
  for (const auto& s : slots_) {
    snap.slots.push_back(SlotView{s->id, s->model_id, s->model_path, s->state, s->port, s->mem_gb, s->load_ms,
                                  s->thinking, s->state == SlotState::Error ? s->failure : std::nullopt});
    if (is_active(s->state)) used += estimate_gb(s->mem_gb);
  }
  snap.used_gb = used;
  return snap;
}

ResidencySnapshot Residency::snapshot() const {
  std::lock_guard lock(slots_mutex_.reading());
  return snapshot_locked();
}

std::optional<ResidencySnapshot> Residency::snapshot_since(Seen& seen) const {
  if (seen.object == object_id_ && seen.changes == slots_mutex_.changes()) return std::nullopt;
  std::lock_guard lock(slots_mutex_.reading());
  seen = Seen{object_id_, slots_mutex_.changes()};
  return snapshot_locked();
}

void Residency::emit(std::string_view event, std::string payload) const {
  std::function<void(std::string_view, std::string)> emit_fn;
  {
    std::lock_guard lock(slots_mutex_.reading());
    emit_fn = host_.emit;
  }
  if (emit_fn) emit_fn(event, std::move(payload));
}

void Residency::emit_snapshot(const ResidencySnapshot& snap) const { emit("residency-changed", json::write(snap)); }

void Residency::emit_changed() const { emit_snapshot(snapshot()); }

void Residency::emit_mlx_repair(const std::string& reason) const {
  json::Ordered payload = json::Ordered::object();
  payload["command"] = kRepairCommand;
  payload["reason"] = reason;
  payload["runtime"] = kRepairRuntime;
  emit("runtime-repair-needed", json::write(payload));
}

// ---------------------------------------------------------------------------------------------
// Persistence

void Residency::persist_locked() {
  std::vector<PersistedSlot> rows;
  rows.reserve(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const auto& s = *slots_[i];
    rows.push_back(PersistedSlot{s.id, s.model_id, s.model_path, s.state == SlotState::Running, s.thinking,
                                 s.port, s.mem_gb, static_cast<std::uint32_t>(i)});
  }
  if (auto db = host_.db ? host_.db() : nullptr) {
    if (auto saved = db->save_residency(rows); !saved) {
      log_line(fmt::format("tarnquiver db: save_residency failed: {}", saved.error()));
    }
  }
  std::vector<WarmModelEntry> warm;
  for (const auto& r : rows) {
    if (r.warm && r.model_id) warm.push_back({*r.model_id, r.model_path.value_or(""), r.port});
  }
  if (host_.record_warm_models) host_.record_warm_models(warm);
}

void Residency::persist() {
  std::lock_guard lock(slots_mutex_);
  persist_locked();
}

void Residency::write_server_records_locked() {
  if (!options_.server_records) return;
  ServerRecords all;
  for (const auto& s : slots_) {
    if (s->record) all.servers.push_back(*s->record);
  }
  // Best effort: the records only speed up finding our servers after a restart.
  (void)files::replace_private_file(*options_.server_records, json::write(all));
}

std::vector<ServerRecord> read_server_records(const fs::path& path) {
  auto text = files::read_regular(path, files::kMaxRecordBytes, files::FinalLink::refuse);
  if (!text) return {};
  auto records = json::read<ServerRecords>(*text);
  if (!records) return {};
  return std::move(records->servers);
}

// ---------------------------------------------------------------------------------------------
// Warming and cooling

void Residency::cool(std::uint32_t slot_id) {
  std::lock_guard lock(slots_mutex_);
  Resident* slot = find_locked(slot_id);
  if (!slot) return;
  stop_locked(*slot);
  slot->state = SlotState::Stopped;
}

Status Residency::evict_until_fits(std::uint32_t slot_id, float mem_gb, float need, int& evicted) {
  const bool heavy = mem_gb >= kHeavyGb;
  for (;;) {
    std::lock_guard lock(slots_mutex_);
    // A heavy model never runs beside another model.
    for (auto& s : slots_) {
      if (s->id == slot_id || !is_active(s->state)) continue;
      if (heavy || s->mem_gb >= kHeavyGb) {
        stop_locked(*s);
        s->state = SlotState::Stopped;
        ++evicted;
      }
    }
    float others = 0.0f;
    Resident* victim = nullptr;
    for (auto& s : slots_) {
      if (s->id == slot_id || !is_active(s->state)) continue;
      others += estimate_gb(s->mem_gb);
      if (!victim || s->last_used < victim->last_used) victim = s.get();
    }
    if (others + need <= usable_gb_) return {};
    if (!victim) {
      return fail(fmt::format("model needs an estimated {:.1f} GB runtime memory but no safe eviction plan remains", need));
    }
    stop_locked(*victim);
    victim->state = SlotState::Stopped;
    ++evicted;
  }
}

// Slots changed before the failure: the saved table and every view follow.
Status Residency::warm_failed_after_change(std::string message) {
  persist();
  emit_changed();
  return fail(std::move(message));
}

Status Residency::warm(std::uint32_t slot_id) {
  std::optional<std::string> path_for_check;
  {
    std::lock_guard lock(slots_mutex_);
    const Resident* slot = find_locked(slot_id);
    if (!slot) return fail(slot_not_found(slot_id));
    if (is_active(slot->state)) return {};
    path_for_check = slot->model_path;
  }

  // The MLX runtime is needed only when the managed launcher serves the model; a manifest that
  // names another OpenAI-compatible server does without it, and a faulty manifest is reported as
  // itself rather than as a missing runtime.
  bool needs_runtime = true;
  if (path_for_check) needs_runtime = TQ_TRY(needs_mlx_runtime(*path_for_check));
  if (needs_runtime) {
    const auto runtime = options_.runtime_status();
    // Busy is not missing: no repair event and no advice, only the refusal.
    if (!runtime.available && bin::refused_as_busy(runtime.detail)) return fail(runtime.detail);
    if (!runtime.available) {
      emit_mlx_repair(runtime.detail);
      return fail(fmt::format("mlx-vlm is required to run local models but is unavailable: {}", runtime.detail));
    }
  }

  std::string model_id, model_path;
  float mem_gb = 0;
  bool thinking = false;
  {
    std::lock_guard lock(slots_mutex_);
    const Resident* slot = find_locked(slot_id);
    if (!slot) return fail(slot_not_found(slot_id));
    if (is_active(slot->state)) return {};
    if (!slot->model_path) return fail("slot has no model assigned");
    model_id = slot->model_id.value_or("");
    model_path = *slot->model_path;
    mem_gb = slot->mem_gb;
    thinking = slot->thinking;
  }

  const float need = estimate_gb(mem_gb);
  if (need > usable_gb_) {
    return fail(fmt::format("model needs an estimated {:.1f} GB runtime memory, above the {:.1f} GB safe residency budget",
                            need, usable_gb_));
  }

  int evicted = 0;
  if (auto fits = evict_until_fits(slot_id, mem_gb, need, evicted); !fits) {
    if (evicted > 0) return warm_failed_after_change(fits.error());
    return fits;
  }
  if (evicted > 0) options_.sleep(options_.eviction_pause);

  const float available = options_.available_memory_gb();
  if (available < need + kHeadroomGb) {
    return warm_failed_after_change(fmt::format(
        "refusing to warm {}: estimated runtime {:.1f} GB plus {:.0f} GB dynamic headroom exceeds {:.1f} GB "
        "currently available; cool other workloads and retry",
        model_id, need, kHeadroomGb, available));
  }

  if (auto valid = serving_command(model_path, 0, thinking); !valid) {
    if (evicted > 0) return warm_failed_after_change(valid.error());
    return fail(valid.error());
  }

  std::uint16_t port = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(slots_mutex_);
    Resident* slot = find_locked(slot_id);
    if (!slot) return fail(slot_not_found(slot_id));
    if (is_active(slot->state)) return {};
    if (shut_down_) return fail("residency is shut down");
    // A port that another program holds is never the slot's: the counter moves on past it, so
    // ports stay unique and increasing and a slot's port changes only for this reason.
    if (!slot->port || !loopback_port_free(*slot->port)) TQ_CHECK(move_to_free_port_locked(*slot));
    slot->state = SlotState::Loading;
    slot->failure.reset();
    slot->generation = ++next_generation_;
    port = *slot->port;
    generation = slot->generation;
  }
  return start_server(ServerStart{slot_id, generation, port, model_id, model_path, mem_gb, thinking, 0});
}

Status Residency::move_to_free_port_locked(Resident& slot) {
  std::lock_guard port_lock(port_mutex_);
  const std::uint16_t wanted = slot.port.value_or(next_port_);
  std::uint16_t candidate = next_port_;
  while (!loopback_port_free(candidate)) {
    if (candidate == 65535) return fail(fmt::format("no free loopback port from {} up for the local model server", next_port_));
    ++candidate;
  }
  next_port_ = candidate == 65535 ? candidate : static_cast<std::uint16_t>(candidate + 1);
  slot.port = candidate;
  if (candidate != wanted) {
    log_line(fmt::format("port {} is in use by another program; slot {} now uses port {}", wanted, slot.id, candidate));
  }
  return {};
}

Status Residency::start_server(const ServerStart& start) {
  const std::uint32_t slot_id = start.slot_id;
  const std::uint64_t generation = start.generation;
  const std::uint16_t port = start.port;
  const std::string& model_path = start.model_path;
  const bool thinking = start.thinking;

  auto mark_error = [&](SlotFailure failure) {
    std::lock_guard lock(slots_mutex_);
    Resident* slot = find_locked(slot_id);
    if (slot && slot->generation == generation) {
      slot->child.reset();
      slot->generation = 0;
      slot->state = SlotState::Error;
      slot->failure = std::move(failure);
    }
  };

  auto command = serving_command(model_path, port, thinking);
  if (!command) {
    mark_error(SlotFailure{command.error(), std::nullopt, std::nullopt, false});
    return warm_failed_after_change(command.error());
  }
  log_line(fmt::format("tarnquiver residency: starting local model server for slot {}: {}", slot_id,
                       quoted_argv(command->command)));
  // The error output is kept (its end only), so a server that fails can say why.
  command->command.stderr_mode = process::Stdio::pipe();
  // What lets the next run tell this server from any other process on its pid.
  std::optional<std::string> mark;
  if (auto drawn = process::fresh_mark()) {
    mark = std::move(*drawn);
    command->command.set_env(std::string(process::kMarkVariable), *mark);
  }
  auto child = process::Child::spawn(command->command);
  if (!child) {
    const std::string message = fmt::format("failed to start local model server: {}", child.error());
    mark_error(SlotFailure{message, std::nullopt, std::nullopt, command->managed});
    persist();
    emit_changed();
    // Only the managed launcher is the MLX runtime's; a manifest's own program is not.
    if (command->managed) emit_mlx_repair(message);
    return fail(message);
  }
  auto output = OutputTail::start(child->take_stderr());
  const auto started = options_.now();
  ServerRecord record;
  record.slot_id = slot_id;
  record.pid = child->pid();
  record.start_time = start_time_of(*options_.processes, child->pid()).value_or(0);
  record.owner_pid = ::getpid();
  record.mark = std::move(mark);
  record.argv.push_back(command->command.program);
  for (const auto& a : command->command.args) record.argv.push_back(a);

  {
    std::unique_lock lock(slots_mutex_);
    Resident* slot = find_locked(slot_id);
    const bool current = slot && slot->generation == generation && !shut_down_;
    if (!current) {
      // Removed, cooled or shut down while the process started: it belongs to no slot.
      const bool removed = !slot;
      const bool down = shut_down_;
      lock.unlock();
      child->kill();
      child->wait();
      if (removed) return fail(slot_not_found(slot_id));
      if (down) return fail("residency is shut down");
      return {};
    }
    slot->child = std::make_shared<process::Child>(std::move(*child));
    slot->output = std::move(output);
    slot->managed = command->managed;
    slot->record = std::move(record);
    write_server_records_locked();
    // Reaped the moment it ends, whatever the slot's state, so no zombie waits for a cool.
    std::thread([reaped = slot->child] { reaped->wait(); }).detach();
  }
  watch_ready(start, started);
  return {};
}

void Residency::watch_ready(ServerStart start, Clock::time_point started) {
  std::weak_ptr<Residency> weak = weak_from_this();
  const ReadyOptions ready = options_.ready;
  options_.background([weak, start = std::move(start), started, ready] {
    const std::uint32_t slot_id = start.slot_id;
    const std::uint64_t generation = start.generation;
    const std::uint16_t port = start.port;
    // Before each probe: a start that is no longer the slot's own, or a process that has
    // already ended, needs no more waiting.
    auto check = [&]() -> std::optional<ReadyOutcome> {
      auto self = weak.lock();
      if (!self) return ReadyOutcome::abandoned;
      std::lock_guard lock(self->slots_mutex_);
      Resident* slot = self->find_locked(slot_id);
      if (!slot || slot->generation != generation || !slot->child) return ReadyOutcome::abandoned;
      if (slot->child->try_wait()) return ReadyOutcome::exited;
      return std::nullopt;
    };
    ReadyOutcome outcome = wait_ready(port, ready, check);
    // A server that ended has written all it will: let its last words arrive before they are
    // read (a grandchild holding the stream open costs at most the wait).
    if (outcome == ReadyOutcome::exited) {
      std::shared_ptr<OutputTail> output;
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->slots_mutex_);
        Resident* slot = self->find_locked(slot_id);
        if (slot && slot->generation == generation) output = slot->output;
      }
      if (output) output->wait_closed(std::chrono::seconds(1));
    }
    // An answer counts only from the slot's own server: its child still runs and its process
    // group holds the socket that listens on the port.
    if (outcome == ReadyOutcome::ready) {
      std::optional<pid_t> group;
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->slots_mutex_);
        Resident* slot = self->find_locked(slot_id);
        if (!slot || slot->generation != generation || !slot->child) {
          outcome = ReadyOutcome::abandoned;
        } else if (!slot->child->try_wait()) {
          group = slot->child->pid();
        }
      }
      if (outcome == ReadyOutcome::ready && !(group && port_served_by_group(port, *group))) {
        outcome = ReadyOutcome::foreign;
      }
    }
    if (auto self = weak.lock()) self->finish_ready(start, outcome, started);
  });
}

// Another program took the slot's port between the check and its server's bind (the server
// then ends with "address in use", or the other program answers in its place): the slot moves
// to the next free port, as it does for a port held when the warm begins, a few times at most.
std::optional<Residency::ServerStart> Residency::port_lost_locked(Resident& slot, const ServerStart& start,
                                                                  ReadyOutcome outcome) {
  if (outcome != ReadyOutcome::exited && outcome != ReadyOutcome::foreign) return std::nullopt;
  if (start.port_moves >= kMaxPortMoves || shut_down_) return std::nullopt;
  const std::optional<pid_t> group = slot.child ? std::optional<pid_t>(slot.child->pid()) : std::nullopt;
  if (loopback_port_free(start.port) || (group && port_served_by_group(start.port, *group))) return std::nullopt;
  // No free port left: the slot fails as it would have, on the port it has.
  if (!move_to_free_port_locked(slot)) return std::nullopt;
  stop_locked(slot);
  slot.state = SlotState::Loading;
  slot.failure.reset();
  slot.generation = ++next_generation_;
  ServerStart again = start;
  again.generation = slot.generation;
  again.port = *slot.port;
  ++again.port_moves;
  return again;
}

void Residency::finish_ready(const ServerStart& start, ReadyOutcome outcome, Clock::time_point started) {
  const std::uint32_t slot_id = start.slot_id;
  const std::uint64_t generation = start.generation;
  const std::uint16_t port = start.port;
  const std::string& model_id = start.model_id;
  const float mem_gb = start.mem_gb;
  const auto now = options_.now();
  const auto load_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<milliseconds>(now - started).count()));
  bool applied = false;
  bool managed = false;
  std::optional<SlotFailure> failure;
  std::optional<ServerStart> moved;
  ResidencySnapshot snap;
  {
    std::lock_guard lock(slots_mutex_);
    Resident* slot = find_locked(slot_id);
    // A result for an older start of this slot changes nothing: a newer child may be loading.
    if (slot && slot->generation == generation) {
      applied = true;
      managed = slot->managed;
      if (outcome == ReadyOutcome::ready) {
        slot->state = SlotState::Running;
        slot->load_ms = load_ms;
        slot->last_used = now;
      } else if (std::optional<ServerStart> again = port_lost_locked(*slot, start, outcome)) {
        moved = std::move(again);
      } else {
        SlotFailure f;
        f.reason = outcome == ReadyOutcome::exited    ? std::string("local model server exited before it became ready")
                   : outcome == ReadyOutcome::foreign ? fmt::format("local model server port {} is answered by another program", port)
                                                      : std::string(kNotReadyReason);
        f.mlx = slot->managed;
        // Read before the stop below: the exit of a server that ended by itself, and its words.
        if (outcome == ReadyOutcome::exited && slot->child) {
          if (auto st = slot->child->try_wait()) f.exit_status = st->describe();
        }
        if (slot->output) {
          if (auto words = slot->output->last_lines(); !words.empty()) f.output = std::move(words);
        }
        stop_locked(*slot);
        slot->state = SlotState::Error;
        slot->failure = f;
        failure = std::move(f);
      }
    }
    snap = snapshot_locked();
  }
  // A stale result was the cooling's or removal's business, which announced itself.
  if (!applied) return;
  emit_snapshot(snap);
  if (moved) {
    persist();
    (void)start_server(*moved);
    return;
  }
  if (outcome == ReadyOutcome::ready) {
    persist();
    std::shared_ptr<Db> db;
    {
      std::lock_guard lock(slots_mutex_);
      if (host_.db) db = host_.db();
    }
    if (db) {
      if (auto recorded = db->record_benchmark(model_id, std::nullopt, mem_gb, static_cast<std::int64_t>(load_ms));
          !recorded) {
        log_line(fmt::format("tarnquiver db: record_benchmark failed: {}", recorded.error()));
      }
    }
  } else {
    persist();
    if (failure) {
      log_line(fmt::format("tarnquiver residency: slot {} failed: {}{}", slot_id, failure->reason,
                           failure->exit_status ? fmt::format(" ({})", *failure->exit_status) : std::string()));
      // Only a server started through the managed launcher puts the MLX runtime in question.
      if (managed) emit_mlx_repair(failure->reason);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Restore and shutdown

Result<std::size_t> reconcile_orphaned_servers(const std::vector<ServerRecord>& records, ProcessTable& processes,
                                               const std::function<void(milliseconds)>& sleep) {
  if (records.empty()) return std::size_t{0};
  std::vector<std::unique_ptr<HeldProcess>> held;
  for (const auto& p : processes.list()) {
    for (const auto& r : records) {
      if (p.pid != r.pid || p.start_time != r.start_time) continue;
      // Still the child of the run that started it: that run is alive and owns it.
      if (p.ppid == r.owner_pid) continue;
      // The recorded arguments end the command line (an interpreter may stand before them).
      if (r.argv.empty() || p.cmdline.size() < r.argv.size() - 1) continue;
      if (!std::equal(r.argv.begin() + 1, r.argv.end(), p.cmdline.end() - (r.argv.size() - 1))) continue;
      // A process that only looks like the server (its start time can be read by anyone) is
      // never signalled: it must prove to be the one started.
      auto proved = processes.hold(r);
      if (!proved) {
        log_line(fmt::format("tarnquiver residency: left process {} alone: the model-server record names it, but {}",
                             p.pid, proved.error()));
        break;
      }
      held.push_back(std::move(*proved));
      break;
    }
  }
  if (held.empty()) return std::size_t{0};
  std::vector<HeldProcess*> waiting;
  for (auto& h : held) {
    h->signal(SIGTERM);
    waiting.push_back(h.get());
  }
  auto alive = wait_for_process_exit(waiting, sleep);
  if (!alive.empty()) {
    for (HeldProcess* h : alive) h->signal(SIGKILL);
    alive = wait_for_process_exit(alive, sleep);
  }
  if (!alive.empty()) {
    std::string ids;
    for (HeldProcess* h : alive) ids += (ids.empty() ? "" : ", ") + std::to_string(h->pid());
    return fail(fmt::format("refusing to restore model residency because orphaned server pid(s) {} did not exit", ids));
  }
  // Give the system time to reclaim their memory before models load again.
  sleep(std::chrono::seconds(2));
  return held.size();
}

void Residency::end_restore_window() { restore_place_.set_running(kOpen); }

boost::asio::awaitable<Status> Residency::restored(const tasks::CancelToken* leave) {
  // Waiting takes nothing of the place: it only opens once the restore is over.
  auto open = co_await restore_place_.wait({.leave = leave, .units = 0});
  if (!open) co_return fail(std::move(open).error());
  co_return Status{};
}

Status Residency::wait_restored() {
  std::promise<Result<admission::Pass>> given;
  auto open = given.get_future();
  restore_place_.enter([&given](Result<admission::Pass> pass) { given.set_value(std::move(pass)); }, {.units = 0});
  auto pass = open.get();
  if (!pass) return fail(std::move(pass).error());
  return {};
}

void Residency::restore() {
  restore_place_.set_running(0);
  struct EndWindow {
    Residency* self;
    ~EndWindow() { self->end_restore_window(); }
  } end_window{this};

  std::shared_ptr<Db> db;
  {
    std::lock_guard lock(slots_mutex_);
    if (host_.db) db = host_.db();
  }
  if (!db) return;
  auto rows = db->load_residency();
  if (!rows) return;

  // Servers an earlier run left behind are stopped even when it saved no slots.
  if (options_.server_records) {
    const auto records = read_server_records(*options_.server_records);
    auto reaped = reconcile_orphaned_servers(records, *options_.processes, options_.sleep);
    if (!reaped) {
      const std::string message = fmt::format("local model process reconciliation failed: {}", reaped.error());
      log_line(fmt::format("tarnquiver residency: {}", message));
      emit_mlx_repair(message);
      return;
    }
    if (*reaped > 0) {
      log_line(fmt::format("tarnquiver residency: reaped {} orphaned local model server(s) before restore", *reaped));
    }
    if (!records.empty()) {
      std::lock_guard lock(slots_mutex_);
      write_server_records_locked();
    }
  }
  if (rows->empty()) return;

  std::uint32_t max_id = 0;
  std::optional<std::uint16_t> max_port;
  for (const auto& r : *rows) {
    max_id = std::max(max_id, r.slot_id);
    if (r.port) max_port = std::max(max_port.value_or(0), *r.port);
  }
  {
    std::lock_guard lock(slots_mutex_);
    const auto now = options_.now();
    for (const auto& r : *rows) {
      auto slot = std::make_unique<Resident>();
      slot->id = r.slot_id;
      slot->model_id = r.model_id;
      slot->model_path = r.model_path;
      slot->mem_gb = r.mem_gb;
      slot->thinking = r.thinking;
      slot->port = r.port;
      slot->last_used = now;
      slots_.push_back(std::move(slot));
    }
    {
      std::lock_guard id_lock(id_mutex_);
      next_slot_id_ = max_id;
    }
    std::lock_guard port_lock(port_mutex_);
    next_port_ = max_port ? static_cast<std::uint16_t>(*max_port + 1) : options_.first_port;
  }

  for (const auto& r : *rows) {
    if (!r.warm) continue;
    if (r.mem_gb >= kHeavyGb) {
      log_line(fmt::format("tarnquiver residency: leaving heavy model {} stopped after restart; explicit warm required",
                           r.model_id.value_or("unknown")));
      continue;
    }
    (void)warm(r.slot_id);
  }
}

void Residency::shutdown() {
  {
    std::lock_guard lock(slots_mutex_);
    shut_down_ = true;
    for (auto& s : slots_) {
      if (s->child) {
        s->child->kill();
        s->child->wait();
        s->child.reset();
      }
      s->generation = 0;
      s->record.reset();
    }
    write_server_records_locked();
  }
  end_restore_window();
}

}  // namespace tq::residency
