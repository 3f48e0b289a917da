/*
 * Turns stored chat runs and sidekick runs into two summaries that can be sent as JSON, and takes
 * in feedback on sidekick runs and supervisor interventions. The functions in commands read rows
 * from the store with a limit, and the two summary functions in routing compute over those rows
 * without touching the store. Supervisor feedback travels the other way: the request is checked
 * against the rules in routing and then written. Averages and rates are mostly optional, so that a
 * missing measurement is not mistaken for zero.
 */
#pragma once

// Routing telemetry: the stored chat and sidekick rows, the two summaries computed from them,
// and the user's feedback on sidekick hand-offs and supervisor interventions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "store/records.h"

namespace tq {
// A forward declaration is enough for the references below; code that calls into the store
// includes store/db.h itself.
class Db;

// One group covers the canonical runs that share both route and model, so one model used on two
// routes yields two groups.
struct ChatRouteMetricGroup {
  std::string route;
  std::string model;
  std::uint64_t rows = 0;
  std::uint64_t ok_rows = 0;
  // Runs whose status is anything but "ok"; together with ok_rows they make up rows.
  std::uint64_t error_rows = 0;
  std::uint64_t sidekick_rows = 0;
  std::uint64_t gateway_rows = 0;
  std::uint64_t gateway_available_rows = 0;
  std::uint64_t gateway_avoidance_rows = 0;
  std::uint64_t compacted_rows = 0;
  // Averaged over the runs that carry the value, so the averages in one group may rest on
  // different numbers of runs. None means no run in the group had it.
  std::optional<double> avg_elapsed_ms;
  std::optional<double> avg_prompt_tokens;
  std::optional<double> avg_completion_tokens;
  // Not optional, because a run always has a tool count and a group is never empty.
  double avg_tool_calls = 0;
  std::optional<double> avg_local_mem_gb;
};
TQ_JSON_RECORD(ChatRouteMetricGroup,
               TQ_JSON_FIELD(route),
               TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(rows),
               TQ_JSON_FIELD(ok_rows),
               TQ_JSON_FIELD(error_rows),
               TQ_JSON_FIELD(sidekick_rows),
               TQ_JSON_FIELD(gateway_rows),
               TQ_JSON_FIELD(gateway_available_rows),
               TQ_JSON_FIELD(gateway_avoidance_rows),
               TQ_JSON_FIELD(compacted_rows),
               TQ_JSON_FIELD(avg_elapsed_ms),
               TQ_JSON_FIELD(avg_prompt_tokens),
               TQ_JSON_FIELD(avg_completion_tokens),
               TQ_JSON_FIELD(avg_tool_calls),
               TQ_JSON_FIELD(avg_local_mem_gb))

struct ChatRouteMetrics {
  // Filled by this default; the summary function does not set it.
  std::string schema_version = "tarnquiver.chat_route_metrics.v1";
  std::string app_version;
  std::string runtime_version;
  // The limit used for the read after clamping, not the number of rows found.
  std::uint32_t observed_row_limit = 0;
  std::uint64_t required_canonical_runtime_rows = 0;
  std::uint64_t remaining_canonical_runtime_rows = 0;
  // At most 100, because selection stops once the required number is reached.
  std::uint64_t canonical_runtime_rows = 0;
  std::uint64_t vesk_runtime_rows = 0;
  // Canonical rows whose backend is not vesk.
  std::uint64_t compatibility_fallback_rows = 0;
  // Length of the vesk streak starting at the newest canonical row; a single newest row with
  // another backend makes it 0.
  std::uint64_t consecutive_vesk_rows = 0;
  std::uint64_t remaining_consecutive_vesk_rows = 0;
  // A fraction from 0 to 1, or none when there are no canonical rows.
  std::optional<double> vesk_runtime_share;
  // True when 100 canonical rows were found and all of them ran on vesk.
  bool compatibility_engine_delete_ready = false;
  // Largest group first, ties ordered by route and then model. The groups' rows add up to
  // canonical_runtime_rows.
  std::vector<ChatRouteMetricGroup> groups;
};
TQ_JSON_RECORD(ChatRouteMetrics,
               TQ_JSON_FIELD(schema_version),
               TQ_JSON_FIELD(app_version),
               TQ_JSON_FIELD(runtime_version),
               TQ_JSON_FIELD(observed_row_limit),
               TQ_JSON_FIELD(required_canonical_runtime_rows),
               TQ_JSON_FIELD(remaining_canonical_runtime_rows),
               TQ_JSON_FIELD(canonical_runtime_rows),
               TQ_JSON_FIELD(vesk_runtime_rows),
               TQ_JSON_FIELD(compatibility_fallback_rows),
               TQ_JSON_FIELD(consecutive_vesk_rows),
               TQ_JSON_FIELD(remaining_consecutive_vesk_rows),
               TQ_JSON_FIELD(vesk_runtime_share),
               TQ_JSON_FIELD(compatibility_engine_delete_ready),
               TQ_JSON_FIELD(groups))

struct SidekickMetrics {
  std::string schema_version = "tarnquiver.sidekick_metrics.v1";
  std::uint64_t rows = 0;
  // Number of session summaries read, which is not the number of distinct sessions among the runs.
  std::uint64_t session_rows = 0;
  std::uint64_t memory_session_rows = 0;
  std::uint64_t parallel_rows = 0;
  std::uint64_t consumed_rows = 0;
  std::uint64_t escalated_rows = 0;
  std::uint64_t useful_rows = 0;
  std::uint64_t miss_rows = 0;
  // Runs without a verdict; useful_rows, miss_rows and this add up to rows.
  std::uint64_t pending_feedback_rows = 0;
  std::uint64_t parallel_consumed_rows = 0;
  // Parallel runs that have non-empty content and were not consumed yet.
  std::uint64_t parallel_pending_handoff_rows = 0;
  std::uint64_t parallel_escalated_rows = 0;
  std::uint64_t parallel_useful_rows = 0;
  std::uint64_t parallel_miss_rows = 0;
  std::optional<double> avg_elapsed_ms;
  std::optional<double> avg_tool_calls;
  std::optional<double> avg_session_messages;
  // Averaged over session summaries, whereas the three averages above are over runs.
  std::optional<double> avg_compacted_entries;
  // Consumed runs divided by all runs, none when no runs were read.
  std::optional<double> handoff_rate;
  std::optional<double> pending_handoff_rate;
  std::optional<double> escalation_rate;
  // Share of useful runs among those with a verdict; none until at least one has been judged,
  // however many runs exist.
  std::optional<double> useful_rate;
  // The parallel rates divide by parallel runs alone, except the useful rate, which divides by the
  // judged parallel runs.
  std::optional<double> parallel_handoff_rate;
  std::optional<double> parallel_pending_handoff_rate;
  std::optional<double> parallel_escalation_rate;
  std::optional<double> parallel_useful_rate;
};
TQ_JSON_RECORD(SidekickMetrics,
               TQ_JSON_FIELD(schema_version),
               TQ_JSON_FIELD(rows),
               TQ_JSON_FIELD(session_rows),
               TQ_JSON_FIELD(memory_session_rows),
               TQ_JSON_FIELD(parallel_rows),
               TQ_JSON_FIELD(consumed_rows),
               TQ_JSON_FIELD(escalated_rows),
               TQ_JSON_FIELD(useful_rows),
               TQ_JSON_FIELD(miss_rows),
               TQ_JSON_FIELD(pending_feedback_rows),
               TQ_JSON_FIELD(parallel_consumed_rows),
               TQ_JSON_FIELD(parallel_pending_handoff_rows),
               TQ_JSON_FIELD(parallel_escalated_rows),
               TQ_JSON_FIELD(parallel_useful_rows),
               TQ_JSON_FIELD(parallel_miss_rows),
               TQ_JSON_FIELD(avg_elapsed_ms),
               TQ_JSON_FIELD(avg_tool_calls),
               TQ_JSON_FIELD(avg_session_messages),
               TQ_JSON_FIELD(avg_compacted_entries),
               TQ_JSON_FIELD(handoff_rate),
               TQ_JSON_FIELD(pending_handoff_rate),
               TQ_JSON_FIELD(escalation_rate),
               TQ_JSON_FIELD(useful_rate),
               TQ_JSON_FIELD(parallel_handoff_rate),
               TQ_JSON_FIELD(parallel_pending_handoff_rate),
               TQ_JSON_FIELD(parallel_escalation_rate),
               TQ_JSON_FIELD(parallel_useful_rate))

struct SupervisorFeedbackRequest {
  std::string session_id;
  // When present, marker_id must be present and non-empty too.
  std::optional<std::string> run_id;
  std::optional<std::string> marker_id;
  std::optional<std::uint64_t> intervention_at;
  // One of stop, nudge, continue or take_over.
  std::string stage;
  bool helpful = false;
  // Optional, but when given it must agree with helpful: equal to the stage's own action if
  // helpful, different if not. The action for take_over is written interrupt.
  std::optional<std::string> correct_action;
  std::optional<std::string> justification;
};
// Several keys are camelCase here, unlike the summary records above, whose keys follow the member
// names.
TQ_JSON_RECORD(SupervisorFeedbackRequest,
               TQ_JSON_KEY(session_id, "sessionId"),
               TQ_JSON_KEY(run_id, "runId"),
               TQ_JSON_KEY(marker_id, "markerId"),
               TQ_JSON_KEY(intervention_at, "interventionAt"),
               TQ_JSON_FIELD(stage),
               TQ_JSON_FIELD(helpful),
               TQ_JSON_KEY(correct_action, "correctAction"),
               TQ_JSON_FIELD(justification))

}  // namespace tq

