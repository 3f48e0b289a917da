#include "core/http/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace hs = tq::http_server;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using hs::Request;
using hs::Response;
using hs::Verb;

namespace {

constexpr std::string_view kToken = "secret-token";

struct Reply {
  unsigned status = 0;
  http::fields headers;
  std::string body;
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

struct Call {
  Verb method = Verb::get;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  bool chunked = false;
};

// A small blocking HTTP/1.1 client on one keep-alive connection; it reconnects when the server
// has closed the connection and counts how often it connected.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}

  Reply send(const Call& call) {
    if (!socket_.is_open()) connect();
    http::request<http::string_body> request{call.method, call.target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : call.headers) request.insert(name, value);
    request.body() = call.body;
    if (call.chunked) {
      request.chunked(true);
    } else if (!call.body.empty() || call.method == Verb::post) {
      request.content_length(call.body.size());
    }
    http::write(socket_, request);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (call.method == Verb::head) parser.skip(true);
    http::read(socket_, buffer_, parser);
    Reply reply{parser.get().result_int(), parser.get().base(), parser.get().body()};
    if (!parser.get().keep_alive()) close();
    return reply;
  }

  // Starts a request whose answer is streamed: returns once the head has arrived.
  Reply open_stream(const Call& call) {
    if (!socket_.is_open()) connect();
    http::request<http::string_body> request{call.method, call.target, 11};
    for (const auto& [name, value] : call.headers) request.insert(name, value);
    request.body() = call.body;
    request.prepare_payload();
    http::write(socket_, request);
    stream_.emplace();
    stream_->body_limit(boost::none);
    http::read_header(socket_, buffer_, *stream_);
    return Reply{stream_->get().result_int(), stream_->get().base(), {}};
  }

  // Reads the streamed body to its end.
  std::string finish_stream() {
    http::read(socket_, buffer_, *stream_);
    return stream_->get().body();
  }

  int connects() const { return connects_; }

