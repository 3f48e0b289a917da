// Loopback benchmark of the HTTP server framework.
//
// 1. Authenticated GET over keep-alive connections: requests per second and latency
//    percentiles through our framework (bearer middleware, router, JSON answer), beside a
//    minimal Beast server doing the same check and answer with no framework, in the same run.
// 2. NDJSON streaming: one answer of 100,000 envelopes fed from a producer thread.
//
// Bounded in count and time; loopback only. Usage: bench_http_server_bench [requests] [clients]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/http/http_server.h"
#include "core/json/json.h"

namespace {

namespace hs = tq::http_server;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Times request handling on two servers that share one io_context and its threads: the framework
// router and a bare Beast loop, both listening on ports the system picks. main starts them, warms
// both up, then lets hammer load them in turn from client threads, each returning a Run. The Runs
// are merged, sorted again and passed to report, whose Summary values give the closing ratios. A
// single streamed answer is timed last, against the framework server. The servers' threads must be
// running before a client connects, and they are stopped and joined before the io_context goes
// away.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Both servers live on one io_context, so the same two threads serve whichever is under load.
// Client threads come on top of these.
constexpr int kServerThreads = 2;
// The limit applies to one hammer call, not to the whole program. main makes six such calls, so
// the GET part is bounded by about 120 seconds.
constexpr auto kTimeCap = std::chrono::seconds(20);

// Builds and serialises the value at each call. The framework route calls it per request and
// raw_session once per connection, so the framework's figure includes making the JSON as well as
// routing.
std::string status_body() {
  return tq::json::write(tq::json::Value{{"running", true}, {"slots", 2}, {"version", "0.3.44"}});
}

hs::Router framework_router() {
  hs::Router router;
  // Wraps the routes below: a refused request is answered here and next is not awaited, so the
  // route's handler does not run.
  router.layer([](hs::Request& request, const hs::Next& next) -> asio::awaitable<hs::Response> {
    if (request.path != "/health") {
      auto value = request.header("authorization");
      // The order matters: the prefix test proves that the seven characters of "Bearer " are
      // there, so substr(7) cannot run past the end.
      if (!value || !value->starts_with("Bearer ") || value->substr(7) != kToken) {
        co_return hs::text(401, "unauthorized");
      }
    }
    co_return co_await next(request);
  });
  router.get("/api/status", [](hs::Request&) -> asio::awaitable<hs::Response> {
    co_return hs::json_string(status_body());
  });
  router.get("/v1/stream", [](hs::Request& request) -> asio::awaitable<hs::Response> {
    auto query = hs::Query::parse(request);
    // Two layers are unwrapped: the outer value_or turns a failed conversion into an empty
    // optional, the inner one turns empty into 0. An unreadable query, a bad count and a missing
    // count thus all give an empty stream.
    const std::uint32_t count = query ? query->u32("count").value_or(std::nullopt).value_or(0) : 0;
    auto [sender, source] = hs::body_channel();
    // The handler returns its response while envelopes are still being made, so the thread is
    // detached and captures copies; the coroutine's locals may be gone before the loop ends.
    std::thread([sender, count] {
      for (std::uint32_t i = 0; i < count; ++i) {
        tq::json::Value envelope{{"schema_version", "tarnquiver-conversation-runtime-event-v1"},
                                 {"event_id", fmt::format("run-1:{}", i)},
                                 {"run_id", "run-1"},
                                 {"session_id", "session-1"},
                                 {"sequence", i},
                                 {"event", "delta"},
                                 {"data", {{"text", "a few tokens of model output"}}}};
        // JSON text escapes line breaks inside strings, so this is the one newline per envelope,
        // which stream_bench relies on when it counts.
        sender.send(tq::json::write(envelope) + "\n");
      }
    }).detach();
    co_return hs::ndjson(std::move(source));
  });
  return router;
}

// The same check and answer written directly on Beast, as the yardstick.
asio::awaitable<void> raw_session(tcp::socket socket) {
  // Turns off Nagle's algorithm, as the clients do, so that small messages are not held back and
  // counted as latency.
  socket.set_option(tcp::no_delay(true));
  // Kept outside the loop because a read may take in bytes of the next request, which the next
  // turn must find here.
  boost::beast::flat_buffer buffer;
  const std::string body = status_body();
  for (;;) {
    http::request<http::string_body> request;
    // as_tuple hands errors back as values, so a client closing its connection ends the loop
    // instead of throwing out of the coroutine.
    auto [ec, n] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    http::response<http::string_body> response{http::status::ok, 11};
    // An absent field reads as an empty string, which fails the prefix test, so a missing header
    // needs no check of its own.
    auto auth = request[http::field::authorization];
    if (!auth.starts_with("Bearer ") || auth.substr(7) != kToken) {
      response.result(http::status::unauthorized);
      response.set(http::field::content_type, hs::kTextType);
      response.body() = "unauthorized";
    } else {
      response.set(http::field::content_type, hs::kJsonType);
      response.body() = body;
    }
    response.keep_alive(request.keep_alive());
    // Sets Content-Length from the body, so it must follow the body assignment. On a connection
    // that stays open, the client needs it to find the end of the answer.
    response.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    if (wec || !request.keep_alive()) break;
  }
}

// Holds the acceptor by reference, so it must outlive this coroutine; main keeps it until the io
// threads are joined. Sessions are spawned detached, which lets the loop accept the next client at
// once. An accept error ends the loop.
asio::awaitable<void> raw_accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), raw_session(std::move(socket)), asio::detached);
  }
}

