// Accessors of the telemetry and result tables: ordering, limits, JSON forms and conversions.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/db.h"
#include "support/store_fixture.h"

namespace tq {
namespace {

using Accessors = testing::StoreTest;

// Sets just the fields these tests need; whatever stays unset shows up later as null, false or 0
// in the JSON checks. Both parameters are strings with the session first, so swapped arguments
// would still compile.
db::ChatRunInput chat_run(std::string session, std::string run_id) {
  db::ChatRunInput in;
  in.run_id = std::move(run_id);
  in.runtime_backend = "vesk";
  in.session_id = std::move(session);
  in.route = "cloud";
  in.model = "m";
  in.status = "ok";
  return in;
}

// The run id stays "run" for any task, so rows built here are told apart by task_id.
db::FusionBenchmarkInput fusion_row(std::string task) {
  db::FusionBenchmarkInput in;
  in.run_id = "run";
  in.task_id = std::move(task);
  in.mode = "local";
  in.model = "m";
  in.status = "ok";
  in.runtime_backend = "vesk";
  return in;
}

// The optional inputs (signals, models, prompt_tokens) stay at their defaults, and a test sets the
// ones it wants to see in the JSON.
db::FusionRouteDecisionInput decision(std::string excerpt) {
  db::FusionRouteDecisionInput in;
  in.prompt_excerpt = std::move(excerpt);
  in.recommended_route = "local";
  in.reason = "r";
  in.policy_class = "simple";
  return in;
}

// Saving replaces the whole stored list, so the test goes through three states: a full list, a
// failed replacement and an empty replacement.
TEST_F(Accessors, ResidencyRoundTripsAndSavesAllOrNothing) {
  std::vector<PersistedSlot> slots = {
      {.slot_id = 7, .model_id = "a", .model_path = "/m/a", .warm = true, .thinking = false,
       .port = 8089, .mem_gb = 7.4f, .ordinal = 0},
      {.slot_id = 2, .model_id = std::nullopt, .model_path = std::nullopt, .warm = false,
       .thinking = true, .port = std::nullopt, .mem_gb = 0, .ordinal = 1},
      {.slot_id = 9, .model_id = "c", .model_path = std::nullopt, .warm = false, .thinking = false,
       .port = 65535, .mem_gb = 24.5f, .ordinal = 2},
  };
  // ASSERT rather than EXPECT, because the comparison below has no meaning once the save has
  // failed.
  ASSERT_TRUE(db_->save_residency(slots));
  // The slot ids run 7, 2, 9 while the ordinals run 0, 1, 2, and vector equality is sensitive to
  // order, so a load sorted by slot id would fail here. Equality also means that the absent model,
  // path and port come back as nullopt and that 7.4f survives storage unchanged.
  EXPECT_EQ(*db_->load_residency(), slots);

  // A list that fails part-way (two slots with one id) leaves the previous list in place.
  std::vector<PersistedSlot> broken = {{.slot_id = 1, .ordinal = 0}, {.slot_id = 1, .ordinal = 1}};
  // Both slots carry id 1 and differ only in ordinal, so it is the repeated id that SQLite
  // refuses. Its constraint message, which contains "UNIQUE", is passed through in the error.
  auto failed = db_->save_residency(broken);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("UNIQUE"), std::string::npos) << failed.error();
  EXPECT_EQ(*db_->load_residency(), slots);

  // An empty list is a valid save that clears the table; it is not treated as nothing to do.
  ASSERT_TRUE(db_->save_residency({}));
  EXPECT_TRUE(db_->load_residency()->empty());
}

TEST_F(Accessors, ResidencyRowThatCannotBeReadFailsTheLoad) {
  // Raw SQL puts a negative slot id into the table. The load must fail as a whole instead of
  // skipping the row, and its error must name the column in backticks.
  exec("INSERT INTO residency (slot_id, warm, mem_gb, ordinal) VALUES (-1, 0, 1, 0)");
  auto loaded = db_->load_residency();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("`slot_id`"), std::string::npos) << loaded.error();
}

