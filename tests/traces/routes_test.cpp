#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/http/http_client.h"
#include "core/json/json.h"
#include "models/residency.h"
#include "models/residency_fixture.h"
#include "runtime/conversation_sidecar.h"
#include "server/api_server.h"
#include "support/fake_service.h"
#include "support/helper_env.h"
#include "traces/explore.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http_client::Request;

// The callback answers only for a run in progress.
auto runtime_run_guard() { return conversation_sidecar::ActiveRunGuard::register_run("s", "r"); }

class TraceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In echo mode the tool answers with the call it received, which lets the tests read the
    // forwarded name and arguments out of the response.
    tools_.env().set("FAKE_MCP_MODE", "echo");
    server_.app()->manage<explore::ScanJob>(std::make_shared<explore::ScanJob>());
    // No slot is added to this residency, so each scan start in these tests ends in the "no local
    // model is serving" answer.
    server_.app()->manage<residency::Residency>(std::make_shared<residency::Residency>(0.0f, residency::Options{}));
  }
  // The endpoints outlive the fixture, unlike its members, and would otherwise carry a test's
  // addresses into the next one.
  void TearDown() override { explore::set_endpoints(saved_); }

  fs::path explore_dir() const { return tools_.home() / ".tarnquiver/explore"; }
  // One MCP tool call: the structured result, or the JSON-RPC error's message as a string.
  json::Value mcp(const std::string& name, const json::Value& args) {
    auto response = server_.post("/mcp", json::Value{{"id", 1},
                                                     {"jsonrpc", "2.0"},
                                                     {"method", "tools/call"},
                                                     {"params", {{"name", name}, {"arguments", args}}}});
    auto reply = json::parse(response.body).value_or(nullptr);
    // Checked before the result, because a JSON-RPC reply carries one or the other. A test can
    // therefore compare a refusal directly with its message.
    if (reply.contains("error")) return reply["error"]["message"];
    return reply["result"]["structuredContent"];
  }

  // Names the executables placed in the bin directory; removing one there acts out a tool that is
  // not installed.
  testing::ToolHome tools_{{"scarvane-mcp", "scarvane"}};
  testing::ApiServer server_;
  explore::Endpoints saved_ = explore::endpoints();
};

TEST_F(TraceRoutesTest, TraceRoutesPassTheToolsAnswer) {
  auto listed = server_.json_of(server_.get("/api/traces?limit=0"));
  EXPECT_EQ(listed["arguments"]["limit"], 0);
  // Without a limit the route sends 50, while the explicit 0 above goes through unchanged.
  EXPECT_EQ(server_.json_of(server_.get("/api/traces"))["arguments"]["limit"], 50);
  EXPECT_EQ(server_.json_of(server_.get("/api/traces/search?q="))["arguments"]["query"], "");
  // "search" is always the search route; any other segment is an id, percent-decoded.
  EXPECT_EQ(server_.json_of(server_.get("/api/traces/a%2Fb%20c"))["arguments"],
            json::parse(R"({"id":"a/b c"})").value());

  // Leaving q out is an error, whereas the empty q above is a valid query.
  EXPECT_EQ(server_.get("/api/traces/search").status, 400);
  EXPECT_EQ(server_.get("/api/traces?limit=-1").status, 400);
  // The same path gave 400 above. Sent without authentication it gives 401, so that check comes
  // before the one on the query.
  EXPECT_EQ(server_.send(Request::get(server_.url("/api/traces/search")), false).status, 401);

  // Whatever order the tool used, keys go out sorted.
  tools_.env().set("FAKE_MCP_MODE", "reply").set(
      "FAKE_MCP_REPLY", R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"{\"z\":1,\"a\":[{\"y\":0,\"b\":1}]}"}]}})");
  // Sorting reaches nested objects too: inside the array, y then b comes out as b then y.
  auto sorted = server_.get("/api/traces/x");
  EXPECT_EQ(sorted.body, R"({"a":[{"b":1,"y":0}],"z":1})");

  // With the executable gone the route still answers, with a 502 and a plain text message whose
  // wording is left open here.
  fs::remove(tools_.bin() / "scarvane-mcp");
  auto absent = server_.get("/api/traces");
  EXPECT_EQ(absent.status, 502);
  EXPECT_EQ(absent.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(absent.body.empty());
}

