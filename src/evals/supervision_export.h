/*
 * Declares the JSON shapes of the supervision export and the functions that build it. A
 * SupervisionExportPacket holds a list of CorrectionPair and one SupervisionMetrics; a pair
 * carries the RunUsage of its run, and RoleUsageTotals is the unit of token counting in both the
 * pairs and the metrics. Review types such as ReviewJudgment are reused as they are, so a change
 * to them changes this export too. The field list after each record repeats the struct's fields
 * one for one in the same order, and a new field has to be added in both places.
 */
#pragma once

// The correction-pair export: one pair per complete intervention of the review queue, with the
// token usage of its run attributed to student, supervisor and teacher, and metrics over every
// loaded run.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "evals/supervision_review.h"

namespace tq::shell {
class App;
}

namespace tq::supervision_export {

using supervision_review::ReviewJudgment;
using supervision_review::ReviewToolResult;

// Token counts of one role, used for a single run in RunUsage and for many runs in
// AttributedUsageMetrics. The token sums are 64 bits wide, the event count 32.
struct RoleUsageTotals {
  std::uint32_t event_count = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::vector<std::string> models;
  // The default marks a role for which nothing was attributed, so zero counts with this text read
  // differently from a role that was measured at zero.
  std::string attribution = "not_applicable";
};
TQ_JSON_RECORD(RoleUsageTotals,
               TQ_JSON_FIELD(event_count),
               TQ_JSON_FIELD(input_tokens),
               TQ_JSON_FIELD(output_tokens),
               TQ_JSON_FIELD(reasoning_tokens),
               TQ_JSON_FIELD(cached_input_tokens),
               TQ_JSON_FIELD(total_tokens),
               TQ_JSON_FIELD(models),
               TQ_JSON_FIELD(attribution))

struct RoleUsageAccumulator {
  // Working state for one role; finish() turns it into the RoleUsageTotals that is exported.
  RoleUsageTotals totals;
  // A set, so a model named by many usage events is held once and the names come out in ascending
  // order. The exported totals carry a vector instead.
  std::set<std::string> models;
  bool exact = false;

