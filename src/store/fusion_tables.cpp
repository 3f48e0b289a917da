// Fusion benchmark results and recorded route decisions.

#include "store/accessor.h"
#include "store/db.h"

namespace tq {

// Inserts one row and stamps run_at from the store clock, so the input has no field for it. The
// placeholders are numbered in the order of the column list and the bind calls repeat those
// numbers by hand: a column put in the middle shifts each later one, while a column added at the
// end leaves 1 to 24 alone.
Status Db::record_fusion_benchmark(const db::FusionBenchmarkInput& in) {
  // SQLite runs without its own mutex on this connection, so the lock has to outlive the
  // statement. Locals are destroyed in reverse order, which ends stmt before the mutex is
  // released; keep this line first.
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "INSERT INTO fusion_benchmarks ( run_id, task_id, mode, model, elapsed_ms, prompt_tokens, "
      "completion_tokens, sidekick_runs, sidekick_tool_calls, gateway_used, compacted, "
      "context_tokens_before, local_mem_gb, score, status, notes, run_at, cost_usd, cost_basis, "
      "split, harness_sha256, split_sha256, capture_run_id, runtime_backend ) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
      "?23, ?24)"));
  stmt.bind(1, in.run_id).bind(2, in.task_id).bind(3, in.mode).bind(4, in.model);
  stmt.bind(5, in.elapsed_ms).bind(6, in.prompt_tokens).bind(7, in.completion_tokens);
  stmt.bind(8, in.sidekick_runs).bind(9, in.sidekick_tool_calls).bind(10, in.gateway_used);
  stmt.bind(11, in.compacted).bind(12, in.context_tokens_before).bind(13, in.local_mem_gb);
  stmt.bind(14, in.score).bind(15, in.status).bind(16, in.notes).bind(17, db::now_iso());
  stmt.bind(18, in.cost_usd).bind(19, in.cost_basis).bind(20, in.split);
  stmt.bind(21, in.harness_sha256).bind(22, in.split_sha256).bind(23, in.capture_run_id);
  stmt.bind(24, in.runtime_backend);
  return stmt.run();
}

// Newest rows come first by id rather than run_at, which has whole seconds only and can tie. A
// stored status wins over the notes. With a NULL status, notes of "skipped: no model" read as
// 'skipped'. NULL notes match neither LIKE and fall through to 'ok', so the column is never NULL
// and can be read as plain text.
Result<std::vector<db::FusionBenchmarkRow>> Db::list_fusion_benchmarks(std::uint32_t limit) {
  auto [lock, conn] = this->conn();
  // Rows written before `status` existed derive it from their notes.
  auto stmt = TQ_TRY(conn.prepare(
      "SELECT id, run_id, task_id, mode, model, elapsed_ms, prompt_tokens, completion_tokens, "
      "sidekick_runs, sidekick_tool_calls, gateway_used, compacted, context_tokens_before, "
      "local_mem_gb, score, COALESCE(status, CASE WHEN notes LIKE 'skipped:%' THEN 'skipped' "
      "WHEN notes LIKE 'error:%' THEN 'error' ELSE 'ok' END) AS status, notes, run_at, cost_usd, "
      "cost_basis, split, harness_sha256, split_sha256, capture_run_id, runtime_backend "
      "FROM fusion_benchmarks ORDER BY id DESC LIMIT ?1"));
  // One clamped value serves both as the SQL LIMIT and as the row count given to read_rows, so the
  // two can't disagree.
  const auto max_rows = db::detail::clamp_limit(limit, 500);
  stmt.bind(1, max_rows);
  // Columns are read by position in the SELECT, while designated initialisers must follow the
  // order of the struct. That is why capture_run_id, third in the struct, reads column 23. With id
  // at 0, each other index equals the placeholder number of the same column in the INSERT above.
  return db::detail::read_rows<db::FusionBenchmarkRow>(stmt, [](auto& r) {
    return db::FusionBenchmarkRow{
        .id = r.u64(0),
        .run_id = r.text(1),
        .capture_run_id = r.opt_text(23),
        .runtime_backend = r.text(24),
        .task_id = r.text(2),
        .mode = r.text(3),
        .model = r.text(4),
        .elapsed_ms = r.opt_u64(5),
        .prompt_tokens = r.opt_u64(6),
        .completion_tokens = r.opt_u64(7),
        .sidekick_runs = r.u64(8),
        .sidekick_tool_calls = r.u64(9),
        .gateway_used = r.boolean(10),
        .compacted = r.boolean(11),
        .context_tokens_before = r.opt_u64(12),
        .local_mem_gb = r.opt_f64(13),
        .score = r.opt_f64(14),
        .status = r.text(15),
        .notes = r.opt_text(16),
        .run_at = r.text(17),
        .cost_usd = r.opt_f64(18),
        .cost_basis = r.opt_text(19),
        .split = r.opt_text(20),
        .harness_sha256 = r.opt_text(21),
        .split_sha256 = r.opt_text(22),
    };
  }, max_rows);
}

