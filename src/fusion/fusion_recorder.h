#pragma once

// The scorer the live runner asks for every row, and the recorder for result rows produced
// outside the desktop's own runner (an outside AutomationBench run, an agent over MCP).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq {

class Db;

struct RecordFusionBenchmarkRequest {
  std::string run_id;
  std::optional<std::string> capture_run_id;
  std::optional<std::string> runtime_backend;
  std::string task_id;
  std::string mode;
  std::string model;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> sidekick_runs;
  std::optional<std::uint64_t> sidekick_tool_calls;
  std::optional<bool> gateway_used;
  std::optional<bool> compacted;
  std::optional<std::uint64_t> context_tokens_before;
  std::optional<double> local_mem_gb;
  std::optional<double> score;
  std::optional<std::string> status;
  std::optional<std::string> notes;
  std::optional<double> cost_usd;
  std::optional<std::string> cost_basis;
  std::optional<std::string> split;
  std::optional<std::string> harness_sha256;
  std::optional<std::string> split_sha256;
};
TQ_JSON_RECORD(RecordFusionBenchmarkRequest, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(capture_run_id),
               TQ_JSON_FIELD(runtime_backend), TQ_JSON_FIELD(task_id), TQ_JSON_FIELD(mode), TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(elapsed_ms), TQ_JSON_FIELD(prompt_tokens), TQ_JSON_FIELD(completion_tokens),
               TQ_JSON_FIELD(sidekick_runs), TQ_JSON_FIELD(sidekick_tool_calls), TQ_JSON_FIELD(gateway_used),
               TQ_JSON_FIELD(compacted), TQ_JSON_FIELD(context_tokens_before), TQ_JSON_FIELD(local_mem_gb),
               TQ_JSON_FIELD(score), TQ_JSON_FIELD(status), TQ_JSON_FIELD(notes), TQ_JSON_FIELD(cost_usd),
               TQ_JSON_FIELD(cost_basis), TQ_JSON_FIELD(split), TQ_JSON_FIELD(harness_sha256),
               TQ_JSON_FIELD(split_sha256))

namespace fusion {
// Whether the recorder takes rows of this mode (the catalogue's "main-only" and eight names
// used by outside producers); exact bytes.
bool accepted_mode(std::string_view mode);
}  // namespace fusion

namespace commands {

// The automatic score of one row: none for "main-only", the only mode the runner runs.
std::optional<double> fusion_benchmark_score(std::string_view task_id, std::string_view mode, std::string_view route,
                                             bool sidekick, std::uint64_t sidekick_runs, std::string_view status,
                                             std::string_view text);

// Checks the row, fills in its defaults and stores it; nothing is written on failure.
Status record_fusion_benchmark(Db& db, RecordFusionBenchmarkRequest request);

}  // namespace commands

}  // namespace tq