TEST_F(Accessors, BenchmarksListNewestFirstWithNullsWritten) {
  EXPECT_TRUE(db_->list_benchmarks()->empty());
  ASSERT_TRUE(db_->record_benchmark("A", 12.5f, 7.4f, 900));
  // The fixture's clock moves only when told to, so the second row gets 14:05:10Z, one second
  // after the 14:05:09Z seen in the other tests.
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(db_->record_benchmark("B", std::nullopt, 3.0f, std::nullopt));
  auto rows = *db_->list_benchmarks();
  ASSERT_EQ(rows.size(), 2u);
  // Comparing the written text checks key order and number format as well as values: 3.0f is exact
  // in binary and prints as 3.0, and absent numbers are written as null instead of being dropped.
  EXPECT_EQ(json::write(db::to_json(rows[0])),
            R"({"model":"B","tok_per_sec":null,"mem_gb":3.0,"load_ms":null,"run_at":"2025-03-07T14:05:10Z"})");
  EXPECT_EQ(rows[1].model, "A");
  // Stored from a 32-bit float, read back as a 64-bit one.
  EXPECT_EQ(rows[1].mem_gb, static_cast<double>(7.4f));
  // The middle argument order matters when reading this: 12.5 is the speed, 7.4 the memory and 900
  // the load time, which matches the JSON keys above.
  EXPECT_EQ(rows[1].load_ms, 900u);
}

// Every limited list: 0 reads one row, a limit above the maximum reads the maximum, and the
// row inserted last comes first.
TEST_F(Accessors, ListLimitsClampAndNewestComesFirst) {
  // One row of the table drives the same four checks for one list function. The list callback
  // reduces its rows to their text keys, so that tables with different row types can share the
  // loop below.
  struct Case {
    const char* name;
    // An empty fill means the case reads rows that an earlier case has inserted.
    std::string fill;  // inserts rows whose text key counts up from 1
    std::uint32_t max;
    std::function<std::vector<std::string>(std::uint32_t)> list;
  };
  // The recursive query yields 1 to 520: the last step starts from 519, which still passes i <
  // 520. That is more than the largest maximum, 500, so the clamp has rows to cut off.
  const std::string series =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 520) ";
  std::vector<Case> cases = {
      {"chat runs",
       "INSERT INTO chat_runs (run_id, session_id, route, model, status, run_at) " + series +
           "SELECT 'r' || i, 's', 'cloud', 'm', 'ok', 't' FROM n",
       500,
       [&](std::uint32_t limit) {
         // The result is held in a named variable before the loop. Looping straight over a
         // dereferenced temporary would leave the loop reading a destroyed object before C++23.
         std::vector<std::string> keys;
         auto rows = db_->list_chat_runs(limit);
         // run_id is optional in a chat run; the dereference is valid because the fill statement
         // gives each row one.
         for (auto& r : *rows) keys.push_back(*r.run_id);
         return keys;
       }},
      {"chat runs of one session",
       "",  // same rows as above, all in session 's'
       100,
       [&](std::uint32_t limit) {
         // Depends on the 520 rows of the case before it, so the two must keep their order. The
         // same table has a maximum of 500 when listed whole and 100 when listed by session.
         std::vector<std::string> keys;
         auto rows = db_->list_chat_runs_for_session("s", limit);
         for (auto& r : *rows) keys.push_back(*r.run_id);
         return keys;
       }},
      {"fusion benchmarks",
       "INSERT INTO fusion_benchmarks (run_id, task_id, mode, model, run_at) " + series +
           "SELECT 'r', 'r' || i, 'local', 'm', 't' FROM n",
       500,
       [&](std::uint32_t limit) {
         std::vector<std::string> keys;
         auto rows = db_->list_fusion_benchmarks(limit);
         // All of these rows share run_id 'r', so the counting key is task_id.
         for (auto& r : *rows) keys.push_back(r.task_id);
         return keys;
       }},
      {"route decisions",
       "INSERT INTO fusion_route_decisions (prompt_excerpt, recommended_route, reason, created_at) " +
           series + "SELECT 'r' || i, 'local', 'x', 't' FROM n",
       500,
       [&](std::uint32_t limit) {
         std::vector<std::string> keys;
         auto rows = db_->list_fusion_route_decisions(limit);
         for (auto& r : *rows) keys.push_back(r.prompt_excerpt);
         return keys;
       }},
      {"sidekick events",
       "INSERT INTO sidekick_events (session_id, mode, stage, detail, created_at) " + series +
           "SELECT 'r' || i, 'm', 's', 'd', 't' FROM n",
       100,
       [&](std::uint32_t limit) {
         std::vector<std::string> keys;
         auto rows = db_->list_sidekick_events(limit);
         for (auto& r : *rows) keys.push_back(r.session_id);
         return keys;
       }},
      {"sidekick runs",
       "INSERT INTO sidekick_runs (session_id, mode, task, run_at) " + series +
           "SELECT 'r' || i, 'm', 't', 't' FROM n",
       100,
       [&](std::uint32_t limit) {
         std::vector<std::string> keys;
         auto rows = db_->list_sidekick_runs(limit);
         for (auto& r : *rows) keys.push_back(r.session_id);
         return keys;
       }},
      {"sidekick decisions",
       "INSERT INTO sidekick_decisions (session_id, route, prompt_excerpt, reason, created_at) " +
           series + "SELECT 'r' || i, 'x', 'p', 'why', 't' FROM n",
       100,
       [&](std::uint32_t limit) {
         std::vector<std::string> keys;
         auto rows = db_->list_sidekick_decisions(limit);
         for (auto& r : *rows) keys.push_back(r.session_id);
         return keys;
       }},
      {"sidekick sessions (by updated_at)",
       "INSERT INTO sidekick_sessions (session_key, session_id, model, messages, updated_at) " +
           series + "SELECT 'r' || i, 's', 'm', '[]', printf('%05d', i) FROM n",
       100,
       [&](std::uint32_t limit) {
         // The order comes from updated_at, which is text. Padding to five digits makes text order
         // agree with number order: '00520' sorts after '00099', whereas a plain '520' would sort
         // before '99'.
         std::vector<std::string> keys;
         auto rows = db_->list_sidekick_session_summaries(limit);
         for (auto& r : *rows) keys.push_back(r.session_key);
         return keys;
       }},
      {"training threads",
       "INSERT INTO training_threads (thread_id, title, artifact_root, workload_json, flow_json, "
       "status, created_at, updated_at) " +
           series + "SELECT 'r' || i, 't', '/a', '{}', '{}', 'active', 'x', 'same' FROM n",
       100,
       [&](std::uint32_t limit) {
         // All rows have the same updated_at, so this case shows how ties are broken. Sorting by
         // thread_id text in descending order would put r99 ahead of r520, so the expected result
         // needs the later insert to win.
         std::vector<std::string> keys;
         auto rows = db_->list_training_threads(limit);
         for (auto& r : *rows) keys.push_back(r.thread_id);
         return keys;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked before any fill has run, so the table is still empty. The name is a char pointer,
    // and wrapping one side in std::string makes this compare the text and not the addresses.
    if (c.name == std::string("chat runs")) EXPECT_TRUE(c.list(10).empty());
    if (!c.fill.empty()) exec(c.fill);
    // A limit of 0 is raised to 1 instead of returning nothing or everything.
    auto one = c.list(0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], "r520");
    EXPECT_EQ(c.list(3), (std::vector<std::string>{"r520", "r519", "r518"}));
    // 1000 is above both maxima in use, 100 and 500, and 520 rows are present, so the size
    // returned is set by the clamp and not by running out of rows.
    EXPECT_EQ(c.list(1000).size(), c.max);
  }
}

