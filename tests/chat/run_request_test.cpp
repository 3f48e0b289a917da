// The run request chat builds for each route binding, and the bindings themselves.
#include <gtest/gtest.h>

#include "chat/route_binding.h"
#include "chat/sidecar_request.h"
#include "chat_fixtures.h"
#include "runtime/tool_catalogue.h"

namespace tq {
namespace {

using chat::RouteBinding;

const std::string kServerToken(64, 'c');

class RunRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TARNQUIVER_SERVER_PORT", "17931").set("HOME", (app.dir.path() / "home").string());
    env.unset("TARNQUIVER_API_KEY").unset("TARNQUIVER_GATEWAY_URL").unset("ANTHROPIC_API_KEY");
  }
  void sign_server() { ASSERT_TRUE(app.db->setting_set("server_token", kServerToken)); }

  // The request without its long catalogue, and checks that the catalogue is the whole one.
  std::string build(const RouteBinding& binding, std::optional<std::uint32_t> slot,
                    std::optional<json::Value> supervision = std::nullopt) {
    const std::vector<ChatMsg> transcript{{"user", "hi  there", {}}};
    const json::Value openai = json::Value::array({{{"content", "sys"}, {"role", "system"}}, {{"content", "hi  there"}, {"role", "user"}}});
    auto request = chat::sidecar_run_request(app.app, transcript, openai, binding, supervision, slot, "s-1", "run-1");
    EXPECT_TRUE(request) << request.error();
    if (!request) return {};
    const std::string text = json::write(*request);
    EXPECT_TRUE(text.starts_with(R"({"allow_remote":)")) << text;
    EXPECT_EQ((*request)["tools"], json::Value(chat::sidecar_tool_definitions(chat::tool_schemas())));
    EXPECT_EQ((*request)["tools"].size(), 13u);
    request->erase("tools");
    return json::write(*request);
  }

  testing::ChatApp app;
  testing::ScopedEnv env;
};