 private:
  void connect() {
    socket_ = tcp::socket(io_);
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    buffer_.clear();
    ++connects_;
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  std::uint16_t port_;
  asio::io_context io_;
  tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> stream_;
  int connects_ = 0;
};

// The server on its own multi-threaded io_context, stopped and joined on destruction.
class TestServer {
 public:
  explicit TestServer(hs::Router router, int threads = 2, hs::Limits limits = {}) {
    auto server = hs::Server::start(io_.get_executor(), 0, std::move(router), limits);
    EXPECT_TRUE(server.has_value());
    server_ = *server;
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    server_.stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return server_.port(); }
  hs::Server& server() { return server_; }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  hs::Server server_;
  std::vector<std::thread> threads_;
};

// What the local server puts in front of its router: every path but /health needs the token.
hs::Middleware bearer() {
  return [](Request& request, const hs::Next& next) -> asio::awaitable<Response> {
    if (request.path != "/health") {
      auto value = request.header("authorization");
      if (!value || *value != fmt::format("Bearer {}", kToken)) co_return hs::text(401, "unauthorized");
    }
    co_return co_await next(request);
  };
}

hs::Handler reply_text(std::string body) {
  return [body](Request&) -> asio::awaitable<Response> { co_return hs::text(200, body); };
}

std::vector<std::pair<std::string, std::string>> auth() {
  return {{"authorization", fmt::format("Bearer {}", kToken)}};
}

struct SlotBody {
  std::uint32_t slot_id = 0;
};
TQ_JSON_RECORD(SlotBody, TQ_JSON_FIELD(slot_id))

hs::Router frame_router() {
  hs::Router router;
  router.layer(bearer());
  router.get("/health", reply_text("ok"));
  router.get("/api/items", reply_text("items"));
  router.post("/api/items", reply_text("created"));
  router.get("/api/traces/search", reply_text("search route"));
  router.get("/api/traces/:id", [](Request& request) -> asio::awaitable<Response> {
    auto id = hs::path_param(request, "id");
    if (!id) co_return id.error();
    co_return hs::text(200, "trace " + *id);
  });
  router.get("/api/list", [](Request& request) -> asio::awaitable<Response> {
    auto query = hs::Query::parse(request);
    if (!query) co_return query.error();
    auto limit = query->u32("limit");
    if (!limit) co_return limit.error();
    auto reviewed = query->boolean("reviewed_only");
    if (!reviewed) co_return reviewed.error();
    auto q = query->text("q");
    if (!q) co_return q.error();
    co_return hs::text(200, fmt::format("limit={} reviewed={} q={}", *limit ? std::to_string(**limit) : "none",
                                        reviewed->value_or(false), q->value_or("-")));
  });
  router.get("/api/search", [](Request& request) -> asio::awaitable<Response> {
    auto query = hs::Query::parse(request);
    if (!query) co_return query.error();
    auto q = query->required_text("q");
    if (!q) co_return q.error();
    co_return hs::text(200, *q);
  });
  const auto slot = [](Request& request) -> asio::awaitable<Response> {
    auto body = hs::json_body<SlotBody>(request);
    if (!body) co_return body.error();
    co_return hs::json(tq::json::Value{{"slot_id", body->slot_id}});
  };
  router.post("/api/slot", slot);
  router.post("/api/big-slot", slot, {.body_limit = 3 * 1024 * 1024});
  return router;
}

TEST(HttpServer, RoutesThroughMiddlewareBeforeMatching) {
  TestServer server(frame_router());
  Client client(server.port());
  const std::vector<std::pair<std::string, std::string>> none;
  struct Case {
    Verb method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
    std::string allow = {};
  } cases[] = {
      {Verb::get, "/health", none, 200, "ok"},
      {Verb::get, "/health?probe=1", {{"authorization", "Bearer wrong"}}, 200, "ok"},
      {Verb::post, "/health", none, 405, "", "GET,HEAD"},
      {Verb::get, "/health/", none, 401, "unauthorized"},
      {Verb::get, "/nowhere", none, 401, "unauthorized"},
      {Verb::get, "/nowhere", auth(), 404, ""},
      {Verb::delete_, "/api/items", auth(), 405, "", "GET,HEAD,POST"},
      {Verb::delete_, "/api/items", none, 401, "unauthorized"},
      {Verb::post, "/api/items", auth(), 200, "created"},
      // The first of two authorization headers is the one that counts.
      {Verb::get, "/api/items", {{"authorization", "Bearer wrong"}, auth()[0]}, 401, "unauthorized"},
      {Verb::get, "/api/traces/search", auth(), 200, "search route"},
      {Verb::get, "/api/traces/searching", auth(), 200, "trace searching"},
      {Verb::get, "/api/traces/a%20b%2Fc", auth(), 200, "trace a b/c"},
      {Verb::get, "/api/traces/caf%C3%A9?x=%FF", auth(), 200, "trace café"},
      {Verb::get, "/api/traces/%FF", auth(), 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {Verb::get, "/api/traces/", auth(), 404, ""},
      {Verb::get, "/api/traces/a/b", auth(), 404, ""},
      {Verb::head, "/api/traces/search", auth(), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", std::string(http::to_string(c.method)), c.target));
    auto reply = client.send({c.method, c.target, c.headers});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("allow"), c.allow);
    if (c.status == 401 || c.status == 400) EXPECT_EQ(reply.header("content-type"), hs::kTextType);
  }
  // HEAD answers the GET route's head: same length, no body.
  auto head = client.send({Verb::head, "/api/traces/search", auth()});
  EXPECT_EQ(head.header("content-length"), "12");
  EXPECT_EQ(client.connects(), 1) << "every answer kept the connection alive";
}

// Sends `head` as written on a fresh connection and answers the status line's code (0 when the
// server closed without answering).
unsigned raw_status(std::uint16_t port, const std::string& head) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(socket, asio::buffer(head));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  boost::system::error_code ec;
  http::read(socket, buffer, parser, ec);
  return ec ? 0 : parser.get().result_int();
}

TEST(HttpServer, FramingAndTargetFormsOfRawRequests) {
  TestServer server(frame_router());
  const std::string token = fmt::format("authorization: Bearer {}\r\n", kToken);
  struct Case {
    std::string head;
    unsigned status;
  } cases[] = {
      // Only a last coding of chunked gives the body a length.
      {"POST /api/items HTTP/1.1\r\n" + token + "transfer-encoding: gzip\r\n\r\nabc", 400},
      {"POST /api/items HTTP/1.1\r\n" + token + "transfer-encoding: chunked, gzip\r\n\r\nabc", 400},
      {"POST /api/items HTTP/1.1\r\n" + token + "transfer-encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 200},
      // An absolute-form target is routed by its path.
      {"GET http://127.0.0.1/health HTTP/1.1\r\n\r\n", 200},
      {"GET http://127.0.0.1:1/api/traces/search?x=1 HTTP/1.1\r\n" + token + "\r\n", 200},
      {"GET HTTP://example.test/nowhere HTTP/1.1\r\n" + token + "\r\n", 404},
      {"GET http://example.test HTTP/1.1\r\n" + token + "\r\n", 404},
      // A folded line is refused, not joined to the field before it.
      {"GET /api/items HTTP/1.1\r\n" + token + " \r\n\r\n", 400},
      {"GET /api/items HTTP/1.1\r\n" + token + "\t\r\nhost: x\r\n\r\n", 400},
      {"GET /api/items HTTP/1.1\r\nx-note: a\r\n b\r\n" + token + "\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(raw_status(server.port(), c.head), c.status);
  }
}

// A request for /api/items of exactly `size` bytes of head: browser-like fields, padded, with
// the token last, so a head read wrongly cannot pass the bearer check.
std::string items_head(std::size_t size) {
  const std::string start =
      "GET /api/items HTTP/1.1\r\nhost: 127.0.0.1\r\nuser-agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
      "accept-language: en-GB,en;q=0.9\r\ncookie: theme=dark; pad=";
  const std::string end = fmt::format("\r\nauthorization: Bearer {}\r\n\r\n", kToken);
  return start + std::string(size - start.size() - end.size(), 'c') + end;
}

// Sends the pieces on one connection, pausing between them so each arrives in a read of its
// own, and answers the status codes of what came back (until `count` answers or the server
// closed). `raw`, when given, receives everything read.
std::vector<unsigned> statuses_for(std::uint16_t port, const std::vector<std::string>& pieces, std::size_t count,
                                   std::string* raw = nullptr) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  socket.set_option(tcp::no_delay(true));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    asio::write(socket, asio::buffer(pieces[i]));
  }
  timeval wait{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  std::vector<unsigned> statuses;
  char chunk[16384];
  while (statuses.size() < count) {
    const auto n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
    statuses.clear();
    for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
      if (at + 12 <= got.size()) statuses.push_back(static_cast<unsigned>(std::stoul(got.substr(at + 9, 3))));
    }
  }
  if (raw) *raw = std::move(got);
  return statuses;
}

TEST(HttpServer, HeadsOfAnyOrdinarySizeAreReadHoweverTheyArrive) {
  TestServer server(frame_router());
  const std::string whole = items_head(1200);
  const auto line_end = whole.find("\r\n") + 2;
  const auto in_token = whole.find(std::string(kToken)) + 3;
  std::string pipelined;
  for (int i = 0; i < 100; ++i) pipelined += items_head(300);
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::size_t answers;
  } cases[] = {
      {"300 bytes", {items_head(300)}, 1},
      {"513 bytes", {items_head(513)}, 1},
      {"2,000 bytes", {items_head(2000)}, 1},
      {"7,000 bytes", {items_head(7000)}, 1},
      {"split after the request line", {whole.substr(0, line_end), whole.substr(line_end)}, 1},
      {"split inside a field", {whole.substr(0, in_token), whole.substr(in_token)}, 1},
      {"split in three", {whole.substr(0, 100), whole.substr(100, 600), whole.substr(700)}, 1},
      {"100 pipelined", {pipelined}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto statuses = statuses_for(server.port(), c.pieces, c.answers);
    EXPECT_EQ(statuses, std::vector<unsigned>(c.answers, 200u));
  }
}

// Small bodies usually arrive in the same read as their heads, often several requests at once:
// each body must go to its own request, whatever way it is framed or cut.
TEST(HttpServer, BodiesThatArriveWithTheirHeadsGoToTheirOwnRequests) {
  TestServer server(frame_router());
  const std::string token = fmt::format("authorization: Bearer {}\r\ncontent-type: application/json\r\n", kToken);
  auto sized = [&](int id) {
    const std::string body = fmt::format(R"({{"slot_id":{}}})", id);
    return fmt::format("POST /api/slot HTTP/1.1\r\n{}content-length: {}\r\n\r\n{}", token, body.size(), body);
  };
  auto chunked = [&](int id) {
    const std::string body = fmt::format(R"({{"slot_id":{}}})", id);
    return fmt::format("POST /api/slot HTTP/1.1\r\n{}transfer-encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", token,
                       body.size(), body);
  };
  const std::string health = "GET /health HTTP/1.1\r\n\r\n";
  const std::string cut = sized(5);
  const std::string half_chunked = chunked(6);
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<int> ids;
  } cases[] = {
      {"three in one write", {sized(1) + chunked(2) + sized(3) + health}, {1, 2, 3}},
      {"body cut after its first bytes", {cut.substr(0, cut.size() - 8), cut.substr(cut.size() - 8) + health}, {5}},
      {"chunked body cut inside a chunk", {half_chunked.substr(0, half_chunked.size() - 12),
                                           half_chunked.substr(half_chunked.size() - 12) + sized(7) + health},
       {6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw;
    const auto statuses = statuses_for(server.port(), c.pieces, c.ids.size() + 1, &raw);
    EXPECT_EQ(statuses, std::vector<unsigned>(c.ids.size() + 1, 200u));
    std::size_t at = 0;
    for (int id : c.ids) {
      at = raw.find(fmt::format(R"({{"slot_id":{}}})", id), at);
      EXPECT_NE(at, std::string::npos) << "no answer for slot " << id << " in order";
    }
  }
}

// A client that asks to be invited before it sends its body: invited only when it waits for
// one, and only when it speaks HTTP/1.1.
TEST(HttpServer, ExpectContinueInvitesOnlyAClientThatWaitsForTheInvitation) {
  TestServer server(frame_router());
  const std::string body = R"({"slot_id":9})";
  auto head = [&](const char* version, std::size_t length) {
    return fmt::format("POST /api/slot {}\r\nauthorization: Bearer {}\r\ncontent-type: application/json\r\n"
                       "expect: 100-continue\r\ncontent-length: {}\r\n\r\n",
                       version, kToken, length);
  };
  {
    SCOPED_TRACE("waits for the invitation");
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
    asio::write(socket, asio::buffer(head("HTTP/1.1", body.size())));
    timeval wait{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string got;
    char chunk[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
      ASSERT_GT(n, 0) << got;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(socket, asio::buffer(body));
    got.clear();
    while (got.find(body) == std::string::npos) {
      const auto n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
      ASSERT_GT(n, 0) << got;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  }
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    unsigned status;
  } cases[] = {
      {"body sent with the head", {head("HTTP/1.1", body.size()) + body}, 200},
      {"HTTP/1.0 client sending its body later", {head("HTTP/1.0", body.size()), body}, 200},
      {"body over the route's limit", {head("HTTP/1.1", 100 << 20)}, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw;
    const auto statuses = statuses_for(server.port(), c.pieces, 1, &raw);
    EXPECT_EQ(statuses, std::vector<unsigned>{c.status}) << raw;
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
  }
}

// Matching is ranked once when routes are added; the answer must not depend on the order they
// were added in: literals beat parameters position by position from the left, and between two
// patterns of the same shape the first added wins.
TEST(HttpServer, RouterPrefersLiteralsFromTheLeftWhateverTheOrderAdded) {
  const std::vector<std::string> patterns = {"/a/:x/c", "/a/:x/:y", "/a/b/:y", "/:p/b/c", "/a/:z",
                                             "/a/b", "/", "/a/b/c/"};
  struct Case {
    std::string path;
    std::string pattern;  // empty: no match
    std::vector<std::pair<std::string, std::string>> params;
  } cases[] = {
      {"/a/b/c", "/a/b/:y", {{"y", "c"}}},
      {"/a/q/c", "/a/:x/c", {{"x", "q"}}},
      {"/a/q/r", "/a/:x/:y", {{"x", "q"}, {"y", "r"}}},
      {"/z/b/c", "/:p/b/c", {{"p", "z"}}},
      {"/a/b", "/a/b", {}},
      {"/a/q", "/a/:z", {{"z", "q"}}},
      {"/a/", "", {}},
      {"/a//c", "", {}},
      {"/", "/", {}},
      {"/a/b/c/", "/a/b/c/", {}},
      {"/a/b/c/d", "", {}},
  };
  const auto handler = reply_text("x");
  for (bool reversed : {false, true}) {
    hs::Router router;
    auto order = patterns;
    if (reversed) std::reverse(order.begin(), order.end());
    for (const auto& p : order) router.get(p, handler);
    // Same shape as "/a/:z", added later: never chosen over it.
    router.get("/a/:other", handler);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} reversed={}", c.path, reversed));
      auto match = router.match(c.path);
      ASSERT_EQ(match.entry != nullptr, !c.pattern.empty());
      if (!match.entry) continue;
      EXPECT_EQ(match.entry->pattern, c.pattern);
      EXPECT_EQ(match.params, c.params);
    }
  }
}

TEST(HttpServer, QueryExtractorRefusesMalformedRecords) {
  TestServer server(frame_router());
  Client client(server.port());
  const std::string refused = "Failed to deserialize query string: ";
  struct Case {
    std::string target;
    unsigned status;
    std::string body;  // for 400, the text must begin with it
  } cases[] = {
      {"/api/list", 200, "limit=none reviewed=false q=-"},
      {"/api/list?other=5&x", 200, "limit=none reviewed=false q=-"},
      {"/api/list?limit=0", 200, "limit=0 reviewed=false q=-"},
      {"/api/list?limit=4294967295&reviewed_only=true", 200, "limit=4294967295 reviewed=true q=-"},
      {"/api/list?q=a+b%21%zz", 200, "limit=none reviewed=false q=a b!%zz"},
      {"/api/list?limit=abc", 400, refused},
      {"/api/list?limit=", 400, refused},
      {"/api/list?limit=-1", 400, refused},
      {"/api/list?limit=4294967296", 400, refused},
      {"/api/list?limit=1&limit=2", 400, refused + "duplicate field `limit`"},
      {"/api/list?reviewed_only=True", 400, refused},
      {"/api/list?reviewed_only=", 400, refused},
      {"/api/list?q=%FF", 400, refused},
      {"/api/search?q=", 200, ""},
      {"/api/search?limit=3", 400, refused + "missing field `q`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = client.send({Verb::get, c.target, auth()});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 400) {
      EXPECT_TRUE(reply.body.starts_with(c.body)) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST(HttpServer, JsonBodyExtractorRefusesWithFrameStatuses) {
  TestServer server(frame_router());
  Client client(server.port());
  const std::string json = "application/json";
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::string wrong_type = "Expected request with `Content-Type: application/json`";
  struct Case {
    std::string content_type;  // empty: no header
    std::string body;
    unsigned status;
    std::string want;  // exact for 200 and 415, a prefix otherwise
  } cases[] = {
      {json, R"({"slot_id": 3})", 200, R"({"slot_id":3})"},
      {"application/json; charset=utf-8", R"({"slot_id": 3, "extra": [1]})", 200, R"({"slot_id":3})"},
      {"Application/Vnd.Tarn+JSON", R"({"slot_id": 4})", 200, R"({"slot_id":4})"},
      {json, R"({"slot_id": 5} and then anything)", 200, R"({"slot_id":5})"},
      {"text/plain", R"({"slot_id": 3})", 415, wrong_type},
      {"", R"({"slot_id": 3})", 415, wrong_type},
      {"application/jsonx", R"({"slot_id": 3})", 415, wrong_type},
      {"application/+json", R"({"slot_id": 3})", 415, wrong_type},
      {json, R"({"slot_id": )", 400, parse},
      {json, "", 400, parse},
      {json, "{'slot_id': 3}", 400, parse},
      {json, R"({"slot_id": "3"})", 422, shape + "slot_id: invalid type: string \"3\", expected u32"},
      {json, R"({"slot_id": -1})", 422, shape},
      {json, R"({"slot_id": 4294967296})", 422, shape},
      {json, R"({"slot": 1})", 422, shape + "missing field `slot_id`"},
      {json, R"({"slot_id": 1, "slot_id": 2})", 422, shape + "duplicate field `slot_id`"},
      {json, R"([7])", 200, R"({"slot_id":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    auto headers = auth();
    if (!c.content_type.empty()) headers.emplace_back("content-type", c.content_type);
    auto reply = client.send({Verb::post, "/api/slot", headers, c.body});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200 || c.status == 415) {
      EXPECT_EQ(reply.body, c.want);
    } else {
      EXPECT_TRUE(reply.body.starts_with(c.want)) << reply.body;
    }
    EXPECT_EQ(reply.header("content-type"), c.status == 200 ? hs::kJsonType : hs::kTextType);
  }
}

// A JSON body of exactly `size` bytes.
std::string padded_body(std::size_t size) {
  std::string body = R"({"slot_id":1,"pad":")";
  body.append(size - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

TEST(HttpServer, BodyLimitsArePerRoute) {
  TestServer server(frame_router());
  Client client(server.port());
  auto headers = auth();
  headers.emplace_back("content-type", "application/json");
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  struct Case {
    std::string target;
    std::size_t size;
    bool chunked;
    unsigned status;
  } cases[] = {
      {"/api/slot", hs::kDefaultBodyLimit, false, 200},
      {"/api/slot", hs::kDefaultBodyLimit + 1, false, 413},
      {"/api/slot", hs::kDefaultBodyLimit, true, 200},
      {"/api/slot", hs::kDefaultBodyLimit + 1, true, 413},
      {"/api/big-slot", hs::kDefaultBodyLimit + 1, false, 200},
      {"/api/big-slot", 3 * 1024 * 1024, true, 200},
      {"/api/big-slot", 3 * 1024 * 1024 + 1, false, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} bytes{}", c.target, c.size, c.chunked ? " chunked" : ""));
    auto reply = client.send({Verb::post, c.target, headers, padded_body(c.size), c.chunked});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.status == 200 ? R"({"slot_id":1})" : too_large);
  }
  // The refusal comes before the handler: a wrong type still answers 415 for an oversized body.
  auto plain = client.send({Verb::post, "/api/slot", auth(), padded_body(hs::kDefaultBodyLimit + 10)});
  EXPECT_EQ(plain.status, 415u);
  // After a refused body the server closes the connection and the next one starts clean.
  EXPECT_EQ(client.send({Verb::get, "/health"}).body, "ok");
}

// A chunk's extensions and the trailer fields are read and dropped within the head's limit; past
// it the body is refused in words, and no field of any size can take the server down.
TEST(HttpServer, ChunkFramingPastItsLimitIsRefusedInWords) {
  TestServer server(frame_router());
  const std::string head = fmt::format(
      "POST /api/slot HTTP/1.1\r\nauthorization: Bearer {}\r\ncontent-type: application/json\r\n"
      "transfer-encoding: chunked\r\n\r\n",
      kToken);
  const std::string body = R"({"slot_id":1})";
  const auto with = [&](std::string extension, std::string trailer) {
    return head + fmt::format("{:x}{}\r\n{}\r\n0\r\n{}\r\n", body.size(), extension, body, trailer);
  };
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string want;
  } cases[] = {
      {"short extensions and trailer", with(";a=b;c", "x-digest: abc\r\n"), 200, body},
      {"a trailer field of 70,000 characters", with("", "x-digest: " + std::string(70000, 't') + "\r\n"), 400,
       "Failed to buffer the request body: trailer fields exceed 8192 bytes"},
      {"extensions just past the limit", with(";n=" + std::string(8190, 'e'), ""), 400,
       "Failed to buffer the request body: chunk extensions exceed 8192 bytes"},
      {"extensions past the read buffer", with(";n=" + std::string(1 << 20, 'e'), ""), 400,
       "Failed to buffer the request body: a chunk's extensions or the trailer fields exceed 8192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw;
    EXPECT_EQ(statuses_for(server.port(), {c.request}, 1, &raw), std::vector<unsigned>{c.status});
    EXPECT_TRUE(raw.ends_with(c.want)) << raw.substr(0, 300);
  }
  EXPECT_EQ(raw_status(server.port(), "GET /health HTTP/1.1\r\n\r\n"), 200u);
}

TEST(HttpServer, HandlerFailuresBecomeOneAnswer) {
  hs::Router router;
  router.get("/throws", [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("boom");
    co_return hs::empty(200);
  });
  router.get("/job/:kind", [](Request& request) -> asio::awaitable<Response> {
    const std::string kind = *hs::path_param(request, "kind");
    auto job = [kind]() -> tq::Result<std::string> {
      if (kind == "fails") return tq::fail("trace tool is not running");
      if (kind == "throws") throw std::runtime_error("kaput");
      return "done on " + kind;
    };
    auto value = co_await hs::blocking(502, std::move(job));
    if (!value) co_return value.error();
    co_return hs::text(200, *value);
  });
  TestServer server(std::move(router));
  Client client(server.port());
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/throws", 500, "internal error: boom"},
      {"/job/fine", 200, "done on fine"},
      {"/job/fails", 502, "trace tool is not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = client.send({Verb::get, c.target});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  auto thrown = client.send({Verb::get, "/job/throws"});
  EXPECT_EQ(thrown.status, 500u);
  EXPECT_TRUE(thrown.body.starts_with("task failed: task ")) << thrown.body;
  EXPECT_TRUE(thrown.body.ends_with(R"( panicked with message "kaput")")) << thrown.body;
  EXPECT_EQ(client.connects(), 1);
}

// Hands the streaming route's sender to the test, which plays the producer.
struct StreamRoute {
  std::mutex mutex;
  std::vector<std::promise<hs::StreamSender>> senders;
  std::atomic<int> next{0};

  explicit StreamRoute(int count) : senders(count) {}

  hs::Handler handler() {
    return [this](Request&) -> asio::awaitable<Response> {
      auto [sender, source] = hs::body_channel();
      senders.at(next++).set_value(sender);
      co_return hs::ndjson(std::move(source)).header("x-run-id", "run-1").header("cache-control", "no-store");
    };
  }
  hs::StreamSender take(int i) { return senders.at(i).get_future().get(); }
};

std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += tq::json::write(tq::json::Value{{"seq", i}}) + "\n";
  return out;
}

TEST(HttpServer, StreamsLinesInOrderWhileOtherRequestsRun) {
  StreamRoute streams(1);
  hs::Router router;
  router.post("/stream", streams.handler());
  router.get("/health", reply_text("ok"));
  TestServer server(std::move(router));
  Client streaming(server.port());
  auto head = streaming.open_stream({Verb::post, "/stream"});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(head.header("x-run-id"), "run-1");
  EXPECT_EQ(head.header("cache-control"), "no-store");
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  {
    auto sender = streams.take(0);
    std::thread producer([sender] {
      for (int i = 0; i < 2000; ++i) sender.send(numbered_lines(i, i + 1));
    });
    // Another connection is served while the stream is open.
    Client other(server.port());
    EXPECT_EQ(other.send({Verb::get, "/health"}).body, "ok");
    producer.join();
    sender.send("");  // an empty piece must not end the body
  }
  // Compared as a flag: a mismatch would print two thousand lines.
  const auto body = streaming.finish_stream();
  EXPECT_TRUE(body == numbered_lines(0, 2000)) << body.size() << " bytes: " << body.substr(0, 200);
}

TEST(HttpServer, HandlerCallingBackIntoSameServerDoesNotDeadlock) {
  StreamRoute streams(1);
  hs::Router router;
  router.post("/stream", streams.handler());
  router.get("/inner", reply_text("inner answer"));
  std::uint16_t port = 0;
  router.get("/outer", [&port](Request&) -> asio::awaitable<Response> {
    // Blocking client work goes to the pool, so the one server worker stays free to serve it.
    auto call_inner = [port]() -> tq::Result<std::string> {
      Client client(port);
      return client.send({Verb::get, "/inner"}).body;
    };
    auto inner = co_await hs::blocking(502, std::move(call_inner));
    if (!inner) co_return inner.error();
    co_return hs::text(200, "outer saw " + *inner);
  });
  TestServer server(std::move(router), /*threads=*/1);
  port = server.port();
  Client streaming(server.port());
  streaming.open_stream({Verb::post, "/stream"});
  auto sender = streams.take(0);
  sender.send("first\n");
  Client caller(server.port());
  EXPECT_EQ(caller.send({Verb::get, "/outer"}).body, "outer saw inner answer");
  sender.send("second\n");
  sender = hs::body_channel().first;  // drop the route's sender: the stream ends
  EXPECT_EQ(streaming.finish_stream(), "first\nsecond\n");
}

TEST(HttpServer, ServesTwoHundredConnectionsAtOnce) {
  constexpr int kConnections = 200;
  auto arrived = std::make_shared<std::atomic<int>>(0);
  hs::Router router;
  router.get("/gather", [arrived](Request&) -> asio::awaitable<Response> {
    ++*arrived;
    // Every handler waits for all the others, so all of them are in flight together.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (*arrived < kConnections) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return hs::text(200, std::to_string(arrived->load()));
  });
  TestServer server(std::move(router), /*threads=*/2);
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < kConnections; ++i) {
    auto& socket = sockets.emplace_back(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
    http::request<http::empty_body> request{Verb::get, "/gather", 11};
    http::write(socket, request);
  }
  int answered = 0;
  for (auto& socket : sockets) {
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.body(), std::to_string(kConnections));
    answered += response.result_int() == 200;
  }
  EXPECT_EQ(answered, kConnections);
}

bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

TEST(HttpServer, StopRefusesNewConnectionsButFinishesOpenStream) {
  StreamRoute streams(1);
  hs::Router router;
  router.post("/stream", streams.handler());
  TestServer server(std::move(router));
  Client streaming(server.port());
  streaming.open_stream({Verb::post, "/stream"});
  auto sender = streams.take(0);
  sender.send("before stop\n");
  server.server().stop();
  // The close is posted to the listener; wait (boundedly) until it has happened.
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) {
    refused = !accepts_connections(server.port());
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(sender.send("after stop\n"));
  sender = hs::body_channel().first;
  EXPECT_EQ(streaming.finish_stream(), "before stop\nafter stop\n");
}

TEST(HttpServer, SenderLearnsWhenTheClientHasGone) {
  StreamRoute streams(1);
  hs::Router router;
  router.post("/stream", streams.handler());
  TestServer server(std::move(router));
  std::optional<Client> streaming(server.port());
  streaming->open_stream({Verb::post, "/stream"});
  auto sender = streams.take(0);
  streaming.reset();  // the client disconnects
  // The server notices on its next write; from then on sends are refused, never blocked.
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) {
    refused = !sender.send("line\n");
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(refused);
}

TEST(HttpServer, BindReportsTheSystemErrorForABusyPort) {
  asio::io_context io;
  auto first = hs::Listener::bind(io.get_executor(), 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->port(), 0);
  auto second = hs::Listener::bind(io.get_executor(), first->port());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().address_in_use());
  EXPECT_EQ(second.error().message, "Address already in use");
}

TEST(HttpServer, CancellingServeClosesTheListener) {
  asio::io_context io;
  auto listener = hs::Listener::bind(io.get_executor(), 0);
  ASSERT_TRUE(listener.has_value());
  const auto port = listener->port();
  auto router = std::make_shared<const hs::Router>();
  asio::cancellation_signal cancel;
  std::optional<tq::Status> ended;
  asio::co_spawn(io, hs::serve(std::move(*listener), router),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, tq::Status status) {
                   ended = status;
                 }));
  io.poll();
  EXPECT_TRUE(accepts_connections(port));
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
  EXPECT_FALSE(accepts_connections(port));
}

// ---------------------------------------------------------------- limits

// Reads until the server closes the connection; answers what arrived and how long it took.
std::pair<std::string, std::chrono::milliseconds> read_until_closed(tcp::socket& socket,
                                                                    std::atomic<std::size_t>* read = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  // Plain reads under a receive timeout, so a connection never closed fails instead of hanging.
  timeval wait{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::array<char, 4096> chunk;
  for (;;) {
    const auto n = ::recv(socket.native_handle(), chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    got.append(chunk.data(), static_cast<std::size_t>(n));
    if (read) read->store(got.size());
  }
  return {got, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

tcp::socket connected(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return socket;
}

TEST(HttpServer, SlowHeadsStalledBodiesAndIdleConnectionsAreClosedButStreamsAreNot) {
  using namespace std::chrono_literals;
  StreamRoute streams(1);
  hs::Router router;
  router.get("/health", reply_text("ok"));
  router.post("/stream", streams.handler());
  router.post("/echo", [](Request& request) -> asio::awaitable<Response> { co_return hs::text(200, request.body); });
  TestServer server(std::move(router), 2,
                    hs::Limits{.head_timeout = 300ms, .body_stall_timeout = 300ms, .idle_timeout = 300ms});
  asio::io_context io;

  auto slow_head = connected(io, server.port());
  asio::write(slow_head, asio::buffer(std::string_view("GET /health HTTP/1.1\r\nhost: x\r\n")));
  auto [head_got, head_took] = read_until_closed(slow_head);
  EXPECT_EQ(head_got, "");
  EXPECT_LT(head_took, 5s);

  auto stalled = connected(io, server.port());
  asio::write(stalled, asio::buffer(std::string_view("POST /echo HTTP/1.1\r\ncontent-length: 10\r\n\r\nabc")));
  auto [body_got, body_took] = read_until_closed(stalled);
  EXPECT_FALSE(body_got.starts_with("HTTP/1.1 200")) << body_got;
  EXPECT_LT(body_took, 5s);

  // A slow body that keeps moving is read to its end.
  auto trickle = connected(io, server.port());
  asio::write(trickle, asio::buffer(std::string_view("POST /echo HTTP/1.1\r\ncontent-length: 4\r\n\r\n")));
  for (char c : std::string_view("abcd")) {
    std::this_thread::sleep_for(150ms);
    asio::write(trickle, asio::buffer(&c, 1));
  }
  auto [trickle_got, trickle_took] = read_until_closed(trickle);  // then idle past its limit
  EXPECT_TRUE(trickle_got.starts_with("HTTP/1.1 200")) << trickle_got;
  EXPECT_TRUE(trickle_got.ends_with("abcd")) << trickle_got;
  EXPECT_LT(trickle_took, 5s);

  // A stream that sends now and then for longer than every limit still ends whole.
  Client streaming(server.port());
  streaming.open_stream({Verb::post, "/stream"});
  auto sender = streams.take(0);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(sender.send("tick\n"));
  }
  std::this_thread::sleep_for(700ms);
  sender = hs::body_channel().first;
  EXPECT_EQ(streaming.finish_stream(), "tick\ntick\ntick\ntick\n");
}

// A connected socket with small kernel buffers, so a peer that never reads stalls the server's
// writes after a little data instead of megabytes.
tcp::socket small_buffered(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.set_option(asio::socket_base::send_buffer_size(4096));
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return socket;
}

// Waits until the server has dropped the connection (reset or closed) without reading from it.
bool dropped_within(tcp::socket& socket, std::chrono::milliseconds limit) {
  pollfd p{socket.native_handle(), POLLRDHUP, 0};
  const auto ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

TEST(HttpServer, AnswersNobodyReadsAreCutButAStreamStillProducedIsBoundedByItsBuffer) {
  using namespace std::chrono_literals;
  StreamRoute streams(1);
  hs::Router router;
  router.get("/health", reply_text("ok"));
  router.post("/stream", streams.handler());
  auto small = std::make_shared<std::promise<hs::StreamSender>>();
  router.post("/small-stream", [small](Request&) -> asio::awaitable<Response> {
    auto [sender, source] = hs::body_channel(64 * 1024);
    small->set_value(sender);
    co_return hs::ndjson(std::move(source));
  });
  auto told = std::make_shared<std::promise<hs::StreamSender>>();
  router.post("/told-stream", [told](Request&) -> asio::awaitable<Response> {
    auto [sender, source] = hs::body_channel(64 * 1024, hs::Behind::last_piece);
    told->set_value(sender);
    co_return hs::ndjson(std::move(source));
  });
  TestServer server(std::move(router), 2, hs::Limits{.write_stall_timeout = 1000ms});
  asio::io_context io;

  // Pipelined requests whose answers are never read: the write stalls, and the server lets go.
  auto pipeliner = small_buffered(io, server.port());
  pipeliner.non_blocking(true);
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += "GET /health HTTP/1.1\r\n\r\n";
  // Sends until the server stops reading (its answers back up) or drops the connection.
  auto last_taken = std::chrono::steady_clock::now();
  for (auto start = last_taken; std::chrono::steady_clock::now() - start < 10s;) {
    boost::system::error_code ec;
    const auto n = pipeliner.write_some(asio::buffer(requests), ec);
    if (ec && ec != asio::error::would_block) break;
    if (n > 0) last_taken = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - last_taken > 200ms) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(dropped_within(pipeliner, 8000ms));

  // A stream whose handler still produces outlives the stall limit while its reader pauses.
  auto paused = small_buffered(io, server.port());
  asio::write(paused, asio::buffer(std::string_view("POST /stream HTTP/1.1\r\nconnection: close\r\ncontent-length: 0\r\n\r\n")));
  auto sender = streams.take(0);
  const std::string line(1023, 'x');
  for (int i = 0; i < 8192; ++i) ASSERT_TRUE(sender.send(line + "\n"));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(sender.send("last\n"));
  paused.non_blocking(false);
  std::atomic<std::size_t> read{0};
  auto reading = std::async(std::launch::async, [&] { return read_until_closed(paused, &read); });
  // Once the sender closes the stall limit counts again, so close it only when the lines are in.
  for (auto start = std::chrono::steady_clock::now();
       read.load() < 8192u * 1024u && std::chrono::steady_clock::now() - start < 30s;) {
    std::this_thread::sleep_for(10ms);
  }
  sender = hs::body_channel().first;
  auto [got, took] = reading.get();
  EXPECT_TRUE(got.ends_with("last\n\r\n0\r\n\r\n")) << got.size();
  EXPECT_GT(got.size(), 8192u * 1024u);

  // One that falls further behind than its buffer is given up: sends refused, connection closed.
  auto behind = small_buffered(io, server.port());
  asio::write(behind, asio::buffer(std::string_view("POST /small-stream HTTP/1.1\r\nconnection: close\r\ncontent-length: 0\r\n\r\n")));
  auto overflowing = small->get_future().get();
  bool refused = false;
  for (int i = 0; i < 100'000 && !refused; ++i) refused = !overflowing.send(line + "\n");
  EXPECT_TRUE(refused);
  auto [cut, cut_took] = read_until_closed(behind);
  EXPECT_FALSE(cut.ends_with("0\r\n\r\n"));
  EXPECT_LT(cut_took, 5s);

  // One whose producer says why instead: what was queued, then its last piece, and the body ends
  // normally, while its producer lives on.
  auto left = small_buffered(io, server.port());
  asio::write(left, asio::buffer(std::string_view("POST /told-stream HTTP/1.1\r\nconnection: close\r\ncontent-length: 0\r\n\r\n")));
  auto telling = told->get_future().get();
  hs::StreamSender::Sent sent = hs::StreamSender::Sent::taken;
  int taken = 0;
  for (; taken < 100'000 && sent == hs::StreamSender::Sent::taken; ++taken) sent = telling.offer(line + "\n");
  EXPECT_EQ(sent, hs::StreamSender::Sent::reader_behind);
  telling.end_with("you fell behind\n");
  EXPECT_EQ(telling.offer("more\n"), hs::StreamSender::Sent::reader_behind);
  auto [ended, ended_took] = read_until_closed(left);
  EXPECT_TRUE(ended.ends_with("you fell behind\n\r\n0\r\n\r\n")) << ended.substr(ended.size() - std::min<std::size_t>(ended.size(), 80));
  std::size_t lines_got = 0;
  for (auto at = ended.find(line + "\n"); at != std::string::npos; at = ended.find(line + "\n", at + line.size())) ++lines_got;
  EXPECT_EQ(lines_got, static_cast<std::size_t>(taken - 1));
  EXPECT_LT(ended_took, 5s);
}

// Run only as the child of the next test: serves /health under the descriptor limit its parent
// set, and writes its port to the descriptor named in the environment.
TEST(HttpServerLimits, ChildServer) {
  const char* fd = std::getenv("TQ_LIMITS_CHILD_FD");
  if (!fd) GTEST_SKIP() << "runs as a child process only";
  hs::Router router;
  router.get("/health", reply_text("ok"));
  TestServer server(std::move(router));
  const std::string port = std::to_string(server.port()) + "\n";
  ASSERT_EQ(::write(std::atoi(fd), port.data(), port.size()), static_cast<ssize_t>(port.size()));
  for (;;) ::pause();
}

// The server of ChildServer in a child process under a small descriptor limit; killed and
// reaped on destruction.
class LimitedChild {
 public:
  explicit LimitedChild(rlim_t descriptors) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    const std::string fd_text = std::to_string(pipe_fds[1]);
    char exe[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=HttpServerLimits.ChildServer";
    char* argv[] = {exe, filter, nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      rlimit small{descriptors, descriptors};
      ::setrlimit(RLIMIT_NOFILE, &small);
      ::setenv("TQ_LIMITS_CHILD_FD", fd_text.c_str(), 1);
      // A sharded parent's variables would make the child run no test at all, or write the
      // parent's shard status file.
      for (const char* name : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE"}) ::unsetenv(name);
      ::execv(exe, argv);
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string port_text;
    char c = 0;
    while (pid_ > 0 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') port_text += c;
    ::close(pipe_fds[0]);
    if (!port_text.empty()) port_ = static_cast<std::uint16_t>(std::stoi(port_text));
  }
  ~LimitedChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // 0 when the child did not start serving.
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// One GET /health on a fresh connection, its head sent in one piece as soon as the connection
// is up. `answered`: a 200 "ok" came within eight seconds (below the server's ten-second head
// timeout, so a slot freed by that timeout is not what answers it). `prompt`: the head left
// within a millisecond of the connection; a probe that this loaded machine held up longer has
// been, to the server, a peer that does not send its head.
struct Probe {
  bool answered = false;
  bool prompt = true;
};

Probe probe_health(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{8, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  Probe probe;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const auto connected = std::chrono::steady_clock::now();
    const std::string_view request = "GET /health HTTP/1.1\r\nconnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      probe.prompt = std::chrono::steady_clock::now() - connected < std::chrono::milliseconds(1);
      char chunk[512];
      for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  probe.answered = got.starts_with("HTTP/1.1 200") && got.ends_with("\r\n\r\nok");
  return probe;
}

bool health_answers(std::uint16_t port) { return probe_health(port).answered; }

// A client that sends its head at once is answered. Only when the machine held the probe itself
// up between connecting and sending may it connect again, for up to twenty seconds.
bool prompt_client_answered(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const Probe probe = probe_health(port);
    if (probe.answered) return true;
    if (probe.prompt || std::chrono::steady_clock::now() > deadline) return false;
  }
}

TEST(HttpServerLimits, HealthAnswersUnderElevenHundredIdleConnections) {
  LimitedChild child(256);
  ASSERT_NE(child.port(), 0) << "the child server did not start";
  const auto port = child.port();

  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  if (mine.rlim_cur < 1300) GTEST_SKIP() << "this process may not open 1,100 connections";
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 1100; ++i) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) idle.push_back(std::move(socket));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(health_answers(port));
  }
}

// Peers that hold connections without ever finishing a request: each sends a head a byte at a
// time, or pipelines requests and never reads the answers, and connects again whenever the
// server drops it. Stops on destruction.
class Attack {
 public:
  enum class Kind { slow_heads, unread_answers };
  Attack(std::uint16_t port, Kind kind, int peers) : thread_([=, this] { run(port, kind, peers); }) {}
  ~Attack() {
    stop_.store(true);
    thread_.join();
  }
  int connects() const { return connects_.load(); }

 private:
  void run(std::uint16_t port, Kind kind, int peers) {
    std::string pipelined;
    for (int i = 0; i < 100; ++i) pipelined += "GET /health HTTP/1.1\r\n\r\n";
    const std::string slow = "GET /health HTTP/1.1\r\nx-slow: ";
    std::vector<int> fds(peers, -1);
    std::vector<std::size_t> sent(peers, 0);
    while (!stop_.load()) {
      for (int i = 0; i < peers; ++i) {
        if (fds[i] < 0) {
          fds[i] = connect_nonblocking(port, kind == Kind::unread_answers);
          sent[i] = 0;
          ++connects_;
          continue;
        }
        ssize_t n = 0;
        if (kind == Kind::slow_heads) {
          const char c = sent[i] < slow.size() ? slow[sent[i]] : 'a';
          n = ::send(fds[i], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
          n = ::send(fds[i], pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (n > 0) {
          sent[i] += static_cast<std::size_t>(n);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  static int connect_nonblocking(std::uint16_t port, bool small_buffers) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (small_buffers) {
      const int size = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::thread thread_;
};

TEST(HttpServerLimits, HealthAnswersThroughSlowHeadAndUnreadAnswerAttacks) {
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  if (mine.rlim_cur < 1024 && mine.rlim_cur < mine.rlim_max) {
    mine.rlim_cur = std::min<rlim_t>(mine.rlim_max, 1024);
    ::setrlimit(RLIMIT_NOFILE, &mine);
  }
  if (mine.rlim_cur < 1024) GTEST_SKIP() << "this process may not open the attackers' connections";
  // 128 descriptors: the server holds at most 64 connections, far fewer than the attackers.
  LimitedChild child(128);
  ASSERT_NE(child.port(), 0) << "the child server did not start";
  struct Case {
    const char* name;
    Attack::Kind kind;
    int peers;
  } cases[] = {{"300 slow heads", Attack::Kind::slow_heads, 300},
               {"128 pipelining peers that never read", Attack::Kind::unread_answers, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attack attack(child.port(), c.kind, c.peers);
    // Probe only once the server is full and dropping attackers.
    for (auto start = std::chrono::steady_clock::now();
         attack.connects() <= c.peers && std::chrono::steady_clock::now() - start < std::chrono::seconds(30);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int answered = 0;
    for (int probe = 0; probe < 20; ++probe) {
      answered += prompt_client_answered(child.port());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(answered, 20);
    // The attackers were being dropped and came back: the server was full all along.
    EXPECT_GT(attack.connects(), c.peers);
  }
}

}  // namespace
