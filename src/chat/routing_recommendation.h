#pragma once

// The route recommendation: route signals gathered from residency, the sign-in state and the
// stored chat runs and benchmark rows, the route policy's decision over them, and the recorded
// decisions.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"
#include "store/records.h"

namespace tq {
class Db;
}

namespace tq::routing {

// What the routing code reads of one residency slot.
struct SlotInfo {
  std::uint32_t id = 0;
  std::optional<std::string> model_id;
  std::string state;  // "stopped", "loading", "running" or "error"
  float mem_gb = 0;
};

// The residency snapshot's slots in slot order. Residency installs its source at start-up;
// until then there are no slots.
using SlotSource = std::function<std::vector<SlotInfo>(const shell::AppHandle&)>;
void set_slot_source(SlotSource source);
std::vector<SlotInfo> slot_snapshot(const shell::AppHandle& app);

// Whether sign-in credentials resolve; replaceable for tests.
using GatewayProbe = std::function<bool()>;
void set_gateway_probe(GatewayProbe probe);
bool gateway_ready();

// The counters of the recent chat runs behind a recommendation.
struct RouteTelemetry {
  std::optional<double> avg_local_elapsed_ms;
  std::optional<double> avg_local_tool_calls;
  std::optional<double> avg_sidekick_elapsed_ms;
  std::uint64_t compacted_rows = 0;
  std::optional<double> local_error_rate;
  std::uint64_t local_rows = 0;
  std::uint64_t local_tool_depth_rows = 0;
  std::uint64_t local_tool_rows = 0;
  std::uint64_t session_compacted_rows = 0;
  std::optional<std::string> session_last_compaction_reason;
  std::uint64_t sidekick_benchmark_rows = 0;
  std::optional<double> sidekick_benchmark_score;
  std::uint64_t sidekick_rows = 0;

  double error_weight_total = 0;
  bool local_unhealthy = false;
  bool tool_depth_high = false;
  bool session_compaction = false;
};

// The signals of the stored rows: recent runs newest first, the session's runs (when a session
// was given) newest first, and the newest benchmark rows.
RouteTelemetry route_telemetry_from_rows(const std::vector<db::ChatRunRow>& recent,
                                         const std::optional<std::vector<db::ChatRunRow>>& session,
                                         const std::vector<db::FusionBenchmarkRow>& benchmarks);

// Reads the rows (60 recent, 20 of the session, 40 benchmark rows); a failed read of the recent
// rows leaves every row-based signal empty, other failed reads count as no rows.
RouteTelemetry chat_route_signals(Db* db, const std::optional<std::string>& session_id);

json::Value route_metrics_json(const RouteTelemetry& t);

}  // namespace tq::routing

namespace tq {

struct FusionRouteRecommendationRequest {
  std::string prompt;
  std::optional<std::string> current_route;
  std::optional<std::uint32_t> active_slot_id;
  std::optional<std::string> session_id;
};
TQ_JSON_RECORD(FusionRouteRecommendationRequest,
               TQ_JSON_FIELD(prompt),
               TQ_JSON_FIELD(current_route),
               TQ_JSON_FIELD(active_slot_id),
               TQ_JSON_FIELD(session_id))

struct FusionRouteRecommendation {
  std::string schema_version = "tarnquiver.fusion_route_recommendation.v1";
  std::string route;
  bool use_sidekick = false;
  bool escalate_gateway = false;
  bool upgrade_sidekick = false;
  std::string reason;
  std::string policy_class;
  json::Value signals = json::Value::object();
  std::optional<std::string> main_model;
  std::optional<std::string> sidekick_model;
  std::optional<std::string> gateway_model;
  bool local_ready = false;
  bool sidekick_ready = false;
  bool gateway_ready = false;
};
TQ_JSON_RECORD(FusionRouteRecommendation,
               TQ_JSON_FIELD(schema_version),
               TQ_JSON_FIELD(route),
               TQ_JSON_FIELD(use_sidekick),
               TQ_JSON_FIELD(escalate_gateway),
               TQ_JSON_FIELD(upgrade_sidekick),
               TQ_JSON_FIELD(reason),
               TQ_JSON_FIELD(policy_class),
               TQ_JSON_FIELD(signals),
               TQ_JSON_FIELD(main_model),
               TQ_JSON_FIELD(sidekick_model),
               TQ_JSON_FIELD(gateway_model),
               TQ_JSON_FIELD(local_ready),
               TQ_JSON_FIELD(sidekick_ready),
               TQ_JSON_FIELD(gateway_ready))

// The model name the gateway route uses.
inline constexpr std::string_view kGatewayModel = "glm-5.2";

}  // namespace tq

namespace tq::commands {

// The recommendation from explicit inputs: the slots, the sign-in state and the store (null
// counts as a failed read). With `persist` the decision is recorded; a failed insert is ignored.
FusionRouteRecommendation fusion_route_recommendation_from(
    const std::vector<routing::SlotInfo>& slots, bool gateway_ready, Db* db,
    const FusionRouteRecommendationRequest& request, bool persist);

FusionRouteRecommendation fusion_route_recommendation_with_persist(
    const shell::AppHandle& app, const FusionRouteRecommendationRequest& request, bool persist);

Result<std::vector<db::FusionRouteDecisionRow>> fusion_route_decisions(
    Db& db, std::optional<std::uint32_t> limit);

// The recorded prompt: the trimmed prompt, or its first bytes up to a character boundary at or
// before byte 240 followed by "...".
std::string prompt_excerpt(std::string_view trimmed_prompt);

}  // namespace tq::commands
