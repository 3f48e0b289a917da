#pragma once

// The receipt "run.json" of a remote run, beside its plan: the only local handle on the run.
// It holds the per-run token, so it is written owner-only and handed out only to the window.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"
#include "training/plan.h"

namespace tq::remote_training {

struct RemoteTrainingRun {
  std::string schema_version;
  std::string run_id;
  std::string plan_path;
  std::string status_url;
  std::string events_url;
  std::string run_token;
  std::int64_t next_after = -1;
  std::string run_manifest_path;
};
TQ_JSON_RECORD(RemoteTrainingRun, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(plan_path),
               TQ_JSON_FIELD(status_url), TQ_JSON_FIELD(events_url), TQ_JSON_FIELD(run_token),
               TQ_JSON_FIELD(next_after), TQ_JSON_FIELD(run_manifest_path))

inline constexpr std::string_view kRunSchema = "tarnquiver.remote_training.run.v1";

Result<RemoteTrainingRun> persist_run(const RemoteTrainingPlan& plan, const json::Value& reply);
Result<RemoteTrainingRun> read_run(std::string_view path);
// The receipt for the window, token included (keys sorted).
json::Value run_value(const RemoteTrainingRun& run);
// The receipt for an HTTP or MCP caller: the token never leaves the window.
json::Value run_value_without_token(const RemoteTrainingRun& run);

}  // namespace tq::remote_training
