// The desktop's run executor against the real conversation runtime of resources/tarnquiver-cli,
// started through the real command-line tool, talking to scripted model providers and calling
// tools back through a scripted tool executor that stands where the local server would.
#include <signal.h>

#include <gtest/gtest.h>

#include "core/http/http_client.h"
#include "runtime/conversation_sidecar.h"
#include "runtime/run_request.h"
#include "runtime/tool_catalogue.h"
#include "runtime/trace_store.h"
#include "runtime/trace_validation.h"
#include "runtime_fixtures.h"
#include "support/fake_service.h"
#include "support/helper_env.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

namespace cs = conversation_sidecar;
namespace cr = conversation_runtime;

const std::string kServerToken(64, '5');

json::Value two_round_script(std::optional<std::string> key = std::nullopt) {
  json::Value script = json::parse(R"({"turns":[
    {"text":"Checking.","tool_calls":[{"id":"call_1","name":"status","arguments":["{}"]}],"usage":{"input":30,"output":6}},
    {"text":["Two slots ","are warm."],"usage":{"input":50,"output":4}}]})").value();
  if (key) script["require_key"] = *key;
  return script;
}

class RealRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tools = testing::FakeService::start(
        "http_service.mjs",
        {.args = {"--routes-json", R"({"routes":[{"path":"/api/conversation-runtime/tool","method":"POST",
                   "json":{"ok":true,"result":{"slots":[{"id":1,"state":"running"},{"id":2,"state":"running"}]}}}]})"}});
    ASSERT_TRUE(tools) << tools.error();
    executor.emplace(std::move(*tools));
    home.env()
        .set("TARNQUIVER_BIN", std::string(TQ_SOURCE_DIR) + "/resources/tarnquiver-cli/bundle/tarnquiver.js")
        .set("TARNQUIVER_SERVER_PORT", std::to_string(executor->port()))
        .unset("TARNQUIVER_API_KEY");
    ASSERT_TRUE(app.db->setting_set("server_token", kServerToken));
  }

  void TearDown() override {
    // The runtime also leaves by itself once its state directory is gone.
    auto state = json::parse(testing::read_file(home.home() / ".tarnquiver/runtime/conversation/runtime.json"));
    if (state && state->contains("pid")) ::kill((*state)["pid"].get<pid_t>(), SIGTERM);
  }

  // A request as chat builds it for a window turn on a local slot or the Anthropic route.
  json::Value request(const std::string& provider_base, const std::string& provider_kind) {
    RunRequest r;
    r.run_id = cr::new_run_id().value();
    r.session_id = "chat-session";
    r.allow_remote = provider_kind == "anthropic";
    r.base_url = provider_base;
    r.messages = json::parse(R"([{"content":"You are the desktop agent.","role":"system"},
                                 {"content":"Which slots are warm?","role":"user"}])").value();
    r.model = "scripted-model";
    r.provider_kind = provider_kind;
    r.tool_executor_url = executor->base_url() + "/api/conversation-runtime/tool?slot_id=1";
    r.tools = chat::sidecar_tool_definitions(chat::tool_schemas());
    return json::to_value(r);
  }

  void expect_two_round_run(const json::Value& req) {
    auto page = std::make_shared<shell::RecordingPage>();
    auto result = cs::execute_run(app.app, req, shell::Channel(page, 1), std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->content, "Checking.Two slots are warm.");
    EXPECT_EQ(result->tool_calls, 1u);
    EXPECT_EQ((*result->usage)["prompt_tokens"], 80);
    std::vector<std::string> kinds;
    for (const auto& r : page->channel_records()) kinds.push_back(json::parse(r.json).value()["type"].get<std::string>());
    EXPECT_EQ(kinds, (std::vector<std::string>{"Chunk", "ToolCall", "ToolResult", "Chunk", "Chunk"}));

    // The stored trace reads back and passes validation.
    auto trace = cr::load_persisted_trace(*app.app, req["run_id"].get<std::string>());
    ASSERT_TRUE(trace && *trace) << (trace ? "none" : trace.error());
    EXPECT_TRUE(cr::validate_trace(**trace));
    const auto& result_event = std::get<RuntimeEvent::ToolResult>((**trace)[5].event.kind);
    EXPECT_TRUE(result_event.ok);
    EXPECT_EQ(result_event.result["slots"].size(), 2u);
  }

  std::vector<json::Value> executor_calls() {
    auto got = http_client::Client().send(http_client::Request::get(executor->base_url() + "/__requests"));
    return got.value().json().value().get<std::vector<json::Value>>();
  }

  testing::ToolHome home;
  testing::AppWithStore app;
  std::optional<testing::FakeService> executor;
};

TEST_F(RealRuntime, ARunStartsTheRuntimeAndCallsToolsBackThroughTheDesktop) {
  auto provider = testing::FakeService::start("provider_openai.mjs", {.args = {"--script-json", json::write(two_round_script())}});
  ASSERT_TRUE(provider) << provider.error();
  expect_two_round_run(request(provider->base_url() + "/v1", "openai-compatible"));

  // The tool call reached the desktop's address with the desktop's own token.
  auto calls = executor_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer " + kServerToken);
  EXPECT_EQ(calls[0]["query"]["slot_id"][0], "1");
  auto body = json::parse(calls[0]["body"].get<std::string>()).value();
  EXPECT_EQ(body["name"], "status");
  EXPECT_EQ(body["tool_call_id"], "call_1");
  EXPECT_EQ(body["arguments"], json::Value::object());

  // A second run finds the runtime ready and speaks the Anthropic Messages API.
  const std::string key = "sk-ant-scripted-0123456789";
  auto anthropic = testing::FakeService::start("provider_anthropic.mjs", {.args = {"--script-json", json::write(two_round_script(key))}});
  ASSERT_TRUE(anthropic) << anthropic.error();
  json::Value req = request(anthropic->base_url(), "anthropic");
  req["provider_api_key"] = key;
  expect_two_round_run(req);
}

TEST_F(RealRuntime, StartAndRepairCommandsReportTheRunningRuntime) {
  testing::Harness h(&dispatcher::global());
  h.app->manage<Db>(app.db);
  auto reply = h.reply(h.call("conversation_runtime_start", json::Value::object()));
  ASSERT_TRUE(reply.first) << reply.second;
  auto started = json::parse(reply.second).value();
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["healthy"], true);
  EXPECT_EQ(started["runtime_version"], "0.3.44");
  EXPECT_EQ(testing::read_file(started["tool_token_path"].get<std::string>()), kServerToken + "\n");
  const auto health = cs::health(app.app);
  EXPECT_TRUE(health.available) << health.detail;
  EXPECT_EQ(health.installed_version, "0.3.44");
  auto repaired = cs::conversation_runtime_repair(app.app);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["healthy"], true);
  EXPECT_TRUE(cs::ensure_ready(app.app));
}

}  // namespace
}  // namespace tq
