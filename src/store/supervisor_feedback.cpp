// The user's verdicts on supervisor interventions, one row per marker.

#include <algorithm>

#include "store/accessor.h"
#include "store/db.h"
#include "store/feedback_lookup.h"

namespace tq {

namespace {

constexpr std::string_view kFeedbackColumns =
    "SELECT id, session_id, run_id, marker_id, intervention_at, stage, helpful, correct_action, "
    "justification, created_at ";

db::SupervisorFeedbackRow read_feedback(db::detail::RowReader& r) {
  return db::SupervisorFeedbackRow{
      .id = r.u64(0),
      .session_id = r.text(1),
      .run_id = r.opt_text(2),
      .marker_id = r.opt_text(3),
      .intervention_at = r.opt_u64(4),
      .stage = r.text(5),
      .helpful = r.boolean(6),
      .correct_action = r.opt_text(7),
      .justification = r.opt_text(8),
      .created_at = r.text(9),
  };
}

}  // namespace

Status Db::record_supervisor_feedback(const db::SupervisorFeedbackInput& in) {
  auto [lock, conn] = this->conn();
  // A repeated verdict for a marker updates its row in place: an unchanged verdict keeps the
  // earlier correct action, a reversed one clears it, and a justification survives later writes
  // that give none. A verdict given under another session moves the row to that session, with
  // that verdict's run and place in the run.
  auto stmt = TQ_TRY(conn.prepare(
      "INSERT INTO supervisor_feedback ( session_id, run_id, marker_id, intervention_at, stage, "
      "helpful, correct_action, justification, created_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9) ON CONFLICT(marker_id) DO UPDATE SET session_id=excluded.session_id, "
      "run_id=excluded.run_id, intervention_at=excluded.intervention_at, stage=excluded.stage, "
      "helpful=excluded.helpful, correct_action=CASE WHEN excluded.correct_action IS NOT NULL "
      "THEN excluded.correct_action WHEN excluded.helpful=supervisor_feedback.helpful THEN "
      "supervisor_feedback.correct_action ELSE NULL END, "
      "justification=COALESCE(excluded.justification, supervisor_feedback.justification), "
      "created_at=excluded.created_at"));
  stmt.bind(1, in.session_id).bind(2, in.run_id).bind(3, in.marker_id);
  stmt.bind(4, in.intervention_at).bind(5, in.stage).bind(6, in.helpful);
  stmt.bind(7, in.correct_action).bind(8, in.justification).bind(9, db::now_iso());
  return stmt.run();
}

Result<std::vector<db::SupervisorFeedbackRow>> Db::list_supervisor_feedback() {
  // Every row ever recorded: read beside the writer, not in its way.
  auto reader = TQ_TRY(reading());
  auto stmt = TQ_TRY(reader.conn().prepare(std::string(kFeedbackColumns) +
                                  "FROM supervisor_feedback ORDER BY id"));
  return db::detail::read_rows<db::SupervisorFeedbackRow>(stmt, read_feedback);
}

Result<std::vector<db::SupervisorFeedbackRow>> Db::list_supervisor_feedback_for_session(
    std::string_view session_id) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(std::string(kFeedbackColumns) +
                                  "FROM supervisor_feedback WHERE session_id=?1 ORDER BY id"));
  stmt.bind(1, session_id);
  return db::detail::read_rows<db::SupervisorFeedbackRow>(stmt, read_feedback);
}

Result<std::vector<db::SupervisorFeedbackRow>> db::supervisor_feedback_named(Db& db, std::span<const std::string> markers,
                                                                            std::span<const std::string> runs) {
  auto reader = TQ_TRY(db.reading());
  std::vector<db::SupervisorFeedbackRow> rows;
  // Names go in as bound lists of at most kBatch. The marker column's unique index answers each
  // marker; the rows without a marker are found through the same index once per batch, and only
  // the newest of each run and stage is read whole (a run's older rows judge nothing).
  constexpr std::size_t kBatch = 500;
  auto collect = [&](std::string_view sql, std::span<const std::string> names) -> Status {
    // No names still asks the store once, so that a store that cannot answer says so.
    for (std::size_t from = 0; from == 0 || from < names.size(); from += kBatch) {
      const auto batch = names.subspan(from, std::min(kBatch, names.size() - from));
      std::string list;
      for (std::size_t i = 0; i < batch.size(); ++i) list += fmt::format("{}?{}", i ? "," : "", i + 1);
      auto stmt = TQ_TRY(reader.conn().prepare(fmt::format(fmt::runtime(sql), list)));
      for (std::size_t i = 0; i < batch.size(); ++i) stmt.bind(static_cast<int>(i + 1), batch[i]);
      auto found = TQ_TRY(db::detail::read_rows<db::SupervisorFeedbackRow>(stmt, read_feedback));
      for (auto& row : found) rows.push_back(std::move(row));
    }
    return {};
  };
  const std::string by_marker = std::string(kFeedbackColumns) + "FROM supervisor_feedback WHERE marker_id IN ({})";
  const std::string by_run = std::string(kFeedbackColumns) +
                             "FROM supervisor_feedback WHERE id IN (SELECT max(id) FROM supervisor_feedback "
                             "WHERE marker_id IS NULL AND run_id IN ({}) GROUP BY run_id, stage)";
  TQ_CHECK(collect(by_marker, markers));
  TQ_CHECK(collect(by_run, runs));
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  // A name given twice, or in two batches, finds its rows once.
  rows.erase(std::unique(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id == b.id; }),
             rows.end());
  return rows;
}

}  // namespace tq
