// The runtime's tool callback over the real router: the refusals (frame, identifiers, the run's
// session, tool names, the forward's reach), one call of each tool that runs in this build, the list_traces limit,
// and the MCP forward against this server's own endpoint and against a scripted one.
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "chat/runtime_tool_callback.h"
#include "models/residency.h"
#include "models/residency_commands.h"
#include "runtime/conversation_sidecar.h"
#include "server/agent_tokens.h"
#include "server/api_server.h"
#include "support/fake_service.h"
#include "support/helper_env.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPath = "/api/conversation-runtime/tool";

// Shared setup for the tests below: one real server over a temporary home, with one conversation
// run registered. Members are destroyed in reverse order, so the run ends first, then the server
// stops, and only then are the environment and the directory undone. The server is already
// constructed when SetUp changes the environment, so these settings reach only code that reads
// them later.
class ToolCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto models = dir.path() / "models" / "alpha";
    std::filesystem::create_directories(models);
    // An almost empty config is enough for the directory to be listed as model "alpha", which the
    // list_models check relies on.
    std::ofstream(models / "config.json") << "{}";
    // Home and models lie inside the temporary directory, and the two service addresses point at a
    // loopback port, so the tests do not depend on the user's files or on outside services.
    env.set("HOME", (dir.path() / "home").string())
        .set("TARNQUIVER_MODEL_HOME", (dir.path() / "models").string())
        .set("TARNQUIVER_CATALOG_URL", "http://127.0.0.1:9/catalog")
        .set("TARNQUIVER_AA_URL", "http://127.0.0.1:9")
        .set("TARNQUIVER_BIN", std::string(TQ_SOURCE_DIR) + "/resources/tarnquiver-cli/bundle/tarnquiver.js")
        .unset("TARNQUIVER_SERVER_PORT");
    // The forward reaches this server, which knows the router's token.
    ASSERT_TRUE(server.db()->setting_set("server_token", testing::kApiToken));
    // The forward finds its endpoint through this setting. The scripted-endpoint test overwrites
    // it with another port to redirect the same calls.
    ASSERT_TRUE(server.db()->setting_set("server_port", std::to_string(server.port())));
    // The names match the defaults of body(), so a request built without explicit identifiers
    // belongs to an active run. The guard moves into the optional so that the run outlasts SetUp
    // and a test can end it early with reset().
    auto guard = conversation_sidecar::ActiveRunGuard::register_run("s-tool", "run-tool");
    ASSERT_TRUE(guard) << guard.error();
    run.emplace(std::move(*guard));
  }

  // Builds a request that is valid by default, so that a case spells out only the field it is
  // about. Only `name` has no default.
  static json::Value body(std::string name, json::Value arguments = json::Value::object(),
                          std::string session = "s-tool", std::string run_id = "run-tool",
                          std::string call = "call-1") {
    json::Value b = json::Value::object();
    b["run_id"] = std::move(run_id);
    b["session_id"] = std::move(session);
    b["tool_call_id"] = std::move(call);
    b["name"] = std::move(name);
    b["arguments"] = std::move(arguments);
    return b;
  }
  // The query is appended as it stands, so it must bring its own "?".
  http_client::Response call(const json::Value& b, const std::string& query = "") {
    return server.post(std::string(kPath) + query, b);
  }
  // The envelope's `result` of a successful call.
  json::Value result_of(const json::Value& b) {
    // These checks are EXPECTs because gtest's fatal assertions cannot be used in a function that
    // returns a value. An unreadable body or a missing `result` comes back as null after the
    // failure is recorded, and the caller carries on with that.
    auto answer = call(b);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.headers.get("content-type"), "application/json");
    auto envelope = json::parse(answer.body).value_or(nullptr);
    EXPECT_EQ(envelope["ok"], true) << answer.body;
    return envelope.is_object() && envelope.contains("result") ? envelope["result"] : json::Value(nullptr);
  }
  // Gives the exact bytes of a refusal, for example {"error":"unknown tool: Status","ok":false}.
  // The tests compare whole bodies with it, so key order and spacing count as well as the message.
  static std::string refusal(std::string_view message) {
    return json::write(json::Value{{"error", message}, {"ok", false}});
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
  testing::ApiServer server;
  std::optional<conversation_sidecar::ActiveRunGuard> run;
};

