// The local server's request path against a bare Beast server under the same load, in one run:
// 64 keep-alive connections sending back to back. The requests: /health (no check), an
// authenticated request to a path nobody serves (bearer check, then 404), and the busy routes
// of a headless application with its store, machine facts, metrics reader and slot table: GET
// /v1/status, and POST /mcp with `tools/list` and with `tools/call` of `status`. The bare
// server answers each with one Beast read, one token comparison and one write ("ok", or 404
// for the unserved path; for `tools/list`, the application's own 15 KB answer, so that the
// bare figure is what carrying those bytes costs).
//
// For each it prints the wall time per request (the whole load's time over its request count),
// the p50 and p99 round trip, the processor time per request of every thread but the load's
// (server workers and the blocking pool) and their heap allocations per request, then the full
// server's figures over the bare server's and over the full server's /health. The servers take
// turns, several rounds each, the full server's /health in every round, so drift in machine load
// hits figure and reference alike.
//
//   bench_server_bench [requests-per-round=64000] [rounds=3] [connections=64] [server-threads=4] [only]
//
// `only` runs just the cases whose name contains it (for profiling one request path).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <stdlib.h>

#include <filesystem>

#include "bare_server.h"
#include "core/http/http_server.h"
#include "models/residency.h"
#include "platform/shell_headless.h"
#include "server/routes.h"
#include "shell/metrics.h"
#include "store/db.h"

// ---------------------------------------------------------------- allocation count

namespace {
// Every thread but the load's counts: the server's work also runs on the blocking pool.
thread_local bool t_client_thread = false;
std::atomic<std::uint64_t> g_server_allocations{0};

void* counted(std::size_t size) {
  if (!t_client_thread) g_server_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace hs = tq::http_server;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr unsigned kClientThreads = 2;
const std::string kToken(64, 'e');

// ---------------------------------------------------------------- load

struct Load {
  double seconds = 0;
  std::vector<double> micros;
  int failures = 0;
  std::uint64_t allocations = 0;
  double server_cpu_seconds = 0;
};

// Sends `count` copies of `request` on one connection, one after another; reads each answer
// head and its Content-Length body with no parser of its own beyond that.
asio::awaitable<void> client(std::uint16_t port, const std::string& request, unsigned expect, int count,
                             std::vector<double>& micros, int& failures) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  std::vector<char> buffer(64 * 1024);  // a whole catalogue answer fits
  std::size_t have = 0;
  const std::string status = "HTTP/1.1 " + std::to_string(expect);
  micros.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::size_t head_end = std::string::npos;
    std::size_t total = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        std::string_view seen(buffer.data(), have);
        if (auto at = seen.find("\r\n\r\n"); at != std::string_view::npos) {
          head_end = at + 4;
          std::size_t length = 0;
          auto field = seen.substr(0, at).find("ontent-Length: ");
          if (field == std::string_view::npos) field = seen.substr(0, at).find("ontent-length: ");
          if (field != std::string_view::npos) length = std::strtoul(buffer.data() + field + 15, nullptr, 10);
          total = head_end + length;
          if (seen.substr(0, status.size()) != status) ++failures;
        }
      }
      if (head_end != std::string::npos && have >= total) break;
      have += co_await socket.async_read_some(asio::buffer(buffer.data() + have, buffer.size() - have),
                                              asio::use_awaitable);
    }
    std::copy(buffer.begin() + static_cast<long>(total), buffer.begin() + static_cast<long>(have), buffer.begin());
    have -= total;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