// Stores one routing decision together with the readiness flags and models it was given. The
// eighteenth value, created_at, is taken from the store clock here, not from the caller. A failure
// to prepare or run the statement is returned as the status.
Status Db::record_fusion_route_decision(const db::FusionRouteDecisionInput& in) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "INSERT INTO fusion_route_decisions ( prompt_excerpt, current_route, recommended_route, "
      "use_sidekick, escalate_gateway, upgrade_sidekick, reason, policy_class, signals, "
      "main_model, sidekick_model, gateway_model, local_ready, sidekick_ready, gateway_ready, "
      "prompt_tokens, local_mem_gb, created_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)"));
  stmt.bind(1, in.prompt_excerpt).bind(2, in.current_route).bind(3, in.recommended_route);
  stmt.bind(4, in.use_sidekick).bind(5, in.escalate_gateway).bind(6, in.upgrade_sidekick);
  stmt.bind(7, in.reason).bind(8, in.policy_class).bind(9, in.signals).bind(10, in.main_model);
  stmt.bind(11, in.sidekick_model).bind(12, in.gateway_model).bind(13, in.local_ready);
  stmt.bind(14, in.sidekick_ready).bind(15, in.gateway_ready).bind(16, in.prompt_tokens);
  stmt.bind(17, in.local_mem_gb).bind(18, db::now_iso());
  return stmt.run();
}

// Reads the decisions back in descending id order, under the connection lock for the whole read,
// so other calls on the shared connection wait until the rows are copied out.
Result<std::vector<db::FusionRouteDecisionRow>> Db::list_fusion_route_decisions(
    std::uint32_t limit) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "SELECT id, prompt_excerpt, current_route, recommended_route, use_sidekick, "
      "escalate_gateway, upgrade_sidekick, reason, policy_class, signals, main_model, "
      "sidekick_model, gateway_model, local_ready, sidekick_ready, gateway_ready, prompt_tokens, "
      "local_mem_gb, created_at FROM fusion_route_decisions ORDER BY id DESC LIMIT ?1"));
  const auto max_rows = db::detail::clamp_limit(limit, 500);
  stmt.bind(1, max_rows);
  // Struct and SELECT share one order here, so the indexes run straight from 0 to 18. The opt_
  // readers go with the optional fields; a column changed to allow NULL needs both the field type
  // and its reader changed.
  return db::detail::read_rows<db::FusionRouteDecisionRow>(stmt, [](auto& r) {
    return db::FusionRouteDecisionRow{
        .id = r.u64(0),
        .prompt_excerpt = r.text(1),
        .current_route = r.opt_text(2),
        .recommended_route = r.text(3),
        .use_sidekick = r.boolean(4),
        .escalate_gateway = r.boolean(5),
        .upgrade_sidekick = r.boolean(6),
        .reason = r.text(7),
        .policy_class = r.text(8),
        .signals = r.opt_text(9),
        .main_model = r.opt_text(10),
        .sidekick_model = r.opt_text(11),
        .gateway_model = r.opt_text(12),
        .local_ready = r.boolean(13),
        .sidekick_ready = r.boolean(14),
        .gateway_ready = r.boolean(15),
        .prompt_tokens = r.u64(16),
        .local_mem_gb = r.opt_f64(17),
        .created_at = r.text(18),
    };
  }, max_rows);
}

}  // namespace tq
