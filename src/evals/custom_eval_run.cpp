/*
 * Runs a stored evaluation against a warm local model slot: each example becomes one turn, its
 * answer is scored by the evaluation's rule, and a row is stored for it. Both public commands
 * build a RunDeps and go through run_custom_eval_inner to run_body; they differ only in whether
 * events are sent. Within an example the order is start event, turn, scoring, stored row, finish
 * event, so a finished row is announced only once it is in the database. Cancellation is looked up
 * by run id between and during turns, and it ends the run with an error while the rows already
 * stored remain.
 */
#include "evals/custom_eval_run.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "chat/benchmark_slot.h"
#include "chat/headless_turns.h"
#include "chat/local_slots.h"
#include "core/text.h"
#include "core/time.h"
#include "evals/custom_evals.h"
#include "fusion/fusion_events.h"
#include "runtime/trace_store.h"
#include "store/db.h"

namespace tq::custom_evals {

namespace {

constexpr std::string_view kRunSchema = "tarnquiver.custom_eval_run.v1";
constexpr std::string_view kMode = "custom-eval";
constexpr std::string_view kRoute = "local";

// Built by position in judge(), so the order of the fields matters; an initializer that stops
// after `detail` leaves `answered` false.
struct Outcome {
  std::string status;
  std::optional<double> score = 0.0;  // none for a row that was never scored (cancelled)
  std::string detail;
  bool answered = false;  // the model gave an answer, whether or not the rule could score it
};

// A failed turn gives "error", a turn that ended other than "ok" keeps its own status, and neither
// counts as answered. An answer the rule cannot score is also "error" with 0, but counts as
// answered, which decides later whether the whole run fails.
Outcome judge(ScoringRule rule, std::string_view expected, const Result<chat::BenchmarkChatResult>& turn) {
  if (!turn) {
    std::string message = turn.error();
    // Keeps the detail on one line, as it goes into the row's notes and perhaps the run's failure
    // message.
    std::replace(message.begin(), message.end(), '\n', ' ');
    return {"error", 0.0, fmt::format("error={}", message)};
  }
  if (turn->status != "ok") return {turn->status, 0.0, fmt::format("status={}", turn->status)};
  auto score = score_output(rule, expected, turn->content);
  if (!score) return {"error", 0.0, fmt::format("error={}", score.error()), true};
  return {"ok", *score, fmt::format("score={}; output_chars={}", *score, turn->content.size()), true};
}

// Rethrows to get at the type, so it needs a non-null pointer; the callers pass
// current_exception() from inside a catch block.
std::string internal_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("internal error: {}", e.what());
  } catch (...) {
    return "internal error: unknown failure";
  }
}

