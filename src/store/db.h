#pragma once

// The local store: one SQLite database, tarnquiver.db, in the application data directory, with
// one connection behind a mutex that every accessor holds for its whole call.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace tq {

namespace db {

// The store clock: the current UTC time of the process clock (core/time, replaceable in tests)
// as "%Y-%m-%dT%H:%M:%SZ", whole seconds.
std::string now_iso();

// Default of `runtime_backend` for rows recorded before the conversation runtime existed.
inline constexpr std::string_view kLegacyBackend = "legacy-runner";
// The version written into every chat run row.
inline constexpr std::string_view kAppVersion = TQ_VERSION;

// Settings under this prefix are approvals that let an agent spend money: only the window's
// `set_setting` writes them, and every setter an outside caller reaches must refuse them.
inline constexpr std::string_view kAgentStartApprovalPrefix = "training.agent_start_approval.";
inline bool is_window_only_setting(std::string_view key) { return key.starts_with(kAgentStartApprovalPrefix); }
inline std::string agent_start_approval_key(std::string_view plan_id) {
  return std::string(kAgentStartApprovalPrefix) + std::string(plan_id);
}

}  // namespace db

class Db {
 public:
  // Opens (creating when missing) tarnquiver.db in the directory and brings it to the current
  // schema. Runs at every start. `first_settings` are written only into a file built by this
  // call, with its schema: a first start then pays no commit of its own for them.
  using Setting = std::pair<std::string, std::string>;
  static Result<std::shared_ptr<Db>> open(const std::filesystem::path& app_data_dir,
                                          std::span<const Setting> first_settings = {});

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  struct Locked {
    std::unique_lock<std::mutex> lock;
    sqlite::Connection& conn;
  };
  // The connection, locked for as long as the returned value lives.
  Locked conn();

  // A read-only connection of the caller's own, for listings that grow with the stored rows:
  // reading them does not make the other store calls wait, since WAL lets readers work beside
  // the writer. The connection goes back to a small pool when the value is destroyed.
  class Reading {
   public:
    Reading(Reading&& other) noexcept : db_(std::exchange(other.db_, nullptr)), conn_(std::move(other.conn_)) {}
    Reading& operator=(Reading&&) = delete;
    ~Reading();
    sqlite::Connection& conn() { return conn_; }

   private:
    friend class Db;
    Reading(Db* db, sqlite::Connection conn) : db_(db), conn_(std::move(conn)) {}
    Db* db_;
    sqlite::Connection conn_;
  };
  Result<Reading> reading();

  // Every local benchmark row, newest first, handed to `each` one at a time as it is read.
  Status each_benchmark(const std::function<void(const db::BenchRow&)>& each);

  // Settings.
  std::optional<std::string> setting_get(std::string_view key);
  Status setting_set(std::string_view key, std::string_view value);

  // Residency and local benchmarks.
  Result<std::vector<PersistedSlot>> load_residency();
  Status save_residency(std::span<const PersistedSlot> slots);
  Result<std::vector<db::BenchRow>> list_benchmarks();
  Status record_benchmark(std::string_view model, std::optional<float> tok_per_sec, float mem_gb,
                          std::optional<std::int64_t> load_ms);

  // Training threads.
  Status save_training_thread(std::string_view thread_id, std::string_view title,
                              std::string_view artifact_root, std::string_view workload_json,
                              std::string_view flow_json, std::string_view status);
  Result<std::optional<db::TrainingThreadRow>> training_thread(std::string_view thread_id);
  Result<std::vector<db::TrainingThreadSummaryRow>> list_training_threads(std::uint32_t limit);
  Result<bool> archive_training_thread(std::string_view thread_id);
  Result<std::uint64_t> reconcile_stale_training_threads(std::int64_t hours);
  // Every distinct non-empty artifact root of the saved threads, archived ones included.
  Result<std::vector<std::string>> training_artifact_roots();

  // Chat runs.
  Status record_chat_run(const db::ChatRunInput& input);
  Result<std::vector<db::ChatRunRow>> list_chat_runs(std::uint32_t limit);
  Result<std::vector<db::ChatRunRow>> list_chat_runs_for_session(std::string_view session_id,
                                                                 std::uint32_t limit);

  // Fusion benchmark results and route decisions.
  Status record_fusion_benchmark(const db::FusionBenchmarkInput& input);
  Result<std::vector<db::FusionBenchmarkRow>> list_fusion_benchmarks(std::uint32_t limit);
  Status record_fusion_route_decision(const db::FusionRouteDecisionInput& input);
  Result<std::vector<db::FusionRouteDecisionRow>> list_fusion_route_decisions(std::uint32_t limit);

  // Sidekick telemetry.
  Status record_sidekick_event(std::string_view session_id, std::string_view mode,
                               std::string_view stage, std::string_view detail);
  Result<std::vector<db::SidekickEventRow>> list_sidekick_events(std::uint32_t limit);
  Result<std::vector<db::SidekickRunRow>> list_sidekick_runs(std::uint32_t limit);
  Status set_sidekick_run_feedback(std::int64_t id, std::optional<bool> accepted);
  Result<std::vector<db::SidekickDecisionRow>> list_sidekick_decisions(std::uint32_t limit);
  Result<std::vector<db::SidekickSessionSummaryRow>> list_sidekick_session_summaries(
      std::uint32_t limit);

  // Supervisor feedback.
  Status record_supervisor_feedback(const db::SupervisorFeedbackInput& input);
  Result<std::vector<db::SupervisorFeedbackRow>> list_supervisor_feedback();
  Result<std::vector<db::SupervisorFeedbackRow>> list_supervisor_feedback_for_session(
      std::string_view session_id);

  // Custom evaluations.
  Status insert_custom_eval(const db::CustomEvalInput& input);
  Result<bool> delete_custom_eval(std::string_view eval_id);
  Result<std::optional<db::CustomEvalRow>> get_custom_eval(std::string_view eval_id);
  Result<std::vector<db::CustomEvalRow>> list_custom_evals();
  Result<std::vector<db::CustomEvalExampleRow>> list_custom_eval_examples(std::string_view eval_id);

  // Chat sessions.
  Status save_active_chat_session(std::string_view session_id, std::string_view schema,
                                  std::string_view messages);
  Result<std::optional<db::ChatSessionRow>> chat_session(std::string_view session_id,
                                                         std::string_view schema);
  Result<std::optional<db::ChatSessionRow>> latest_chat_session(std::string_view schema);
  Result<std::vector<db::ChatSessionSummaryRow>> list_chat_sessions(std::string_view schema,
                                                                    std::uint32_t limit,
                                                                    bool archived);
  Result<bool> archive_chat_session(std::string_view session_id, std::string_view schema);
  Result<bool> restore_chat_session(std::string_view session_id, std::string_view schema);
  Result<std::uint64_t> archive_all_chat_sessions(std::string_view schema);

 private:
  Db(std::filesystem::path dir, sqlite::Connection conn)
      : data_dir_(std::move(dir)), conn_(std::move(conn)) {}

  const std::filesystem::path data_dir_;
  std::mutex conn_mutex_;  // guards conn_: SQLite is opened without its own mutex
  sqlite::Connection conn_;
  std::mutex readers_mutex_;  // guards readers_, the idle read connections
  std::vector<sqlite::Connection> readers_;
};

}  // namespace tq
