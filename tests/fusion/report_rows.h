/*
 * Builds a benchmark row in memory with fixed defaults, which a case can adjust before passing it
 * to the second helper, which maps it field by field onto the store's input type and records it.
 */
#pragma once

// Stored benchmark rows for the report tests: a row with the fields a case cares about, and
// the same row inserted through the store.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/records.h"

namespace tq::testing {

// Fields not set here, such as token counts, score, notes and cost, keep the row type's own
// defaults.
inline db::FusionBenchmarkRow bench_row(std::string run_id, std::string mode, std::string model, bool gateway,
                                        std::string status) {
  db::FusionBenchmarkRow row;
  row.run_id = std::move(run_id);
  row.task_id = "task";
  row.mode = std::move(mode);
  row.model = std::move(model);
  row.gateway_used = gateway;
  row.status = std::move(status);
  row.runtime_backend = "vesk";
  row.run_at = "2025-03-07T14:05:09Z";
  return row;
}

inline void store_row(Db& db, const db::FusionBenchmarkRow& row) {
  // run_at is not passed on, so a time set on the row does not reach the store through this call.
  db::FusionBenchmarkInput in{
      .run_id = row.run_id,
      .task_id = row.task_id,
      .mode = row.mode,
      .model = row.model,
      .elapsed_ms = row.elapsed_ms,
      .prompt_tokens = row.prompt_tokens,
      .completion_tokens = row.completion_tokens,
      .sidekick_runs = row.sidekick_runs,
      .sidekick_tool_calls = row.sidekick_tool_calls,
      .gateway_used = row.gateway_used,
      .compacted = row.compacted,
      .context_tokens_before = row.context_tokens_before,
      .local_mem_gb = row.local_mem_gb,
      .score = row.score,
      .status = row.status,
      .notes = row.notes,
      .cost_usd = row.cost_usd,
      .cost_basis = row.cost_basis,
      .split = row.split,
      .harness_sha256 = row.harness_sha256,
      .split_sha256 = row.split_sha256,
      .capture_run_id = row.capture_run_id,
      .runtime_backend = row.runtime_backend,
  };
  auto done = db.record_fusion_benchmark(in);
  // A fatal failure here returns only from this helper; the calling test carries on unless it
  // checks for it.
  ASSERT_TRUE(done) << done.error();
}

}  // namespace tq::testing
