// Conversation turns over the HTTP route as an outside agent holds them, through the real
// conversation runtime of resources/tarnquiver-cli started by the real command-line tool, on a
// local slot played by a scripted provider: memory across turns and runtime restarts, images,
// a cancel during a tool call, and a desktop that comes back on another port.
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "chat/runtime_tool_callback.h"
#include "chat_fixtures.h"
#include "core/http/http_client.h"
#include "server/api_server.h"
#include "support/fake_service.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

class ConversationTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    home.env()
        .set("TARNQUIVER_BIN", std::string(TQ_SOURCE_DIR) + "/resources/tarnquiver-cli/bundle/tarnquiver.js")
        .unset("TARNQUIVER_API_KEY");
    model = testing::model_dir(models.path(), "gemma-4-e2b-it", 32768);
    start_desktop();
  }
  void TearDown() override {
    chat::provide_trace_tools({});
    if (auto pid = runtime_pid()) ::kill(*pid, SIGTERM);
  }

  // A desktop on a fresh port with the same token, as after an application restart.
  void start_desktop() {
    server.reset();
    server.emplace();
    home.env().set("TARNQUIVER_SERVER_PORT", std::to_string(server->port()));
    ASSERT_TRUE(server->db()->setting_set("server_token", testing::kApiToken));
    server->app()->manage<chat::LocalSlots>(slots);
  }
  void provide(const std::string& script) {
    auto started = testing::FakeService::start("provider_openai.mjs", {.args = {"--script-json", script}});
    ASSERT_TRUE(started) << started.error();
    provider.emplace(std::move(*started));
    slots->set({testing::running_slot(1, model, static_cast<std::uint16_t>(provider->port()))});
  }
  std::vector<json::Value> model_requests() {
    auto got = http_client::Client().send(http_client::Request::get(provider->base_url() + "/__requests"));
    std::vector<json::Value> out;
    // Held in a local: g++ 12 does not extend temporaries in a range-for's initializer.
    const json::Value requests = got.value().json().value();
    for (const auto& r : requests) {
      if (r["method"] == "POST") out.push_back(r["body"]);
    }
    return out;
  }
  std::optional<pid_t> runtime_pid() {
    auto state = json::parse(testing::read_file(home.home() / ".tarnquiver/runtime/conversation/runtime.json"));
    if (!state || !state->contains("pid")) return std::nullopt;
    return (*state)["pid"].get<pid_t>();
  }
  // The envelopes of a turn's stream, after checking the turn was accepted.
  std::vector<json::Value> turn(const std::string& session, json::Value body) {
    auto answer = server->post("/v1/conversations/" + session + "/turns", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<json::Value> lines;
    std::size_t start = 0;
    for (auto end = answer.body.find('\n'); end != std::string::npos; end = answer.body.find('\n', start)) {
      lines.push_back(json::parse(answer.body.substr(start, end - start)).value_or(nullptr));
      start = end + 1;
    }
    return lines;
  }
  static std::optional<json::Value> event(const std::vector<json::Value>& lines, const std::string& kind) {
    for (const auto& l : lines) {
      if (l["event"] == kind) return l["data"];
    }
    return std::nullopt;
  }
  std::optional<std::string> row_status(const std::string& run_id) {
    const auto rows = server->db()->list_chat_runs(50).value();
    for (const auto& row : rows) {
      if (row.run_id == run_id) return row.status;
    }
    return std::nullopt;
  }

  testing::ToolHome home;
  testing::TempDir models;
  std::string model;
  std::shared_ptr<testing::SettableSlots> slots = std::make_shared<testing::SettableSlots>();
  std::optional<testing::ApiServer> server;
  std::optional<testing::FakeService> provider;
};

