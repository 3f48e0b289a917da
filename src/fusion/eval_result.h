#pragma once

// The evaluation-result record "tarnquiver.eval_result.v1": one JSON line per evaluated example.
// Fusion builds it from stored benchmark rows; training writes lines of the same schema for its
// lineage. A writer that needs more keys inside `provenance` adds optional fields there, marked
// `omitted_when_absent()`, so the lines built from benchmark rows stay as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "store/records.h"

namespace tq::fusion {

inline constexpr std::string_view kEvalResultSchema = "tarnquiver.eval_result.v1";

struct EvalResultCost {
  std::optional<double> usd;
  std::optional<std::string> basis;
};
TQ_JSON_RECORD(EvalResultCost, TQ_JSON_FIELD(usd), TQ_JSON_FIELD(basis))

struct EvalResultTokens {
  std::optional<std::uint64_t> prompt;
  std::optional<std::uint64_t> completion;
};
TQ_JSON_RECORD(EvalResultTokens, TQ_JSON_FIELD(prompt), TQ_JSON_FIELD(completion))

struct EvalResultProvenance {
  std::optional<std::string> harness_sha256;
  std::optional<std::string> split_sha256;
  std::vector<std::string> artifact_refs;
};
TQ_JSON_RECORD(EvalResultProvenance, TQ_JSON_FIELD(harness_sha256), TQ_JSON_FIELD(split_sha256),
               TQ_JSON_FIELD(artifact_refs))

struct EvalResultV1 {
  std::string schema_version{kEvalResultSchema};
  std::string run_id;
  std::optional<std::string> capture_run_id;
  std::optional<std::string> runtime_backend;
  std::string task_id;
  std::string split;
  std::optional<double> score;
  std::optional<json::Value> subscores;  // an object of names to numbers
  std::string status;                    // "ok", "unscored", "skipped" or "error"
  std::optional<std::string> model;
  std::optional<std::string> route;
  EvalResultCost cost;
  EvalResultTokens tokens;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> created_at;
  EvalResultProvenance provenance;
  std::optional<std::string> mode;
};
TQ_JSON_RECORD(EvalResultV1, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(capture_run_id),
               TQ_JSON_FIELD(runtime_backend), TQ_JSON_FIELD(task_id), TQ_JSON_FIELD(split), TQ_JSON_FIELD(score),
               TQ_JSON_FIELD(subscores), TQ_JSON_FIELD(status), TQ_JSON_FIELD(model), TQ_JSON_FIELD(route),
               TQ_JSON_FIELD(cost), TQ_JSON_FIELD(tokens), TQ_JSON_FIELD(latency_ms), TQ_JSON_FIELD(created_at),
               TQ_JSON_FIELD(provenance), TQ_JSON_FIELD(mode))

// The compact line of each record, each followed by one line feed; no records give no bytes.
std::string eval_result_lines(const std::vector<EvalResultV1>& results);

}  // namespace tq::fusion

namespace tq::commands {

// The record of one stored benchmark row. The status compares the row's status exactly: "ok"
// with a score stays "ok", "ok" without one is "unscored", "skipped" stays, anything else is
// "error".
fusion::EvalResultV1 eval_result_v1(const db::FusionBenchmarkRow& row);

}  // namespace tq::commands
