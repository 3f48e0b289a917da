// Headless agent turns, the metadata analysis with its deadline, and the agent turn request,
// against the scripted runtime.
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "app/plugs.h"
#include "chat/agent_turn.h"
#include "chat/benchmark_slot.h"
#include "chat/fanout_run.h"
#include "chat/headless_turns.h"
#include "chat/routing_recommendation.h"
#include "chat/sidecar_request.h"
#include "chat_fixtures.h"
#include "core/http/http_client.h"
#include "core/http/url.h"
#include "runtime/runtime_cli.h"
#include "server/mcp.h"
#include "support/fake_service.h"
#include "support/lan_listener.h"

namespace tq {
namespace {

const std::string kRuntimeToken(64, '7');

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    cli.sign_server(app);
    auto fake = testing::FakeService::start("conversation_runtime.mjs", {.args = {"--token", kRuntimeToken}});
    ASSERT_TRUE(fake) << fake.error();
    runtime.emplace(std::move(*fake));
    cli.status("status", testing::ready_status(cli.file("tool-token", testing::kServerToken),
                                               cli.file("runtime-token", kRuntimeToken), runtime->base_url()));
    cli.home().env().unset("ANTHROPIC_API_KEY");
    small = testing::model_dir(app.dir.path(), "gemma-4-e2b-it", std::nullopt);
    large = testing::model_dir(app.dir.path(), "gemma-4-e4b-it", std::nullopt);
    app.slots->set({testing::running_slot(1, small, 8089), testing::running_slot(2, large, 8090),
                    testing::slot_in_state(3, "loading"), testing::slot_in_state(4, "error")});
  }
  void scenario(const std::string& name) {
    auto req = http_client::Request::post_json(runtime->base_url() + "/__config", json::Value{{"scenario", name}}).with_method("PUT");
    ASSERT_TRUE(http_client::Client().send(req));
  }
  std::vector<json::Value> sent() {
    auto got = http_client::Client().send(http_client::Request::get(runtime->base_url() + "/__requests"));
    std::vector<json::Value> bodies;
    const json::Value all = got.value().json().value();
    for (const auto& r : all) {
      if (r["method"] == "POST") bodies.push_back(r["body"]);
    }
    return bodies;
  }

  testing::ScriptedCli cli;
  testing::ChatApp app;
  std::optional<testing::FakeService> runtime;
  std::string small, large;
};

TEST_F(Headless, AgentChatClampsItsLimitAndNamesItsRun) {
  scenario("ok");
  const std::vector<std::pair<std::optional<std::uint32_t>, std::uint32_t>> limits = {
      {std::nullopt, 2048}, {0, 1}, {9000, 8192}, {8192, 8192}, {100, 100}};
  for (const auto& [given, want] : limits) {
    auto got = chat::agent_chat(app.app, *app.slots, 1, "agent-s", "Say hi", given, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->content, "Hello");
    EXPECT_EQ(got->status, "ok");
    EXPECT_EQ(got->prompt_tokens, 10u);
    EXPECT_EQ(got->completion_tokens, 5u);
    const json::Value body = sent().back();
    EXPECT_EQ(body["max_output_tokens"], want);
    EXPECT_EQ(body["max_tool_rounds"], 4);
    EXPECT_EQ(body["run_id"], got->capture_run_id);
    EXPECT_FALSE(body.contains("supervision"));
    // An outside agent's session keeps its memory at the runtime.
    EXPECT_FALSE(body.contains("whole_transcript"));
  }
  auto captured = chat::agent_chat(app.app, *app.slots, 1, "agent-s", "x", std::nullopt, std::string(200, 'c'));
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->capture_run_id, std::string(200, 'c'));
  EXPECT_EQ(json::write(json::to_value(*captured)).substr(0, 20), R"({"capture_run_id":"c)");
  // The same capture id again would clash with the trace it already left.
  EXPECT_EQ(chat::agent_chat(app.app, *app.slots, 1, "agent-s", "x", std::nullopt, std::string(200, 'c')).error(),
            fmt::format("capture_run_id {} already has a trace", std::string(200, 'c')));
}

