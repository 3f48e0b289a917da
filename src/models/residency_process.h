#pragma once

// Model-server processes: how one is described for a model directory (the managed MLX launcher
// or the launcher named in the model's serving manifest), how its readiness is probed, how the
// machine's processes are listed and signalled, and the available-memory reading.

#include <sys/types.h>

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
#include <vector>

#include "core/json/json.h"
#include "core/process/process.h"
#include "core/result.h"

namespace tq::residency {

inline constexpr std::string_view kServingSchema = "tarnquiver.serving.v1";
inline constexpr std::string_view kRepairCommand = "tarnquiver models runtime repair";
inline constexpr std::string_view kRepairRuntime = "mlx-vlm";

struct ServingServer {
  std::string launcher;
  std::string model_arg;
  std::optional<std::vector<std::string>> required_flags;
  std::optional<std::string> cwd;
};
TQ_JSON_RECORD(ServingServer, TQ_JSON_FIELD(launcher), TQ_JSON_FIELD(model_arg),
               TQ_JSON_FIELD(required_flags), TQ_JSON_FIELD(cwd))

struct ServingManifest {
  std::string schema_version;
  ServingServer server;
};
TQ_JSON_RECORD(ServingManifest, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(server))

struct ServingCommand {
  process::Command command;
  // Started through the managed MLX launcher (so the MLX runtime must be available).
  bool managed = false;
};

// The process for a model directory, port and thinking flag. A manifest's launcher must be the
// managed one or a program found on the search path outside the model directory: a downloaded
// directory never supplies the program that runs, and a manifest that came with a download
// names no program but the managed launcher.
Result<ServingCommand> serving_command(const std::string& model_path, std::uint16_t port, bool thinking);
// Whether warming the directory goes through the managed MLX launcher (true without a manifest);
// a manifest's own fault is the error.
Result<bool> needs_mlx_runtime(const std::string& model_path);
std::string expand_home(const std::string& path);
void append_mlx_cache_defaults(process::Command& command, const std::vector<std::string>& flags);
// The argv as one line, each value single-quoted where needed, for the log.
std::string quoted_argv(const process::Command& command);

// The end of what a model server writes to its error output, drained on a thread of its own for
// as long as the stream is open, so the server never stalls on a full pipe and a failure can be
// shown with the server's own words. Only the last `limit` bytes are kept.
class OutputTail {
 public:
  static constexpr std::size_t kLimit = 8192;
  static constexpr std::size_t kLines = 12;
  static constexpr std::size_t kLineChars = 300;

  // Starts draining `fd`; never fails (without a thread the stream is only held, not read).
  static std::shared_ptr<OutputTail> start(process::Fd fd, std::size_t limit = kLimit);
  explicit OutputTail(std::size_t limit) : limit_(limit) {}

  // Adds bytes as the drain read them (also used by tests).
  void append(std::string_view bytes);
  void close();
  // Waits until the stream has ended, at most `limit`; whether it has.
  bool wait_closed(std::chrono::milliseconds limit) const;
  // The last non-empty lines, at most `lines`, as readable text: invalid UTF-8 replaced, terminal
  // colour codes and other control characters dropped, each line cut to kLineChars. Empty when
  // nothing was written.
  std::string last_lines(std::size_t lines = kLines) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable closed_cv_;
  std::string data_;
  bool closed_ = false;
  bool cut_ = false;  // the front was dropped, so the first kept line may be a piece
  std::size_t limit_;
  std::shared_ptr<process::Fd> held_;  // the stream, when no thread could be started to read it
};

struct ReadyOptions {
  std::chrono::milliseconds deadline{180'000};
  std::chrono::milliseconds interval{500};
  std::chrono::milliseconds probe_timeout{2000};
};

// `foreign`: a 2xx came, but not from the slot's own server.
enum class ReadyOutcome { ready, timed_out, exited, abandoned, foreign };

// Probes GET /v1/models on 127.0.0.1:port until a 2xx answer or the deadline. Before each probe
// `check` may end the wait early with another outcome (the process exited, the start is stale).
ReadyOutcome wait_ready(std::uint16_t port, const ReadyOptions& options,
                        const std::function<std::optional<ReadyOutcome>()>& check = {});

// Whether nothing listens on the loopback port just now: a bind of 127.0.0.1 succeeds (with
// address reuse, so connections of an ended server that linger do not count).
bool loopback_port_free(std::uint16_t port);
// Whether a socket listening for 127.0.0.1 connections on the port is held by a process of the
// group: its inode, from the proc root's net/tcp and net/tcp6, among the group's open files.
bool port_served_by_group(std::uint16_t port, pid_t group,
                          const std::filesystem::path& proc_root = "/proc");

// One process of the machine.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
  std::vector<std::string> cmdline;
};

// A started model server as recorded for the next run.
struct ServerRecord {
  std::uint32_t slot_id = 0;
  std::int64_t pid = 0;
  std::uint64_t start_time = 0;
  std::int64_t owner_pid = 0;  // the application process that started it
  std::vector<std::string> argv;
  // The value it was started with in process::kMarkVariable; none in an older record.
  std::optional<std::string> mark;
};
TQ_JSON_RECORD(ServerRecord, TQ_JSON_FIELD(slot_id), TQ_JSON_FIELD(pid), TQ_JSON_FIELD(start_time),
               TQ_JSON_FIELD(owner_pid), TQ_JSON_FIELD(argv), TQ_JSON_FIELD(mark))

// A recorded server, held so that signals reach it and no later process on its pid.
class HeldProcess {
 public:
  virtual ~HeldProcess() = default;
  virtual pid_t pid() const = 0;
  // To its process group when it leads one, else to it alone.
  virtual void signal(int sig) = 0;
  // Not ended yet.
  virtual bool alive() = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every live process (zombies are not listed).
  virtual std::vector<ProcessInfo> list() = 0;
  // One live process; the default looks through list().
  virtual std::optional<ProcessInfo> find(pid_t pid);
  // Holds the process a record names once it proves to be the server the record describes: it
  // started then, its command line ends with the recorded one and its environment carries the
  // recorded mark. Else why not.
  virtual Result<std::unique_ptr<HeldProcess>> hold(const ServerRecord& record) = 0;
};

// /proc.
std::shared_ptr<ProcessTable> system_process_table(std::filesystem::path proc_root = "/proc");

// The start time of a process from the table, none when it is not listed.
std::optional<std::uint64_t> start_time_of(ProcessTable& table, pid_t pid);

// Up to 20 rounds of: sleep 100 ms, keep the processes not ended yet. Those still alive.
std::vector<HeldProcess*> wait_for_process_exit(std::vector<HeldProcess*> held,
                                                const std::function<void(std::chrono::milliseconds)>& sleep);

// MemAvailable of /proc/meminfo in GiB.
float available_memory_gb();

}  // namespace tq::residency
