/*
 * Exercises the /mcp endpoint at two depths. Tests that create an McpServer send real HTTP
 * requests to a live router and compare replies, often byte for byte, so key order and quoting
 * count as much as values. StandIns skips HTTP and hands parsed requests to mcp_reply over a small
 * registry of its own, which fixes what a tool returns or throws. The last two tests run Node
 * scripts against a live server and check the JSON report they print. Server and test share one
 * process, so the environment, the status cache and the admission lanes a test sets up are the
 * ones the server sees.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/admission.h"
#include "core/http/http_client.h"
#include "core/http/http_server.h"
#include "core/process/process.h"
#include "models/models.h"
#include "platform/shell_headless.h"
#include "server/mcp.h"
#include "server/mcp_catalog.h"
#include "server/routes.h"
#include "shell/sidecar.h"
#include "shell/tool_calls.h"
#include "store/db.h"
#include "support/wait_until.h"
#include "temp_home.h"

namespace tq::server {
namespace {

namespace asio = boost::asio;
namespace hs = tq::http_server;
using http_client::Request;

// The router gets this token and post() sends it. The wrong-token case below uses another string
// of the same length, so the two differ in content and not in size.
const std::string kToken(64, 'c');

// The whole server as agents meet it: the real router on an ephemeral loopback port, a headless
// application with its store, HOME and the model directory in temporary places, and the
// catalogue address on a closed port so nothing leaves the machine.
class McpServer {
 public:
  // Member order matters here: home_ is built first because models_env_ takes its path, and both
  // variables are set before the application, store and router come up. Problems are reported with
  // ADD_FAILURE because gtest's fatal assertions cannot be used in a constructor.
  McpServer()
      : models_env_("TARNQUIVER_MODEL_HOME", (home_.path() / "models").string()),
        catalog_env_("TARNQUIVER_CATALOG_URL", "http://127.0.0.1:1/catalog") {
    auto backend = std::make_unique<shell::HeadlessBackend>(shell::HeadlessBackend::Options{.handle_signals = false});
    // Registered before the backend is moved into the application, while it can still be reached
    // here.
    backend->add_event_listener([this](const std::string& event, const std::string& payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(event + " " + payload);
    });
    app_ = shell::App::create(std::move(backend), {});
    auto db = Db::open(home_.path() / "data");
    if (!db) ADD_FAILURE() << db.error();
    if (db) app_->manage<Db>(*db);
    // Port 0 lets the system pick a free port, which url() reads back from server_. Work on io_
    // runs once the threads below have started.
    auto server = hs::Server::start(io_.get_executor(), 0, router(Ctx{app_, kToken}));
    if (!server) {
      ADD_FAILURE() << server.error().message;
      // Leaves server_ and threads_ empty. The destructor and url() both allow for that, so the
      // test goes on to fail on its requests instead of crashing here.
      return;
    }
    server_.emplace(std::move(*server));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~McpServer() {
    // The order counts: the server stops first, then the guard is released, then the context is
    // stopped so that run() returns even with handlers still queued. The threads must be joined
    // before io_ is destroyed.
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", server_ ? server_->port() : 0); }
  const std::filesystem::path& home() const { return home_.path(); }
  // Broadcast events as "name payload".
  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    // Hands out a copy, so the caller can read it after the lock is released.
    return events_;
  }

  // POSTs a body with the token and a JSON content type unless told otherwise.
  http_client::Response post(std::string body, std::optional<std::string> token = kToken,
                             std::string content_type = "application/json",
                             std::optional<std::string> accept = std::nullopt) const {
    Request r = Request::get(url());
    r.with_method("POST").text_body(std::move(body), std::move(content_type));
    // A nullopt token leaves the header out altogether, which is a different case from sending a
    // wrong one.
    if (token) r.bearer(*token);
    if (accept) r.header("accept", *accept);
    http_client::Client client(http_client::Settings{.total_timeout = std::chrono::seconds(60)});
    auto response = client.send(r);
    EXPECT_TRUE(response) << response.error();
    // EXPECT_TRUE does not end the test, so a failed send still has to return something the caller
    // can inspect.
    return response ? *response : http_client::Response{};
  }
  // The reply text of one JSON-RPC request, checking that it came as HTTP 200 JSON.
  std::string rpc(std::string body, std::optional<std::string> accept = std::nullopt) const {
    auto response = post(std::move(body), kToken, "application/json", std::move(accept));
    // JSON-RPC errors pass through here too: they also arrive as HTTP 200, with the failure told
    // in the body.
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.headers.get("content-type"), "application/json");
    return response.body;
  }

 private:
  testing::TempHome home_;
  testing::EnvVar models_env_;
  testing::EnvVar catalog_env_;
  shell::AppHandle app_;
  asio::io_context io_;
  // Keeps io_.run() from returning while the server has nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<hs::Server> server_;
  std::vector<std::thread> threads_;
  std::mutex events_mutex_;  // guards events_
  std::vector<std::string> events_;
};

// The id is spliced in as JSON text, so a string id must come with its own quotes. The keys stand
// in alphabetical order because replies are compared as bytes.
std::string method_not_found(std::string_view id) {
  return fmt::format(R"({{"error":{{"code":-32601,"message":"method not found"}},"id":{},"jsonrpc":"2.0"}})", id);
}

std::string tool_error(std::string_view id, std::string_view message) {
  return fmt::format(R"({{"error":{{"code":-32603,"message":{}}},"id":{},"jsonrpc":"2.0"}})",
                     json::write(json::Value(std::string(message))), id);
}

TEST(McpEndpoint, InitializeAnswersTheSameWhateverTheClientOffers) {
  McpServer server;
  // Version and protocol date are literals, so a change to either in the server must be matched
  // here and in the standard client test below.
  const std::string result =
      R"("result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tarnquiver-desktop","version":"0.3.44"}})";
  // Each non-empty entry opens with its own comma because it is spliced in after the method
  // member. The empty one sends no params at all.
  for (std::string params : {std::string(""), std::string(R"(,"params":{})"),
                             std::string(R"(,"params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"x","version":"1"}})"),
                             std::string(R"(,"params":"junk")")}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(server.rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + params + "}"),
              R"({"id":1,"jsonrpc":"2.0",)" + result + "}");
  }
  // Nothing is remembered: tools/list needs no initialize first, and a second one is the same.
  EXPECT_EQ(server.rpc(R"({"id":2,"method":"initialize"})"), R"({"id":2,"jsonrpc":"2.0",)" + result + "}");
}

TEST(McpEndpoint, TheRequestIdComesBackUnchanged) {
  McpServer server;
  // The large id is 2^64 - 1, which a double would round up to 18446744073709551616. The object id
  // comes back with its keys sorted, so b, a returns as a, b. A missing id and a null one are both
  // echoed as null.
  struct Case {
    std::string member;  // the id member as sent, empty for none
    std::string echoed;
  } cases[] = {
      {R"("id":"abc",)", R"("abc")"},
      {R"("id":7,)", "7"},
      {R"("id":-3,)", "-3"},
      {R"("id":1.5,)", "1.5"},
      {R"("id":18446744073709551615,)", "18446744073709551615"},
      {R"("id":{"b":1,"a":[null,true]},)", R"({"a":[null,true],"b":1})"},
      {R"("id":null,)", "null"},
      {"", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // Each id is tried with a result and with an error, since both kinds of reply have to carry
    // it.
    EXPECT_EQ(server.rpc("{" + c.member + R"("method":"ping"})"),
              fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{}}}})", c.echoed));
    EXPECT_EQ(server.rpc("{" + c.member + R"("method":"tools/call","params":{"name":"nope"}})"),
              tool_error(c.echoed, "unknown tool: nope"));
  }
}

TEST(McpEndpoint, TheInitializedNotificationIsAcceptedWithoutABody) {
  McpServer server;
  // The second body has an id, which in JSON-RPC marks a request that expects a reply. It is still
  // answered with 202 and nothing else.
  for (std::string body : {std::string(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
                           std::string(R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized","params":{}})")}) {
    SCOPED_TRACE(body);
    auto response = server.post(body);
    EXPECT_EQ(response.status, 202);
    EXPECT_EQ(response.body, "");
  }
  // Still only for a holder of the token.
  EXPECT_EQ(server.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt).status, 401);
}

TEST(McpEndpoint, AnythingElseIsMethodNotFound) {
  McpServer server;
  // Method names match by exact case. A method that is a number, null or missing ends in the same
  // reply as an unknown name, and the id is still echoed.
  const char* bodies[] = {
      R"({"id":1,"method":"resources/list"})",
      R"({"id":1,"method":"prompts/list"})",
      R"({"id":1,"method":"Initialize"})",
      R"({"id":1,"method":"tools/List"})",
      R"({"id":1,"method":5})",
      R"({"id":1,"method":null})",
      R"({"id":1})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(server.rpc(body), method_not_found("1"));
  }
  // Other notifications, batches and bodies that are no request object have no id to echo.
  const char* without_id[] = {
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
      R"([{"jsonrpc":"2.0","id":1,"method":"initialize"},{"jsonrpc":"2.0","id":2,"method":"tools/list"}])",
      R"([])",
      R"("initialize")",
      "42",
  };
  for (const char* body : without_id) {
    SCOPED_TRACE(body);
    EXPECT_EQ(server.rpc(body), method_not_found("null"));
  }
}

TEST(McpEndpoint, TheHttpLayerRefusesBeforeJsonRpc) {
  McpServer server;
  const std::string init = R"({"id":1,"method":"initialize"})";
  // The requests are sent while this array is being initialised; the loop below just compares. In
  // the 413 case the padding alone is 2 << 20 = 2097152 bytes, so the JSON around it takes the
  // body past 2 MiB.
  struct Case {
    const char* what;
    http_client::Response response;
    unsigned status;
    std::string body_prefix;
  } cases[] = {
      {"no token", server.post(init, std::nullopt), 401, "unauthorized"},
      {"wrong token", server.post(init, std::string(64, 'd')), 401, "unauthorized"},
      {"text body", server.post(init, kToken, "text/plain"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"bad JSON", server.post(R"({"id":1,"method":)", kToken), 400, "Failed to parse the request body as JSON: "},
      {"over 2 MiB", server.post(R"({"id":1,"pad":")" + std::string(std::size_t{2} << 20, 'x') + R"("})", kToken),
       413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.response.status, c.status);
    // Only the start is compared, because after the bad JSON prefix comes the parser's own
    // explanation.
    EXPECT_TRUE(c.response.body.starts_with(c.body_prefix)) << c.response.body;
  }
  // Only POST is routed on /mcp.
  Request get = Request::get(server.url());
  // A valid token is sent, so the refusal below is about the method and not a 401.
  get.bearer(kToken);
  auto got = http_client::Client().send(get);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 405);
}

TEST(McpEndpoint, ToolsListIsTheWholeCatalogueWhateverTheParams) {
  McpServer server;
  // Built from the catalogue itself, so a new tool needs no change here. The cursor in the second
  // request is ignored: the list comes in one piece.
  const std::string expected = R"({"id":"l","jsonrpc":"2.0","result":{"tools":)" + json::write(mcp_catalog::tools()) + "}}";
  EXPECT_EQ(server.rpc(R"({"id":"l","method":"tools/list"})"), expected);
  EXPECT_EQ(server.rpc(R"({"id":"l","method":"tools/list","params":{"cursor":"next"}})"), expected);
}

TEST(McpEndpoint, ToolCallFailuresAreInternalErrorsWithTheDispatcherText) {
  McpServer server;
  // Params without a string name give an empty name, so the message ends after the colon and
  // space. Names are neither trimmed nor case-folded. The last message needs its length spelled
  // out: 14 characters of prefix, 11 of list_models and 1 NUL make 26, and without the count the
  // string would stop before the NUL.
  struct Case {
    std::string params;
    std::string message;
  } cases[] = {
      {"", "unknown tool: "},
      {R"(,"params":null)", "unknown tool: "},
      {R"(,"params":{"arguments":{}})", "unknown tool: "},
      {R"(,"params":{"name":5})", "unknown tool: "},
      {R"(,"params":{"name":"Status"})", "unknown tool: Status"},
      {R"(,"params":{"name":"status "})", "unknown tool: status "},
      {R"(,"params":{"name":"list_models\u0000"})", std::string("unknown tool: list_models\0", 26)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(server.rpc(R"({"id":3,"method":"tools/call")" + c.params + "}"), tool_error("3", c.message));
  }
  // A failed call leaves the endpoint as it was.
  EXPECT_EQ(server.rpc(R"({"id":4,"method":"ping"})"), R"({"id":4,"jsonrpc":"2.0","result":{}})");
}

// The endpoint reads a request's members from its text without a tree: what it reads must be
// what the whole value holds, for every way of writing the same request.
TEST(McpEndpoint, ARequestReadsAsItsWholeValueHoldsIt) {
  McpServer server;
  const std::string pong = R"({"id":5,"jsonrpc":"2.0","result":{}})";
  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {R"({"id":1,"id":5,"method":"ping"})", pong},
      {R"({"id":5,"method":"ping","method":7})", method_not_found("5")},
      {R"({"id":5,"method":7,"method":"ping"})", pong},
      {R"({"\u0069d":5,"m\u0065thod":"ping"})", pong},
      {" \n{ \"id\" : 5 ,\t\"method\" : \"ping\" }\n ", pong},
      {R"({"jsonrpc":"2.0","x":[1,{"y":[null,true,-1.5e3,"\u00e9"]}],"id":5,"method":"ping","z":{}})", pong},
      {R"({"id":5,"method":"tools/call","params":{"name":"nope"},"params":{"arguments":{}}})",
       tool_error("5", "unknown tool: ")},
      {R"({"id":5,"method":"tools/call","params":{"name":"nope"},"params":[]})", tool_error("5", "unknown tool: ")},
      {R"({"id":5,"method":"tools/call","params":{"name":"nope","name":"other","x":{"name":"inner"}}})",
       tool_error("5", "unknown tool: other")},
      {R"({"id":5,"method":"tools/call","params":{"name":"nope","name":false}})", tool_error("5", "unknown tool: ")},
      {R"({"id":5,"params":{"name":"explore_query","arguments":{"sql":"select 1"},"arguments":{}},"method":"tools/call"})",
       tool_error("5", "sql is required")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // In the final case params comes before method and arguments is repeated. The answer "sql is
    // required" shows that the second, empty arguments reached the tool and not "select 1".
    EXPECT_EQ(server.rpc(c.body), c.reply);
  }
  // A member the reader would refuse anywhere in the value refuses the whole request alike.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  // And so does text after the request: a body is one JSON value, a batch written as two not one.
  for (const std::string& body : {R"({"id":5,"x":)" + deep + R"(,"method":"ping"})",
                                  R"({"id":5,"method":"ping","params":{"arguments":)" + deep + "}}",
                                  std::string(R"({"id":5,"method":"ping","id":})"),
                                  std::string(R"({"id":5,"method":"ping"} {"id":6,"method":"tools/list"})"),
                                  std::string("{\"id\":5,\"method\":\"ping\"}}]\"\xff[")}) {
    SCOPED_TRACE(body);
    // The first two bodies hide 130 nested arrays in members that ping does not use, and are
    // refused all the same. The last one has stray bytes after a complete object, among them \xff,
    // which is not valid UTF-8.
    auto response = server.post(body);
    EXPECT_EQ(response.status, 400);
    EXPECT_TRUE(response.body.starts_with("Failed to parse the request body as JSON: ")) << response.body;
  }
}

TEST(McpEndpoint, AnArrayResultIsBothTheTextAndTheStructuredContent) {
  McpServer server;
  // This is the directory McpServer put in the environment, so models::list() called here and in
  // the server read the same models.
  const auto dir = server.home() / "models" / "m1";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.json") << "{}";
  const std::string listed = json::write(models::ordered_list(models::list()));
  // Makes sure the model was found; with an empty list the comparisons below would show little.
  ASSERT_TRUE(listed.starts_with(R"([{"id":"m1",)")) << listed;

  const std::string call = R"({"id":5,"method":"tools/call","params":{"name":"list_models"}})";
  // The listing goes in twice: first quoted as a JSON string for the text item, then as it stands
  // for the structured array.
  EXPECT_EQ(server.rpc(call), fmt::format(R"({{"id":5,"jsonrpc":"2.0","result":{{"content":[{{"text":{},"type":"text"}}],"structuredContent":{}}}}})",
                                          json::write(json::Value(listed)), listed));
  // A Streamable HTTP client checks structuredContent as an object: it gets the text item only.
  EXPECT_EQ(server.rpc(call, "application/json, text/event-stream"),
            fmt::format(R"({{"id":5,"jsonrpc":"2.0","result":{{"content":[{{"text":{},"type":"text"}}]}}}})",
                        json::write(json::Value(listed))));
}

// The status call answers from the cached state of the trace tool without a wait of its own, and
// waits for the tool's check when nothing is cached: both answers are the same bytes, the text
// item is the whole record in its declared order, and the structured value is that same text.
TEST(McpEndpoint, StatusAnswersAlikeFromTheCacheOrAfterTheCheck) {
  McpServer server;
  const std::string call = R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"status"}})";
  // The cache outlives a single test, so an earlier one may have left a state in it. It is emptied
  // to make the first call go through the check.
  sidecar::scarvane_cache().invalidate();
  ASSERT_FALSE(sidecar::scarvane_cache().cached_state());
  const std::string checked = server.rpc(call);
  // The first call has to leave a state behind, or the second would not be answered from the
  // cache.
  ASSERT_TRUE(sidecar::scarvane_cache().cached_state());
  const std::string cached = server.rpc(call);
  EXPECT_EQ(cached, checked);
  auto reply = json::parse(cached);
  ASSERT_TRUE(reply) << reply.error() << "\n" << cached;
  const std::string text = (*reply)["result"]["content"][0]["text"];
  EXPECT_TRUE(text.starts_with(R"({"connected":)")) << text;
  EXPECT_TRUE(text.ends_with(R"("local_base_url":"http://127.0.0.1:8089/v1"})")) << text;
  EXPECT_EQ(cached, fmt::format(R"({{"id":"s","jsonrpc":"2.0","result":{{"content":[{{"text":{},"type":"text"}}],"structuredContent":{}}}}})",
                                json::write(json::Value(text)), text));
}

// A status polled again and again is quoted once for a thread, yet every reply carries its own
// call's id and the status as it stands now, on whichever of the server's threads answers it.
TEST(McpEndpoint, AStatusPolledAgainAnswersItsOwnIdAndTheStatusNow) {
  McpServer server;
  auto& cache = sidecar::scarvane_cache();
  // A fatal assertion in here leaves just the lambda, so the remaining states are still tried.
  auto expect_replies = [&](std::string_view state) {
    // Puts the state straight into the cache the server reads, so the expected status is known
    // without asking the tool.
    cache.store(std::string(state), cache.generation());
    for (int i = 0; i < 24; ++i) {
      // The ids cycle through a number, a string with escaped quotes and null: 3 sends 3, 4 sends
      // "call \"4\"", 5 sends null. A reply reused whole from the call before would carry the
      // wrong id.
      const std::string id = i % 3 == 0 ? std::to_string(i) : i % 3 == 1 ? fmt::format(R"("call \"{}\"")", i) : "null";
      const std::string reply = server.rpc(
          fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"status"}}}})", id));
      auto parsed = json::parse(reply);
      ASSERT_TRUE(parsed) << reply;
      const std::string text = (*parsed)["result"]["content"][0]["text"];
      EXPECT_NE(text.find(fmt::format(R"("state":"{}")", state)), std::string::npos) << text;
      EXPECT_EQ(reply, fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{"content":[{{"text":{},"type":"text"}}],"structuredContent":{}}}}})",
                                   id, json::write(json::Value(text)), text));
    }
  };
  // The state differs from one round to the next, so text kept from the round before would be
  // caught.
  expect_replies("stopped");
  expect_replies("running");
  expect_replies("stopped");
}

// ---------------------------------------------------------------------------------------------
// The JSON-RPC layer over a registry of stand-in tools.

template <class T>
T run(asio::awaitable<T> awaitable) {
  // The coroutine runs on the calling thread. io.run() returns when no work is left, and the
  // future then gives the value or rethrows what the coroutine threw.
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
  io.run();
  return future.get();
}

// The tools end in different ways: a value, a failure, a throw, and a coroutine that passes its
// work to a blocking job. One of them captures this, so the object must stay where it was built.
struct StandIns {
  ToolRegistry registry;
  json::Value seen_arguments;

  StandIns() {
    registry.tool("ui_focus", [](const Ctx&, const json::Value&) -> ToolResult {
      // Listed as ok, b but written as b, ok, because json::Value sorts its keys.
      return generic(json::Value{{"ok", true}, {"b", json::Value::array()}});
    });
    registry.tool("open_trace", [this](const Ctx&, const json::Value& args) -> ToolResult {
      // Kept as received, so a test can see whether the arguments were altered on their way to the
      // tool.
      seen_arguments = args;
      return fail("warehouse said no");
    });
    registry.tool("explore_status", [](const Ctx&, const json::Value&) -> ToolResult {
      throw std::runtime_error("boom");
    });
    registry.tool("explore_query",
                  [](const Ctx&, const json::Value& args) -> asio::awaitable<ToolResult> {
                    auto sql = required_str(args, "sql");
                    if (!sql) co_return fail(sql.error());
                    // The job owns its copy of sql, so it does not lean on the arguments or on the
                    // coroutine's locals while it runs.
                    auto job = [sql = *sql]() -> ToolResult {
                      if (sql == "panic") throw std::runtime_error("pool boom");
                      // Keys stay in the order of insertion, z before a, where a json::Value would
                      // put a first.
                      json::Ordered rows = json::Ordered::object();
                      rows["z"] = sql;
                      rows["a"] = 1;  // a record keeps its declared order
                      return rows;
                    };
                    co_return co_await call_blocking(std::move(job));
                  });
  }

  std::string reply(const std::string& body, bool streamable = false) {
    auto parsed = json::parse(body);
    EXPECT_TRUE(parsed) << parsed.error();
    return run(mcp_reply(Ctx{nullptr, kToken}, *parsed,
                         RpcOptions{.object_structured_content = streamable, .registry = &registry}));
  }
};

TEST(McpEndpoint, ToolResultsAndErrorsAreWrappedAsTheToolGaveThem) {
  StandIns tools;
  // With the streamable flag set an object still appears as structuredContent; the flag drops
  // arrays, as the list_models test shows over HTTP.
  EXPECT_EQ(tools.reply(R"({"id":1,"method":"tools/call","params":{"name":"ui_focus"}})", true),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"b\":[],\"ok\":true}","type":"text"}],"structuredContent":{"b":[],"ok":true}}})");
  EXPECT_EQ(tools.reply(R"({"id":2,"method":"tools/call","params":{"name":"explore_query","arguments":{"sql":"q"}}})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"z\":\"q\",\"a\":1}","type":"text"}],"structuredContent":{"z":"q","a":1}}})");
  // An array as arguments is not refused by the JSON-RPC layer. It reaches the tool, which finds
  // no sql in it.
  EXPECT_EQ(tools.reply(R"({"id":3,"method":"tools/call","params":{"name":"explore_query","arguments":[1]}})"),
            tool_error("3", "sql is required"));
  EXPECT_EQ(tools.reply(R"({"id":4,"method":"tools/call","params":{"name":"open_trace","arguments":[1,{"x":null}]}})"),
            tool_error("4", "warehouse said no"));
  EXPECT_EQ(json::write(tools.seen_arguments), R"([1,{"x":null}])");
  tools.reply(R"({"id":5,"method":"tools/call","params":{"name":"open_trace"}})");
  // Arguments left out of the request reach the tool as null, not as an empty object.
  EXPECT_TRUE(tools.seen_arguments.is_null());
  EXPECT_EQ(tools.reply(R"({"id":6,"method":"tools/call","params":{"name":"explore_status"}})"),
            tool_error("6", "internal error: boom"));
  const std::string pool = tools.reply(R"({"id":7,"method":"tools/call","params":{"name":"explore_query","arguments":{"sql":"panic"}}})");
  // A throw inside the blocking job is worded differently from one in the tool itself. The text
  // between the two checked parts is left open.
  EXPECT_TRUE(pool.starts_with(R"({"error":{"code":-32603,"message":"task failed: task )")) << pool;
  EXPECT_NE(pool.find(R"(panicked with message \"pool boom\")"), std::string::npos) << pool;
}

TEST(McpEndpoint, ChatRoutingAndFocusToolsAnswerThroughTheirOperations) {
  McpServer server;
  // The order matters: fusion_route_decisions is expected to be empty, so it must run before a
  // recommendation is recorded.
  struct Case {
    std::string name, args;
    std::string want;  // the structured result, or the error message after "error: "
  } cases[] = {
      {"chat_runs", "{}", "[]"},
      {"fusion_route_decisions", "{}", "[]"},
      {"sidekick_session_summaries", R"({"limit":5})", "[]"},
      {"chat_route_metrics", R"({"limit":0})", R"("tarnquiver.chat_route_metrics.v1")"},
      {"sidekick_metrics", "{}", R"("tarnquiver.sidekick_metrics.v1")"},
      {"fusion_route_recommendation", R"({"prompt":"Summarise the report"})", R"("tarnquiver.fusion_route_recommendation.v1")"},
      {"fusion_route_recommendation", "null", "error: invalid Fusion route request: "},
      {"chat_completion", R"({"slot_id":9,"prompt":"hi"})", "error: slot 9 is not warm; warm it first"},
      {"chat_completion", R"({"prompt":"hi"})", "error: slot_id is required"},
      {"ui_focus", R"({"pane":"explore","view":3})", R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    auto reply = json::parse(server.rpc(fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", c.name, c.args)));
    ASSERT_TRUE(reply) << reply.error();
    if (c.want.starts_with("error: ")) {
      // "error: " is 7 characters long, so substr(7) leaves the start of the expected message.
      EXPECT_TRUE((*reply)["error"]["message"].get<std::string>().starts_with(c.want.substr(7))) << json::write(*reply);
      continue;
    }
    ASSERT_TRUE(reply->contains("result")) << json::write(*reply);
    json::Value got = (*reply)["result"]["structuredContent"];
    // A record with a schema version is compared by that alone. json::write then gives a quoted
    // string, which is why those expectations contain quotes.
    if (got.is_object() && got.contains("schema_version")) got = got["schema_version"];
    EXPECT_EQ(json::write(got), c.want);
  }
  // The recommendation was recorded, and the focus reached the window with every key.
  auto decisions = json::parse(server.rpc(
      R"({"id":2,"method":"tools/call","params":{"name":"fusion_route_decisions","arguments":{"limit":10}}})"));
  // Two recommendations were asked for, but the one with null arguments was refused and left no
  // decision behind.
  EXPECT_EQ((*decisions)["result"]["structuredContent"].size(), 1u);
  EXPECT_EQ(server.events(), std::vector<std::string>{R"(server-focus {"model":null,"pane":"explore","session":null,"view":3})"});
}

// ---------------------------------------------------------------------------------------------
// A standard MCP client from the npm registry over the Streamable HTTP transport.

TEST(McpEndpoint, AStandardClientConnectsListsAndCalls) {
  const std::filesystem::path client_dir = std::filesystem::path(TQ_FAKES_DIR).parent_path() / "mcp-client";
  ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run scripts/setup.sh: it installs the MCP client used here";
  McpServer server;
  // Created in the reverse of the order expected below, m0 then m1.
  for (const char* id : {"m1", "m0"}) {
    const auto dir = server.home() / "models" / id;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << "{}";
  }

  process::Command node(TQ_NODE);
  node.arg((client_dir / "interop.mjs").string()).arg(server.url());
  // The token goes on standard input, never on a command line.
  auto out = process::run(node, {.timeout = std::chrono::seconds(60), .stdin_data = kToken});
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->status.success()) << out->status.describe() << "\n" << out->err;
  auto report = json::parse(out->out);
  ASSERT_TRUE(report) << report.error() << "\n" << out->out;
  const json::Value& r = *report;
  // The client offers its newest version and settles on ours.
  EXPECT_NE(r["offered"], "2024-11-05");
  EXPECT_EQ(r["negotiated"], "2024-11-05");
  EXPECT_EQ(r["server"], (json::Value{{"name", "tarnquiver-desktop"}, {"version", "0.3.44"}}));
  // A literal count: adding a tool to the catalogue or removing one means changing it.
  EXPECT_EQ(r["tool_count"], 48);
  EXPECT_EQ(r["first_tool"], "status");
  EXPECT_EQ(r["invalid_schemas"], json::Value::array());
  // Written out and parsed again to turn the ordered record into a plain json::Value, which the
  // report can be compared with.
  EXPECT_EQ(r["list_models"], json::parse(json::write(models::ordered_list(models::list()))).value());
  std::vector<std::string> listed;
  for (const auto& model : r["list_models"]) listed.push_back(model["id"].get<std::string>());
  EXPECT_EQ(listed, (std::vector<std::string>{"m0", "m1"}));
  // The client library puts the "MCP error" words and the code in front of the server's message.
  EXPECT_EQ(r["unknown_tool_error"], "MCP error -32603: unknown tool: no_such_tool");
  EXPECT_EQ(r["status_keys"], (json::Value{"connected", "local_base_url", "machine", "metrics", "residency", "services"}));
  EXPECT_EQ(r["without_token"], "unauthorized");
  // The keep-alive ping answers, and the client's own handshake raised no transport error.
  EXPECT_EQ(r["ping"], json::Value::object());
  EXPECT_EQ(r["transport_errors"], json::Value::array());
}

// A caller that asked to hear its progress is told its place while it waits, and hears it change
// as those ahead of it leave, through the published client (which reads the answer's events).
TEST(McpEndpoint, AWaitingCallerHearsItsPlaceChangeAsThoseAheadLeave) {
  const std::filesystem::path client_dir = std::filesystem::path(TQ_FAKES_DIR).parent_path() / "mcp-client";
  ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run scripts/setup.sh: it installs the MCP client used here";
  McpServer server;
  // The same lane the server uses, so the list_task_models call made by the client has to queue
  // behind what is placed here.
  auto& lane = bin::tool_lane(bin::ToolKind::listing);
  // Every place of the listings held, and two callers waiting ahead.
  std::vector<admission::Pass> held;
  while (auto pass = lane.place().try_enter()) held.push_back(std::move(*pass));
  ASSERT_EQ(held.size(), lane.limit());
  // The queue gets the addresses of these tokens, so they must outlive the waiting.
  tasks::CancelToken first, second;
  for (const auto* ahead : {&first, &second}) lane.place().enter([](Result<admission::Pass>) {}, {.leave = ahead});
  ASSERT_EQ(lane.waiting(), 2u);

  process::Command node(TQ_NODE);
  node.arg((client_dir / "progress.mjs").string()).arg(server.url()).arg("list_task_models");
  // Written by the client thread and read after join(), so it needs no lock.
  std::optional<Result<process::Output>> out;
  std::thread client([&] { out.emplace(process::run(node, {.timeout = std::chrono::seconds(120), .stdin_data = kToken})); });
  // Each step is heard before the next (a place tells at most four times a second).
  auto heard_then = [&](tasks::CancelToken& leaving, std::size_t left) {
    // Four times a second is one message per 250 ms, so 700 ms leaves room for more than two. With
    // a shorter pause two changes could merge, and a place would go unheard.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    leaving.cancel();
    return testing::wait_until([&] { return lane.waiting() == left; }, std::chrono::seconds(10));
  };
  // A failed assertion leaves just this lambda, so the cleanup and join() below still run.
  // Destroying a std::thread that is still joinable would end the process.
  [&] {
    // Three are the two callers ahead and the client's own call.
    ASSERT_TRUE(testing::wait_until([&] { return lane.waiting() == 3; }, std::chrono::seconds(60))) << lane.waiting();
    ASSERT_TRUE(heard_then(first, 2));
    ASSERT_TRUE(heard_then(second, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }();
  // Repeated in case the steps above ended early, so that neither caller is still queued when its
  // token goes away.
  first.cancel();
  second.cancel();
  held.clear();  // a place comes free: the call runs and is answered
  client.join();
  ASSERT_TRUE(out && *out) << (out ? out->error() : "no run");
  ASSERT_TRUE((*out)->status.success()) << (*out)->status.describe() << "\n" << (*out)->err;
  auto report = json::parse((*out)->out);
  ASSERT_TRUE(report) << report.error() << "\n" << (*out)->out;
  const std::string place = "waiting for a place at " + lane.name();
  json::Value want = json::Value::array();
  int progress = 0;
  // The counter rises while the queue shrinks: 1 comes with 2 callers ahead, 2 with 1 caller
  // ahead, 3 with first in line.
  for (const char* ahead : {": 2 callers ahead", ": 1 caller ahead", ": first in line"}) {
    want.push_back({{"progress", ++progress}, {"message", place + ahead}});
  }
  EXPECT_EQ((*report)["heard"], want);
  // The answer's content is left open; it just must not begin with the 7 characters of "failed:".
  EXPECT_NE((*report)["answered"].get<std::string>().substr(0, 7), "failed:") << (*report)["answered"];
  EXPECT_EQ((*report)["transport_errors"], json::Value::array());
}

}  // namespace
}  // namespace tq::server