TEST_F(Accessors, ChatRunJsonCarriesEveryKeyInFieldOrder) {
  // The full run gives the optional fields values but leaves gateway_used and gateway_avoided at
  // false, so a mix-up between neighbouring flags would show in the JSON.
  auto full = chat_run("s", "desktop-1");
  full.elapsed_ms = 1500;
  full.prompt_tokens = 10;
  full.completion_tokens = 20;
  full.tool_calls = 2;
  full.sidekick_spawned = true;
  full.compacted = true;
  full.compaction_reason = "window";
  full.context_tokens_before = 9000;
  full.local_mem_gb = 0.1;
  full.gateway_available = true;
  full.error = "e";
  ASSERT_TRUE(db_->record_chat_run(full));
  // The clock does not move between the two writes, so both rows have the same run_at and the
  // order is settled by insertion: id 2 comes first.
  ASSERT_TRUE(db_->record_chat_run(chat_run("s", "desktop-2")));
  auto rows = *db_->list_chat_runs(10);
  ASSERT_EQ(rows.size(), 2u);
  // Neither version is set by the test, yet both come back as 0.3.44, and run_at comes from the
  // fixture's clock: recording a run supplies these itself.
  EXPECT_EQ(json::write(db::to_json(rows[0])),
            R"({"id":2,"run_id":"desktop-2","runtime_backend":"vesk","app_version":"0.3.44",)"
            R"("runtime_version":"0.3.44","session_id":"s","route":"cloud","model":"m",)"
            R"("elapsed_ms":null,"prompt_tokens":null,"completion_tokens":null,"tool_calls":0,)"
            R"("sidekick_spawned":false,"gateway_used":false,"compacted":false,)"
            R"("compaction_reason":null,"context_tokens_before":null,"local_mem_gb":null,)"
            R"("gateway_available":false,"gateway_avoided":false,"status":"ok","error":null,)"
            R"("run_at":"2025-03-07T14:05:09Z"})");
  EXPECT_EQ(json::write(db::to_json(rows[1])),
            R"({"id":1,"run_id":"desktop-1","runtime_backend":"vesk","app_version":"0.3.44",)"
            R"("runtime_version":"0.3.44","session_id":"s","route":"cloud","model":"m",)"
            R"("elapsed_ms":1500,"prompt_tokens":10,"completion_tokens":20,"tool_calls":2,)"
            R"("sidekick_spawned":true,"gateway_used":false,"compacted":true,)"
            R"("compaction_reason":"window","context_tokens_before":9000,"local_mem_gb":0.1,)"
            R"("gateway_available":true,"gateway_avoided":false,"status":"ok","error":"e",)"
            R"("run_at":"2025-03-07T14:05:09Z"})");
}

