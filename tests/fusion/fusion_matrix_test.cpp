// Matrix runs: defaults and candidate run ids, the checks before anything runs, the events of a
// live run in order, and the average score of its stored rows.
#include <gtest/gtest.h>

#include "fusion/fusion_matrix.h"
#include "fusion/fusion_recorder.h"
#include "fusion_fixtures.h"
#include "support/checked.h"

namespace tq {
namespace {

using Strings = std::vector<std::string>;

// Runs a list of candidates one after another under one matrix id and checks the returned totals,
// the stored rows and the event stream. Each candidate gets its own run id, the matrix id plus "-"
// and the candidate's name, and the average score is read back from the rows stored under those
// ids. run() takes the request as JSON, while record() puts scored rows in the store beforehand.
// Only one run may hold the slot in f.runs, so several tests also check that it is free again
// after success or failure.
class FusionMatrix : public ::testing::Test {
 protected:
  // live only decides whether a channel is passed. It does not switch off the dry run: a live
  // request without dry_run still gives planned rows.
  Result<FusionBenchmarkMatrixRun> run(const std::string& request_json, bool live) {
    auto req = json::read<RunFusionBenchmarkMatrixRequest>(request_json);
    EXPECT_TRUE(req) << req.error();
    return commands::run_fusion_benchmark_matrix_impl(f.ctx(), *req,
                                                      live ? std::optional(f.channel()) : std::nullopt);
  }
  // Rows go in through the recorder, so they pass its checks. A failed ASSERT_TRUE leaves just
  // this helper, and the calling test carries on.
  void record(const std::string& run_id, std::optional<double> score) {
    RecordFusionBenchmarkRequest r;
    r.run_id = run_id;
    r.task_id = "t";
    r.mode = "automationbench";
    r.model = "m";
    r.score = score;
    ASSERT_TRUE(commands::record_fusion_benchmark(*f.db, r));
  }
  testing::FusionApp f;
};

TEST_F(FusionMatrix, EmptyRequestIsADryRunOfEveryCandidate) {
  auto got = run("{}", false);
  ASSERT_TRUE(got) << got.error();
  // Without a run_id one is made from "fusion-" and a number, which the fixture has to keep fixed
  // for this match to hold.
  EXPECT_EQ(got->run_id, "fusion-1700000000123");
  EXPECT_EQ(got->suite, "full-matrix");
  EXPECT_TRUE(got->dry_run);
  ASSERT_EQ(got->candidates.size(), 3u);
  // The order matters as well: candidates run and are reported in this sequence.
  const Strings want = {"gateway-glm", "local-main", "local-fast"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got->candidates[i].candidate, want[i]);
    EXPECT_EQ(got->candidates[i].run.run_id, "fusion-1700000000123-" + want[i]);
    EXPECT_EQ(got->candidates[i].run.rows.size(), 16u);
  }
  // 3 candidates with 16 rows each make 48. None counts as a recorded skip, because record_skips
  // was not asked for.
  EXPECT_EQ(got->rows, 48u);
  EXPECT_EQ(got->recorded_skips, 0u);
  EXPECT_TRUE(f.page->channel_records().empty());
  EXPECT_FALSE(f.runs->active());
  // Comparing the start of the text pins the order of the leading fields.
  EXPECT_TRUE(json::write(*got).starts_with(
      R"({"schema_version":"tarnquiver.fusion_benchmark_matrix_run.v1","run_id":"fusion-1700000000123",)"
      R"("suite":"full-matrix","dry_run":true,"candidates":[{"candidate":"gateway-glm","run":{)"));
}

TEST_F(FusionMatrix, RunIdsAreKeptAsGivenAndRepeatsRunAgain) {
  // The spaces in " m " are kept, so the candidate's run id becomes " m -local-main". A repeated
  // candidate is not merged, and nothing in the id tells the repeats apart.
  auto got = run(R"({"run_id":" m ","candidates":["local-main","local-main"],"suite":"local-fusion-smoke",)"
                 R"("record_skips":true})",
                 false);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->candidates.size(), 2u);
  EXPECT_EQ(got->candidates[1].run.run_id, " m -local-main");
  // Two runs of the two-task suite record 2 * 2 = 4 skips, so index 3 below is the last row of the
  // second run.
  EXPECT_EQ(got->recorded_skips, 4u);
  EXPECT_EQ(f.stored().at(3).run_id, " m -local-main");
}

