// Start-up and idle footprint of the headless application, beside a bare Beast server started
// the same way (this program run with --bare-server: one listening socket, a discovery file,
// /health answering "ok").
//
// Ten first starts of each, taking turns (each with a new HOME, so the store is created from
// nothing), then ten later starts of each in a HOME it has run in before (the store is there, as
// on every start but the first): the time from spawning the program until its discovery file
// names the server and `/health` answers 200; the median is reported with its quartiles and
// extremes, and the ratio of each round's pair with its spread, since starts swing with disk
// load. Then one more start of each left idle for 5 s: its resident memory, how much of it is
// file-backed (library pages), and how many shared objects it maps. Last, the application's
// figures over the bare server's.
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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/json/json.h"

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
  bool own_home = true;
  double ms_to_health = -1;
};

fs::path new_home() {
  char tmpl[] = "/tmp/tq-start-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

// In `home` when one is given (a HOME run in before), else in a new one removed at the stop.
Started start(const std::string& exe, const std::string& mode, std::chrono::seconds limit,
              const std::optional<fs::path>& home = std::nullopt) {
  Started s;
  s.own_home = !home;
  s.home = home ? *home : new_home();
  // The bare server leaves its discovery file behind; a stale one names the last run's port.
  std::error_code gone;
  fs::remove(s.home / ".tarnquiver" / "desktop-api.json", gone);
  const int port = free_port();
  std::vector<std::string> env = {"HOME=" + s.home.string(), "PATH=/usr/bin:/bin",
                                  "TARNQUIVER_SERVER_PORT=" + std::to_string(port)};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string flag = mode;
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
  if (s.own_home) fs::remove_all(s.home, ec);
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

// ---------------------------------------------------------------- the bare reference

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

asio::awaitable<void> bare_session(tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    http::response<http::string_body> response{http::status::ok, request.version()};
    if (request.target() == "/health") {
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = "ok";
    } else {
      response.result(http::status::not_found);
    }
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    if (wec || !request.keep_alive()) break;
  }
}

asio::awaitable<void> bare_accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, bare_session(std::move(socket)), asio::detached);
  }
}

// Listens on the port it is given and announces it as the application does, then serves.
int bare_server() {
  const char* home = std::getenv("HOME");
  const char* port = std::getenv("TARNQUIVER_SERVER_PORT");
  if (!home || !port) return 2;
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(),
                                           static_cast<std::uint16_t>(std::atoi(port))));
  const fs::path dir = fs::path(home) / ".tarnquiver";
  fs::create_directories(dir);
  std::ofstream(dir / "desktop-api.json") << R"({"base_url":"http://127.0.0.1:)" << port << "\"}";
  asio::co_spawn(io, bare_accept(acceptor), asio::detached);
  io.run();
  return 0;
}