// Everything up to the slot choice is checked before the first event, so a run refused there sends
// none. After RunStarted, an error return sends no RunFinished: a listener has to take the
// command's result as the end.
Result<CustomEvalRun> run_body(const RunDeps& deps, const RunCustomEvalRequest& request,
                               const std::optional<shell::Channel>& on_event) {
  if (!deps.db) return fail("database unavailable");
  Db& db = *deps.db;
  auto stored = TQ_TRY(db.get_custom_eval(request.eval_id));
  if (!stored) return fail(fmt::format("unknown custom eval: {}", request.eval_id));
  const ScoringRule rule = TQ_TRY(ScoringRule::parse(stored->scoring_rule));
  auto examples = TQ_TRY(db.list_custom_eval_examples(stored->eval_id));
  if (request.max_examples) {
    // A limit of 0 is read as 1. With 10 examples, a limit of 3 keeps the first three and a limit
    // of 20 keeps them all.
    const std::size_t keep = std::max<std::uint32_t>(*request.max_examples, 1);
    if (examples.size() > keep) examples.resize(keep);
  }
  if (examples.empty()) return fail(fmt::format("custom eval {} has no examples", stored->eval_id));

  // Evaluation "abc" started at 1700000000000 becomes "custom-abc-1700000000000". Only an id
  // supplied by the request can fail the blank check below.
  const std::string run_id = request.run_id ? *request.run_id : fmt::format("custom-{}-{}", stored->eval_id, deps.now_ms());
  if (text::is_blank(run_id)) return fail("run_id is required");
  // Held until this function returns, on every path.
  auto guard = TQ_TRY(agent_ops::begin_benchmark_run(deps.app, run_id));

  // A copy, so the choice below does not shift while slots change; `chosen` points into it.
  // Missing slots give an empty list and end in the "no warm local slot" error.
  const std::vector<chat::LocalSlot> snapshot = deps.slots ? deps.slots->slots() : std::vector<chat::LocalSlot>{};
  const chat::LocalSlot* chosen = nullptr;
  for (const auto& s : snapshot) {
    // Without a requested id the first running slot wins; a requested slot must be running too,
    // and no other is used in its place.
    if (s.state == "running" && (!request.slot_id || s.id == *request.slot_id)) {
      chosen = &s;
      break;
    }
  }
  if (!chosen) {
    if (request.slot_id) return fail(fmt::format("slot {} is not warm; warm it first", *request.slot_id));
    return fail("no warm local slot; warm a model first");
  }
  const std::uint32_t slot_id = chosen->id;
  const std::string model = model_or_unassigned(chosen->model_id);
  const double mem = running_slots_mem_gb(snapshot);
  // Worked out once, so all rows of the run carry the same figure; a value not above 0 is stored
  // as none.
  const std::optional<double> local_mem_gb = mem > 0 ? std::optional<double>(mem) : std::nullopt;
  const std::string rule_name(rule.text());
  const std::string session_id = chat::headless_session_id(run_id);
  // Captures this function's locals by reference, so a turn must not keep it beyond the run.
  const EvalCancelled cancelled = [&] { return agent_ops::benchmark_run_cancelled(deps.app, run_id); };

  fusion::send_event(on_event, FusionEvalEvent{fusion_event::RunStarted{run_id, stored->eval_id, {stored->eval_id},
                                                                        examples.size()}});
  CustomEvalRun run;
  run.schema_version = std::string(kRunSchema);
  run.run_id = run_id;
  run.eval_id = stored->eval_id;
  run.name = stored->name;
  run.model = model;
  double score_sum = 0.0;
  std::uint64_t answered = 0;
  std::optional<std::string> first_failure;
  for (const auto& example : examples) {
    // A cancel that arrives between examples starts no further turn and stores no row for the next
    // one.
    if (agent_ops::benchmark_run_cancelled(deps.app, run_id)) {
      return fail(fmt::format("custom eval run cancelled: {}", run_id));
    }
    fusion::send_event(on_event, FusionEvalEvent{fusion_event::RowStarted{
                                     run_id, stored->eval_id, example.task_id, std::string(kMode), std::string(kRoute),
                                     model, example.prompt, fmt::format("{}: {}", rule_name, example.expected)}});
    // A fresh id for each example, given to the turn and stored in its row, so the row can be
    // matched with what was captured for that turn.
    const std::string capture_run_id = TQ_TRY(deps.new_run_id());
    // Each example is a turn of its own: the session id only names the run's turns to the
    // runtime, which keeps no memory for them.
    const Result<chat::BenchmarkChatResult> turn =
        deps.turn(slot_id, session_id, example.prompt, capture_run_id, cancelled);
    // Both halves are needed: a turn that completed just before the cancel keeps its score, and a
    // turn that failed without a cancel stays an error.
    const bool stopped = !turn && cancelled();
    Outcome outcome = judge(rule, example.expected, turn);
    if (stopped) {
      // The run's cancel ended this turn: nothing was scored, so the row carries no score and
      // stays out of every average over stored rows.
      outcome.status = "cancelled";
      outcome.score = std::nullopt;
    }

    db::FusionBenchmarkInput row;
    row.run_id = run_id;
    row.task_id = example.task_id;
    row.mode = std::string(kMode);
    row.model = model;
    // A failed turn has no figures, so these fields keep the row's defaults.
    if (turn) {
      row.elapsed_ms = turn->elapsed_ms;
      row.prompt_tokens = turn->prompt_tokens;
      row.completion_tokens = turn->completion_tokens;
    }
    row.local_mem_gb = local_mem_gb;
    row.score = outcome.score;
    row.status = outcome.status;
    row.notes = fmt::format("custom-eval:{}; rule={}; {}", stored->eval_id, rule_name, outcome.detail);
    row.split = "none";
    row.harness_sha256 = stored->harness_sha256;
    row.capture_run_id = capture_run_id;
    row.runtime_backend = turn ? turn->runtime_backend : "unknown";
    // A row that cannot be stored ends the run here, before its finish event.
    TQ_CHECK(db.record_fusion_benchmark(row));

    fusion_event::RowFinished finished;
    finished.run_id = run_id;
    finished.candidate = stored->eval_id;
    finished.task_id = example.task_id;
    finished.mode = std::string(kMode);
    finished.route = std::string(kRoute);
    finished.model = model;
    // Events know three outcomes, while the stored row keeps the turn's own status: a turn ending
    // as "timeout" would be "timeout" in the row and "error" here.
    finished.status = outcome.status == "ok" || outcome.status == "cancelled" ? outcome.status : "error";
    finished.score = outcome.score;
    finished.elapsed_ms = row.elapsed_ms;
    finished.output = turn ? fusion::event_output(turn->content) : std::string();
    finished.reason = fmt::format("rule={}; expected={}", rule_name, example.expected);
    fusion::send_event(on_event, FusionEvalEvent{std::move(finished)});

    // Placed after the row is stored and announced, so the last example is not lost. It also means
    // no cancelled outcome reaches the sums below.
    if (stopped || cancelled()) return fail(fmt::format("custom eval run cancelled: {}", run_id));
    if (outcome.answered) ++answered;
    if (!first_failure && !outcome.answered) first_failure = fmt::format("{}: {}", example.task_id, outcome.detail);
    run.results.push_back({example.task_id, outcome.status, outcome.score.value_or(0.0), row.elapsed_ms});
    score_sum += outcome.score.value_or(0.0);
    // An answer that could not be scored is not "ok", so it ends up among the error rows and adds
    // 0 to the average.
    if (outcome.status == "ok") ++run.ok_rows;
  }
  // A run in which the model answered no example measured nothing: it fails instead of reporting
  // a score. An answer the rule could not score (a stored pattern that does not compile) is
  // still an answer, scored 0.
  if (answered == 0 && first_failure) {
    return fail(fmt::format("custom eval run {} failed: no example was answered; first: {}", run_id, *first_failure));
  }
  run.rows = run.results.size();
  run.error_rows = run.rows - run.ok_rows;
  // Failed rows stay in the divisor: three scores of 1 and one failed turn give 3 / 4 = 0.75, with
  // one error row.
  if (!run.results.empty()) run.avg_score = score_sum / static_cast<double>(run.results.size());
  fusion::send_event(on_event, FusionEvalEvent{fusion_event::RunFinished{run_id, stored->eval_id, run.rows, 0,
                                                                         run.avg_score}});
  return run;
}

}  // namespace

