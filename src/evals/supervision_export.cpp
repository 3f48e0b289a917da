/*
 * Turns supervision evidence into an export packet of correction pairs and metrics. run_usage
 * folds one run's events into token totals per role and marks how well each is attributed.
 * build_export_packet runs it over the traces, keeps the results by session and run, and then
 * joins them to the queue items through pair_of. The traces must therefore be processed before the
 * items, since an exported item without a usage result fails the whole packet. Counters saturate
 * and ratios with nothing to divide by stay empty.
 */
#include "evals/supervision_export.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace tq::supervision_export {

namespace cr = tq::conversation_runtime;
using supervision_review::SupervisionReviewItem;

namespace {

// For unsigned counters: max() - b cannot wrap, whereas testing a + b could. With 32 bits, a =
// 4294967290 and b = 10 give a limit of 4294967285; a exceeds it, so the result is the maximum.
template <class T>
T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

// Each counter saturates separately. total is added as reported, not derived from the other
// counts.
void add_counters(RoleUsageTotals& target, std::uint32_t events, std::uint64_t input, std::uint64_t output,
                  std::uint64_t reasoning, std::uint64_t cached, std::uint64_t total) {
  target.event_count = saturating_add(target.event_count, events);
  target.input_tokens = saturating_add(target.input_tokens, input);
  target.output_tokens = saturating_add(target.output_tokens, output);
  target.reasoning_tokens = saturating_add(target.reasoning_tokens, reasoning);
  target.cached_input_tokens = saturating_add(target.cached_input_tokens, cached);
  target.total_tokens = saturating_add(target.total_tokens, total);
}

// Empty means there was nothing to measure, which readers can tell apart from a real 0.0.
std::optional<double> ratio(std::uint64_t numerator, std::uint64_t denominator) {
  if (denominator == 0) return std::nullopt;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

// The usage covers the whole run, so pairs from the same run repeat the same figures; summing
// run_usage across pairs would count them more than once.
CorrectionPair pair_of(const SupervisionReviewItem& item, const RunUsage& usage) {
  CorrectionPair p;
  p.event_schema = item.event_schema;
  p.runtime_id = item.runtime_id;
  p.session_id = item.session_id;
  p.run_id = item.run_id;
  p.marker_id = item.marker_id;
  p.verdict_event_id = item.verdict_event_id;
  p.verdict_sequence = item.verdict_sequence;
  p.boundary_ordinal = item.boundary_ordinal;
  if (item.decision_phase) p.decision_phase = std::string(json::name_of(*item.decision_phase));
  p.captured_at = item.created_at;
  p.user_request = item.user_request;
  // These braced lists are matched by position, so their order must follow the field order of the
  // target structs.
  p.student = {item.small_model, item.small_status, item.small_output, item.intervention_at};
  // The queue's "take_over" stage is exported as "interrupt"; other stages, such as "nudge", pass
  // through unchanged.
  p.supervisor = {item.stage == "take_over" ? std::string("interrupt") : item.stage,
                  item.reason_source,
                  item.reason,
                  item.supervisor_raw,
                  item.verdict_logprobs,
                  item.verdict_probability_kind};
  p.continuation = {item.after_model, item.after_authorship, item.after_output};
  p.tool_results = item.tool_results;
  p.run_usage = usage;
  p.human_judgment = item.judgment;
  return p;
}

}  // namespace

// expected matters only when no usage event was seen: it separates usage that should exist
// ("missing") from a role that had no part in the run ("not_applicable"). The models come out
// sorted and without duplicates.
RoleUsageTotals RoleUsageAccumulator::finish(bool expected) const {
  RoleUsageTotals out = totals;
  out.models.assign(models.begin(), models.end());
  if (out.event_count > 0) {
    out.attribution = exact ? "exact" : "incomplete";
  } else {
    out.attribution = expected ? "missing" : "not_applicable";
  }
  return out;
}

// Marks the target "exact" without looking at the source's attribution, so callers must pass only
// runs whose attribution is complete, as build_export_packet does.
void add_usage(RoleUsageTotals& target, const RoleUsageTotals& source) {
  add_counters(target, source.event_count, source.input_tokens, source.output_tokens, source.reasoning_tokens,
               source.cached_input_tokens, source.total_tokens);
  std::set<std::string> models(target.models.begin(), target.models.end());
  models.insert(source.models.begin(), source.models.end());
  target.models.assign(models.begin(), models.end());
  target.attribution = "exact";
}

// Gives no result for a run without a supervisor verdict. Student usage is expected in a
// supervised run; supervisor usage only if a verdict came from a model, and teacher usage only if
// a teacher continuation occurred.
std::optional<RunUsage> run_usage(const cr::Trace& trace) {
  RoleUsageAccumulator student, supervisor, teacher;
  std::uint64_t verdicts = 0;
  bool model_verdict = false;
  bool continuation = false;
  for (const auto& e : trace) {
    if (auto u = std::get_if<RuntimeEvent::Usage>(&e.event.kind)) {
      RoleUsageAccumulator* acc = u->role == RuntimeRole::Student      ? &student
                                  : u->role == RuntimeRole::Supervisor ? &supervisor
                                  : u->role == RuntimeRole::Teacher    ? &teacher
                                                                       : nullptr;
      if (!acc) continue;
      // Has to run before add_counters raises event_count. It gives the running AND below its
      // starting value of true on the role's first event.
      if (acc->totals.event_count == 0) acc->exact = true;
      add_counters(acc->totals, 1, u->input_tokens, u->output_tokens, u->reasoning_tokens, u->cached_input_tokens,
                   u->total_tokens);
      // A blank model name is left out of the list, but its tokens still count.
      if (u->model && !text::is_blank(*u->model)) acc->models.insert(*u->model);
      // One event that is not from the provider, or not complete, makes the role inexact for the
      // rest of the run.
      acc->exact = acc->exact && u->source == "provider" && u->complete;
    } else if (auto v = std::get_if<RuntimeEvent::SupervisorVerdict>(&e.event.kind)) {
      ++verdicts;
      if (v->source == "model") model_verdict = true;
    } else if (std::holds_alternative<RuntimeEvent::TeacherContinuation>(e.event.kind)) {
      continuation = true;
    }
  }
  if (verdicts == 0) return std::nullopt;
  RunUsage usage;
  usage.student = student.finish(true);
  usage.supervisor = supervisor.finish(model_verdict);
  usage.teacher = teacher.finish(continuation);
  for (auto [name, totals] : {std::pair{"student", &usage.student}, std::pair{"supervisor", &usage.supervisor},
                              std::pair{"teacher", &usage.teacher}}) {
    // "not_applicable" does not count against the run. For example, a model verdict without
    // supervisor usage gives "missing" and lists the supervisor, while an absent teacher with no
    // continuation changes nothing.
    if (totals->attribution == "incomplete" || totals->attribution == "missing") usage.incomplete_roles.push_back(name);
  }
  usage.attribution_complete = usage.incomplete_roles.empty();
  return usage;
}

// reviewed_only limits which pairs are exported; the metrics are computed over all traces and
// queue items either way.
Result<SupervisionExportPacket> build_export_packet(const supervision_review::SupervisionEvidence& evidence,
                                                    bool reviewed_only) {
  const auto& queue = evidence.queue;
  SupervisionExportPacket packet;
  auto& m = packet.metrics;
  auto& usage = m.usage;

  // One pass over the runs gives the projections, the verdict counts and the usage metrics.
  std::map<std::pair<std::string, std::string>, RunUsage> projections;
  for (const auto& trace : evidence.traces) {
    bool supervised = false;
    for (const auto& e : trace) {
      auto v = std::get_if<RuntimeEvent::SupervisorVerdict>(&e.event.kind);
      if (!v) continue;
      supervised = true;
      ++m.verdict_count;
      switch (v->verdict) {
        case RuntimeVerdict::Continue: ++m.continue_count; break;
        case RuntimeVerdict::Interrupt: ++m.interrupt_count; break;
        case RuntimeVerdict::Nudge: ++m.nudge_count; break;
        case RuntimeVerdict::Stop: ++m.stop_count; break;
      }
    }
    if (supervised) ++m.supervised_run_count;
    if (trace.empty()) continue;
    auto projection = run_usage(trace);
    if (!projection) continue;
    // Only fully attributed runs enter the summed usage, so the ratios below do not mix in partial
    // counts. Excluded runs are still stored in projections, because their pairs can be exported.
    if (projection->attribution_complete) {
      ++usage.eligible_run_count;
      add_usage(usage.student, projection->student);
      add_usage(usage.supervisor, projection->supervisor);
      add_usage(usage.teacher, projection->teacher);
    } else {
      ++usage.excluded_run_count;
    }
    // If two traces share a session and run, the later one replaces the earlier. The projection is
    // moved from here, so nothing may read it afterwards.
    projections.insert_or_assign({trace.front().session_id, trace.front().run_id}, std::move(*projection));
  }

  for (const auto& item : queue.items) {
    if (reviewed_only && !item.judgment) continue;
    auto found = projections.find({item.session_id, item.run_id});
    // Fails the whole export rather than dropping the pair. This also happens when the item's run
    // has a trace but no verdict event in it.
    if (found == projections.end()) return fail(fmt::format("missing canonical run usage projection for {}", item.run_id));
    packet.correction_pairs.push_back(pair_of(item, found->second));
  }

  // A separate loop from the export above, so the filter cannot shift the rates. With 8 labeled
  // items, 6 of them helpful, precision is 0.75; with 4 labeled nudges, 1 of them unhelpful, the
  // false positive rate is 0.25.
  for (const auto& item : queue.items) {
    if (!item.judgment) continue;
    ++m.labeled_intervention_count;
    if (item.judgment->helpful) ++m.correct_intervention_count;
    if (item.stage == "nudge") {
      ++m.labeled_nudge_count;
      if (!item.judgment->helpful) ++m.false_positive_nudge_count;
    }
  }
  m.intervention_precision = ratio(m.correct_intervention_count, m.labeled_intervention_count);
  m.false_positive_nudge_rate = ratio(m.false_positive_nudge_count, m.labeled_nudge_count);
  // Student output over student plus teacher output: 300 and 100 tokens give 0.75. Supervisor
  // output is not part of it.
  usage.small_model_output_share =
      ratio(usage.student.output_tokens, saturating_add(usage.student.output_tokens, usage.teacher.output_tokens));
  // The supervisor's tokens are not in the denominator, so this can exceed 1. With 50 supervisor
  // tokens against 400 for student and teacher it is 0.125.
  usage.supervisor_token_overhead =
      ratio(usage.supervisor.total_tokens, saturating_add(usage.student.total_tokens, usage.teacher.total_tokens));

  m.review_filter = reviewed_only ? "reviewed_only" : "all";
  // Counted after the filter, whereas the queue figures below are copied unfiltered, so it can be
  // lower than complete_pair_count.
  m.exported_pair_count = packet.correction_pairs.size();
  m.complete_pair_count = queue.total;
  m.reviewed_pair_count = queue.reviewed;
  m.pending_pair_count = queue.pending;
  m.incomplete_intervention_count = queue.incomplete;
  m.truncated_intervention_count = queue.truncated_interventions;
  m.invalid_journal_count = queue.invalid_journals;
  m.missing_journal_count = queue.missing_journals;
  m.truncated_journal_count = queue.truncated_journals;
  return packet;
}

// Loads the evidence from the app and hands it to build_export_packet, which works on that
// evidence alone. A load error is returned before any packet is built.
Result<SupervisionExportPacket> supervision_export_packet(const shell::App& app, bool reviewed_only) {
  auto evidence = TQ_TRY(supervision_review::load_supervision_evidence(app));
  return build_export_packet(evidence, reviewed_only);
}

}  // namespace tq::supervision_export
