// The window's chat command through the dispatcher, against the scripted runtime reported ready
// by the scripted command-line tool: the channel's records, the reply and the one row.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "chat/chat_stream.h"
#include "chat/local_slots.h"
#include "chat/system_prompts.h"
#include "chat_fixtures.h"
#include "core/http/http_client.h"
#include "core/http/url.h"
#include "runtime/runtime_cli.h"
#include "shell/dispatcher.h"
#include "support/fake_service.h"
#include "support/lan_listener.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

const std::string kRuntimeToken(64, '7');

// A page that has gone: every channel record it is handed fails.
class GonePage : public shell::RecordingPage {
 public:
  void channel(std::uint64_t, std::uint64_t, std::string) override { throw std::runtime_error("page closed"); }
};

class ChatStream : public ::testing::Test {
 protected:
  void SetUp() override {
    cli.sign_server(app);
    auto fake = testing::FakeService::start("conversation_runtime.mjs", {.args = {"--token", kRuntimeToken}});
    ASSERT_TRUE(fake) << fake.error();
    runtime.emplace(std::move(*fake));
    cli.status("status", testing::ready_status(cli.file("tool-token", testing::kServerToken),
                                               cli.file("runtime-token", kRuntimeToken), runtime->base_url()));
    cli.home().env().unset("ANTHROPIC_API_KEY").set("TARNQUIVER_ANTHROPIC_MESSAGES_URL", "http://127.0.0.1:9/v1/messages");
    model = testing::model_dir(app.dir.path(), "gemma-4-e4b-it", 131072);
    app.slots->set({testing::running_slot(1, model, 8089, 3.5)});
    h.app->manage<Db>(app.db);
    h.app->manage<chat::LocalSlots>(app.slots);
  }

  void scenario(const std::string& name) {
    auto req = http_client::Request::post_json(runtime->base_url() + "/__config", json::Value{{"scenario", name}}).with_method("PUT");
    ASSERT_TRUE(http_client::Client().send(req));
  }
  std::vector<json::Value> runtime_requests() {
    auto got = http_client::Client().send(http_client::Request::get(runtime->base_url() + "/__requests"));
    return got.value().json().value().get<std::vector<json::Value>>();
  }

  json::Value args(json::Value messages, std::string route = "local", std::optional<std::uint32_t> slot = 1) {
    json::Value a = {{"messages", std::move(messages)}, {"route", std::move(route)}, {"onEvent", {{"__tq_channel", 3}}}};
    if (slot) a["slotId"] = *slot;
    return a;
  }
  static json::Value hello() { return json::Value::array({{{"role", "user"}, {"content", "Say  hello"}}}); }

  // The reply and the records on the page's channel.
  std::pair<std::pair<bool, std::string>, std::vector<std::string>> run(json::Value a,
                                                                        std::shared_ptr<shell::RecordingPage> page = nullptr) {
    if (!page) page = std::make_shared<shell::RecordingPage>();
    auto reply = h.reply(h.call("chat_stream", std::move(a), page), page);
    std::vector<std::string> records;
    for (const auto& r : page->channel_records()) records.push_back(r.json);
    return {reply, records};
  }

  std::vector<db::ChatRunRow> rows() { return app.db->list_chat_runs(10).value(); }

  testing::ScriptedCli cli;
  testing::ChatApp app;
  testing::Harness h{&dispatcher::global()};
  std::optional<testing::FakeService> runtime;
  std::string model;
};