TEST_F(ToolCallback, RefusesBadIdentifiersForeignRunsAndUnknownTools) {
  struct Case {
    json::Value body;
    std::string message;
  };
  const std::string invalid = "invalid conversation runtime tool request";
  const std::string not_active_other_run = "conversation run run-other is not active in session s-tool";
  // The overlong cases sit one past each limit: 201 for run and session, 501 for the call id, 129
  // for the name. Blank identifiers are refused too, and U+3000 shows that blank covers more than
  // ASCII spaces. The 128-character name passes the length check and fails only as an unknown
  // tool. In the forwarded cases the message is itself JSON text, which refusal() escapes into the
  // envelope's string.
  const std::vector<Case> cases = {
      {body("status", {}, "s-tool", std::string(201, 'r')), invalid},
      {body("status", {}, "s-tool", " "), invalid},
      {body("status", {}, " \t\t ", "run-tool"), invalid},
      {body("status", {}, std::string(201, 's')), invalid},
      {body("status", {}, "s-tool", "run-tool", std::string(501, 'c')), invalid},
      {body("status", {}, "s-tool", "run-tool", "\u3000"), invalid},
      {body(std::string(129, 'n')), invalid},
      {body(""), invalid},
      // The identifiers must name a run in progress, under its own session.
      {body("status", {}, "s-tool", "run-other"), not_active_other_run},
      {body("status", {}, "s-other", "run-tool"), "conversation run run-tool is not active in session s-other"},
      // Names match whole and case-sensitively.
      {body("Status"), "unknown tool: Status"},
      {body(std::string(128, 'n')), "unknown tool: " + std::string(128, 'n')},
      {body("status "), "unknown tool: status "},
      {body("tarnquiver_mcp_tool", "knowledge_dossiers"), "tarnquiver_mcp_tool requires tool_name"},
      {body("tarnquiver_mcp_tool", {{"tool_name", 5}}), "tarnquiver_mcp_tool requires tool_name"},
      // Any name is forwarded and the endpoint decides: the forward's own token opens only the
      // tools that change nothing (and the window's focus), so a model changes no state through it.
      {body("tarnquiver_mcp_tool", {{"tool_name", "warm_slot"}, {"arguments", {{"slot_id", 1}}}}),
       R"({"code":-32603,"message":"tool warm_slot changes state and is not open to this token"})"},
      {body("tarnquiver_mcp_tool", {{"tool_name", "run_fusion_benchmark"}}),
       R"({"code":-32603,"message":"tool run_fusion_benchmark changes state and is not open to this token"})"},
      {body("tarnquiver_mcp_tool", {{"tool_name", "chat_completion"}}),
       R"({"code":-32603,"message":"tool chat_completion changes state and is not open to this token"})"},
      {body("tarnquiver_mcp_tool", {{"tool_name", ""}}), R"({"code":-32603,"message":"unknown tool: "})"},
      {body("tarnquiver_mcp_tool", {{"tool_name", "no_such_tool"}}), R"({"code":-32603,"message":"unknown tool: no_such_tool"})"},
      // The training tools reach only registered training roots.
      {body("training_runs", {{"artifact_root", "/tmp"}}), "The path is not inside a registered training workload."},
      {body("propose_training_target"), "artifact_root is required"},
  };
  // Every refusal in the table shares status 400 and the JSON envelope; only the message differs.
  // The request is printed on failure because the loop gives no other hint which case broke.
  for (const auto& c : cases) {
    auto answer = call(c.body);
    EXPECT_EQ(answer.status, 400) << json::write(c.body);
    EXPECT_EQ(answer.body, refusal(c.message)) << json::write(c.body);
    EXPECT_EQ(answer.headers.get("content-type"), "application/json");
  }

  // At the limits the identifiers pass.
  const std::string long_run(200, 'r'), long_session(200, 's');
  // This second run is active beside the fixture's. Without it the long identifiers would be
  // refused as not active, and the check would say nothing about their length.
  auto guard = conversation_sidecar::ActiveRunGuard::register_run(long_session, long_run);
  ASSERT_TRUE(guard);
  // The wrongly cased name is deliberate: getting "unknown tool" back proves that the identifier
  // and active-run checks before it let 200, 200 and 500 characters through.
  auto at_limits = call(body("Status", {}, long_session, long_run, std::string(500, 'c')));
  EXPECT_EQ(at_limits.body, refusal("unknown tool: Status"));

  // The frame's own refusals are plain text, not the envelope.
  json::Value no_arguments = body("status");
  // An absent `arguments` is not the same as a null one: absent gives 422 here, while null is
  // accepted in the next test.
  no_arguments.erase("arguments");
  auto missing = call(no_arguments);
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `arguments`"), std::string::npos) << missing.body;
  auto bad_slot = call(body("status"), "?slot_id=x");
  EXPECT_EQ(bad_slot.status, 400);
  EXPECT_TRUE(bad_slot.body.starts_with("Failed to deserialize query string: ")) << bad_slot.body;
  auto twice = call(body("status"), "?slot_id=1&slot_id=2");
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(twice.body.find("duplicate field `slot_id`"), std::string::npos) << twice.body;
  // The body is otherwise valid, so the 401 comes from the missing credentials and not from the
  // run or the tool name.
  auto anonymous = server.send(http_client::Request::post_json(server.url(kPath), body("status")), false);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "unauthorized");

  // A finished run calls nothing any more.
  run.reset();
  // Destroying the guard took the run off the active list, so a body that was acceptable before is
  // now refused. This check stays last because the default identifiers no longer work after it.
  EXPECT_EQ(call(body("status")).body, refusal("conversation run run-tool is not active in session s-tool"));
}

