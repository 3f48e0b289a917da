// Oracle runs that must end with the application. Each run in progress is noted twice: in this
// process, so the exit sequence can stop its agent, remove its MCP configuration and mark its
// task; and in a small file under ~/.tarnquiver/oracle-runs, so that a run the application never
// saw to its end (the process was killed) is ended at the next start-up.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/files.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "evals/oracle_dispatch.h"

namespace tq::oracle_dispatch {

namespace fs = std::filesystem;

namespace {

struct LiveRun {
  process::Child* agent = nullptr;
  bool interrupted = false;
  fs::path task_path;
  fs::path config_path;
  fs::path note_path;
};

// Never destroyed: the exit sequence may read it while other threads still run.
struct LiveRuns {
  std::mutex runs_mutex;  // guards runs and next
  std::map<std::uint64_t, LiveRun> runs;
  std::uint64_t next = 0;
};
LiveRuns& live_runs() {
  static auto* runs = new LiveRuns;
  return *runs;
}

std::optional<fs::path> notes_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / ".tarnquiver" / "oracle-runs";
}

// The start time of a process in clock ticks since boot (field 22 of /proc/{pid}/stat), so a
// reused process id is not taken for the process that was noted.
std::optional<std::uint64_t> start_ticks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

bool same_process_alive(pid_t pid, std::uint64_t started) {
  if (pid <= 0) return false;
  const auto now = start_ticks(pid);
  return now && *now == started;
}

Status write_note(const fs::path& path, const json::Value& note) {
  TQ_CHECK(files::create_private_directories(path.parent_path()));
  return write_json_atomic(path, note);
}

// Marks the task failed unless it already ended; the message says why.
void mark_interrupted(const fs::path& task_path) {
  auto text = files::read_regular(task_path, files::kMaxRecordBytes);
  if (!text) return;
  auto task = json::parse(*text);
  if (!task || !task->is_object()) return;
  auto status = task->find("status");
  if (status == task->end() || *status != "running") return;
  (*task)["failure"] = std::string(kInterruptedRun);
  (void)set_task_status(*task, task_path, "failed");
}

}  // namespace

RunNote::RunNote(const fs::path& task_path, std::string_view task_id, const std::optional<McpConfigGuard>& config)
    : task_path_(task_path) {
  if (config) config_path_ = config->path();
  if (auto dir = notes_dir()) note_path_ = *dir / fmt::format("{}.json", task_id);
  auto& live = live_runs();
  {
    std::lock_guard lock(live.runs_mutex);
    id_ = ++live.next;
    live.runs[id_] = LiveRun{nullptr, false, task_path_, config_path_, note_path_};
  }
  // Noted before the agent starts, so a configuration file is never left unrecorded.
  write(nullptr);
}

void RunNote::started(process::Child& agent) {
  {
    auto& live = live_runs();
    std::lock_guard lock(live.runs_mutex);
    live.runs[id_].agent = &agent;
  }
  write(&agent);
}

void RunNote::forget_agent() {
  auto& live = live_runs();
  std::lock_guard lock(live.runs_mutex);
  if (auto it = live.runs.find(id_); it != live.runs.end()) it->second.agent = nullptr;
}

bool RunNote::interrupted() const {
  auto& live = live_runs();
  std::lock_guard lock(live.runs_mutex);
  auto it = live.runs.find(id_);
  return it != live.runs.end() && it->second.interrupted;
}

void RunNote::write(process::Child* agent) const {
  if (note_path_.empty()) return;
  json::Value note = json::Value::object();
  note["task_path"] = text::from_utf8_lossy(task_path_.native());
  note["config_path"] = text::from_utf8_lossy(config_path_.native());
  note["app_pid"] = static_cast<std::uint64_t>(::getpid());
  note["app_started"] = start_ticks(::getpid()).value_or(0);
  note["agent_pid"] = agent ? static_cast<std::uint64_t>(agent->pid()) : 0;
  note["agent_started"] = agent ? start_ticks(agent->pid()).value_or(0) : 0;
  (void)write_note(note_path_, note);
}

RunNote::~RunNote() {
  {
    auto& live = live_runs();
    std::lock_guard lock(live.runs_mutex);
    live.runs.erase(id_);
  }
  if (note_path_.empty()) return;
  std::error_code ec;
  fs::remove(note_path_, ec);
}

void end_runs_at_exit() {
  auto& live = live_runs();
  std::lock_guard lock(live.runs_mutex);
  for (auto& [id, run] : live.runs) {
    // The runner clears `agent` before its Child goes, and a reaped Child signals nothing.
    run.interrupted = true;
    if (run.agent) run.agent->signal_group(SIGKILL);
    std::error_code ec;
    if (!run.config_path.empty()) fs::remove(run.config_path, ec);
    mark_interrupted(run.task_path);
    if (!run.note_path.empty()) fs::remove(run.note_path, ec);
  }
}

std::size_t recover_interrupted_runs() {
  const auto dir = notes_dir();
  if (!dir) return 0;
  std::error_code ec;
  std::size_t ended = 0;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (path.extension() != ".json") continue;
    auto text = files::read_regular(path, files::kMaxRecordBytes);
    auto note = text ? json::parse(*text) : fail(std::string("unreadable"));
    std::error_code gone;
    if (!note || !note->is_object()) {
      fs::remove(path, gone);
      continue;
    }
    const auto number = [&](const char* key) -> std::uint64_t {
      auto v = note->find(key);
      return v != note->end() && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
    };
    const auto text_at = [&](const char* key) -> std::string {
      auto v = note->find(key);
      return v != note->end() && v->is_string() ? v->get<std::string>() : std::string();
    };
    // Another instance's run, still in its hands.
    if (same_process_alive(static_cast<pid_t>(number("app_pid")), number("app_started"))) continue;
    const auto agent = static_cast<pid_t>(number("agent_pid"));
    if (same_process_alive(agent, number("agent_started"))) ::kill(-agent, SIGKILL);
    if (auto config = text_at("config_path"); !config.empty()) fs::remove(config, gone);
    if (auto task = text_at("task_path"); !task.empty()) mark_interrupted(task);
    fs::remove(path, gone);
    ++ended;
  }
  return ended;
}

}  // namespace tq::oracle_dispatch
