#pragma once

// The supervision review queue: every interrupt or nudge verdict of the recent run journals,
// rebuilt on each call with what the student had produced, what followed, the tool results of
// the stretch and the person's stored judgment.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "runtime/runtime_event.h"
#include "runtime/trace_store.h"
#include "store/records.h"

namespace tq::shell {
class App;
}

namespace tq::supervision_review {

inline constexpr std::string_view kQueueSchema = "tarnquiver.supervision.review_queue.v2";
inline constexpr std::size_t kMaxItems = 500;
inline constexpr std::size_t kMaxJournals = 500;

struct ReviewToolResult {
  std::string name;
  std::string raw_args;
  bool parsed_ok = false;
  std::optional<std::string> validation_error;
  std::string result;
  bool result_ok = false;
};
TQ_JSON_RECORD(ReviewToolResult,
               TQ_JSON_FIELD(name),
               TQ_JSON_FIELD(raw_args),
               TQ_JSON_FIELD(parsed_ok),
               TQ_JSON_FIELD(validation_error),
               TQ_JSON_FIELD(result),
               TQ_JSON_FIELD(result_ok))

struct ReviewJudgment {
  bool helpful = false;
  std::optional<std::string> correct_action;
  std::optional<std::string> justification;
  std::string created_at;
};
TQ_JSON_RECORD(ReviewJudgment,
               TQ_JSON_FIELD(helpful),
               TQ_JSON_FIELD(correct_action),
               TQ_JSON_FIELD(justification),
               TQ_JSON_FIELD(created_at))

struct SupervisionReviewItem {
  std::string event_schema;
  std::string runtime_id;
  std::string verdict_event_id;
  std::uint64_t verdict_sequence = 0;
  std::string marker_id;
  bool legacy_marker = false;
  std::string session_id;
  std::string run_id;
  std::string stage;
  std::string created_at;
  std::string user_request;
  std::string small_model;
  std::string small_status;
  std::string small_output;
  std::string after_model;
  std::string after_authorship;
  std::string after_output;
  std::string reason;
  std::string reason_source;
  std::optional<std::string> supervisor_raw;
  std::optional<std::uint64_t> boundary_ordinal;
  std::optional<RuntimeDecisionPhase> decision_phase;
  std::optional<json::Value> verdict_logprobs;
  std::optional<std::string> verdict_probability_kind;
  std::optional<std::uint64_t> intervention_at;
  std::uint32_t tool_rounds_before_decision = 0;
  std::vector<ReviewToolResult> tool_results;
  std::optional<ReviewJudgment> judgment;
};
TQ_JSON_RECORD(SupervisionReviewItem,
               TQ_JSON_FIELD(event_schema),
               TQ_JSON_FIELD(runtime_id),
               TQ_JSON_FIELD(verdict_event_id),
               TQ_JSON_FIELD(verdict_sequence),
               TQ_JSON_FIELD(marker_id),
               TQ_JSON_FIELD(legacy_marker),
               TQ_JSON_FIELD(session_id),
               TQ_JSON_FIELD(run_id),
               TQ_JSON_FIELD(stage),
               TQ_JSON_FIELD(created_at),
               TQ_JSON_FIELD(user_request),
               TQ_JSON_FIELD(small_model),
               TQ_JSON_FIELD(small_status),
               TQ_JSON_FIELD(small_output),
               TQ_JSON_FIELD(after_model),
               TQ_JSON_FIELD(after_authorship),
               TQ_JSON_FIELD(after_output),
               TQ_JSON_FIELD(reason),
               TQ_JSON_FIELD(reason_source),
               TQ_JSON_FIELD(supervisor_raw),
               TQ_JSON_FIELD(boundary_ordinal),
               TQ_JSON_FIELD(decision_phase),
               TQ_JSON_FIELD(verdict_logprobs),
               TQ_JSON_FIELD(verdict_probability_kind),
               TQ_JSON_FIELD(intervention_at),
               TQ_JSON_FIELD(tool_rounds_before_decision),
               TQ_JSON_FIELD(tool_results),
               TQ_JSON_FIELD(judgment))

struct SupervisionReviewQueue {
  std::string schema = std::string(kQueueSchema);
  std::uint64_t total = 0;
  std::uint64_t reviewed = 0;
  std::uint64_t pending = 0;
  std::uint64_t incomplete = 0;
  std::uint64_t truncated_interventions = 0;
  std::uint64_t invalid_journals = 0;
  std::uint64_t missing_journals = 0;
  std::uint64_t truncated_journals = 0;
  std::vector<SupervisionReviewItem> items;
};
TQ_JSON_RECORD(SupervisionReviewQueue,
               TQ_JSON_FIELD(schema),
               TQ_JSON_FIELD(total),
               TQ_JSON_FIELD(reviewed),
               TQ_JSON_FIELD(pending),
               TQ_JSON_FIELD(incomplete),
               TQ_JSON_FIELD(truncated_interventions),
               TQ_JSON_FIELD(invalid_journals),
               TQ_JSON_FIELD(missing_journals),
               TQ_JSON_FIELD(truncated_journals),
               TQ_JSON_FIELD(items))

// The queue with the journals it was built from, as the loader returned them.
struct SupervisionEvidence {
  SupervisionReviewQueue queue;
  std::vector<conversation_runtime::Trace> traces;
};

// The six keys of a tool result as a generic value (ascending key order when written).
json::Value to_generic(const ReviewToolResult& result);

// The student deltas' text from the segment start up to, not including, position `verdict`.
std::string student_segment_before_verdict(const conversation_runtime::Trace& trace, std::size_t verdict);

// The queue from loaded journals and every feedback row in ascending id order.
SupervisionReviewQueue build_review_queue(const conversation_runtime::RecentRuntimeTraces& journals,
                                          const std::vector<db::SupervisorFeedbackRow>& feedback);

// Sets each item's judgment from the rows (ascending id order; rows no item names change
// nothing) and counts the reviewed and pending items.
void judge(SupervisionReviewQueue& queue, const std::vector<db::SupervisorFeedbackRow>& feedback);

Result<SupervisionEvidence> load_supervision_evidence(const shell::App& app);
Result<SupervisionReviewQueue> supervision_review_queue(const shell::App& app);

}  // namespace tq::supervision_review
