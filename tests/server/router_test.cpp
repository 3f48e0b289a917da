/*
 * Starts the full router on a loopback port and talks to it over real HTTP, checking the token
 * gate, the status codes, the body limits per route and the health proof. RunningRouter owns the
 * server and its threads, send makes one request, and body_echo takes the place of handlers whose
 * own work doesn't matter here. Where an HTTP client would alter the bytes, a test writes to a
 * socket itself. The last test puts a Relay in front of the router to show that a proof fetched
 * from another port is not accepted.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/http/http_client.h"
#include "core/http/http_server.h"
#include "server/routes.h"
#include "server/supervisor.h"

namespace tq::server {
namespace {

namespace asio = boost::asio;
namespace hs = tq::http_server;
using http_client::Request;

// 64 characters in mixed case, so that a lowercased copy is a different token and a comparison
// that ignored case would be noticed.
const std::string kToken = std::string(32, 'a') + std::string(32, 'B');

// Stands in for handlers of later routes: checks the token like every handler, reads the JSON
// body under the route's limit and answers its size.
boost::asio::awaitable<hs::Response> body_echo(const Ctx& ctx, hs::Request& request) {
  // On failure auth and json_body both carry a finished response as their error, so it is returned
  // as it stands.
  if (auto ok = auth(ctx, request.headers); !ok) co_return std::move(ok).error();
  auto body = hs::json_body(request);
  if (!body) co_return std::move(body).error();
  co_return hs::text(200, std::to_string(request.body.size()));
}

// The full router on an ephemeral loopback port, served by its own runtime.
class RunningRouter {
 public:
  // Port 0 lets the system choose a free port. If the start fails, the failure is recorded and
  // server_ stays empty, so port() answers 0 and later requests fail instead of dereferencing
  // nothing.
  explicit RunningRouter(std::string token, Handlers more = {}) {
    auto server = hs::Server::start(io_.get_executor(), 0, router(Ctx{nullptr, std::move(token)}, more));
    if (!server) {
      ADD_FAILURE() << server.error().message;
      return;
    }
    server_.emplace(std::move(*server));
    // Two threads run the same context, so handlers may execute at the same time.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The threads use this object, so they have to be joined before its members go away. io_.stop()
  // makes run() return even while connections are still open; without it the joins could wait for
  // ever.
  ~RunningRouter() {
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port(), path);
  }
  std::uint16_t port() const { return server_ ? server_->port() : 0; }

 private:
  asio::io_context io_;
  // Keeps run() from returning whenever the context has nothing pending, which would end the
  // threads early.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<hs::Server> server_;
  std::vector<std::thread> threads_;
};

// Redirects are off so that a test sees the router's own status. A transport failure is recorded
// and gives a default response, which the caller's checks then run against.
http_client::Response send(Request request) {
  http_client::Client client(http_client::Settings{.total_timeout = std::chrono::seconds(60),
                                                   .follow_redirects = false});
  auto response = client.send(request);
  EXPECT_TRUE(response) << response.error();
  return response ? *response : http_client::Response{};
}

Request with_method(std::string method, std::string url) {
  Request r = Request::get(std::move(url));
  r.with_method(std::move(method));
  return r;
}

std::string verb_name(hs::Verb v) { return std::string(boost::beast::http::to_string(v)); }

// A concrete path for a pattern: each parameter segment filled in.
std::string concrete(std::string_view pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    // The search begins one past i because i sits on the slash that opens the current segment.
    std::size_t slash = pattern.find('/', i + 1);
    std::string_view seg = pattern.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    // A segment still has its leading slash, so a parameter's colon is at index 1. For "/a/:id/b"
    // the pieces are "/a", "/:id" and "/b", giving "/a/x1/b".
    out += seg.size() > 1 && seg[1] == ':' ? std::string("/x1") : std::string(seg);
    if (slash == std::string_view::npos) break;
    i = slash;
  }
  return out;
}

TEST(Router, HealthAnswersOkWithoutAnyCheck) {
  RunningRouter server(kToken);
  Request wrong = Request::get(server.url("/health"));
  wrong.bearer("nope");
  // A wrong token must not turn a health request into a refusal, and a query string must not stop
  // the route from matching.
  for (Request r : {Request::get(server.url("/health")), Request::get(server.url("/health?probe=1")), wrong}) {
    SCOPED_TRACE(r.url);
    auto response = send(r);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(Router, EveryOtherPathKnownOrNotIsRefusedWithoutTheToken) {
  RunningRouter server(kToken);
  std::vector<std::pair<std::string, std::string>> requests;
  for (const RouteSpec& spec : route_table()) {
    if (spec.path == "/health") continue;
    requests.emplace_back(verb_name(spec.method), concrete(spec.path));
  }
  // Pins how many routes the loop covered, so a table that lost or gained entries can't pass
  // unnoticed; the number has to change along with the route table.
  ASSERT_EQ(requests.size(), 81u);
  // Near misses and unknown paths get 401 and not 404 or 405, so a caller without the token can't
  // find out which routes exist.
  for (auto extra : {std::pair<std::string, std::string>{"GET", "/health/"},
                     {"GET", "/nowhere"},
                     {"PUT", "/api/status"},
                     {"GET", "/Health"},
                     {"GET", "/.well-known/agent.json"}}) {
    requests.push_back(extra);
  }
  for (const auto& [method, path] : requests) {
    SCOPED_TRACE(method + " " + path);
    auto response = send(with_method(method, server.url(path)));
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, "unauthorized");
  }
}

// The scheme is case-sensitive, exactly one space follows it, and the token has to match in full
// and in case.
TEST(Router, OnlyTheExactBearerFormWithTheExactTokenPasses) {
  RunningRouter server(kToken);
  std::string lower = kToken;
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string header;
    bool passes;
  } cases[] = {
      {"Bearer " + kToken, true},
      {"bearer " + kToken, false},
      {"Bearer  " + kToken, false},
      {"Bearer " + lower, false},
      {"Bearer ", false},
      {kToken, false},
      {"Bearer " + kToken.substr(1), false},
      {"Basic " + kToken, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Request r = Request::get(server.url("/v1/capabilities"));
    r.header("authorization", c.header);
    auto response = send(r);
    EXPECT_EQ(response.status, c.passes ? 200 : 401);
  }
  // Sent byte for byte: a client library would trim the value's end before sending it.
  for (std::string_view end : {" ", "\t", " \t"}) {
    SCOPED_TRACE(fmt::format("trailing {:?}", end));
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), server.port()});
    const std::string head =
        fmt::format("GET /v1/capabilities HTTP/1.1\r\nauthorization: Bearer {}{}\r\n\r\n", kToken, end);
    asio::write(socket, asio::buffer(head));
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> reply;
    boost::beast::http::read(socket, buffer, reply);
    EXPECT_EQ(reply.result_int(), 401);
  }
  // The second header holds the right token and the request is still refused, so a valid header
  // can't make up for a wrong one beside it.
  Request twice = Request::get(server.url("/v1/capabilities"));
  twice.headers.add("Authorization", "Bearer wrong");
  twice.headers.add("authorization", "Bearer " + kToken);
  EXPECT_EQ(send(twice).status, 401);
}

TEST(Router, NotFoundMethodNotAllowedAndBodyLimitsPerRoute) {
  // The keys name the handlers to fill in, so both routes run body_echo while matching and limits
  // stay the router's own.
  Handlers stand_ins{{"agent_conversation_turn", body_echo}, {"chat_completion", body_echo}};
  RunningRouter server(kToken, stand_ins);
  auto authed = [&](Request r) {
    r.bearer(kToken);
    return send(std::move(r));
  };

  auto missing = authed(Request::get(server.url("/api/nowhere")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  // Health knows its path without a token, so a wrong method there answers 405 straight away; the
  // next request needs the token to get that far.
  EXPECT_EQ(send(with_method("POST", server.url("/health"))).status, 405);
  EXPECT_EQ(authed(Request::get(server.url("/api/chat/completion"))).status, 405);

  // Builds a JSON object of exactly the given size: 6 characters open it and 2 close it, hence the
  // 8 subtracted. A size below 8 would wrap round to a huge count.
  auto body_of = [](std::size_t bytes) {
    std::string text = "{\"p\":\"";
    text.append(bytes - 8, 'x');
    text += "\"}";
    return text;
  };
  // 41943040 bytes, accepted by the turn route and refused by the completion route, which shows
  // that the limit belongs to the route and not to the server.
  const std::string forty_mib = body_of(std::size_t{40} << 20);
  struct Case {
    std::string path;
    const std::string* body;
    int status;
  } cases[] = {
      {"/v1/conversations/s1/turns", &forty_mib, 200},
      {"/api/chat/completion", &forty_mib, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = Request::get(server.url(c.path));
    r.with_method("POST").text_body(*c.body, "application/json");
    auto response = authed(std::move(r));
    EXPECT_EQ(response.status, c.status) << response.body.substr(0, 200);
    if (c.status == 200) EXPECT_EQ(response.body, std::to_string(c.body->size()));
  }
  // 2 MiB passes on the route that refused 40 MiB, so that refusal was about size. The other body
  // is 46137345 bytes, one more than 44 MiB, and exceeds the larger limit.
  const std::string small = body_of(std::size_t{2} << 20);
  const std::string over_turn_limit = body_of((std::size_t{44} << 20) + 1);
  Request under = Request::get(server.url("/api/chat/completion"));
  under.with_method("POST").text_body(small, "application/json");
  EXPECT_EQ(authed(std::move(under)).status, 200);
  Request over = Request::get(server.url("/v1/conversations/s1/turns"));
  over.with_method("POST").text_body(over_turn_limit, "application/json");
  EXPECT_EQ(authed(std::move(over)).status, 413);
}

TEST(Router, HealthProvesTheTokenOnlyToAWellFormedChallenge) {
  RunningRouter server(kToken);
  const std::string challenge(64, '7');
  Request asked = Request::get(server.url("/health"));
  asked.header(std::string(kHealthChallengeHeader), challenge);
  auto proved = send(asked);
  EXPECT_EQ(proved.body, "ok");
  EXPECT_EQ(proved.headers.get(kHealthProofHeader), health_proof(kToken, server.port(), challenge));
  // Each of these three pairs differs in a single input, so the token, the challenge and the port
  // all have to affect the proof.
  EXPECT_NE(health_proof(kToken, 1, challenge), health_proof("other", 1, challenge));
  EXPECT_NE(health_proof(kToken, 1, challenge), health_proof(kToken, 1, std::string(64, '8')));
  EXPECT_NE(health_proof(kToken, 1, challenge), health_proof(kToken, 2, challenge));

  Request odd = Request::get(server.url("/health"));
  // A challenge of the wrong shape gets no proof header at all.
  odd.header(std::string(kHealthChallengeHeader), "short");
  EXPECT_FALSE(send(odd).headers.contains(kHealthProofHeader));
}

// Passes every connection on its own port through to `target`, byte for byte.
class Relay {
 public:
  // The acceptor is listening before the constructor returns, so port() can be used at once. The
  // accept loop is spawned before the thread starts, because run() would return immediately on a
  // context without work.
  explicit Relay(std::uint16_t target) : target_(target) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using Socket = std::shared_ptr<asio::ip::tcp::socket>;
  // The sockets are shared pointers taken by value, so each coroutine keeps both ends alive while
  // the opposite direction is still using them.
  static asio::awaitable<void> pipe(Socket from, Socket to) {
    std::array<char, 4096> chunk;
    for (;;) {
      // as_tuple delivers errors as values and not as exceptions, so the end of the stream simply
      // leaves the loop.
      auto [ec, n] = co_await from->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] =
          co_await asio::async_write(*to, asio::buffer(chunk.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Closes only the sending side, which passes the end of the stream on while the other
    // direction can still deliver its reply.
    to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, accepted] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto in = std::make_shared<asio::ip::tcp::socket>(std::move(accepted));
      auto out = std::make_shared<asio::ip::tcp::socket>(io_);
      auto [cec] = co_await out->async_connect({asio::ip::address_v4::loopback(), target_},
                                               asio::as_tuple(asio::use_awaitable));
      // A failed connection to the target drops this client, and the loop goes on accepting
      // others.
      if (cec) continue;
      asio::co_spawn(io_, pipe(in, out), asio::detached);
      asio::co_spawn(io_, pipe(out, in), asio::detached);
    }
  }

  std::uint16_t target_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// A process on the port that holds no token could pass the challenge on to a real instance
// elsewhere and hand its proof back; the proof names the port it was asked on, so the prober
// sees it was not made for the port it asked.
TEST(Router, RelayedHealthProofDoesNotConvinceTheProber) {
  RunningRouter server(kToken);
  // The direct probe is the control: the same token and timeout succeed here, so the later refusal
  // comes from the relay alone.
  const auto direct = probe_port_owner(server.port(), kToken, std::chrono::milliseconds(2000));
  EXPECT_TRUE(direct.owner_healthy);
  EXPECT_TRUE(direct.token_accepted);
  Relay relay(server.port());
  const auto relayed = probe_port_owner(relay.port(), kToken, std::chrono::milliseconds(2000));
  // The health answer passes through the relay unchanged, so the owner looks healthy, but the
  // proof was made for server.port() and the prober asked on relay.port().
  EXPECT_TRUE(relayed.owner_healthy);
  EXPECT_FALSE(relayed.token_accepted);
}

}  // namespace
}  // namespace tq::server