TEST_F(Accessors, ChatRunsOfASessionMatchTheIdExactly) {
  // Four rows with the same run id are accepted, so run_id is not unique here. The session lookup
  // neither folds case nor trims: "s" matches its two rows, and "s " with the trailing space
  // matches its own one.
  for (const char* session : {"s", "S", "s ", "s"}) ASSERT_TRUE(db_->record_chat_run(chat_run(session, "r")));
  EXPECT_EQ(db_->list_chat_runs_for_session("s", 10)->size(), 2u);
  EXPECT_EQ(db_->list_chat_runs_for_session("s ", 10)->size(), 1u);
  EXPECT_TRUE(db_->list_chat_runs_for_session("none", 10)->empty());
}

TEST_F(Accessors, StoredValuesConvertStrictlyAndNameTheFailingColumn) {
  // Written as raw SQL because a recorded run could not hold 7 in a flag. The columns left out of
  // the statement also show which values old or partial rows read back with.
  exec("INSERT INTO chat_runs (session_id, route, model, status, run_at, gateway_used) "
       "VALUES ('s', 'cloud', 'm', 'ok', 't', 7)");
  auto rows = *db_->list_chat_runs(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].gateway_used);  // any non-zero integer is true
  // The backend was not given in the insert, so this is the value a row gets when nobody supplied
  // one.
  EXPECT_EQ(rows[0].runtime_backend, "legacy-runner");

  // Each entry spoils one column with a value of the wrong kind: a blob for text, a word for an
  // integer, a word for a float, and text whose byte ff can never occur in UTF-8.
  struct Case {
    const char* fix;
    const char* column;
  } cases[] = {
      {"UPDATE chat_runs SET route=x'41'", "`route`"},
      {"UPDATE chat_runs SET tool_calls='three'", "`tool_calls`"},
      {"UPDATE chat_runs SET local_mem_gb='x'", "`local_mem_gb`"},
      {"UPDATE chat_runs SET status=CAST(x'ff00' AS TEXT)", "`status`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fix);
    // Puts all four columns back to readable values first. Otherwise the blob in route from the
    // first case would still be there and could be the column named in the second.
    exec("UPDATE chat_runs SET route='cloud', tool_calls=0, local_mem_gb=NULL, status='ok'");
    exec(c.fix);
    auto failed = db_->list_chat_runs(5);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find(c.column), std::string::npos) << failed.error();
  }
  // An integer is accepted where a float is stored.
  exec("UPDATE chat_runs SET route='cloud', tool_calls=0, status='ok', local_mem_gb=3");
  EXPECT_EQ(db_->list_chat_runs(5)->at(0).local_mem_gb, 3.0);
}

