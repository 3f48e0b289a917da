// The export reads only the feedback rows its items name; the packet it gives must be the one
// that reading every row gives, byte for byte, whatever the journals and the table hold.

#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "evals/supervision_export.h"
#include "evals/supervision_fixtures.h"
#include "store/feedback_lookup.h"
#include "store/sqlite.h"

namespace tq {
namespace {

namespace se = supervision_export;
namespace sr = supervision_review;
using testing::RunTrace;

// One row to be stored. A marker or run of nullopt is stored as absent, which is different from an
// empty string; one case below depends on that difference.
struct Feedback {
  std::optional<std::string> marker;
  std::optional<std::string> run;
  std::string stage;
  bool helpful;
};

// The packet as reading every feedback row builds it.
std::string whole_table_packet(const shell::App& app, Db& db, bool reviewed_only) {
  // This is the reference the export is measured against: it reads the whole table, so it cannot
  // miss a row through a wrong lookup.
  auto rows = db.list_supervisor_feedback();
  EXPECT_TRUE(rows) << rows.error();
  auto journals = conversation_runtime::load_recent_persisted_traces(app, 500);
  sr::SupervisionEvidence evidence;
  evidence.queue = sr::build_review_queue(journals, *rows);
  // The queue is built first because this line empties the journals it reads from.
  evidence.traces = std::move(journals.traces);
  auto packet = se::build_export_packet(evidence, reviewed_only);
  EXPECT_TRUE(packet) << packet.error();
  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // above and an empty text returned, which then differs from any real packet.
  return packet ? json::write(*packet) : std::string();
}

// Each case stores its runs and rows in a fresh application, then compares the export and the
// review queue with what a full read of the table gives.
TEST(SupervisionFeedbackLookup, PacketIsTheWholeTablesByteForByte) {
  // Many nudges in one run, more than the queue keeps, each with its own marker.
  RunTrace crowded("run-crowded", "2026-01-05T00:00:00Z", "session-2");
  crowded.user("q");
  // Each round writes text before and after its nudge, so all 510 interventions are complete and
  // 10 of them fall outside the 500 that the queue keeps.
  for (int i = 0; i < 510; ++i) crowded.student("s").nudge(fmt::format("c-{}", i)).student("t");
  crowded.usage(RuntimeRole::Student, 1, 1).usage(RuntimeRole::Supervisor, 1, 1);

  // A run whose feedback rows carry no marker.
  RunTrace legacy("run-legacy", "2026-01-03T00:00:00Z");
  // The nudges carry the markers l-1 and l-2, but most rows stored for this run have none, so they
  // can be found only by run and stage.
  legacy.user("q").student("a").nudge("l-1").student("b");
  legacy.student("c").nudge("l-2").student("d");
  legacy.usage(RuntimeRole::Student, 1, 1).usage(RuntimeRole::Supervisor, 1, 1);
  // Equal to the marker of the first nudge above, so a row stored under it matches that item
  // directly.
  const std::string derived = "l-1";

  RunTrace marked("run-marked", "2026-01-04T00:00:00Z");
  marked.user("q").take_over("m-1").user("q2").student("s").nudge("m-2").student("t");
  marked.usage(RuntimeRole::Student, 1, 1).usage(RuntimeRole::Teacher, 1, 1).usage(RuntimeRole::Supervisor, 1, 1);

  std::vector<Feedback> unrelated;
  // Neither these markers nor the runs here and on the next line belong to a journal of any case,
  // so the rows must leave every packet unchanged.
  for (int i = 0; i < 300; ++i) unrelated.push_back({fmt::format("elsewhere-{}", i), "run-gone", "nudge", i % 2 == 0});
  for (int i = 0; i < 50; ++i) unrelated.push_back({std::nullopt, fmt::format("run-old-{}", i), "take_over", true});

  struct Case {
    const char* name;
    std::vector<RunTrace> runs;
    std::vector<Feedback> feedback;
  };
  const std::vector<Case> cases = {
      {"no journals, rows that name nothing", {}, unrelated},
      {"journals, no rows", {marked, legacy}, {}},
      {"marker rows among unrelated ones",
       {marked},
       [&] {
         auto f = unrelated;
         f.push_back({"m-1", "run-marked", "take_over", true});
         f.push_back({"m-2", "run-other", "take_over", false});  // a marker row matches whatever its run and stage
         return f;
       }()},
      {"rows without a marker by run and stage, the newest first",
       {legacy, marked},
       {{std::nullopt, "run-legacy", "nudge", true},
        {std::nullopt, "run-legacy", "take_over", false},
        {std::nullopt, "run-legacy", "nudge", false},
        {std::nullopt, "run-marked", "nudge", true},
        {std::nullopt, std::nullopt, "nudge", true}}},
      {"a marker row wins over a run row; an empty marker names nothing",
       {legacy, marked},
       {{std::nullopt, "run-marked", "take_over", false},
        {"m-1", "run-marked", "take_over", true},
        {derived, "run-legacy", "nudge", true},
        {"", "run-legacy", "nudge", false}}},
      {"items beyond the kept 500 and their rows",
       {crowded, marked},
       [&] {
         auto f = unrelated;
         // The sample takes nudges from the start, the end and around the 500th, so some rows may
         // name items the queue has dropped. Of these numbers only 0 and 3 divide by 3, so only
         // those two rows are helpful.
         for (int i : {0, 3, 499, 500, 505, 509}) f.push_back({fmt::format("c-{}", i), "run-crowded", "nudge", i % 3 == 0});
         // This row has no marker and so can judge any nudge of the crowded run that has no marker
         // row of its own.
         f.push_back({std::nullopt, "run-crowded", "nudge", true});
         return f;
       }()},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new application for each case keeps the rows and journals of one from reaching the next.
    testing::SupervisionApp env;
    for (const auto& run : c.runs) env.journal(run);
    // Rows are stored in the order they are listed, and that order decides which one is the newest
    // when several match the same item.
    for (std::size_t i = 0; i < c.feedback.size(); ++i) {
      const Feedback& f = c.feedback[i];
      db::SupervisorFeedbackInput in;
      in.session_id = "session-1";
      in.run_id = f.run;
      in.marker_id = f.marker;
      in.stage = f.stage;
      in.helpful = f.helpful;
      // Gives each row a text of its own, so two rows that agree in everything else are still
      // different rows.
      in.justification = fmt::format("row {}", i);
      ASSERT_TRUE(env.db->record_supervisor_feedback(in));
    }
    // Both settings are tried because the filter depends on which items have a judgment, which is
    // just what a wrong lookup would change.
    for (bool reviewed_only : {false, true}) {
      auto packet = se::supervision_export_packet(*env.app, reviewed_only);
      ASSERT_TRUE(packet) << packet.error();
      EXPECT_EQ(json::write(*packet), whole_table_packet(*env.app, *env.db, reviewed_only)) << reviewed_only;
    }
    // The review queue is held to the same rule as the packet: it must equal the queue built from
    // every row.
    auto queue = sr::supervision_review_queue(*env.app);
    ASSERT_TRUE(queue) << queue.error();
    auto rows = env.db->list_supervisor_feedback();
    ASSERT_TRUE(rows) << rows.error();
    const auto whole = sr::build_review_queue(conversation_runtime::load_recent_persisted_traces(*env.app, 500), *rows);
    EXPECT_EQ(json::write(*queue), json::write(whole));
  }
}

TEST(SupervisionFeedbackLookup, NamedRowsAreThoseOfTheMarkersAndTheNewestUnmarkedRowOfEachRunAndStage) {
  testing::AppWithStore env;
  // The store numbers the rows as they are added, starting at 1. The calls below depend on this,
  // as the expected answer is given in those numbers.
  auto put = [&](std::optional<std::string> marker, std::optional<std::string> run, const char* stage = "nudge") {
    db::SupervisorFeedbackInput in;
    in.session_id = "s";
    in.marker_id = std::move(marker);
    in.run_id = std::move(run);
    in.stage = stage;
    ASSERT_TRUE(env.db->record_supervisor_feedback(in));
  };
  put("a", "r1");             // 1
  put("b", "r2");             // 2: marked, so never found by its run
  put(std::nullopt, "r2");    // 3: older than 7, which judges the same run and stage
  put(std::nullopt, "r3");    // 4
  put("c", std::nullopt);     // 5
  put(std::nullopt, std::nullopt);  // 6
  put(std::nullopt, "r2");    // 7
  put(std::nullopt, "r2", "take_over");  // 8: another stage of the run
  put("d", "r2");             // 9: marked, newer than 7, still never found by its run
  // More names than one bound list holds, the same name twice, a name that finds nothing.
  std::vector<std::string> markers = {"c", "a", "a", "missing"};
  for (int i = 0; i < 1200; ++i) markers.push_back(fmt::format("none-{}", i));
  // r2 has rows of several kinds and r9 has none. r3 does have a row, number 4, but is not asked
  // for, so that row must stay out of the answer.
  std::vector<std::string> runs = {"r2", "r9"};
  for (int i = 0; i < 600; ++i) runs.push_back(fmt::format("gone-{}", i));
  runs.push_back("r2");  // again, in the second bound list
  auto rows = db::supervisor_feedback_named(env.db, markers, runs);
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::uint64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  // Rows 1 and 5 are found by marker, each once although "a" was asked for twice. Rows 7 and 8 are
  // the newest unmarked ones of r2, one for each stage. The answer is in ascending order of id,
  // across both ways of finding a row.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 5, 7, 8}));
  // Two empty lists mean no rows, not a query without a condition that would return the whole
  // table.
  auto none = db::supervisor_feedback_named(env.db, {}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The lookup is repeated on one store while rows are added, edited and removed, so an answer kept
// from an earlier call and not refreshed would show up as a difference.
TEST(SupervisionFeedbackLookup, RowsAddedOrChangedBetweenLookupsAreSeenAsAWholeReadSeesThem) {
  testing::AppWithStore env;
  auto put = [&](std::optional<std::string> run, const char* stage) {
    db::SupervisorFeedbackInput in;
    in.session_id = "s";
    in.run_id = std::move(run);
    in.stage = stage;
    ASSERT_TRUE(env.db->record_supervisor_feedback(in));
  };
  // These statements go through the store's own connection, but past the method that normally
  // records feedback.
  auto by_hand = [&](const char* sql) { ASSERT_TRUE(env.db->conn().conn.exec(sql)); };
  // As the sqlite3 shell or another process writes: through a connection of its own.
  auto from_outside = [&](const char* sql) {
    // Opened for reading and writing but without the create flag, so a wrong path fails here
    // instead of making a new, empty database. The connection is closed when the lambda returns.
    auto conn = sqlite::Connection::open(env.db->data_dir() / "tarnquiver.db", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->exec(sql));
  };
  const std::vector<std::string> runs = {"r1", "r2", "r3"};
  // What the judgment rule finds reading every row: the newest unmarked row of each run and stage.
  auto whole = [&] {
    // Later rows overwrite earlier ones under the same run and stage, which leaves the newest;
    // this relies on the list coming oldest first.
    std::map<std::pair<std::string, std::string>, std::uint64_t> newest;
    const auto rows = env.db->list_supervisor_feedback();
    EXPECT_TRUE(rows) << rows.error();
    for (const auto& row : rows.value_or(std::vector<db::SupervisorFeedbackRow>{})) {
      if (!row.marker_id && row.run_id && std::find(runs.begin(), runs.end(), *row.run_id) != runs.end()) newest[{*row.run_id, row.stage}] = row.id;
    }
    std::vector<std::uint64_t> ids;
    for (const auto& [key, id] : newest) ids.push_back(id);
    // The map is ordered by run and stage, so the ids have to be sorted to compare with the
    // lookup, which answers in order of id.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // The ids are kept in the order received, so the comparison checks the order of the answer as
  // well as its content.
  auto named = [&] {
    std::vector<std::uint64_t> ids;
    const auto rows = db::supervisor_feedback_named(env.db, {}, runs);
    EXPECT_TRUE(rows) << rows.error();
    for (const auto& row : rows.value_or(std::vector<db::SupervisorFeedbackRow>{})) ids.push_back(row.id);
    return ids;
  };
  // The steps build on one another and name rows by id, so they cannot be reordered or removed
  // singly. Row 5 becomes the newest take-over of r1 and is then deleted, which brings row 2 back.
  // Its number is then given to the next row added, so the two rows for r1 that follow are 6 and
  // 7. Calling named() inside a step makes a lookup happen just before the change from outside.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"first rows", [&] { put("r1", "nudge"), put("r1", "take_over"), put("r2", "nudge"), put(std::nullopt, "nudge"); }},
      {"a newer row of a run and stage", [&] { put("r1", "nudge"); }},
      {"a row's stage changed by hand", [&] { by_hand("UPDATE supervisor_feedback SET stage='take_over' WHERE id=5"); }},
      {"the newest row removed by hand", [&] { by_hand("DELETE FROM supervisor_feedback WHERE id=5"); }},
      {"a row given a marker by hand", [&] { by_hand("UPDATE supervisor_feedback SET marker_id='x' WHERE id=3"); }},
      {"a row moved to another run by hand, then a row added",
       [&] { by_hand("UPDATE supervisor_feedback SET run_id='r3' WHERE id=1"), put("r2", "take_over"); }},
      // Rows no earlier answer held, each becoming the newest of its run and stage.
      {"an older row moved from outside to a run, newer than that run's own",
       [&] { put("r1", "nudge"), put("r1", "nudge"), named(), from_outside("UPDATE supervisor_feedback SET run_id='r3' WHERE id=6"); }},
      {"a marked row unmarked from outside", [&] { from_outside("UPDATE supervisor_feedback SET marker_id=NULL WHERE id=3"); }},
      {"the newest row removed from outside and its id used again",
       [&] { put(std::nullopt, "nudge"), named(), from_outside("DELETE FROM supervisor_feedback WHERE id=8"), put("r2", "nudge"); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    // Both sides are computed afresh after each step, so no expected ids have to be kept up to
    // date by hand.
    EXPECT_EQ(named(), whole());
  }
}

}  // namespace
}  // namespace tq
