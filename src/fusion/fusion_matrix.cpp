/*
 * Runs one suite for several candidates under a single matrix id, each as a benchmark run of its
 * own, one after the other, and gathers their results. The public commands supply the run context
 * and an optional channel and turn exceptions into error results; matrix_run does the work. With a
 * channel it sends RunStarted, brackets each candidate with its own start and finish events, and
 * ends with RunFinished, or with Error when a candidate's run fails or no executed row was
 * answered. Requests refused before RunStarted are reported only through the returned error.
 */
#include "fusion/fusion_matrix.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "chat/benchmark_slot.h"
#include "core/text.h"
#include "fusion/fusion_catalog.h"
#include "fusion/fusion_events.h"
#include "store/db.h"

namespace tq {

namespace {

constexpr std::uint32_t kAverageWindow = 500;

// Rows of earlier runs that reused these run ids count too; a failed read gives no average.
std::optional<double> average_score(const fusion::RunContext& ctx, const std::set<std::string>& run_ids) {
  if (!ctx.db || run_ids.empty()) return std::nullopt;
  auto rows = ctx.db->list_fusion_benchmarks(kAverageWindow);
  if (!rows) return std::nullopt;
  double sum = 0;
  std::uint64_t count = 0;
  for (const auto& r : *rows) {
    // Rows without a score stay out of both sum and count: scores of 1.0, none and 0.5 average
    // 0.75.
    if (!run_ids.contains(r.run_id) || !r.score) continue;
    sum += *r.score;
    ++count;
  }
  // No scored row means no average, not an average of 0; it also keeps the division below from
  // being 0/0.
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

Result<FusionBenchmarkMatrixRun> matrix_run(const fusion::RunContext& ctx, RunFusionBenchmarkMatrixRequest req,
                                            const std::optional<shell::Channel>& on_event) {
  using namespace fusion;
  // The channel alone makes a run live in this sense; dry_run is independent, so a dry run with a
  // channel still sends events.
  const bool live = on_event.has_value();
  const std::string run_id = req.run_id ? *req.run_id : generated_run_id(ctx);
  if (text::is_blank(run_id)) return fail("run_id is required");
  // The guard stays in scope until the function returns, across all candidate runs. A refusal here
  // ends the matrix before any event is sent.
  auto guard = TQ_TRY(agent_ops::begin_benchmark_run(ctx.app, run_id));

  const std::string suite = req.suite.value_or(std::string(kFusionFullMatrixSuite));
  std::vector<std::string> candidates;
  // Only an absent list means the whole catalogue. An empty list stays empty, so the loops do
  // nothing and the result has no candidates.
  if (req.candidates) {
    candidates = *req.candidates;
  } else {
    for (auto id : candidate_ids()) candidates.emplace_back(id);
  }
  // Every id is checked before the first run starts, so a wrong last id does not cost the runs
  // ahead of it.
  for (const auto& c : candidates) {
    if (!find_candidate(c)) return fail(fmt::format("unknown Fusion benchmark candidate: {}", c));
  }
  // A request that leaves dry_run out gets a dry run; real turns need an explicit false.
  const bool dry_run = req.dry_run.value_or(true);

  if (live) {
    auto [modes, tasks] = TQ_TRY(commands::fusion_benchmark_suite(suite));
    // Lists in the request replace the suite's own. One mode, sixteen tasks and three candidates
    // plan 48 rows; RunFinished later reports the rows that were actually returned.
    const std::uint64_t planned = (req.modes ? req.modes->size() : modes.size()) *
                                  (req.task_ids ? req.task_ids->size() : tasks.size()) * candidates.size();
    send_event(on_event, FusionEvalEvent{fusion_event::RunStarted{run_id, suite, candidates, planned}});
  }

  FusionBenchmarkMatrixRun out;
  out.schema_version = std::string(kFusionMatrixRunSchema);
  out.run_id = run_id;
  out.suite = suite;
  out.dry_run = dry_run;
  std::set<std::string> candidate_run_ids;
  std::uint64_t answered = 0;
  // "{candidate} (first: {task}: {detail})" of each candidate whose executed rows all failed.
  std::vector<std::string> silent;
  for (const auto& candidate : candidates) {
    // Matrix "m1" with candidate "local-main" runs as "m1-local-main". These ids, not the matrix
    // id, are what average_score matches stored rows against.
    const std::string candidate_run_id = fmt::format("{}-{}", run_id, candidate);
    if (live) send_event(on_event, FusionEvalEvent{fusion_event::CandidateStarted{run_id, candidate}});
    RunFusionBenchmarkRequest sub;
    sub.run_id = candidate_run_id;
    sub.suite = suite;
    sub.candidate = candidate;
    sub.modes = req.modes;
    sub.task_ids = req.task_ids;
    sub.dry_run = dry_run;
    sub.record_skips = req.record_skips;
    RowTally tally;
    // The inner run stores under the id in sub but is given the matrix's run_id for its events, so
    // a listener can follow the whole matrix by one id.
    auto result =
        commands::run_fusion_benchmark_inner(ctx, std::move(sub), RunEvents{on_event, candidate, run_id}, &tally);
    // The first candidate whose run returns an error ends the matrix: later ones do not start, and
    // results gathered so far are not returned. The event copies the error text before it is moved
    // out.
    if (!result) {
      if (live) {
        send_event(on_event, FusionEvalEvent{fusion_event::Error{
                                 run_id, fmt::format("candidate {}: {}", candidate, result.error())}});
      }
      return fail(std::move(result).error());
    }
    answered += tally.answered;
    // Both tests are needed: answered is also 0 when nothing was executed, and such a candidate
    // must not be listed as failed.
    if (tally.answered == 0 && tally.first_failure) {
      std::string entry = fmt::format("{} (first: {})", candidate, *tally.first_failure);
      // A candidate named twice in the request can produce the same entry twice; the repeat is
      // dropped.
      if (std::find(silent.begin(), silent.end(), entry) == silent.end()) silent.push_back(std::move(entry));
    }
    out.rows += result->rows.size();
    out.recorded_skips += result->recorded_skips;
    candidate_run_ids.insert(candidate_run_id);
    if (live) {
      send_event(on_event,
                 FusionEvalEvent{fusion_event::CandidateFinished{run_id, candidate, result->rows.size()}});
    }
    // This moves the result away, so its row and skip counts have to be read above.
    out.candidates.push_back({candidate, std::move(*result)});
  }
  // As for a single run: a matrix whose executed rows were none of them answered measured
  // nothing, so it fails (its rows stay stored) and names the candidates that answered nothing.
  if (answered == 0 && !silent.empty()) {
    std::string names;
    for (const auto& entry : silent) names += (names.empty() ? "" : "; ") + entry;
    std::string message =
        fmt::format("benchmark run {} failed: no row was answered; candidates that answered nothing: {}", run_id, names);
    if (live) send_event(on_event, FusionEvalEvent{fusion_event::Error{run_id, message}});
    return fail(std::move(message));
  }
  if (live) {
    // The average is read from the store only when there is a channel to send it to; the returned
    // result does not carry it.
    send_event(on_event, FusionEvalEvent{fusion_event::RunFinished{run_id, suite, out.rows, out.recorded_skips,
                                                                   average_score(ctx, candidate_run_ids)}});
  }
  return out;
}

}  // namespace

namespace commands {

Result<FusionBenchmarkMatrixRun> run_fusion_benchmark_matrix_impl(const fusion::RunContext& ctx,
                                                                  RunFusionBenchmarkMatrixRequest request,
                                                                  std::optional<shell::Channel> on_event) {
  // An exception becomes the returned error; no event is sent for it here.
  try {
    return matrix_run(ctx, std::move(request), on_event);
  } catch (...) {
    return fail(fusion::internal_error(std::current_exception()));
  }
}

Result<FusionBenchmarkMatrixRun> run_fusion_benchmark_matrix(const shell::AppHandle& app,
                                                             RunFusionBenchmarkMatrixRequest request) {
  // run_context is evaluated before the inner function's own handler is entered, so this call
  // needs a handler too. Passing no channel means no progress events.
  try {
    return run_fusion_benchmark_matrix_impl(fusion::run_context(app), std::move(request), std::nullopt);
  } catch (...) {
    return fail(fusion::internal_error(std::current_exception()));
  }
}

Result<FusionBenchmarkMatrixRun> run_fusion_benchmark_matrix_live(const shell::AppHandle& app,
                                                                  RunFusionBenchmarkMatrixRequest request,
                                                                  shell::Channel on_event) {
  try {
    // Differs from the plain command only in handing over the channel, which switches the events
    // on.
    return run_fusion_benchmark_matrix_impl(fusion::run_context(app), std::move(request), std::move(on_event));
  } catch (...) {
    return fail(fusion::internal_error(std::current_exception()));
  }
}

}  // namespace commands

}  // namespace tq
