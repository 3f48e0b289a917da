#include "traces/explore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/admission.h"
#include "core/http/http_client.h"
#include "core/json/json.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "models/residency.h"
#include "shell/bin.h"
#include "shell/sidecar.h"
#include "traces/temp_ledger.h"

namespace tq::explore {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxRows = 10000;
// A value larger than this fails its row instead of being copied into the answer.
constexpr std::size_t kMaxArtifactBytes = std::size_t{64} << 20;
// The whole answer of a SQLite query, brackets and commas included; the query worker holds it.
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxErrorBody = 2000;
constexpr std::string_view kNoModel = "no local model is serving \u2014 start a local model first (Models pane)";
constexpr std::string_view kQuerySettings =
    "/?database=scarvane&default_format=JSONEachRow&max_memory_usage=2000000000&max_threads=4"
    "&max_execution_time=30";

std::mutex endpoints_mutex;  // guards current_endpoints
Endpoints current_endpoints;

// Jobs whose stage must not outlive the process; never destroyed (an exit handler reads it).
struct LiveJobs {
  std::mutex jobs_mutex;  // guards jobs
  std::vector<std::weak_ptr<ScanJob::Shared>> jobs;
};
LiveJobs& live_jobs() {
  static auto* jobs = new LiveJobs;
  return *jobs;
}

void kill_stages_at_exit() {
  auto& live = live_jobs();
  std::lock_guard lock(live.jobs_mutex);
  for (auto& weak : live.jobs) {
    if (auto shared = weak.lock()) {
      std::lock_guard job_lock(shared->job_mutex);
      if (shared->inner.child) shared->inner.child->kill();
    }
  }
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string secs(std::chrono::milliseconds limit) { return process::timed_out_message(limit); }

// Ends a stage's child for good: its group is killed and it is reaped.
void stop_child(std::optional<process::Child>& child) {
  if (!child) return;
  child->kill();
  (void)child->wait();
  child.reset();
}

std::string build_scan_status(const std::optional<std::string>& error, bool running, std::int64_t sessions,
                              const std::optional<std::string>& stage) {
  json::Ordered out = json::Ordered::object();
  out["error"] = error ? json::Ordered(*error) : json::Ordered(nullptr);
  out["running"] = running;
  out["scannedSessions"] = sessions;
  out["stage"] = stage ? json::Ordered(*stage) : json::Ordered(nullptr);
  return json::write(out);
}

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------------------------
// SQLite, through the query worker

constexpr std::string_view kWorker = "tarnquiver-explore-query";
// The scan status counts with a short lock wait of its own: it must keep answering while a stage
// or a query holds the database.
constexpr auto kCountBusy = 1s;
// The worker's exit status for a statement that gave way at the total of temporary disk.
constexpr int kGaveWay = 3;

// Only the one beside the running executable (the application, installed or in its build tree):
// a path fixed at build time may hold anything on the machine it is installed on.
Result<fs::path> worker_program() {
  if (auto program = bin::sibling_program(kWorker, std::nullopt)) return *program;
  return fail(fmt::format("{} is missing beside the application", kWorker));
}

// The count of temporary disk the running workers share (temp_ledger.h): a memory file made once
// and never given back, like the application it serves. It also keeps the queries that may write
// temporary files in the order their work began, and names the oldest one running as the keeper.
class TempLedger {
 public:
  static Result<TempLedger*> get() {
    static TempLedger* ledger = new TempLedger;
    if (!ledger->shared_) return fail(ledger->error_);
    return ledger;
  }
  int fd() const { return fd_.get(); }

  // A counter for one worker, emptied and given back once the worker has ended. None when every
  // counter is in use: the worker then may not write temporary files. A worker of a query with an
  // age keeps its space while that query is the oldest.
  class Slot {
   public:
    Slot(TempLedger* ledger, Age::Entry* age) : ledger_(ledger), age_(age), index_(ledger->take(age)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (index_) ledger_->release(*index_, age_);
    }
    std::optional<std::size_t> index() const { return index_; }

   private:
    TempLedger* ledger_;
    Age::Entry* age_;
    std::optional<std::size_t> index_;
  };

  // A query's age: it queues for the keeper's place as its work first starts, and holds the place
  // once every query before it has ended. Running then, its worker keeps its space from now on;
  // waiting to start over after it gave way, it is told to start.
  std::shared_ptr<Age::Entry> enter() {
    auto age = std::make_shared<Age::Entry>();
    keeper_.enter(
        [this, age](Result<admission::Pass> pass) {
          if (!pass) return;  // the query ended first
          std::function<void()> ready;
          {
            std::lock_guard lock(mutex_);
            if (age->ended.cancelled()) return;  // the place goes on to the next one
            age->keeps = std::move(*pass);
            if (age->slot) shared_->keeper.store(*age->slot + 1);
            ready = std::exchange(age->ready, nullptr);
          }
          if (ready) ready();
        },
        {.leave = &age->ended});
    return age;
  }
  // The query has ended: it leaves the line, or gives the place to the next one.
  void leave(const std::shared_ptr<Age::Entry>& age) {
    age->ended.cancel();
    admission::Pass keeps;
    {
      std::lock_guard lock(mutex_);
      keeps = std::move(age->keeps);
      age->ready = nullptr;
    }
  }
  void when_oldest(const std::shared_ptr<Age::Entry>& age, std::function<void()> ready) {
    {
      std::lock_guard lock(mutex_);
      if (!age->keeps.held()) {
        age->ready = std::move(ready);
        return;
      }
    }
    ready();
  }

 private:
  TempLedger() {
    fd_ = process::Fd(::memfd_create("tarnquiver-explore-temp", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd_ || ::ftruncate(fd_.get(), static_cast<off_t>(temp_ledger::kBytes)) != 0) {
      error_ = fmt::format("the count of temporary disk could not be made: {}", std::strerror(errno));
      return;
    }
    // A worker cannot shrink it under the application (a read past its end would kill us).
    ::fcntl(fd_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    void* mapped = ::mmap(nullptr, temp_ledger::kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (mapped == MAP_FAILED) {
      error_ = fmt::format("the count of temporary disk could not be mapped: {}", std::strerror(errno));
      return;
    }
    shared_ = static_cast<temp_ledger::Ledger*>(mapped);
  }

  std::optional<std::size_t> take(Age::Entry* age) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < temp_ledger::kSlots; ++i) {
      if (used_[i]) continue;
      used_[i] = true;
      shared_->held[i].store(0);
      shared_->give_way[i].store(0);
      if (age) {
        age->slot = i;
        if (age->keeps.held()) shared_->keeper.store(i + 1);
      }
      return i;
    }
    return std::nullopt;
  }
  // The worker has ended, so nothing writes to its counter any more, and its files (which have
  // no name) are gone with it.
  void release(std::size_t index, Age::Entry* age) {
    std::lock_guard lock(mutex_);
    if (shared_->keeper.load() == index + 1) shared_->keeper.store(0);
    if (age) age->slot.reset();
    shared_->held[index].store(0);
    shared_->give_way[index].store(0);
    used_[index] = false;
  }
  process::Fd fd_;
  temp_ledger::Ledger* shared_ = nullptr;
  std::string error_;
  std::mutex mutex_;  // guards used_, the ages' slots, passes and waiters, and the keeper's name
  std::array<bool, temp_ledger::kSlots> used_{};
  // One query at a time keeps its space at the total: the oldest still running or waiting to
  // start over, in the order their work first began.
  admission::Place keeper_{"temporary disk of explore queries", 1};
};

// The request the worker reads: "busyMs maxRows heapBytes tempQuery tempTotal slot count\n"
// (slot: its counter of temporary disk, or "-" for none), then the statement and each parameter
// as "<length>\n<bytes>".
std::string worker_request(const std::string& sql, const std::vector<std::string>& params,
                           std::chrono::milliseconds busy, std::optional<std::size_t> slot) {
  const Endpoints e = endpoints();
  std::string out = fmt::format("{} {} {} {} {} {} {}\n", busy.count(), kMaxRows,
                                e.sqlite_heap_bytes, e.sqlite_temp_bytes, e.sqlite_temp_total,
                                slot ? std::to_string(*slot) : std::string("-"), params.size());
  out += fmt::format("{}\n", sql.size());
  out += sql;
  for (const auto& p : params) {
    out += fmt::format("{}\n", p.size());
    out += p;
  }
  return out;
}

// Runs one statement in a worker process of its own, killed with its group when `stop` fires:
// whatever the statement does (one endless function call included), its work, its locks and its
// memory end with the process. Nothing when the statement gave way at the total of temporary
// disk: its files are gone with its worker, and it may start over once its query is the oldest
// (`age`; a query without one never keeps its space).
Attempt run_in_worker(const fs::path& path, const std::string& sql, const std::vector<std::string>& params,
                      std::chrono::milliseconds busy, Age::Entry* age, const tasks::CancelToken& stop) {
  const std::string shown = path.string();
  auto program = worker_program();
  if (!program) return fail(fmt::format("open {}: {}", shown, program.error()));
  process::Command cmd(program->string());
  cmd.arg(path.parent_path().string()).arg(path.filename().string()).arg(std::to_string(::getpid()));
  process::RunOptions options;
  options.timeout = process::kUntilCancelled;
  options.cancel = stop;
  auto ledger = TempLedger::get();
  if (!ledger) return fail(fmt::format("open {}: {}", shown, ledger.error()));
  cmd.pass_fd = (*ledger)->fd();
  // Declared before the run, so the counter is emptied only once the worker has been reaped.
  const TempLedger::Slot slot(*ledger, age);
  options.stdin_data = worker_request(sql, params, busy, slot.index());
  // The worker never writes more than the cap; one byte more shows that it did.
  options.capture_limit = kMaxAnswerBytes + 1;
  options.kill_grace = 0ms;
  options.pipe_linger = 100ms;
  auto out = process::run(std::move(cmd), options);
  if (!out) return fail(fmt::format("open {}: the query worker could not start: {}", shown, out.error()));
  const auto& status = out->status;
  if (out->cancelled) return fail(stopped_text());
  if (status.success() && !out->out_truncated) return std::move(out->out);
  if (status.kind == process::ExitStatus::Kind::exited && status.code == kGaveWay) return std::nullopt;
  if (status.kind == process::ExitStatus::Kind::exited && status.code == 1 && !out->err.empty()) {
    std::string message = std::move(out->err);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return fail(text::from_utf8_lossy(message));
  }
  return fail(fmt::format("row: the query worker ended with {}", status.describe()));
}

// ---------------------------------------------------------------------------------------------
// Files

Result<std::optional<std::string>> read_no_follow(const fs::path& root, const fs::path& relative) {
  const fs::path path = root / relative;
  auto failed = [&path](std::string_view why) { return fail(fmt::format("read {}: {}", path.string(), why)); };
  // No link is followed at any step below the explore folder, nor is the folder itself one, and
  // nothing blocks on a pipe put where a file belongs.
  auto bytes = files::read_beneath(root, relative, kMaxArtifactBytes);
  if (!bytes && bytes.error().missing()) return std::optional<std::string>();
  if (!bytes && bytes.error().fault == files::OpenFault::too_large) return failed("file is larger than 64 MiB");
  if (!bytes) return failed(bytes.error().cause());
  if (!text::is_valid_utf8(*bytes)) return failed("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

Endpoints endpoints() {
  std::lock_guard lock(endpoints_mutex);
  return current_endpoints;
}

void set_endpoints(Endpoints e) {
  std::lock_guard lock(endpoints_mutex);
  current_endpoints = std::move(e);
}

ScanJob::ScanJob() : shared_(std::make_shared<Shared>()) {
  static const bool hooked = [] { return std::atexit(kill_stages_at_exit) == 0; }();
  (void)hooked;
  auto& live = live_jobs();
  std::lock_guard lock(live.jobs_mutex);
  std::erase_if(live.jobs, [](const auto& weak) { return weak.expired(); });
  live.jobs.push_back(shared_);
}

Result<fs::path> explore_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return fail("could not resolve home directory");
  return fs::path(home) / ".tarnquiver" / "explore";
}

Result<std::string> model_url(const residency::ResidencySnapshot& snapshot) {
  std::optional<std::uint16_t> lowest;
  for (const auto& slot : snapshot.slots) {
    if (slot.state != residency::SlotState::Running || !slot.port) continue;
    if (!lowest || *slot.port < *lowest) lowest = slot.port;
  }
  if (!lowest) return fail(std::string(kNoModel));
  return fmt::format("http://127.0.0.1:{}/v1/chat/completions", *lowest);
}

Result<std::string> scan_start(const ScanJob& job, const residency::Residency& residency,
                               std::optional<std::uint32_t> limit) {
  // The residency lock is taken and released before the job's.
  const auto url = TQ_TRY(model_url(residency.snapshot()));
  return scan_start_with_url(job, url, limit);
}

Result<std::string> scan_start_with_url(const ScanJob& job, const std::string& url,
                                        std::optional<std::uint32_t> limit) {
  std::vector<std::string> args = {"--llm-url", url};
  if (limit) {
    args.push_back("--limit");
    args.push_back(std::to_string(*limit));
  }
  auto& shared = job.shared();
  {
    // Held while the child starts, so a cancel cannot come between starting and recording it.
    std::lock_guard lock(shared.job_mutex);
    auto& inner = shared.inner;
    if (inner.running) return fail("a scan is already running");
    auto child = TQ_TRY(spawn_stage("scan", args));
    inner.running = true;
    inner.cancelled = false;
    inner.error.reset();
    inner.stage = "scan";
    inner.child = std::move(child);
    inner.stage_started = std::chrono::steady_clock::now();
  }
  try {
    std::thread([job, url] {
      auto outcome = run_scan_pipeline(job, url);
      auto& shared = job.shared();
      std::lock_guard lock(shared.job_mutex);
      auto& inner = shared.inner;
      inner.running = false;
      inner.stage.reset();
      stop_child(inner.child);
      if (!outcome && !inner.cancelled) inner.error = std::move(outcome).error();
    }).detach();
  } catch (const std::system_error& e) {
    // Without its thread nobody would ever wait for the stage: stop it and leave the job idle.
    std::lock_guard lock(shared.job_mutex);
    auto& inner = shared.inner;
    stop_child(inner.child);
    inner.running = false;
    inner.stage.reset();
    inner.error = fmt::format("scan thread failed to start: {}", e.what());
    return fail(*inner.error);
  }
  return std::string("started");
}

void scan_cancel(const ScanJob& job) {
  auto& shared = job.shared();
  std::lock_guard lock(shared.job_mutex);
  auto& inner = shared.inner;
  if (!inner.running) return;
  inner.cancelled = true;
  inner.error.reset();
  if (inner.child) inner.child->kill();
}

Result<std::string> scan_status(const ScanJob& job, const tasks::CancelToken& stop) {
  std::optional<std::string> stage;
  std::optional<std::string> error;
  bool running = false;
  {
    auto& shared = job.shared();
    std::lock_guard lock(shared.job_mutex);
    stage = shared.inner.stage;
    error = shared.inner.error;
    running = shared.inner.running;
  }
  const auto dir = TQ_TRY(explore_dir());
  return build_scan_status(error, running, scanned_sessions_count(dir / "scan.sqlite", stop), stage);
}

Result<process::Child> spawn_stage(std::string_view stage, const std::vector<std::string>& args) {
  process::Command cmd = bin::command("tarnquiver");
  cmd.arg("explore").arg(std::string(stage));
  for (const auto& a : args) cmd.arg(a);
  cmd.stdin_mode = process::Stdio::null();
  cmd.stdout_mode = process::Stdio::null();
  cmd.stderr_mode = process::Stdio::null();
  auto child = process::Child::spawn(cmd);
  if (!child) return fail(fmt::format("spawn `tarnquiver explore {}`: {}", stage, child.error()));
  return std::move(*child);
}

Result<bool> wait_stage(const ScanJob& job, std::string_view stage) {
  auto& shared = job.shared();
  const Endpoints limits = endpoints();
  for (;;) {
    std::this_thread::sleep_for(limits.poll);
    std::lock_guard lock(shared.job_mutex);
    auto& inner = shared.inner;
    if (inner.cancelled) {
      stop_child(inner.child);
      return false;
    }
    if (!inner.child) return false;
    auto status = inner.child->try_wait();
    if (!status) {
      if (std::chrono::steady_clock::now() - inner.stage_started < limits.stage_limit) continue;
      stop_child(inner.child);
      return fail(fmt::format("`tarnquiver explore {}` wait failed: {}", stage, secs(limits.stage_limit)));
    }
    inner.child.reset();
    if (status->success()) return true;
    return fail(fmt::format("`tarnquiver explore {}` exited with {}", stage, status->describe()));
  }
}

Status run_scan_pipeline(const ScanJob& job, const std::string& url) {
  if (!TQ_TRY(wait_stage(job, "scan"))) return {};
  struct Next {
    std::string_view stage;
    std::vector<std::string> args;
  };
  const Next stages[] = {{"cluster", {"--llm-url", url}}, {"languages", {}}, {"commits", {}}};
  auto& shared = job.shared();
  for (const auto& next : stages) {
    {
      std::lock_guard lock(shared.job_mutex);
      auto& inner = shared.inner;
      if (inner.cancelled) return {};
      auto child = TQ_TRY(spawn_stage(next.stage, next.args));
      inner.stage = std::string(next.stage);
      inner.child = std::move(child);
      inner.stage_started = std::chrono::steady_clock::now();
    }
    if (!TQ_TRY(wait_stage(job, next.stage))) return {};
  }
  return {};
}

std::int64_t scanned_sessions_count(const fs::path& scan_db, const tasks::CancelToken& stop) {
  if (!file_exists(scan_db)) return 0;
  // Without an age: a count writes no temporary files, and one that had to would answer 0.
  auto attempt = run_in_worker(scan_db, "SELECT COUNT(*) AS n FROM session_scan", {}, kCountBusy, nullptr, stop);
  if (!attempt || !*attempt) return 0;
  const auto& answer = *attempt;
  auto rows = json::parse(*answer);
  if (!rows || !rows->is_array() || rows->size() != 1) return 0;
  const auto& n = (*rows)[0]["n"];
  return n.is_number_integer() ? n.get<std::int64_t>() : 0;
}

Result<std::string> status_snapshot() {
  const Endpoints e = endpoints();
  bool clickhouse_up = false;
  {
    http_client::Settings settings;
    settings.total_timeout = 2s;
    settings.follow_redirects = false;
    auto answer = http_client::Client(settings).send(http_client::Request::get(e.clickhouse + "/ping"));
    clickhouse_up = answer && answer->ok() && text::trim(answer->body) == "Ok.";
  }
  scarvane::Monitor monitor;
  monitor.port = e.monitor_port;
  const bool up = scarvane::monitor_up(monitor);
  const bool installed = up || scarvane::binary_installed();
  const auto dir = TQ_TRY(explore_dir());
  json::Ordered out = json::Ordered::object();
  out["clickhouseUp"] = clickhouse_up;
  out["dataDir"] = text::from_utf8_lossy(dir.string());
  out["hasCommits"] = file_exists(dir / "commits.sqlite");
  out["hasLangs"] = file_exists(dir / "langs.sqlite");
  out["hasScan"] = file_exists(dir / "scan.sqlite");
  out["scarvaneInstalled"] = installed;
  out["scarvaneUp"] = up;
  return json::write(out);
}

Result<std::optional<fs::path>> sqlite_target(std::string_view db, const std::string& sql) {
  if (db != "scan" && db != "commits" && db != "langs") return fail(fmt::format("unknown explore db: {}", db));
  if (!upper_ascii(text::trim_start(sql)).starts_with("SELECT")) return fail("only SELECT queries are allowed");
  const auto path = TQ_TRY(explore_dir()) / fmt::format("{}.sqlite", db);
  if (!file_exists(path)) return std::optional<fs::path>();
  return std::optional<fs::path>(path);
}

Result<std::string> query_sqlite(std::string_view db, const std::string& sql, const std::vector<std::string>& params,
                                 const tasks::CancelToken& stop) {
  const auto path = TQ_TRY(sqlite_target(db, sql));
  if (!path) return std::string("[]");
  return run_sqlite_query(*path, sql, params, stop);
}

Attempt attempt_sqlite(Age& age, const fs::path& path, const std::string& sql, const std::vector<std::string>& params,
                       const tasks::CancelToken& stop) {
  if (stop.cancelled()) return fail(stopped_text());
  return run_in_worker(path, sql, params, endpoints().sqlite_busy, age.entry().get(), stop);
}

Result<std::string> run_sqlite_query(const fs::path& path, const std::string& sql, const std::vector<std::string>& params,
                                     const tasks::CancelToken& stop) {
  Age age;
  for (;;) {
    auto attempt = attempt_sqlite(age, path, sql, params, stop);
    if (attempt) return std::move(*attempt);
    // Its turn to start over, or its caller gone, whichever comes first.
    struct Turn {
      std::once_flag once;
      std::promise<void> come;
    };
    auto turn = std::make_shared<Turn>();
    auto ready = turn->come.get_future();
    auto wake = [turn] { std::call_once(turn->once, [&turn] { turn->come.set_value(); }); };
    const auto gone = stop.on_cancel(wake);
    age.when_oldest(wake);
    ready.wait();
  }
}

std::string stopped_text() { return "row: stopped: the caller went away before the statement ended"; }

Age::Age() {
  if (auto ledger = TempLedger::get()) entry_ = (*ledger)->enter();
}

Age::~Age() {
  if (entry_) (*TempLedger::get())->leave(entry_);
}

void Age::when_oldest(std::function<void()> ready) {
  if (!entry_) return ready();
  (*TempLedger::get())->when_oldest(entry_, std::move(ready));
}


bool is_lock_timeout(std::string_view message) {
  // The query worker's own words for a lock wait that ran out, after "prepare: " or "row: ".
  const auto at = message.find("database is busy: ");
  return at != std::string_view::npos && at <= 9 &&
         message.find(" stayed locked by another program for ", at) != std::string_view::npos;
}

std::string busy_wait_text() {
  return process::timed_out_message(endpoints().sqlite_busy).substr(std::string_view("timed out after ").size());
}

bool is_read_only_clickhouse(std::string_view sql) {
  const std::string head = upper_ascii(text::trim_start(sql));
  for (std::string_view keyword : {"SELECT", "SHOW", "DESCRIBE", "DESC", "WITH"}) {
    if (!std::string_view(head).starts_with(keyword)) continue;
    if (head.size() == keyword.size() || !is_word_char(head[keyword.size()])) return true;
  }
  return false;
}

Result<std::string> run_clickhouse_query(std::string_view sql) {
  // Blanks between trailing semicolons go too, so a text of only blanks and semicolons is empty.
  std::string_view statement = text::trim(sql);
  while (statement.ends_with(';')) statement = text::trim(statement.substr(0, statement.size() - 1));
  if (statement.empty()) return fail("empty query");
  if (!is_read_only_clickhouse(statement)) return fail("only SELECT/SHOW/DESCRIBE/WITH queries are allowed");

  const Endpoints e = endpoints();
  // readonly=1 comes after the fixed settings: the store then refuses writes, setting changes
  // and table functions that reach out, whatever the statement says.
  const std::string url = e.clickhouse + std::string(kQuerySettings) + "&readonly=1";
  http_client::Settings settings;
  settings.total_timeout = 35s;
  settings.follow_redirects = false;
  settings.max_body_bytes = kMaxArtifactBytes;
  const http_client::Client client(settings);
  auto request = http_client::Request::get(url).with_method("POST");
  request.text_body(fmt::format("{} FORMAT JSONEachRow", statement), "text/plain; charset=utf-8");
  auto stream = client.open(request);
  if (!stream) return fail(fmt::format("clickhouse request failed: {}", stream.error()));
  auto body = stream->read_all();
  if (!body) return fail(fmt::format("clickhouse response read failed: {}", body.error()));
  std::string answer = text::from_utf8_lossy(*body);
  if (stream->ok()) return answer;
  const int status = stream->status();
  const auto phrase = http_client::reason_phrase(status);
  const std::string shown = phrase ? fmt::format("{} {}", status, *phrase) : std::to_string(status);
  return fail(fmt::format("clickhouse error ({}): {}", shown, text::truncate_bytes(answer, kMaxErrorBody)));
}

Result<std::optional<std::string>> read_artifact_json(std::string_view kind, std::string_view name) {
  if (kind != "evals" && kind != "benchmarks") return fail(fmt::format("unknown explore json kind: {}", kind));
  const std::string clean = sanitize_artifact_name(name);
  if (clean.find_first_not_of('.') == std::string::npos) return fail("invalid artifact name");
  return read_no_follow(TQ_TRY(explore_dir()), fs::path(std::string(kind)) / fmt::format("{}.json", clean));
}

}  // namespace tq::explore

namespace tq {

std::string sanitize_artifact_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tq