double seconds_of(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The process's processor time less the load's threads.
double server_cpu(const std::vector<std::thread>& clients) {
  double total = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
  for (const auto& t : clients) {
    clockid_t clock;
    if (pthread_getcpuclockid(const_cast<std::thread&>(t).native_handle(), &clock) == 0) total -= seconds_of(clock);
  }
  return total;
}

Load run_load(asio::io_context& clients, const std::vector<std::thread>& client_threads, std::uint16_t port,
              const std::string& request, unsigned expect, int requests, int connections) {
  const int per = std::max(1, requests / connections);
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(connections));
  std::vector<int> failures(static_cast<std::size_t>(connections));
  std::vector<std::future<void>> done;
  const auto allocations = g_server_allocations.load();
  const double cpu = server_cpu(client_threads);
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    done.push_back(asio::co_spawn(asio::make_strand(clients),
                                  client(port, request, expect, per, samples[static_cast<std::size_t>(c)],
                                         failures[static_cast<std::size_t>(c)]),
                                  asio::use_future));
  }
  Load load;
  for (auto& d : done) {
    try {
      d.get();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "client failed: %s\n", e.what());
      ++load.failures;
    }
  }
  load.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  load.server_cpu_seconds = server_cpu(client_threads) - cpu;
  load.allocations = g_server_allocations.load() - allocations;
  for (std::size_t c = 0; c < samples.size(); ++c) {
    load.micros.insert(load.micros.end(), samples[c].begin(), samples[c].end());
    load.failures += failures[c];
  }
  return load;
}

struct Figures {
  double per_request_us = 0;
  double p50_us = 0;
  double p99_us = 0;
  double cpu_us = 0;
  double allocations = 0;
  int failures = 0;
};

Figures summarise(std::vector<Load> loads) {
  Figures f;
  std::vector<double> all;
  double seconds = 0, cpu = 0;
  std::uint64_t allocations = 0;
  for (auto& l : loads) {
    all.insert(all.end(), l.micros.begin(), l.micros.end());
    seconds += l.seconds;
    cpu += l.server_cpu_seconds;
    allocations += l.allocations;
    f.failures += l.failures;
  }
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  const auto n = static_cast<double>(all.size());
  f.per_request_us = seconds * 1e6 / n;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.cpu_us = cpu * 1e6 / n;
  f.allocations = static_cast<double>(allocations) / n;
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("  %-8s %10.2f %9.1f %9.1f %10.2f %8.1f %9d\n", name, f.per_request_us, f.p50_us, f.p99_us, f.cpu_us,
              f.allocations, f.failures);
}

