// Routing telemetry: the summaries of the stored chat and sidekick rows, the list commands and
// the feedback commands.

#include "chat/routing_telemetry.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <utility>

#include "store/db.h"

namespace tq::routing {

namespace {

// Mean of present values, converted to double first; none for an empty list.
class Mean {
 public:
  // A zero counts as a value: it leaves the sum alone but raises the divisor.
  void add(double v) {
    sum_ += v;
    ++n_;
  }
  // An absent value changes neither sum nor count, so 100, none and 300 average to 200, not 133.
  // The cast to double selects the plain overload above.
  template <class T>
  void add(const std::optional<T>& v) {
    if (v) add(static_cast<double>(*v));
  }
  std::optional<double> value() const {
    if (n_ == 0) return std::nullopt;
    return sum_ / static_cast<double>(n_);
  }

 private:
  double sum_ = 0;
  std::uint64_t n_ = 0;
};

// A zero denominator gives none, which keeps "nothing to measure" apart from a real rate of 0. For
// example 3 of 4 gives 0.75, 0 of 4 gives 0, and 0 of 0 gives none.
std::optional<double> rate(std::uint64_t num, std::uint64_t den) {
  if (den == 0) return std::nullopt;
  return static_cast<double>(num) / static_cast<double>(den);
}

// The comparison comes first because the subtraction is unsigned and would wrap for a count above
// the requirement. 60 rows leave 40; 100 or more leave 0.
std::uint64_t remaining(std::uint64_t have) {
  return have >= kRequiredCanonicalRows ? 0 : kRequiredCanonicalRows - have;
}

// A run with missing or empty content has nothing to hand over, so it is not pending even when it
// was never consumed.
bool pending_handoff(const db::SidekickRunRow& run) {
  return !run.consumed && run.content && !run.content->empty();
}

// Stages and actions share three words and differ in the last: the stage take_over corresponds to
// the action interrupt. A change to either list must be matched in stage_action.
constexpr std::array<std::string_view, 4> kStages = {"stop", "nudge", "continue", "take_over"};
constexpr std::array<std::string_view, 4> kActions = {"stop", "nudge", "continue", "interrupt"};

// Other stages come back as the same view that was passed in, so the caller's string must outlive
// the result.
std::string_view stage_action(std::string_view stage) {
  return stage == "take_over" ? std::string_view("interrupt") : stage;
}

// The match is exact and case-sensitive; "Stop" or an empty string is not found.
template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// Works in two steps: first it picks the canonical rows, then it derives the totals, the streak
// and the groups from that selection alone. Rows that were read but not selected do not show up in
// any count.
ChatRouteMetrics chat_route_metrics_for_rows(const std::vector<db::ChatRunRow>& rows,
                                             std::uint32_t observed_row_limit) {
  // Holds pointers into rows to avoid copying them; they stay valid because rows is not changed
  // during the call, and the result keeps copies of the strings.
  std::vector<const db::ChatRunRow*> canonical;
  for (const auto& row : rows) {
    // Stops at 100 selected rows, not 100 rows looked at. With rows newest first, this keeps the
    // newest canonical ones and ignores older ones.
    if (canonical.size() >= kRequiredCanonicalRows) break;
    // All three conditions are needed: a row with matching versions but no run_id is skipped and
    // does not use up one of the 100 places.
    if (row.app_version == kCanonicalVersion && row.runtime_version == kCanonicalVersion &&
        row.run_id) {
      canonical.push_back(&row);
    }
  }

  ChatRouteMetrics m;
  m.app_version = std::string(kCanonicalVersion);
  m.runtime_version = std::string(kCanonicalVersion);
  m.observed_row_limit = observed_row_limit;
  m.required_canonical_runtime_rows = kRequiredCanonicalRows;
  m.canonical_runtime_rows = canonical.size();
  m.remaining_canonical_runtime_rows = remaining(m.canonical_runtime_rows);
  // Once a row with another backend is met, this stays false, so the streak is measured from the
  // newest row. Backends vesk, vesk, other, vesk give vesk_runtime_rows 3 but
  // consecutive_vesk_rows 2, leaving 98 to go.
  bool unbroken = true;
  for (const auto* row : canonical) {
    const bool vesk = row->runtime_backend == "vesk";
    if (vesk) ++m.vesk_runtime_rows;
    unbroken = unbroken && vesk;
    if (unbroken) ++m.consecutive_vesk_rows;
  }
  // Cannot wrap, since the vesk rows were counted among the canonical ones.
  m.compatibility_fallback_rows = m.canonical_runtime_rows - m.vesk_runtime_rows;
  m.remaining_consecutive_vesk_rows = remaining(m.consecutive_vesk_rows);
  m.vesk_runtime_share = rate(m.vesk_runtime_rows, m.canonical_runtime_rows);
  // Needs both a full set and no other backend in it: 99 vesk rows are not enough, and neither are
  // 99 vesk rows plus one other. The count test also keeps an empty store from passing with zero
  // fallbacks.
  m.compatibility_engine_delete_ready =
      m.canonical_runtime_rows >= kRequiredCanonicalRows && m.compatibility_fallback_rows == 0;

  // An ordered map gives the (route, model) byte order that equal-sized groups keep.
  std::map<std::pair<std::string, std::string>, std::vector<const db::ChatRunRow*>> grouped;
  for (const auto* row : canonical) grouped[{row->route, row->model}].push_back(row);
  for (const auto& [key, group] : grouped) {
    ChatRouteMetricGroup g;
    g.route = key.first;
    g.model = key.second;
    g.rows = group.size();
    Mean elapsed, prompt, completion, tools, mem;
    for (const auto* row : group) {
      // Any status other than the exact text "ok" counts as an error, so ok_rows and error_rows
      // add up to rows.
      if (row->status == "ok") {
        ++g.ok_rows;
      } else {
        ++g.error_rows;
      }
      // These counters and the averages below take in failed rows as well as successful ones.
      g.sidekick_rows += row->sidekick_spawned;
      g.gateway_rows += row->gateway_used;
      g.gateway_available_rows += row->gateway_available;
      g.gateway_avoidance_rows += row->gateway_avoided;
      g.compacted_rows += row->compacted;
      elapsed.add(row->elapsed_ms);
      prompt.add(row->prompt_tokens);
      completion.add(row->completion_tokens);
      tools.add(static_cast<double>(row->tool_calls));
      mem.add(row->local_mem_gb);
    }
    g.avg_elapsed_ms = elapsed.value();
    g.avg_prompt_tokens = prompt.value();
    g.avg_completion_tokens = completion.value();
    // Each row supplies a tool count and a group has at least one row, so the mean is present
    // here; the fallback merely unwraps the optional.
    g.avg_tool_calls = tools.value().value_or(0);
    g.avg_local_mem_gb = mem.value();
    m.groups.push_back(std::move(g));
  }
  // The sort must be stable, or groups of equal size would lose the map's order and could swap
  // places between calls.
  std::stable_sort(m.groups.begin(), m.groups.end(),
                   [](const auto& a, const auto& b) { return a.rows > b.rows; });
  return m;
}

// Runs and sessions are summarised independently; nothing joins a session to its runs.
SidekickMetrics sidekick_metrics_for_rows(const std::vector<db::SidekickRunRow>& runs,
                                          const std::vector<db::SidekickSessionSummaryRow>& sessions) {
  SidekickMetrics m;
  m.rows = runs.size();
  std::uint64_t pending_all = 0;
  Mean elapsed, tools, messages, compacted;
  for (const auto& run : runs) {
    m.consumed_rows += run.consumed;
    m.escalated_rows += run.escalated;
    // Test for presence before reading the value: an unanswered run is pending, not a miss.
    if (!run.accepted) {
      ++m.pending_feedback_rows;
    } else if (*run.accepted) {
      ++m.useful_rows;
    } else {
      ++m.miss_rows;
    }
    // This total feeds pending_handoff_rate and is not reported as a count of its own.
    pending_all += pending_handoff(run);
    elapsed.add(run.elapsed_ms);
    tools.add(static_cast<double>(run.tool_calls));
    messages.add(static_cast<double>(run.session_messages));
    // Runs of other modes leave the loop here, so anything meant to cover all runs has to be
    // counted above this line.
    if (run.mode != "parallel") continue;
    ++m.parallel_rows;
    m.parallel_consumed_rows += run.consumed;
    m.parallel_pending_handoff_rows += pending_handoff(run);
    m.parallel_escalated_rows += run.escalated;
    // There is no parallel counter for missing feedback; such runs are found as parallel_rows
    // minus the useful and miss rows.
    if (run.accepted) {
      if (*run.accepted) {
        ++m.parallel_useful_rows;
      } else {
        ++m.parallel_miss_rows;
      }
    }
  }
  m.session_rows = sessions.size();
  for (const auto& s : sessions) {
    m.memory_session_rows += s.has_memory;
    compacted.add(static_cast<double>(s.compacted_count));
  }
  m.avg_elapsed_ms = elapsed.value();
  m.avg_tool_calls = tools.value();
  m.avg_session_messages = messages.value();
  m.avg_compacted_entries = compacted.value();
  m.handoff_rate = rate(m.consumed_rows, m.rows);
  m.pending_handoff_rate = rate(pending_all, m.rows);
  m.escalation_rate = rate(m.escalated_rows, m.rows);
  // Divides by judged runs, not all runs: 3 useful, 1 miss and 6 pending give 0.75, not 0.3.
  m.useful_rate = rate(m.useful_rows, m.useful_rows + m.miss_rows);
  m.parallel_handoff_rate = rate(m.parallel_consumed_rows, m.parallel_rows);
  m.parallel_pending_handoff_rate = rate(m.parallel_pending_handoff_rows, m.parallel_rows);
  m.parallel_escalation_rate = rate(m.parallel_escalated_rows, m.parallel_rows);
  m.parallel_useful_rate =
      rate(m.parallel_useful_rows, m.parallel_useful_rows + m.parallel_miss_rows);
  return m;
}

// Rules run in a fixed order and the first broken one is reported. The stage is checked first
// because the last rule turns it into an action.
Status check_supervisor_feedback(const SupervisorFeedbackRequest& f) {
  if (!one_of(f.stage, kStages)) return fail(fmt::format("unknown supervisor stage: {}", f.stage));
  // Feedback without a run_id may omit the marker; with one, an empty marker is refused like a
  // missing one.
  if (f.run_id && (!f.marker_id || f.marker_id->empty())) {
    return fail("run-attributed supervisor feedback requires marker_id");
  }
  if (f.correct_action) {
    if (!one_of(*f.correct_action, kActions)) {
      return fail(fmt::format("unknown correct supervisor action: {}", *f.correct_action));
    }
    const auto action = stage_action(f.stage);
    // Helpful feedback must name the action the stage took, and unhelpful feedback a different
    // one. For take_over, interrupt with helpful=true passes and nudge with helpful=false passes,
    // but interrupt with helpful=false is refused.
    if ((*f.correct_action == action) != f.helpful) {
      return fail(fmt::format("correct_action {} is inconsistent with helpful={} for {}",
                              *f.correct_action, f.helpful ? "true" : "false", action));
    }
  }
  return {};
}

}  // namespace tq::routing

namespace tq::commands {

namespace {

constexpr std::uint32_t kMetricsDefaultLimit = 250;
constexpr std::uint32_t kMetricsMaxLimit = 500;

// The store keeps integers as signed 64-bit values; a larger one would come back as another
// number (or address another row), so it is refused.
Status within_store_range(std::string_view name, std::uint64_t value) {
  // The limit is 9223372036854775807, and that value itself is still accepted.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value <= kMax) return {};
  return fail(fmt::format("{} {} is out of range: the largest value the store keeps is {}", name,
                          value, kMax));
}

}  // namespace

// The limit is handed to the store without clamping, unlike in chat_route_metrics.
Result<std::vector<db::ChatRunRow>> chat_runs(Db& db, std::optional<std::uint32_t> limit) {
  return db.list_chat_runs(limit.value_or(100));
}

Result<ChatRouteMetrics> chat_route_metrics(Db& db, std::optional<std::uint32_t> limit) {
  // A missing limit becomes 250, 0 becomes 1 and 9000 becomes 500. Reading more than 100 rows
  // leaves room for non-canonical ones that the summary skips.
  const std::uint32_t n = std::clamp<std::uint32_t>(limit.value_or(kMetricsDefaultLimit), 1,
                                                    kMetricsMaxLimit);
  auto rows = TQ_TRY(db.list_chat_runs(n));
  // Passes the clamped number, so the report shows the limit really used.
  return routing::chat_route_metrics_for_rows(rows, n);
}

Result<SidekickMetrics> sidekick_metrics(Db& db, std::optional<std::uint32_t> limit) {
  // The same limit bounds two separate reads, so up to 100 runs and up to 100 sessions by default.
  const std::uint32_t n = limit.value_or(100);
  auto runs = TQ_TRY(db.list_sidekick_runs(n));
  auto sessions = TQ_TRY(db.list_sidekick_session_summaries(n));
  return routing::sidekick_metrics_for_rows(runs, sessions);
}

Result<std::vector<db::SidekickRunRow>> sidekick_runs(Db& db, std::optional<std::uint32_t> limit) {
  return db.list_sidekick_runs(limit.value_or(10));
}

Result<std::vector<db::SidekickEventRow>> sidekick_events(Db& db,
                                                          std::optional<std::uint32_t> limit) {
  return db.list_sidekick_events(limit.value_or(10));
}

Result<std::vector<db::SidekickDecisionRow>> sidekick_decisions(
    Db& db, std::optional<std::uint32_t> limit) {
  return db.list_sidekick_decisions(limit.value_or(10));
}

Result<std::vector<db::SidekickSessionSummaryRow>> sidekick_session_summaries(
    Db& db, std::optional<std::uint32_t> limit) {
  return db.list_sidekick_session_summaries(limit.value_or(20));
}

Status set_sidekick_run_feedback(Db& db, std::uint64_t run_id, std::optional<bool> accepted) {
  // Must precede the cast below, which would turn a larger id into a negative one.
  TQ_CHECK(within_store_range("runId", run_id));
  return db.set_sidekick_run_feedback(static_cast<std::int64_t>(run_id), accepted);
}

Result<std::vector<db::SupervisorFeedbackRow>> supervisor_feedback_for_session(
    Db& db, const std::string& session_id) {
  return db.list_supervisor_feedback_for_session(session_id);
}

Status record_supervisor_feedback(Db& db, const SupervisorFeedbackRequest& f) {
  TQ_CHECK(routing::check_supervisor_feedback(f));
  // Designated initializers have to follow the order in which the members are declared, so keep
  // this order in step with the struct.
  return db.record_supervisor_feedback(db::SupervisorFeedbackInput{
      .session_id = f.session_id,
      .run_id = f.run_id,
      .marker_id = f.marker_id,
      .intervention_at = f.intervention_at,
      .stage = f.stage,
      .helpful = f.helpful,
      .correct_action = f.correct_action,
      .justification = f.justification,
  });
}

}  // namespace tq::commands
