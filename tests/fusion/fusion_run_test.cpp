// Run planning: how a request resolves against the catalogue, the slots and the sign-in, what a
// dry and a live run do with each row, and the checks that end a run before or during the plan.
#include <gtest/gtest.h>

#include "fusion/fusion_run.h"
#include "fusion_fixtures.h"
#include "support/checked.h"

namespace tq {
namespace {

using Strings = std::vector<std::string>;

// A test arranges the slots, the sign-in and the turn script on f, sends a request as JSON, and
// then compares the returned plan with what reached the turns and the store. Each test gets a
// fresh f, so stored rows and a held slot never carry over to the next one.
class FusionPlan : public ::testing::Test {
 protected:
  // The request is read from JSON rather than built in code, so fields left out take the same
  // defaults as a real caller's would.
  Result<FusionBenchmarkRun> run(const std::string& request_json) {
    auto req = json::read<RunFusionBenchmarkRequest>(request_json);
    EXPECT_TRUE(req) << req.error();
    return commands::run_fusion_benchmark(f.ctx(), *req);
  }
  testing::FusionApp f;
};

TEST_F(FusionPlan, EmptyRequestPlansTheFullMatrixDryOnTheWarmSlot) {
  // The second slot is stopped, so it must not be chosen although it is listed.
  f.slots = {testing::fusion_slot(1, "gemma-4-e4b-it", 6.5), testing::fusion_slot(2, "cold", 3.0, "stopped")};
  auto got = run("{}");
  ASSERT_TRUE(got) << got.error();
  // No run_id was given, so the run makes its own, and every row below must carry the same one.
  EXPECT_EQ(got->run_id, "fusion-1700000000123");
  EXPECT_TRUE(got->dry_run);
  EXPECT_EQ(got->recorded_skips, 0u);
  ASSERT_EQ(got->rows.size(), 16u);
  for (const auto& row : got->rows) {
    EXPECT_EQ(row.run_id, "fusion-1700000000123");
    EXPECT_EQ(row.route, "local");
    EXPECT_EQ(row.mode, "main-only");
    EXPECT_EQ(row.model, "gemma-4-e4b-it");
    EXPECT_TRUE(row.ready);
    // The reason joins two parts: whether the row could run, and after the semicolon why its route
    // was chosen.
    EXPECT_EQ(row.reason, "dry_run_ready; policy_reason=fixed_route");
  }
  EXPECT_EQ(got->rows.front().task_id, "repo-search-summary");
  // A dry run reports ready rows without sending a turn or storing anything.
  EXPECT_TRUE(f.stored().empty());
  EXPECT_TRUE(f.turns->calls().empty());
  // The window's form keeps the declared order.
  EXPECT_TRUE(json::write(*got).starts_with(
      R"({"schema_version":"tarnquiver.fusion_benchmark_run.v1","run_id":"fusion-1700000000123","dry_run":true,)"
      R"("recorded_skips":0,"rows":[{"run_id":)"));
}

TEST_F(FusionPlan, NoWarmSlotRecordsSkippedRowsOnlyWhenAsked) {
  // No slots are set up here, so local rows have no model to run on. They are still planned,
  // marked not ready, and the run itself succeeds.
  auto plain = run(R"({"suite":"routing-smoke"})");
  ASSERT_TRUE(plain) << plain.error();
  for (const auto& row : plain->rows) {
    EXPECT_EQ(row.model, "unassigned");
    EXPECT_FALSE(row.ready);
    EXPECT_EQ(row.reason, "no_warm_main_model; policy_reason=fixed_route");
  }
  EXPECT_TRUE(f.stored().empty());

  auto skipped = run(R"({"run_id":"skips","suite":"routing-smoke","record_skips":true})");
  ASSERT_TRUE(skipped) << skipped.error();
  // The suite has four rows and none could run, so with record_skips each of them is stored as
  // skipped.
  EXPECT_EQ(skipped->recorded_skips, 4u);
  const auto rows = f.stored();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.run_id, "skips");
    EXPECT_EQ(r.status, "skipped");
    EXPECT_EQ(r.runtime_backend, "not-run");
    EXPECT_EQ(r.split, "none");
    // The stored note is the planned row's reason with "skipped:" in front.
    EXPECT_EQ(r.notes, "skipped:no_warm_main_model; policy_reason=fixed_route");
    EXPECT_TRUE(r.capture_run_id && r.capture_run_id->starts_with("desktop-"));
    EXPECT_FALSE(r.gateway_used);
    // Measurements stay absent rather than zero, because nothing was executed.
    EXPECT_FALSE(r.elapsed_ms || r.score || r.local_mem_gb);
  }
  // All rows share the run id, but the capture id differs from row to row.
  EXPECT_NE(rows[0].capture_run_id, rows[1].capture_run_id);
}