std::string get(const char* path, bool with_token) {
  std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nAccept: */*\r\n";
  if (with_token) request += "Authorization: Bearer " + kToken + "\r\n";
  return request + "\r\n";
}

std::string rpc(const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nAccept: application/json\r\n"
         "Content-Type: application/json\r\nAuthorization: Bearer " +
         kToken + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 64000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int connections = argc > 3 ? std::atoi(argv[3]) : 64;
  const unsigned server_threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 4;
  const std::string_view only = argc > 5 ? argv[5] : "";

  // A private HOME and data directory: nothing of the user's is read or written.
  char home_template[] = "/tmp/tq-server-bench-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (!home) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
  auto app = tq::shell::App::create(
      std::make_unique<tq::shell::HeadlessBackend>(tq::shell::HeadlessBackend::Options{.handle_signals = false}),
      tq::shell::AppOptions{});
  auto db = tq::Db::open(std::filesystem::path(home) / "app");
  if (!db) {
    std::fprintf(stderr, "store: %s\n", db.error().c_str());
    return 1;
  }
  app->manage<tq::Db>(*db);
  app->manage<tq::Machine>(std::make_shared<tq::Machine>(tq::metrics::detect_machine()));
  app->manage<tq::MetricsReader>(std::make_shared<tq::MetricsReader>());
  auto slots = std::make_shared<tq::residency::Residency>(64.0f);
  for (int i = 0; i < 4; ++i) slots->add_slot();
  app->manage<tq::residency::Residency>(slots);

  // Both servers share one runtime, as the application's server does with its own.
  asio::io_context io(static_cast<int>(server_threads));
  auto work = asio::make_work_guard(io);
  auto full = hs::Server::start(io.get_executor(), 0, tq::server::router(tq::server::Ctx{app, kToken}));
  if (!full) {
    std::fprintf(stderr, "bind failed: %s\n", full.error().message.c_str());
    return 1;
  }
  tcp::acceptor bare(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io, tq::bench::bare_accept(bare, io, kToken), asio::detached);
  const std::uint16_t bare_port = bare.local_endpoint().port();

  std::vector<std::thread> servers;
  for (unsigned i = 0; i < server_threads; ++i) servers.emplace_back([&io] { io.run(); });
  asio::io_context clients(static_cast<int>(kClientThreads));
  auto client_work = asio::make_work_guard(clients);
  std::vector<std::thread> client_threads;
  for (unsigned i = 0; i < kClientThreads; ++i) {
    client_threads.emplace_back([&clients] {
      t_client_thread = true;
      clients.run();
    });
  }

  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"/health", get("/health", false), 200},
      {"authenticated 404", get("/api/nowhere", true), 404},
      {"GET /v1/status", get("/v1/status", true), 200},
      {"tools/list", rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), 200},
      {"tools/call status", rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"status"}})"), 200},
  };
  std::printf("%d keep-alive connections, %d requests a round, %d rounds, %u server threads\n", connections,
              requests, rounds, server_threads);
  std::printf("  %-8s %10s %9s %9s %10s %8s %9s\n", "", "us/req", "p50 us", "p99 us", "cpu us/req", "allocs",
              "failures");
  // Targets against the full server's own /health, measured in the same rounds.
  struct Target {
    const char* name;
    double limit;
  };
  // The catalogue is 15 KB where /health is two bytes: its target is against the bare server
  // carrying the same bytes, what the transport alone costs.
  const Target targets[] = {{"GET /v1/status", 2.0}, {"tools/call status", 2.0}};
  const Target transport_targets[] = {{"tools/list", 1.5}};
  for (const auto& c : cases) {
    if (!std::string_view(c.name).contains(only)) continue;
    // Warm both up: connections, caches, the coroutine frame pools.
    run_load(clients, client_threads, full->port(), c.request, c.status, requests / 10, connections);
    run_load(clients, client_threads, bare_port, c.request, c.status, requests / 10, connections);
    // Each round runs the request on both servers and the full server's /health, in turn, so
    // drift in machine load hits all three.
    std::vector<Load> ours, theirs, health_loads;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(run_load(clients, client_threads, full->port(), c.request, c.status, requests, connections));
      health_loads.push_back(
          run_load(clients, client_threads, full->port(), cases[0].request, cases[0].status, requests, connections));
      theirs.push_back(run_load(clients, client_threads, bare_port, c.request, c.status, requests, connections));
    }
    const auto f = summarise(std::move(ours));
    const auto b = summarise(std::move(theirs));
    const auto health = summarise(std::move(health_loads));
    std::printf("%s\n", c.name);
    print("server", f);
    print("bare", b);
    print("/health", health);
    std::printf("  server / bare: time per request %.2fx, p99 %.2fx, cpu %.2fx", f.per_request_us / b.per_request_us,
                f.p99_us / b.p99_us, f.cpu_us / b.cpu_us);
    for (const auto& t : transport_targets) {
      if (std::string_view(t.name) == c.name) {
        std::printf(" (the same bytes; target <= %.1fx: %s)", t.limit,
                    f.per_request_us / b.per_request_us <= t.limit ? "met" : "MISSED");
      }
    }
    std::printf("\n");
    const double ratio = f.per_request_us / health.per_request_us;
    std::printf("  figure %.2f us/req, reference (its /health, same rounds) %.2f us/req: %.2fx, cpu %.2fx", f.per_request_us,
                health.per_request_us, ratio, f.cpu_us / health.cpu_us);
    for (const auto& t : targets) {
      if (std::string_view(t.name) == c.name) std::printf(" (target <= %.1fx: %s)", t.limit, ratio <= t.limit ? "met" : "MISSED");
    }
    std::printf("\n");
  }

  full->stop();
  client_work.reset();
  clients.stop();
  for (auto& t : client_threads) t.join();
  work.reset();
  io.stop();
  for (auto& t : servers) t.join();
  slots->shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
