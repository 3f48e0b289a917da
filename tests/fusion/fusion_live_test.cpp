// Live rows: what an executed or failed turn stores and reports, the real bindings' refusals
// when the slot or the sign-in went away after planning, and the run-ending store failures.
#include <gtest/gtest.h>

#include "fusion/benchmark_turns.h"
#include "fusion/fusion_events.h"
#include "fusion/fusion_run.h"
#include "fusion_fixtures.h"
#include "support/checked.h"
#include "support/helper_env.h"

namespace tq {
namespace {

// Executes fusion benchmark requests and compares what the stored rows say with what the event
// channel reported. Most tests go through run(), which turns JSON into a request and hands it to
// the runner with f.ctx(). Turns are answered by f.turns, so a test that needs a special answer
// sets f.turns->script before it starts the run. One test replaces those turns with the
// runtime-backed ones to reach their own refusals. The text helpers that cut output and blank
// credentials are also called directly.
class FusionLive : public ::testing::Test {
 protected:
  // The model name and the 6.0 given here come back in the results, as the event's model and the
  // row's local_mem_gb.
  void SetUp() override { f.slots = {testing::fusion_slot(1, "gemma-4-e4b-it", 6.0)}; }
  // The events carry run id "M" and candidate "cand" whatever the request says, so an event's
  // run_id can differ from the row's. Without with_events the RunEvents stays default-constructed
  // and has no channel.
  Result<FusionBenchmarkRun> run(const std::string& request_json, bool with_events = true) {
    auto req = json::read<RunFusionBenchmarkRequest>(request_json);
    EXPECT_TRUE(req) << req.error();
    fusion::RunEvents events;
    if (with_events) events = {f.channel(), std::string("cand"), std::string("M")};
    return commands::run_fusion_benchmark_inner(f.ctx(), *req, events);
  }
  testing::FusionApp f;
};

TEST_F(FusionLive, AnExecutedRowIsStoredAndReported) {
  auto got = run(R"({"run_id":"M-cand","task_ids":["judgment-boundary"],"dry_run":false})");
  ASSERT_TRUE(got) << got.error();
  const auto rows = f.stored();
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  // at(0) throws when no turn was made, so a row stored without a turn fails here. The turn's id
  // is what ties the row to its capture.
  const auto call = f.turns->calls().at(0);
  EXPECT_EQ(r.run_id, "M-cand");
  EXPECT_EQ(r.capture_run_id, call.turn_id);
  EXPECT_TRUE(call.turn_id.starts_with("desktop-"));
  EXPECT_EQ(r.runtime_backend, "vesk");
  EXPECT_EQ(r.status, "ok");
  // No script is set in this test, so the timing and token counts come from the fixture's standard
  // answer.
  EXPECT_EQ(r.elapsed_ms, 42u);
  EXPECT_EQ(r.prompt_tokens, 120u);
  EXPECT_EQ(r.completion_tokens, 30u);
  EXPECT_EQ(r.context_tokens_before, 900u);
  EXPECT_EQ(r.local_mem_gb, 6.0);
  // Main-only rows have no score, even when the turn ends with status ok.
  EXPECT_FALSE(r.score);
  EXPECT_FALSE(r.gateway_used);
  EXPECT_EQ(r.split, "none");
  // output_chars=21 is the length of "Local slots are warm.", the text seen in the event below.
  EXPECT_EQ(r.notes, "executed:local; status=ok; policy_reason=fixed_route; main_tool_calls=2; output_chars=21; "
                     "reasoning_tokens=7");

  const auto events = f.events();
  // The runner itself sends just the start and the finish of the row; the run and candidate events
  // belong to the matrix.
  ASSERT_EQ(events.size(), 2u);
  // The whole text is compared, so field order counts too. It shows run_id "M" from the channel
  // where the row has "M-cand".
  EXPECT_EQ(f.page->channel_records()[1].json,
            R"({"type":"RowFinished","run_id":"M","candidate":"cand","task_id":"judgment-boundary",)"
            R"("mode":"main-only","route":"local","model":"gemma-4-e4b-it","status":"ok","score":null,)"
            R"("elapsed_ms":42,"sidekick_runs":0,"sidekick_tool_calls":0,"output":"Local slots are warm.",)"
            R"("reason":"live_ready; policy_reason=fixed_route"})");
}

TEST_F(FusionLive, AFailedTurnIsAnErrorRowAndTheRunGoesOn) {
  // The first turn fails with a line break and a credential in its message. The second answers
  // with whitespace only, which still ends as status ok.
  f.turns->script = [](const testing::TurnCall& call, std::size_t index) -> Result<chat::BenchmarkChatResult> {
    if (index == 0) return fail(std::string("provider said no\nretry with Authorization: Bearer sk-live-123"));
    return testing::ScriptedTurns::answer(call, "  \n");
  };
  auto got = run(R"({"run_id":"e1","suite":"local-fusion-smoke","dry_run":false})");
  ASSERT_TRUE(got) << got.error();
  const auto rows = f.stored();
  ASSERT_EQ(rows.size(), 2u);
  // The line break has become a space and the token is blanked. The note and the event's reason
  // must both carry this form.
  const std::string error = "provider said no retry with Authorization: Bearer [redacted]";
  EXPECT_EQ(rows[0].status, "error");
  // A failed turn returns no result to take a backend from, but its id was already passed with the
  // call, so the row keeps it.
  EXPECT_EQ(rows[0].runtime_backend, "unknown");
  EXPECT_EQ(rows[0].capture_run_id, f.turns->calls()[0].turn_id);
  EXPECT_FALSE(rows[0].elapsed_ms || rows[0].prompt_tokens || rows[0].completion_tokens);
  EXPECT_EQ(rows[0].notes, "error:local; status=error; policy_reason=fixed_route; error=" + error);
  EXPECT_EQ(rows[1].status, "ok");

  const auto events = f.events();
  ASSERT_GE(events.size(), 2u);
  // Index 0 is the first row's start, so index 1 is its finish. Unknown timing is sent as null,
  // not as 0.
  const auto& finished = events[1];
  EXPECT_EQ(testing::member(finished, "status"), "error");
  EXPECT_EQ(testing::member(finished, "output"), "");
  EXPECT_TRUE(testing::member(finished, "elapsed_ms").is_null());
  EXPECT_EQ(testing::member(finished, "reason"), "error:local; policy_reason=fixed_route; error=" + error);
}

TEST_F(FusionLive, OutputIsCutAtFourThousandBytesOnACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";
  // The limit is in bytes and a character is never split. With 3998 letters and the 3-byte euro
  // sign the text has 4001 bytes; only two bytes of the sign would fit, so the cut falls back to
  // 3998. The ellipsis comes on top of the limit, and only when something was cut.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(4000, 'a'), std::string(4000, 'a')},
      {std::string(4001, 'a'), std::string(4000, 'a') + "\u2026"},
      {std::string(3998, 'a') + euro, std::string(3998, 'a') + "\u2026"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(fusion::event_output(text), want);
  }
  // The same cut is now checked through a whole run, one byte over the limit.
  f.turns->script = [](const testing::TurnCall& call, std::size_t) -> Result<chat::BenchmarkChatResult> {
    return testing::ScriptedTurns::answer(call, std::string(4001, 'b'));
  };
  ASSERT_TRUE(run(R"({"task_ids":["judgment-boundary"],"dry_run":false})"));
  const auto events = f.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(testing::member(events[1], "output"), std::string(4000, 'b') + "\u2026");
  // The note counts the whole answer.
  EXPECT_NE(f.stored().at(0).notes.value_or("").find("output_chars=4001"), std::string::npos);
}

TEST_F(FusionLive, SidekickRunsOfTheSessionDuringTheTurnAreCounted) {
  // The script runs inside the turn, so these inserts land between its start and its end, the span
  // in which sidekick runs are counted.
  f.turns->script = [this](const testing::TurnCall& call, std::size_t) -> Result<chat::BenchmarkChatResult> {
    auto [l, c] = f.db->conn();
    for (auto session : {call.session_id, call.session_id, std::string("elsewhere")}) {
      EXPECT_TRUE(c.exec(fmt::format("INSERT INTO sidekick_runs (session_id, mode, task, tool_calls, run_at) "
                                     "VALUES ('{}', 'advisory', 't', 3, '2026-01-01T00:00:00Z')",
                                     session)));
    }
    return testing::ScriptedTurns::answer(call);
  };
  ASSERT_TRUE(run(R"({"run_id":"sk","task_ids":["judgment-boundary"],"dry_run":false})"));
  // Two of the three inserts use the turn's session, giving 2 runs and 2 * 3 = 6 tool calls.
  // Counting "elsewhere" as well would give 3 and 9.
  EXPECT_EQ(f.stored().at(0).sidekick_runs, 2u);
  EXPECT_EQ(f.stored().at(0).sidekick_tool_calls, 6u);
  const auto events = f.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(testing::member(events[1], "sidekick_runs"), 2);
}

TEST_F(FusionLive, AStoreThatRefusesWritesEndsTheRunAtTheFirstRow) {
  f.refuse_writes();
  // turns is the number of turns made before the run stops. The first request executes one and
  // then cannot store its row. The second makes none, but record_skips has it store a row for the
  // skipped task, and that write fails too.
  struct Case {
    std::string request;
    std::size_t turns;
  } cases[] = {
      {R"({"suite":"routing-smoke","dry_run":false})", 1},
      {R"({"suite":"routing-smoke","candidate":"gateway-glm","record_skips":true})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Calls pile up across the cases, so the count is taken as a difference.
    const auto before = f.turns->calls().size();
    auto got = run(c.request, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "store refuses writes");
    EXPECT_EQ(f.turns->calls().size() - before, c.turns);
  }
}

// The real bindings, reached after the run was planned with a warm slot and a sign-in.
TEST_F(FusionLive, ASlotCooledOrASignOutMidRunBecomesAnErrorRow) {
  // The real bindings read the environment, so a key or gateway address set on the machine must
  // not leak into the gateway case.
  testing::ScopedEnv env;
  env.set("HOME", f.dir.path().string()).unset("TARNQUIVER_API_KEY").unset("TARNQUIVER_GATEWAY_URL");
  auto slots = std::make_shared<chat::FixedSlots>(std::vector<chat::LocalSlot>{
      testing::fusion_slot(1, "gemma-4-e4b-it", 6.0, "stopped")});
  // Planning goes by the warm slot in f.slots, while the runtime turns look in the app, where the
  // slot is stopped. That mismatch plays the part of a slot cooled in mid-run.
  f.app->manage<chat::LocalSlots>(slots);
  auto ctx = f.ctx();
  ctx.turns = std::make_shared<fusion::RuntimeBenchmarkTurns>(f.app);
  // Planning is told there is a sign-in, so the gateway row gets as far as the turn, which finds
  // none.
  ctx.signed_in = [] { return true; };

  for (const auto& [candidate, route, error] :
       {std::tuple{"local-main", "local", "selected benchmark slot is not warm"},
        std::tuple{"gateway-glm", "gateway", "not signed in"}}) {
    SCOPED_TRACE(candidate);
    RunFusionBenchmarkRequest req;
    req.run_id = std::string("gone-") + candidate;
    req.candidate = candidate;
    req.task_ids = std::vector<std::string>{"judgment-boundary"};
    req.dry_run = false;
    ASSERT_TRUE(commands::run_fusion_benchmark_inner(ctx, req));
    // Rows of both cases stay in the store, so the newest one is read.
    const auto row = f.stored().back();
    EXPECT_EQ(row.run_id, *req.run_id);
    EXPECT_EQ(row.status, "error");
    EXPECT_EQ(row.runtime_backend, "unknown");
    EXPECT_TRUE(row.capture_run_id && row.capture_run_id->starts_with("desktop-"));
    // gateway_used follows the planned route, even though this turn was refused.
    EXPECT_EQ(row.gateway_used, std::string(route) == "gateway");
    EXPECT_EQ(row.notes, fmt::format("error:{}; status=error; policy_reason=fixed_route; error={}", route, error));
  }
}

// The text after "Bearer " is blanked up to the next whitespace, at more than one place if needed.
// When nothing follows, the text is left alone.
TEST(FusionRedaction, BearerCredentialsAreBlanked) {
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization: Bearer abc.def-123 rejected", "Authorization: Bearer [redacted] rejected"},
      {"Bearer x\nBearer y", "Bearer [redacted]\nBearer [redacted]"},
      {"no credential here", "no credential here"},
      {"trailing Bearer ", "trailing Bearer "},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(fusion::redact_bearer(text), want);
}

}  // namespace
}  // namespace tq
