// Oracle runs that must end with the application. Each run in progress is noted twice: in this
// process, so the exit sequence can stop its agent, remove its MCP configuration and mark its
// task; and in a small file under ~/.tarnquiver/oracle-runs, so that a run the application never
// saw to its end (the process was killed) is ended at the next start-up. That start-up acts only
// on what the note proves to be the run's own: the agent by the mark in its environment, the
// files by where they lie and which file the run noted.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/files.h"
#include "core/process/process_proof.h"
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

// Whether the path lies below this home (HOME), the one whose notes folder holds the note. The
// noted path is written canonically, so a lexical comparison of whole components is enough; the
// file is then reached with no link at any step.
bool inside_own_home(const fs::path& path) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return false;
  std::error_code ec;
  const fs::path own = fs::weakly_canonical(home, ec);
  if (ec) return false;
  auto p = path.begin();
  for (auto h = own.begin(); h != own.end(); ++h, ++p) {
    if (h->empty()) continue;  // the empty name after a final "/"
    if (p == path.end() || *p != *h) return false;
  }
  return p != path.end();
}

// The home of another desktop that lies inside this one on the way to `path`: a folder below
// HOME, above the file, that holds a ".tarnquiver" of its own. A record under it is that desktop's,
// whoever noted it here.
std::optional<fs::path> nested_home(const fs::path& path) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  std::error_code ec;
  const fs::path own = fs::weakly_canonical(home, ec);
  if (ec) return std::nullopt;
  const fs::path below = path.lexically_relative(own);
  fs::path at = own;
  for (auto p = below.begin(); p != below.end() && std::next(p) != below.end(); ++p) {
    at /= *p;
    struct stat st {};
    if (::lstat((at / ".tarnquiver").c_str(), &st) == 0) return at;
  }
  return std::nullopt;
}

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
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

