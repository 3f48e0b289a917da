// The user's verdicts on supervisor interventions, one row per marker.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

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

namespace {

// Where the newest feedback row without a marker of each run and stage is, as far as read.
struct UnmarkedFeedback {
  std::mutex mutex;  // guards the rest
  std::uint64_t read_to = 0;  // the highest id read
  // The store's count of commits by other connections when last read: other processes' writes
  // (the sqlite3 shell, another desktop) may change any row.
  std::optional<std::int64_t> outside_version;
  // run -> (stage, id) for each stage the run's rows name
  std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>, std::less<>> newest;
};

// One per open store, for as long as it is open: the entry of a closed store goes at the next
// look-up. Keyed by the store's owner, so a store opened later at the same address is new.
std::shared_ptr<UnmarkedFeedback> unmarked_of(const std::shared_ptr<Db>& db) {
  static std::mutex mutex;
  static auto& known = *new std::vector<std::pair<std::weak_ptr<Db>, std::shared_ptr<UnmarkedFeedback>>>();
  std::lock_guard lock(mutex);
  std::erase_if(known, [](const auto& entry) { return entry.first.expired(); });
  for (const auto& [owner, index] : known) {
    if (!owner.owner_before(db) && !db.owner_before(owner)) return index;
  }
  return known.emplace_back(db, std::make_shared<UnmarkedFeedback>()).second;
}

// Of the rows without a marker whose run is one of `runs`, the newest (highest id) of each run
// and stage, in no particular order. No index leads from a run to its rows, and the rows without
// a marker grow without end; but the application only ever adds such rows, so what earlier
// look-ups learnt stands, and each reads only the rows added since. A write from outside this
// store's writer (a hand edit, another process) may have changed any row: then all are read again.
Result<std::vector<db::SupervisorFeedbackRow>> newest_unmarked_feedback(const std::shared_ptr<Db>& db,
                                                                        std::span<const std::string> runs) {
  auto reader = TQ_TRY(db->reading());
  auto& conn = reader.conn();
  const auto index = unmarked_of(db);
  std::lock_guard lock(index->mutex);
  UnmarkedFeedback& unmarked = *index;
  // Asked of the writer, whose own commits do not count, before reading: a commit from outside
  // that lands meanwhile is seen at the next look-up.
  std::int64_t version = 0;
  {
    auto [lock, conn] = db->conn();
    auto stmt = TQ_TRY(conn.prepare("PRAGMA data_version"));
    if (!TQ_TRY(stmt.step())) return fail("PRAGMA data_version returned no row");
    version = TQ_TRY(stmt.i64(0));
  }
  if (unmarked.outside_version != version) {
    unmarked.read_to = 0;
    unmarked.newest.clear();
    unmarked.outside_version = version;
  }
  std::vector<db::SupervisorFeedbackRow> found;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The rows added since the last look, through the marker index's run of NULLs past that id.
    auto added = TQ_TRY(conn.prepare(
        "SELECT id, run_id, stage FROM supervisor_feedback WHERE marker_id IS NULL AND id > ?1 ORDER BY id"));
    added.bind(1, unmarked.read_to);
    while (TQ_TRY(added.step())) {
      const std::uint64_t id = TQ_TRY(added.u64(0));
      auto run = TQ_TRY(added.opt_text(1));
      unmarked.read_to = id;
      if (!run) continue;
      std::string stage = TQ_TRY(added.text(2));
      auto& stages = unmarked.newest[std::move(*run)];
      auto at = std::find_if(stages.begin(), stages.end(), [&](const auto& s) { return s.first == stage; });
      if (at != stages.end()) at->second = id;
      else stages.emplace_back(std::move(stage), id);
    }

    struct Wanted {
      std::uint64_t id;
      std::string_view run, stage;
    };
    std::vector<Wanted> wanted;
    for (const auto& run : runs) {
      if (auto it = unmarked.newest.find(run); it != unmarked.newest.end()) {
        for (const auto& [stage, id] : it->second) wanted.push_back({id, it->first, stage});
      }
    }
    std::sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    wanted.erase(std::unique(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) { return a.id == b.id; }),
                 wanted.end());
    found.clear();
    constexpr std::size_t kBatch = 500;
    for (std::size_t from = 0; from < wanted.size(); from += kBatch) {
      const std::size_t n = std::min(kBatch, wanted.size() - from);
      std::string list;
      for (std::size_t i = 0; i < n; ++i) list += fmt::format("{}?{}", i ? "," : "", i + 1);
      auto stmt = TQ_TRY(conn.prepare(fmt::format("{}FROM supervisor_feedback WHERE id IN ({}) ORDER BY id",
                                                  kFeedbackColumns, list)));
      for (std::size_t i = 0; i < n; ++i) stmt.bind(static_cast<int>(i + 1), wanted[from + i].id);
      auto rows = TQ_TRY(db::detail::read_rows<db::SupervisorFeedbackRow>(stmt, read_feedback));
      for (auto& row : rows) found.push_back(std::move(row));
    }
    // Each row must still be what was read of it. The application only ever adds rows without a
    // marker; should a hand outside it have removed or changed one of these, what was learnt is
    // dropped and read again from the first row (and should they change again meanwhile, the
    // rows that still are what they should be count).
    auto still = [&](const db::SupervisorFeedbackRow& row) {
      auto w = std::lower_bound(wanted.begin(), wanted.end(), row.id, [](const Wanted& x, std::uint64_t id) { return x.id < id; });
      return w != wanted.end() && w->id == row.id && !row.marker_id && row.run_id == w->run && row.stage == w->stage;
    };
    if (found.size() == wanted.size() && std::all_of(found.begin(), found.end(), still)) return found;
    std::erase_if(found, [&](const auto& row) { return !still(row); });
    unmarked.read_to = 0;
    unmarked.newest.clear();
  }
  return found;
}

}  // namespace

Result<std::vector<db::SupervisorFeedbackRow>> db::supervisor_feedback_named(const std::shared_ptr<Db>& db,
                                                                            std::span<const std::string> markers,
                                                                            std::span<const std::string> runs) {
  auto reader = TQ_TRY(db->reading());
  std::vector<db::SupervisorFeedbackRow> rows;
  // Markers go in as bound lists of at most kBatch; the marker column's unique index answers each.
  constexpr std::size_t kBatch = 500;
  // No names still asks the store once, so that a store that cannot answer says so.
  for (std::size_t from = 0; from == 0 || from < markers.size(); from += kBatch) {
    const auto batch = markers.subspan(from, std::min(kBatch, markers.size() - from));
    std::string list;
    for (std::size_t i = 0; i < batch.size(); ++i) list += fmt::format("{}?{}", i ? "," : "", i + 1);
    auto stmt = TQ_TRY(reader.conn().prepare(fmt::format("{}FROM supervisor_feedback WHERE marker_id IN ({})",
                                                         kFeedbackColumns, list)));
    for (std::size_t i = 0; i < batch.size(); ++i) stmt.bind(static_cast<int>(i + 1), batch[i]);
    auto found = TQ_TRY(db::detail::read_rows<db::SupervisorFeedbackRow>(stmt, read_feedback));
    for (auto& row : found) rows.push_back(std::move(row));
  }
  // Of the rows without a marker, only the newest of each run and stage judges anything.
  for (auto& row : TQ_TRY(newest_unmarked_feedback(db, runs))) rows.push_back(std::move(row));
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  // A name given twice, or in two batches, finds its rows once.
  rows.erase(std::unique(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id == b.id; }),
             rows.end());
  return rows;
}

}  // namespace tq