TEST_F(ToolCallback, RunsEachToolOfThisBuild) {
  residency::Options options;
  // Fixed answers for free memory and runtime status keep the result independent of the machine
  // that runs the test.
  options.available_memory_gb = [] { return 1000.0f; };
  options.runtime_status = [] { return models::MlxRuntimeStatus{.available = true}; };
  auto slots = std::make_shared<residency::Residency>(100.0f, options);
  slots->attach(residency::app_host(server.app()));
  // The app shares ownership of this instance, so the HTTP route and the tool report on the same
  // one. The local pointer is kept for the shutdown at the end.
  server.app()->manage<residency::Residency>(slots);

  // The same values the HTTP routes answer, with sorted keys at every depth.
  auto status = result_of(body("status"));
  // The expected value is taken from the HTTP route instead of a literal, so the two must agree
  // whatever the state contains.
  EXPECT_EQ(status["residency"], server.json_of(server.get("/api/residency")));
  EXPECT_TRUE(status.contains("local_base_url"));
  EXPECT_EQ(result_of(body("residency")), server.json_of(server.get("/api/residency")));
  // `slot_id` changes nothing, and `arguments` may be null.
  auto with_slot = call(body("residency", nullptr), "?slot_id=7");
  // Raw bodies are compared here, so even a difference in key order would show.
  EXPECT_EQ(with_slot.body, call(body("residency")).body);
  auto listed = result_of(body("list_models"));
  // A fatal check, because the next line indexes the first element.
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["id"], "alpha");
  EXPECT_EQ(result_of(body("list_snapshot_models")), server.json_of(server.get("/api/snapshots")));

  auto cli = result_of(body("tarnquiver_agent_tools", {{"command", "version"}}));
  // The literal has to follow the version the command reports.
  EXPECT_NE(json::write(cli).find("0.6.41"), std::string::npos) << cli;
  auto refused = call(body("tarnquiver_agent_tools", {{"command", "rm"}}));
  // Only the status is checked, which leaves the wording of the refusal free.
  EXPECT_EQ(refused.status, 400);

  // Forwarded to this server's MCP endpoint: the tool's structured result.
  EXPECT_EQ(result_of(body("tarnquiver_mcp_tool", {{"tool_name", "local_benchmarks"}})), json::Value::array());
  auto dossiers = result_of(body("tarnquiver_mcp_tool", {{"tool_name", "knowledge_dossiers"}}));
  EXPECT_TRUE(dossiers.is_array()) << dossiers;
  // This {"ok":true} is the tool's own result, found inside the envelope's `result`, not the
  // envelope's flag.
  EXPECT_EQ(result_of(body("tarnquiver_mcp_tool", {{"tool_name", "ui_focus"}, {"arguments", {{"pane", "chat"}}}})),
            (json::Value{{"ok", true}}));
  // Names beyond the catalogue's three reach the endpoint too, which answers the reads.
  EXPECT_EQ(result_of(body("tarnquiver_mcp_tool", {{"tool_name", "residency"}})), server.json_of(server.get("/api/residency")));
  // Shut down while the server still exists, since the residency was attached to a host made from
  // its app.
  slots->shutdown();
}

