// One row per chat turn.

#include "core/text.h"
#include "store/accessor.h"
#include "store/db.h"

namespace tq {

namespace {

// A stored failure is read up to kChatRunErrorBytes characters: rows written before it was
// bounded cost a listing no more than new ones.
static_assert(db::kChatRunErrorBytes == 4096);
// Positions in this list are the numbers read_chat_run passes to its reader, so a column added,
// removed or moved here must be matched there. The trailing space matters: each query appends its
// own "FROM" straight onto this text. The literal 4096 cannot name the constant, which is why the
// assertion above ties the two together.
constexpr std::string_view kChatRunColumns =
    "SELECT id, session_id, route, model, elapsed_ms, prompt_tokens, completion_tokens, run_id, "
    "runtime_backend, app_version, runtime_version, tool_calls, sidekick_spawned, gateway_used, "
    "compacted, compaction_reason, context_tokens_before, local_mem_gb, gateway_available, "
    "gateway_avoided, status, substr(error, 1, 4096), run_at ";

// Designated initializers must follow the declaration order of the row's fields, not the order of
// the SELECT, so the indexes jump: run_id reads column 7 before session_id reads column 1. A
// column that fails to convert does not stop the function; read_rows checks the reader's status
// afterwards and drops the half-read record.
db::ChatRunRow read_chat_run(db::detail::RowReader& r) {
  return db::ChatRunRow{
      .id = r.u64(0),
      .run_id = r.opt_text(7),
      .runtime_backend = r.text(8),
      .app_version = r.text(9),
      .runtime_version = r.text(10),
      .session_id = r.text(1),
      .route = r.text(2),
      .model = r.text(3),
      .elapsed_ms = r.opt_u64(4),
      .prompt_tokens = r.opt_u64(5),
      .completion_tokens = r.opt_u64(6),
      .tool_calls = r.u64(11),
      .sidekick_spawned = r.boolean(12),
      .gateway_used = r.boolean(13),
      .compacted = r.boolean(14),
      .compaction_reason = r.opt_text(15),
      .context_tokens_before = r.opt_u64(16),
      .local_mem_gb = r.opt_f64(17),
      .gateway_available = r.boolean(18),
      .gateway_avoided = r.boolean(19),
      .status = r.text(20),
      .error = r.opt_text(21),
      .run_at = r.text(22),
  };
}

}  // namespace

Status Db::record_chat_run(const db::ChatRunInput& in) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "INSERT INTO chat_runs ( run_id, runtime_backend, app_version, runtime_version, "
      "session_id, route, model, elapsed_ms, prompt_tokens, completion_tokens, tool_calls, "
      "sidekick_spawned, gateway_used, compacted, compaction_reason, context_tokens_before, "
      "local_mem_gb, gateway_available, gateway_avoided, status, error, run_at ) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
      "?22)"));
  stmt.bind(1, in.run_id).bind(2, in.runtime_backend).bind(3, db::kAppVersion);
  stmt.bind(4, db::kAppVersion).bind(5, in.session_id).bind(6, in.route).bind(7, in.model);
  stmt.bind(8, in.elapsed_ms).bind(9, in.prompt_tokens).bind(10, in.completion_tokens);
  stmt.bind(11, in.tool_calls).bind(12, in.sidekick_spawned).bind(13, in.gateway_used);
  stmt.bind(14, in.compacted).bind(15, in.compaction_reason).bind(16, in.context_tokens_before);
  stmt.bind(17, in.local_mem_gb).bind(18, in.gateway_available).bind(19, in.gateway_avoided);
  std::optional<std::string> error;
  // Cut before storing, so the bound holds in the table as well as in listings. The shortened text
  // sits in a local of the function and so still exists when stmt.run() executes.
  if (in.error) error = text::shortened(*in.error, db::kChatRunErrorBytes);
  stmt.bind(20, in.status).bind(21, error).bind(22, db::now_iso());
  return stmt.run();
}

// Newest first by id. With the cap of 500, a limit of 0 becomes 1, 50 stays 50 and 2000 becomes
// 500.
Result<std::vector<db::ChatRunRow>> Db::list_chat_runs(std::uint32_t limit) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(std::string(kChatRunColumns) +
                                  "FROM chat_runs ORDER BY id DESC LIMIT ?1"));
  const auto max_rows = db::detail::clamp_limit(limit, 500);
  stmt.bind(1, max_rows);
  // The clamped limit also sizes the vector up front, so the raw limit must not be passed here: a
  // huge request would reserve that many rows.
  return db::detail::read_rows<db::ChatRunRow>(stmt, read_chat_run, max_rows);
}

// Same columns and order as list_chat_runs, but for one session and with a lower cap of 100. A
// session without runs gives an empty list, not an error.
Result<std::vector<db::ChatRunRow>> Db::list_chat_runs_for_session(std::string_view session_id,
                                                                   std::uint32_t limit) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(std::string(kChatRunColumns) +
                                  "FROM chat_runs WHERE session_id=?1 ORDER BY id DESC LIMIT ?2"));
  const auto max_rows = db::detail::clamp_limit(limit, 100);
  stmt.bind(1, session_id).bind(2, max_rows);
  return db::detail::read_rows<db::ChatRunRow>(stmt, read_chat_run, max_rows);
}

}  // namespace tq
