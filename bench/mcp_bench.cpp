// Requests per second and latency of the MCP endpoint through the local server's full stack
// (router, bearer middleware, the handler's own check, JSON body, JSON-RPC, dispatcher): a
// `tools/list` that builds and writes the whole catalogue, and a cheap `tools/call`
// (`list_models` over an empty model directory), against an authenticated "ok" route of the
// same router, in one run. One keep-alive connection per client thread.
//
//   bench_mcp_bench [requests-per-client=5000] [clients=4]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/http/http_server.h"
#include "load_client.h"
#include "server/routes.h"

namespace asio = boost::asio;
namespace hs = tq::http_server;

namespace {

const std::string kToken(64, 'e');

using Result = tq::bench::LoadFigures;

Result measure(std::uint16_t port, const std::string& request, const std::string& expect, int per_client,
               int clients) {
  return tq::bench::measure_load(port, request, expect, per_client, clients);
}

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: Bearer " + kToken + "\r\n\r\n";
}

std::string post_mcp(const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: Bearer " + kToken +
         "\r\ncontent-type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_client = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;

  // An empty model directory keeps list_models cheap and the run off the real home.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tq-mcp-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "mkdtemp failed\n");
    return 1;
  }
  ::setenv("TARNQUIVER_MODEL_HOME", tmpl.c_str(), 1);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency() / 2); ++i) {
    workers.emplace_back([&io] { io.run(); });
  }

  // The full router with /mcp built in and an authenticated stand-in on the status route.
  tq::server::Handlers ok_route{
      {"status", [](const tq::server::Ctx& ctx, hs::Request& request) -> asio::awaitable<hs::Response> {
         if (auto ok = tq::server::auth(ctx, request.headers); !ok) co_return std::move(ok).error();
         co_return hs::text(200, "ok");
       }}};
  auto server = hs::Server::start(io.get_executor(), 0, tq::server::router(tq::server::Ctx{nullptr, kToken}, ok_route));
  if (!server) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  const std::uint16_t port = server->port();

  struct Row {
    const char* label;
    std::string request;
    std::string expect;
  } rows[] = {
      {"authenticated ok route", get("/v1/status"), "ok"},
      {"mcp tools/list", post_mcp(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), "explore_scan_start"},
      {"mcp tools/call list_models",
       post_mcp(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_models","arguments":{}}})"),
       R"("structuredContent":[])"},
  };
  std::printf("%-28s %12s %10s %10s %9s %11s\n", "", "requests/s", "p50 us", "p99 us", "failures", "body bytes");
  std::vector<Result> results;
  for (const Row& row : rows) {
    measure(port, row.request, row.expect, std::max(1, per_client / 10), clients);  // warm-up
    Result r = measure(port, row.request, row.expect, per_client, clients);
    std::printf("%-28s %12.0f %10.1f %10.1f %9d %11zu\n", row.label, r.rps, r.p50_us, r.p99_us, r.failures, r.bytes);
    results.push_back(r);
  }
  // Each MCP request against the authenticated route of the same router, measured in this run.
  for (std::size_t i = 1; i < results.size(); ++i) {
    std::printf("%s / %s: time per request %.2fx, p50 %.2fx, p99 %.2fx\n", rows[i].label, rows[0].label,
                results[0].rps / results[i].rps, results[i].p50_us / results[0].p50_us,
                results[i].p99_us / results[0].p99_us);
  }

  server->stop();
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  std::filesystem::remove_all(tmpl);
  return 0;
}
