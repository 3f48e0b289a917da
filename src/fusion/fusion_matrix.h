#pragma once

// A matrix run: several candidates benchmarked one after another under one run id and one
// claim of the benchmark-run slot, with progress events when the caller gives a channel. A live
// matrix whose executed rows were none of them answered fails, naming the candidates that
// answered nothing; its rows stay stored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "fusion/fusion_run.h"
#include "platform/shell.h"

namespace tq {

inline constexpr std::string_view kFusionMatrixRunSchema = "tarnquiver.fusion_benchmark_matrix_run.v1";

struct RunFusionBenchmarkMatrixRequest {
  std::optional<std::string> run_id;
  std::optional<std::string> suite;
  std::optional<std::vector<std::string>> candidates;
  std::optional<std::vector<std::string>> modes;
  std::optional<std::vector<std::string>> task_ids;
  std::optional<bool> dry_run;
  std::optional<bool> record_skips;
};
TQ_JSON_RECORD(RunFusionBenchmarkMatrixRequest, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(suite),
               TQ_JSON_FIELD(candidates), TQ_JSON_FIELD(modes), TQ_JSON_FIELD(task_ids), TQ_JSON_FIELD(dry_run),
               TQ_JSON_FIELD(record_skips))

struct FusionBenchmarkCandidateRun {
  std::string candidate;
  FusionBenchmarkRun run;
};
TQ_JSON_RECORD(FusionBenchmarkCandidateRun, TQ_JSON_FIELD(candidate), TQ_JSON_FIELD(run))

struct FusionBenchmarkMatrixRun {
  std::string schema_version;
  std::string run_id;
  std::string suite;
  bool dry_run = true;
  std::vector<FusionBenchmarkCandidateRun> candidates;
  std::uint64_t rows = 0;
  std::uint64_t recorded_skips = 0;
};
TQ_JSON_RECORD(FusionBenchmarkMatrixRun, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(suite),
               TQ_JSON_FIELD(dry_run), TQ_JSON_FIELD(candidates), TQ_JSON_FIELD(rows),
               TQ_JSON_FIELD(recorded_skips))

namespace commands {

// With a channel: the live run, which checks the suite first, sends the events and averages
// the stored scores of its candidate runs at the end.
Result<FusionBenchmarkMatrixRun> run_fusion_benchmark_matrix_impl(const fusion::RunContext& ctx,
                                                                  RunFusionBenchmarkMatrixRequest request,
                                                                  std::optional<shell::Channel> on_event);
Result<FusionBenchmarkMatrixRun> run_fusion_benchmark_matrix(const shell::AppHandle& app,
                                                             RunFusionBenchmarkMatrixRequest request);
Result<FusionBenchmarkMatrixRun> run_fusion_benchmark_matrix_live(const shell::AppHandle& app,
                                                                  RunFusionBenchmarkMatrixRequest request,
                                                                  shell::Channel on_event);

}  // namespace commands

}  // namespace tq
