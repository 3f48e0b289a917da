/*
 * Plans and runs the benchmark of one candidate, one row for each task and mode, and returns every
 * row with whether it was ready and why. The app overload builds a RunContext and calls the
 * context overload, which fixes the run id, claims the benchmark slot and calls
 * run_fusion_benchmark_inner for the rows. The inner function neither claims the slot nor judges
 * the tally, so a caller that uses it directly has to do both. The claim, the cancel checks and
 * the rows all go by the same run id.
 */
#include "fusion/fusion_run.h"

#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "chat/benchmark_slot.h"
#include "chat/local_slots.h"
#include "core/text.h"
#include "core/time.h"
#include "fusion/benchmark_turns.h"
#include "fusion/fusion_catalog.h"
#include "fusion/fusion_events.h"
#include "fusion/fusion_live.h"
#include "models/creds.h"
#include "store/db.h"

namespace tq {

namespace fusion {

namespace {

// The slots one call plans with, read once.
struct SlotChoice {
  // A copy and not a pointer, because the slot list given to choose_slots is a temporary that is
  // gone once the choice is made.
  std::optional<chat::LocalSlot> selected;
  std::optional<double> mem_gb;
};

// The first running slot is the main one, and a sidekick is looked for only beside it.
// "local-fast" takes the sidekick if there is one and otherwise falls back to the main slot; other
// candidates get the main slot. With nothing running, no slot is selected.
SlotChoice choose_slots(const std::vector<chat::LocalSlot>& slots, std::string_view candidate) {
  SlotChoice choice;
  const chat::LocalSlot* main = nullptr;
  for (const auto& s : slots) {
    if (s.state == "running") {
      main = &s;
      break;
    }
  }
  std::optional<chat::LocalSlot> sidekick;
  if (main) {
    // The endpoint gives only a slot id, so the list is searched again for the full slot. If no
    // slot has that id, the sidekick stays absent.
    if (auto e = chat::FixedSlots(slots).sidekick_endpoint(main->id)) {
      for (const auto& s : slots) {
        if (s.id == e->slot_id) {
          sidekick = s;
          break;
        }
      }
    }
  }
  if (candidate == "local-fast" && sidekick) {
    choice.selected = std::move(sidekick);
  } else if (main) {
    choice.selected = *main;
  }
  const double mem = running_slots_mem_gb(slots);
  // Zero, negative and non-finite figures are left out, so a row carries either a usable memory
  // figure or none.
  if (mem > 0 && std::isfinite(mem)) choice.mem_gb = mem;
  return choice;
}

// Builds the closing event of a row that was not executed; the fields not set here keep their
// defaults.
fusion_event::RowFinished quiet_finish(const RowWork& row, std::string status, std::string reason) {
  fusion_event::RowFinished e;
  e.run_id = row.event_run_id;
  e.candidate = row.candidate_label;
  e.task_id = row.task_id;
  e.mode = row.mode;
  e.route = row.route;
  e.model = row.model;
  e.status = std::move(status);
  e.reason = std::move(reason);
  return e;
}

}  // namespace

RunContext run_context(const shell::AppHandle& app) {
  RunContext ctx;
  ctx.app = app;
  ctx.db = app ? app->try_state<Db>() : nullptr;
  ctx.slots = chat::local_slots(app);
  ctx.turns = app ? app->try_state<BenchmarkTurns>() : nullptr;
  // Used when there is no app or none is registered in it, so turns is set in every context built
  // here. db has no such fallback and may be null.
  if (!ctx.turns) ctx.turns = std::make_shared<RuntimeBenchmarkTurns>(app);
  ctx.signed_in = [] { return creds::resolve().has_value(); };
  ctx.now_ms = [] { return time::unix_millis(time::now()); };
  return ctx;
}

std::string generated_run_id(const RunContext& ctx) {
  return fmt::format("fusion-{}", ctx.now_ms ? ctx.now_ms() : time::unix_millis(time::now()));
}

std::string internal_error(std::exception_ptr error) {
  try {
    // The exception is thrown again to get at its type, so the pointer must not be null; callers
    // pass std::current_exception() from inside a catch block.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("internal error: {}", e.what());
  } catch (...) {
    return "internal error: unknown failure";
  }
}

}  // namespace fusion

namespace commands {

Result<FusionBenchmarkRun> run_fusion_benchmark_inner(const fusion::RunContext& ctx, RunFusionBenchmarkRequest req,
                                                      const fusion::RunEvents& events, fusion::RowTally* tally) {
  using namespace fusion;
  const std::string run_id = req.run_id ? *req.run_id : generated_run_id(ctx);
  if (text::is_blank(run_id)) return fail("run_id is required");
  const std::string candidate = req.candidate.value_or("local-main");
  // Events may carry another id and label than the run itself, while the cancel checks and the
  // returned rows keep run_id.
  const std::string event_run_id = events.event_run_id.value_or(run_id);
  const std::string label = events.event_candidate.value_or(candidate);
  if (candidate != "local-main" && candidate != "local-fast" && candidate != "gateway-glm") {
    return fail(fmt::format("unknown Fusion benchmark candidate: {}", candidate));
  }
  // The candidate only sets the default. An explicit route wins, so "local-main" with route
  // "gateway" uses the gateway model and needs credentials.
  const std::string route = req.route.value_or(candidate == "gateway-glm" ? "gateway" : "local");
  if (route != "local" && route != "gateway") return fail(fmt::format("unknown Fusion benchmark route: {}", route));
  const bool dry_run = req.dry_run.value_or(true);
  const bool record_skips = req.record_skips.value_or(false);
  // The suite is resolved even if both modes and tasks are given, so a suite that fails to resolve
  // ends the call regardless. The request's own lists then replace the suite's, and an empty list
  // counts as given and yields no rows.
  auto [suite_modes, suite_tasks] =
      TQ_TRY(fusion_benchmark_suite(req.suite ? std::optional<std::string_view>(*req.suite) : std::nullopt));
  const std::vector<std::string> modes = req.modes.value_or(std::move(suite_modes));
  const std::vector<std::string> task_ids = req.task_ids.value_or(std::move(suite_tasks));
  // All modes are checked before the loop, so a bad one is refused before an event is sent or a
  // row is run.
  for (const auto& mode : modes) {
    if (mode != kFusionMainOnlyMode) return fail(fmt::format("unknown Fusion benchmark mode: {}", mode));
  }

  const SlotChoice slots = choose_slots(ctx.slots ? ctx.slots->slots() : std::vector<chat::LocalSlot>{}, candidate);
  const std::string local_model =
      req.model ? *req.model : model_or_unassigned(slots.selected ? slots.selected->model_id : std::nullopt);
  const std::string gateway_model = req.model.value_or("glm-5.2");

  FusionBenchmarkRun run;
  run.schema_version = std::string(kFusionRunSchema);
  run.run_id = run_id;
  run.dry_run = dry_run;
  for (const auto& task_id : task_ids) {
    auto task = find_task(task_id);
    if (!task) return fail(fmt::format("unknown Fusion benchmark task: {}", task_id));
    for (const auto& mode : modes) {
      if (agent_ops::benchmark_run_cancelled(ctx.app, run_id)) {
        return fail(fmt::format("benchmark run cancelled: {}", run_id));
      }
      // The values are matched by position and have to follow the field order of RowWork. The two
      // empty ones at the end are the memory figure and the slot id, which are filled in below for
      // the local route only.
      RowWork row{run_id,  event_run_id, label,        route, task->id, mode,
                  route == "gateway" ? gateway_model : local_model, task->prompt, std::nullopt, std::nullopt};
      if (route == "local") {
        row.mem_gb = slots.mem_gb;
        if (slots.selected) row.slot_id = slots.selected->id;
      }
      // Credentials are looked up for every row; only whether there are any counts.
      const bool signed_in = ctx.signed_in && ctx.signed_in();
      std::string readiness;
      if (route == "local" && !slots.selected) {
        readiness = "no_warm_main_model";
      } else if (route == "gateway" && !signed_in) {
        readiness = "gateway_not_signed_in";
      } else {
        readiness = dry_run ? "dry_run_ready" : "live_ready";
      }
      // From here on the choice depends on ready and dry_run; the readiness text itself goes into
      // the reason and into a recorded skip.
      const bool ready = readiness == "dry_run_ready" || readiness == "live_ready";
      const std::string reason = fmt::format("{}; policy_reason={}", readiness, kPolicyReason);

      send_event(events.on_event, FusionEvalEvent{fusion_event::RowStarted{event_run_id, label, task->id, mode, route,
                                                                           row.model, task->prompt,
                                                                           task->expected_signal}});
      if (ready && !dry_run) {
        // There are two kinds of failure. An error from execute_row ends the whole run through
        // TQ_TRY, while a returned failure text belongs to this row alone and the loop goes on.
        // The tally keeps only the first such text.
        const auto failure = TQ_TRY(execute_row(ctx, row, events));
        if (tally && !failure) ++tally->answered;
        if (tally && failure && !tally->first_failure) tally->first_failure = fmt::format("{}: {}", task->id, *failure);
        // A cancel that came during the row ends the run here, the last row included.
        if (agent_ops::benchmark_run_cancelled(ctx.app, run_id)) {
          return fail(fmt::format("benchmark run cancelled: {}", run_id));
        }
      } else if (!ready && record_skips) {
        TQ_CHECK(record_skipped_row(ctx, row, readiness));
        ++run.recorded_skips;
        send_event(events.on_event, FusionEvalEvent{quiet_finish(row, "skipped", reason)});
      } else if (dry_run) {
        send_event(events.on_event, FusionEvalEvent{quiet_finish(row, "planned", reason)});
      }
      // Every row that gets this far is listed, whether it was executed, skipped or only planned.
      run.rows.push_back({run_id, route, task->id, mode, row.model, task->prompt, task->expected_signal, ready, reason});
    }
  }
  return run;
}

Result<FusionBenchmarkRun> run_fusion_benchmark(const fusion::RunContext& ctx, RunFusionBenchmarkRequest req) {
  try {
    const std::string run_id = req.run_id ? *req.run_id : fusion::generated_run_id(ctx);
    // The id is written back so that the inner function uses the one that was claimed. Otherwise
    // it would generate its own from a later clock reading, and a cancel of the claimed id would
    // not reach the rows.
    req.run_id = run_id;
    // Held until this call returns, whatever the runner answers.
    auto guard = TQ_TRY(agent_ops::begin_benchmark_run(ctx.app, run_id));
    fusion::RowTally tally;
    auto run = TQ_TRY(run_fusion_benchmark_inner(ctx, std::move(req), {}, &tally));
    // A run with no answered row measured nothing: it fails instead of reporting a result.
    if (tally.answered == 0 && tally.first_failure) {
      return fail(fmt::format("benchmark run {} failed: no row was answered; first: {}", run_id, *tally.first_failure));
    }
    return run;
  } catch (...) {
    return fail(fusion::internal_error(std::current_exception()));
  }
}

Result<FusionBenchmarkRun> run_fusion_benchmark(const shell::AppHandle& app, RunFusionBenchmarkRequest req) {
  try {
    // The context is built before the other overload is entered, so an exception from run_context
    // is outside that function's try block and has to be caught here.
    return run_fusion_benchmark(fusion::run_context(app), std::move(req));
  } catch (...) {
    return fail(fusion::internal_error(std::current_exception()));
  }
}

}  // namespace commands

}  // namespace tq
