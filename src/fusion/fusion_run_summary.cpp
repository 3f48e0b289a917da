/*
 * Folds a flat list of stored benchmark rows into a report by run and, within a run, by mode.
 * fusion_benchmark_run_summary reads the rows, summarize_runs groups them by run id, fold_run
 * groups one run's rows by mode, and fold_mode does the averaging for a mode. The groups hold
 * pointers into the vector of rows, so it must stay alive and unchanged until the summary is
 * built.
 */
#include "fusion/fusion_run_summary.h"

#include <algorithm>
#include <map>

#include "fusion/fusion_results.h"
#include "store/db.h"

namespace tq::fusion {

namespace {

constexpr std::uint32_t kDefaultRunSummaryLimit = 500;

using Rows = std::vector<const db::FusionBenchmarkRow*>;

// rows must not be empty, since the sidekick averages divide by the count; fold_run meets this by
// creating a group only when it pushes a row into it.
FusionBenchmarkRunModeSummary fold_mode(const std::string& mode, const Rows& rows) {
  FusionBenchmarkRunModeSummary m;
  m.mode = mode;
  Mean score, elapsed, total, mem;
  std::uint64_t sidekick_runs = 0, sidekick_tool_calls = 0;
  for (const auto* row : rows) {
    ++m.rows;
    // A status other than these three adds to rows alone, so the three counts may sum to less than
    // rows.
    if (row->status == "ok") ++m.ok_rows;
    if (row->status == "error") ++m.error_rows;
    if (row->status == "skipped") ++m.skipped_rows;
    if (row->gateway_used) {
      ++m.gateway_rows;
    } else {
      ++m.local_rows;
    }
    score.add(row->score);
    elapsed.add(row->elapsed_ms);
    total.add(total_tokens(*row));
    mem.add(row->local_mem_gb);
    sidekick_runs += row->sidekick_runs;
    sidekick_tool_calls += row->sidekick_tool_calls;
  }
  m.avg_score = score.value();
  m.avg_elapsed_ms = elapsed.value();
  m.avg_total_tokens = total.value();
  m.avg_sidekick_runs = static_cast<double>(sidekick_runs) / static_cast<double>(m.rows);
  m.avg_sidekick_tool_calls = static_cast<double>(sidekick_tool_calls) / static_cast<double>(m.rows);
  m.avg_local_mem_gb = mem.value();
  return m;
}

FusionBenchmarkRunSummaryRow fold_run(const std::string& run_id, const Rows& rows) {
  FusionBenchmarkRunSummaryRow run;
  run.run_id = run_id;
  std::map<std::string, Rows> modes;
  Mean score;
  for (const auto* row : rows) {
    modes[row->mode].push_back(row);
    ++run.rows;
    if (row->status == "ok") ++run.ok_rows;
    if (row->status == "error") ++run.error_rows;
    if (row->status == "skipped") ++run.skipped_rows;
    score.add(row->score);
  }
  run.avg_score = score.value();
  for (const auto& [mode, members] : modes) run.modes.push_back(fold_mode(mode, members));
  // Scored modes first, highest mean first; ties and unscored modes keep ascending mode order.
  std::stable_sort(run.modes.begin(), run.modes.end(), [](const auto& a, const auto& b) {
    // With means b 0.9, a none, c 0.9 and d 0.4 the order becomes b, c, d, a.
    if (!a.avg_score || !b.avg_score) return a.avg_score.has_value() && !b.avg_score.has_value();
    return *a.avg_score > *b.avg_score;
  });
  // After the sort the front has a score if any mode has one, so a run without scores gets no best
  // mode; on a tie, the mode name lower in byte order wins.
  if (!run.modes.empty() && run.modes.front().avg_score) run.best_mode = run.modes.front().mode;
  return run;
}

}  // namespace

FusionBenchmarkRunSummary summarize_runs(const std::vector<db::FusionBenchmarkRow>& rows) {
  // Descending byte order: a run id that is a prefix of another comes after it.
  std::map<std::string, Rows, std::greater<>> runs;
  for (const auto& row : rows) runs[row.run_id].push_back(&row);
  FusionBenchmarkRunSummary summary;
  for (const auto& [run_id, members] : runs) summary.runs.push_back(fold_run(run_id, members));
  return summary;
}

}  // namespace tq::fusion

namespace tq::commands {

Result<fusion::FusionBenchmarkRunSummary> fusion_benchmark_run_summary(Db& db, std::optional<std::uint32_t> limit) {
  // The limit counts rows, not runs, so the oldest run reached may be folded from just part of its
  // rows.
  auto rows = TQ_TRY(db.list_fusion_benchmarks(limit.value_or(fusion::kDefaultRunSummaryLimit)));
  return fusion::summarize_runs(rows);
}

}  // namespace tq::commands
