// The route recommendation: signals from the stored rows, the policy's decision, the record and
// its recorded row.

#include "chat/routing_recommendation.h"

#include <mutex>

#include "chat/route_policy.h"
#include "core/text.h"
#include "models/creds.h"
#include "store/db.h"

namespace tq::routing {

namespace {

constexpr std::uint32_t kRecentRows = 60;
constexpr std::uint32_t kSessionRows = 20;
constexpr std::uint32_t kBenchmarkRows = 40;
constexpr double kDecay = 0.9;
constexpr double kUnhealthyRate = 0.35;
constexpr std::size_t kUnhealthyMinRows = 4;  // more than this many local rows are needed
constexpr std::size_t kLongPromptBytes = 16000;

struct Hooks {
  std::mutex mutex;  // guards both hooks
  SlotSource slots;
  GatewayProbe gateway;
};

Hooks& hooks() {
  static auto* h = new Hooks();  // never destroyed: commands may run at exit
  return *h;
}

// Empty input gives no value instead of 0, so "nothing measured" reaches the metrics as null.
std::optional<double> mean(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

json::Value opt_number(const std::optional<double>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// A run stopped at the tool limit counts as deep whatever its call count.
bool deep_tool_row(const db::ChatRunRow& row) {
  return row.tool_calls > 2 || row.status == "tool_limit";
}

}  // namespace

void set_slot_source(SlotSource source) {
  std::lock_guard lock(hooks().mutex);
  hooks().slots = std::move(source);
}

std::vector<SlotInfo> slot_snapshot(const shell::AppHandle& app) {
  // The hook is copied under the lock and called after it is released: a slow source then blocks
  // no other caller, and one that calls set_slot_source does not deadlock on the mutex.
  // gateway_ready works the same way.
  SlotSource source;
  {
    std::lock_guard lock(hooks().mutex);
    source = hooks().slots;
  }
  return source ? source(app) : std::vector<SlotInfo>{};
}

void set_gateway_probe(GatewayProbe probe) {
  std::lock_guard lock(hooks().mutex);
  hooks().gateway = std::move(probe);
}

bool gateway_ready() {
  GatewayProbe probe;
  {
    std::lock_guard lock(hooks().mutex);
    probe = hooks().gateway;
  }
  // A registered probe replaces the credential lookup altogether; without one, having credentials
  // is what counts as ready.
  return probe ? probe() : creds::resolve().has_value();
}

// Condenses stored rows into the numbers and flags the policy reads; the database reads are left
// to chat_route_signals. Both lists of runs must come newest first, because the error weights fall
// with position and the first compacted session row is taken as the newest.
RouteTelemetry route_telemetry_from_rows(const std::vector<db::ChatRunRow>& recent,
                                         const std::optional<std::vector<db::ChatRunRow>>& session,
                                         const std::vector<db::FusionBenchmarkRow>& benchmarks) {
  RouteTelemetry t;
  std::vector<const db::ChatRunRow*> local;
  for (const auto& row : recent) {
    if (row.route == "local") local.push_back(&row);
    if (row.compacted) ++t.compacted_rows;
  }
  t.local_rows = local.size();

  std::vector<double> local_elapsed, sidekick_elapsed;
  double weight = 1.0, errors = 0;
  // The newest local row weighs 1 and each older one 0.9 of the row before it, so recent failures
  // count more. With five rows the weights add up to 4.0951: failures in the two newest give 1.9 /
  // 4.0951, about 0.46 and over the 0.35 limit, while failures in the two oldest give 1.3851 /
  // 4.0951, about 0.34 and under it.
  for (const auto* row : local) {
    if (row->elapsed_ms) local_elapsed.push_back(static_cast<double>(*row->elapsed_ms));
    // Sidekick runs are counted only among the local rows, and their time stays in the local
    // average too.
    if (row->sidekick_spawned) {
      ++t.sidekick_rows;
      if (row->elapsed_ms) sidekick_elapsed.push_back(static_cast<double>(*row->elapsed_ms));
    }
    t.error_weight_total += weight;
    if (row->status != "ok") errors += weight;
    weight *= kDecay;
  }
  if (!local.empty()) t.local_error_rate = errors / t.error_weight_total;
  t.avg_local_elapsed_ms = mean(local_elapsed);
  t.avg_sidekick_elapsed_ms = mean(sidekick_elapsed);

  // With a session, only its own local runs say how deep tool use goes: no fallback to the
  // recent rows when it has none.
  std::vector<const db::ChatRunRow*> tool_rows;
  if (session) {
    for (const auto& row : *session) {
      if (row.route == "local") tool_rows.push_back(&row);
    }
  } else {
    tool_rows = local;
  }
  std::vector<double> tool_calls;
  for (const auto* row : tool_rows) {
    tool_calls.push_back(static_cast<double>(row->tool_calls));
    if (deep_tool_row(*row)) ++t.local_tool_depth_rows;
  }
  t.local_tool_rows = tool_rows.size();
  t.avg_local_tool_calls = mean(tool_calls);

  if (session) {
    bool seen_compacted = false;
    for (const auto& row : *session) {
      if (!row.compacted) continue;
      ++t.session_compacted_rows;
      // Only the newest compacted row names the reason; older ones are not consulted.
      if (!seen_compacted) t.session_last_compaction_reason = row.compaction_reason;
      seen_compacted = true;
    }
  }

  std::vector<double> scores;
  for (const auto& row : benchmarks) {
    // A row without a score is left out of the count as well as the mean.
    if (row.mode == "sidekick-parallel" && row.score) scores.push_back(*row.score);
  }
  t.sidekick_benchmark_rows = scores.size();
  t.sidekick_benchmark_score = mean(scores);

  // At least five local rows are needed, so one failure in a short history cannot flag the local
  // route.
  t.local_unhealthy = t.error_weight_total > 0 && t.local_rows > kUnhealthyMinRows &&
                      t.local_error_rate.value_or(0) >= kUnhealthyRate;
  // Two deep rows are enough by themselves. The average catches steady use with fewer: runs of 2,
  // 2 and 4 calls hold one deep row but average 2.67.
  t.tool_depth_high = t.local_tool_depth_rows >= 2 ||
                      (t.local_tool_rows >= 3 && t.avg_local_tool_calls.value_or(0) >= 2.5);
  t.session_compaction = t.session_compacted_rows > 0;
  return t;
}

// Failures are softened, not reported: without a database or the recent rows the result is all
// defaults, which the policy reads as a healthy local model with no compaction.
RouteTelemetry chat_route_signals(Db* db, const std::optional<std::string>& session_id) {
  if (!db) return {};
  auto recent = db->list_chat_runs(kRecentRows);
  if (!recent) return {};
  std::optional<std::vector<db::ChatRunRow>> session;
  if (session_id) {
    auto rows = db->list_chat_runs_for_session(*session_id, kSessionRows);
    // A failed read becomes an empty list and not an absent one; an absent list would make the
    // tool-depth figures fall back to the recent rows, whatever session they belong to.
    session = rows ? std::move(*rows) : std::vector<db::ChatRunRow>{};
  }
  auto benchmarks = db->list_fusion_benchmarks(kBenchmarkRows);
  return route_telemetry_from_rows(
      *recent, session, benchmarks ? *benchmarks : std::vector<db::FusionBenchmarkRow>{});
}

// The keys are written whether or not there is a value, with null for a missing one, so a reader
// can tell "no rows" from a measured zero.
json::Value route_metrics_json(const RouteTelemetry& t) {
  json::Value m = json::Value::object();
  m["avg_local_elapsed_ms"] = opt_number(t.avg_local_elapsed_ms);
  m["avg_local_tool_calls"] = opt_number(t.avg_local_tool_calls);
  m["avg_sidekick_elapsed_ms"] = opt_number(t.avg_sidekick_elapsed_ms);
  m["compacted_rows"] = t.compacted_rows;
  m["local_error_rate"] = opt_number(t.local_error_rate);
  m["local_rows"] = t.local_rows;
  m["local_tool_depth_rows"] = t.local_tool_depth_rows;
  m["local_tool_rows"] = t.local_tool_rows;
  m["session_compacted_rows"] = t.session_compacted_rows;
  m["session_last_compaction_reason"] = t.session_last_compaction_reason
                                            ? json::Value(*t.session_last_compaction_reason)
                                            : json::Value(nullptr);
  m["sidekick_benchmark_rows"] = t.sidekick_benchmark_rows;
  m["sidekick_benchmark_score"] = opt_number(t.sidekick_benchmark_score);
  m["sidekick_rows"] = t.sidekick_rows;
  return m;
}

}  // namespace tq::routing

namespace tq::commands {

namespace {

constexpr std::size_t kExcerptBytes = 240;
constexpr std::uint32_t kDefaultDecisionLimit = 100;

}  // namespace

std::string prompt_excerpt(std::string_view trimmed) {
  // A prompt of exactly 240 bytes is kept whole; the dots are added only when it was longer.
  if (trimmed.size() <= kExcerptBytes) return std::string(trimmed);
  return std::string(text::truncate_bytes(trimmed, kExcerptBytes)) + "...";
}

// Picks the main slot, gathers telemetry, asks the policy, fills the signals and, if asked, stores
// the decision. The Db may be null: the policy then works from default telemetry and nothing is
// recorded.
FusionRouteRecommendation fusion_route_recommendation_from(
    const std::vector<routing::SlotInfo>& slots, bool gateway_ready, Db* db,
    const FusionRouteRecommendationRequest& request, bool persist) {
  const routing::SlotInfo* main = nullptr;
  // A named slot is kept even when it is not running, and local_ready is then false although
  // another slot may be running. The search for a running slot only starts when no id was given or
  // the id is not in the snapshot.
  if (request.active_slot_id) {
    for (const auto& slot : slots) {
      if (slot.id == *request.active_slot_id) {
        main = &slot;
        break;
      }
    }
  }
  if (!main) {
    for (const auto& slot : slots) {
      if (slot.state == "running") {
        main = &slot;
        break;
      }
    }
  }
  const bool local_ready = main && main->state == "running";

  double resident_gb = 0;
  for (const auto& slot : slots) {
    if (slot.state == "running") resident_gb += json::widen_f32(slot.mem_gb);
  }

  const std::string_view prompt = text::trim(request.prompt);
  const auto prompt_class = route_policy::classify_prompt(prompt);
  const auto telemetry = routing::chat_route_signals(db, request.session_id);
  // The size is in bytes after trimming, and 16000 itself is still short. A compacted session
  // makes even a short prompt count as long.
  const bool long_prompt = prompt.size() > routing::kLongPromptBytes || telemetry.session_compaction;

  route_policy::RoutePolicyInput input;
  input.current_route = request.current_route;
  input.compaction_reason = telemetry.session_last_compaction_reason;
  input.prompt_class = prompt_class;
  input.local_ready = local_ready;
  input.gateway_ready = gateway_ready;
  input.local_unhealthy = telemetry.local_unhealthy;
  input.local_tool_depth_high = telemetry.tool_depth_high;
  input.session_compaction_boundary = telemetry.session_compaction;
  input.long_prompt = long_prompt;
  const auto decision = route_policy::recommend_route(input);
  const auto policy_class =
      route_policy::fusion_policy_class(decision.route, decision.escalate_gateway, decision.reason);

  json::Value signals = json::Value::object();
  // Carries the combined long-prompt flag; the session's own compaction is under
  // session_compaction_boundary.
  signals["compaction_boundary"] = long_prompt;
  signals["complex"] = prompt_class.complex;
  signals["gateway_ready"] = gateway_ready;
  signals["high_escalation"] = false;
  signals["judgment"] = prompt_class.judgment;
  signals["local_ready"] = local_ready;
  signals["local_tool_depth_high"] = telemetry.tool_depth_high;
  signals["local_unhealthy"] = telemetry.local_unhealthy;
  signals["low_usefulness"] = false;
  signals["mechanical"] = prompt_class.mechanical.has_value();
  signals["pending_sidekick_handoffs"] = false;
  signals["route_metrics"] = routing::route_metrics_json(telemetry);
  signals["session_compaction_boundary"] = telemetry.session_compaction;
  signals["sidekick_benchmark_low"] = false;
  signals["sidekick_metrics"] = nullptr;
  signals["sidekick_ready"] = false;
  signals["sidekick_slow"] = false;
  signals["upgrade_sidekick"] = false;

  FusionRouteRecommendation rec;
  rec.route = std::string(decision.route);
  rec.use_sidekick = decision.use_sidekick;
  rec.escalate_gateway = decision.escalate_gateway;
  rec.reason = decision.reason;
  rec.policy_class = std::string(policy_class);
  rec.signals = std::move(signals);
  // Names the chosen slot's model even when that slot is not running, so read it together with
  // local_ready.
  if (main) rec.main_model = main->model_id;
  if (gateway_ready) rec.gateway_model = std::string(kGatewayModel);
  rec.local_ready = local_ready;
  rec.gateway_ready = gateway_ready;

  if (persist && db) {
    db::FusionRouteDecisionInput row;
    row.prompt_excerpt = prompt_excerpt(prompt);
    row.current_route = request.current_route;
    row.recommended_route = rec.route;
    row.use_sidekick = rec.use_sidekick;
    row.escalate_gateway = rec.escalate_gateway;
    row.upgrade_sidekick = rec.upgrade_sidekick;
    row.reason = rec.reason;
    row.policy_class = rec.policy_class;
    row.signals = json::write(rec.signals);
    row.main_model = rec.main_model;
    row.sidekick_model = rec.sidekick_model;
    row.gateway_model = rec.gateway_model;
    row.local_ready = rec.local_ready;
    row.sidekick_ready = rec.sidekick_ready;
    row.gateway_ready = rec.gateway_ready;
    // Counts the whitespace-separated words of the whole trimmed prompt, not of the excerpt and
    // not a model's tokens: "fix the bug" is 3.
    row.prompt_tokens = text::split_whitespace(prompt).size();
    // The sum covers all running slots, not just the main one; when it is zero the field stays
    // unset.
    if (resident_gb > 0) row.local_mem_gb = resident_gb;
    (void)db->record_fusion_route_decision(row);  // a lost record never costs the answer
  }
  return rec;
}

FusionRouteRecommendation fusion_route_recommendation_with_persist(
    const shell::AppHandle& app, const FusionRouteRecommendationRequest& request, bool persist) {
  // Held in a local so that the raw pointer passed below stays valid for the whole call. A null
  // app gives no Db, and the recommendation is then made without stored rows and not recorded.
  auto db = app ? app->try_state<Db>() : nullptr;
  return fusion_route_recommendation_from(routing::slot_snapshot(app), routing::gateway_ready(),
                                          db.get(), request, persist);
}

Result<std::vector<db::FusionRouteDecisionRow>> fusion_route_decisions(
    Db& db, std::optional<std::uint32_t> limit) {
  // A limit given by the caller is passed on without a cap; only an absent one becomes 100.
  return db.list_fusion_route_decisions(limit.value_or(kDefaultDecisionLimit));
}

}  // namespace tq::commands
