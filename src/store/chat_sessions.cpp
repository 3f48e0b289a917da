// Saved chat transcripts: live and archived sessions.

#include "store/accessor.h"
#include "store/db.h"

namespace tq {

namespace {

// Serves both chat_session and latest_chat_session, so their SELECT lists must keep the same four
// columns in the same order.
db::ChatSessionRow read_session(db::detail::RowReader& r) {
  return db::ChatSessionRow{
      .session_id = r.text(0),
      .schema = r.text(1),
      .messages = r.text(2),
      .updated_at = r.text(3),
  };
}

}  // namespace

// Inserts the session or overwrites the one with the same id. The conflict is on session_id alone,
// so saving an id under another schema moves the row to that schema. archived_at is left out of
// the update: saving an archived session changes its transcript but does not bring it back to the
// live list.
Status Db::save_active_chat_session(std::string_view session_id, std::string_view schema,
                                    std::string_view messages) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "INSERT INTO chat_sessions(session_id, schema, messages, updated_at) VALUES (?1, ?2, ?3, "
      "?4) ON CONFLICT(session_id) DO UPDATE SET schema=excluded.schema, "
      "messages=excluded.messages, updated_at=excluded.updated_at"));
  stmt.bind(1, session_id).bind(2, schema).bind(3, messages).bind(4, db::now_iso());
  return stmt.run();
}

// Both id and schema must match, so a transcript stored under another schema counts as absent.
// Archived sessions are found too, since archived_at is not tested.
Result<std::optional<db::ChatSessionRow>> Db::chat_session(std::string_view session_id,
                                                           std::string_view schema) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "SELECT session_id, schema, messages, updated_at FROM chat_sessions "
      "WHERE session_id=?1 AND schema=?2 LIMIT 1"));
  stmt.bind(1, session_id).bind(2, schema);
  // No matching row is a successful empty answer; only a failed step is an error.
  if (!TQ_TRY(stmt.step())) return std::nullopt;
  db::detail::RowReader r(stmt);
  // The argument is evaluated before finish runs, so finish sees any conversion error from the
  // four reads.
  return r.finish(read_session(r));
}

// Looks at live sessions only. When two share the same updated_at, the higher rowid wins, which
// keeps the choice stable.
Result<std::optional<db::ChatSessionRow>> Db::latest_chat_session(std::string_view schema) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "SELECT session_id, schema, messages, updated_at FROM chat_sessions "
      "WHERE schema=?1 AND archived_at IS NULL ORDER BY updated_at DESC, rowid DESC LIMIT 1"));
  stmt.bind(1, schema);
  if (!TQ_TRY(stmt.step())) return std::nullopt;
  db::detail::RowReader r(stmt);
  return r.finish(read_session(r));
}

Result<std::vector<db::ChatSessionSummaryRow>> Db::list_chat_sessions(std::string_view schema,
                                                                      std::uint32_t limit,
                                                                      bool archived) {
  auto [lock, conn] = this->conn();
  // Title and count come from SQLite's JSON functions, so no transcript is loaded.
  auto stmt = TQ_TRY(conn.prepare(
      "SELECT session_id, substr(CAST(COALESCE(json_extract(messages, '$[0].content'), '') AS "
      "TEXT), 1, 160), COALESCE(json_array_length(messages), 0), updated_at, archived_at "
      "FROM chat_sessions WHERE schema=?1 AND COALESCE(json_array_length(messages), 0) > 0 AND "
      "((?2 = 1 AND archived_at IS NOT NULL) OR (?2 = 0 AND archived_at IS NULL)) "
      "ORDER BY CASE WHEN ?2 = 1 THEN archived_at ELSE updated_at END DESC, rowid DESC "
      "LIMIT ?3"));
  const auto max_rows = db::detail::clamp_limit(limit, 100);
  // The archived flag is used three times in the query: it selects archived or live rows and picks
  // the sort key, archived_at for the former and updated_at for the latter. Sessions with no
  // messages are left out either way.
  stmt.bind(1, schema).bind(2, archived).bind(3, max_rows);
  return db::detail::read_rows<db::ChatSessionSummaryRow>(stmt, [](auto& r) {
    return db::ChatSessionSummaryRow{
        .session_id = r.text(0),
        .title = r.text(1),
        .message_count = r.u64(2),
        .updated_at = r.text(3),
        .archived_at = r.opt_text(4),
    };
  }, max_rows);
}

// The archived_at IS NULL condition keeps the first archive time: a second call changes nothing
// and answers false, as does an unknown id or a different schema.
Result<bool> Db::archive_chat_session(std::string_view session_id, std::string_view schema) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "UPDATE chat_sessions SET archived_at=?3 WHERE session_id=?1 AND schema=?2 AND "
      "archived_at IS NULL"));
  stmt.bind(1, session_id).bind(2, schema).bind(3, db::now_iso());
  TQ_CHECK(stmt.run());
  // The change count belongs to the connection's latest write, so it is read right after the
  // update and while lock is still in scope.
  return conn.changes() > 0;
}

// Also sets updated_at to now, so the restored session sorts by its restore time and becomes a
// candidate for latest_chat_session.
Result<bool> Db::restore_chat_session(std::string_view session_id, std::string_view schema) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "UPDATE chat_sessions SET archived_at=NULL, updated_at=?3 WHERE session_id=?1 AND "
      "schema=?2 AND archived_at IS NOT NULL"));
  stmt.bind(1, session_id).bind(2, schema).bind(3, db::now_iso());
  TQ_CHECK(stmt.run());
  return conn.changes() > 0;
}

// Skips sessions without messages, as list_chat_sessions does, so the returned count matches
// sessions a listing could show; empty ones stay live.
Result<std::uint64_t> Db::archive_all_chat_sessions(std::string_view schema) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "UPDATE chat_sessions SET archived_at=?2 WHERE schema=?1 AND archived_at IS NULL AND "
      "COALESCE(json_array_length(messages), 0) > 0"));
  stmt.bind(1, schema).bind(2, db::now_iso());
  TQ_CHECK(stmt.run());
  return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace tq
