// The route summary and the run summary over small row fixtures, and the limits their
// operations read the store with.

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "fusion/fusion_results.h"
#include "fusion/fusion_run_summary.h"
#include "fusion/report_rows.h"
#include "support/store_fixture.h"

namespace tq {
namespace {

using testing::bench_row;

// Six rows that fall into four groups by route, mode and model. The glm rows stand first and last
// and the small rows are also apart, so grouping cannot rely on equal rows being neighbours.
std::vector<db::FusionBenchmarkRow> route_fixture() {
  auto glm_ok = bench_row("r", "main-only", "glm", true, "ok");
  glm_ok.elapsed_ms = 1000;
  glm_ok.prompt_tokens = 150;
  glm_ok.completion_tokens = 50;
  glm_ok.score = 1.0;
  glm_ok.sidekick_runs = 1;
  auto skipped_a = bench_row("r", "main-only", "small", false, "skipped");
  skipped_a.sidekick_runs = 3;
  skipped_a.compacted = true;
  auto zero_latency = bench_row("r", "main-only", "zero", false, "ok");
  // A measured latency of zero is a value, not an absent one, but no speed can be worked out from
  // it.
  zero_latency.elapsed_ms = 0;
  zero_latency.prompt_tokens = 10;
  zero_latency.completion_tokens = 10;
  // Same speed as the gateway group below: 50 tokens in half a second.
  auto upper_mode = bench_row("r", "A-mode", "m", false, "OK");
  upper_mode.elapsed_ms = 500;
  upper_mode.prompt_tokens = 30;
  upper_mode.completion_tokens = 20;
  auto skipped_b = bench_row("r", "main-only", "small", false, "skipped");
  skipped_b.prompt_tokens = 5;  // no completion: counts in no token mean
  auto glm_error = bench_row("r", "main-only", "glm", true, "error");
  glm_error.elapsed_ms = 3000;
  // Only the prompt count is set, so this row has no total and must stay out of the token means.
  glm_error.prompt_tokens = 100;
  glm_error.score = 0.5;
  return {glm_ok, skipped_a, zero_latency, upper_mode, skipped_b, glm_error};
}

TEST(RouteSummary, GroupsFastestFirstWithTiesAndNullsInKeyOrder) {
  auto summary = fusion::summarize_routes(route_fixture());
  EXPECT_EQ(summary.rows, 6u);
  // A row counts as executed unless its status is skipped: 6 - 2 = 4, with the error row included.
  EXPECT_EQ(summary.executed, 4u);
  EXPECT_EQ(summary.skipped, 2u);
  ASSERT_EQ(summary.groups.size(), 4u);
  std::vector<std::string> order;
  for (const auto& g : summary.groups) order.push_back(g.route + "/" + g.mode + "/" + g.model);
  // The first two groups tie on speed, so the key decides and gateway comes before local. The last
  // two have no speed, so they follow the timed groups and are again put in key order, small
  // before zero.
  EXPECT_EQ(order, (std::vector<std::string>{"gateway/main-only/glm", "local/A-mode/m", "local/main-only/small",
                                             "local/main-only/zero"}));

  const auto& glm = summary.groups[0];
  EXPECT_EQ(glm.rows, 2u);
  EXPECT_EQ(glm.ok_rows, 1u);
  EXPECT_EQ(glm.error_rows, 1u);
  // The failed row's time counts as well: (1000 + 3000) / 2 = 2000.
  EXPECT_EQ(glm.avg_elapsed_ms, 2000.0);
  EXPECT_EQ(glm.avg_total_tokens, 200.0);  // only the row with both counts
  EXPECT_EQ(glm.avg_completion_tokens, 50.0);
  // The error row's score is part of the mean: (1.0 + 0.5) / 2 = 0.75.
  EXPECT_EQ(glm.avg_score, 0.75);
  // One row has one sidekick run and the other none, and unlike missing tokens the zero counts: 1
  // / 2 = 0.5.
  EXPECT_EQ(glm.avg_sidekick_runs, 0.5);
  // The means are 200 tokens in 2000 ms, the same rate as 50 tokens in 500 ms, which is why this
  // group and the next share an index.
  EXPECT_EQ(glm.speed_index, 100.0);
  EXPECT_EQ(glm.gateway_rows, 2u);

  const auto& upper = summary.groups[1];
  EXPECT_EQ(upper.speed_index, 100.0);
  EXPECT_EQ(upper.ok_rows, 0u);  // "OK" is not "ok"
  EXPECT_EQ(upper.executed, 1u);

  EXPECT_EQ(summary.groups[3].avg_elapsed_ms, 0.0);
  // The mean latency above is a real 0.0, while the speed is absent because there is no time to
  // divide by.
  EXPECT_EQ(summary.groups[3].speed_index, std::nullopt);

  // The all-skipped group in the window's key order, absent means as null.
  EXPECT_EQ(json::write(summary.groups[2]),
            R"({"route":"local","mode":"main-only","model":"small","rows":2,"executed":0,"skipped":2,)"
            R"("ok_rows":0,"error_rows":0,"avg_elapsed_ms":null,"avg_total_tokens":null,)"
            R"("avg_completion_tokens":null,"avg_sidekick_runs":1.5,"avg_sidekick_tool_calls":0.0,)"
            R"("gateway_rows":0,"gateway_avoidance_rows":2,"compacted_rows":1,)"
            R"("avg_context_tokens_before":null,"avg_local_mem_gb":null,"avg_score":null,"speed_index":null})");
}

TEST(RouteSummary, StatusWordsAreExact) {
  auto summary = fusion::summarize_routes({bench_row("r", "m", "x", false, "skipped: later"),
                                           bench_row("r", "m", "x", false, "Error"),
                                           bench_row("r", "m", "x", false, "error")});
  ASSERT_EQ(summary.groups.size(), 1u);
  // "skipped: later" is not the exact word, so its row counts as executed; likewise "Error" adds
  // nothing to error_rows, which leaves one.
  EXPECT_EQ(summary.groups[0].skipped, 0u);
  EXPECT_EQ(summary.groups[0].executed, 3u);
  EXPECT_EQ(summary.groups[0].error_rows, 1u);
  EXPECT_EQ(fusion::summarize_routes({}).groups.size(), 0u);
}

// Builds a row that is always local with the model fixed, so that only run, mode, status and score
// vary. An empty score means unscored, which is not the same as 0.0.
db::FusionBenchmarkRow scored(std::string run, std::string mode, std::string status, std::optional<double> score) {
  auto row = bench_row(std::move(run), std::move(mode), "m", false, std::move(status));
  row.score = score;
  return row;
}

TEST(RunSummary, RunsByDescendingIdAndModesByScore) {
  auto summary = fusion::summarize_runs({
      scored("fusion-1-local-main", "b", "ok", 0.0),
      scored("fusion-1-local-main", "a", "ok", std::nullopt),
      scored("custom-9", "main-only", "ok", 1.0),
      scored("fusion-1-local-main", "c", "skipped", 0.0),
      scored("fusion-1", "main-only", "error", std::nullopt),
      scored("fusion-2", "y", "ok", 0.5),
      scored("fusion-1-gateway-glm", "main-only", "ok", std::nullopt),
      scored("fusion-2", "x", "ok", 0.5),
  });
  std::vector<std::string> runs;
  for (const auto& run : summary.runs) runs.push_back(run.run_id);
  // Ids are compared as text in descending order, so fusion-1 comes after the longer ids that
  // begin with it, and custom-9 comes last whatever its number.
  EXPECT_EQ(runs, (std::vector<std::string>{"fusion-2", "fusion-1-local-main", "fusion-1-gateway-glm", "fusion-1",
                                            "custom-9"}));

  const auto& tie = summary.runs[0];
  // Both modes average 0.5 and y was given first, so the name decides the tie, not the input
  // order.
  EXPECT_EQ(tie.best_mode, "x");
  EXPECT_EQ(tie.modes[0].mode, "x");

  // A 0.0 mean outranks no score at all, and a skipped row's score still counts.
  const auto& zero = summary.runs[1];
  EXPECT_EQ(zero.best_mode, "b");
  // Two of the three rows have a score, both 0.0, and the unscored one is left out, so the mean is
  // 0.0 and not null.
  EXPECT_EQ(zero.avg_score, 0.0);
  EXPECT_EQ(zero.skipped_rows, 1u);
  std::vector<std::string> modes;
  for (const auto& m : zero.modes) modes.push_back(m.mode);
  // b and c tie at 0.0 and go by name; a has no score and comes last, although its name would sort
  // first.
  EXPECT_EQ(modes, (std::vector<std::string>{"b", "c", "a"}));

  const auto& unscored = summary.runs[2];
  EXPECT_EQ(unscored.avg_score, std::nullopt);
  EXPECT_EQ(unscored.best_mode, std::nullopt);
  // A run without scores has no best mode even when it holds just one. The row counts as local
  // despite the run's id, since the route is read from the row.
  EXPECT_EQ(json::write(unscored),
            R"({"run_id":"fusion-1-gateway-glm","rows":1,"ok_rows":1,"error_rows":0,"skipped_rows":0,)"
            R"("avg_score":null,"best_mode":null,"modes":[{"mode":"main-only","rows":1,"ok_rows":1,)"
            R"("error_rows":0,"skipped_rows":0,"gateway_rows":0,"local_rows":1,"avg_score":null,)"
            R"("avg_elapsed_ms":null,"avg_total_tokens":null,"avg_sidekick_runs":0.0,)"
            R"("avg_sidekick_tool_calls":0.0,"avg_local_mem_gb":null}]})");
}

class ReportLimits : public testing::StoreTest {};

TEST_F(ReportLimits, DefaultsAndBoundsOfEachOperation) {
  // The two-digit padding makes text order agree with insertion order, so fusion-59 is both the
  // newest row and the greatest id.
  for (int i = 0; i < 60; ++i) testing::store_row(*db_, scored(fmt::format("fusion-{:02}", i), "main-only", "ok", 1.0));

  auto listed = commands::fusion_benchmark_results(*db_, std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  // Without a limit the listing stops at 50 of the 60 rows, newest first, whereas both summaries
  // below take in all 60 by default.
  EXPECT_EQ(listed->size(), 50u);
  EXPECT_EQ(listed->front().run_id, "fusion-59");
  EXPECT_EQ(commands::fusion_benchmark_results(*db_, 3)->size(), 3u);

  auto routes = commands::fusion_benchmark_summary(*db_, std::nullopt);
  ASSERT_TRUE(routes) << routes.error();
  EXPECT_EQ(routes->rows, 60u);

  // A limit of 0 neither gives an empty summary nor lifts the limit; it acts as 1, so only the
  // newest row is summarised.
  auto newest = commands::fusion_benchmark_run_summary(*db_, 0);
  ASSERT_TRUE(newest) << newest.error();
  ASSERT_EQ(newest->runs.size(), 1u);
  EXPECT_EQ(newest->runs[0].run_id, "fusion-59");
  EXPECT_EQ(newest->runs[0].modes.size(), 1u);
  EXPECT_EQ(commands::fusion_benchmark_run_summary(*db_, std::nullopt)->runs.size(), 60u);
}

}  // namespace
}  // namespace tq
