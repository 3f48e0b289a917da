// Sidekick telemetry: events, runs with their feedback, eligibility decisions and sessions.

#include "store/accessor.h"
#include "store/db.h"
#include "core/text.h"

namespace tq {

namespace {

// Each list method here runs its limit through clamp_limit with this value, then gives the result
// to both the SQL LIMIT and read_rows, so query and reader work to the same bound.
constexpr std::uint32_t kMaxSidekickRows = 100;
// A supervision event's detail carries the supervisor's words: it is kept in at most this many
// bytes, however many the runtime sent.
constexpr std::size_t kSidekickDetailBytes = 4096;
// Counts bytes of the collapsed text before the "..." is added, so a cut preview can reach 243
// bytes.
constexpr std::size_t kMemoryPreviewBytes = 240;

// The element count of a stored transcript; anything but one well-formed JSON array counts 0.
std::uint64_t transcript_length(std::string_view messages) {
  auto parsed = json::parse(messages);
  // The array test comes before size(), so a JSON object counts 0 however many members it has.
  return parsed && parsed->is_array() ? parsed->size() : 0;
}

// Whitespace is collapsed before the length is measured, so a long run of blanks does not use up
// the preview.
std::string memory_preview(std::string_view memory) {
  std::string collapsed = text::collapse_whitespace(memory);
  if (collapsed.size() <= kMemoryPreviewBytes) return collapsed;
  // The text is longer than the limit here, so collapsed[cut] exists and is the first byte to be
  // dropped. While that byte is a UTF-8 continuation byte the cut moves back, so no character is
  // split: with a three-byte character at bytes 239 to 241, cut goes from 240 to 239 and the whole
  // character is left out.
  std::size_t cut = kMemoryPreviewBytes;
  while (cut > 0 && (static_cast<unsigned char>(collapsed[cut]) & 0xC0) == 0x80) --cut;
  collapsed.resize(cut);
  return collapsed + "...";
}

}  // namespace

Status Db::record_sidekick_event(std::string_view session_id, std::string_view mode,
                                 std::string_view stage, std::string_view detail) {
  // The lock stays in scope until the method returns, so it covers the insert, and the statement,
  // declared later, is finalized before the lock is released.
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "INSERT INTO sidekick_events (session_id, mode, stage, detail, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)"));
  const std::string kept = text::shortened(detail, kSidekickDetailBytes);
  // Binding the temporary from now_iso() works because Statement::bind has SQLite copy text at
  // once.
  stmt.bind(1, session_id).bind(2, mode).bind(3, stage).bind(4, kept).bind(5, db::now_iso());
  return stmt.run();
}

Result<std::vector<db::SidekickEventRow>> Db::list_sidekick_events(std::uint32_t limit) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "SELECT id, session_id, mode, stage, detail, created_at FROM sidekick_events "
      "ORDER BY id DESC LIMIT ?1"));
  const auto max_rows = db::detail::clamp_limit(limit, kMaxSidekickRows);
  stmt.bind(1, max_rows);
  // The column numbers follow the order of the SELECT list; a column added or moved there must be
  // renumbered here too.
  return db::detail::read_rows<db::SidekickEventRow>(stmt, [](auto& r) {
    return db::SidekickEventRow{
        .id = r.u64(0),
        .session_id = r.text(1),
        .mode = r.text(2),
        .stage = r.text(3),
        .detail = r.text(4),
        .created_at = r.text(5),
    };
  }, max_rows);
}

