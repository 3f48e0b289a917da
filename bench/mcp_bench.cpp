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

#include "core/http_server.h"
#include "server/routes.h"

namespace asio = boost::asio;
namespace hs = tq::http_server;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken(64, 'e');

struct Result {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  int failures = 0;
  std::size_t bytes = 0;  // of the last answer's body
};

// Sends `count` requests on one connection and records each round trip. A failure is any
// answer that is not 200 or whose body does not hold `expect`.
int client(std::uint16_t port, const std::string& request, const std::string& expect, int count,
           std::vector<double>& micros, std::size_t& bytes) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  asio::streambuf buffer;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    asio::write(socket, asio::buffer(request));
    std::size_t head = asio::read_until(socket, buffer, "\r\n\r\n");
    std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head);
    buffer.consume(head);
    std::size_t length = 0;
    if (auto at = text.find("Content-Length: "); at != std::string::npos) length = std::stoul(text.substr(at + 16));
    if (buffer.size() < length) asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()));
    std::string body(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
    buffer.consume(length);
    if (text.compare(0, 12, "HTTP/1.1 200") != 0 || body.find(expect) == std::string::npos) ++failures;
    bytes = body.size();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return failures;
}

Result measure(std::uint16_t port, const std::string& request, const std::string& expect, int per_client,
               int clients) {
  std::vector<std::vector<double>> samples(clients);
  std::vector<int> failures(clients);
  std::vector<std::size_t> bytes(clients);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] { failures[c] = client(port, request, expect, per_client, samples[c], bytes[c]); });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  Result r;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), samples[c].begin(), samples[c].end());
    r.failures += failures[c];
  }
  std::sort(all.begin(), all.end());
  r.rps = static_cast<double>(all.size()) / seconds;
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.bytes = bytes[0];
  return r;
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
  for (const Row& row : rows) {
    measure(port, row.request, row.expect, std::max(1, per_client / 10), clients);  // warm-up
    Result r = measure(port, row.request, row.expect, per_client, clients);
    std::printf("%-28s %12.0f %10.1f %10.1f %9d %11zu\n", row.label, r.rps, r.p50_us, r.p99_us, r.failures, r.bytes);
  }

  server->stop();
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  std::filesystem::remove_all(tmpl);
  return 0;
}
