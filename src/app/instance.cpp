#include "app/instance.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "app/config.h"
#include "core/crypto.h"
#include "core/process/process.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "platform/shell_headless.h"

namespace tq::instance {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgram = "tarnquiver-desktop";

std::string usage_line() { return fmt::format("usage: {} [--headless] [--help] [--version]", kProgram); }

std::vector<std::string>& saved_arguments() {
  static auto* args = new std::vector<std::string>();  // never destroyed: read at restart
  return *args;
}

// The write end of the signal pipe; the handler only writes the signal's number to it.
int g_signal_pipe = -1;

void on_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

}  // namespace

Arguments check_arguments(const std::vector<std::string_view>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--headless") continue;
    if (a == "--help" || a == "-h") {
      return {false, 0,
              fmt::format("{}\n\n  --headless  run without a window (the local server and tasks only)\n"
                          "  --help      show this text\n  --version   show the version\n",
                          usage_line())};
    }
    if (a == "--version" || a == "-V") {
      return {false, 0, fmt::format("{} {}\n", kProgram, config::app_config().package.version)};
    }
    return {false, 2, fmt::format("{}: unknown argument '{}'\n{}\n", kProgram, a, usage_line())};
  }
  return {};
}

namespace {

// Whether the process runs this very program: its executable is the same file as this one's.
bool runs_this_program(pid_t pid) {
  struct stat self {}, other {};
  return ::stat("/proc/self/exe", &self) == 0 && ::stat(fmt::format("/proc/{}/exe", pid).c_str(), &other) == 0 &&
         self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

// The process that holds the lock on the open file `fd`, as the kernel's lock table names it
// (/proc/locks lists each flock with the pid that took it and the file's inode), only when that
// process still holds the file open: a pid that merely stands in the lock file, or a table entry
// of a process that has since ended and left the lock to a child, names no one, and two processes
// sharing the lock (a fork that kept it) name no single holder.
std::optional<pid_t> lock_holder(int fd) {
  struct stat locked {};
  if (::fstat(fd, &locked) != 0) return std::nullopt;
  auto table = files::read_regular("/proc/locks", std::uint64_t{4} << 20);
  if (!table) return std::nullopt;
  std::vector<pid_t> named;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(std::move(w));
    // "1: FLOCK  ADVISORY  WRITE 4242 08:02:131090 0 EOF"; a waiter's line has "->" after the id.
    if (f.size() < 6 || f[1] != "FLOCK") continue;
    const auto colon = f[5].rfind(':');
    if (colon == std::string::npos || f[5].substr(colon + 1) != std::to_string(locked.st_ino)) continue;
    const auto pid = static_cast<pid_t>(std::strtol(f[4].c_str(), nullptr, 10));
    if (pid > 0 && std::find(named.begin(), named.end(), pid) == named.end()) named.push_back(pid);
  }
  std::optional<pid_t> holder;
  for (pid_t pid : named) {
    std::error_code ec;
    for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) {
      struct stat open_file {};
      if (::stat(it->path().c_str(), &open_file) == 0 && open_file.st_dev == locked.st_dev && open_file.st_ino == locked.st_ino) {
        if (holder && *holder != pid) return std::nullopt;
        holder = pid;
        break;
      }
    }
  }
  return holder;
}

// A program's name as its process gives it, for a message: cut by the kernel to 15 bytes, and
// quoted, since a process names itself as it likes.
std::string program_name(pid_t pid) {
  auto comm = files::read_regular(fmt::format("/proc/{}/comm", pid), 64);
  if (!comm) return "\"?\"";
  std::string name = text::from_utf8_lossy(*comm);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return text::debug_quote(name);
}

// Why the lock on `locked` (the data directory `dir`, or the lock file in it), held through the
// open file `fd`, cannot be had: another instance of this application holds it when the holder
// proves to run this very program; a holder that runs another program is named as one; and
// where the lock table names no single holder, it is said that some process holds the file.
Status held_elsewhere(const fs::path& dir, const fs::path& locked, int fd) {
  const auto holder = lock_holder(fd);
  if (holder && runs_this_program(*holder)) {
    return fail(fmt::format("another instance is already running on {} (pid {})", dir.string(), *holder));
  }
  if (holder) {
    return fail(fmt::format("another program ({}, pid {}) holds the lock on {}; this data directory cannot be used "
                            "while it does",
                            program_name(*holder), *holder, locked.string()));
  }
  return fail(fmt::format("another process holds the lock on {} (another instance of this application, or another "
                          "program)",
                          locked.string()));
}

