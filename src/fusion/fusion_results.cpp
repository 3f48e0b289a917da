/*
 * Reads stored benchmark rows and folds them into one group per route, mode and model.
 * summarize_routes sorts pointers to the rows into an ordered map, fold_group turns each list into
 * counts and means, and the groups are then ordered by speed. The commands at the end choose the
 * default limit, read the store once and return the rows or their summary. Nothing is kept between
 * calls.
 */
#include "fusion/fusion_results.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "store/db.h"

namespace tq::fusion {

namespace {

constexpr std::uint32_t kDefaultResultsLimit = 50;
constexpr std::uint32_t kDefaultSummaryLimit = 500;

FusionBenchmarkSummaryGroup fold_group(const std::string& route, const std::string& mode, const std::string& model,
                                       const std::vector<const db::FusionBenchmarkRow*>& rows) {
  FusionBenchmarkSummaryGroup g;
  g.route = route;
  g.mode = mode;
  g.model = model;
  Mean elapsed, total, completion, context, mem, score;
  std::uint64_t sidekick_runs = 0, sidekick_tool_calls = 0;
  for (const auto* row : rows) {
    ++g.rows;
    // A row with some other status adds to rows and executed but to none of the three status
    // counts, so ok_rows and error_rows need not add up to executed.
    if (row->status == "skipped") ++g.skipped;
    if (row->status == "ok") ++g.ok_rows;
    if (row->status == "error") ++g.error_rows;
    elapsed.add(row->elapsed_ms);
    total.add(total_tokens(*row));
    completion.add(row->completion_tokens);
    context.add(row->context_tokens_before);
    mem.add(row->local_mem_gb);
    score.add(row->score);
    sidekick_runs += row->sidekick_runs;
    sidekick_tool_calls += row->sidekick_tool_calls;
    if (row->gateway_used) {
      ++g.gateway_rows;
    } else {
      ++g.gateway_avoidance_rows;
    }
    if (row->compacted) ++g.compacted_rows;
  }
  g.executed = g.rows - g.skipped;
  g.avg_elapsed_ms = elapsed.value();
  g.avg_total_tokens = total.value();
  g.avg_completion_tokens = completion.value();
  // Divides by all rows of the group, skipped ones included: 4 runs over 3 rows give 1.33 even if
  // one was skipped. The count is at least 1, because a group comes into being only when a row is
  // put in it.
  g.avg_sidekick_runs = static_cast<double>(sidekick_runs) / static_cast<double>(g.rows);
  g.avg_sidekick_tool_calls = static_cast<double>(sidekick_tool_calls) / static_cast<double>(g.rows);
  g.avg_context_tokens_before = context.value();
  g.avg_local_mem_gb = mem.value();
  g.avg_score = score.value();
  // Tokens per second from the two means: 300 tokens and 2000 ms give 150. The means may rest on
  // different rows, since each leaves out the rows that lack its value. A zero time gives no
  // index, which avoids a division by zero.
  if (g.avg_elapsed_ms && *g.avg_elapsed_ms > 0 && g.avg_total_tokens) {
    const double seconds = *g.avg_elapsed_ms / 1000.0;
    g.speed_index = *g.avg_total_tokens / seconds;
  }
  return g;
}

}  // namespace

std::optional<std::uint64_t> total_tokens(const db::FusionBenchmarkRow& row) {
  if (!row.prompt_tokens || !row.completion_tokens) return std::nullopt;
  return *row.prompt_tokens + *row.completion_tokens;
}

FusionBenchmarkSummary summarize_routes(const std::vector<db::FusionBenchmarkRow>& rows) {
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, std::vector<const db::FusionBenchmarkRow*>> groups;
  for (const auto& row : rows) {
    // The pointers refer to the caller's vector, which stays unchanged until the fold is done.
    groups[Key{row.gateway_used ? "gateway" : "local", row.mode, row.model}].push_back(&row);
  }
  FusionBenchmarkSummary summary;
  summary.rows = rows.size();
  for (const auto& [key, members] : groups) {
    auto group = fold_group(std::get<0>(key), std::get<1>(key), std::get<2>(key), members);
    summary.executed += group.executed;
    summary.skipped += group.skipped;
    summary.groups.push_back(std::move(group));
  }
  // Groups without a speed index go last; ties keep the key order above.
  std::stable_sort(summary.groups.begin(), summary.groups.end(), [](const auto& a, const auto& b) {
    // Two groups without an index compare as equal, which the sort needs for a consistent order;
    // the values are read only once both are known to exist.
    if (!a.speed_index || !b.speed_index) return a.speed_index.has_value() && !b.speed_index.has_value();
    return *a.speed_index > *b.speed_index;
  });
  return summary;
}

}  // namespace tq::fusion

namespace tq::commands {

Result<std::vector<db::FusionBenchmarkRow>> fusion_benchmark_results(Db& db, std::optional<std::uint32_t> limit) {
  return db.list_fusion_benchmarks(limit.value_or(fusion::kDefaultResultsLimit));
}

Result<fusion::FusionBenchmarkSummary> fusion_benchmark_summary(Db& db, std::optional<std::uint32_t> limit) {
  auto rows = TQ_TRY(db.list_fusion_benchmarks(limit.value_or(fusion::kDefaultSummaryLimit)));
  return fusion::summarize_routes(rows);
}

}  // namespace tq::commands