TEST_F(ChatStream, ASuccessfulTurnStreamsWritesItsRowAndEndsWithDone) {
  scenario("ok");
  auto [reply, records] = run(args(hello()));
  EXPECT_EQ(reply, std::make_pair(true, std::string("null")));
  EXPECT_EQ(records, (std::vector<std::string>{R"({"type":"Chunk","text":"Hel"})", R"({"type":"Chunk","text":"lo"})",
                                               R"({"type":"Done"})"}));

  auto seen = runtime_requests();
  ASSERT_EQ(seen.size(), 1u);
  const json::Value& sent = seen[0]["body"];
  EXPECT_EQ(sent["session_id"], "default");
  EXPECT_EQ(sent["model"], model);
  EXPECT_EQ(sent["role"], "primary");
  EXPECT_EQ(sent["context_window_tokens"], 32768);
  EXPECT_EQ(sent["tool_executor_url"], std::string("http://127.0.0.1:") + testing::kServerPort + "/api/conversation-runtime/tool?slot_id=1");
  EXPECT_EQ(sent["messages"], json::Value::array({{{"content", chat::system_prompt_for(model)}, {"role", "system"}},
                                                  {{"content", "Say  hello"}, {"role", "user"}}}));
  EXPECT_FALSE(sent.contains("provider_api_key"));

  auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  const auto& row = got[0];
  EXPECT_EQ(row.run_id, sent["run_id"].get<std::string>());
  EXPECT_EQ(row.status, "ok");
  EXPECT_EQ(row.route, "local");
  EXPECT_EQ(row.model, model);
  EXPECT_EQ(row.prompt_tokens, 10u);
  EXPECT_EQ(row.completion_tokens, 5u);
  EXPECT_EQ(row.local_mem_gb, 3.5);
  EXPECT_FALSE(row.gateway_used);
  EXPECT_FALSE(row.gateway_available);
  EXPECT_FALSE(row.error);
}

TEST_F(ChatStream, RuntimeFailuresSendOneErrorThenDone) {
  struct Case {
    std::string scenario;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"error", "Conversation runtime stopped after the turn began: provider exploded with key undefined"},
      {"malformed_first",
       "Canonical runtime is unavailable: conversation runtime emitted malformed evidence: expected ident at line 1 "
       "column 2. Run Tarnquiver repair from First-run setup."},
      // The runtime ran the turn and the provider behind the route failed: the provider is named.
      {"provider_unreachable",
       "The local model server of slot 1 (route local) could not be reached: provider request failed: fetch failed: "
       "bad port. Open Slots to see the server's output and warm the slot again."},
      {"provider_refused",
       "The local model server of slot 1 (route local) failed: provider returned 401: bad key. Open Slots to see the "
       "server's output and warm the slot again."},
      // A failure of another stage keeps the runtime's own wording.
      {"no_such_scenario",
       "Canonical runtime is unavailable: unknown scenario no_such_scenario. Run Tarnquiver repair from First-run "
       "setup."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    scenario(c.scenario);
    auto [reply, records] = run(args(hello()));
    EXPECT_EQ(reply, std::make_pair(true, std::string("null")));
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2], json::write(json::Ordered{{"type", "Error"}, {"message", c.error}}));
    EXPECT_EQ(records.back(), R"({"type":"Done"})");
    const auto row = rows().front();
    EXPECT_EQ(row.status, "error");
    EXPECT_EQ(row.error, c.error);
    EXPECT_EQ(row.completion_tokens, std::nullopt);
  }
}

TEST(ChatProviderFailure, NamesTheProviderByRoute) {
  struct Case {
    std::string route;
    std::optional<std::uint32_t> slot;
    std::string code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cloud", std::nullopt, "provider_unreachable",
       "The Tarnquiver gateway (route cloud) could not be reached: x. Try again once the gateway answers (its address "
       "and key are shown under Account)."},
      {"anthropic", std::nullopt, "provider_timeout",
       "Anthropic (route anthropic) could not be reached: x. Try again once Anthropic answers, or choose another route."},
      {"anthropic", std::nullopt, "provider_http_error",
       "Anthropic (route anthropic) failed: x. Check the Anthropic key under Settings, or choose another route."},
      {"local:2", 2, "provider_http_error",
       "The local model server of slot 2 (route local:2) failed: x. Open Slots to see the server's output and warm the "
       "slot again."},
      {"local", std::nullopt, "provider_error",
       "The local model server (route local) failed: x. Open Slots to see the server's output and warm the slot again."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat::provider_failed_message(c.route, c.slot, c.code, "x"), c.want) << c.route;
  }
  // A failure that already ends its sentence gets no second full stop.
  EXPECT_EQ(chat::provider_failed_message("cloud", std::nullopt, "provider_error", "refused."),
            "The Tarnquiver gateway (route cloud) failed: refused. Try again once the gateway answers (its address and "
            "key are shown under Account).");
}

