#pragma once

// The run summary: the newest stored benchmark rows folded into one entry per run id and, inside
// each run, one entry per mode, best-scoring mode first and the newest-looking run id first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "store/records.h"

namespace tq {
class Db;
}

namespace tq::fusion {

struct FusionBenchmarkRunModeSummary {
  std::string mode;
  std::uint64_t rows = 0;
  std::uint64_t ok_rows = 0;
  std::uint64_t error_rows = 0;
  std::uint64_t skipped_rows = 0;
  std::uint64_t gateway_rows = 0;
  std::uint64_t local_rows = 0;
  std::optional<double> avg_score;
  std::optional<double> avg_elapsed_ms;
  std::optional<double> avg_total_tokens;
  double avg_sidekick_runs = 0;
  double avg_sidekick_tool_calls = 0;
  std::optional<double> avg_local_mem_gb;
};
TQ_JSON_RECORD(FusionBenchmarkRunModeSummary, TQ_JSON_FIELD(mode), TQ_JSON_FIELD(rows), TQ_JSON_FIELD(ok_rows),
               TQ_JSON_FIELD(error_rows), TQ_JSON_FIELD(skipped_rows), TQ_JSON_FIELD(gateway_rows),
               TQ_JSON_FIELD(local_rows), TQ_JSON_FIELD(avg_score), TQ_JSON_FIELD(avg_elapsed_ms),
               TQ_JSON_FIELD(avg_total_tokens), TQ_JSON_FIELD(avg_sidekick_runs),
               TQ_JSON_FIELD(avg_sidekick_tool_calls), TQ_JSON_FIELD(avg_local_mem_gb))

struct FusionBenchmarkRunSummaryRow {
  std::string run_id;
  std::uint64_t rows = 0;
  std::uint64_t ok_rows = 0;
  std::uint64_t error_rows = 0;
  std::uint64_t skipped_rows = 0;
  std::optional<double> avg_score;
  std::optional<std::string> best_mode;
  std::vector<FusionBenchmarkRunModeSummary> modes;
};
TQ_JSON_RECORD(FusionBenchmarkRunSummaryRow, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(rows), TQ_JSON_FIELD(ok_rows),
               TQ_JSON_FIELD(error_rows), TQ_JSON_FIELD(skipped_rows), TQ_JSON_FIELD(avg_score),
               TQ_JSON_FIELD(best_mode), TQ_JSON_FIELD(modes))

struct FusionBenchmarkRunSummary {
  std::string schema_version{"tarnquiver.fusion_benchmark_run_summary.v1"};
  std::vector<FusionBenchmarkRunSummaryRow> runs;
};
TQ_JSON_RECORD(FusionBenchmarkRunSummary, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(runs))

// Rows newest first, as the store gives them.
FusionBenchmarkRunSummary summarize_runs(const std::vector<db::FusionBenchmarkRow>& rows);

}  // namespace tq::fusion

namespace tq::commands {

// The run summary over the newest rows up to `limit` (500 when absent).
Result<fusion::FusionBenchmarkRunSummary> fusion_benchmark_run_summary(Db& db, std::optional<std::uint32_t> limit);

}  // namespace tq::commands