TEST_F(RunRequest, EachBindingGivesItsExactRequest) {
  sign_server();
  const std::string big = testing::model_dir(app.dir.path(), "gemma-4-e4b-it", 131072);
  const std::string small = testing::model_dir(app.dir.path(), "small-2b", 8192);
  const std::string bare = testing::model_dir(app.dir.path(), "bare-2b", std::nullopt);
  const std::string messages =
      R"("messages":[{"content":"sys","role":"system"},{"content":"hi  there","role":"user"}])";
  struct Case {
    std::string name;
    RouteBinding binding;
    std::optional<std::uint32_t> slot;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"local slot with a large window",
       {"local", "http://127.0.0.1:8089/v1/chat/completions", big, std::nullopt}, 3,
       R"({"allow_remote":false,"base_url":"http://127.0.0.1:8089/v1","context_window_tokens":32768,"emit_input":true,"initial_sequence":0,"max_output_tokens":8192,"max_tool_rounds":4,)" +
           messages + R"(,"model":")" + big +
           R"(","provider_context_window_tokens":131072,"provider_kind":"openai-compatible","role":"primary","run_id":"run-1","runtime_backend":"vesk","session_id":"s-1","tool_executor_url":"http://127.0.0.1:17931/api/conversation-runtime/tool?slot_id=3"})"},
      {"local slot with a small window",
       {"local", "http://127.0.0.1:8090/v1/chat/completions", small, std::nullopt}, std::nullopt,
       R"({"allow_remote":false,"base_url":"http://127.0.0.1:8090/v1","context_window_tokens":8192,"emit_input":true,"initial_sequence":0,"max_output_tokens":8192,"max_tool_rounds":4,)" +
           messages + R"(,"model":")" + small +
           R"(","provider_context_window_tokens":8192,"provider_kind":"openai-compatible","role":"primary","run_id":"run-1","runtime_backend":"vesk","session_id":"s-1","tool_executor_url":"http://127.0.0.1:17931/api/conversation-runtime/tool"})"},
      {"local slot without a readable window",
       {"local", "http://127.0.0.1:8090/v1/chat/completions", bare, std::nullopt}, std::nullopt,
       R"({"allow_remote":false,"base_url":"http://127.0.0.1:8090/v1","emit_input":true,"initial_sequence":0,"max_output_tokens":8192,"max_tool_rounds":4,)" +
           messages + R"(,"model":")" + bare +
           R"(","provider_kind":"openai-compatible","role":"primary","run_id":"run-1","runtime_backend":"vesk","session_id":"s-1","tool_executor_url":"http://127.0.0.1:17931/api/conversation-runtime/tool"})"},
      {"a slot under another route name gets no window",
       {"local-e4b", "http://127.0.0.1:8089/v1/chat/completions", big, std::nullopt}, 3,
       R"({"allow_remote":false,"base_url":"http://127.0.0.1:8089/v1","emit_input":true,"initial_sequence":0,"max_output_tokens":8192,"max_tool_rounds":4,)" +
           messages + R"(,"model":")" + big +
           R"(","provider_kind":"openai-compatible","role":"primary","run_id":"run-1","runtime_backend":"vesk","session_id":"s-1","tool_executor_url":"http://127.0.0.1:17931/api/conversation-runtime/tool?slot_id=3"})"},
      {"cloud keeps its key out",
       {"cloud", "https://gw.example/v1/chat/completions", "glm-5.2", "sk-cloud-1234567890"}, 2,
       R"({"allow_remote":true,"base_url":"https://gw.example/v1","emit_input":true,"initial_sequence":0,"max_output_tokens":8192,"max_tool_rounds":4,)" +
           messages +
           R"(,"model":"glm-5.2","provider_kind":"openai-compatible","role":"primary","run_id":"run-1","runtime_backend":"vesk","session_id":"s-1","tool_executor_url":"http://127.0.0.1:17931/api/conversation-runtime/tool?slot_id=2"})"},
      {"anthropic carries its key",
       {"anthropic", "https://api.anthropic.example/v1/messages", "claude-sonnet-5", "sk-ant-123456789"}, std::nullopt,
       R"({"allow_remote":true,"base_url":"https://api.anthropic.example","emit_input":true,"initial_sequence":0,"max_output_tokens":8192,"max_tool_rounds":4,)" +
           messages +
           R"(,"model":"claude-sonnet-5","provider_api_key":"sk-ant-123456789","provider_kind":"anthropic","role":"primary","run_id":"run-1","runtime_backend":"vesk","session_id":"s-1","tool_executor_url":"http://127.0.0.1:17931/api/conversation-runtime/tool"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.binding, c.slot), c.want);
  }
}

TEST_F(RunRequest, WithoutTheLocalServerThereIsNoCallbackAndSupervisionMakesAStudent) {
  const RouteBinding cloud{"cloud", "https://gw.example/v1/chat/completions", "glm-5.2", "k"};
  const auto supervision = chat::supervision_object("http://127.0.0.1:9001/v1", "/m/small-2b",
                                                    "https://gw.example/v1", "glm-5.2");
  const std::string text = build(cloud, 4, supervision);
  EXPECT_EQ(text.find("tool_executor_url"), std::string::npos) << text;
  auto value = json::parse(text).value();
  EXPECT_EQ(value["role"], "student");
  EXPECT_EQ(json::write(value["supervision"]),
            R"({"boundary_chars":240,"max_nudges":2,"student":{"base_url":"http://127.0.0.1:9001/v1","model":"/m/small-2b"},)"
            R"("supervisor":{"base_url":"https://gw.example/v1","max_output_tokens":48,"model":"glm-5.2","system_prompt":")" +
                std::string(chat::kSupervisorPrompt) +
                R"("},"teacher":{"base_url":"https://gw.example/v1","model":"glm-5.2"}})");
  EXPECT_EQ(chat::kSupervisorPrompt.size(), 657u);
}

