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
#include <thread>

#include "app/config.h"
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

// The pid a running instance wrote into the lock file, for a second instance's message: digits
// only, so nothing else in the file reaches the terminal; empty when there is none to show.
std::string holder_pid(int dir_fd) {
  const int fd = ::openat(dir_fd, std::string(kLockFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  std::string holder;
  struct stat st {};
  char buf[32] = {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0); n > 0) holder.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The first line only: the holder writes its pid over the last one before cutting the file.
  holder.resize(std::min(holder.find('\n'), holder.size()));
  while (!holder.empty() && holder.back() == ' ') holder.pop_back();
  const bool pid = !holder.empty() && holder.size() <= 10 && holder.front() != '0' &&
                   std::all_of(holder.begin(), holder.end(), [](char c) { return c >= '0' && c <= '9'; });
  return pid ? holder : std::string();
}

Status held_elsewhere(const fs::path& dir, int dir_fd) {
  const std::string holder = holder_pid(dir_fd);
  return fail(fmt::format("another instance is already running on {}{}", dir.string(),
                          holder.empty() ? std::string() : fmt::format(" (pid {})", holder)));
}

}  // namespace

Status lock_data_dir(const fs::path& dir) {
  // The lock is the data directory's own: a file inside it can be removed or replaced (by a FIFO,
  // say) while the first instance runs, and a second instance would then lock that instead.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail(fmt::format("open {}: {}", dir.string(), std::strerror(errno)));
  if (::flock(dir_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    Status refused = err == EWOULDBLOCK ? held_elsewhere(dir, dir_fd)
                                        : fail(fmt::format("lock {}: {}", dir.string(), std::strerror(err)));
    ::close(dir_fd);
    return refused;
  }
  // The lock file carries the pid for a second instance's message, and is locked as well: an
  // instance of an earlier version locks only the file. Anything but a regular file there is left
  // alone; the directory's lock holds either way.
  const fs::path path = dir / kLockFile;
  const int fd = ::openat(dir_fd, std::string(kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      Status refused = err == EWOULDBLOCK ? held_elsewhere(dir, dir_fd)
                                          : fail(fmt::format("lock {}: {}", path.string(), std::strerror(err)));
      ::close(dir_fd);
      return refused;
    }
    // Written over the old pid and then cut to length: truncating to nothing first costs a
    // journal commit on every start.
    const std::string pid = fmt::format("{}\n", ::getpid());
    if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) {
      [[maybe_unused]] int cut = ::ftruncate(fd, static_cast<off_t>(pid.size()));
    }
  } else if (fd >= 0) {
    ::close(fd);
  }
  // Both descriptors stay open for the life of the process: closing them would drop the locks.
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