TEST_F(Accessors, FusionBenchmarkStatusIsStoredOrDerivedFromNotes) {
  // A stored status wins, even an empty one or one that contradicts the notes. When it is null,
  // the notes decide by their prefix: "error:" or "skipped:" in any letter case, at the very
  // start. ' error: x' has a leading space, so it falls through to "ok", as do null notes.
  struct Case {
    // Status and notes are pasted into the statement as they stand, so the inner quotes are part
    // of the value and a bare NULL becomes a real null.
    const char* status;  // SQL literal
    const char* notes;
    const char* want;
  } cases[] = {
      {"NULL", "'skipped: no slot'", "skipped"}, {"NULL", "'error: boom'", "error"},
      {"NULL", "'ERROR: boom'", "error"},        {"NULL", "'Skipped:x'", "skipped"},
      {"NULL", "' error: x'", "ok"},             {"NULL", "'fine'", "ok"},
      {"NULL", "NULL", "ok"},                    {"'error'", "'skipped: x'", "error"},
      {"''", "'error: x'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.notes);
    // Leaves one row per case, which is why reading a single row with at(0) below is sure to find
    // it.
    exec("DELETE FROM fusion_benchmarks");
    exec(std::string("INSERT INTO fusion_benchmarks (run_id, task_id, mode, model, run_at, status, "
                     "notes) VALUES ('r', 't', 'm', 'x', 't', ") +
         c.status + ", " + c.notes + ")");
    EXPECT_EQ(db_->list_fusion_benchmarks(1)->at(0).status, c.want);
  }
}

TEST_F(Accessors, FusionBenchmarkJsonPutsCaptureAndBackendAfterRunId) {
  auto in = fusion_row("t1");
  // Sets one field near the start of the JSON, one in the middle and one after run_at, so the
  // expected text pins down the position of each group.
  in.capture_run_id = "cap";
  in.score = 1.0;
  in.cost_usd = 0.25;
  ASSERT_TRUE(db_->record_fusion_benchmark(in));
  auto rows = *db_->list_fusion_benchmarks(1);
  // A whole score must keep its decimal point and print as 1.0, while the unset sidekick counters
  // print as 0 and the other unset numbers as null.
  EXPECT_EQ(json::write(db::to_json(rows[0])),
            R"({"id":1,"run_id":"run","capture_run_id":"cap","runtime_backend":"vesk",)"
            R"("task_id":"t1","mode":"local","model":"m","elapsed_ms":null,"prompt_tokens":null,)"
            R"("completion_tokens":null,"sidekick_runs":0,"sidekick_tool_calls":0,)"
            R"("gateway_used":false,"compacted":false,"context_tokens_before":null,)"
            R"("local_mem_gb":null,"score":1.0,"status":"ok","notes":null,)"
            R"("run_at":"2025-03-07T14:05:09Z","cost_usd":0.25,"cost_basis":null,"split":null,)"
            R"("harness_sha256":null,"split_sha256":null})");
}

TEST_F(Accessors, RouteDecisionKeepsSignalsAsText) {
  auto in = decision("p");
  // The spacing is uneven and the keys are not sorted, so any parsing and rewriting would change
  // the text. The JSON below shows it returned as one escaped string, with the space after the
  // comma intact.
  in.signals = R"({"b":1, "a":[2]})";
  in.use_sidekick = true;
  in.prompt_tokens = 42;
  ASSERT_TRUE(db_->record_fusion_route_decision(in));
  EXPECT_EQ(json::write(db::to_json(db_->list_fusion_route_decisions(1)->at(0))),
            R"({"id":1,"prompt_excerpt":"p","current_route":null,"recommended_route":"local",)"
            R"("use_sidekick":true,"escalate_gateway":false,"upgrade_sidekick":false,"reason":"r",)"
            R"("policy_class":"simple","signals":"{\"b\":1, \"a\":[2]}","main_model":null,)"
            R"("sidekick_model":null,"gateway_model":null,"local_ready":false,)"
            R"("sidekick_ready":false,"gateway_ready":false,"prompt_tokens":42,"local_mem_gb":null,)"
            R"("created_at":"2025-03-07T14:05:09Z"})");
}

TEST_F(Accessors, SidekickEventsAndRunFeedback) {
  ASSERT_TRUE(db_->record_sidekick_event("s", "assist", "start", "d1"));
  // Five seconds take the second event to 14:05:14Z, and a limit of 1 then has to return that one.
  advance(std::chrono::seconds(5));
  ASSERT_TRUE(db_->record_sidekick_event("s", "assist", "done", "d2"));
  EXPECT_EQ(json::write(db::to_json(db_->list_sidekick_events(1)->at(0))),
            R"({"id":2,"session_id":"s","mode":"assist","stage":"done","detail":"d2",)"
            R"("created_at":"2025-03-07T14:05:14Z"})");

  // No operation inserts runs: a missing id is a success that changes nothing.
  ASSERT_TRUE(db_->set_sidekick_run_feedback(1, true));
  EXPECT_TRUE(db_->list_sidekick_runs(10)->empty());
  // The first feedback call, made while the table was empty, must not have left anything behind:
  // the new row has id 1 and its accepted field is still null.
  exec("INSERT INTO sidekick_runs (session_id, mode, task, run_at) VALUES ('s', 'm', 't', 'x')");
  EXPECT_EQ(json::write(db::to_json(db_->list_sidekick_runs(1)->at(0))),
            R"({"id":1,"session_id":"s","mode":"m","task":"t","model":null,"content":null,)"
            R"("elapsed_ms":null,"tool_calls":0,"session_messages":0,"escalated":false,)"
            R"("accepted":null,"consumed":false,"run_at":"x"})");
  ASSERT_TRUE(db_->set_sidekick_run_feedback(1, true));
  EXPECT_EQ(db_->list_sidekick_runs(1)->at(0).accepted, true);
  // accepted has three states. Comparing the optional with false passes only when a false is
  // stored, since an empty optional is not equal to false, so this is distinct from the cleared
  // state checked last.
  ASSERT_TRUE(db_->set_sidekick_run_feedback(1, false));
  EXPECT_EQ(db_->list_sidekick_runs(1)->at(0).accepted, false);
  ASSERT_TRUE(db_->set_sidekick_run_feedback(1, std::nullopt));
  EXPECT_EQ(db_->list_sidekick_runs(1)->at(0).accepted, std::nullopt);
}

TEST_F(Accessors, SidekickSessionSummariesDeriveCountsAndPreview) {
  // One byte over the 240 that a preview may hold; the case with exactly 240 bytes stays whole and
  // gets no dots.
  const std::string long_ascii(241, 'a');
  // 239 ASCII bytes, then a two-byte character across the 240-byte cut.
  const std::string split_char = std::string(239, 'b') + "\xC3\xA9" + "tail";
  // A stored count of 5 stands beside an empty array, while a stored 0 or -1 gives way to the
  // array's length: "[1,2,3]" gives 3 and "[true]" gives 1. Messages that are an object, cut short
  // or followed by extra text count as 0. A negative compacted count reads as 0.
  struct Case {
    std::string messages;
    std::int64_t message_count;
    std::int64_t compacted_count;
    std::optional<std::string> memory;
    std::uint64_t want_count;
    std::uint64_t want_compacted;
    // Null memory gives no preview, but blank memory gives an empty one. Runs of white space
    // become one space, so "two\n  words" reads "two words". In the last case the two-byte
    // character starts at byte 240, so the cut moves back to 239 bytes before the dots are added.
    std::optional<std::string> want_preview;
  } cases[] = {
      {"[]", 5, 0, std::nullopt, 5, 0, std::nullopt},
      {"[1,2,3]", 0, 3, "", 3, 3, ""},
      {"{\"a\":1}", 0, 0, "  \n ", 0, 0, ""},
      {"[1,", 0, 0, "two\n  words", 0, 0, "two words"},
      {"[1] x", 0, 0, std::nullopt, 0, 0, std::nullopt},
      {"[true]", -1, -2, std::string(240, 'c'), 1, 0, std::string(240, 'c')},
      {"[]", 0, 0, long_ascii, 0, 0, std::string(240, 'a') + "..."},
      {"[]", 0, 0, split_char, 0, 0, std::string(239, 'b') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    exec("DELETE FROM sidekick_sessions");
    {
      // The inner braces end the hold on the connection before the list call below asks for the
      // database again. The statement is declared after it and is therefore destroyed first.
      auto locked = db_->conn();
      auto stmt = locked.conn.prepare(
          "INSERT INTO sidekick_sessions (session_key, session_id, model, messages, "
          "message_count, compacted_count, memory, updated_at) VALUES ('k', 's', 'm', ?1, ?2, ?3, "
          "?4, 'u')");
      ASSERT_TRUE(stmt);
      // Values are bound, not pasted into the SQL, because they include line breaks, non-ASCII
      // bytes and an optional that must become a real null.
      stmt->bind(1, c.messages).bind(2, c.message_count).bind(3, c.compacted_count).bind(4, c.memory);
      ASSERT_TRUE(stmt->run());
    }
    auto row = db_->list_sidekick_session_summaries(1)->at(0);
    EXPECT_EQ(row.message_count, c.want_count);
    EXPECT_EQ(row.compacted_count, c.want_compacted);
    // True for empty and blank memory too; only a null memory counts as having none.
    EXPECT_EQ(row.has_memory, c.memory.has_value());
    EXPECT_EQ(row.memory_preview, c.want_preview);
  }
  // Reads the row left by the last case of the loop, so adding a case after it changes the
  // expected text here.
  EXPECT_EQ(json::write(db::to_json(db_->list_sidekick_session_summaries(1)->at(0))),
            R"({"session_key":"k","session_id":"s","model":"m","message_count":0,)"
            R"("compacted_count":0,"has_memory":true,"memory_preview":")" +
                std::string(239, 'b') + R"(...","updated_at":"u"})");
}