TEST_F(FusionPlan, SignedOutGatewayLiveRunExecutesNothing) {
  // A live run is asked for, but both gateway rows are not ready while signed out. The call still
  // succeeds: having executed nothing is different from having executed rows that all went
  // unanswered.
  auto got = run(R"({"candidate":"gateway-glm","suite":"local-fusion-smoke","dry_run":false})");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->rows.size(), 2u);
  for (const auto& row : got->rows) {
    EXPECT_EQ(row.route, "gateway");
    EXPECT_EQ(row.model, "glm-5.2");
    EXPECT_EQ(row.reason, "gateway_not_signed_in; policy_reason=fixed_route");
  }
  EXPECT_TRUE(f.turns->calls().empty());
  EXPECT_TRUE(f.stored().empty());

  // Signed in, the same rows are ready and the gateway turn gets the row model.
  f.signed_in = true;
  auto live = run(R"({"candidate":"gateway-glm","suite":"local-fusion-smoke","dry_run":false,"model":"glm-x"})");
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(live->rows[0].reason, "live_ready; policy_reason=fixed_route");
  ASSERT_EQ(f.turns->calls().size(), 2u);
  EXPECT_EQ(f.turns->calls()[0].route, "gateway");
  // A gateway turn is addressed by model name, here the one from the request in place of glm-5.2;
  // a local turn is addressed by its slot id.
  EXPECT_EQ(f.turns->calls()[0].target, "glm-x");
  EXPECT_EQ(f.stored()[0].model, "glm-x");
  EXPECT_TRUE(f.stored()[0].gateway_used);
}

TEST_F(FusionPlan, CandidatesPickTheirSlots) {
  struct Case {
    std::vector<chat::LocalSlot> slots;
    std::string request;
    std::string model;
  };
  // With both models warm, each candidate finds its own. With only gemma-4-e4b-it warm, local-fast
  // falls back to it instead of leaving the row unassigned.
  const Case cases[] = {
      {{testing::fusion_slot(1, "gemma-4-e4b-it"), testing::fusion_slot(2, "gemma-4-e2b-it")},
       R"({"candidate":"local-fast","suite":"local-fusion-smoke"})", "gemma-4-e2b-it"},
      {{testing::fusion_slot(1, "gemma-4-e4b-it"), testing::fusion_slot(2, "gemma-4-e2b-it")},
       R"({"candidate":"local-main","suite":"local-fusion-smoke"})", "gemma-4-e4b-it"},
      {{testing::fusion_slot(1, "gemma-4-e4b-it")}, R"({"candidate":"local-fast","suite":"local-fusion-smoke"})",
       "gemma-4-e4b-it"},
      // A given model labels local rows too.
      {{testing::fusion_slot(1, "gemma-4-e4b-it")}, R"({"suite":"local-fusion-smoke","model":"label-x"})",
       "label-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    f.slots = c.slots;
    auto got = run(c.request);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->rows.at(0).model, c.model);
  }
}

TEST_F(FusionPlan, LocalRowsCarryTheRunningMemoryAndTheSelectedSlot) {
  f.slots = {testing::fusion_slot(1, "gemma-4-e4b-it", 6.5), testing::fusion_slot(2, "gemma-4-e2b-it", 2.25),
             testing::fusion_slot(3, "idle", 9.0, "stopped")};
  auto got = run(R"({"candidate":"local-fast","suite":"local-fusion-smoke","dry_run":false})");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(f.turns->calls().size(), 2u);
  // local-fast selects the second slot, and the turn gets that slot's id as text.
  EXPECT_EQ(f.turns->calls()[0].target, "2");
  EXPECT_EQ(f.turns->calls()[0].session_id, got->run_id);
  // The memory is the sum over running slots, not just the selected one: 6.5 + 2.25 = 8.75. The
  // stopped slot's 9.0 is left out.
  EXPECT_EQ(f.stored().at(0).local_mem_gb, 8.75);
}

