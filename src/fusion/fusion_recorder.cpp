/*
 * Checks one benchmark row handed in by a caller, fills in what was left out and passes it to the
 * store. Control runs straight down: required texts and the mode, then the split, then the number
 * ranges, and the first check that fails returns its message before the store is called. Only a
 * request that passed them all is moved field by field into the store's input record. The scorer
 * here is separate from that path and gives no score for any arguments.
 */
#include "fusion/fusion_recorder.h"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "store/db.h"

namespace tq {

namespace {

// The size is written out and has to match the number of names. With a larger size the spare
// entries would be empty views, and accepted_mode would then accept an empty mode.
constexpr std::array<std::string_view, 9> kAcceptedModes = {
    "main-only",         "custom-eval",       "automationbench",       "sidekick-routing",    "sidekick-advisory",
    "sidekick-parallel", "candidate-gateway-glm", "candidate-local-main", "candidate-local-fast"};

constexpr std::uint64_t kStoreIntMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The store keeps integers as signed 64 bits: a larger count would be stored as a negative one.
Status fits_store(std::optional<std::uint64_t> value, std::string_view key) {
  // An absent value passes. The largest accepted count is 9223372036854775807, and one more is
  // refused.
  if (value && *value > kStoreIntMax) {
    return fail(fmt::format("{} is out of range: {} (at most {})", key, *value, kStoreIntMax));
  }
  return {};
}

Status finite(std::optional<double> value, std::string_view key) {
  // NaN and the infinities are refused; JSON has no number form for them, and a single one would
  // spoil each mean it was added to.
  if (value && !std::isfinite(*value)) return fail(fmt::format("{} must be a finite number", key));
  return {};
}

}  // namespace

namespace fusion {

bool accepted_mode(std::string_view mode) {
  for (auto m : kAcceptedModes) {
    if (m == mode) return true;
  }
  return false;
}

}  // namespace fusion

namespace commands {

std::optional<double> fusion_benchmark_score(std::string_view, std::string_view, std::string_view, bool,
                                             std::uint64_t, std::string_view, std::string_view) {
  // "main-only" rows carry no automatic score; scores arrive only through the recorder.
  return std::nullopt;
}

Status record_fusion_benchmark(Db& db, RecordFusionBenchmarkRequest r) {
  if (text::is_blank(r.run_id)) return fail("run_id is required");
  if (text::is_blank(r.task_id)) return fail("task_id is required");
  if (!fusion::accepted_mode(r.mode)) return fail(fmt::format("unknown Fusion benchmark mode: {}", r.mode));
  if (text::is_blank(r.model)) return fail("model is required");
  // The default is put in before the check, so a missing split and an explicit "none" take the
  // same path. An empty string is a given value and is refused.
  std::string split = r.split.value_or("none");
  if (split != "train" && split != "dev" && split != "holdout" && split != "none") {
    return fail(fmt::format("unknown eval split: {} (expected train, dev, holdout, or none)", split));
  }
  TQ_CHECK(fits_store(r.elapsed_ms, "elapsed_ms"));
  TQ_CHECK(fits_store(r.prompt_tokens, "prompt_tokens"));
  TQ_CHECK(fits_store(r.completion_tokens, "completion_tokens"));
  TQ_CHECK(fits_store(r.sidekick_runs, "sidekick_runs"));
  TQ_CHECK(fits_store(r.sidekick_tool_calls, "sidekick_tool_calls"));
  TQ_CHECK(fits_store(r.context_tokens_before, "context_tokens_before"));
  TQ_CHECK(finite(r.local_mem_gb, "local_mem_gb"));
  TQ_CHECK(finite(r.score, "score"));
  TQ_CHECK(finite(r.cost_usd, "cost_usd"));

  db::FusionBenchmarkInput row;
  // The strings are moved out of the request from here on, so a check that reads them has to stand
  // above this line.
  row.run_id = std::move(r.run_id);
  row.task_id = std::move(r.task_id);
  row.mode = std::move(r.mode);
  row.model = std::move(r.model);
  row.elapsed_ms = r.elapsed_ms;
  row.prompt_tokens = r.prompt_tokens;
  row.completion_tokens = r.completion_tokens;
  // A missing count becomes 0 and so takes part in the summary's sidekick averages, while missing
  // tokens or times stay absent and are left out of their means.
  row.sidekick_runs = r.sidekick_runs.value_or(0);
  row.sidekick_tool_calls = r.sidekick_tool_calls.value_or(0);
  row.gateway_used = r.gateway_used.value_or(false);
  row.compacted = r.compacted.value_or(false);
  row.context_tokens_before = r.context_tokens_before;
  row.local_mem_gb = r.local_mem_gb;
  row.score = r.score;
  // A row without a status is stored as "ok", which the route summary counts among its ok_rows.
  row.status = r.status.value_or("ok");
  row.notes = std::move(r.notes);
  row.cost_usd = r.cost_usd;
  row.cost_basis = std::move(r.cost_basis);
  row.split = std::move(split);
  row.harness_sha256 = std::move(r.harness_sha256);
  row.split_sha256 = std::move(r.split_sha256);
  row.capture_run_id = std::move(r.capture_run_id);
  row.runtime_backend = r.runtime_backend.value_or("external");
  return db.record_fusion_benchmark(row);
}

}  // namespace commands

}  // namespace tq