TEST_F(RunRequest, BuildFailuresEndTheBuild) {
  const RouteBinding keyless{"anthropic", "https://a.example/v1/messages", "claude-haiku-4-5", std::nullopt};
  const std::vector<ChatMsg> transcript{{"user", "x", {}}};
  const json::Value ok = json::Value::array({{{"content", "x"}, {"role", "user"}}});
  EXPECT_EQ(chat::sidecar_run_request(app.app, transcript, ok, keyless, std::nullopt, {}, "s", "r").error(),
            "Anthropic route lost its in-memory provider credential");
  const json::Value no_role = json::Value::array({{{"content", "x"}}});
  const RouteBinding local{"local", "http://127.0.0.1:1/v1/chat/completions", "/m", std::nullopt};
  EXPECT_EQ(chat::sidecar_run_request(app.app, transcript, no_role, local, std::nullopt, {}, "s", "r").error(),
            "conversation runtime message is missing role");
}

TEST(ProviderBaseUrl, StripsOneKnownSuffixAfterTrailingSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8089/v1/chat/completions", "http://127.0.0.1:8089/v1"},
      {"http://127.0.0.1:8089/v1/chat/completions///", "http://127.0.0.1:8089/v1"},
      {"https://api.example/v1/messages", "https://api.example"},
      {"https://api.example/v1/messages/", "https://api.example"},
      {"/chat/completions", ""},
      {"chat/completions", "chat/completions"},
      {"https://x/v1/messages/chat/completions", "https://x/v1/messages"},
      {"https://x/v1/", "https://x/v1"},
      {"/v1/messages", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(chat::sidecar_provider_base_url(in), want);
  }
}

TEST_F(RunRequest, BindingsNameTheirRouteOrRefuse) {
  const std::string dir = testing::model_dir(app.dir.path(), "m-2b", std::nullopt);
  app.slots->set({testing::running_slot(1, dir, 8089), testing::slot_in_state(2, "loading"),
                  testing::slot_in_state(3, "stopped"), testing::slot_in_state(4, "error")});
  auto bound = chat::local_route_binding("local-fast", *app.slots, 1);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(bound->route, "local-fast");
  EXPECT_EQ(bound->endpoint, "http://127.0.0.1:8089/v1/chat/completions");
  EXPECT_EQ(bound->model, dir);
  EXPECT_FALSE(bound->api_key);
  EXPECT_EQ(chat::local_route_binding("local", *app.slots, std::nullopt).error(), "no local slot selected");
  for (std::uint32_t cold : {2u, 3u, 4u, 9u}) {
    EXPECT_EQ(chat::local_route_binding("local", *app.slots, cold).error(), "selected slot is not warm");
  }

  EXPECT_FALSE(chat::cloud_route_binding());
  env.set("TARNQUIVER_API_KEY", "sk-gw-1").set("TARNQUIVER_GATEWAY_URL", "https://gw.example/");
  auto cloud = chat::cloud_route_binding();
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->endpoint, "https://gw.example/v1/chat/completions");
  EXPECT_EQ(cloud->model, "glm-5.2");
  EXPECT_EQ(cloud->api_key, "sk-gw-1");
  EXPECT_EQ(chat::sidecar_provider_base_url(cloud->endpoint), "https://gw.example/v1");

  EXPECT_EQ(chat::anthropic_route_binding(app.app, "claude-opus-4-8").error(),
            "no Anthropic API key configured \u2014 add one in the model picker or set ANTHROPIC_API_KEY");
  env.set("ANTHROPIC_API_KEY", " sk-ant-env \n").unset("TARNQUIVER_ANTHROPIC_MESSAGES_URL");
  auto anthropic = chat::anthropic_route_binding(app.app, "");
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->route, "anthropic");
  EXPECT_EQ(anthropic->endpoint, "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(anthropic->model, "");
  EXPECT_EQ(anthropic->api_key, "sk-ant-env");
  env.set("TARNQUIVER_ANTHROPIC_MESSAGES_URL", "http://127.0.0.1:5/v1/messages");
  EXPECT_EQ(chat::anthropic_route_binding(app.app, "m")->endpoint, "http://127.0.0.1:5/v1/messages");
}

}  // namespace
}  // namespace tq