TEST_F(ToolCallback, TraceToolsReadTheirArgumentsAndClampTheLimit) {
  chat::provide_trace_tools(chat::TraceToolOps{
      .list = [](const shell::AppHandle&, std::optional<std::uint32_t> limit) -> Result<json::Value> {
        // An unset limit is echoed as null, which keeps it apart from a real limit of 0.
        return json::Value{{"limit", limit ? json::Value(*limit) : json::Value(nullptr)}};
      },
      .search = [](const shell::AppHandle&, const std::string& q) -> Result<json::Value> {
        if (q == "fail") return fail("trace tool said no");
        return json::Value{{"q", q}};
      },
      .open = [](const shell::AppHandle&, const std::string& id) -> Result<json::Value> {
        if (id == "boom") throw std::runtime_error("exploded");
        return json::Value{{"id", id}};
      }});

  struct Case {
    json::Value arguments;
    json::Value limit;
  };
  // Held in 64 bits so that adding 1 or 2 below gives 4294967296 and 4294967297 instead of
  // wrapping round.
  const std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  // Only a non-negative integer counts as a limit. A negative, fractional or text value is treated
  // like a missing one and gives null, not a refusal.
  const std::vector<Case> cases = {
      {{{"limit", 10}}, 10},
      {{{"limit", 0}}, 0},
      {{{"limit", -1}}, nullptr},
      {{{"limit", 2.5}}, nullptr},
      {{{"limit", "10"}}, nullptr},
      {json::Value::object(), nullptr},
      {nullptr, nullptr},
      {{{"limit", u32_max}}, u32_max},
      // Larger counts are clamped, not cut to their low bits (which would be 0 and 1).
      {{{"limit", u32_max + 1}}, u32_max},
      {{{"limit", u32_max + 2}}, u32_max},
      {{{"limit", std::numeric_limits<std::uint64_t>::max()}}, u32_max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_of(body("list_traces", c.arguments))["limit"], c.limit) << json::write(c.arguments);
  }
  // A missing or non-text `q` or `id` reaches the tool as an empty string and the call still
  // succeeds.
  EXPECT_EQ(result_of(body("search_traces")), (json::Value{{"q", ""}}));
  EXPECT_EQ(result_of(body("search_traces", {{"q", 3}})), (json::Value{{"q", ""}}));
  EXPECT_EQ(result_of(body("open_trace", {{"id", "t-1"}})), (json::Value{{"id", "t-1"}}));
  EXPECT_EQ(result_of(body("open_trace")), (json::Value{{"id", ""}}));
  // A returned error passes through unchanged, whereas the exception below gains the "trace task
  // failed: " prefix.
  EXPECT_EQ(call(body("search_traces", {{"q", "fail"}})).body, refusal("trace tool said no"));
  auto thrown = call(body("open_trace", {{"id", "boom"}}));
  EXPECT_EQ(thrown.status, 400);
  auto message = json::parse(thrown.body).value()["error"].get<std::string>();
  EXPECT_TRUE(message.starts_with("trace task failed: ")) << message;
  EXPECT_NE(message.find("exploded"), std::string::npos) << message;
  // The tools were installed through a free function and not the fixture, so they are replaced
  // with empty ones before the test ends.
  chat::provide_trace_tools({});
}