RunDeps run_deps(const shell::AppHandle& app) {
  RunDeps deps;
  deps.app = app;
  deps.db = app ? app->try_state<Db>() : nullptr;
  auto slots = chat::local_slots(app);
  deps.slots = slots;
  // Captures copies of the handles, because the callback outlives this function. run_body calls it
  // only after finding a slot, which it cannot do when the slots are null.
  deps.turn = [app, slots](std::uint32_t slot_id, std::string_view session_id, std::string_view prompt,
                           std::string capture_run_id, const EvalCancelled& cancelled) {
    return chat::agent_chat(app, *slots, slot_id, session_id, prompt, std::nullopt, std::move(capture_run_id),
                            chat::HeadlessTurnOptions{.standalone = true, .cancelled = cancelled});
  };
  deps.new_run_id = [] { return conversation_runtime::new_run_id(); };
  deps.now_ms = [] { return time::unix_millis(time::now()); };
  return deps;
}

// Turns an exception from the run into an error result; unwinding releases the run's guard on the
// way.
Result<CustomEvalRun> run_custom_eval_inner(const RunDeps& deps, const RunCustomEvalRequest& request,
                                            const std::optional<shell::Channel>& on_event) {
  try {
    return run_body(deps, request, on_event);
  } catch (...) {
    return fail(internal_error(std::current_exception()));
  }
}

Result<CustomEvalRun> run_custom_eval(const shell::AppHandle& app, const RunCustomEvalRequest& request) {
  // This outer try covers run_deps(), which is evaluated before the inner function's own try
  // begins.
  try {
    return run_custom_eval_inner(run_deps(app), request, std::nullopt);
  } catch (...) {
    return fail(internal_error(std::current_exception()));
  }
}

Result<CustomEvalRun> run_custom_eval_live(const shell::AppHandle& app, const RunCustomEvalRequest& request,
                                           const shell::Channel& on_event) {
  try {
    return run_custom_eval_inner(run_deps(app), request, on_event);
  } catch (...) {
    return fail(internal_error(std::current_exception()));
  }
}

}  // namespace tq::custom_evals