// What a note says of one file the run made: its path (with no link in it, as the run saw it)
// and which file stood there.
struct NotedFile {
  fs::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

NotedFile note_file(const fs::path& path) {
  NotedFile out;
  std::error_code ec;
  out.path = fs::weakly_canonical(path, ec);
  if (ec) out.path = path;
  struct stat st {};
  if (::lstat(out.path.c_str(), &st) == 0) {
    out.device = st.st_dev;
    out.inode = st.st_ino;
  }
  return out;
}

// The file a note names, opened where the note says the run made it: its folder reached with no
// link at any step, the file itself no link, a regular file of ours with no other name, and the
// very file the run noted. Empty with the reason when it is not that file.
struct OwnFile {
  files::Root folder;
  std::string name;
  process::Fd fd;
};

constexpr std::string_view kGone = "it is no longer there";

Result<OwnFile> open_own_file(const NotedFile& noted) {
  if (!noted.path.is_absolute() || !noted.path.has_filename()) return fail("its path is not a full path");
  auto folder = files::open_unlinked_folder(noted.path.parent_path());
  if (!folder && folder.error().fault == files::OpenFault::missing) return fail(std::string(kGone));
  if (!folder && folder.error().fault == files::OpenFault::link) return fail("a symbolic link stands on its path");
  if (!folder) return fail(fmt::format("its folder cannot be opened: {}", folder.error().cause()));
  const std::string name = noted.path.filename().string();
  process::Fd fd(::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd && errno == ENOENT) return fail(std::string(kGone));
  if (!fd) return fail(errno == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  if (st.st_uid != ::geteuid()) return fail("it belongs to another user");
  if (st.st_nlink != 1) return fail("it has other names (a hard link)");
  if (st.st_dev != noted.device || st.st_ino != noted.inode) return fail("it is not the file the run noted");
  return OwnFile{std::move(*folder), name, std::move(fd)};
}

bool is_missing(const Result<OwnFile>& opened) { return !opened && opened.error() == kGone; }

// What a start-up did with one file a note names, for its line in the log; empty: nothing to do
// (the file is gone).
using Done = Result<std::string>;

// The MCP configuration a run made: named as the adapter names it, in this home's run notes
// folder (where the note itself lies), and the file the run noted. A configuration in a folder
// others share (the system's temporary folder) may be another run's, so none is removed there.
Done remove_noted_config(const NotedFile& noted) {
  const std::string name = noted.path.filename().string();
  const std::string_view prefix = "tarnquiver-oracle-mcp-";
  const auto notes = notes_dir();
  std::error_code ec;
  if (!notes || noted.path.parent_path() != fs::weakly_canonical(*notes, ec) || ec || !name.starts_with(prefix) ||
      !name.ends_with(".json") ||
      !is_uuid_text(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 5))) {
    return fail("it is not a configuration file in this home's oracle-runs folder");
  }
  auto own = open_own_file(noted);
  if (is_missing(own)) return std::string();
  if (!own) return fail(own.error());
  if (::unlinkat(own->folder.fd(), own->name.c_str(), 0) != 0) return fail(std::string(std::strerror(errno)));
  return std::string("removed it");
}

// The task a run was started on: "{task_id}.json" in an "oracle-tasks" folder of this home (not of
// another desktop's home inside it), the file the run noted, still "running" under this task id.
// It is replaced through a new file in its own folder, never written in place.
Done fail_noted_task(const NotedFile& noted, std::string_view task_id) {
  if (noted.path.filename() != fmt::format("{}.json", task_id) || noted.path.parent_path().filename() != "oracle-tasks") {
    return fail("it is not this run's task file in an oracle-tasks folder");
  }
  // Another home's task is another home's run: a note acts only inside its own home.
  if (!inside_own_home(noted.path)) return fail("it lies outside this home");
  if (const auto other = nested_home(noted.path)) {
    return fail(fmt::format("it lies in another desktop's home ({} holds a .tarnquiver of its own)",
                            text::debug_quote(text::from_utf8_lossy(other->native()))));
  }
  auto own = open_own_file(noted);
  if (is_missing(own)) return std::string();
  if (!own) return fail(own.error());
  struct stat st {};
  (void)::fstat(own->fd.get(), &st);
  auto text = files::RegularFile(std::move(own->fd), st).read_all(files::kMaxRecordBytes);
  if (!text) return fail(text.error().cause());
  auto task = json::parse(*text);
  if (!task || !task->is_object()) return fail("it is not a task");
  const auto text_at = [&](const char* key) {
    auto v = task->find(key);
    return v != task->end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  if (text_at("schema_version") != kTaskSchema || text_at("task_id") != task_id) return fail("it is not this run's task");
  if (text_at("status") != "running") return fail(fmt::format("its run has ended already ({})", text_at("status")));
  (*task)["failure"] = std::string(kInterruptedRun);
  (*task)["status"] = "failed";
  std::string bytes = json::write_pretty(*task);
  bytes += '\n';
  const std::string temp = fmt::format(".oracle-task.tmp-{}-{}", ::getpid(), gen_task_id());
  process::Fd out(::openat(own->folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(std::string(std::strerror(errno)));
  auto written = process::write_all(out, bytes);
  if (written && ::fsync(out.get()) != 0) written = fail(std::string(std::strerror(errno)));
  out.reset();
  if (written && ::renameat(own->folder.fd(), temp.c_str(), own->folder.fd(), own->name.c_str()) != 0) {
    written = fail(std::string(std::strerror(errno)));
  }
  if (!written) {
    ::unlinkat(own->folder.fd(), temp.c_str(), 0);
    return fail(written.error());
  }
  return std::string("marked it failed");
}

json::Value noted_json(const NotedFile& noted) {
  return json::Value{{"path", text::from_utf8_lossy(noted.path.native())}, {"device", noted.device}, {"inode", noted.inode}};
}

NotedFile noted_from(const json::Value& note, const char* key) {
  NotedFile out;
  auto v = note.find(key);
  if (v == note.end() || !v->is_object()) return out;
  const auto number = [&](const char* member) -> std::uint64_t {
    auto m = v->find(member);
    return m != v->end() && m->is_number_unsigned() ? m->get<std::uint64_t>() : 0;
  };
  if (auto path = v->find("path"); path != v->end() && path->is_string()) out.path = path->get<std::string>();
  out.device = number("device");
  out.inode = number("inode");
  return out;
}

}  // namespace

fs::path oracle_config_dir() {
  if (auto dir = notes_dir(); dir && files::create_private_directories(*dir)) return *dir;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

RunNote::RunNote(const fs::path& task_path, std::string_view task_id, const std::optional<McpConfigGuard>& config)
    : task_path_(task_path) {
  if (config) config_path_ = config->path();
  if (auto dir = notes_dir()) note_path_ = *dir / fmt::format("{}.json", task_id);
  // Without randomness the agent carries no mark, and a later start-up never signals it (it dies
  // with this process all the same).
  mark_ = process::fresh_mark().value_or("");
  noted_ = json::Value::object();
  noted_["task"] = noted_json(note_file(task_path_));
  if (!config_path_.empty()) noted_["config"] = noted_json(note_file(config_path_));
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
  json::Value note = noted_;
  note["app_pid"] = static_cast<std::uint64_t>(::getpid());
  note["app_started"] = process::start_ticks(::getpid()).value_or(0);
  note["agent_pid"] = agent ? static_cast<std::uint64_t>(agent->pid()) : 0;
  note["agent_started"] = agent ? process::start_ticks(agent->pid()).value_or(0) : 0;
  note["agent_mark"] = mark_;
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
    const std::string task_id = path.stem().string();
    if (path.extension() != ".json" || !is_uuid_text(task_id)) continue;
    auto text = files::read_regular(path, files::kMaxRecordBytes, files::FinalLink::refuse);
    auto note = text ? json::parse(*text) : fail(std::string("unreadable"));
    std::error_code gone;
    const std::string note_name = path.filename().string();
    if (!note || !note->is_object()) {
      log_line(fmt::format("tarnquiver oracle: the run note {} cannot be read; removed it", note_name));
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
    const auto app = static_cast<pid_t>(number("app_pid"));
    if (app > 0 && process::start_ticks(app) == number("app_started")) {
      log_line(fmt::format("tarnquiver oracle: the run note {} is the run of a running instance (pid {}); left alone",
                           note_name, app));
      continue;
    }

    const auto said = [&](std::string_view what, const Done& done) {
      if (!done) {
        log_line(fmt::format("tarnquiver oracle: the run note {} names {}; left alone: {}", note_name, what, done.error()));
      } else if (!done->empty()) {
        log_line(fmt::format("tarnquiver oracle: the run note {} names {}; {}", note_name, what, *done));
      }
    };
    // The agent is signalled only when it proves to be the one the run started.
    if (const auto agent = static_cast<pid_t>(number("agent_pid")); agent > 0) {
      if (auto held = process::Held::open(agent)) {
        const std::string why = held->disproof(number("agent_started"), text_at("agent_mark"));
        if (why.empty()) {
          held->signal_group(SIGKILL);
          said(fmt::format("process {}", agent), std::string("ended it: it carries the run's mark"));
        } else if (held->exists()) {
          said(fmt::format("process {}", agent), fail(why));
        }
      }
    }
    if (const NotedFile config = noted_from(*note, "config"); !config.path.empty()) {
      said(text::debug_quote(text::from_utf8_lossy(config.path.native())), remove_noted_config(config));
    }
    if (const NotedFile task = noted_from(*note, "task"); !task.path.empty()) {
      said(text::debug_quote(text::from_utf8_lossy(task.path.native())), fail_noted_task(task, task_id));
    }
    // An earlier version's note names its files by path alone, which proves nothing.
    for (const std::string_view kind : {"config", "task"}) {
      const std::string named = text_at(fmt::format("{}_path", kind).c_str());
      if (!named.empty() && !note->contains(kind)) {
        said(text::debug_quote(named), fail("the note is an earlier version's and carries no proof that the run made it"));
      }
    }
    fs::remove(path, gone);
    ++ended;
  }
  return ended;
}

}  // namespace tq::oracle_dispatch
