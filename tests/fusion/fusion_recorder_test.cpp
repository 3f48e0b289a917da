// The recorder for outside result rows: its checks in order, the defaults it fills in, the
// values the store could not keep, and what the reader refuses before it runs.
#include <limits>

#include <gtest/gtest.h>

#include "fusion/fusion_recorder.h"
#include "fusion_fixtures.h"
#include "support/checked.h"

namespace tq {
namespace {

// Sends result rows from outside the runner to the recorder and checks what is refused, what is
// filled in and what is stored unchanged. A request can be stopped at two points: the JSON reader,
// which checks presence and type, and the recorder, which checks meaning and range. record()
// passes through both, while the non-finite test fills the struct directly. Accepted rows are read
// back with f.stored().
class FusionRecorder : public ::testing::Test {
 protected:
  Status record(const std::string& request_json) {
    auto req = json::read<RecordFusionBenchmarkRequest>(request_json);
    // The prefix lets a test tell a reader refusal from one made by the recorder.
    if (!req) return fail("reader: " + req.error());
    return commands::record_fusion_benchmark(*f.db, *req);
  }
  testing::FusionApp f;
};

TEST_F(FusionRecorder, ChecksRunInOrderAndWriteNothing) {
  // The early requests are wrong in several fields at once, so the message shows which check comes
  // first: run_id, task_id, mode, model, then split. The large counts fit an unsigned 64-bit
  // integer and pass the reader; 9223372036854775808 is just one above the signed maximum, so the
  // recorder refuses it.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"run_id":"   ","task_id":" ","mode":"x","model":""})", "run_id is required"},
      {R"({"run_id":"r","task_id":"\t","mode":"x","model":""})", "task_id is required"},
      {R"({"run_id":"r","task_id":"t","mode":"Main-only","model":""})", "unknown Fusion benchmark mode: Main-only"},
      {R"({"run_id":"r","task_id":"t","mode":"sidekick-routing","model":" ","split":"x"})", "model is required"},
      {R"({"run_id":"r","task_id":"t","mode":"main-only","model":"m","split":"Holdout"})",
       "unknown eval split: Holdout (expected train, dev, holdout, or none)"},
      // The store keeps signed 64-bit integers: a larger count would read back negative.
      {R"({"run_id":"r","task_id":"t","mode":"main-only","model":"m","elapsed_ms":9223372036854775808})",
       "elapsed_ms is out of range: 9223372036854775808 (at most 9223372036854775807)"},
      {R"({"run_id":"r","task_id":"t","mode":"main-only","model":"m","sidekick_runs":18446744073709551615})",
       "sidekick_runs is out of range: 18446744073709551615 (at most 9223372036854775807)"},
      {R"({"run_id":"r","task_id":"t","mode":"main-only","model":"m","elapsed_ms":-5})",
       "reader: invalid value: integer `-5`, expected u64"},
      {R"({"run_id":"r","task_id":"t","mode":"main-only","model":"m","elapsed_ms":1.5})",
       "reader: invalid type: floating point `1.5`, expected u64"},
      {R"({"run_id":"r","task_id":"t","mode":"main-only"})", "reader: missing field `model`"},
  };
  for (const auto& [request, want] : cases) {
    SCOPED_TRACE(request);
    auto got = record(request);
    ASSERT_FALSE(got);
    // Reader messages carry a position, which is not what this test is about.
    EXPECT_EQ(got.error().substr(0, got.error().find(" at line ")), want);
  }
  EXPECT_TRUE(f.stored().empty());
}

TEST_F(FusionRecorder, NonFiniteNumbersNeverReachTheStore) {
  // JSON has no infinity or NaN, so the struct is filled by hand. One field is bad in each pass,
  // and the error must name that field.
  for (const char* key : {"local_mem_gb", "score", "cost_usd"}) {
    RecordFusionBenchmarkRequest r;
    r.run_id = "r";
    r.task_id = "t";
    r.mode = "main-only";
    r.model = "m";
    const double bad = std::numeric_limits<double>::infinity();
    if (std::string(key) == "local_mem_gb") r.local_mem_gb = bad;
    if (std::string(key) == "score") r.score = std::numeric_limits<double>::quiet_NaN();
    if (std::string(key) == "cost_usd") r.cost_usd = -bad;
    EXPECT_EQ(testing::error_of(commands::record_fusion_benchmark(*f.db, r)), std::string(key) + " must be a finite number");
  }
  EXPECT_TRUE(f.stored().empty());
}

TEST_F(FusionRecorder, DefaultsAndValuesAsReceived) {
  // Surrounding spaces are kept in the stored values, although a value of blanks alone is refused.
  // The unknown key "extra" is ignored.
  ASSERT_TRUE(record(R"({"run_id":" r ","task_id":" t ","mode":"candidate-local-fast","model":" m ","extra":[1]})"));
  auto row = f.stored().at(0);
  EXPECT_EQ(row.run_id, " r ");
  EXPECT_EQ(row.task_id, " t ");
  EXPECT_EQ(row.model, " m ");
  EXPECT_EQ(row.runtime_backend, "external");
  EXPECT_EQ(row.status, "ok");
  EXPECT_EQ(row.split, "none");
  EXPECT_EQ(row.sidekick_runs, 0u);
  EXPECT_FALSE(row.gateway_used || row.compacted);
  // What was not sent stays empty instead of becoming 0, so a missing measurement differs from a
  // measured zero.
  EXPECT_FALSE(row.capture_run_id || row.elapsed_ms || row.prompt_tokens || row.completion_tokens ||
               row.context_tokens_before || row.local_mem_gb || row.score || row.notes || row.cost_usd ||
               row.cost_basis || row.harness_sha256 || row.split_sha256);

  // The array form carries all 23 values in order.
  ASSERT_TRUE(record(R"(["a","cap","vesk","t","automationbench","m",10,20,30,1,2,true,true,40,1.5,0.25,"done",)"
                     R"("n",0.01,"measured","holdout","h","s"])"));
  // Values are matched by position: the 7th (10) is elapsed_ms, the 11th (2) sidekick_tool_calls,
  // the 16th (0.25) score and the 23rd ("s") split_sha256. Reordering the request's fields would
  // break such callers.
  row = f.stored().at(1);
  EXPECT_EQ(row.capture_run_id, "cap");
  EXPECT_EQ(row.runtime_backend, "vesk");
  EXPECT_EQ(row.elapsed_ms, 10u);
  EXPECT_EQ(row.sidekick_tool_calls, 2u);
  EXPECT_TRUE(row.gateway_used && row.compacted);
  EXPECT_EQ(row.score, 0.25);
  EXPECT_EQ(row.split, "holdout");
  EXPECT_EQ(row.split_sha256, "s");
  // These six values include the four required ones, but a short array is still refused: the
  // defaults of the object form do not apply.
  EXPECT_FALSE(record(R"(["a","cap","vesk","t","automationbench","m"])"));
}

TEST(FusionScore, MainOnlyRowsHaveNoScore) {
  // The statuses and routes tried here make no difference, nor does a gateway flag, a count of 3
  // or an empty output.
  for (auto status : {"ok", "empty_final", "error"}) {
    EXPECT_FALSE(commands::fusion_benchmark_score("judgment-boundary", "main-only", "local", false, 3, status, "x"));
  }
  EXPECT_FALSE(commands::fusion_benchmark_score("t", "main-only", "gateway", true, 0, "error", ""));
}

}  // namespace
}  // namespace tq