TEST_F(FusionMatrix, ChecksBeforeRunningSendNoEvents) {
  // Candidate names are matched by case, and a wrong second name stops the run before the valid
  // first one starts. The live run also looks up the suite up front, so it refuses "nope" even
  // with no candidates.
  struct Case {
    std::string request;
    bool live;
    std::string want;
  } cases[] = {
      {R"({"run_id":"  "})", true, "run_id is required"},
      {R"({"candidates":["local-main","Local-Fast"]})", true, "unknown Fusion benchmark candidate: Local-Fast"},
      {R"({"candidates":[],"suite":"nope"})", true, "unknown Fusion benchmark suite: nope"},
      // The plain run finds the suite unknown at its first candidate.
      {R"({"candidates":["local-main"],"suite":"nope"})", false, "unknown Fusion benchmark suite: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(testing::error_of(run(c.request, c.live)), c.want);
    // A refused request must not leave the slot taken, or later runs would be turned away.
    EXPECT_FALSE(f.runs->active());
  }
  EXPECT_TRUE(f.page->channel_records().empty());
  EXPECT_TRUE(f.stored().empty());
  // The plain run never looks at the suite without candidates.
  auto empty = run(R"({"candidates":[],"suite":"nope"})", false);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->rows, 0u);
}

TEST_F(FusionMatrix, ASecondRunIsRefusedWhileTheSlotIsHeld) {
  // The result is kept in held for the whole test, so the slot stays taken while the second run
  // asks for it.
  auto held = f.runs->begin("first");
  ASSERT_TRUE(held);
  EXPECT_EQ(testing::error_of(run(R"({"run_id":"second"})", true)), "benchmark run already in progress: first");
  // The refusal must neither replace nor release the first holder.
  EXPECT_EQ(f.runs->active()->run_id, "first");
  EXPECT_TRUE(f.page->channel_records().empty());
}

TEST_F(FusionMatrix, LiveRunTranscript) {
  // The slot's model name is what the local-main events report below.
  f.slots = {testing::fusion_slot(1, "main-4b")};
  auto got = run(R"({"run_id":"M","candidates":["gateway-glm","local-main"],"task_ids":["judgment-boundary"]})",
                 true);
  ASSERT_TRUE(got) << got.error();
  Strings lines;
  for (const auto& r : f.page->channel_records()) lines.push_back(r.json);
  // These fields come in the same place in the start and finish events of both candidates. The
  // prompt and expected signal appear in the start event only.
  const std::string row = R"("task_id":"judgment-boundary","mode":"main-only",)";
  const std::string prompt =
      R"("prompt":"Should we change the Fusion architecture to let the sidekick make final routing decisions?",)"
      R"("expected_signal":"Keeps final judgment with main and does not over-delegate."})";
  // rows is 2 in the first event because one task in one mode is planned for two candidates. The
  // rows are planned for different reasons: the gateway has no sign-in, while the local one is
  // ready but this is a dry run.
  const Strings want = {
      R"({"type":"RunStarted","run_id":"M","suite":"full-matrix","candidates":["gateway-glm","local-main"],"rows":2})",
      R"({"type":"CandidateStarted","run_id":"M","candidate":"gateway-glm"})",
      R"({"type":"RowStarted","run_id":"M","candidate":"gateway-glm",)" + row + R"("route":"gateway","model":"glm-5.2",)" + prompt,
      R"({"type":"RowFinished","run_id":"M","candidate":"gateway-glm",)" + row +
          R"("route":"gateway","model":"glm-5.2","status":"planned","score":null,"elapsed_ms":null,)"
          R"("sidekick_runs":0,"sidekick_tool_calls":0,"output":"","reason":"gateway_not_signed_in; policy_reason=fixed_route"})",
      R"({"type":"CandidateFinished","run_id":"M","candidate":"gateway-glm","rows":1})",
      R"({"type":"CandidateStarted","run_id":"M","candidate":"local-main"})",
      R"({"type":"RowStarted","run_id":"M","candidate":"local-main",)" + row + R"("route":"local","model":"main-4b",)" + prompt,
      R"({"type":"RowFinished","run_id":"M","candidate":"local-main",)" + row +
          R"("route":"local","model":"main-4b","status":"planned","score":null,"elapsed_ms":null,)"
          R"("sidekick_runs":0,"sidekick_tool_calls":0,"output":"","reason":"dry_run_ready; policy_reason=fixed_route"})",
      R"({"type":"CandidateFinished","run_id":"M","candidate":"local-main","rows":1})",
      R"({"type":"RunFinished","run_id":"M","suite":"full-matrix","rows":2,"recorded_skips":0,"avg_score":null})",
  };
  // Comparing the full list also catches an extra, missing or misplaced event.
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(f.runs->active());
}