TEST_F(Headless, AgentChatRefusesBeforeRunningAndWordsFailures) {
  const std::string ids = " must be 1-200 ASCII letters, digits, dots, colons, underscores, or hyphens";
  struct Case {
    std::uint32_t slot;
    std::string session;
    std::optional<std::string> capture;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1, "s", std::string(201, 'c'), "capture_run_id must contain 1 to 200 bytes"},
      {1, "s", std::string("   "), "capture_run_id must contain 1 to 200 bytes"},
      {1, "s", std::string(" spaced "), "capture_run_id" + ids},
      {1, "s", std::string("../x"), "capture_run_id" + ids},
      {1, "a/b", std::nullopt, "session_id" + ids},
      {3, "s", std::nullopt, "slot 3 is not warm; warm it first"},
      {4, "s", std::nullopt, "slot 4 is not warm; warm it first"},
      {9, "s", std::nullopt, "slot 9 is not warm; warm it first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(chat::agent_chat(app.app, *app.slots, c.slot, c.session, "x", std::nullopt, c.capture).error(), c.want);
  }
  EXPECT_TRUE(sent().empty());

  scenario("error");
  EXPECT_EQ(chat::agent_chat(app.app, *app.slots, 1, "s", "x", std::nullopt, std::nullopt).error(),
            "conversation runtime stopped after the headless turn began: provider exploded with key undefined");
  scenario("malformed_first");
  EXPECT_TRUE(chat::agent_chat(app.app, *app.slots, 1, "s", "x", std::nullopt, std::nullopt)
                  .error()
                  .starts_with("canonical runtime unavailable before headless output: "));
}

TEST_F(Headless, FanOutRunsUnderAnyRunIdThroughTheRealTurns) {
  scenario("ok");
  app.app->manage<agent_ops::BenchRuns>(std::make_shared<agent_ops::BenchRuns>());
  setup::connect_subsystems(*app.app);
  for (const std::string run_id : {std::string("demo run 1"), std::string(195, 'r')}) {
    SCOPED_TRACE(run_id);
    const std::size_t before = sent().size();
    auto summary = rlm::run_rlm_live(app.app, {run_id, "fermi", 2, 2}, std::nullopt);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->status, "ok");
    EXPECT_EQ(summary->run_id, run_id);
    // Two quests and the reduce, each under its own plain session.
    std::set<std::string> sessions;
    for (std::size_t i = before; i < sent().size(); ++i) {
      const std::string session = sent()[i]["session_id"];
      EXPECT_TRUE(server::validate_agent_id(session, "session_id")) << session;
      // A quest is one turn: a quest of an earlier run under the same session is no part of it.
      EXPECT_EQ(sent()[i]["whole_transcript"], true);
      sessions.insert(session);
    }
    EXPECT_EQ(sessions.size(), 3u);
  }
  routing::set_slot_source({});
  rlm::set_turn_runner({});
}

TEST_F(Headless, MetadataAnalysisIsToolLessAndForwardsDeltas) {
  scenario("ok");
  auto page = std::make_shared<shell::RecordingPage>();
  chat::MetadataChatRequest req{"local", 2, std::nullopt, "Describe the columns", "meta-s", 0, shell::Channel(page, 9)};
  auto got = chat::agent_metadata_chat(app.app, *app.slots, req);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->content, "Hello");
  const json::Value body = sent().back();
  EXPECT_EQ(body["tools"], json::Value::array());
  EXPECT_EQ(body["max_tool_rounds"], 0);
  EXPECT_EQ(body["max_output_tokens"], 1);
  EXPECT_FALSE(body.contains("tool_executor_url"));
  EXPECT_EQ(body["whole_transcript"], true);
  std::vector<std::string> records;
  for (const auto& r : page->channel_records()) records.push_back(r.json);
  EXPECT_EQ(records, (std::vector<std::string>{R"({"phase":"inferring","text":"Hel","type":"draft_delta"})",
                                               R"({"phase":"inferring","text":"lo","type":"draft_delta"})"}));

  struct Case {
    std::string route;
    std::optional<std::string> model;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cloud", std::nullopt, "GLM 5.2 requires an active Tarnquiver sign-in."},
      {"anthropic", std::nullopt, "The selected Anthropic route is missing its model id."},
      {"anthropic:claude-opus-4-8", std::nullopt, "The selected dataset analysis route is not supported."},
      {"anthropic", std::string("claude-opus-4-8"),
       "no Anthropic API key configured \u2014 add one in the model picker or set ANTHROPIC_API_KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    chat::MetadataChatRequest r{c.route, std::nullopt, c.model, "p", "meta-s", 500, std::nullopt};
    EXPECT_EQ(chat::agent_metadata_chat(app.app, *app.slots, r).error(), c.want);
  }
  chat::MetadataChatRequest no_slot{"local", std::nullopt, std::nullopt, "p", "meta-s", 500, std::nullopt};
  EXPECT_EQ(chat::agent_metadata_chat(app.app, *app.slots, no_slot).error(), "no local slot selected");
}

