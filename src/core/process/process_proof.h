// Acting on a process that a record on disk names: an earlier run's agent or model server. A pid
// names whoever holds it now and a start time can be read by anyone, so neither proves the
// process is the one we started. What does: the mark we put in its environment when we started
// it, a fresh random value kept only in our own record. The process is held through a pidfd
// before it is read, and every signal goes through that pidfd, which never reaches a later
// process given the same pid.
//
//   auto held = process::Held::open(pid);
//   if (held && held->proves(started, mark)) held->signal_group(SIGTERM);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/process/process.h"
#include "core/result.h"

namespace tq::process {

// The environment variable that carries a started child's mark.
inline constexpr std::string_view kMarkVariable = "TARNQUIVER_PROCESS_MARK";

// 32 lower-case hexadecimal digits from the system's random source.
Result<std::string> fresh_mark();

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat).
std::optional<std::uint64_t> start_ticks(pid_t pid);

// One process held through a pidfd.
class Held {
 public:
  // Fails with the system's text when there is no such process (or pidfds are unavailable).
  static Result<Held> open(pid_t pid);

  pid_t pid() const { return pid_; }
  // Whether the held process has not been reaped yet (a zombie still counts).
  bool exists() const;
  // Whether it started at `ticks` and its environment holds the mark exactly. Read while held:
  // if it ended meanwhile the reads could be another's, so it must still exist after them.
  // Empty when proved, else why not.
  std::string disproof(std::uint64_t ticks, std::string_view mark) const;
  // Whether the command line ends with `tail` (an interpreter may stand before it).
  bool argv_ends_with(const std::vector<std::string>& tail) const;

  // Through the pidfd only. False when the process has ended.
  bool signal(int sig) const;
  // To the process group the held process leads, else to the process alone. Where the kernel
  // cannot signal a group through a pidfd, each member is held and signalled on its own.
  bool signal_group(int sig) const;
  // Waits up to `limit` for the process to end (a zombie has ended).
  bool wait_exit(std::chrono::milliseconds limit) const;

 private:
  Held(Fd fd, pid_t pid) : fd_(std::move(fd)), pid_(pid) {}
  Fd fd_;
  pid_t pid_ = 0;
};

namespace detail {
// signal_group without the kernel's group signal, exposed so tests run it on kernels that have it.
bool signal_group_by_members(const Held& leader, int sig);
}  // namespace detail

}  // namespace tq::process