// Serves both for one client and for merged totals. Failures are answers other than 200; a
// transport error throws instead and comes out of the future.
struct Run {
  double seconds = 0;
  std::vector<double> latencies_us;
  int failures = 0;
};

// `clients` keep-alive connections, each sending its share of requests back to back.
Run hammer(std::uint16_t port, int requests, int clients) {
  std::vector<std::future<Run>> parts;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    // The division drops the remainder: 20,000 requests over 4 clients are 5,000 each, but 10 over
    // 4 send only 8. std::launch::async gives each client its own thread.
    parts.push_back(std::async(std::launch::async, [port, share = requests / clients, start] {
      Run run;
      // Never run: the client uses blocking calls only, and the socket merely needs a context to
      // belong to.
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      socket.set_option(tcp::no_delay(true));
      boost::beast::flat_buffer buffer;
      http::request<http::empty_body> request{http::verb::get, "/api/status", 11};
      request.set(http::field::host, "127.0.0.1");
      request.set(http::field::authorization, fmt::format("Bearer {}", kToken));
      // The cap is tested between requests, against the start shared by all clients, so a request
      // under way is finished.
      for (int i = 0; i < share && Clock::now() - start < kTimeCap; ++i) {
        const auto sent = Clock::now();
        http::write(socket, request);
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        run.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        run.failures += response.result_int() != 200;
      }
      return run;
    }));
  }
  Run total;
  for (auto& part : parts) {
    auto run = part.get();
    total.latencies_us.insert(total.latencies_us.end(), run.latencies_us.begin(), run.latencies_us.end());
    total.failures += run.failures;
  }
  // Taken after the last client has finished, so the slowest one sets the time. Connecting and
  // merging are included, the sort below is not.
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(total.latencies_us.begin(), total.latencies_us.end());
  return total;
}

// Needs ascending input. The rank is cut down to an index: 5 samples at 0.99 give 4.95, hence
// index 4. The min keeps p = 1 inside the vector, and no samples give 0.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

struct Summary {
  double rps;
  double p50;
  double p99;
};

Summary report(const char* name, const Run& run) {
  const Summary s{static_cast<double>(run.latencies_us.size()) / run.seconds, percentile(run.latencies_us, 0.50),
                  percentile(run.latencies_us, 0.99)};
  std::printf("%-22s %8zu requests  %9.0f req/s  p50 %7.1f us  p99 %7.1f us  failures %d\n", name,
              run.latencies_us.size(), s.rps, s.p50, s.p99, run.failures);
  return s;
}

void stream_bench(std::uint16_t port, std::uint32_t envelopes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  http::request<http::empty_body> request{http::verb::get, fmt::format("/v1/stream?count={}", envelopes), 11};
  request.set(http::field::authorization, fmt::format("Bearer {}", kToken));
  // The clock starts after connecting, so the figure covers the request, the production and the
  // transfer.
  const auto start = Clock::now();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast limits response bodies to 8 MB by default. At well over 100 bytes an envelope, 100,000
  // of them exceed that, and the read would fail.
  parser.body_limit(boost::none);
  http::read(socket, buffer, parser);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto& body = parser.get().body();
  const auto lines = std::count(body.begin(), body.end(), '\n');
  std::printf("NDJSON stream          %8ld envelopes in %.3f s  %9.0f envelopes/s  %6.1f MB/s\n",
              static_cast<long>(lines), seconds, static_cast<double>(lines) / seconds,
              static_cast<double>(body.size()) / seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 40000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;

  asio::io_context io;
  // Keeps io.run() from returning in the server threads whenever no handler is pending.
  auto work = asio::make_work_guard(io);
  auto server = hs::Server::start(io.get_executor(), 0, framework_router());
  if (!server) {
    std::fprintf(stderr, "bind failed: %s\n", server.error().message.c_str());
    return 1;
  }
  tcp::acceptor raw(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io, raw_accept(raw), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < kServerThreads; ++i) threads.emplace_back([&io] { io.run(); });

  std::printf("authenticated GET, %d keep-alive clients, %d server threads\n", clients, kServerThreads);
  hammer(server->port(), requests / 10, clients);  // warm-up
  hammer(raw.local_endpoint().port(), requests / 10, clients);
  // Alternate the two so drift in machine load hits both alike.
  Run framework_total, raw_total;
  for (int round = 0; round < 2; ++round) {
    auto f = hammer(server->port(), requests / 2, clients);
    auto r = hammer(raw.local_endpoint().port(), requests / 2, clients);
    const auto add = [](Run& total, const Run& part) {
      // The runs follow one another, so their times add up, and the rate becomes all requests over
      // all loaded time.
      total.seconds += part.seconds;
      total.failures += part.failures;
      total.latencies_us.insert(total.latencies_us.end(), part.latencies_us.begin(), part.latencies_us.end());
    };
    add(framework_total, f);
    add(raw_total, r);
  }
  // Two sorted runs joined end to end are not sorted as a whole, and percentile depends on it.
  std::sort(framework_total.latencies_us.begin(), framework_total.latencies_us.end());
  std::sort(raw_total.latencies_us.begin(), raw_total.latencies_us.end());
  const auto ours = report("framework", framework_total);
  const auto base = report("plain Beast", raw_total);
  std::printf("framework / plain: throughput %.1f%%, p99 %.1f%%\n", 100.0 * ours.rps / base.rps,
              100.0 * ours.p99 / base.p99);

  stream_bench(server->port(), 100000);

  server->stop();
  work.reset();
  // raw_accept waits for clients without end, so dropping the work guard would not make run()
  // return; stop() does, and the joins can then finish.
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
