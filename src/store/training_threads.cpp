/*
 * Keeps training threads in one SQL table, keyed by thread_id. A save inserts or overwrites a row,
 * and the reads return one full row, a newest-first summary list or the distinct artifact roots.
 * Two updates move rows from 'active' to 'dismissed': one by id, one by age. Each method takes the
 * lock and connection together and holds both until it returns.
 */
#include <chrono>

#include "core/time.h"
#include "store/accessor.h"
#include "store/db.h"

namespace tq {

Status Db::save_training_thread(std::string_view thread_id, std::string_view title,
                                std::string_view artifact_root, std::string_view workload_json,
                                std::string_view flow_json, std::string_view status) {
  auto [lock, conn] = this->conn();
  // ?7 fills both created_at and updated_at on a first insert. On a conflict the SET list leaves
  // created_at out, so a later save moves only updated_at.
  auto stmt = TQ_TRY(conn.prepare(
      "INSERT INTO training_threads(thread_id, title, artifact_root, workload_json, flow_json, "
      "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) "
      "ON CONFLICT(thread_id) DO UPDATE SET title=excluded.title, "
      "artifact_root=excluded.artifact_root, workload_json=excluded.workload_json, "
      "flow_json=excluded.flow_json, status=excluded.status, updated_at=excluded.updated_at"));
  stmt.bind(1, thread_id).bind(2, title).bind(3, artifact_root).bind(4, workload_json);
  stmt.bind(5, flow_json).bind(6, status).bind(7, db::now_iso());
  return stmt.run();
}

Result<std::optional<db::TrainingThreadRow>> Db::training_thread(std::string_view thread_id) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "SELECT thread_id, title, artifact_root, workload_json, flow_json, status, created_at, "
      "updated_at FROM training_threads WHERE thread_id=?1 LIMIT 1"));
  stmt.bind(1, thread_id);
  // No matching row is a success holding nullopt; only a failed step returns an error.
  if (!TQ_TRY(stmt.step())) return std::nullopt;
  db::detail::RowReader r(stmt);
  // The indexes follow the SELECT's column order, so a change to one must be made in the other.
  return r.finish(db::TrainingThreadRow{
      .thread_id = r.text(0),
      .title = r.text(1),
      .artifact_root = r.text(2),
      .workload_json = r.text(3),
      .flow_json = r.text(4),
      .status = r.text(5),
      .created_at = r.text(6),
      .updated_at = r.text(7),
  });
}

Result<std::vector<db::TrainingThreadSummaryRow>> Db::list_training_threads(std::uint32_t limit) {
  auto [lock, conn] = this->conn();
  // The rowid breaks ties between equal updated_at values, which keeps the order stable.
  auto stmt = TQ_TRY(conn.prepare(
      "SELECT thread_id, title, status, created_at, updated_at FROM training_threads "
      "ORDER BY updated_at DESC, rowid DESC LIMIT ?1"));
  // The one clamped value bounds both the SQL LIMIT and the row reader.
  const auto max_rows = db::detail::clamp_limit(limit, 100);
  stmt.bind(1, max_rows);
  return db::detail::read_rows<db::TrainingThreadSummaryRow>(stmt, [](auto& r) {
    return db::TrainingThreadSummaryRow{
        .thread_id = r.text(0),
        .title = r.text(1),
        .status = r.text(2),
        .created_at = r.text(3),
        .updated_at = r.text(4),
    };
  }, max_rows);
}

Result<std::vector<std::string>> Db::training_artifact_roots() {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "SELECT DISTINCT artifact_root FROM training_threads WHERE artifact_root <> '' ORDER BY artifact_root"));
  std::vector<std::string> roots;
  while (TQ_TRY(stmt.step())) {
    db::detail::RowReader r(stmt);
    roots.push_back(TQ_TRY(r.finish(r.text(0))));
  }
  return roots;
}

Result<bool> Db::archive_training_thread(std::string_view thread_id) {
  auto [lock, conn] = this->conn();
  // The status test makes a repeated call match no row, so the first dismissal's updated_at stays.
  auto stmt = TQ_TRY(conn.prepare(
      "UPDATE training_threads SET status='dismissed', updated_at=?2 "
      "WHERE thread_id=?1 AND status='active'"));
  stmt.bind(1, thread_id).bind(2, db::now_iso());
  TQ_CHECK(stmt.run());
  // Read under the same lock as the update, before another statement can change the count. False
  // covers both an unknown id and a thread that is not active.
  return conn.changes() > 0;
}

Result<std::uint64_t> Db::reconcile_stale_training_threads(std::int64_t hours) {
  // A negative age would put the cutoff in the future: -5 would dismiss even threads updated just
  // now. Zero and below become 1.
  hours = std::max<std::int64_t>(hours, 1);
  // One clock reading serves both the cutoff and the new updated_at. With hours = 24 at noon, the
  // cutoff is noon yesterday.
  auto now = time::now();
  auto cutoff = time::iso_seconds(now - std::chrono::hours(hours));
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(
      "UPDATE training_threads SET status='dismissed', updated_at=?2 "
      "WHERE status='active' AND updated_at < ?1"));
  stmt.bind(1, cutoff).bind(2, time::iso_seconds(now));
  TQ_CHECK(stmt.run());
  return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace tq