// The forward against a scripted MCP endpoint: what it sends and how it reads each reply.
TEST_F(ToolCallback, McpForwardSendsOneCallAndReadsEachReplyForm) {
  auto mcp = testing::FakeService::start("http_service.mjs", {.args = {"--routes-json", R"({"routes":[]})"}});
  ASSERT_TRUE(mcp) << mcp.error();
  // Redirects the forward from this server to the scripted service, which starts with no routes.
  ASSERT_TRUE(server.db()->setting_set("server_port", std::to_string(mcp->port())));
  http_client::Client control;
  // Sends a table with /mcp as its one route, so each call sets the next reply. The ASSERT inside
  // leaves only the lambda, not the test.
  auto script = [&](json::Value answer) {
    answer["path"] = "/mcp";
    json::Value routes = {{"routes", json::Value::array({answer})}};
    auto put = control.send(http_client::Request::post_json(mcp->base_url() + "/__routes", routes).with_method("PUT"));
    ASSERT_TRUE(put && put->status == 204);
  };
  auto forward = [&](json::Value arguments) { return call(body("tarnquiver_mcp_tool", std::move(arguments))); };

  // The reply lists b before a, and the envelope has them sorted. Only `structuredContent` is
  // passed on; the JSON-RPC wrapper is dropped.
  script(json::parse(R"({"json":{"id":"chat-tool","jsonrpc":"2.0","result":{"structuredContent":{"b":1,"a":2}}}})").value());
  EXPECT_EQ(forward({{"tool_name", "local_benchmarks"}}).body, R"({"ok":true,"result":{"a":2,"b":1}})");
  // This call and the next matter for what they send, so their answers are ignored. Together the
  // three forwards cover absent, null and filled `arguments`.
  forward({{"tool_name", "ui_focus"}, {"arguments", nullptr}});
  forward({{"tool_name", "knowledge_dossiers"}, {"arguments", {{"k", "v"}}}});
  // Read now, before the later cases add requests of their own. The count of 3 also shows that the
  // control calls are not recorded.
  auto sent = control.send(http_client::Request::get(mcp->base_url() + "/__requests")).value().json().value();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/mcp");
  // Each forward carries a token of its own, never the server's, and it dies with the call.
  const std::string bearer = sent[0]["headers"]["authorization"];
  EXPECT_NE(bearer, "Bearer " + testing::kApiToken);
  EXPECT_NE(bearer, sent[1]["headers"]["authorization"].get<std::string>());
  // The call has already returned, so its token must no longer be recognised.
  EXPECT_FALSE(server::is_read_only_mcp_bearer(bearer));
  // Absent `arguments` are sent as {}, while the explicit null in the next request stays null.
  EXPECT_EQ(sent[0]["body"], R"({"id":"chat-tool","jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"local_benchmarks"}})");
  EXPECT_EQ(sent[1]["body"], R"({"id":"chat-tool","jsonrpc":"2.0","method":"tools/call","params":{"arguments":null,"name":"ui_focus"}})");
  EXPECT_EQ(sent[2]["body"], R"({"id":"chat-tool","jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"k":"v"},"name":"knowledge_dossiers"}})");

  // An empty `envelope` marks a case where only the start of the error message is checked.
  struct Case {
    std::string answer;  // the scripted route, as JSON
    std::string envelope;
  };
  // Without `structuredContent` the whole reply becomes the result. An `error` object becomes the
  // message as JSON text with sorted keys. The last two show that the body is parsed before the
  // status is judged: a 500 with JSON reports its status, but a 401 with plain text is a parse
  // failure.
  const std::vector<Case> cases = {
      {R"({"json":{"id":"chat-tool","result":{"content":[]}}})",
       R"({"ok":true,"result":{"id":"chat-tool","result":{"content":[]}}})"},
      {R"({"json":{"error":{"message":"x","code":-32603},"id":"chat-tool"}})", refusal(R"({"code":-32603,"message":"x"})")},
      {R"({"status":500,"json":{"b":1,"a":2}})", refusal(R"(tarnquiver MCP returned 500 Internal Server Error: {"a":2,"b":1})")},
      {R"({"status":401,"body":"unauthorized"})", ""},
  };
  for (const auto& c : cases) {
    script(json::parse(c.answer).value());
    auto answer = forward({{"tool_name", "local_benchmarks"}});
    // The expected status follows from the envelope: text starting with {"ok":true means 200, and
    // anything else, the empty marker included, means 400.
    EXPECT_EQ(answer.status, c.envelope.starts_with(R"({"ok":true)") ? 200 : 400) << answer.body;
    if (!c.envelope.empty()) {
      EXPECT_EQ(answer.body, c.envelope);
    } else {
      auto message = json::parse(answer.body).value()["error"].get<std::string>();
      EXPECT_TRUE(message.starts_with("tarnquiver MCP response parse failed: ")) << message;
    }
  }

  // A reply of exactly 16 MiB is read whole; one byte more fails instead of being cut.
  const std::string head = R"({"result":{"structuredContent":")";
  const std::string tail = R"("}})";
  for (const std::size_t size : {chat::kMcpReplyLimit, chat::kMcpReplyLimit + 1}) {
    // Scripted as a raw `body` so that the byte count is exact. Head and tail take 32 and 3 bytes,
    // so at the limit of 16777216 the filler is 16777181 characters.
    script({{"body", head + std::string(size - head.size() - tail.size(), 'x') + tail}});
    auto answer = forward({{"tool_name", "local_benchmarks"}});
    if (size == chat::kMcpReplyLimit) {
      // Prints only the first 200 characters, as the whole body would put 16 MiB into the test
      // log.
      ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 200);
      EXPECT_EQ(json::parse(answer.body).value()["result"].get<std::string>().size(),
                size - head.size() - tail.size());
    } else {
      // An oversized reply is reported under the same "response parse failed" prefix as malformed
      // JSON.
      EXPECT_EQ(answer.body, refusal("tarnquiver MCP response parse failed: response body exceeds 16777216 bytes"));
    }
  }

  // Nothing listening any more.
  mcp = std::unexpected(std::string("stopped"));
  auto refused = json::parse(forward({{"tool_name", "local_benchmarks"}}).body).value();
  // A failed connection has its own prefix, "request failed", apart from the parse and status
  // errors above. The rest of the text is left unchecked.
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("tarnquiver MCP request failed: ")) << refused;
}

}  // namespace
}  // namespace tq
