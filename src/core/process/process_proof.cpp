#include "core/process/process_proof.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/safe_open.h"

namespace tq::process {

namespace {

namespace fs = std::filesystem;

// Newer than some C library headers.
constexpr unsigned kSignalProcessGroup = 1u << 2;

// An environment is at most what the kernel lets exec copy; far more is no process of ours.
constexpr std::uint64_t kMaxEnvironment = std::uint64_t{8} << 20;

int send_signal(int pidfd, int sig, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

std::optional<std::string> proc_text(pid_t pid, std::string_view name, std::uint64_t limit) {
  auto text = files::read_regular(fmt::format("/proc/{}/{}", pid, name), limit, files::FinalLink::refuse);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The fields of /proc/<pid>/stat after the command name, which may hold spaces and parentheses;
// the first is field 3 (the state).
std::vector<std::string> stat_fields(pid_t pid) {
  std::vector<std::string> fields;
  auto stat = proc_text(pid, "stat", 64 * 1024);
  if (!stat) return fields;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat->substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(std::move(f));
  return fields;
}

std::optional<pid_t> group_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  if (fields.size() < 3) return std::nullopt;
  return static_cast<pid_t>(std::strtol(fields[2].c_str(), nullptr, 10));
}

std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nul = text.find('\0');
    out.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return out;
}

}  // namespace

Result<std::string> fresh_mark() { return crypto::random_hex(16); }

std::optional<std::uint64_t> start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto fields = stat_fields(pid);
  // Field 22 is the start time.
  if (fields.size() < 20) return std::nullopt;
  return std::strtoull(fields[19].c_str(), nullptr, 10);
}

Result<Held> Held::open(pid_t pid) {
  if (pid <= 0) return fail(fmt::format("{} names no process", pid));
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  return Held(Fd(fd), pid);
}

bool Held::exists() const { return send_signal(fd_.get(), 0, 0) == 0 || errno == EPERM; }

std::string Held::disproof(std::uint64_t ticks, std::string_view mark) const {
  if (mark.empty()) return "its record carries no mark";
  const auto started = start_ticks(pid_);
  auto environment = proc_text(pid_, "environ", kMaxEnvironment);
  if (!exists()) return "it has ended";
  if (!started || *started != ticks) return "it started at another time than recorded";
  if (!environment) return "its environment cannot be read";
  const std::string wanted = fmt::format("{}={}", kMarkVariable, mark);
  for (const auto& entry : split_nul(*environment)) {
    if (entry == wanted) return {};
  }
  return "its environment does not carry the recorded mark";
}

bool Held::argv_ends_with(const std::vector<std::string>& tail) const {
  auto cmdline = proc_text(pid_, "cmdline", kMaxEnvironment);
  if (!cmdline || !exists()) return false;
  const auto argv = split_nul(*cmdline);
  return argv.size() >= tail.size() && std::equal(tail.begin(), tail.end(), argv.end() - static_cast<long>(tail.size()));
}

bool Held::signal(int sig) const { return send_signal(fd_.get(), sig, 0) == 0; }

bool Held::signal_group(int sig) const {
  // The group is the held process's own only while it leads it; read while it still exists, the
  // group id cannot belong to a later group.
  const auto group = group_of(pid_);
  if (!group || *group != pid_ || !exists()) return signal(sig);
  if (send_signal(fd_.get(), sig, kSignalProcessGroup) == 0) return true;
  if (errno != EINVAL) return false;
  return detail::signal_group_by_members(*this, sig);
}

bool Held::wait_exit(std::chrono::milliseconds limit) const {
  struct pollfd p {fd_.get(), POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return !exists();
  }
}

namespace detail {

bool signal_group_by_members(const Held& leader, int sig) {
  // The members first: once the leader is reaped its group id no longer proves a member ours.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid == leader.pid()) continue;
    auto member = Held::open(pid);
    if (!member) continue;
    // Held first, then its group read: while the leader exists no other group has its id.
    const auto group = group_of(pid);
    if (!group || *group != leader.pid() || !member->exists() || !leader.exists()) continue;
    member->signal(sig);
  }
  return leader.signal(sig);
}

}  // namespace detail

}  // namespace tq::process