TEST_F(FusionPlan, RefusesBadInputBeforeAnyRow) {
  f.slots = {testing::fusion_slot(1, "m")};
  // Three of the requests hold two faults, which fixes the order of the checks: candidate before
  // route, suite before modes, and modes before tasks. Names must also match in case, and a run_id
  // of blanks counts as missing.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"run_id":"   "})", "run_id is required"},
      {R"({"candidate":"Local-Main","route":"nowhere"})", "unknown Fusion benchmark candidate: Local-Main"},
      {R"({"route":"Local"})", "unknown Fusion benchmark route: Local"},
      {R"({"suite":"Full-Matrix","modes":["x"]})", "unknown Fusion benchmark suite: Full-Matrix"},
      {R"({"modes":["main-only","custom-eval"],"task_ids":["nope"]})", "unknown Fusion benchmark mode: custom-eval"},
  };
  for (const auto& [request, want] : cases) {
    SCOPED_TRACE(request);
    // Dropping the request's opening brace splices its fields onto the shared ones, so every case
    // is live and records skips. Each request needs at least one field for the result to be valid
    // JSON.
    auto got = run(R"({"dry_run":false,"record_skips":true,)" + request.substr(1));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), want);
  }
  // Even a live run that records skips leaves no trace when the request is refused, and the slot
  // is free again.
  EXPECT_TRUE(f.turns->calls().empty());
  EXPECT_TRUE(f.stored().empty());
  EXPECT_FALSE(f.runs->active());
}

TEST_F(FusionPlan, TasksAreCheckedWhenReached) {
  f.slots = {testing::fusion_slot(1, "m")};
  // No modes: no rows, but every task id is still looked up.
  auto none = run(R"({"modes":[]})");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(testing::error_of(run(R"({"modes":[],"task_ids":["nope"]})")), "unknown Fusion benchmark task: nope");

  // The first task's row has run and stays recorded.
  auto bad = run(R"({"run_id":"r1","task_ids":["judgment-boundary","nope"],"dry_run":false})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown Fusion benchmark task: nope");
  // Rows are stored as they run, so the failure at the second task does not undo the first.
  ASSERT_EQ(f.stored().size(), 1u);
  EXPECT_EQ(f.stored()[0].task_id, "judgment-boundary");
  EXPECT_FALSE(f.runs->active());

  // Repeats are not merged.
  auto twice = run(R"({"task_ids":["judgment-boundary","judgment-boundary"],"modes":["main-only","main-only"]})");
  ASSERT_TRUE(twice) << twice.error();
  // Two listed tasks times two listed modes give four rows, though all of them are the same pair.
  EXPECT_EQ(twice->rows.size(), 4u);
}

TEST_F(FusionPlan, TheSingleRunHoldsTheSlot) {
  // A blank id is refused after the slot was claimed under it, and the slot is free again.
  EXPECT_EQ(testing::error_of(run(R"({"run_id":" "})")), "run_id is required");
  EXPECT_FALSE(f.runs->active());

  // Claims the slot directly, without a run behind it. It stays taken while the returned value is
  // alive, so the next run is refused and told the holder's id.
  auto held = f.runs->begin("other");
  ASSERT_TRUE(held);
  EXPECT_EQ(testing::error_of(run("{}")), "benchmark run already in progress: other");
}

