#include "core/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "core/process/child_watch.h"
#include "core/process/process_share.h"
#include "core/safe_open.h"

extern char** environ;

namespace tq::process {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 64 * 1024;

std::string errno_text(int err) { return std::strerror(err); }

int poll_timeout(Clock::time_point until) {
  auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

Fd make_eventfd() { return Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

// A started program begins with no signal blocked and every one at its default: what we block or
// ignore (SIGPIPE) must not leak into it. `flags` adds how it is grouped.
void fresh_signals(posix_spawnattr_t& attr, short flags) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
}

void wake(const Fd& fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
}

void set_nonblocking(const Fd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// Whether a process of group `pgid` is still running. A killed member stays a zombie until the
// process that inherited it reaps it; it runs no more, so it does not count.
bool group_has_running_member(pid_t pgid) {
  if (::kill(-pgid, 0) < 0 && errno == ESRCH) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = ::open((it->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    std::string_view stat(buf, static_cast<std::size_t>(n));
    // "pid (comm) state ppid pgrp ...": the name may hold anything, so read after its ')'.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    std::string_view rest = stat.substr(close + 3);
    long ppid = 0, group = 0;
    if (std::sscanf(std::string(rest).c_str(), " %ld %ld", &ppid, &group) != 2) continue;
    if (group == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Keeps descriptors handed to a child above 2, so that the dup2 onto 0, 1 or 2 never
// meets a descriptor that is already in place (which would keep its close-on-exec flag).
Result<Fd> above_stdio(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(errno_text(errno));
  return Fd(moved);
}

// Reads what is available into `sink`, keeping at most `limit` bytes. False at end or error.
bool read_into(const Fd& fd, std::string& sink, std::size_t limit, bool& truncated) {
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      auto take = std::min<std::size_t>(n, limit - std::min(limit, sink.size()));
      sink.append(buf, take);
      if (take < static_cast<std::size_t>(n)) truncated = true;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Like read_into, handing what was read to `take`.
bool read_to(const Fd& fd, const std::function<void(std::string_view)>& take) {
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      take(std::string_view(buf, static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

namespace {

// Children being started, and whether the process has begun to end: a child spawned and not yet
// watched would outlive an exit that came between, so the exit waits for those, and none starts
// after it. Never destroyed: threads may still start children while the process ends.
struct Starts {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t under_way = 0;
  bool ended = false;
};
Starts& starts = *new Starts();

class StartUnderWay {
 public:
  StartUnderWay() {
    std::lock_guard lock(starts.mutex);
    ok_ = !starts.ended;
    if (ok_) ++starts.under_way;
  }
  ~StartUnderWay() {
    if (!ok_) return;
    std::lock_guard lock(starts.mutex);
    --starts.under_way;
    starts.done.notify_all();
  }
  StartUnderWay(const StartUnderWay&) = delete;
  StartUnderWay& operator=(const StartUnderWay&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace

void end_starts() {
  std::unique_lock lock(starts.mutex);
  starts.ended = true;
  // A start is quick once it has its place; a bound keeps a stuck one from holding the exit.
  starts.done.wait_for(lock, std::chrono::seconds(5), [] { return starts.under_way == 0; });
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Status check_safe_argument(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    bool c1 = c == 0xC2 && i + 1 < value.size() &&
              static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(value[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return fail("refusing argument with control characters");
  }
  if (value.starts_with("-")) {
    return fail(fmt::format("refusing argument that begins with \"-\": {}", value));
  }
  return {};
}

std::string timed_out_message(milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("timed out after {} s", limit.count() / 1000);
  return fmt::format("timed out after {} s", static_cast<double>(limit.count()) / 1000.0);
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status write_all(const Fd& fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd.get(), POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return fail(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Places

namespace {

std::mutex share_rule_mutex;  // guards share_rule
// Never destroyed: children may start and end on background threads while the process ends.
ShareRule& share_rule = *new ShareRule();

const admission::Place* share_of(const Command& cmd) {
  ShareRule rule;
  {
    std::lock_guard lock(share_rule_mutex);
    rule = share_rule;
  }
  return rule ? rule(cmd) : nullptr;
}

// This thread waits: the start is already on a thread of its own (a caller outside the place's
// lane), and nothing else runs on it meanwhile.
admission::Pass take_place(const admission::Place& place) {
  if (auto pass = place.try_enter()) return std::move(*pass);
  std::promise<Result<admission::Pass>> given;
  auto pass = given.get_future();
  place.enter([&given](Result<admission::Pass> p) { given.set_value(std::move(p)); });
  auto got = pass.get();
  // A place that nobody ever closes answers every caller that stays with its pass.
  return got ? std::move(*got) : admission::Pass();
}

}  // namespace

void set_share_rule(ShareRule rule) {
  std::lock_guard lock(share_rule_mutex);
  share_rule = std::move(rule);
}

// ---------------------------------------------------------------------------------------------
// Command

Command Command::from_argv(const std::vector<std::string>& argv) {
  Command cmd;
  if (argv.empty()) return cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  return cmd;
}

std::vector<std::string> Command::environment() const {
  std::vector<std::string> out;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  if (!clear_env) {
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  }
  for (const auto& [name, value] : env) {
    std::erase_if(out, [&](const std::string& entry) { return name_of(entry) == name; });
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::optional<std::string> Command::env_value(std::string_view name) const {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  if (clear_env) return std::nullopt;
  std::string key(name);
  if (const char* v = ::getenv(key.c_str())) return std::string(v);
  return std::nullopt;
}

Result<std::string> find_program(const Command& cmd) {
  const std::string& name = cmd.program;
  if (name.empty()) return fail(errno_text(ENOENT));
  if (name.find('/') != std::string::npos) return name;

  // With no PATH at all, exec's own default applies.
  std::string path = cmd.env_value("PATH").value_or("/bin:/usr/bin");
  bool denied = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    // Relative candidates are resolved in the child's working directory, as exec will.
    std::string candidate = dir.empty() ? "./" + name : dir + "/" + name;
    std::filesystem::path where = candidate;
    if (where.is_relative() && cmd.cwd) where = *cmd.cwd / where;
    struct stat st {};
    if (::stat(where.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(where.c_str(), X_OK) == 0) return candidate;
      denied = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(errno_text(denied ? EACCES : ENOENT));
}

// ---------------------------------------------------------------------------------------------
// ExitStatus

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.kind = Kind::exited;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.kind = Kind::signaled;
    s.code = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

std::string ExitStatus::describe() const {
  switch (kind) {
    case Kind::exited:
      return fmt::format("exit status: {}", code);
    case Kind::signaled: {
      const char* abbrev = ::sigabbrev_np(code);
      std::string text = abbrev ? fmt::format("signal: {} (SIG{})", code, abbrev)
                                : fmt::format("signal: {}", code);
      if (core_dumped) text += " (core dumped)";
      return text;
    }
    case Kind::unknown:
      break;
  }
  return "exit status: unknown";
}

const std::optional<std::filesystem::path>& watcher_program() {
  static const std::optional<std::filesystem::path> found = [] () -> std::optional<std::filesystem::path> {
    constexpr std::string_view kName = "tarnquiver-child-watch";
    std::vector<std::filesystem::path> candidates;
    std::error_code ec;
    if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) {
      candidates.push_back(exe.parent_path() / kName);
    }
    for (const auto& candidate : candidates) {
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR)) return candidate;
    }
    return std::nullopt;
  }();
  return found;
}

// ---------------------------------------------------------------------------------------------
// Child

// A process that kills a child's group when we end without saying goodbye. It reads a pipe
// whose only write end is ours: first the child's id, then one byte once the child has been
// reaped. The end of the pipe before that byte means this process is gone (the kernel closes
// our end whatever killed us), and the watcher kills the group.
class Watcher {
 public:
  Watcher() = default;
  Watcher(Watcher&& other) noexcept : pid_(std::exchange(other.pid_, -1)), pipe_(std::move(other.pipe_)) {}
  Watcher& operator=(Watcher&& other) noexcept {
    if (this != &other) {
      release();
      pid_ = std::exchange(other.pid_, -1);
      pipe_ = std::move(other.pipe_);
    }
    return *this;
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() { release(); }

  static Result<Watcher> start() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0) return fail(errno_text(errno));
    Fd read_end(p[0]), write_end(p[1]);
    pid_t pid = spawn_program(read_end);
    if (pid < 0) {
      // Without the program (a copy of the back end outside its build or installation), a fork
      // of this process does the same work.
      pid = ::fork();
      if (pid < 0) return fail(errno_text(errno));
      if (pid == 0) watch(read_end.get());  // never returns
    }
    Watcher watcher;
    watcher.pid_ = pid;
    watcher.pipe_ = std::move(write_end);
    return watcher;
  }

  // Names the child to watch.
  Status arm(pid_t child) {
    return write_all(pipe_, std::string_view(reinterpret_cast<const char*>(&child), sizeof child));
  }

  // The child has been reaped (or never started): the watcher leaves without killing anything.
  void release() {
    if (pid_ < 0) return;
    if (pipe_) static_cast<void>(::write(pipe_.get(), "x", 1));
    pipe_.reset();
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  // The forked copy of a process with other threads, whose locks it inherits held: only plain
  // system calls from here on.
  [[noreturn]] static void watch(int fd) {
    // A session of its own, so a terminal's signals to our group leave it standing.
    ::setsid();
    if (fd > 0) ::close_range(0, static_cast<unsigned>(fd - 1), 0);
    ::close_range(static_cast<unsigned>(fd + 1), ~0U, 0);
    child_watch::watch(fd);
    ::_exit(0);
  }

  // The watcher program in a session of its own (a terminal's signals to our group leave it
  // standing), reading the pipe on its standard input; -1 when it cannot be started.
  static pid_t spawn_program(const Fd& read_end) {
    const auto& program = watcher_program();
    if (!program) return -1;
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_adddup2(&actions, read_end.get(), 0);
    ::posix_spawn_file_actions_adddup2(&actions, null.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, null.get(), 2);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    fresh_signals(attr, POSIX_SPAWN_SETSID);
    std::string path = program->string();
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
  }

  pid_t pid_ = -1;
  Fd pipe_;
};

struct Child::State {
  pid_t pid = -1;
  Fd pidfd;  // readable once the child has ended; kept open until the state goes
  Fd in, out, err;
  bool detached = false;    // the handle was let go: reaped in the background
  bool keep_group = false;  // what the leader leaves running outlives it

  // Guards `status` and every signal and reap: a signal is only sent before the reap, so it can
  // never reach another process that has taken over the id.
  std::mutex mutex;
  std::optional<ExitStatus> status;

  // The watcher of a child that dies with us, and our end of the pipe it reads.
  Watcher watcher;
  // The child's place, given back once it is reaped.
  admission::Pass place;

  ~State() { watcher.release(); }

  bool reap_locked() {
    if (status) return true;
    const bool clear_group = !keep_group && leader_ended();
    // Until the leader is reaped its id names the group and cannot be taken by another
    // process, so the group is killed first: what the child left running ends with it.
    if (clear_group) ::kill(-pid, SIGKILL);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      status = ExitStatus::from_wait_status(st);
      if (clear_group) await_group_end();
    } else if (r < 0) {
      status = ExitStatus{};  // reaped elsewhere: the status is lost
    }
    if (status) {
      watcher.release();
      place.release();
    }
    return status.has_value();
  }

  // True when the leader has ended and waits to be reaped.
  bool leader_ended() const {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r == 0 && info.si_pid == pid;
  }

  // The killed members are reaped by whoever inherited them; waits (briefly) until none of
  // them runs any more, so that the call returns with its whole group gone.
  void await_group_end() const {
    const auto until = Clock::now() + std::chrono::seconds(2);
    milliseconds step(1);
    while (group_has_running_member(pid) && Clock::now() < until) {
      std::this_thread::sleep_for(step);
      step = std::min(step * 2, milliseconds(20));
    }
  }

  // Waits up to `timeout` for the child to end, without reaping it. True when it has ended.
  bool ended_within(milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    milliseconds step(1);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (status) return true;
      }
      siginfo_t info{};
      int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r < 0 && errno != EINTR) return true;  // nothing left to wait for
      if (r == 0 && info.si_pid == pid) return true;
      if (Clock::now() >= until) return false;
      if (pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        ::poll(&p, 1, poll_timeout(until));
      } else {
        // No process descriptor on this kernel: poll with a growing step.
        std::this_thread::sleep_for(std::min<milliseconds>(
            step, std::chrono::ceil<milliseconds>(until - Clock::now())));
        step = std::min(step * 2, milliseconds(20));
      }
    }
  }

  void signal_group_locked(int sig) {
    if (status) return;
    if (::kill(-pid, sig) < 0 && errno == ESRCH) ::kill(pid, sig);
  }
};

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_ || state_->detached) return;
  signal_group(SIGKILL);
  wait();
}

pid_t Child::pid() const { return state_->pid; }
Fd Child::take_stdin() { return std::move(state_->in); }
Fd Child::take_stdout() { return std::move(state_->out); }
Fd Child::take_stderr() { return std::move(state_->err); }

std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (state_->reap_locked()) return state_->status;
  return std::nullopt;
}

std::optional<ExitStatus> Child::wait_for(milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (auto st = try_wait()) return st;
    auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    state_->ended_within(left);
  }
}

ExitStatus Child::wait() {
  for (;;) {
    if (auto st = wait_for(std::chrono::hours(1))) return *st;
  }
}

void Child::kill() { signal_group(SIGKILL); }

void Child::signal_group(int sig) {
  std::lock_guard lock(state_->mutex);
  state_->signal_group_locked(sig);
}

ExitStatus Child::terminate(milliseconds grace) {
  signal_group(SIGTERM);
  state_->ended_within(grace);
  // The leader is not reaped yet, so its id still names the group: whatever of the group
  // outlived it (a grandchild holding our pipes) goes too.
  signal_group(SIGKILL);
  return wait();
}

void Child::detach() && {
  auto state = std::move(state_);
  {
    std::lock_guard lock(state->mutex);
    state->detached = true;
    state->keep_group = true;
  }
  std::thread([state] {
    Child reaper(state);
    reaper.wait();
    reaper.state_.reset();
  }).detach();
}

void Child::reap_in_background(Clock::time_point deadline, milliseconds grace) && {
  std::thread([child = std::move(*this), deadline, grace]() mutable {
    if (deadline == Clock::time_point::max()) {
      child.wait();
      return;
    }
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (!child.wait_for(std::max(left, milliseconds(0)))) child.terminate(grace);
  }).detach();
}

Result<Child> Child::spawn(const Command& cmd) {
  ignore_sigpipe();
  // An argument reaches the program as a C string: a NUL would end it early, so the program
  // would run with another value than the one asked for.
  for (const auto& arg : cmd.args) {
    if (arg.find('\0') != std::string::npos) return fail("an argument holds a NUL character, which no program can receive");
  }
  const std::string path = TQ_TRY(find_program(cmd));

  // The ends handed to the child, and ours.
  Fd child_end[3];
  Fd ours[3];
  const Stdio* modes[3] = {&cmd.stdin_mode, &cmd.stdout_mode, &cmd.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    const Stdio& mode = *modes[i];
    switch (mode.kind) {
      case Stdio::Kind::inherit:
        continue;
      case Stdio::Kind::null:
        child_end[i] = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!child_end[i]) return fail(fmt::format("/dev/null: {}", errno_text(errno)));
        break;
      case Stdio::Kind::pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) < 0) return fail(errno_text(errno));
        Fd read_end(p[0]), write_end(p[1]);
        child_end[i] = i == 0 ? std::move(read_end) : std::move(write_end);
        ours[i] = i == 0 ? std::move(write_end) : std::move(read_end);
        break;
      }
      case Stdio::Kind::file: {
        // Only a regular file, opened without waiting: a FIFO or a link left at the path would
        // otherwise hold the start or send the stream elsewhere.
        if (i == 0) {
          auto in = files::open_regular(mode.path);
          if (!in) return fail(fmt::format("{}: {}", mode.path.string(), in.error().cause()));
          child_end[i] = in->release();
          break;
        }
        const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | (mode.append ? O_APPEND : O_TRUNC);
        child_end[i] = Fd(::open(mode.path.c_str(), flags | O_CLOEXEC, 0600));
        if (!child_end[i]) {
          return fail(fmt::format("{}: {}", mode.path.string(), errno_text(errno)));
        }
        struct stat st {};
        if (::fstat(child_end[i].get(), &st) != 0 || !S_ISREG(st.st_mode)) {
          return fail(fmt::format("{}: not a regular file", mode.path.string()));
        }
        ::fcntl(child_end[i].get(), F_SETFL, ::fcntl(child_end[i].get(), F_GETFL) & ~O_NONBLOCK);
        break;
      }
    }
    child_end[i] = TQ_TRY(above_stdio(std::move(child_end[i])));
  }
  // Above 3, so that its move onto 3 comes after the standard streams have left that number.
  Fd passed;
  if (cmd.pass_fd >= 0) {
    passed = Fd(::fcntl(cmd.pass_fd, F_DUPFD_CLOEXEC, 4));
    if (!passed) return fail(fmt::format("the descriptor for the child: {}", errno_text(errno)));
  }

  std::vector<std::string> env = cmd.environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store;
  argv_store.push_back(cmd.program);
  argv_store.insert(argv_store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      ::posix_spawn_file_actions_destroy(a);
      ::posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  for (int i = 0; i < 3; ++i) {
    if (child_end[i]) ::posix_spawn_file_actions_adddup2(&actions, child_end[i].get(), i);
  }
  if (passed) ::posix_spawn_file_actions_adddup2(&actions, passed.get(), 3);
  if (cmd.cwd) ::posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd->c_str());
  // Whatever another part of the process opened without close-on-exec stays ours.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, passed ? 4 : 3);

  fresh_signals(attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);

  // Taken before anything is started, so that a refusal leaves nothing behind.
  admission::Pass place;
  if (const admission::Place* share = share_of(cmd)) place = take_place(*share);
  const StartUnderWay under_way;
  if (!under_way) return fail("the application is ending");

  // Started before the child, so no moment exists in which the child runs unwatched.
  Watcher watcher;
  if (cmd.die_with_parent) {
    auto started = Watcher::start();
    if (!started) return fail(fmt::format("could not watch the child: {}", started.error()));
    watcher = std::move(*started);
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return fail(errno_text(rc));

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->place = std::move(place);
  if (cmd.die_with_parent) {
    state->watcher = std::move(watcher);
    if (auto armed = state->watcher.arm(pid); !armed) {
      Child dying(std::move(state));  // killed and reaped
      return fail(fmt::format("could not watch the child: {}", armed.error()));
    }
  }
  state->keep_group = cmd.detached;
  // Through syscall(): this glibc's header declares pidfd_open without C linkage.
  state->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  state->in = std::move(ours[0]);
  state->out = std::move(ours[1]);
  state->err = std::move(ours[2]);
  return Child(std::move(state));
}

// ---------------------------------------------------------------------------------------------
// Capture

struct Capture::State {
  Fd fd;
  Fd stop = make_eventfd();
  std::size_t limit;
  bool keep_tail;
  std::thread thread;

  std::mutex mutex;  // guards done
  std::condition_variable cv;
  bool done = false;
  Captured result;  // written by the thread only, read after join

  void run() {
    std::string& data = result.data;
    char buf[kReadChunk];
    bool stopping = false;
    for (;;) {
      if (!stopping) {
        pollfd p[2] = {{fd.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (p[1].revents) {
          // Keep what is already in the pipe, then stop.
          stopping = true;
          set_nonblocking(fd);
        }
      }
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && !stopping) continue;
      if (n <= 0) break;
      if (keep_tail) {
        data.append(buf, static_cast<std::size_t>(n));
        // Trim in large steps so that a flood costs a copy per `limit` bytes, not per read.
        if (data.size() > 2 * limit) {
          data.erase(0, data.size() - limit);
          result.truncated = true;
        }
      } else {
        auto take = std::min<std::size_t>(n, limit - std::min(limit, data.size()));
        data.append(buf, take);
        if (take < static_cast<std::size_t>(n)) result.truncated = true;
      }
    }
    if (keep_tail && data.size() > limit) {
      data.erase(0, data.size() - limit);
      result.truncated = true;
    }
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
};

Capture::Capture(Fd fd, std::size_t limit, bool keep_tail) : state_(std::make_unique<State>()) {
  state_->fd = std::move(fd);
  state_->limit = limit;
  state_->keep_tail = keep_tail;
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}
Capture::Capture(Capture&&) noexcept = default;
Capture& Capture::operator=(Capture&& other) noexcept {
  if (this != &other) {
    Capture old(std::move(*this));  // stops and joins the drain it replaces
    state_ = std::move(other.state_);
  }
  return *this;
}
Capture::~Capture() {
  if (state_ && state_->thread.joinable()) finish(milliseconds(0));
}

Captured Capture::finish(std::optional<milliseconds> linger) {
  if (linger) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, *linger, [&] { return state_->done; });
  }
  wake(state_->stop);
  if (state_->thread.joinable()) state_->thread.join();
  return std::move(state_->result);
}

// ---------------------------------------------------------------------------------------------
// StdinWriter

struct StdinWriter::State {
  Fd fd;
  Fd stop = make_eventfd();
  std::string data;
  Status result;
  std::thread thread;

  void run() {
    set_nonblocking(fd);
    std::string_view left = data;
    while (!left.empty()) {
      ssize_t n = ::write(fd.get(), left.data(), left.size());
      if (n > 0) {
        left.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        result = fail(errno_text(errno));
        break;
      }
      pollfd p[2] = {{fd.get(), POLLOUT, 0}, {stop.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        result = fail(errno_text(errno));
        break;
      }
      if (p[1].revents) {
        result = fail("input abandoned");
        break;
      }
    }
    fd.reset();  // end of input for the child
  }
};

StdinWriter::StdinWriter(Fd fd, std::string data) : state_(std::make_unique<State>()) {
  state_->fd = std::move(fd);
  state_->data = std::move(data);
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}
StdinWriter::StdinWriter(StdinWriter&&) noexcept = default;
StdinWriter& StdinWriter::operator=(StdinWriter&& other) noexcept {
  if (this != &other) {
    StdinWriter old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

StdinWriter::~StdinWriter() {
  if (!state_ || !state_->thread.joinable()) return;
  wake(state_->stop);
  state_->thread.join();
}

Status StdinWriter::join() {
  if (state_->thread.joinable()) state_->thread.join();
  return state_->result;
}

// ---------------------------------------------------------------------------------------------
// LineReader

struct LineReader::State {
  Fd fd;
  Fd wake = make_eventfd();
  std::size_t max_line;
  std::string buffer;
  std::size_t start = 0;  // consumed prefix of buffer
  std::size_t scanned = 0;  // bytes after `start` known to hold no "\n"
  bool eof = false;

  std::string take(std::size_t len, std::size_t skip) {
    std::string line = buffer.substr(start, len);
    start += len + skip;
    scanned = 0;
    if (start > buffer.size() / 2) {
      buffer.erase(0, start);
      start = 0;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
};

LineReader::LineReader(Fd fd, std::size_t max_line) : state_(std::make_unique<State>()) {
  state_->fd = std::move(fd);
  state_->max_line = max_line;
}
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

Result<std::optional<std::string>> LineReader::next(const tasks::CancelToken& cancel,
                                                    std::optional<milliseconds> silence) {
  State& s = *state_;
  for (;;) {
    std::string_view pending(s.buffer.data() + s.start, s.buffer.size() - s.start);
    auto nl = pending.find('\n', s.scanned);
    if (nl != std::string_view::npos) {
      if (nl > s.max_line) return fail(fmt::format("line exceeds {} bytes", s.max_line));
      return s.take(nl, 1);
    }
    s.scanned = pending.size();
    if (pending.size() > s.max_line) return fail(fmt::format("line exceeds {} bytes", s.max_line));
    if (s.eof) {
      if (pending.empty()) return std::nullopt;
      return s.take(pending.size(), 0);
    }
    if (cancel.cancelled()) return fail("cancelled");

    auto on_cancel = cancel.on_cancel([&s] { process::wake(s.wake); });
    pollfd p[2] = {{s.fd.get(), POLLIN, 0}, {s.wake.get(), POLLIN, 0}};
    int r = ::poll(p, 2, silence ? static_cast<int>(silence->count()) : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (r == 0) return fail(timed_out_message(*silence));
    if (p[1].revents) {
      std::uint64_t drained;
      [[maybe_unused]] auto n = ::read(s.wake.get(), &drained, sizeof drained);
      if (cancel.cancelled()) return fail("cancelled");
      continue;
    }
    char buf[kReadChunk];
    ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) {
      s.eof = true;
    } else {
      s.buffer.append(buf, static_cast<std::size_t>(n));
    }
  }
}

Status LineReader::for_each(const std::function<bool(std::string&)>& fn,
                            const tasks::CancelToken& cancel) {
  for (;;) {
    auto line = TQ_TRY(next(cancel));
    if (!line || !fn(*line)) return {};
  }
}

// ---------------------------------------------------------------------------------------------
// run

Result<Output> run(const std::vector<std::string>& argv, const RunOptions& opts) {
  return run(Command::from_argv(argv), opts);
}

Result<Output> run(Command cmd, const RunOptions& opts) {
  cmd.stdout_mode = Stdio::pipe();
  cmd.stderr_mode = Stdio::pipe();
  if (opts.stdin_data || opts.stdin_view) cmd.stdin_mode = Stdio::pipe();
  Child child = TQ_TRY(Child::spawn(cmd));
  // The deadline starts with the child, not with a wait for its place.
  const auto deadline = opts.timeout == kUntilCancelled ? Clock::time_point::max() : Clock::now() + opts.timeout;

  // One poll loop feeds the input and drains both outputs, so no direction can block another.
  Fd in = child.take_stdin();
  Fd streams[2] = {child.take_stdout(), child.take_stderr()};
  for (auto* fd : {&in, &streams[0], &streams[1]}) {
    if (*fd) set_nonblocking(*fd);
  }
  std::string_view input = opts.stdin_view ? *opts.stdin_view : opts.stdin_data ? std::string_view(*opts.stdin_data) : "";
  if (input.empty()) in.reset();

  Fd woken = make_eventfd();
  auto on_cancel = opts.cancel.on_cancel([&woken] { wake(woken); });

  Output result;
  std::string* sinks[2] = {&result.out, &result.err};
  bool* cut[2] = {&result.out_truncated, &result.err_truncated};
  std::optional<Clock::time_point> linger_until;
  const int exit_fd = child.state_->pidfd.get();
  bool asked = false;  // `answered` is asked once

  for (;;) {
    if (!linger_until) {
      if (auto st = child.try_wait()) {
        result.status = *st;
        linger_until = Clock::now() + opts.pipe_linger;
      } else if (opts.cancel.cancelled() || Clock::now() >= deadline) {
        (opts.cancel.cancelled() ? result.cancelled : result.timed_out) = true;
        in.reset();
        result.status = child.terminate(opts.kill_grace);
        linger_until = Clock::now() + opts.pipe_linger;
      }
    }
    if (linger_until) {
      in.reset();
      if ((!streams[0] && !streams[1]) || Clock::now() >= *linger_until) break;
    }

    std::vector<pollfd> fds;
    if (in) fds.push_back({in.get(), POLLOUT, 0});
    for (auto& s : streams) {
      if (s) fds.push_back({s.get(), POLLIN, 0});
    }
    Clock::time_point until = linger_until ? *linger_until : deadline;
    if (!linger_until) {
      fds.push_back({woken.get(), POLLIN, 0});
      if (exit_fd >= 0) {
        fds.push_back({exit_fd, POLLIN, 0});
      } else {
        until = std::min(until, Clock::now() + milliseconds(10));
      }
    }
    if (::poll(fds.data(), fds.size(), poll_timeout(until)) < 0 && errno != EINTR) break;

    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (in && p.fd == in.get()) {
        ssize_t n = ::write(in.get(), input.data(), input.size());
        if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
        // A child that stops reading ends our input; that is not a failure of the run.
        if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          in.reset();
          input = {};
          if (opts.on_input_done) opts.on_input_done();
        }
      }
      for (int i = 0; i < 2; ++i) {
        if (!streams[i] || p.fd != streams[i].get()) continue;
        const bool open = i == 0 && opts.on_out ? read_to(streams[i], opts.on_out)
                                                : read_into(streams[i], *sinks[i], opts.capture_limit, *cut[i]);
        if (!open) streams[i].reset();
      }
    }
    // A child that closes its output once it has answered need not be waited on while it
    // tears itself down.
    if (!streams[0] && !linger_until && !asked && opts.answered && !opts.on_out) {
      asked = true;
      if (result.out_truncated || !opts.answered(result.out) || child.try_wait()) continue;
      result.answered_early = true;
      std::move(child).reap_in_background(deadline, opts.kill_grace);
      break;
    }
  }
  return result;
}

}  // namespace tq::process