struct Footprint {
  double median_ms = 0;
  double min_ms = 0;
  double max_ms = 0;
  double q1_ms = 0;  // the first and third quartiles: the spread that disk load gives starts
  double q3_ms = 0;
  long rss_kb = 0;
  long file_kb = 0;
  long anon_kb = 0;
  std::size_t libs = 0;
  std::size_t gui = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--bare-server") return bare_server();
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

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // One start of a program to /health, in ms; negative when it did not answer.
  auto one_start = [&](const std::string& program, const std::string& mode,
                       const std::optional<fs::path>& home = std::nullopt) -> double {
    Started s = start(program, mode, std::chrono::seconds(30), home);
    const double ms = s.ms_to_health;
    if (ms < 0) std::fprintf(stderr, "%s: /health did not answer within 30 s\n", program.c_str());
    stop(s);
    return ms;
  };
  auto quantile = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(at);
    const auto hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
  };
  // Fresh starts of the two programs take turns, so a burst of disk load hits both; each round's
  // ratio is kept too.
  std::vector<double> our_times, bare_times, ratios;
  for (int i = 0; i < runs; ++i) {
    const double a = one_start(exe, "--headless");
    const double b = one_start(self, "--bare-server");
    if (a < 0 || b < 0) return 1;
    our_times.push_back(a);
    bare_times.push_back(b);
    ratios.push_back(a / b);
  }
  // Later starts: each program in its own HOME, made by one untimed first start.
  const fs::path our_home = new_home(), bare_home = new_home();
  std::vector<double> our_later, bare_later, later_ratios;
  if (one_start(exe, "--headless", our_home) < 0 || one_start(self, "--bare-server", bare_home) < 0) return 1;
  for (int i = 0; i < runs; ++i) {
    const double a = one_start(exe, "--headless", our_home);
    const double b = one_start(self, "--bare-server", bare_home);
    if (a < 0 || b < 0) return 1;
    our_later.push_back(a);
    bare_later.push_back(b);
    later_ratios.push_back(a / b);
  }
  std::error_code removed;
  fs::remove_all(our_home, removed);
  fs::remove_all(bare_home, removed);
  auto timing = [&](const std::vector<double>& times) {
    Footprint f;
    f.median_ms = quantile(times, 0.5);
    f.q1_ms = quantile(times, 0.25);
    f.q3_ms = quantile(times, 0.75);
    f.min_ms = *std::min_element(times.begin(), times.end());
    f.max_ms = *std::max_element(times.begin(), times.end());
    return f;
  };
  // Then one start left idle: its resident memory and mappings.
  auto measure = [&](const std::string& program, const std::string& mode,
                     const std::vector<double>& times) -> std::optional<Footprint> {
    Footprint f = timing(times);
    Started idle = start(program, mode, std::chrono::seconds(30));
    if (idle.ms_to_health < 0) {
      std::fprintf(stderr, "%s idle start: /health did not answer within 30 s\n", program.c_str());
      stop(idle);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    f.rss_kb = status_kb(idle.pid, "VmRSS");
    f.file_kb = status_kb(idle.pid, "RssFile");
    f.anon_kb = status_kb(idle.pid, "RssAnon");
    const auto libs = mapped_libraries(idle.pid);
    f.libs = libs.size();
    for (const auto& path : libs) {
      const std::string l = fs::path(path).filename().string();
      if (l.find("gtk") != std::string::npos || l.find("webkit") != std::string::npos ||
          l.find("javascriptcore") != std::string::npos) {
        ++f.gui;
      }
    }
    stop(idle);
    return f;
  };
  auto report = [&](const char* name, const Footprint& f, const Footprint& later) {
    std::printf("%s\n  start to /health, %d first starts: median %.1f ms (quartiles %.1f-%.1f, min %.1f, max %.1f)\n",
                name, runs, f.median_ms, f.q1_ms, f.q3_ms, f.min_ms, f.max_ms);
    std::printf("  start to /health, %d later starts: median %.1f ms (quartiles %.1f-%.1f, min %.1f, max %.1f)\n",
                runs, later.median_ms, later.q1_ms, later.q3_ms, later.min_ms, later.max_ms);
    std::printf("  resident after %d s idle: %.1f MB (file-backed %.1f MB, anonymous %.1f MB)\n", idle_s,
                f.rss_kb / 1024.0, f.file_kb / 1024.0, f.anon_kb / 1024.0);
    std::printf("  shared objects mapped: %zu (GTK/WebKit among them: %zu)\n", f.libs, f.gui);
  };
  const auto ours = measure(exe, "--headless", our_times);
  if (!ours) return 1;
  const auto bare = measure(self, "--bare-server", bare_times);
  if (!bare) return 1;
  const Footprint ours_later = timing(our_later), bare_later_f = timing(bare_later);
  report("application", *ours, ours_later);
  report("bare Beast server", *bare, bare_later_f);
  auto ratio_line = [&](const char* which, const Footprint& a, const Footprint& b, const std::vector<double>& r) {
    std::printf("application / bare: %s start %.2fx (figure %.1f ms, reference %.1f ms; per-round ratios: median "
                "%.2fx, quartiles %.2fx-%.2fx, min %.2fx, max %.2fx)\n",
                which, a.median_ms / b.median_ms, a.median_ms, b.median_ms, quantile(r, 0.5), quantile(r, 0.25),
                quantile(r, 0.75), *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
  };
  ratio_line("first", *ours, *bare, ratios);
  ratio_line("later", ours_later, bare_later_f, later_ratios);
  std::printf("application / bare: idle resident %.2fx (%.1f MB over %.1f MB)\n",
              static_cast<double>(ours->rss_kb) / static_cast<double>(bare->rss_kb), ours->rss_kb / 1024.0,
              bare->rss_kb / 1024.0);
  return 0;
}
