// One chat completion from end to end: a slot warmed over the residency routes with the
// stand-in model server, the real conversation runtime of resources/tarnquiver-cli started by
// the real command-line tool, and the model's tool call answered through the tool callback.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/plugs.h"
#include "chat/local_slots.h"
#include "models/residency_commands.h"
#include "runtime/trace_store.h"
#include "server/runtime_slot_fixture.h"

namespace tq {
namespace {

using RuntimeEndToEnd = testing::RuntimeSlotFixture;

TEST_F(RuntimeEndToEnd, AWarmSlotAnswersAChatCompletionWhoseToolCallComesBackThroughTheCallback) {
  use_bundled_runtime();

  // The model asks for `residency` once, then answers with what the tool returned.
  add_model("e2e-model-4bit", 4.0f, R"({"tool_call":{"name":"residency","arguments":{}}})");
  const std::uint32_t slot_id = warm_slot("e2e-model-4bit");
  ASSERT_NE(slot_id, 0u);
  const json::Value warm = server_.json_of(server_.get("/api/residency"));

  auto answer = server_.post("/api/chat/completion",
                             {{"slot_id", slot_id}, {"prompt", "Which slots are warm?"}, {"capture_run_id", "e2e-run"}});
  auto result = server_.json_of(answer);
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["capture_run_id"], "e2e-run");
  EXPECT_EQ(result["tool_calls"], 1);
  const std::string content = result["content"].get<std::string>();
  const std::string prefix = "fake reply after tool: ";
  ASSERT_TRUE(content.starts_with(prefix)) << content;
  // What the model saw is this server's residency view.
  EXPECT_EQ(json::parse(content.substr(prefix.size())).value_or(nullptr), warm) << content;

  // The stored trace shows the call and its successful result.
  auto trace = conversation_runtime::load_persisted_trace(*server_.app(), "e2e-run");
  ASSERT_TRUE(trace && *trace);
  std::vector<std::string> events;
  json::Value tool_result;
  for (const auto& envelope : **trace) {
    auto line = json::parse(envelope.serialize()).value();
    events.push_back(line["event"].get<std::string>());
    if (line["event"] == "tool_result") tool_result = line["data"];
  }
  EXPECT_NE(std::find(events.begin(), events.end(), "tool_call"), events.end());
  EXPECT_EQ(tool_result["name"], "residency");
  EXPECT_EQ(tool_result["ok"], true) << tool_result;
  EXPECT_EQ(tool_result["result"], warm);
  EXPECT_EQ(events.back(), "message");
}

// Fifty agents asking at once on one warm slot: their turns share readiness checks instead of
// queueing one each, and every turn is answered.
TEST_F(RuntimeEndToEnd, ABurstOfFiftyTurnsOnAWarmSlotIsAnswered) {
  use_bundled_runtime();
  add_model("burst-model-4bit", 4.0f);
  const std::uint32_t slot_id = warm_slot("burst-model-4bit");
  ASSERT_NE(slot_id, 0u);
  // The runtime is started once, as a first turn would.
  ASSERT_EQ(server_.post("/api/chat/completion", {{"slot_id", slot_id}, {"prompt", "hello"}}).status, 200);

  constexpr int kTurns = 50;
  std::vector<http_client::Response> answers(kTurns);
  std::vector<double> took(kTurns);
  std::vector<std::thread> callers;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kTurns; ++i) {
    callers.emplace_back([&, i] {
      const auto asked = std::chrono::steady_clock::now();
      answers[i] = server_.post("/api/chat/completion", {{"slot_id", slot_id},
                                                         {"prompt", "hello " + std::to_string(i)},
                                                         {"session_id", "burst-" + std::to_string(i)}});
      took[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    });
  }
  for (auto& t : callers) t.join();
  const double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  int ok = 0;
  for (int i = 0; i < kTurns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 200u) << answers[i].body;
    if (answers[i].status == 200 && server_.json_of(answers[i])["status"] == "ok") ++ok;
  }
  EXPECT_EQ(ok, kTurns);
  std::cout << fmt::format("  {} of {} turns answered ok; slowest {:.3f} s, all in {:.3f} s\n", ok, kTurns,
                           *std::max_element(took.begin(), took.end()), all);
}

}  // namespace
}  // namespace tq
