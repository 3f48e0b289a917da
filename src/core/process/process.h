// Child processes: started from an argument vector (never through a shell), each in its own
// process group, with every stream drained at once and every child reaped on every path.
//
//   auto out = process::run({"uv", "--version"}, {.timeout = 30s});
//   if (!out) return fail(fmt::format("start uv: {}", out.error()));
//   if (out->timed_out) return fail(fmt::format("uv: {}", process::timed_out_message(30s)));
//   if (!out->status.success()) return fail(out->status.describe());
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/tasks.h"

namespace tq::process {

inline constexpr std::size_t kDefaultCaptureLimit = std::size_t{1} << 20;  // per stream
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

// Ignores SIGPIPE for the whole process, so a child that closes its input turns our write into
// an EPIPE error instead of killing us. Idempotent; spawning calls it too.
void ignore_sigpipe();
// From here on no child starts, and the ones being started are watched first (for up to 5 s): an
// exit between a child's start and its watch would leave the child running. For the process's end.
void end_starts();

// Refuses a value from a model, an outside agent or a file before it becomes a child's argument:
// a leading "-" could be taken as an option, control characters could forge lines.
Status check_safe_argument(std::string_view value);

// "timed out after 30 s" (fractions of a second are kept: "timed out after 0.25 s").
std::string timed_out_message(std::chrono::milliseconds limit);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Writes all of `data`; the error is the system's text ("Broken pipe" when the reader is gone).
Status write_all(const Fd& fd, std::string_view data);

// Where one standard stream of a child goes.
struct Stdio {
  enum class Kind { null, pipe, inherit, file };
  Kind kind = Kind::null;
  std::filesystem::path path;  // Kind::file: read for stdin; written (created 0600) otherwise
  bool append = false;         // Kind::file output: append instead of truncating

  static Stdio null() { return {}; }
  static Stdio pipe() { return {Kind::pipe, {}, false}; }
  static Stdio inherit() { return {Kind::inherit, {}, false}; }
  static Stdio file(std::filesystem::path p, bool append = false) {
    return {Kind::file, std::move(p), append};
  }
};

// A child-process description that has not been started. Streams not given are /dev/null.
struct Command {
  std::string program;  // a path, or a bare name looked up on the child's PATH
  std::vector<std::string> args;
  bool clear_env = false;  // start from an empty environment instead of ours
  // Applied in order over the starting environment: a value sets, nothing removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode, stdout_mode, stderr_mode;
  // For a program that deliberately leaves work running in the background (a launcher of
  // services): what is left of its process group when it ends is not killed. Otherwise it is.
  bool detached = false;
  // For a child that is no use without us (a long job, an agent): its process group is killed
  // when this process ends, however it ends, a SIGKILL included. A small watcher process that
  // outlives us only to do that is started with it and leaves once the child is reaped.
  bool die_with_parent = false;
  // A descriptor of ours the child receives as its descriptor 3 (no other is passed on).
  int pass_fd = -1;

  Command() = default;
  explicit Command(std::string program_) : program(std::move(program_)) {}
  // argv[0] is the program.
  static Command from_argv(const std::vector<std::string>& argv);

  Command& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& remove_env(std::string name) {
    env.emplace_back(std::move(name), std::nullopt);
    return *this;
  }

  // The child's environment as NAME=VALUE entries.
  std::vector<std::string> environment() const;
  // The value the child will see for `name`, if any.
  std::optional<std::string> env_value(std::string_view name) const;
};

// How a child ended.
struct ExitStatus {
  enum class Kind { exited, signaled, unknown };
  Kind kind = Kind::unknown;
  int code = 0;  // exit code, or signal number
  bool core_dumped = false;