  // Returns a separate value and leaves the accumulator unchanged.
  RoleUsageTotals finish(bool expected) const;
};

// Usage of one run, split into the three roles.
struct RunUsage {
  // The counts cover the whole run, not the stretch around one intervention. Two pairs from one
  // run therefore describe the same tokens: if the run used 1000, adding up the pairs would give
  // 2000.
  std::string scope = "entire_canonical_run";
  RoleUsageTotals student;
  RoleUsageTotals supervisor;
  RoleUsageTotals teacher;
  // False until set, so a default RunUsage does not claim that its split between the roles is
  // complete.
  bool attribution_complete = false;
  std::vector<std::string> incomplete_roles;
};
TQ_JSON_RECORD(RunUsage,
               TQ_JSON_FIELD(scope),
               TQ_JSON_FIELD(student),
               TQ_JSON_FIELD(supervisor),
               TQ_JSON_FIELD(teacher),
               TQ_JSON_FIELD(attribution_complete),
               TQ_JSON_FIELD(incomplete_roles))

struct CorrectionStudent {
  std::string model;
  std::string status;
  std::string partial_output;
  // An empty value means the position is unknown; 0 is a real position, before the first character
  // of output.
  std::optional<std::uint64_t> intervention_at_chars;
};
TQ_JSON_RECORD(CorrectionStudent,
               TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(status),
               TQ_JSON_FIELD(partial_output),
               TQ_JSON_FIELD(intervention_at_chars))

struct CorrectionSupervisor {
  std::string action;
  std::string source;
  std::string reason;
  std::optional<std::string> raw;
  // A generic JSON value: this type fixes no shape for it, so a reader has to check what it holds
  // before indexing into it.
  std::optional<json::Value> probabilities;
  std::optional<std::string> probability_kind;
};
TQ_JSON_RECORD(CorrectionSupervisor,
               TQ_JSON_FIELD(action),
               TQ_JSON_FIELD(source),
               TQ_JSON_FIELD(reason),
               TQ_JSON_FIELD(raw),
               TQ_JSON_FIELD(probabilities),
               TQ_JSON_FIELD(probability_kind))

struct CorrectionContinuation {
  std::string model;
  std::string authorship;
  std::string output;
};
TQ_JSON_RECORD(CorrectionContinuation,
               TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(authorship),
               TQ_JSON_FIELD(output))

struct CorrectionPair {
  // Versions the pair alone. The metrics and the packet have version strings of their own, and
  // event_schema below belongs to the journal event rather than to this export.
  std::string schema_version = "tarnquiver.correction_pair.v1";
  std::string event_schema;
  std::string runtime_id;
  std::string session_id;
  std::string run_id;
  std::string marker_id;
  std::string verdict_event_id;
  std::uint64_t verdict_sequence = 0;
  // Empty is distinct from boundary 0.
  std::optional<std::uint64_t> boundary_ordinal;
  // Text here, whereas the review item holds the RuntimeDecisionPhase enum, so the value has to be
  // converted to its name on the way into the pair.
  std::optional<std::string> decision_phase;
  std::string captured_at;
  std::string user_request;
  CorrectionStudent student;
  CorrectionSupervisor supervisor;
  CorrectionContinuation continuation;
  std::vector<ReviewToolResult> tool_results;
  RunUsage run_usage;
  // Empty for an intervention that has no stored judgment.
  std::optional<ReviewJudgment> human_judgment;
};
TQ_JSON_RECORD(CorrectionPair,
               TQ_JSON_FIELD(schema_version),
               TQ_JSON_FIELD(event_schema),
               TQ_JSON_FIELD(runtime_id),
               TQ_JSON_FIELD(session_id),
               TQ_JSON_FIELD(run_id),
               TQ_JSON_FIELD(marker_id),
               TQ_JSON_FIELD(verdict_event_id),
               TQ_JSON_FIELD(verdict_sequence),
               TQ_JSON_FIELD(boundary_ordinal),
               TQ_JSON_FIELD(decision_phase),
               TQ_JSON_FIELD(captured_at),
               TQ_JSON_FIELD(user_request),
               TQ_JSON_FIELD(student),
               TQ_JSON_FIELD(supervisor),
               TQ_JSON_FIELD(continuation),
               TQ_JSON_FIELD(tool_results),
               TQ_JSON_FIELD(run_usage),
               TQ_JSON_FIELD(human_judgment))

struct AttributedUsageMetrics {
  std::uint64_t eligible_run_count = 0;
  std::uint64_t excluded_run_count = 0;
  RoleUsageTotals student;
  RoleUsageTotals supervisor;
  RoleUsageTotals teacher;
  // Both ratios are optional because their denominators can be zero, where no ratio exists. The
  // denominators are spelled out below as text that travels with the numbers: 300 student and 100
  // teacher output tokens make a share denominator of 400.
  std::optional<double> small_model_output_share;
  std::optional<double> supervisor_token_overhead;
  std::string small_model_share_denominator = "student_output_tokens_plus_teacher_output_tokens";
  // Built from total tokens, where the share uses output tokens. The supervisor's own tokens are
  // not part of it, so the overhead is relative to the work of the other two and is not a fraction
  // of the whole run.
  std::string supervisor_overhead_denominator = "student_total_tokens_plus_teacher_total_tokens";
};
TQ_JSON_RECORD(AttributedUsageMetrics,
               TQ_JSON_FIELD(eligible_run_count),
               TQ_JSON_FIELD(excluded_run_count),
               TQ_JSON_FIELD(student),
               TQ_JSON_FIELD(supervisor),
               TQ_JSON_FIELD(teacher),
               TQ_JSON_FIELD(small_model_output_share),
               TQ_JSON_FIELD(supervisor_token_overhead),
               TQ_JSON_FIELD(small_model_share_denominator),
               TQ_JSON_FIELD(supervisor_overhead_denominator))

struct SupervisionMetrics {
  std::string schema_version = "tarnquiver.supervision_metrics.v1";
  std::string objective = "maximize_correct_interventions_not_minimize_rejections";
  std::string review_filter;
  std::uint64_t exported_pair_count = 0;
  std::uint64_t complete_pair_count = 0;
  std::uint64_t reviewed_pair_count = 0;
  std::uint64_t pending_pair_count = 0;
  std::uint64_t incomplete_intervention_count = 0;
  std::uint64_t truncated_intervention_count = 0;
  std::uint64_t invalid_journal_count = 0;
  std::uint64_t missing_journal_count = 0;
  std::uint64_t truncated_journal_count = 0;
  std::uint64_t supervised_run_count = 0;
  std::uint64_t verdict_count = 0;
  std::uint64_t continue_count = 0;
  std::uint64_t interrupt_count = 0;
  std::uint64_t nudge_count = 0;
  std::uint64_t stop_count = 0;
  std::uint64_t labeled_intervention_count = 0;
  std::uint64_t correct_intervention_count = 0;
  // Empty is distinct from 0.0, which would say that interventions were labeled and none was
  // correct.
  std::optional<double> intervention_precision;
  std::uint64_t labeled_nudge_count = 0;
  std::uint64_t false_positive_nudge_count = 0;
  // Empty is distinct from 0.0 here as well: 0.0 would claim labeled nudges without a single false
  // positive.
  std::optional<double> false_positive_nudge_rate;
  AttributedUsageMetrics usage;
};
TQ_JSON_RECORD(SupervisionMetrics,
               TQ_JSON_FIELD(schema_version),
               TQ_JSON_FIELD(objective),
               TQ_JSON_FIELD(review_filter),
               TQ_JSON_FIELD(exported_pair_count),
               TQ_JSON_FIELD(complete_pair_count),
               TQ_JSON_FIELD(reviewed_pair_count),
               TQ_JSON_FIELD(pending_pair_count),
               TQ_JSON_FIELD(incomplete_intervention_count),
               TQ_JSON_FIELD(truncated_intervention_count),
               TQ_JSON_FIELD(invalid_journal_count),
               TQ_JSON_FIELD(missing_journal_count),
               TQ_JSON_FIELD(truncated_journal_count),
               TQ_JSON_FIELD(supervised_run_count),
               TQ_JSON_FIELD(verdict_count),
               TQ_JSON_FIELD(continue_count),
               TQ_JSON_FIELD(interrupt_count),
               TQ_JSON_FIELD(nudge_count),
               TQ_JSON_FIELD(stop_count),
               TQ_JSON_FIELD(labeled_intervention_count),
               TQ_JSON_FIELD(correct_intervention_count),
               TQ_JSON_FIELD(intervention_precision),
               TQ_JSON_FIELD(labeled_nudge_count),
               TQ_JSON_FIELD(false_positive_nudge_count),
               TQ_JSON_FIELD(false_positive_nudge_rate),
               TQ_JSON_FIELD(usage))

struct SupervisionExportPacket {
  // The outermost of the three version strings; it covers the packet's own layout.
  std::string schema_version = "tarnquiver.supervision.export_packet.v1";
  std::vector<CorrectionPair> correction_pairs;
  SupervisionMetrics metrics;
};
TQ_JSON_RECORD(SupervisionExportPacket,
               TQ_JSON_FIELD(schema_version),
               TQ_JSON_FIELD(correction_pairs),
               TQ_JSON_FIELD(metrics))

// The run's usage by role; nothing when the run holds no supervisor verdict.
std::optional<RunUsage> run_usage(const conversation_runtime::Trace& trace);
// Changes `target` in place and only reads `source`.
void add_usage(RoleUsageTotals& target, const RoleUsageTotals& source);

// The packet from evidence already loaded.
Result<SupervisionExportPacket> build_export_packet(const supervision_review::SupervisionEvidence& evidence,
                                                    bool reviewed_only);
// The form that takes the app rather than loaded evidence. The corrections route runs it as a
// blocking job in the export lane and answers its failure with status 400.
Result<SupervisionExportPacket> supervision_export_packet(const shell::App& app, bool reviewed_only);

}  // namespace tq::supervision_export