TEST_F(ChatStream, TheAnthropicKeyNeverReachesTheRow) {
  const std::string key = "sk-ant-never-stored-123";
  ASSERT_TRUE(app.db->setting_set("anthropic.api_key", key));
  scenario("error");
  auto [reply, records] = run(args(hello(), "anthropic:claude-haiku-4-5", std::nullopt));
  EXPECT_EQ(reply.first, true);
  EXPECT_EQ(runtime_requests().back()["body"]["provider_api_key"], key);
  const auto row = rows().front();
  EXPECT_EQ(row.route, "anthropic");
  EXPECT_EQ(row.error, "Conversation runtime stopped after the turn began: provider exploded with key [redacted]");
  for (const auto& r : records) EXPECT_EQ(r.find(key), std::string::npos) << r;
}

// However the runtime's error echoes the key, neither the window nor the row shows it.
TEST_F(ChatStream, TheKeyIsMaskedInEveryFormAnErrorEchoesIt) {
  const std::string key = "sk-ant-never+stored/123";
  ASSERT_TRUE(app.db->setting_set("anthropic.api_key", key));
  const std::string echoes[] = {
      "sk-ant-never%2525252Bstored%2525252F123",
      "&#115;&#107;-ant-never+stored/123",
      "Basic dXNlcjpzay1hbnQtbmV2ZXIrc3RvcmVkLzEyMw==",
      "\\u0073k-ant-never+stored\\/123",
  };
  for (const std::string& echo : echoes) {
    auto req = http_client::Request::post_json(runtime->base_url() + "/__config",
                                               json::Value{{"scenario", "error"}, {"fake_secret", echo}})
                   .with_method("PUT");
    ASSERT_TRUE(http_client::Client().send(req));
    auto [reply, records] = run(args(hello(), "anthropic:claude-haiku-4-5", std::nullopt));
    EXPECT_EQ(reply.first, true);
    for (const auto& r : records) {
      for (const char* piece : {"never", "bmV2ZXIr"}) EXPECT_EQ(r.find(piece), std::string::npos) << r;
    }
  }
  const auto got = rows();
  ASSERT_EQ(got.size(), std::size(echoes));
  for (const auto& row : got) {
    EXPECT_TRUE(row.error->starts_with("Conversation runtime stopped after the turn began: provider exploded with key "));
    EXPECT_TRUE(row.error->ends_with(" [redacted]")) << *row.error;
    for (const char* piece : {"never", "bmV2ZXIr"}) EXPECT_EQ(row.error->find(piece), std::string::npos) << *row.error;
  }
}

TEST_F(ChatStream, ACancelledTurnEndsWithDoneAndNoError) {
  scenario("wait_cancel");
  auto page = std::make_shared<shell::RecordingPage>();
  json::Value a = args(hello());
  a["sessionId"] = "s-cancel";
  auto turn = std::async(std::launch::async, [&] { return run(a, page); });
  // The first chunk has reached the page, so the turn is live at the runtime.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (page->channel_records().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(page->channel_records().empty()) << "the turn never started";
  auto cancel = h.reply(h.call("conversation_runtime_cancel", json::Value{{"sessionId", "s-cancel"}}));
  EXPECT_EQ(cancel, std::make_pair(true, std::string(R"({"session_id":"s-cancel","status":"cancelling"})")));
  auto [reply, records] = turn.get();
  EXPECT_EQ(reply, std::make_pair(true, std::string("null")));
  EXPECT_EQ(records, (std::vector<std::string>{R"({"type":"Chunk","text":"working"})", R"({"type":"Done"})"}));
  const auto row = rows().front();
  EXPECT_EQ(row.status, "cancelled");
  EXPECT_EQ(row.error, "conversation runtime cancelled: stopped by the desktop");
  EXPECT_EQ(row.session_id, "s-cancel");
}

TEST_F(ChatStream, AGoneChannelDoesNotStopTheTurn) {
  scenario("ok");
  auto [reply, records] = run(args(hello()), std::make_shared<GonePage>());
  EXPECT_EQ(reply, std::make_pair(true, std::string("null")));
  EXPECT_TRUE(records.empty());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows().front().status, "ok");
}