  bool success() const { return kind == Kind::exited && code == 0; }
  // "exit status: 2", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string describe() const;
  static ExitStatus from_wait_status(int status);
};

// Finds what exec would start for `cmd`: a program with a "/" as given, otherwise the first
// executable regular file named so in the child's PATH (an empty entry is the child's working
// directory). The error is the system's text for ENOENT or EACCES.
Result<std::string> find_program(const Command& cmd);

// The program that watches a child started with `die_with_parent`: beside this executable, else
// in the build tree (test programs). Without it a fork of this process watches instead.
const std::optional<std::filesystem::path>& watcher_program();

struct RunOptions;
struct Output;

// A started child, leader of its own process group. When the leader ends, whatever of its
// group still runs is killed before the leader is reaped (unless the command is `detached`), so
// no grandchild outlives the call. Destroying a child that has not been reaped kills its group
// and reaps it. kill/signal/wait may be called from several threads.
class Child {
 public:
  static Result<Child> spawn(const Command& cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // Pipe ends for the streams given as Stdio::pipe; empty once taken.
  Fd take_stdin();
  Fd take_stdout();
  Fd take_stderr();

  std::optional<ExitStatus> try_wait();
  ExitStatus wait();
  // Nothing when the child is still running after `timeout`.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Sends `sig` to the whole group; nothing once the child has been reaped.
  void signal_group(int sig);
  void kill();
  // SIGTERM to the group, up to `grace` for the leader to end, SIGKILL to whatever is left of
  // the group, then reap.
  ExitStatus terminate(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // Lets the child run on; it is reaped in the background when it ends, and what it started
  // runs on after it.
  void detach() &&;
  // Lets the child end on its own: reaped in the background, and stopped like a deadline's
  // child (SIGTERM to its group, `grace`, SIGKILL) if it still runs at `deadline`.
  void reap_in_background(std::chrono::steady_clock::time_point deadline,
                          std::chrono::milliseconds grace) &&;

 private:
  friend Result<Output> run(Command cmd, const RunOptions& opts);
  struct State;
  explicit Child(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// What a finished stream drain captured.
struct Captured {
  std::string data;
  bool truncated = false;  // more was written than the limit; the excess was dropped
};

// Drains one stream on a thread of its own, keeping at most `limit` bytes: the first ones, or
// with `keep_tail` the last ones.
class Capture {
 public:
  Capture(Fd fd, std::size_t limit = kDefaultCaptureLimit, bool keep_tail = false);
  Capture(Capture&&) noexcept;
  Capture& operator=(Capture&&) noexcept;
  ~Capture();  // stops and joins

  // Waits for the end of the stream, or for `linger` when given, then stops reading (a
  // grandchild may hold the pipe open long after the child is gone).
  Captured finish(std::optional<std::chrono::milliseconds> linger = std::nullopt);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes `data` to a child's input from a thread of its own, then closes it.
class StdinWriter {
 public:
  StdinWriter(Fd fd, std::string data);
  StdinWriter(StdinWriter&&) noexcept;
  StdinWriter& operator=(StdinWriter&&) noexcept;
  ~StdinWriter();  // abandons what a child that stopped reading has not taken

  // Waits until everything is written; the error is the system's text ("Broken pipe").
  Status join();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads a child's output line by line as it arrives. A line is returned without its "\n" and
// without a "\r" before it; a last line without "\n" is still returned.
class LineReader {
 public:
  explicit LineReader(Fd fd, std::size_t max_line = kMaxLineBytes);
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  ~LineReader();

  // The next line, or nothing at the end of the stream. Errors: "cancelled" when `cancel`
  // fires, timed_out_message(silence) when no byte arrives for `silence`, "line exceeds {}
  // bytes", or the system's read error.
  Result<std::optional<std::string>> next(
      const tasks::CancelToken& cancel = {},
      std::optional<std::chrono::milliseconds> silence = std::nullopt);

  // Calls `fn` for every line until the end, an error, or `fn` returns false.
  Status for_each(const std::function<bool(std::string&)>& fn,
                  const tasks::CancelToken& cancel = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A run that only its `cancel` (or the process's end) stops: for work whose caller's presence is
// its bound.
inline constexpr std::chrono::milliseconds kUntilCancelled = std::chrono::milliseconds::max();

struct RunOptions {
  // Every wait has a deadline (or is `kUntilCancelled`); on expiry the group is stopped
  // (SIGTERM, grace, SIGKILL).
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::optional<std::string> stdin_data;  // none: the command's own stdin (default /dev/null)
  // In place of stdin_data: bytes the caller keeps until the call returns, written without a copy.
  std::optional<std::string_view> stdin_view;
  // Called once when the child has taken the whole input, or stopped reading it: bytes the
  // caller kept only to be written may go from then on.
  std::function<void()> on_input_done;
  std::size_t capture_limit = kDefaultCaptureLimit;
  std::chrono::milliseconds kill_grace = std::chrono::seconds(2);
  // After the child ends, how long to keep reading pipes a grandchild still holds open.
  std::chrono::milliseconds pipe_linger = std::chrono::milliseconds(500);
  tasks::CancelToken cancel;  // cancelling stops the child like a deadline
  // Asked when standard output ends while the child still runs. True takes what it wrote as its
  // whole answer: the call returns at once and the child ends on its own, reaped in the
  // background and stopped at the deadline. Its status and later output are then unknown.
  std::function<bool(std::string_view out)> answered;
  // When set, standard output is handed over a piece at a time as it arrives, never kept in
  // `out` (`capture_limit` and `answered` then concern standard error only, and `answered` is
  // not asked).
  std::function<void(std::string_view piece)> on_out;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  bool timed_out = false;
  bool cancelled = false;
  bool answered_early = false;  // `RunOptions::answered` ended the wait: `status` is unknown
};

// Starts the command with both outputs captured and waits for it. The error is only the
// failure to start (the system's text); a deadline or a failing child is in the Output.
Result<Output> run(Command cmd, const RunOptions& opts = {});
Result<Output> run(const std::vector<std::string>& argv, const RunOptions& opts = {});
inline Result<Output> run(std::initializer_list<std::string> argv, const RunOptions& opts = {}) {
  return run(std::vector<std::string>(argv), opts);
}

}  // namespace tq::process