// The dataset analysis's keyed routes send the key only where the address rule admits: an
// address on this machine's own LAN is refused, naming the setting, before the runtime hears of
// the turn.
TEST_F(Headless, MetadataAnalysisSendsAKeyOnlyWhereTheAddressRuleAdmits) {
  testing::LanListener lan;
  if (!lan.ok()) GTEST_SKIP() << "this machine has no non-loopback address";
  cli.home().env().set("TARNQUIVER_API_KEY", "tqk-live-0123456789abcdef").set("ANTHROPIC_API_KEY", "sk-ant-0123456789");
  scenario("ok");
  const struct {
    const char* route;
    std::optional<std::string> model;
    const char* variable;
    std::string address;
  } cases[] = {
      {"cloud", std::nullopt, "TARNQUIVER_GATEWAY_URL", "http://" + lan.host_port()},
      {"cloud", std::nullopt, "TARNQUIVER_GATEWAY_URL", "HTTP://" + lan.host_port() + "//"},
      {"anthropic", std::string("claude-opus-4-8"), "TARNQUIVER_ANTHROPIC_MESSAGES_URL", "http://" + lan.host_port() + "/v1/messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    cli.home().env().set(c.variable, c.address);
    chat::MetadataChatRequest r{c.route, std::nullopt, c.model, "p", "meta-s", 500, std::nullopt};
    auto got = chat::agent_metadata_chat(app.app, *app.slots, r);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find(fmt::format("{}; change {}", url::kPlainHttpWords, c.variable)), std::string::npos) << got.error();
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(lan.connections(), 0);
}

TEST_F(Headless, MetadataAnalysisIsCancelledAtItsDeadlineEvenWhileStreaming) {
  scenario("wait_cancel");
  chat::MetadataChatRequest req{"local", 1, std::nullopt, "p", "meta-deadline", 500, std::nullopt};
  const auto start = std::chrono::steady_clock::now();
  auto got = chat::agent_metadata_chat(app.app, *app.slots, req, {.deadline = std::chrono::seconds(1)});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.error(), "metadata analysis exceeded 1 seconds and was cancelled");
  EXPECT_GE(took, std::chrono::seconds(1));
  // The runtime was asked to stop the run, and the session frees itself.
  bool deleted = false;
  for (int i = 0; i < 100 && !deleted; ++i) {
    auto reply = http_client::Client().send(http_client::Request::get(runtime->base_url() + "/__requests"));
    const json::Value all = reply.value().json().value();
    for (const auto& r : all) deleted = deleted || r["method"] == "DELETE";
    if (!deleted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(deleted);
  bool free = false;
  for (int i = 0; i < 100 && !free; ++i) {
    free = conversation_sidecar::ActiveRunGuard::register_run("meta-deadline", "probe").has_value();
    if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(free);
}

TEST_F(Headless, AgentTurnRequestsCheckSlotsBeforeStoringImages) {
  const auto dir = app.data_dir() / "chat-attachments";
  auto turn = [&](std::uint32_t slot, std::optional<std::uint32_t> supervisor, std::size_t images,
                  std::optional<std::uint32_t> max_tokens = std::nullopt) {
    chat::AgentTurnRequest t{"agent-s", "run-a", slot, supervisor, max_tokens, "look", {}};
    for (std::size_t i = 0; i < images; ++i) t.attachments.push_back(testing::png_upload(testing::png_of_size(50, char('a' + i))));
    return chat::agent_sidecar_request(app.app, *app.slots, t);
  };
  EXPECT_EQ(turn(1, std::nullopt, 5).error(), "attach at most 4 images at a time");
  EXPECT_EQ(turn(3, std::nullopt, 2).error(), "slot 3 is not warm; warm it first");
  EXPECT_EQ(turn(2, 3, 1).error(), "supervisor slot 3 is not warm; warm it first");
  EXPECT_EQ(turn(1, 1, 1).error(), "supervisor slot must use a different warm model from the student slot");
  EXPECT_EQ(turn(2, 1, 1).error(), "supervisor slot must use a larger model than the student slot");
  EXPECT_EQ(testing::files_under(dir), 0u);

  for (const auto& [given, want] : std::vector<std::pair<std::optional<std::uint32_t>, int>>{
           {std::nullopt, 2048}, {0, 1}, {100000, 8192}}) {
    auto plain = turn(1, std::nullopt, 0, given);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ((*plain)["max_output_tokens"], want);
  }
  auto plain = turn(1, std::nullopt, 0);
  EXPECT_EQ((*plain)["role"], "primary");
  EXPECT_FALSE(plain->contains("supervision"));
  EXPECT_EQ((*plain)["messages"][1], (json::Value{{"content", "look"}, {"role", "user"}}));

  auto supervised = turn(1, 2, 2);
  ASSERT_TRUE(supervised) << supervised.error();
  EXPECT_EQ((*supervised)["role"], "student");
  EXPECT_EQ((*supervised)["supervision"],
            chat::supervision_object("http://127.0.0.1:8089/v1", small, "http://127.0.0.1:8090/v1", large));
  EXPECT_EQ((*supervised)["messages"][1]["attachments"].size(), 2u);
  EXPECT_EQ(testing::files_under(dir), 2u);
}

}  // namespace
}  // namespace tq
