#pragma once

// The stored benchmark rows as they are, and their route summary: one group per (route, mode,
// model) with counts and means, fastest first. Pure folds over the rows; the operations read the
// store once and fold what it gave.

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

struct FusionBenchmarkSummaryGroup {
  std::string route;
  std::string mode;
  std::string model;
  std::uint64_t rows = 0;
  std::uint64_t executed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t ok_rows = 0;
  std::uint64_t error_rows = 0;
  std::optional<double> avg_elapsed_ms;
  std::optional<double> avg_total_tokens;
  std::optional<double> avg_completion_tokens;
  double avg_sidekick_runs = 0;
  double avg_sidekick_tool_calls = 0;
  std::uint64_t gateway_rows = 0;
  std::uint64_t gateway_avoidance_rows = 0;
  std::uint64_t compacted_rows = 0;
  std::optional<double> avg_context_tokens_before;
  std::optional<double> avg_local_mem_gb;
  std::optional<double> avg_score;
  std::optional<double> speed_index;
};
TQ_JSON_RECORD(FusionBenchmarkSummaryGroup, TQ_JSON_FIELD(route), TQ_JSON_FIELD(mode), TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(rows), TQ_JSON_FIELD(executed), TQ_JSON_FIELD(skipped), TQ_JSON_FIELD(ok_rows),
               TQ_JSON_FIELD(error_rows), TQ_JSON_FIELD(avg_elapsed_ms), TQ_JSON_FIELD(avg_total_tokens),
               TQ_JSON_FIELD(avg_completion_tokens), TQ_JSON_FIELD(avg_sidekick_runs),
               TQ_JSON_FIELD(avg_sidekick_tool_calls), TQ_JSON_FIELD(gateway_rows),
               TQ_JSON_FIELD(gateway_avoidance_rows), TQ_JSON_FIELD(compacted_rows),
               TQ_JSON_FIELD(avg_context_tokens_before), TQ_JSON_FIELD(avg_local_mem_gb), TQ_JSON_FIELD(avg_score),
               TQ_JSON_FIELD(speed_index))

struct FusionBenchmarkSummary {
  std::string schema_version{"tarnquiver.fusion_benchmark_summary.v1"};
  std::uint64_t rows = 0;
  std::uint64_t executed = 0;
  std::uint64_t skipped = 0;
  std::vector<FusionBenchmarkSummaryGroup> groups;
};
TQ_JSON_RECORD(FusionBenchmarkSummary, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(rows),
               TQ_JSON_FIELD(executed), TQ_JSON_FIELD(skipped), TQ_JSON_FIELD(groups))

// Rows newest first, as the store gives them.
FusionBenchmarkSummary summarize_routes(const std::vector<db::FusionBenchmarkRow>& rows);

// A mean built in row order with plain doubles: absent values are not counted, and with none
// present there is no mean.
class Mean {
 public:
  void add(double value) {
    sum_ += value;
    ++count_;
  }
  template <class T>
  void add(const std::optional<T>& value) {
    if (value) add(static_cast<double>(*value));
  }
  std::optional<double> value() const {
    if (count_ == 0) return std::nullopt;
    return sum_ / static_cast<double>(count_);
  }

 private:
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

// prompt + completion as an integer sum, only when both are present.
std::optional<std::uint64_t> total_tokens(const db::FusionBenchmarkRow& row);

}  // namespace tq::fusion

namespace tq::commands {

// The newest rows up to `limit` (50 when absent; the store takes 0 as 1 and caps at 500).
Result<std::vector<db::FusionBenchmarkRow>> fusion_benchmark_results(Db& db, std::optional<std::uint32_t> limit);
// The route summary over the newest rows up to `limit` (500 when absent).
Result<fusion::FusionBenchmarkSummary> fusion_benchmark_summary(Db& db, std::optional<std::uint32_t> limit);

}  // namespace tq::commands
