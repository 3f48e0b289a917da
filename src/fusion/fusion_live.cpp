/*
 * Carries one planned row through a live turn, or stores it as skipped without one. execute_row
 * notes the session's existing sidekick runs, runs the turn, counts the sidekick runs that are new
 * and scores the answer. It fills a store row and a RowFinished event side by side from the same
 * values. A turn that fails still takes this path, so the run keeps a record of it.
 */
#include "fusion/fusion_live.h"

#include <set>

#include <fmt/format.h>

#include "chat/benchmark_slot.h"
#include "chat/headless_turns.h"
#include "chat/run_records.h"
#include "fusion/benchmark_turns.h"
#include "fusion/fusion_events.h"
#include "fusion/fusion_recorder.h"
#include "runtime/trace_store.h"
#include "store/db.h"

namespace tq::fusion {

namespace {

// Both sidekick reads of execute_row use this same number, so the before and after lists are taken
// on equal terms.
constexpr std::uint32_t kSidekickWindow = 100;

// Turns a missing store into an ordinary error, so callers can use the pointer without a check of
// their own.
Result<std::shared_ptr<Db>> store(const RunContext& ctx) {
  if (!ctx.db) return fail("internal error: state Db is not registered");
  return ctx.db;
}

std::set<std::uint64_t> sidekick_ids(const std::vector<db::SidekickRunRow>& rows, std::string_view session) {
  std::set<std::uint64_t> ids;
  for (const auto& r : rows) {
    if (r.session_id == session) ids.insert(r.id);
  }
  return ids;
}

// Each newline becomes one space, which keeps an error on a single line within the notes and the
// event.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// Sets what executed and skipped rows have in common; the caller must still add the capture id,
// backend, status and notes.
db::FusionBenchmarkInput base_row(const RowWork& row) {
  db::FusionBenchmarkInput in;
  in.run_id = row.run_id;
  in.task_id = row.task_id;
  in.mode = row.mode;
  in.model = row.model;
  in.gateway_used = row.route == "gateway";
  in.local_mem_gb = row.mem_gb;
  in.split = "none";
  return in;
}

// The event goes out under event_run_id while base_row stores run_id. The two can differ, so they
// must not be swapped.
fusion_event::RowFinished finished_event(const RowWork& row) {
  fusion_event::RowFinished e;
  e.run_id = row.event_run_id;
  e.candidate = row.candidate_label;
  e.task_id = row.task_id;
  e.mode = row.mode;
  e.route = row.route;
  e.model = row.model;
  return e;
}

}  // namespace

Result<std::optional<std::string>> execute_row(const RunContext& ctx, const RowWork& row, const RunEvents& events) {
  auto db = TQ_TRY(store(ctx));
  const std::string turn_id = TQ_TRY(conversation_runtime::new_run_id());
  // Sidekick runs carry the session id the runtime saw.
  const std::string session = chat::headless_session_id(row.run_id);
  // This must be read before the turn starts, because the count below takes only ids missing from
  // this set. With runs 7 and 8 here and 7, 8 and 9 afterwards, new_runs is 1.
  const auto before = sidekick_ids(TQ_TRY(db->list_sidekick_runs(kSidekickWindow)), session);

  // A cancel of the run stops this turn at the runtime; the row is then stored as cancelled.
  Result<chat::BenchmarkChatResult> turn = fail("internal error: no benchmark turns");
  // Without a turn runner the error set above stands, and the row is stored as a failed one
  // instead of ending the run.
  if (ctx.turns) {
    turn = row.route == "gateway" ? ctx.turns->gateway(row.run_id, turn_id, row.prompt, row.model)
                                  : ctx.turns->local(row.run_id, turn_id, row.prompt, row.slot_id.value_or(0));
  }

  std::uint64_t new_runs = 0, new_tool_calls = 0;
  for (const auto& r : TQ_TRY(db->list_sidekick_runs(kSidekickWindow))) {
    if (r.session_id == session && !before.contains(r.id)) {
      ++new_runs;
      new_tool_calls += r.tool_calls;
    }
  }

  // Scoring comes before a cancel is told from an error, so a turn without a result is scored as
  // "error" with empty content in both cases.
  const std::string status = turn ? turn->status : "error";
  const std::string content = turn ? turn->content : "";
  const std::optional<double> score =
      commands::fusion_benchmark_score(row.task_id, row.mode, row.route, false, new_runs, status, content);

  db::FusionBenchmarkInput in = base_row(row);
  in.sidekick_runs = new_runs;
  in.sidekick_tool_calls = new_tool_calls;
  in.score = score;
  auto event = finished_event(row);
  std::optional<std::string> failure;
  event.score = score;
  event.sidekick_runs = new_runs;
  event.sidekick_tool_calls = new_tool_calls;
  if (turn) {
    in.capture_run_id = turn->capture_run_id;
    in.runtime_backend = turn->runtime_backend;
    in.elapsed_ms = turn->elapsed_ms;
    in.prompt_tokens = turn->prompt_tokens;
    in.completion_tokens = turn->completion_tokens;
    in.context_tokens_before = turn->context_tokens_before;
    in.compacted = turn->compacted;
    in.status = turn->status;
    // output_chars is the content's length in bytes. The text itself goes into the event, not into
    // these notes.
    in.notes = fmt::format(
        "executed:{}; status={}; policy_reason={}; main_tool_calls={}; output_chars={}; reasoning_tokens={}",
        row.route, turn->status, kPolicyReason, turn->tool_calls, turn->content.size(), turn->reasoning_tokens);
    event.status = turn->status;
    event.elapsed_ms = turn->elapsed_ms;
    event.output = event_output(turn->content);
    event.reason = fmt::format("live_ready; policy_reason={}", kPolicyReason);
    // A turn can return a result and still not be "ok"; its own status is stored unchanged and
    // also handed to the caller as the failure.
    if (turn->status != "ok") failure = fmt::format("status={}", turn->status);
  } else {
    // Whatever a peer put into the error is stored and shown, so no credential may stay in it.
    const std::string error = one_line(redact_bearer(std::move(turn).error()));
    // Whether this was a cancel is asked of the run, not read from the error text.
    const bool cancelled = agent_ops::benchmark_run_cancelled(ctx.app, row.run_id);
    const std::string_view kind = cancelled ? "cancelled" : "error";
    // With no result to take them from, the row gets the turn id made above and an "unknown"
    // backend; elapsed time and token counts are not set.
    in.capture_run_id = turn_id;
    in.runtime_backend = "unknown";
    in.status = std::string(kind);
    in.notes = fmt::format("{}:{}; status={}; policy_reason={}; error={}", kind, row.route, kind, kPolicyReason, error);
    event.status = std::string(kind);
    event.reason = fmt::format("{}:{}; policy_reason={}; error={}", kind, row.route, kPolicyReason, error);
    failure = error;
  }
  // Storing comes first: if it fails, the function returns here and no RowFinished announces a row
  // that was not stored.
  TQ_CHECK(db->record_fusion_benchmark(in));
  send_event(events.on_event, FusionEvalEvent{std::move(event)});
  return failure;
}

Status record_skipped_row(const RunContext& ctx, const RowWork& row, std::string_view readiness) {
  auto db = TQ_TRY(store(ctx));
  db::FusionBenchmarkInput in = base_row(row);
  // There is no turn to take an id from, so the row gets a new one. It has no score, and no event
  // is sent here.
  in.capture_run_id = TQ_TRY(conversation_runtime::new_run_id());
  in.runtime_backend = "not-run";
  in.status = "skipped";
  in.notes = fmt::format("skipped:{}; policy_reason={}", readiness, kPolicyReason);
  return db->record_fusion_benchmark(in);
}

}  // namespace tq::fusion
