/*
 * Rebuilds the review queue from run journals. Each trace is scanned for interrupt and nudge
 * verdicts, build_item turns each into an item or rejects it, and the items are sorted newest
 * first, capped and matched with stored feedback. load_supervision_evidence builds the queue
 * without feedback first, because only the kept items tell which feedback rows to read, and then
 * judges it again with those rows. The helpers work on positions in a trace and rely on its events
 * being in the order they happened.
 */
#include "evals/supervision_review.h"

#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/shell.h"
#include "store/db.h"
#include "store/feedback_lookup.h"

namespace tq::supervision_review {

namespace cr = tq::conversation_runtime;
using Trace = cr::Trace;
using Ev = RuntimeEvent;

namespace {

// Null when the event is of another kind. The pointer leads into the envelope itself, so it is
// valid only while the trace is alive and unchanged.
template <class K>
const K* as(const RuntimeEventEnvelope& e) {
  return std::get_if<K>(&e.event.kind);
}

bool is_user_message(const RuntimeEventEnvelope& e) {
  auto m = as<Ev::Message>(e);
  return m && m->role == RuntimeRole::User;
}

// Null covers both cases, an event that is no delta and a delta of another role.
const Ev::Delta* delta_of(const RuntimeEventEnvelope& e, RuntimeRole role) {
  auto d = as<Ev::Delta>(e);
  return d && d->role == role ? d : nullptr;
}

// Other verdicts make no review item, yet they still bound a segment, since segment_start stops at
// a verdict of any kind.
bool is_intervention(const Ev::SupervisorVerdict& v) {
  return v.verdict == RuntimeVerdict::Interrupt || v.verdict == RuntimeVerdict::Nudge;
}

// Walks back from the event before the verdict and returns the position just after the nearest
// user message or earlier verdict, or 0 when there is none. With a user message at 0, deltas at 1
// and 2 and the verdict at 3, the result is 1.
std::size_t segment_start(const Trace& trace, std::size_t verdict) {
  for (std::size_t i = verdict; i > 0; --i) {
    const auto& e = trace[i - 1];
    if (is_user_message(e) || as<Ev::SupervisorVerdict>(e)) return i;
  }
  return 0;
}

// What the teacher wrote after its continuation, up to the next turn of anyone else.
std::string teacher_evidence(const Trace& trace, std::size_t continuation) {
  std::string out;
  for (std::size_t i = continuation + 1; i < trace.size(); ++i) {
    const auto& e = trace[i];
    // Events not named here, such as tool calls and usage, are passed over without ending the
    // stretch.
    if (is_user_message(e) || delta_of(e, RuntimeRole::Student) || as<Ev::SupervisorVerdict>(e) ||
        as<Ev::StudentInterruption>(e) || as<Ev::TeacherContinuation>(e)) {
      break;
    }
    if (auto d = delta_of(e, RuntimeRole::Teacher)) out += d->text;
  }
  return out;
}

// The nearest event at or before the verdict that names a student model wins. The search does not
// stop at the segment start, so a name from an earlier turn is used when this one gives none.
std::string small_model_before(const Trace& trace, std::size_t verdict) {
  for (std::size_t i = verdict + 1; i > 0; --i) {
    const auto& e = trace[i - 1];
    if (auto u = as<Ev::Usage>(e); u && u->role == RuntimeRole::Student && u->model) return *u->model;
    if (auto d = delta_of(e, RuntimeRole::Student); d && d->model) return *d->model;
    if (auto m = as<Ev::Message>(e); m && m->role == RuntimeRole::Student && m->model) return *m->model;
  }
  return "small model";
}

// Pairs calls with results by call id within the segment, both ends included. Entries follow the
// order of the results, and a call that has no result by the verdict leaves no entry.
std::vector<ReviewToolResult> tool_results(const Trace& trace, std::size_t start, std::size_t verdict) {
  std::map<std::string, const Ev::ToolCall*> pending;
  std::vector<ReviewToolResult> out;
  for (std::size_t i = start; i <= verdict; ++i) {
    if (auto call = as<Ev::ToolCall>(trace[i])) {
      pending[call->call_id] = call;
    } else if (auto result = as<Ev::ToolResult>(trace[i])) {
      ReviewToolResult r;
      if (auto it = pending.find(result->call_id); it != pending.end()) {
        r.name = it->second->name;
        r.raw_args = it->second->raw_arguments;
        r.parsed_ok = !it->second->parse_error;
        r.validation_error = it->second->parse_error;
        // Each call answers for one result; a second result with the same id takes the branch
        // below.
        pending.erase(it);
      } else {
        // The call may lie before the segment start. Its arguments stay empty and parsed_ok stays
        // false, since nothing is known about how they parsed.
        r.name = result->name;
      }
      r.result = json::write_pretty(result->result);
      r.result_ok = result->ok;
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Rows come in ascending id order, so the reverse walks find the latest one first. A row that
// names the item's marker wins over a row without a marker, even when the latter is newer.
std::optional<ReviewJudgment> judgment_for(const std::vector<db::SupervisorFeedbackRow>& rows,
                                           const SupervisionReviewItem& item) {
  auto judge = [](const db::SupervisorFeedbackRow& row) {
    return ReviewJudgment{row.helpful, row.correct_action, row.justification, row.created_at};
  };
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->marker_id && *it->marker_id == item.marker_id) return judge(*it);
  }
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    // Only rows without a marker may match by run and stage; a row that names another marker
    // belongs to another item. One such row judges every item of that run and stage that has no
    // row of its own.
    if (!it->marker_id && it->run_id && *it->run_id == item.run_id && it->stage == item.stage) {
      return judge(*it);
    }
  }
  return std::nullopt;
}

// The item of the intervention at `v`, or nothing when its evidence is missing or blank.
std::optional<SupervisionReviewItem> build_item(const Trace& trace, std::size_t v,
                                                const Ev::SupervisorVerdict& verdict) {
  const auto& env = trace[v];
  const bool take_over = verdict.verdict == RuntimeVerdict::Interrupt;
  SupervisionReviewItem item;
  item.stage = take_over ? "take_over" : "nudge";
  if (verdict.marker_id) {
    item.marker_id = *verdict.marker_id;
    item.legacy_marker = verdict.marker_id->empty();
  } else {
    // Builds a marker from what identifies the event: a nudge at sequence 17 of run r1 becomes
    // "r1:nudge:17". It depends only on the journal, so each rebuild of the queue gives the same
    // marker and stored judgments still match.
    item.marker_id = fmt::format("{}:{}:{}", env.run_id, item.stage, env.sequence);
    item.legacy_marker = true;
  }
  const std::size_t start = segment_start(trace, v);

  if (take_over) {
    if (v + 1 == trace.size()) return std::nullopt;
    const Ev::StudentInterruption* interruption = nullptr;
    const Ev::TeacherContinuation* continuation = nullptr;
    std::size_t continuation_at = 0;
    for (std::size_t i = v + 1; i < trace.size(); ++i) {
      // The marker ties these events to the verdict, so the search runs to the end of the trace,
      // past later turns, and keeps the first match of each kind.
      if (auto s = as<Ev::StudentInterruption>(trace[i]); s && !interruption && s->marker_id == item.marker_id) {
        interruption = s;
      }
      if (auto t = as<Ev::TeacherContinuation>(trace[i]); t && !continuation && t->marker_id == item.marker_id) {
        continuation = t;
        continuation_at = i;
      }
    }
    // The interruption's own record of the partial text is preferred. Without one, the text is put
    // together from the deltas and the position comes from the verdict.
    if (interruption) {
      item.small_output = interruption->partial_text;
      item.intervention_at = interruption->after_chars;
    } else {
      item.small_output = student_segment_before_verdict(trace, v);
      item.intervention_at = verdict.after_chars;
    }
    // Without a continuation there is nothing to compare the student's text with, and the caller
    // counts the verdict as incomplete.
    if (!continuation) return std::nullopt;
    item.after_model = continuation->teacher_model;
    item.after_output = teacher_evidence(trace, continuation_at);
    item.after_authorship = "teacher_continuation";
    item.small_status = "interrupted";
  } else {
    item.small_output = student_segment_before_verdict(trace, v);
    item.intervention_at = verdict.after_chars;
    std::optional<std::string> model;
    // After a nudge the student goes on itself, so its own deltas up to the next turn are the
    // outcome.
    for (std::size_t i = v + 1; i < trace.size(); ++i) {
      const auto& e = trace[i];
      if (is_user_message(e) || as<Ev::SupervisorVerdict>(e) || as<Ev::StudentInterruption>(e) ||
          as<Ev::TeacherContinuation>(e)) {
        break;
      }
      if (auto d = delta_of(e, RuntimeRole::Student)) {
        item.after_output += d->text;
        if (!model && d->model) model = d->model;
      }
    }
    item.after_model = model.value_or("small model");
    item.after_authorship = "small";
    item.small_status = "nudged";
  }
  // Both sides need visible text; a student cut off before it wrote anything gives no item.
  if (text::is_blank(item.after_output) || text::is_blank(item.small_output)) return std::nullopt;

  item.event_schema = env.schema_version;
  item.runtime_id = env.runtime_id;
  item.verdict_event_id = env.event_id;
  item.verdict_sequence = env.sequence;
  item.session_id = env.session_id;
  item.run_id = env.run_id;
  item.created_at = env.emitted_at;
  // Nearest user message before the verdict. The request stays empty when the trace holds none.
  for (std::size_t i = v + 1; i > 0; --i) {
    if (auto m = as<Ev::Message>(trace[i - 1]); m && m->role == RuntimeRole::User) {
      item.user_request = m->text;
      break;
    }
  }
  item.small_model = small_model_before(trace, v);
  item.reason = verdict.reason.value_or("No reason was recorded.");
  item.reason_source = verdict.source;
  item.supervisor_raw = verdict.raw;
  item.boundary_ordinal = verdict.boundary_ordinal;
  item.decision_phase = verdict.decision_phase;
  item.verdict_logprobs = verdict.probabilities;
  item.verdict_probability_kind = verdict.probability_kind;
  item.tool_results = tool_results(trace, start, v);
  // Counts the results listed above, so two calls of which one was answered give 1.
  item.tool_rounds_before_decision = static_cast<std::uint32_t>(item.tool_results.size());
  return item;
}

}  // namespace

json::Value to_generic(const ReviewToolResult& result) { return json::to_value(result); }

std::string student_segment_before_verdict(const Trace& trace, std::size_t verdict) {
  std::string out;
  for (std::size_t i = segment_start(trace, verdict); i < verdict; ++i) {
    if (auto d = delta_of(trace[i], RuntimeRole::Student)) out += d->text;
  }
  return out;
}

// Every judgment is overwritten, also with nothing, so calling this again with other rows leaves
// no stale ones. `total` must already equal the number of items, or the unsigned subtraction for
// `pending` would be wrong.
void judge(SupervisionReviewQueue& queue, const std::vector<db::SupervisorFeedbackRow>& feedback) {
  for (auto& item : queue.items) item.judgment = judgment_for(feedback, item);
  queue.reviewed = static_cast<std::uint64_t>(
      std::count_if(queue.items.begin(), queue.items.end(), [](const auto& i) { return i.judgment.has_value(); }));
  queue.pending = queue.total - queue.reviewed;
}

SupervisionReviewQueue build_review_queue(const cr::RecentRuntimeTraces& journals,
                                          const std::vector<db::SupervisorFeedbackRow>& feedback) {
  SupervisionReviewQueue queue;
  for (const auto& trace : journals.traces) {
    for (std::size_t v = 0; v < trace.size(); ++v) {
      auto verdict = as<Ev::SupervisorVerdict>(trace[v]);
      if (!verdict || !is_intervention(*verdict)) continue;
      auto item = build_item(trace, v, *verdict);
      if (!item) {
        ++queue.incomplete;
        continue;
      }
      queue.items.push_back(std::move(*item));
    }
  }
  // Newest first. The times are compared as text, which gives time order only for timestamps of
  // one sortable format; items with equal times keep their journal order.
  std::stable_sort(queue.items.begin(), queue.items.end(),
                   [](const SupervisionReviewItem& a, const SupervisionReviewItem& b) {
                     return a.created_at > b.created_at;
                   });
  // Cutting after the sort drops the oldest items: of 520, the newest 500 stay and 20 are counted
  // as truncated.
  if (queue.items.size() > kMaxItems) {
    queue.truncated_interventions = queue.items.size() - kMaxItems;
    queue.items.resize(kMaxItems);
  }
  // Set after the cut and before judge(), which subtracts from it. Incomplete and truncated
  // interventions are not part of it.
  queue.total = queue.items.size();
  judge(queue, feedback);
  queue.invalid_journals = journals.invalid_journals;
  queue.missing_journals = journals.missing_journals;
  queue.truncated_journals = journals.truncated_journals;
  return queue;
}

Result<SupervisionEvidence> load_supervision_evidence(const shell::App& app) {
  auto db = app.try_state<Db>();
  if (!db) return fail("cannot list supervision feedback: database unavailable");
  auto journals = cr::load_recent_persisted_traces(app, kMaxJournals);
  SupervisionEvidence evidence;
  // Judged against no rows for now, so every item counts as pending until the second judge()
  // below.
  evidence.queue = build_review_queue(journals, {});
  // A judgment matches an item by its marker, or by its run and stage when the row has no marker:
  // reading only the rows of the kept items' markers and runs judges them as the whole table would.
  std::vector<std::string> markers, runs;
  for (const auto& item : evidence.queue.items) {
    markers.push_back(item.marker_id);
    runs.push_back(item.run_id);
  }
  for (auto* names : {&markers, &runs}) {
    // unique() removes only neighbouring duplicates, hence the sort. Several items often share one
    // run.
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
  }
  auto feedback = db::supervisor_feedback_named(db, markers, runs);
  if (!feedback) return fail(fmt::format("cannot list supervision feedback: {}", feedback.error()));
  judge(evidence.queue, *feedback);
  // Moved only after the queue is built from them. All loaded traces are passed on, including
  // those whose items the cap removed.
  evidence.traces = std::move(journals.traces);
  return evidence;
}

// Loads the same evidence and lets the traces go.
Result<SupervisionReviewQueue> supervision_review_queue(const shell::App& app) {
  auto evidence = TQ_TRY(load_supervision_evidence(app));
  return std::move(evidence.queue);
}

}  // namespace tq::supervision_review
