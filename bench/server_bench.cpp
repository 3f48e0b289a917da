// Requests per second and p99 latency of an authenticated "ok" route through the local server's
// full router (bearer middleware, route table, the handler's own check), against the same
// answer from a bare framework route, in one run. One keep-alive connection per client thread.
//
//   bench_server_bench [requests-per-client=20000] [clients=4]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
};

// Sends `count` requests on one connection and records each round trip.
int client(std::uint16_t port, const std::string& request, int count, std::vector<double>& micros) {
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
    buffer.consume(length);
    if (text.compare(0, 12, "HTTP/1.1 200") != 0) ++failures;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return failures;
}

Result measure(std::uint16_t port, const std::string& path, int per_client, int clients) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: Bearer " +
                              kToken + "\r\n\r\n";
  std::vector<std::vector<double>> samples(clients);
  std::vector<int> failures(clients);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] { failures[c] = client(port, request, per_client, samples[c]); });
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
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_client = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency() / 2); ++i) {
    workers.emplace_back([&io] { io.run(); });
  }

  // The full router, with an authenticated stand-in on the status route.
  tq::server::Handlers ok_route{
      {"status", [](const tq::server::Ctx& ctx, hs::Request& request) -> asio::awaitable<hs::Response> {
         if (auto ok = tq::server::auth(ctx, request.headers); !ok) co_return std::move(ok).error();
         co_return hs::text(200, "ok");
       }}};
  auto full = hs::Server::start(io.get_executor(), 0,
                                tq::server::router(tq::server::Ctx{nullptr, kToken}, ok_route));
  hs::Router bare_router;
  bare_router.get("/health", [](hs::Request&) -> asio::awaitable<hs::Response> { co_return hs::text(200, "ok"); });
  auto bare = hs::Server::start(io.get_executor(), 0, std::move(bare_router));
  if (!full || !bare) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }

  measure(bare->port(), "/health", per_client / 10, clients);  // warm-up
  Result b = measure(bare->port(), "/health", per_client, clients);
  Result f = measure(full->port(), "/v1/status", per_client, clients);
  std::printf("%-28s %12s %10s %10s %9s\n", "", "requests/s", "p50 us", "p99 us", "failures");
  std::printf("%-28s %12.0f %10.1f %10.1f %9d\n", "framework only (bare route)", b.rps, b.p50_us, b.p99_us, b.failures);
  std::printf("%-28s %12.0f %10.1f %10.1f %9d\n", "full router + bearer check", f.rps, f.p50_us, f.p99_us, f.failures);

  full->stop();
  bare->stop();
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  return 0;
}
