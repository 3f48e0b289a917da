// One window chat turn through the real conversation runtime of resources/tarnquiver-cli,
// started by the real command-line tool, on a local slot played by a scripted provider.
#include <signal.h>

#include <gtest/gtest.h>

#include "chat/local_slots.h"
#include "chat_fixtures.h"
#include "runtime/trace_store.h"
#include "shell/dispatcher.h"
#include "support/fake_service.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

// Sends one chat_stream call through the dispatcher and follows it to its traces on every side.
// Two scripted services stand behind it, one for tools and one for the model, and the environment,
// the stored token and the slot list point the runtime at them, so all of that has to be in place
// before the call. The reply itself is null; the text arrives as channel records, and the run's
// status, token counts and trace are read back afterwards.
TEST(RealRuntimeChat, AWindowTurnOnALocalSlotRunsThroughTheRuntime) {
  testing::ToolHome home;
  testing::ChatApp app;
  auto tools = testing::FakeService::start("http_service.mjs", {.args = {"--routes-json", R"({"routes":[]})"}});
  ASSERT_TRUE(tools) << tools.error();
  home.env()
      .set("TARNQUIVER_BIN", std::string(TQ_SOURCE_DIR) + "/resources/tarnquiver-cli/bundle/tarnquiver.js")
      .set("TARNQUIVER_SERVER_PORT", std::to_string(tools->port()))
      .unset("TARNQUIVER_API_KEY");
  ASSERT_TRUE(app.db->setting_set("server_token", std::string(64, '5')));
  // The text is scripted in two pieces so that the test can see streaming: each piece has to come
  // out as its own Chunk record, not as one joined string.
  auto provider = testing::FakeService::start(
      "provider_openai.mjs", {.args = {"--script-json", R"({"turns":[{"text":["Two slots ","are warm."],"usage":{"input":42,"output":4}}]})"}});
  ASSERT_TRUE(provider) << provider.error();
  const std::string model = testing::model_dir(app.dir.path(), "gemma-4-e2b-it", 32768);
  // The slot carries the provider's port, so a turn routed to slot 1 lands on the scripted
  // provider.
  app.slots->set({testing::running_slot(1, model, static_cast<std::uint16_t>(provider->port()))});

  testing::Harness h(&dispatcher::global());
  h.app->manage<Db>(app.db);
  h.app->manage<chat::LocalSlots>(app.slots);
  auto reply = h.reply(h.call("chat_stream", json::Value{{"messages", json::Value::array({{{"role", "user"}, {"content", "Which slots are warm?"}}})},
                                              {"route", "local"},
                                              {"slotId", 1},
                                              {"sessionId", "real-chat"},
                                              {"onEvent", {{"__tq_channel", 1}}}}));
  EXPECT_EQ(reply, std::make_pair(true, std::string("null")));
  std::vector<std::string> records;
  for (const auto& r : h.page->channel_records()) records.push_back(r.json);
  EXPECT_EQ(records, (std::vector<std::string>{R"({"type":"Chunk","text":"Two slots "})", R"({"type":"Chunk","text":"are warm."})",
                                               R"({"type":"Done"})"}));
  auto rows = app.db->list_chat_runs(5).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "ok");
  EXPECT_EQ(rows[0].prompt_tokens, 42u);
  EXPECT_EQ(rows[0].completion_tokens, 4u);
  auto trace = conversation_runtime::load_persisted_trace(*app.app, *rows[0].run_id);
  EXPECT_TRUE(trace && *trace);

  // The runtime records its pid under the tool's home. It gets SIGTERM here so that it does not
  // outlive the test; a state file that does not parse or has no pid is passed over.
  auto state = json::parse(testing::read_file(home.home() / ".tarnquiver/runtime/conversation/runtime.json"));
  if (state && state->contains("pid")) ::kill((*state)["pid"].get<pid_t>(), SIGTERM);
}

}  // namespace
}  // namespace tq
