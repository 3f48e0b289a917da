#pragma once

// Trace exploration: the scan job that runs the command-line tool's four explore stages one
// after another, and the read-only ways into what they leave behind (the explore databases, the
// JSON artifacts) and into the trace tool's ClickHouse store.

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

#include "core/admission.h"
#include "core/process/process.h"
#include "core/result.h"
#include "core/tasks.h"

namespace tq::shell {
class App;
}  // namespace tq::shell

namespace tq::residency {
class Residency;
struct ResidencySnapshot;
}  // namespace tq::residency

namespace tq::explore {

// The outside addresses and limits, so tests can use ephemeral ports and short waits.
struct Endpoints {
  std::string clickhouse = "http://127.0.0.1:8123";
  std::uint16_t monitor_port = 8080;
  // Between two checks of a running stage.
  std::chrono::milliseconds poll{400};
  // A stage that runs longer is killed.
  std::chrono::milliseconds stage_limit = std::chrono::hours(4);
  // How long a query waits for a lock that a scan stage holds on the database ("database is
  // busy" after that). A statement itself has no time limit: it runs while its caller is there.
  std::chrono::milliseconds sqlite_busy = std::chrono::seconds(5);
  // SQLite's working memory in the worker, and the temporary files its sorts, groups and
  // DISTINCT spill to (files without a name, gone with the worker).
  std::uint64_t sqlite_heap_bytes = std::uint64_t{256} << 20;
  std::uint64_t sqlite_temp_bytes = std::uint64_t{2} << 30;
  // What the temporary files of every query running at once may hold together, counted as
  // they are written: a query that writes none takes none of it.
  std::uint64_t sqlite_temp_total = std::uint64_t{4} << 30;
};
Endpoints endpoints();
void set_endpoints(Endpoints endpoints);

struct ScanJobInner {
  std::optional<std::string> stage;
  std::optional<std::string> error;
  std::optional<process::Child> child;
  std::chrono::steady_clock::time_point stage_started{};
  bool running = false;
  bool cancelled = false;
};

// The one scan of this process. Copies share the same state, so the scan thread holds its own.
class ScanJob {
 public:
  ScanJob();

  struct Shared {
    std::mutex job_mutex;  // guards inner; never held while sleeping or waiting on a stage
    ScanJobInner inner;
  };
  Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Registers the one empty scan job of the application (a start-up step).
void register_scan_job(shell::App& app);

// ~/.tarnquiver/explore; "could not resolve home directory" without HOME. Creates nothing.
Result<std::filesystem::path> explore_dir();

// "http://127.0.0.1:{port}/v1/chat/completions" of the lowest port among the running slots.
Result<std::string> model_url(const residency::ResidencySnapshot& snapshot);

Result<std::string> scan_start(const ScanJob& job, const residency::Residency& residency,
                               std::optional<std::uint32_t> limit);
// The start once the model is chosen.
Result<std::string> scan_start_with_url(const ScanJob& job, const std::string& model_url,
                                        std::optional<std::uint32_t> limit);
void scan_cancel(const ScanJob& job);
// Compact JSON {error, running, scannedSessions, stage}. Blocks on the session count, which
// `stop` ends (0 sessions then).
Result<std::string> scan_status(const ScanJob& job, const tasks::CancelToken& stop = {});

Result<process::Child> spawn_stage(std::string_view stage, const std::vector<std::string>& args);
// True when the stage's child ended successfully; false when cancelled or without a child.
Result<bool> wait_stage(const ScanJob& job, std::string_view stage);
Status run_scan_pipeline(const ScanJob& job, const std::string& model_url);
// 0 when the count fails, or when `stop` ends it first: the count has no clock of its own, so a
// table that needs long to count (or a view that never ends) is bounded by its caller.
std::int64_t scanned_sessions_count(const std::filesystem::path& scan_db, const tasks::CancelToken& stop = {});

// Compact JSON of the explore status. Blocks on the probes.
Result<std::string> status_snapshot();
// A query's age among those that may write temporary files: taken when its work first starts and
// held until it has ended, answered or failed. When their files together would pass the total of
// temporary disk, the oldest query running keeps its space and takes what the others give back;
// any other gives way, its files gone with its worker, and starts over once it is the oldest
// (traces/temp_ledger.h). So at every moment one writer goes on.
class Age {
 public:
  Age();
  ~Age();
  Age(const Age&) = delete;
  Age& operator=(const Age&) = delete;

  // Calls `ready` once no older query is left: at once when none is, else on the thread on which
  // the last older one ends.
  void when_oldest(std::function<void()> ready);

  struct Entry {
    std::optional<std::size_t> slot;  // its worker's counter while one runs
    admission::Pass keeps;             // held once no older query is left
    std::function<void()> ready;       // told then, when it waits to start over
    tasks::CancelToken ended;          // takes it out of the line when it ends first
  };
  const std::shared_ptr<Entry>& entry() const { return entry_; }

 private:
  std::shared_ptr<Entry> entry_;  // none when the count of temporary disk could not be made
};

// What one run of a statement gave: its answer or failure; nothing when it gave way at the total
// of temporary disk, to start over once its query is the oldest.
using Attempt = std::optional<Result<std::string>>;

// The database file a query on `db` reads, once the name and the statement pass the rules; none
// when the file does not exist yet (the answer is then "[]").
Result<std::optional<std::filesystem::path>> sqlite_target(std::string_view db, const std::string& sql);
// JSON array text of at most 10,000 rows and 64 MiB; "[]" when the database file does not exist
// yet. The statement runs in a worker process (tarnquiver-explore-query, beside the application)
// with its own memory and temporary-space limits and no time limit: it runs as long as its caller
// is there. `stop` (the caller gone, a cancel) kills the worker and its group at once, which ends
// the work and lets go of its locks whatever it is doing. One that gives way at the total of
// temporary disk starts over when it is the oldest, blocking meanwhile.
Result<std::string> query_sqlite(std::string_view db, const std::string& sql, const std::vector<std::string>& params,
                                 const tasks::CancelToken& stop = {});
Result<std::string> run_sqlite_query(const std::filesystem::path& path, const std::string& sql,
                                     const std::vector<std::string>& params, const tasks::CancelToken& stop = {});
// One run of the statement for the query of `age`, stopped by `stop`.
Attempt attempt_sqlite(Age& age, const std::filesystem::path& path, const std::string& sql,
                       const std::vector<std::string>& params, const tasks::CancelToken& stop = {});
// The answer of a statement whose caller went away while it ran.
std::string stopped_text();
// Whether a query's message says that its database stayed locked past the lock wait, and that
// wait as the message states it ("5 s").
bool is_lock_timeout(std::string_view message);
std::string busy_wait_text();
// The JSONEachRow text that ClickHouse answered.
Result<std::string> run_clickhouse_query(std::string_view sql);
bool is_read_only_clickhouse(std::string_view sql);
// `kind` is "evals" or "benchmarks"; none when the file does not exist.
Result<std::optional<std::string>> read_artifact_json(std::string_view kind, std::string_view name);

}  // namespace tq::explore

namespace tq {
// Keeps the ASCII letters, digits, "-", "." and "_" of `name`, in order.
std::string sanitize_artifact_name(std::string_view name);
}  // namespace tq
