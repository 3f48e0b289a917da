// The route frame as a client meets it: bearer forms, 404 against 405, the body limits at the
// exact byte, every extractor's rejection, HEAD and the repeated check inside each handler.

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "server/api_frame.h"
#include "support/temp_dir.h"
#include "server/api_server.h"
#include "server/routes.h"

namespace tq::server {
namespace {

namespace hs = tq::http_server;
using http_client::Request;
using tq::testing::ApiServer;
using tq::testing::kApiToken;

// Stands in for the list routes of later families: reads LimitQ and answers what it got.
boost::asio::awaitable<hs::Response> limit_echo(const Ctx& ctx, hs::Request& request) {
  // The token check comes before the query is read, so a request with both a bad token and a bad
  // limit gets the check's answer. Each step that can refuse returns its finished response as the
  // error, which is moved out and sent unchanged.
  if (auto ok = auth(ctx, request.headers); !ok) co_return std::move(ok).error();
  auto q = limit_query(request);
  if (!q) co_return std::move(q).error();
  // This tests whether a limit was given, not its value: `limit=0` answers "0", and a request
  // without a limit answers "none". The query cases below rely on that difference.
  co_return hs::text(200, q->limit ? std::to_string(*q->limit) : "none");
}

// Stands in for the turn route: reads the JSON body under the route's own limit.
boost::asio::awaitable<hs::Response> body_size(const Ctx& ctx, hs::Request& request) {
  if (auto ok = auth(ctx, request.headers); !ok) co_return std::move(ok).error();
  // The parsed value is only checked for success. The answer is the size of the raw body, so a
  // body accepted at the turn limit can be compared with kTurnBodyLimit itself.
  auto body = hs::json_body(request);
  if (!body) co_return std::move(body).error();
  co_return hs::text(200, std::to_string(request.body.size()));
}

// A JSON object of exactly `bytes` bytes that is a valid focus body.
std::string focus_body_of(std::size_t bytes) {
  // The opening text is 9 bytes and the closing quote and brace are 2, so `bytes` must be at least
  // 11. For 20 bytes the filler is 20 - 9 - 2 = 9 characters, and 9 + 9 + 2 gives 20 again. Below
  // 11 the unsigned subtraction wraps round and append throws.
  std::string text = "{\"pane\":\"";
  text.append(bytes - text.size() - 2, 'x');
  text += "\"}";
  return text;
}

// One request and the answer it must get. The content type is listed among the headers like any
// other, but the loop adds it together with the body.
struct Case {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // "authorization" absent: the token
  std::string body;
  int status;
  std::string want_body;  // checked when not "*"; a trailing "*" matches the rest
};

// Runs one table of requests against a single server, so the cases share its state and run in the
// order listed. Each case is checked for status, body and, where a refusal carries text, content
// type.
TEST(ApiFrame, RequestsAndTheirAnswers) {
  ApiServer server({{"chat_runs", limit_echo}, {"agent_conversation_turn", body_size}});
  const std::string json = "application/json";
  // Each limit is tried with two bodies one byte apart: the body of exactly the limit must be
  // accepted and the next size up must answer 413. The turn route has its own limit, so it gets
  // its own pair.
  const std::string two_mib = focus_body_of(hs::kDefaultBodyLimit);
  const std::string two_mib_plus = focus_body_of(hs::kDefaultBodyLimit + 1);
  const std::string turn_max = focus_body_of(kTurnBodyLimit);
  const std::string turn_over = focus_body_of(kTurnBodyLimit + 1);
  // A header list made here replaces the token, since the loop sends such a case without adding
  // one. A list from `typed` leaves the token in place.
  auto auth_as = [](std::string value) { return std::vector<std::pair<std::string, std::string>>{{"authorization", value}}; };
  auto typed = [](std::string type) { return std::vector<std::pair<std::string, std::string>>{{"content-type", type}}; };
  const std::string ok = R"({"ok":true})";
  const std::string focus_422 = "Failed to deserialize the JSON body into the target type: *";

  // Some wanted texts follow from the input. In `{} trailing` the braces are columns 1 and 2, the
  // space is 3, and the first stray character is column 4. 4294967295 is the largest 32-bit
  // unsigned value, so one more no longer fits. `%2D` decodes to a hyphen, which is why the
  // unknown id comes back as `dl-1`, while `%FF` decodes to a single byte that is not valid UTF-8.
  // The 404 and 405 cases come in pairs with a bad token, which must answer 401 whether or not the
  // path exists.
  const std::vector<Case> cases = {
      // Bearer forms.
      {"GET", "/v1/capabilities", auth_as("bearer " + kApiToken), "", 401, "unauthorized"},
      {"GET", "/v1/capabilities", auth_as("Bearer"), "", 401, "unauthorized"},
      {"GET", "/v1/capabilities", auth_as("Bearer "), "", 401, "unauthorized"},
      {"GET", "/v1/capabilities", auth_as(kApiToken), "", 401, "unauthorized"},
      {"GET", "/v1/capabilities", {}, "", 200, "*"},
      {"GET", "/health", auth_as(""), "", 200, "ok"},
      {"POST", "/health", auth_as(""), "", 405, ""},
      // Not found and method not allowed, only behind the check.
      {"GET", "/api/nowhere", auth_as("Bearer nope"), "", 401, "unauthorized"},
      {"GET", "/api/nowhere", {}, "", 404, ""},
      {"POST", "/v1/capabilities", auth_as("Bearer nope"), "", 401, "unauthorized"},
      {"POST", "/v1/capabilities", {}, "", 405, ""},
      {"DELETE", "/api/ui/focus", {}, "", 405, ""},
      {"GET", "/v1/dossiers", {}, "", 404, ""},
      {"GET", "/v1/benchmarks", {}, "", 404, ""},
      // JSON body: type, limit at the exact byte, syntax, shape.
      {"POST", "/api/ui/focus", typed("text/plain"), "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/ui/focus", {}, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/ui/focus", typed("application/vnd.tarnquiver+json; charset=utf-8"), "{}", 200, ok},
      {"POST", "/api/ui/focus", typed("application/json; charset=utf-8"), "{}", 200, ok},
      {"POST", "/api/ui/focus", typed(json), two_mib, 200, ok},
      {"POST", "/api/ui/focus", typed(json), two_mib_plus, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/v1/conversations/s1/turns", typed(json), turn_max, 200, std::to_string(kTurnBodyLimit)},
      {"POST", "/v1/conversations/s1/turns", typed(json), turn_over, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/api/ui/focus", typed(json), "{\"pane\":", 400, "Failed to parse the request body as JSON: *"},
      {"POST", "/api/ui/focus", typed(json), "", 400, "Failed to parse the request body as JSON: *"},
      {"POST", "/api/ui/focus", typed(json), "{} trailing", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 4"},
      {"POST", "/api/ui/focus", typed(json), "{}\r\n\t ", 200, ok},
      {"POST", "/api/ui/focus", typed(json), R"({"pane":7})", 422, focus_422},
      {"POST", "/api/ui/focus", typed(json), R"({"pane":"a","pane":"b"})", 422, focus_422},
      {"POST", "/api/downloads", typed(json), R"({"other":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `model_id`"},
      // Query record.
      {"GET", "/api/chat/runs?limit=7", {}, "", 200, "7"},
      {"GET", "/api/chat/runs?limit=0", {}, "", 200, "0"},
      {"GET", "/api/chat/runs?other=x", {}, "", 200, "none"},
      {"GET", "/api/chat/runs", {}, "", 200, "none"},
      {"GET", "/api/chat/runs?limit=4294967295", {}, "", 200, "4294967295"},
      {"GET", "/api/chat/runs?limit=4294967296", {}, "", 400, "Failed to deserialize query string: *"},
      {"GET", "/api/chat/runs?limit=", {}, "", 400, "Failed to deserialize query string: *"},
      {"GET", "/api/chat/runs?limit=ten", {}, "", 400, "Failed to deserialize query string: *"},
      {"GET", "/api/chat/runs?limit=-1", {}, "", 400, "Failed to deserialize query string: *"},
      {"GET", "/api/chat/runs?limit=1&limit=2", {}, "", 400,
       "Failed to deserialize query string: duplicate field `limit`"},
      // Path parameter.
      {"GET", "/api/downloads/%FF", {}, "", 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {"GET", "/api/downloads/dl%2D1", {}, "", 404, "unknown download id: dl-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " body " + std::to_string(c.body.size()) + " bytes");
    Request r = Request::get(server.url(c.path));
    r.with_method(c.method);
    // Becomes true when the case names an authorization header, even an empty one, and then
    // decides how the request is sent.
    bool own_auth = false;
    for (const auto& [name, value] : c.headers) {
      if (name == "authorization") own_auth = true;
      // The content type is held back here and added once, with the body, so that it is not set
      // twice.
      if (name != "content-type") r.header(name, value);
    }
    // A POST goes through here even when its body is empty. The empty JSON case needs this:
    // without its content type it would be refused with 415 and never reach the parse error it
    // expects. A case with no type listed gets no header from this test, which is what the 415
    // case without one needs.
    if (!c.body.empty() || c.method == "POST") {
      std::string type;
      for (const auto& [name, value] : c.headers) {
        if (name == "content-type") type = value;
      }
      r.body = c.body;
      if (!type.empty()) r.header("content-type", type);
    }
    // A case with its own authorization passes false, so that the value under test is what the
    // server sees and not the helper's token.
    auto response = own_auth ? server.send(std::move(r), false) : server.send(std::move(r));
    EXPECT_EQ(response.status, c.status) << response.body.substr(0, 300);
    // The star is cut off and the rest must be a prefix of the body. A lone "*" leaves an empty
    // prefix, which matches whatever comes back; an empty `want_body` has no star and so demands
    // an empty body.
    if (c.want_body.ends_with("*")) {
      EXPECT_TRUE(response.body.starts_with(c.want_body.substr(0, c.want_body.size() - 1))) << response.body;
    } else {
      EXPECT_EQ(response.body, c.want_body);
    }
    // The plain 404 and 405 answers have no body, so a content type is asked only of refusals that
    // carry text.
    if (c.status >= 400 && !response.body.empty()) {
      EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
    }
  }
}

// A body of the wrong shape names the field where it failed, on every route alike.
TEST(ApiFrame, UnprocessableBodiesNameTheFieldPath) {
  ApiServer server;
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  // Hides the outer Case, since method, content type and status are the same for all of these. The
  // wanted text begins with the path to the value that failed: `slot_id:` for a field of the body,
  // `attachments[1].mediaType:` for the second element of a list, counted from zero. A missing
  // field is reported at the object that lacks it, so at the top level there is no path at all and
  // inside the first attachment it is `attachments[0]:`.
  struct Case {
    std::string path;
    std::string body;
    std::string want;  // after the prefix
  } cases[] = {
      {"/api/residency/assign", R"({"slot_id":1,"model_id":5})", "model_id: invalid type: integer `5`, expected a string"},
      {"/v1/residency/assign", R"({"slot_id":1})", "missing field `model_id`"},
      {"/api/residency/warm", R"({"slot_id":"1"})", "slot_id: invalid type: string \"1\", expected u32"},
      {"/api/residency/cool", R"({"slot_id":-1})", "slot_id: invalid value: integer `-1`, expected u32"},
      {"/api/downloads", R"({"model_id":["x"]})", "model_id: invalid type: sequence, expected a string"},
      {"/api/ui/focus", R"({"pane":7})", "pane: invalid type: integer `7`, expected a string"},
      {"/v1/conversations/s1/turns", R"({"slotId":1,"attachments":[{"filename":"a","mediaType":"image/png"}]})",
       "attachments[0]: missing field `dataUrl`"},
      {"/v1/conversations/s1/turns",
       R"({"slotId":1,"attachments":[{"filename":"a","mediaType":"image/png","dataUrl":""},{"filename":"b","mediaType":1,"dataUrl":""}]})",
       "attachments[1].mediaType: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Request r = Request::get(server.url(c.path));
    r.with_method("POST");
    r.body = c.body;
    r.header("content-type", "application/json");
    auto response = server.send(std::move(r));
    EXPECT_EQ(response.status, 422);
    // The whole text is compared, so a change of wording in a reader's message fails here as well
    // as a change of path.
    EXPECT_EQ(response.body, prefix + c.want);
  }
}

// A body is one JSON value on every route: anything but white space after it (a second value, a
// stray bracket, a word) is a malformed body, answered before the handler reads a field, however
// well the first value would have read.
TEST(ApiFrame, ABodyIsOneJsonValueOnEveryRoute) {
  ApiServer server;
  const std::string paths[] = {"/api/residency/assign", "/v1/residency/assign", "/api/residency/warm",
                               "/api/downloads", "/api/ui/focus", "/v1/conversations/s1/turns",
                               "/api/conversation-runtime/tool", "/v1/feedback/supervisor", "/mcp"};
  // One value carries fields for several kinds of route, such as `method` for `/mcp`, `slot_id`
  // for the residency routes and `pane` for the focus route. The refusal has to come from what
  // follows it.
  const std::string value = R"({"jsonrpc":"2.0","id":1,"method":"ping","slot_id":1,"pane":"a"})";
  // The fourth entry is a second complete value on a new line. The last is a no-break space, which
  // Unicode counts as white space but JSON does not: only space, tab, carriage return and line
  // feed may follow the value.
  const std::string afters[] = {" x", " {}", "}", "\n" + value, "\u00a0"};
  for (const auto& path : paths) {
    for (const auto& after : afters) {
      // The cut keeps the trace short, as one of the endings is a whole second value.
      SCOPED_TRACE(path + " then " + after.substr(0, 8));
      Request r = Request::get(server.url(path));
      r.with_method("POST");
      r.body = value + after;
      r.header("content-type", "application/json");
      auto response = server.send(std::move(r));
      EXPECT_EQ(response.status, 400);
      EXPECT_TRUE(response.body.starts_with("Failed to parse the request body as JSON: trailing characters at line "))
          << response.body;
    }
  }
}

// Sent as raw bytes, so no client library tidies the value first.
std::string raw_status_line(std::uint16_t port, const std::string& authorization) {
  // Sends one request over a blocking socket and returns the first line of the answer without its
  // line break. Connecting and writing throw on failure. The read reports into `ec` instead, so a
  // connection that ends early yields whatever arrived, perhaps nothing, and the caller's
  // comparison fails.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  const std::string request = "GET /v1/capabilities HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: " + authorization +
                              "\r\nconnection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  boost::asio::streambuf buffer;
  boost::system::error_code ec;
  boost::asio::read_until(socket, buffer, "\r\n", ec);
  std::string line(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
  // read_until may take in more than the line it looks for, so the buffer can already hold
  // headers. Cutting at the first line break leaves the status line; if there is none, the whole
  // text is returned.
  return line.substr(0, line.find("\r\n"));
}

// The two values differ only in the byte between scheme and token. A space is accepted; a tab is
// refused even though the token after it is right.
TEST(ApiFrame, RawAuthorizationValues) {
  ApiServer server;
  struct Case {
    std::string value;
    std::string status_line;
  } cases[] = {
      {"Bearer " + kApiToken, "HTTP/1.1 200 OK"},
      {"Bearer\t" + kApiToken, "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(raw_status_line(server.port(), c.value), c.status_line);
  }
}

// The path is in the table for POST only, and `x` names no download. The answer is 405 and not
// 404, so the method is settled before the id is looked up.
TEST(ApiFrame, MethodNotAllowedNamesTheServedMethods) {
  ApiServer server;
  Request r = Request::get(server.url("/api/downloads/x/cancel"));
  auto response = server.send(std::move(r));
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(response.headers.get("allow"), "POST");
}

// The content type must be the one the GET answer has, while the body stays empty.
TEST(ApiFrame, HeadAnswersTheGetRouteWithoutItsBody) {
  ApiServer server;
  Request head = Request::get(server.url("/v1/capabilities"));
  head.with_method("HEAD");
  auto response = server.send(std::move(head));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  EXPECT_EQ(response.body, "");
}

TEST(ApiFrame, HandlersCheckTheTokenThemselvesToo) {
  // Mounted without the middleware, a registered handler still refuses a request.
  const Handlers& handlers = route_registry().handlers();
  // The lookup below dereferences the result of find, so the test has to end here if the name is
  // not registered.
  ASSERT_TRUE(handlers.contains("agent_capabilities"));
  hs::Router bare;
  // The function is copied into the route, so the route does not depend on an iterator into the
  // registry's map.
  bare.get("/v1/capabilities", [fn = handlers.find("agent_capabilities")->second](hs::Request& request) {
    // The handler is a coroutine that takes the context by reference and may still be running
    // after this lambda has returned. A static outlives it; a local would leave the reference
    // dangling.
    static const Ctx ctx{nullptr, kApiToken};
    return fn(ctx, request);
  });
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back for the URL. The server is
  // started before the thread because run returns at once when the context has no work.
  auto server = hs::Server::start(io.get_executor(), 0, std::move(bare));
  ASSERT_TRUE(server);
  // The client calls below block this thread, so the server needs another one to answer on.
  std::thread runner([&io] { io.run(); });
  http_client::Client client;
  auto url = fmt::format("http://127.0.0.1:{}/v1/capabilities", server->port());
  auto without = client.send(Request::get(url));
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401);
  EXPECT_EQ(without->body, "unauthorized");
  Request with = Request::get(url);
  with.bearer(kApiToken);
  auto allowed = client.send(with);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  // The join waits for run to return, so the context must be stopped before it. Joining first
  // could wait for ever.
  server->stop();
  io.stop();
  runner.join();
}

TEST(ApiFrame, EveryRegisteredHandlerIsInTheRouteTable) {
  // Problems met while registering are collected in the registry rather than thrown, so they have
  // to be asked for.
  EXPECT_TRUE(route_registry().errors().empty());
  for (const auto& [name, fn] : route_registry().handlers()) {
    // Starts afresh for each handler. A handler counts as listed when at least one route names it;
    // several routes may share one, as the paths served under two prefixes do.
    bool listed = false;
    for (const RouteSpec& spec : route_table()) listed = listed || spec.handler == name;
    EXPECT_TRUE(listed) << name;
  }
}

// The other way round: a path the table lists but no subsystem handles would answer 404 to a
// caller holding the token, as if the route did not exist.
TEST(ApiFrame, EveryRouteInTheTableHasAHandler) {
  const Handlers& handlers = built_handlers();
  for (const RouteSpec& spec : route_table()) {
    // An EXPECT lets the loop go on, so one run reports all the routes that lack a handler.
    EXPECT_TRUE(handlers.contains(spec.handler)) << spec.path << " -> " << spec.handler;
  }
}

}  // namespace
}  // namespace tq::server
