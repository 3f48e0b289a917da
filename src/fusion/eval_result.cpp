/*
 * Turns stored benchmark rows into evaluation records and writes records out as JSON lines. A row
 * is converted on its own, and the line writer keeps the order it is given.
 */
#include "fusion/eval_result.h"

namespace tq::fusion {

std::string eval_result_lines(const std::vector<EvalResultV1>& results) {
  std::string out;
  for (const auto& result : results) {
    out += json::write(result);
    out += '\n';
  }
  return out;
}

}  // namespace tq::fusion

namespace tq::commands {

fusion::EvalResultV1 eval_result_v1(const db::FusionBenchmarkRow& row) {
  std::string status;
  if (row.status == "ok") {
    status = row.score ? "ok" : "unscored";
  } else if (row.status == "skipped") {
    status = "skipped";
  } else {
    status = "error";
  }
  // The score is carried over whatever the status, so an "error" record can still have one. A row
  // without a split is written as "none", and schema_version keeps its default because it is not
  // set here.
  return fusion::EvalResultV1{
      .run_id = row.run_id,
      .capture_run_id = row.capture_run_id,
      .runtime_backend = row.runtime_backend,
      .task_id = row.task_id,
      .split = row.split.value_or("none"),
      .score = row.score,
      .subscores = std::nullopt,
      .status = std::move(status),
      .model = row.model,
      .route = std::string(row.gateway_used ? "gateway" : "local"),
      .cost = {.usd = row.cost_usd, .basis = row.cost_basis},
      .tokens = {.prompt = row.prompt_tokens, .completion = row.completion_tokens},
      .latency_ms = row.elapsed_ms,
      .created_at = row.run_at,
      .provenance = {.harness_sha256 = row.harness_sha256, .split_sha256 = row.split_sha256, .artifact_refs = {}},
      .mode = row.mode,
  };
}

}  // namespace tq::commands