// The routes that carry a key send it only where the address rule admits: an address on this
// machine's own LAN is refused before the runtime hears of the turn, in words naming the setting,
// and a loopback address however spelled goes to the runtime as the rule read it.
TEST_F(ChatStream, KeyedRoutesGoOnlyWhereTheAddressRuleAdmits) {
  testing::LanListener lan;
  if (!lan.ok()) GTEST_SKIP() << "this machine has no non-loopback address";
  ASSERT_TRUE(app.db->setting_set("anthropic.api_key", "sk-ant-0123456789"));
  cli.home().env().set("TARNQUIVER_API_KEY", "tqk-live-0123456789abcdef");
  const std::string far = lan.host_port();
  const struct {
    const char* route;
    const char* variable;
    std::string address;
    std::string sent;  // the base URL the runtime is given; empty: refused
  } cases[] = {
      {"cloud", "TARNQUIVER_GATEWAY_URL", "http://" + far, ""},
      {"cloud", "TARNQUIVER_GATEWAY_URL", "HTTP://" + far + "//", ""},
      {"cloud", "TARNQUIVER_GATEWAY_URL", "http:\\\\" + far, ""},
      {"cloud", "TARNQUIVER_GATEWAY_URL", "http://" + far + "\\@127.0.0.1:9", ""},
      {"anthropic:claude-haiku-4-5", "TARNQUIVER_ANTHROPIC_MESSAGES_URL", "http://" + far + "/v1/messages", ""},
      {"anthropic:claude-haiku-4-5", "TARNQUIVER_ANTHROPIC_MESSAGES_URL", "http://" + far + "\\@127.0.0.1:9/v1/messages", ""},
      {"cloud", "TARNQUIVER_GATEWAY_URL", "Http://127.0.0.1:9", "http://127.0.0.1:9/v1"},
      {"cloud", "TARNQUIVER_GATEWAY_URL", "http://2130706433:9/", "http://127.0.0.1:9/v1"},
      {"anthropic:claude-haiku-4-5", "TARNQUIVER_ANTHROPIC_MESSAGES_URL", "HTTP://LOCALHOST:9/v1/messages", "http://localhost:9"},
  };
  scenario("ok");
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}", c.route, c.address));
    cli.home().env().set(c.variable, c.address);
    const std::size_t before = runtime_requests().size();
    auto [reply, records] = run(args(hello(), c.route, std::nullopt));
    if (c.sent.empty()) {
      EXPECT_FALSE(reply.first);
      EXPECT_NE(reply.second.find(fmt::format("{}; change {}", url::kPlainHttpWords, c.variable)), std::string::npos) << reply.second;
      EXPECT_EQ(runtime_requests().size(), before);
    } else {
      ASSERT_GT(runtime_requests().size(), before) << reply.second;
      EXPECT_EQ(runtime_requests().back()["body"]["base_url"], c.sent);
    }
  }
  EXPECT_EQ(lan.connections(), 0);
}

TEST_F(ChatStream, FailuresBeforeTheRunAreTheReplyAlone) {
  auto image = json::Value::array({{{"role", "system"},
                                    {"content", "x"},
                                    {"attachments", json::Value::array({{{"id", std::string(64, 'a')}, {"filename", "a.png"}, {"mediaType", "image/png"}}})}}});
  ASSERT_TRUE(app.db->setting_set("anthropic.api_key", "sk-ant-1"));
  json::Value bad_session = args(hello());
  bad_session["sessionId"] = "../etc";
  struct Case {
    json::Value args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {args(hello(), "cloud"), "not signed in"},
      {args(hello(), "local", std::nullopt), "no local slot selected"},
      {args(hello(), "anthropic", std::nullopt), "no local slot selected"},
      {args(hello(), "", 7), "selected slot is not warm"},
      {args(image, "anthropic:claude-opus-4-8"), "Image attachments currently require a local model or the Tarnquiver gateway"},
      {args(json::Value::array({{{"role", "assistant"}, {"content", "x"}, {"attachments", image[0]["attachments"]}}})),
       "only user messages may contain image attachments"},
      {bad_session, "sessionId must be 1-200 ASCII letters, digits, dots, colons, underscores, or hyphens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto [reply, records] = run(c.args);
    EXPECT_EQ(reply, std::make_pair(false, testing::json_string(c.error)));
    EXPECT_TRUE(records.empty());
  }
  auto null_attachments = run(args(json::Value::array({{{"role", "user"}, {"content", "x"}, {"attachments", nullptr}}})));
  EXPECT_FALSE(null_attachments.first.first);
  EXPECT_TRUE(null_attachments.first.second.starts_with(R"("invalid args `messages` for command `chat_stream`: )"))
      << null_attachments.first.second;
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(runtime_requests().empty());
}

}  // namespace
}  // namespace tq