TEST_F(ConversationTurns, TheSecondTurnOfASessionCarriesTheFirstAcrossARuntimeRestart) {
  provide(R"({"turns":[{"text":"Hello, Ada."},{"text":"Your name is Ada."}]})");
  auto first = turn("agent-ada", {{"slotId", 1}, {"text", "My name is Ada."}});
  ASSERT_EQ(first.back()["event"], "message") << json::write(first.back());

  const auto pid = runtime_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGTERM);
  for (int i = 0; i < 100 && ::kill(*pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);

  auto second = turn("agent-ada", {{"slotId", 1}, {"text", "What is my name?"}});
  EXPECT_EQ(second.back()["data"]["text"], "Your name is Ada.");
  EXPECT_NE(runtime_pid(), pid);
  std::vector<std::pair<std::string, std::string>> sent;
  const json::Value last = model_requests().back();
  for (const auto& m : last["messages"]) {
    if (m["role"] != "system") sent.emplace_back(m["role"], m["content"]);
  }
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"user", "My name is Ada."}, {"assistant", "Hello, Ada."}, {"user", "What is my name?"}}));
}

TEST_F(ConversationTurns, AnImageSentWithATurnReachesTheModelAndTheTrace) {
  provide(R"({"turns":[{"text":"A small square."}]})");
  const std::string png = testing::png_of_size(64, 'q');
  const std::string data_url = "data:image/png;base64," + crypto::base64_encode(png);
  auto lines = turn("agent-eye", {{"slotId", 1},
                                  {"text", "What is this?"},
                                  {"attachments", json::Value::array({json::Value{
                                                      {"filename", "square.png"}, {"mediaType", "image/png"}, {"dataUrl", data_url}}})}});
  auto image = event(lines, "image_attachment");
  ASSERT_TRUE(image) << "no image_attachment event";
  EXPECT_EQ((*image)["attachment_id"], crypto::sha256_hex(png));
  EXPECT_EQ((*image)["filename"], "square.png");
  EXPECT_EQ((*image)["byte_count"], png.size());

  const json::Value user = model_requests().back()["messages"].back();
  EXPECT_EQ(user["content"], json::parse(fmt::format(R"([{{"type":"text","text":"What is this?"}},
      {{"type":"image_url","image_url":{{"url":"{}"}}}}])", data_url)).value());
  EXPECT_FALSE(user.contains("attachments"));
}

TEST_F(ConversationTurns, ACancelWhileAToolRunsKeepsTheRunAndItsTrace) {
  provide(R"({"turns":[{"tool_calls":[{"id":"slow","name":"list_traces","arguments":"{}"}]},{"text":"never"}]})");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once{false};
  chat::provide_trace_tools({.list = [&](const shell::AppHandle&, std::optional<std::uint32_t>) -> Result<json::Value> {
    if (!once.exchange(true)) entered.set_value();
    released.wait_for(30s);
    return json::Value::array();
  }});

  auto stream = std::async(std::launch::async, [&] {
    return turn("agent-slow", {{"slotId", 1}, {"text", "List my traces."}, {"runId", "slow-run-1"}});
  });
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
  auto cancel = server->post("/v1/runs/slow-run-1/cancel", json::Value::object());
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  release.set_value();
  auto lines = stream.get();

  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["event"], "tool_result");
  EXPECT_EQ(lines[lines.size() - 2]["data"]["call_id"], "slow");
  EXPECT_EQ(lines.back()["event"], "cancellation");
  EXPECT_EQ(row_status("slow-run-1"), "cancelled");
  auto replay = server->get("/v1/runs/slow-run-1/events");
  EXPECT_EQ(replay.status, 200) << replay.body;
}

TEST_F(ConversationTurns, ADesktopBackOnAnotherPortKeepsItsTools) {
  const std::string tool_turn = R"({"tool_calls":[{"id":"c1","name":"list_models","arguments":"{}"}]})";
  provide(R"({"turns":[)" + tool_turn + R"(,{"text":"one"},)" + tool_turn + R"(,{"text":"two"}]})");
  auto before = turn("agent-tools", {{"slotId", 1}, {"text", "Which slots?"}});
  ASSERT_TRUE(event(before, "tool_result"));
  EXPECT_EQ((*event(before, "tool_result"))["ok"], true) << json::write(*event(before, "tool_result"));

  // The runtime outlives the application; the next one listens elsewhere.
  const auto pid = runtime_pid();
  start_desktop();
  auto after = turn("agent-tools", {{"slotId", 1}, {"text", "And now?"}});
  ASSERT_TRUE(event(after, "tool_result"));
  EXPECT_EQ((*event(after, "tool_result"))["ok"], true) << json::write(*event(after, "tool_result"));
  EXPECT_EQ(runtime_pid(), pid);
}

}  // namespace
}  // namespace tq