TEST_F(Accessors, SupervisorFeedbackUpsertsByMarkerUnderKeepRules) {
  // Fixes the session, run, position and stage, so the cases differ only in marker, verdict,
  // action and justification.
  auto feedback = [](std::string marker, bool helpful, std::optional<std::string> action,
                     std::optional<std::string> why) {
    db::SupervisorFeedbackInput in;
    in.session_id = "s";
    in.run_id = "run";
    in.marker_id = std::move(marker);
    in.intervention_at = 3;
    in.stage = "plan";
    in.helpful = helpful;
    in.correct_action = std::move(action);
    in.justification = std::move(why);
    return in;
  };
  // An omitted action or justification keeps its stored value while the verdict stays the same.
  // When the verdict is reversed, the old correct action is dropped, since it belonged to the
  // other judgement. A value that is given replaces the stored one in either situation.
  struct Case {
    const char* name;
    db::SupervisorFeedbackInput first, second;
    std::optional<std::string> want_action, want_why;
  } cases[] = {
      {"same verdict keeps justification", feedback("m", true, std::nullopt, "because"),
       feedback("m", true, std::nullopt, std::nullopt), std::nullopt, "because"},
      {"same verdict keeps correct action", feedback("m", false, "stop", std::nullopt),
       feedback("m", false, std::nullopt, std::nullopt), "stop", std::nullopt},
      {"reversed verdict clears correct action", feedback("m", false, "stop", std::nullopt),
       feedback("m", true, std::nullopt, std::nullopt), std::nullopt, std::nullopt},
      {"new correct action wins", feedback("m", false, "stop", "a"),
       feedback("m", true, "continue", "b"), "continue", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs each case under the original session and under another one, because the marker alone
    // identifies the row and the session is just a field that gets overwritten.
    for (const std::string session : {"s", "other"}) {
      SCOPED_TRACE(session);
      // The second write gives no run and no place in it; under another session it moves the row.
      exec("DELETE FROM supervisor_feedback");
      ASSERT_TRUE(db_->record_supervisor_feedback(c.first));
      // Taken before the second write, so that the check below can tell an update of the same row
      // from a new one.
      const std::uint64_t id = db_->list_supervisor_feedback()->at(0).id;
      advance(std::chrono::seconds(60));
      // A copy, because the table is const and both passes of the session loop start from the same
      // second write.
      auto second = c.second;
      second.session_id = session;
      second.run_id.reset();
      second.intervention_at.reset();
      ASSERT_TRUE(db_->record_supervisor_feedback(second));
      auto rows = *db_->list_supervisor_feedback();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].id, id);
      EXPECT_EQ(rows[0].correct_action, c.want_action);
      EXPECT_EQ(rows[0].justification, c.want_why);
      EXPECT_EQ(rows[0].helpful, c.second.helpful);
      // Unlike the action and the justification, an omitted run and position are not kept: the
      // earlier "run" and 3 are replaced by null.
      EXPECT_EQ(rows[0].run_id, std::nullopt);
      EXPECT_EQ(rows[0].intervention_at, std::nullopt);
      // The clock has moved 60 seconds since the first write, so a match with the present time
      // shows that created_at follows the latest write.
      EXPECT_EQ(rows[0].created_at, now_text());
      EXPECT_EQ(rows[0].session_id, session);
      EXPECT_EQ(db_->list_supervisor_feedback_for_session(session)->size(), 1u);
      if (session != "s") EXPECT_TRUE(db_->list_supervisor_feedback_for_session("s")->empty());
    }
  }
}