namespace tq::routing {

// The versions a canonical chat run row carries.
inline constexpr std::string_view kCanonicalVersion = "0.3.44";
// Serves as both the cap on selected rows and the threshold for readiness, so raising it also
// widens the window the groups are computed over. The 500-row read limit must stay at or above it
// for readiness to be reachable.
inline constexpr std::uint64_t kRequiredCanonicalRows = 100;

// The summary of rows read newest first; the limit is only reported.
ChatRouteMetrics chat_route_metrics_for_rows(const std::vector<db::ChatRunRow>& rows,
                                             std::uint32_t observed_row_limit);
// The order of the rows does not affect the counts, unlike the chat summary, whose streak and
// cut-off depend on newest first.
SidekickMetrics sidekick_metrics_for_rows(const std::vector<db::SidekickRunRow>& runs,
                                          const std::vector<db::SidekickSessionSummaryRow>& sessions);

// The first rule the feedback breaks, if any.
Status check_supervisor_feedback(const SupervisorFeedbackRequest& feedback);

}  // namespace tq::routing

namespace tq::commands {

// Without a limit, 100 rows are requested.
Result<std::vector<db::ChatRunRow>> chat_runs(Db& db, std::optional<std::uint32_t> limit);
// The limit is clamped to 1 through 500 and defaults to 250. Any limit below 100 cannot report
// readiness, since too few rows are read.
Result<ChatRouteMetrics> chat_route_metrics(Db& db, std::optional<std::uint32_t> limit);
// One limit, 100 by default, applies to the runs and to the session summaries separately.
Result<SidekickMetrics> sidekick_metrics(Db& db, std::optional<std::uint32_t> limit);
// The run, event and decision lists default to 10 rows.
Result<std::vector<db::SidekickRunRow>> sidekick_runs(Db& db, std::optional<std::uint32_t> limit);
Result<std::vector<db::SidekickEventRow>> sidekick_events(Db& db,
                                                          std::optional<std::uint32_t> limit);
Result<std::vector<db::SidekickDecisionRow>> sidekick_decisions(
    Db& db, std::optional<std::uint32_t> limit);
// Defaults to 20 rows here, but sidekick_metrics reads the same summaries with its own default of
// 100.
Result<std::vector<db::SidekickSessionSummaryRow>> sidekick_session_summaries(
    Db& db, std::optional<std::uint32_t> limit);
// A run id beyond the store's signed 64-bit range is refused, never wrapped onto another row.
Status set_sidekick_run_feedback(Db& db, std::uint64_t run_id, std::optional<bool> accepted);
Result<std::vector<db::SupervisorFeedbackRow>> supervisor_feedback_for_session(
    Db& db, const std::string& session_id);
// Returns the first broken rule as an error without writing; otherwise the result is that of the
// store's write.
Status record_supervisor_feedback(Db& db, const SupervisorFeedbackRequest& feedback);

}  // namespace tq::commands