// The lock file, made anew by this start and put in place by a rename: whatever stood at the
// path (a hard link to another file, a file someone else wrote) is replaced, never written into.
// It is locked as well, for an instance of an earlier version that locks only the file, and kept
// locked only once the path proves to name it (the same device and inode as the descriptor).
void publish_lock_file(int dir_fd) {
  auto suffix = crypto::random_hex(8);
  if (!suffix) return;
  const std::string temp = fmt::format(".{}.{}.new", kLockFile, *suffix);
  const int fd = ::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return;
  const std::string pid = fmt::format("{}\n", ::getpid());
  const bool ready = ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                     ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  if (!ready || ::renameat(dir_fd, temp.c_str(), dir_fd, std::string(kLockFile).c_str()) != 0) {
    // A folder at the path, say: the directory's lock holds all the same.
    ::unlinkat(dir_fd, temp.c_str(), 0);
    ::close(fd);
    return;
  }
  struct stat mine {}, named {};
  if (::fstat(fd, &mine) != 0 || ::fstatat(dir_fd, std::string(kLockFile).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) {
    ::close(fd);
    return;
  }
  // Otherwise kept open for the life of the process: closing it would drop its lock.
}

// An instance of an earlier version locks only the file at the lock path. A file there counts as
// one an instance made only when it is a regular file of this user with no other name; anything
// else (a hard link to another program's file, a FIFO, a link) is no instance's and is only
// replaced. Answers the descriptor holding that file's lock (-1: none), to be let go once the new
// lock file stands at the path, or the refusal when an instance holds it.
Result<int> earlier_version_lock(const fs::path& dir, int dir_fd) {
  const int fd = ::openat(dir_fd, std::string(kLockFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    Status refused = err == EWOULDBLOCK ? held_elsewhere(dir, dir / kLockFile, fd)
                                        : fail(fmt::format("lock {}: {}", (dir / kLockFile).string(), std::strerror(err)));
    ::close(fd);
    return fail(std::move(refused).error());
  }
  return fd;
}

}  // namespace

Status lock_data_dir(const fs::path& dir) {
  // The lock is the data directory's own: a file inside it can be removed or replaced (by a FIFO,
  // say) while the first instance runs, and a second instance would then lock that instead.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail(fmt::format("open {}: {}", dir.string(), std::strerror(errno)));
  if (::flock(dir_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    Status refused = err == EWOULDBLOCK ? held_elsewhere(dir, dir, dir_fd)
                                        : fail(fmt::format("lock {}: {}", dir.string(), std::strerror(err)));
    ::close(dir_fd);
    return refused;
  }
  auto earlier = earlier_version_lock(dir, dir_fd);
  if (!earlier) {
    ::close(dir_fd);
    return fail(std::move(earlier).error());
  }
  publish_lock_file(dir_fd);
  // Held until the new lock file stood at the path, so an earlier version starting meanwhile
  // found one of the two locked; the old file is no longer anyone's lock.
  if (*earlier >= 0) ::close(*earlier);
  // The directory's descriptor stays open for the life of the process: closing it would drop the lock.
  return {};
}

void end_on_signals(shell::AppHandle app, bool restart_on_usr1) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "tarnquiver: signal pipe: %s\n", std::strerror(errno));
    return;
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_signal_pipe = fds[1];
  // The watcher lives as long as the process and holds its own copy of the handle.
  std::thread([app = std::move(app), read_end = fds[0]] {
    for (;;) {
      unsigned char signo = 0;
      ssize_t n = ::read(read_end, &signo, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (signo == SIGUSR1) {
        app->post([app] {
          auto page = std::make_shared<shell::RecordingPage>("main", true);
          app->invoke(shell::Call{"restart_app", json::Value::object(), page, app, shell::Reply(page, 0)});
        });
      } else {
        app->exit(0);
      }
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &sa, nullptr);
  if (restart_on_usr1) ::sigaction(SIGUSR1, &sa, nullptr);
}

void remember_arguments(int argc, char** argv) { saved_arguments().assign(argv, argv + argc); }

void restart_program() {
  // The children being started are watched first, and none starts after: one spawned and not yet
  // watched as the program is replaced would outlive it.
  process::end_starts();
  std::vector<std::string> args = saved_arguments();
  if (args.empty()) args.emplace_back(kProgram);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Marked rather than closed: other threads still run until execv, and a number they reuse
  // must not point their writes at someone else's file.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 ? max : 65536); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "tarnquiver: restart failed: %s\n", std::strerror(errno));
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace tq::instance