TEST_F(TraceRoutesTest, ExploreRoutesAnswerTheirStatuses) {
  // Requested below as "x": the route adds the extension itself and returns the bytes unparsed,
  // even though the content type says JSON.
  testing::write_file(explore_dir() / "evals/x.json", "not json");
  auto clickhouse = testing::FakeService::start(
      "http_service.mjs", {.args = {"--routes-json", R"([{"path":"/","method":"POST","body":"{\"a\":1}\n"}])"}});
  ASSERT_TRUE(clickhouse) << clickhouse.error();
  auto e = saved_;
  // Only the accepted query in the table needs this service; its one-line answer must come back
  // byte for byte.
  e.clickhouse = clickhouse->base_url();
  explore::set_endpoints(e);

  struct Case {
    std::string method;
    std::string path;
    std::optional<json::Value> body;
    unsigned status;
    std::string content_type;
    // When empty, the body is not compared.
    std::string want;
  };
  const std::string text = "text/plain; charset=utf-8";
  const std::string json_type = "application/json";
  // Database names are case-sensitive, so "Scan" is unknown. No langs database exists here, and
  // even the malformed select gets an empty list. An encoded "../../a" is a 404 for benchmarks,
  // while "..." is a 400 for evals. The query " ; ;" has nothing left once blanks and semicolons
  // are dropped, but "SELECT 1;;" passes with its trailing ones. A scan limit of -1 is not what
  // gets refused: the answer is still the one about the missing model.
  const Case cases[] = {
      {"POST", "/api/explore/sqlite", json::Value{{"db", "Scan"}, {"sql", "select 1"}}, 400, text,
       "unknown explore db: Scan"},
      {"POST", "/api/explore/sqlite", json::Value{{"db", "scan"}, {"sql", "pragma x"}}, 400, text,
       "only SELECT queries are allowed"},
      {"POST", "/api/explore/sqlite", json::Value{{"db", "langs"}, {"sql", "select ((("}}, 200, json_type, "[]"},
      {"POST", "/api/explore/sqlite", json::Value{{"db", "scan"}, {"sql", "SELECT ?"}, {"params", {1}}}, 422, text, ""},
      {"GET", "/api/explore/benchmark/..%2F..%2Fa", std::nullopt, 404, text, "benchmark artifact not found"},
      {"GET", "/api/explore/eval/...", std::nullopt, 400, text, "invalid artifact name"},
      {"GET", "/api/explore/eval/x", std::nullopt, 200, json_type, "not json"},
      {"POST", "/api/explore/query", json::Value{{"sql", " ; ;"}}, 400, text, "empty query"},
      {"POST", "/api/explore/query", json::Value{{"sql", "DROP TABLE t"}}, 400, text,
       "only SELECT/SHOW/DESCRIBE/WITH queries are allowed"},
      {"POST", "/api/explore/query", json::Value{{"sql", "SELECT 1;;"}}, 200, "application/x-ndjson; charset=utf-8",
       "{\"a\":1}\n"},
      {"POST", "/api/explore/scan", json::Value{{"limit", -1}}, 400, text,
       "no local model is serving \u2014 start a local model first (Models pane)"},
      {"DELETE", "/api/explore/scan", std::nullopt, 200, json_type, R"({"ok":true})"},
      {"GET", "/api/explore/scan", std::nullopt, 200, json_type,
       R"({"error":null,"running":false,"scannedSessions":0,"stage":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The builder settles whether there is a body, and with_method then sets the verb, which is
    // how DELETE goes out without one.
    auto request = c.body ? Request::post_json(server_.url(c.path), *c.body) : Request::get(server_.url(c.path));
    request.with_method(c.method);
    auto response = server_.send(request);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(response.headers.get("content-type"), c.content_type);
    if (!c.want.empty()) {
      EXPECT_EQ(response.body, c.want);
    }
  }
  // A scan body that is not JSON at all is no body.
  auto plain = server_.send(Request::get(server_.url("/api/explore/scan")).with_method("POST").text_body("x", "text/plain"));
  EXPECT_EQ(plain.status, 400);

  // With HOME unset the explore directory cannot be located, and both routes report that as a 502
  // instead of answering with an empty status.
  testing::EnvVars no_home;
  no_home.set("HOME", std::nullopt);
  for (const char* path : {"/api/explore/status", "/api/explore/scan"}) {
    auto response = server_.get(path);
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(response.body, "could not resolve home directory");
  }
}

TEST_F(TraceRoutesTest, McpToolsAndTheRuntimeCallbackReachTheOperations) {
  // Larger than 32 bits can hold, so it is clamped to 4294967295; wrapping around would have given
  // 705032704.
  auto listed = mcp("list_traces", json::Value{{"limit", 5000000000ull}});
  EXPECT_EQ(listed["arguments"]["limit"], 4294967295ull);
  // Over MCP a missing query or id becomes an empty string, unlike the HTTP search route, which
  // refuses a missing q. A missing sql is refused here as well.
  EXPECT_EQ(mcp("search_traces", json::Value::object())["arguments"]["query"], "");
  EXPECT_EQ(mcp("open_trace", json::Value::object())["arguments"]["id"], "");
  EXPECT_EQ(mcp("explore_query", json::Value::object()), "sql is required");
  EXPECT_EQ(mcp("explore_scan_start", json::Value{{"limit", 3}}),
            "no local model is serving \u2014 start a local model first (Models pane)");
  auto e = saved_;
  // Both checks are aimed at port 1 on the loopback address, where no listener is expected, so the
  // result does not depend on services running on the machine.
  e.clickhouse = "http://127.0.0.1:1";
  e.monitor_port = 1;
  explore::set_endpoints(e);
  auto status = mcp("explore_status", json::Value::object());
  EXPECT_EQ(status["clickhouseUp"], false);
  EXPECT_EQ(status["hasScan"], false);
  EXPECT_EQ(status["dataDir"], explore_dir().string());

  // Registers session "s" and run "r", the pair that the request below carries. The guard has to
  // stay in scope until the response has arrived.
  auto run = runtime_run_guard();
  ASSERT_TRUE(run) << run.error();
  auto callback = server_.post("/api/conversation-runtime/tool",
                               json::Value{{"run_id", "r"},
                                           {"session_id", "s"},
                                           {"tool_call_id", "c"},
                                           {"name", "list_traces"},
                                           {"arguments", {{"limit", 10}}}});
  ASSERT_EQ(callback.status, 200) << callback.body;
  auto envelope = json::parse(callback.body).value();
  EXPECT_EQ(envelope["ok"], true);
  // The callback puts the tool's answer in an envelope of its own, and list_traces reaches the
  // tool under the name list_sessions.
  EXPECT_EQ(envelope["result"]["name"], "list_sessions");
  EXPECT_EQ(envelope["result"]["arguments"]["limit"], 10);
}

// A scan over HTTP and MCP against a slot that the stand-in model server keeps warm.
class ExploreScanRoutesTest : public testing::ResidencyFixture {
 protected:
  void SetUp() override {
    ResidencyFixture::SetUp();
    // The long first stage keeps the scan running while the test sends its other requests.
    tools_.env()
        .set("TARNQUIVER_BIN", testing::fake("tarnquiver").string())
        .set("FAKE_EXPLORE_LOG", (tools_.root() / "stages.log").string())
        .set("FAKE_EXPLORE_SCAN_SLEEP_MS", "20000");
    add_model("m", 1.0f);
    residency_ = make(8.0f);
    slot_ = residency_->add_slot();
    ASSERT_TRUE(residency_->assign(slot_, "m"));
    ASSERT_TRUE(residency_->warm(slot_));
    // A start picks its port from a running slot, so a request sent while the model is still
    // loading would be refused.
    ASSERT_TRUE(wait_state(*residency_, slot_, residency::SlotState::Running));
    server_.app()->manage<residency::Residency>(residency_);
    server_.app()->manage<explore::ScanJob>(job_);
  }
  // The test ends with a scan still running. It is cancelled and given about 10 seconds to stop
  // before the model behind it is shut down.
  void TearDown() override {
    explore::scan_cancel(*job_);
    for (int i = 0; i < 500 && server_.get("/api/explore/scan").body.find(R"("running":true)") != std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    // Null if SetUp stopped before creating it, since TearDown runs even then.
    if (residency_) residency_->shutdown();
  }

  testing::ToolHome tools_;
  testing::ApiServer server_;
  std::shared_ptr<residency::Residency> residency_;
  // Shared with the server's app, so TearDown can cancel directly the same job that the routes
  // started.
  std::shared_ptr<explore::ScanJob> job_ = std::make_shared<explore::ScanJob>();
  std::uint32_t slot_ = 0;
};

TEST_F(ExploreScanRoutesTest, StartsFollowsAndCancelsAScan) {
  auto started = server_.post("/api/explore/scan", json::Value{{"limit", 2}});
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"ok":true,"status":"started"})");
  // Sent without a body, which is allowed; the 409 comes from the scan already in progress.
  auto again = server_.send(Request::get(server_.url("/api/explore/scan")).with_method("POST"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "a scan is already running");
  EXPECT_EQ(server_.get("/api/explore/scan").body,
            R"({"error":null,"running":true,"scannedSessions":0,"stage":"scan"})");

  // The port is known only once the slot is up, so the expected URL is built from it.
  const auto port = slot(*residency_, slot_)->port.value();
  // The stand-in may still be writing its line.
  std::string line;
  for (int i = 0; i < 500 && !(line = testing::read_file(tools_.root() / "stages.log")).ends_with('\n'); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // If no complete line arrived in about 5 seconds, the null fallback makes this comparison fail
  // instead of throwing.
  EXPECT_EQ(json::parse(line).value_or(nullptr)["argv"],
            json::Value({"explore", "scan", "--llm-url", fmt::format("http://127.0.0.1:{}/v1/chat/completions", port),
                         "--limit", "2"}));

  EXPECT_EQ(server_.send(Request::get(server_.url("/api/explore/scan")).with_method("DELETE")).body, R"({"ok":true})");
  json::Value status;
  // DELETE answers without waiting for the stage to end, so the status is polled. If the scan does
  // not stop, the last status read still says running and the comparison below fails.
  for (int i = 0; i < 500; ++i) {
    status = server_.json_of(server_.get("/api/explore/scan"));
    if (!status["running"].get<bool>()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, json::parse(R"({"error":null,"running":false,"scannedSessions":0,"stage":null})").value());

  // The MCP tool starts the same job.
  auto reply = server_.post("/mcp", json::Value{{"id", 1},
                                                {"jsonrpc", "2.0"},
                                                {"method", "tools/call"},
                                                {"params", {{"name", "explore_scan_start"}, {"arguments", json::Value::object()}}}});
  // "started", not "already running", shows that the cancelled run has released the job. The empty
  // arguments also show that the limit is optional here.
  EXPECT_EQ(json::parse(reply.body).value()["result"]["structuredContent"],
            json::parse(R"({"ok":true,"status":"started"})").value());
}

}  // namespace
}  // namespace tq
