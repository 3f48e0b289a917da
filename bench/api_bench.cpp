// Requests per second and p99 latency of GET /v1/status with the token (the status snapshot on
// the blocking pool: services, machine, metrics, the slot table), and of the same snapshot as the
// MCP tool `status` (POST /mcp, tools/call), against GET /health with the token, on the same
// running router of a headless application, in one run. One keep-alive connection per client
// thread.
//
//   bench_api_bench [requests-per-client=5000] [clients=4] [slots=4]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/http/http_server.h"
#include "load_client.h"
#include "models/residency.h"
#include "platform/shell_headless.h"
#include "server/routes.h"
#include "shell/metrics.h"
#include "store/db.h"

namespace asio = boost::asio;
namespace hs = tq::http_server;

namespace {

// The router is built with this same value and both request builders send it as the bearer token,
// so the server and the load must keep sharing the one constant.
const std::string kToken(64, 'f');

using Figures = tq::bench::LoadFigures;

// Builds the request text once, and measure_load is given that same text for the whole run. A GET
// has no body, so the blank line after the authorization header ends the request.
Figures measure(std::uint16_t port, const std::string& path, int per_client, int clients) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: Bearer " +
                              kToken + "\r\n\r\n";
  return tq::bench::measure_load(port, request, "", per_client, clients);
}

Figures measure_mcp_status(std::uint16_t port, int per_client, int clients) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status","arguments":{}}})";
  // The length is taken from body, so the JSON can be edited without touching the headers. MCP
  // over HTTP expects a client to accept both JSON and an event stream, hence the two types in
  // accept.
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: Bearer " + kToken +
                              "\r\ncontent-type: application/json\r\naccept: application/json, text/event-stream\r\n"
                              "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return tq::bench::measure_load(port, request, "structuredContent", per_client, clients);
}

}  // namespace

int main(int argc, char** argv) {
  const int per_client = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  const int slot_count = argc > 3 ? std::atoi(argv[3]) : 4;

  // A private HOME and data directory: nothing of the user's is read or written.
  char home_template[] = "/tmp/tq-api-bench-XXXXXX";
  // mkdtemp fills in the X's in place and returns a pointer into home_template, so that array has
  // to live as long as home is used. The environment is changed while the process still has no
  // threads of its own making.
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
  // The objects the status snapshot draws on are registered before the server starts, so no
  // request can arrive ahead of them.
  app->manage<tq::Db>(*db);
  app->manage<tq::Machine>(std::make_shared<tq::Machine>(tq::metrics::detect_machine()));
  app->manage<tq::MetricsReader>(std::make_shared<tq::MetricsReader>());
  auto slots = std::make_shared<tq::residency::Residency>(64.0f);
  for (int i = 0; i < slot_count; ++i) slots->add_slot();
  app->manage<tq::residency::Residency>(slots);

  asio::io_context io;
  // The workers start before the server has given io anything to do. Without this guard run()
  // could return at once and leave no thread to serve requests.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  // Half the hardware threads serve and the rest are left to the clients: 16 gives 8 workers.
  // hardware_concurrency() may return 0, and the floor of 2 covers that too.
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency() / 2); ++i) {
    workers.emplace_back([&io] { io.run(); });
  }
  // Port 0 lets the system pick a free port, which server->port() then reports to the
  // measurements.
  auto server = hs::Server::start(io.get_executor(), 0, tq::server::router(tq::server::Ctx{app, kToken}));
  if (!server) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }

  // Each route is warmed separately with a tenth of the load, 500 requests per client by default,
  // and the figures are dropped so that first-use costs stay out of the measured p99.
  measure(server->port(), "/health", per_client / 10, clients);  // warm-up
  measure(server->port(), "/v1/status", per_client / 10, clients);
  measure_mcp_status(server->port(), per_client / 10, clients);
  // The measured runs follow one another, so the routes do not compete for the workers.
  Figures health = measure(server->port(), "/health", per_client, clients);
  Figures status = measure(server->port(), "/v1/status", per_client, clients);
  Figures mcp = measure_mcp_status(server->port(), per_client, clients);
  std::printf("%-30s %12s %10s %10s %9s\n", "", "requests/s", "p50 us", "p99 us", "failures");
  std::printf("%-30s %12.0f %10.1f %10.1f %9d\n", "/health with the token", health.rps, health.p50_us, health.p99_us,
              health.failures);
  std::printf("%-30s %12.0f %10.1f %10.1f %9d\n", "/v1/status with the token", status.rps, status.p50_us,
              status.p99_us, status.failures);
  std::printf("%-30s %12.0f %10.1f %10.1f %9d\n", "mcp tools/call status", mcp.rps, mcp.p50_us, mcp.p99_us,
              mcp.failures);
  std::printf("status costs %.2fx the health route at p50, %.2fx at p99\n", status.p50_us / health.p50_us,
              status.p99_us / health.p99_us);
  std::printf("tools/call status costs %.2fx the health route at p50, %.2fx at p99\n", mcp.p50_us / health.p50_us,
              mcp.p99_us / health.p99_us);

  // The workers are joined before the slots are shut down and the directory is removed, because a
  // handler may still be using either until then.
  server->stop();
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  slots->shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