TEST_F(Accessors, SupervisorFeedbackWithoutMarkerAlwaysInserts) {
  db::SupervisorFeedbackInput in;
  in.session_id = "s";
  in.stage = "plan";
  // 2^63 is one more than the largest signed 64-bit integer, which is the widest integer SQLite
  // stores. It has to come back as the same positive number and not as a negative one.
  in.intervention_at = std::uint64_t{1} << 63;
  ASSERT_TRUE(db_->record_supervisor_feedback(in));
  // The same input is sent again with another stage. With no marker there is nothing to match on,
  // so session and position being equal does not merge the rows.
  in.stage = "act";
  ASSERT_TRUE(db_->record_supervisor_feedback(in));
  auto rows = *db_->list_supervisor_feedback_for_session("s");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].stage, "plan");  // ascending id
  EXPECT_EQ(json::write(db::to_json(rows[1])),
            R"({"id":2,"session_id":"s","run_id":null,"marker_id":null,)"
            R"("intervention_at":9223372036854775808,"stage":"act","helpful":false,)"
            R"("correct_action":null,"justification":null,"created_at":"2025-03-07T14:05:09Z"})");
  EXPECT_TRUE(db_->list_supervisor_feedback_for_session("S")->empty());
}

// The ordinal is not part of the input: it follows from the position of a task in the list. For
// task "a" the prompt is "p-a" and the expected answer "e-a".
db::CustomEvalInput eval(std::string id, std::vector<std::string> tasks) {
  db::CustomEvalInput in;
  in.eval_id = std::move(id);
  in.name = "n";
  in.scoring_rule = "exact";
  for (auto& task : tasks) in.examples.push_back({task, "p-" + task, "e-" + task});
  return in;
}