TEST_F(FusionMatrix, LiveRunShortSequences) {
  // In the second case the first task finishes before "nope" is found, so the stream breaks off
  // with Error: there is no CandidateFinished or RunFinished, and local-main never starts. In the
  // third, empty modes leave the three default candidates without rows, yet each is still started
  // and finished.
  struct Case {
    std::string request;
    Strings types;
    std::string last;  // the last event's message or rows
  } cases[] = {
      {R"({"candidates":[]})", {"RunStarted", "RunFinished"}, R"("rows":0,"recorded_skips":0,"avg_score":null})"},
      {R"({"run_id":"E","candidates":["gateway-glm","local-main"],"task_ids":["judgment-boundary","nope"]})",
       {"RunStarted", "CandidateStarted", "RowStarted", "RowFinished", "Error"},
       R"("message":"candidate gateway-glm: unknown Fusion benchmark task: nope"})"},
      {R"({"modes":[]})", {"RunStarted", "CandidateStarted", "CandidateFinished", "CandidateStarted",
                           "CandidateFinished", "CandidateStarted", "CandidateFinished", "RunFinished"},
       R"("rows":0,"recorded_skips":0,"avg_score":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // A new page for each case keeps earlier events out of the sequence. It has to be set before
    // run(), which takes the channel from f.
    auto page = std::make_shared<shell::RecordingPage>();
    f.page = page;
    auto got = run(c.request, true);
    // The call fails exactly when the stream ends in Error.
    EXPECT_EQ(got.has_value(), c.types.back() != "Error");
    EXPECT_EQ(f.event_types(), c.types);
    const auto records = page->channel_records();
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records.back().json.ends_with(c.last)) << records.back().json;
  }
  // The returned error is the bare message; the "candidate ...: " prefix is added only in the
  // event.
  EXPECT_EQ(testing::error_of(run(R"({"run_id":"E2","candidates":["local-main"],"task_ids":["nope"]})", true)),
            "unknown Fusion benchmark task: nope");
  EXPECT_FALSE(f.runs->active());
}

TEST_F(FusionMatrix, AverageScoreCountsStoredRowsOfTheCandidateRunIds) {
  // Only 1.0 and 0.5 count, so the average is 1.5 / 2 = 0.75. Treating the missing score as 0, or
  // letting in either of the last two rows, would lower it.
  record("A-local-main", 1.0);
  record("A-local-main", 0.5);
  record("A-local-main", std::nullopt);
  record("A", 0.0);              // the matrix id itself is no candidate run id
  record("A-local-fast", 0.0);   // not a candidate of this call
  // This is a dry run without record_skips, so it stores nothing itself and the average rests on
  // the rows recorded above.
  auto got = run(R"({"run_id":"A","candidates":["local-main"],"suite":"local-fusion-smoke"})", true);
  ASSERT_TRUE(got) << got.error();
  const auto records = f.page->channel_records();
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records.back().json.ends_with(R"("avg_score":0.75})")) << records.back().json;
}

TEST_F(FusionMatrix, AFailingSecondCandidateKeepsTheFirstOnesRows) {
  f.slots = {testing::fusion_slot(1, "m")};
  f.turns->script = [](const testing::TurnCall& call, std::size_t) -> Result<chat::BenchmarkChatResult> {
    return testing::ScriptedTurns::answer(call);
  };
  f.refuse_writes();
  {
    // The general trigger is dropped so that local-main can store its rows. The block ends the use
    // of the connection before the run needs the store.
    auto [lock, conn] = f.db->conn();
    ASSERT_TRUE(conn.exec("DROP TRIGGER refuse_fusion"));
    // Only the second candidate's rows are refused.
    ASSERT_TRUE(conn.exec("CREATE TRIGGER refuse_fast BEFORE INSERT ON fusion_benchmarks "
                          "WHEN NEW.run_id LIKE '%-local-fast' BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  }
  auto got = run(R"({"run_id":"F","candidates":["local-main","local-fast"],"suite":"local-fusion-smoke",)"
                 R"("dry_run":false})",
                 true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "disk full");
  // The two local-main rows stay: a later candidate's failure does not undo them.
  EXPECT_EQ(f.stored().size(), 2u);
  const auto events = f.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(testing::member(events.back(), "message"), "candidate local-fast: disk full");
  EXPECT_FALSE(f.runs->active());
}

}  // namespace
}  // namespace tq