Result<std::vector<db::SidekickRunRow>> Db::list_sidekick_runs(std::uint32_t limit) {
  // Reads through reading() rather than under the lock from conn(), and the reader must outlive
  // the statement prepared on its connection.
  auto reader = TQ_TRY(reading());
  auto stmt = TQ_TRY(reader.conn().prepare(
      "SELECT id, session_id, mode, task, model, content, elapsed_ms, tool_calls, "
      "session_messages, escalated, accepted, consumed, run_at FROM sidekick_runs "
      "ORDER BY id DESC LIMIT ?1"));
  const auto max_rows = db::detail::clamp_limit(limit, kMaxSidekickRows);
  stmt.bind(1, max_rows);
  return db::detail::read_rows<db::SidekickRunRow>(stmt, [](auto& r) {
    return db::SidekickRunRow{
        .id = r.u64(0),
        .session_id = r.text(1),
        .mode = r.text(2),
        .task = r.text(3),
        .model = r.opt_text(4),
        .content = r.opt_text(5),
        .elapsed_ms = r.opt_u64(6),
        .tool_calls = r.u64(7),
        .session_messages = r.u64(8),
        .escalated = r.boolean(9),
        .accepted = r.opt_boolean(10),
        .consumed = r.boolean(11),
        .run_at = r.text(12),
    };
  }, max_rows);
}

// An empty accepted binds NULL and so takes an earlier verdict back. An id that matches no run
// changes nothing and still returns success, since run() reports only SQLite errors.
Status Db::set_sidekick_run_feedback(std::int64_t id, std::optional<bool> accepted) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare("UPDATE sidekick_runs SET accepted=?1 WHERE id=?2"));
  stmt.bind(1, accepted).bind(2, id);
  return stmt.run();
}

Result<std::vector<db::SidekickDecisionRow>> Db::list_sidekick_decisions(std::uint32_t limit) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "SELECT id, session_id, route, prompt_excerpt, eligible, reason, created_at "
      "FROM sidekick_decisions ORDER BY id DESC LIMIT ?1"));
  const auto max_rows = db::detail::clamp_limit(limit, kMaxSidekickRows);
  stmt.bind(1, max_rows);
  return db::detail::read_rows<db::SidekickDecisionRow>(stmt, [](auto& r) {
    return db::SidekickDecisionRow{
        .id = r.u64(0),
        .session_id = r.text(1),
        .route = r.text(2),
        .prompt_excerpt = r.text(3),
        .eligible = r.boolean(4),
        .reason = r.text(5),
        .created_at = r.text(6),
    };
  }, max_rows);
}

Result<std::vector<db::SidekickSessionSummaryRow>> Db::list_sidekick_session_summaries(
    std::uint32_t limit) {
  // No index orders this table by time: the newest rows are found by a scan of the whole table
  // that keeps only `limit` of them, on a connection of its own so that no other store call
  // waits for it.
  auto reader = TQ_TRY(reading());
  // The whole messages text is selected because the count may have to be worked out from it, and
  // memory because its preview is made here.
  auto stmt = TQ_TRY(reader.conn().prepare(
      "SELECT session_key, session_id, model, messages, message_count, compacted_count, memory, "
      "updated_at FROM sidekick_sessions ORDER BY updated_at DESC LIMIT ?1"));
  const auto max_rows = db::detail::clamp_limit(limit, kMaxSidekickRows);
  stmt.bind(1, max_rows);
  return db::detail::read_rows<db::SidekickSessionSummaryRow>(stmt, [](auto& r) {
    db::SidekickSessionSummaryRow row;
    row.session_key = r.text(0);
    row.session_id = r.text(1);
    row.model = r.text(2);
    std::string messages = r.text(3);
    std::int64_t stored_count = r.i64(4);
    // A positive stored count is used as it is; zero or a negative one falls back to counting the
    // transcript. A stored 0 beside an array of three messages gives 3, and beside malformed JSON
    // gives 0.
    row.message_count = stored_count > 0 ? static_cast<std::uint64_t>(stored_count)
                                         : transcript_length(messages);
    row.compacted_count = r.u64_at_least_zero(5);
    auto memory = r.opt_text(6);
    // Kept apart from the preview because a memory that is stored but blank is still a memory,
    // though its preview shows nothing.
    row.has_memory = memory.has_value();
    if (memory) row.memory_preview = memory_preview(*memory);
    row.updated_at = r.text(7);
    return row;
  }, max_rows);
}

}  // namespace tq
