// The chat_runs rows turns leave, and the headless result record.
#include <gtest/gtest.h>

#include "chat/run_records.h"
#include "chat_fixtures.h"

namespace tq {
namespace {

namespace cs = conversation_sidecar;

// Checks what a turn leaves behind when it ends: the chat_runs row for a failed or finished turn,
// and the result record of a headless run. The RunRecords tests call a recording function and then
// read back the newest row through last(), so each check has to come before the next record call.
// The benchmark test needs no store and compares the returned record directly.
class RunRecords : public ::testing::Test {
 protected:
  // Home is pointed into the app's temporary directory and the key is unset, so the developer's
  // own environment doesn't reach the test. It belongs here because it reads app, which must
  // already be built.
  void SetUp() override { env.set("HOME", (app.dir.path() / "home").string()).unset("TARNQUIVER_API_KEY"); }
  // The at(0) call throws when no row was recorded, so a missing row fails the test instead of
  // reading past the end.
  db::ChatRunRow last() { return app.db->list_chat_runs(1).value().at(0); }
  testing::ChatApp app;
  testing::ScopedEnv env;
};

TEST_F(RunRecords, FailedWindowTurnsMarkTheGatewayAndHideTheKey) {
  const chat::RouteBinding cloud{"cloud", "https://gw/v1/chat/completions", "glm-5.2", "sk-gateway-secret-1"};
  const chat::RouteBinding local{"local", "http://127.0.0.1:1/v1/chat/completions", "/m/a", std::nullopt};
  const auto start = std::chrono::steady_clock::now();
  // The error text repeats the key held by the binding, and the stored row must show [redacted] in
  // its place. The compaction flag is false, so no reason is written.
  chat::record_runtime_error(app.app, "r1", "s", cloud, start, 12, false, 0, std::nullopt, true,
                             "boom sk-gateway-secret-1");
  auto row = last();
  EXPECT_TRUE(row.gateway_used);
  EXPECT_FALSE(row.gateway_avoided);
  EXPECT_EQ(row.status, "error");
  EXPECT_EQ(row.error, "boom [redacted]");
  EXPECT_EQ(row.compaction_reason, std::nullopt);
  EXPECT_EQ(row.prompt_tokens, 12u);

  // The same call on the local route swaps the two gateway marks, and the compaction flag now
  // brings the fixed reason with it.
  chat::record_runtime_error(app.app, "r2", "s", local, start, std::nullopt, true, 900, 2.5, true, "x");
  row = last();
  EXPECT_FALSE(row.gateway_used);
  EXPECT_TRUE(row.gateway_avoided);
  EXPECT_EQ(row.compaction_reason, "runtime_compaction_boundary");
  EXPECT_EQ(row.local_mem_gb, 2.5);
}

TEST_F(RunRecords, AgentTurnsFillTheirRowFromTheResultOrTheEstimate) {
  cs::SidecarRunResult result;
  result.content = "three short words";
  result.content_words = 3;  // counted as the deltas came, the answer kept or not
  result.tool_calls = 2;
  result.elapsed_ms = 77;
  result.compacted = true;
  result.context_tokens_before = 5000;
  // When there is a result its figures win: elapsed is 77, not the fallback 999, and completion
  // tokens are the three counted words. The error text passed along with status "ok" isn't stored.
  chat::record_agent_runtime_run(app.app, "a1", "s", "/m/x", true, result, 40, 999, "ok", std::string("ignored"));
  auto row = last();
  EXPECT_EQ(row.route, "local");
  EXPECT_EQ(row.elapsed_ms, 77u);
  EXPECT_EQ(row.prompt_tokens, 40u);
  EXPECT_EQ(row.completion_tokens, 3u);
  EXPECT_TRUE(row.sidekick_spawned);
  EXPECT_EQ(row.compaction_reason, "runtime_compaction_boundary");
  EXPECT_EQ(row.error, std::nullopt);

  // Without a result the row falls back to the arguments: 999 for elapsed and the estimate of 40
  // for the context size. Completion tokens stay absent, since nothing was counted.
  chat::record_agent_runtime_run(app.app, "a2", "s", "/m/x", false, std::nullopt, 40, 999, "error", std::string("failed"));
  row = last();
  EXPECT_EQ(row.elapsed_ms, 999u);
  EXPECT_EQ(row.completion_tokens, std::nullopt);
  EXPECT_EQ(row.context_tokens_before, 40u);
  EXPECT_EQ(row.error, "failed");
}

// Each usage field is judged by itself. A string, a fraction or a negative number is ignored, and
// then the prompt falls back to the word count of the messages, 3 here, while completion and
// reasoning fall back to 0. So 2.5 prompt tokens become 3 although the reasoning count of 4 beside
// them is kept.
TEST(BenchmarkResult, UsageCountsOnlyAsNonNegativeIntegers) {
  chat::PreparedBenchmarkRun prepared;
  prepared.run_id = "cap-1";
  prepared.messages = json::Value::array({{{"content", "one two three"}, {"role", "user"}}});
  prepared.started = std::chrono::steady_clock::now();
  struct Case {
    std::optional<json::Value> usage;
    std::string content;
    std::uint64_t prompt, completion, reasoning;
    std::string status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "answer", 3, 0, 0, "ok"},
      {json::Value{{"completion_tokens", 12}}, " \n\t", 3, 12, 0, "empty_final"},
      {json::Value{{"prompt_tokens", "9"}, {"completion_tokens", -1}}, "x", 3, 0, 0, "ok"},
      {json::Value{{"prompt_tokens", 2.5}, {"reasoning_tokens", 4}}, "x", 3, 0, 4, "ok"},
      {json::Value{{"prompt_tokens", 50}, {"completion_tokens", 6}, {"reasoning_tokens", 1}}, "x", 50, 6, 1, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage ? json::write(*c.usage) : "no usage");
    cs::SidecarRunResult r;
    r.content = c.content;
    r.usage = c.usage;
    auto got = chat::benchmark_sidecar_result(prepared, r);
    EXPECT_EQ(got.capture_run_id, "cap-1");
    EXPECT_EQ(got.content, c.content);
    // The status depends on the content and not on usage: an answer of blanks alone is
    // "empty_final" even with 12 completion tokens reported, and its text is still returned
    // untrimmed.
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.runtime_backend, "vesk");
    EXPECT_EQ(got.prompt_tokens, c.prompt);
    EXPECT_EQ(got.completion_tokens, c.completion);
    EXPECT_EQ(got.reasoning_tokens, c.reasoning);
  }
}

}  // namespace
}  // namespace tq