// Joins task and ordinal, as in "b@1", so that one vector comparison checks the order of the rows
// and their stored positions together.
std::vector<std::string> example_tasks(Db& db, const std::string& id) {
  std::vector<std::string> tasks;
  auto rows = db.list_custom_eval_examples(id);
  for (auto& row : *rows) {
    tasks.push_back(row.task_id + "@" + std::to_string(row.ordinal));
  }
  return tasks;
}

TEST_F(Accessors, CustomEvalsAreWrittenAndDeletedAllOrNothing) {
  ASSERT_TRUE(db_->insert_custom_eval(eval("e1", {"a", "b", "c"})));
  EXPECT_EQ(example_tasks(*db_, "e1"), (std::vector<std::string>{"a@0", "b@1", "c@2"}));
  // The outer dereference opens the result and the inner one the optional inside it, since an
  // unknown id is a success that holds nothing.
  EXPECT_EQ(json::write(db::to_json(**db_->get_custom_eval("e1"))),
            R"({"eval_id":"e1","name":"n","scoring_rule":"exact","example_count":3,)"
            R"("harness_sha256":null,"source_file":null,"created_at":"2025-03-07T14:05:09Z"})");

  // A second evaluation with the same id fails and adds nothing.
  auto dup = db_->insert_custom_eval(eval("e1", {"x"}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(example_tasks(*db_, "e1").size(), 3u);

  // An example that fails to insert takes the evaluation with it.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON custom_eval_examples WHEN NEW.task_id='boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // "ok" is inserted before "boom" sets off the trigger, so there is a partial write to undo: the
  // checks below find neither the evaluation nor its first example.
  auto refused = db_->insert_custom_eval(eval("e2", {"ok", "boom"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused");
  EXPECT_EQ(*db_->get_custom_eval("e2"), std::nullopt);
  EXPECT_TRUE(db_->list_custom_eval_examples("e2")->empty());
  // A transaction left open by the failure would make the next insert fail, as SQLite does not
  // nest BEGIN. The connection is held just for this one statement.
  EXPECT_FALSE(db_->conn().conn.in_transaction());

  // An evaluation without examples is allowed. It has the same created_at as e1, yet is listed
  // first, so the later insert wins the tie.
  ASSERT_TRUE(db_->insert_custom_eval(eval("e3", {})));
  auto listed = *db_->list_custom_evals();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].eval_id, "e3");
  EXPECT_EQ(listed[0].example_count, 0u);

  // Comparing with true looks at the value inside the result, which says whether an evaluation row
  // was removed. A plain truth test would pass for any call that succeeded, including the second
  // delete, which finds nothing.
  EXPECT_EQ(db_->delete_custom_eval("e1"), true);
  EXPECT_TRUE(db_->list_custom_eval_examples("e1")->empty());
  EXPECT_EQ(db_->delete_custom_eval("e1"), false);
}

TEST_F(Accessors, CustomEvalExamplesReadOrphansTiesAndNegatives) {
  // No evaluation 'o' exists, and its examples are still readable. Ordinal -1 sorts ahead of 1 but
  // is reported as 0, and the two rows with ordinal 1 come back in the order they were inserted.
  exec("INSERT INTO custom_eval_examples (eval_id, task_id, prompt, expected, ordinal) VALUES "
       "('o', 'second', 'p', 'e', 1), ('o', 'first', 'p', 'e', -1), ('o', 'third', 'p', 'e', 1)");
  EXPECT_EQ(example_tasks(*db_, "o"), (std::vector<std::string>{"first@0", "second@1", "third@1"}));
  exec("INSERT INTO custom_evals (eval_id, name, scoring_rule, example_count, created_at) "
       "VALUES ('neg', 'n', 's', -1, 't')");
  // A negative stored count reads as 0, the same floor that the example ordinals get.
  EXPECT_EQ((*db_->get_custom_eval("neg"))->example_count, 0u);
  // Deleting an id with examples but no evaluation row reports false and removes the examples.
  EXPECT_EQ(db_->delete_custom_eval("o"), false);
  EXPECT_TRUE(db_->list_custom_eval_examples("o")->empty());
}

}  // namespace
}  // namespace tq