TEST_F(FusionPlan, ACancelDuringARowEndsTheRunWithThatRow) {
  f.slots = {testing::fusion_slot(1, "m")};
  struct Case {
    std::size_t row;     // the row during which the cancel comes (routing-smoke has four)
    bool turn_stopped;   // whether the cancel stopped that row's turn at the runtime
    std::string status;  // what that row is stored as
  } cases[] = {{1, false, "ok"}, {1, true, "cancelled"}, {3, false, "ok"}, {3, true, "cancelled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + (c.turn_stopped ? " stopped" : " answered"));
    {
      // The table is emptied so each case counts only its own rows. The inner block gives the lock
      // back before run() needs the store.
      auto [lock, conn] = f.db->conn();
      ASSERT_TRUE(conn.exec("DELETE FROM fusion_benchmarks"));
    }
    // Fresh turns per case start the call index and the call list from zero, which c.row is
    // compared with.
    auto turns = std::make_shared<testing::ScriptedTurns>();
    f.turns = turns;
    turns->script = [&](const testing::TurnCall& call, std::size_t index) -> Result<chat::BenchmarkChatResult> {
      if (index != c.row) return testing::ScriptedTurns::answer(call);
      // The cancel comes from inside the turn, when the run surely holds the slot, so it must find
      // something to cancel.
      EXPECT_TRUE(f.runs->cancel());
      // A turn that fails this way is stored as cancelled, not as an error; a turn that answers in
      // spite of the cancel keeps its ok.
      if (c.turn_stopped) return fail("conversation runtime benchmark cancelled: cancellation requested");
      return testing::ScriptedTurns::answer(call);
    };
    auto got = run(R"({"run_id":"c1","suite":"routing-smoke","dry_run":false})");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "benchmark run cancelled: c1");
    // The row in progress was recorded; nothing after it ran, the last row included.
    EXPECT_EQ(turns->calls().size(), c.row + 1);
    const auto rows = f.stored();
    ASSERT_EQ(rows.size(), c.row + 1);
    EXPECT_EQ(rows.back().status, c.status);
    if (c.turn_stopped) {
      EXPECT_EQ(rows.back().notes, "cancelled:local; status=cancelled; policy_reason=fixed_route; error=conversation "
                                    "runtime benchmark cancelled: cancellation requested");
    }
    EXPECT_FALSE(f.runs->active());
  }
}

TEST_F(FusionPlan, ARunWithNoAnsweredRowFailsAndKeepsItsRows) {
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> turns;  // per turn: "ok", "empty_final" or an error text
    // A turn that returns with a blank answer counts as unanswered just like an error, and is then
    // described by its status.
    std::string first;               // the first failure the run names; empty when the run succeeds
  } cases[] = {
      {"all errors", R"({"dry_run":false})", {"boom", "bust", "boom", "bust"}, "boom"},
      {"blank answers", R"({"dry_run":false})", {"empty_final", "bust", "boom", "bust"}, "status=empty_final"},
      {"one answered", R"({"dry_run":false})", {"boom", "bust", "ok", "bust"}, ""},
      {"dry", R"({"dry_run":true})", {}, ""},
      {"no rows", R"({"dry_run":false,"task_ids":[]})", {}, ""},
  };
  f.slots = {testing::fusion_slot(1, "m")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto [lock, conn] = f.db->conn();
      ASSERT_TRUE(conn.exec("DELETE FROM fusion_benchmarks"));
    }
    auto turns = std::make_shared<testing::ScriptedTurns>();
    f.turns = turns;
    turns->script = [&](const testing::TurnCall& call, std::size_t index) -> Result<chat::BenchmarkChatResult> {
      // at() throws if a turn runs beyond those listed, so the cases with an empty list also prove
      // that no turn is sent.
      const std::string& t = c.turns.at(index);
      if (t != "ok" && t != "empty_final") return fail(t);
      auto answer = testing::ScriptedTurns::answer(call, t == "ok" ? "Local slots are warm." : "");
      answer.status = t;
      return answer;
    };
    auto got = run(R"({"run_id":"r1","suite":"routing-smoke",)" + c.request.substr(1));
    const auto rows = f.stored();
    // One row per executed turn is stored, whether the run succeeds or fails; the dry case and the
    // one without tasks store none.
    ASSERT_EQ(rows.size(), c.turns.size());
    if (c.first.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      // Only the first unanswered row is named, by its task id, even when later rows failed
      // differently.
      EXPECT_EQ(got.error(), "benchmark run r1 failed: no row was answered; first: repo-search-summary: " + c.first);
    }
    EXPECT_FALSE(f.runs->active());
  }
}

TEST_F(FusionPlan, AnEscapingExceptionIsTheCallsErrorAndFreesTheSlot) {
  f.slots = {testing::fusion_slot(1, "m")};
  // The turn throws instead of returning an error. The exception must not leave the command: it
  // becomes the call's error text, and the slot is given back on the way out.
  f.turns->script = [](const testing::TurnCall&, std::size_t) -> Result<chat::BenchmarkChatResult> {
    throw std::runtime_error("turn blew up");
  };
  EXPECT_EQ(testing::error_of(run(R"({"dry_run":false})")), "internal error: turn blew up");
  EXPECT_FALSE(f.runs->active());
}

}  // namespace
}  // namespace tq
