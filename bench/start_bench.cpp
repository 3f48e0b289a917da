// Start-up and idle footprint of the headless application.
//
// Ten fresh starts (each with a new HOME, so the store is created from nothing): the time from
// spawning the program until its discovery file names the server and `/health` answers 200;
// the median is reported. Then one more start left idle for 5 s: its resident memory, how much
// of it is file-backed (library pages), and how many shared objects it maps.
//
// Usage: bench_start_bench [--exe PATH] [--runs N] [--idle SECONDS]
// The executable defaults to ../tarnquiver-desktop beside this program's directory.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port nobody listens on right now; the application is told to use it.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One GET /health on a fresh connection; true on a 200 answer.
bool health_ok(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      ok = n > 12 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

// The port named by the discovery file, once it is there and whole.
std::optional<int> discovered_port(const fs::path& home) {
  const fs::path file = home / ".tarnquiver" / "desktop-api.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  auto doc = tq::json::parse(read_file(file));
  if (!doc || !doc->is_object() || !doc->contains("base_url") || !(*doc)["base_url"].is_string()) {
    return std::nullopt;
  }
  const std::string base = (*doc)["base_url"].get<std::string>();
  const auto colon = base.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::atoi(base.c_str() + colon + 1);
}

struct Started {
  pid_t pid = -1;
  fs::path home;
  double ms_to_health = -1;
};

Started start(const std::string& exe, std::chrono::seconds limit) {
  Started s;
  char tmpl[] = "/tmp/tq-start-bench-XXXXXX";
  s.home = ::mkdtemp(tmpl);
  const int port = free_port();
  std::vector<std::string> env = {"HOME=" + s.home.string(), "PATH=/usr/bin:/bin",
                                  "TARNQUIVER_SERVER_PORT=" + std::to_string(port)};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string flag = "--headless";
  char* argv[] = {const_cast<char*>(exe.c_str()), flag.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  if (posix_spawn(&s.pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", exe.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::optional<int> announced;
  while (Clock::now() - t0 < limit) {
    if (!announced) announced = discovered_port(s.home);
    if (announced && health_ok(*announced)) {
      s.ms_to_health = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return s;
}

void stop(Started& s) {
  if (s.pid > 0) {
    ::kill(s.pid, SIGTERM);
    int status = 0;
    ::waitpid(s.pid, &status, 0);
  }
  std::error_code ec;
  fs::remove_all(s.home, ec);
}

long status_kb(pid_t pid, std::string_view key) {
  std::istringstream in(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

std::set<std::string> mapped_libraries(pid_t pid) {
  std::set<std::string> libs;
  std::istringstream in(read_file(fs::path("/proc") / std::to_string(pid) / "maps"));
  std::string line;
  while (std::getline(in, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  return libs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe;
  int runs = 10;
  int idle_s = 5;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--exe" && i + 1 < argc) exe = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--idle" && i + 1 < argc) idle_s = std::max(0, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--exe PATH] [--runs N] [--idle SECONDS]\n", argv[0]);
      return 2;
    }
  }
  if (exe.empty()) exe = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tarnquiver-desktop").string();
  if (!fs::exists(exe)) {
    std::fprintf(stderr, "no executable at %s\n", exe.c_str());
    return 2;
  }

  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    Started s = start(exe, std::chrono::seconds(30));
    if (s.ms_to_health < 0) {
      std::fprintf(stderr, "start %d: /health did not answer within 30 s\n", i + 1);
      stop(s);
      return 1;
    }
    times.push_back(s.ms_to_health);
    stop(s);
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                          : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  std::printf("start to /health, %d fresh starts: median %.1f ms (min %.1f, max %.1f)\n", runs, median,
              sorted.front(), sorted.back());

  Started idle = start(exe, std::chrono::seconds(30));
  if (idle.ms_to_health < 0) {
    std::fprintf(stderr, "idle start: /health did not answer within 30 s\n");
    stop(idle);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const long rss = status_kb(idle.pid, "VmRSS");
  const long file = status_kb(idle.pid, "RssFile");
  const long anon = status_kb(idle.pid, "RssAnon");
  const auto libs = mapped_libraries(idle.pid);
  std::size_t gui = 0;
  for (const auto& path : libs) {
    const std::string l = fs::path(path).filename().string();
    if (l.find("gtk") != std::string::npos || l.find("webkit") != std::string::npos ||
        l.find("javascriptcore") != std::string::npos) {
      ++gui;
    }
  }
  std::printf("resident after %d s idle: %.1f MB (file-backed %.1f MB, anonymous %.1f MB)\n", idle_s,
              rss / 1024.0, file / 1024.0, anon / 1024.0);
  std::printf("shared objects mapped: %zu (GTK/WebKit among them: %zu)\n", libs.size(), gui);
  stop(idle);
  return 0;
}
