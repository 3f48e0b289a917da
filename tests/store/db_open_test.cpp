// Opening the store: the schema of a fresh file, reopening, migrating older files, file modes.

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process/process.h"
#include "core/time.h"
#include "store/db.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"

namespace tq {
namespace {

using testing::TempDir;

// The expected schema, written out independently of the code that creates it: each column as
// "name TYPE [NOT NULL] [DEFAULT x] [PRIMARY KEY]" in physical order.
const std::map<std::string, std::vector<std::string>>& expected_tables() {
  // The table is built on the first call and shared by reference afterwards. Text defaults keep
  // their quotes, as in DEFAULT 'legacy', because SQLite reports a default as the SQL expression
  // that declared it. The order inside each vector counts, since tests compare whole vectors with
  // what columns() returns.
  static const std::map<std::string, std::vector<std::string>> tables = {
      {"residency",
       {"slot_id INTEGER PRIMARY KEY", "model_id TEXT", "model_path TEXT",
        "warm INTEGER NOT NULL DEFAULT 0", "thinking INTEGER NOT NULL DEFAULT 0", "port INTEGER",
        "mem_gb REAL NOT NULL DEFAULT 0", "ordinal INTEGER NOT NULL DEFAULT 0"}},
      {"benchmarks",
       {"id INTEGER PRIMARY KEY", "model TEXT NOT NULL", "tok_per_sec REAL", "mem_gb REAL",
        "load_ms INTEGER", "run_at TEXT NOT NULL"}},
      {"fusion_benchmarks",
       {"id INTEGER PRIMARY KEY", "run_id TEXT NOT NULL", "capture_run_id TEXT",
        "runtime_backend TEXT NOT NULL DEFAULT 'legacy-runner'", "task_id TEXT NOT NULL",
        "mode TEXT NOT NULL", "model TEXT NOT NULL", "elapsed_ms INTEGER",
        "prompt_tokens INTEGER", "completion_tokens INTEGER",
        "sidekick_runs INTEGER NOT NULL DEFAULT 0", "sidekick_tool_calls INTEGER NOT NULL DEFAULT 0",
        "gateway_used INTEGER NOT NULL DEFAULT 0", "compacted INTEGER NOT NULL DEFAULT 0",
        "context_tokens_before INTEGER", "local_mem_gb REAL", "score REAL", "status TEXT",
        "notes TEXT", "run_at TEXT NOT NULL", "cost_usd REAL", "cost_basis TEXT", "split TEXT",
        "harness_sha256 TEXT", "split_sha256 TEXT"}},
      {"fusion_route_decisions",
       {"id INTEGER PRIMARY KEY", "prompt_excerpt TEXT NOT NULL", "current_route TEXT",
        "recommended_route TEXT NOT NULL", "use_sidekick INTEGER NOT NULL DEFAULT 0",
        "escalate_gateway INTEGER NOT NULL DEFAULT 0", "upgrade_sidekick INTEGER NOT NULL DEFAULT 0",
        "reason TEXT NOT NULL", "policy_class TEXT NOT NULL DEFAULT 'unknown'", "signals TEXT",
        "main_model TEXT", "sidekick_model TEXT", "gateway_model TEXT",
        "local_ready INTEGER NOT NULL DEFAULT 0", "sidekick_ready INTEGER NOT NULL DEFAULT 0",
        "gateway_ready INTEGER NOT NULL DEFAULT 0", "prompt_tokens INTEGER NOT NULL DEFAULT 0",
        "local_mem_gb REAL", "created_at TEXT NOT NULL"}},
      {"chat_history",
       {"id INTEGER PRIMARY KEY", "role TEXT NOT NULL", "content TEXT NOT NULL", "route TEXT",
        "created_at TEXT NOT NULL"}},
      {"chat_sessions",
       {"session_id TEXT PRIMARY KEY", "schema TEXT NOT NULL", "messages TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "archived_at TEXT"}},
      {"training_threads",
       {"thread_id TEXT PRIMARY KEY", "title TEXT NOT NULL", "artifact_root TEXT NOT NULL",
        "workload_json TEXT NOT NULL", "flow_json TEXT NOT NULL", "status TEXT NOT NULL",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"chat_runs",
       {"id INTEGER PRIMARY KEY", "run_id TEXT",
        "runtime_backend TEXT NOT NULL DEFAULT 'legacy-runner'",
        "app_version TEXT NOT NULL DEFAULT 'legacy'",
        "runtime_version TEXT NOT NULL DEFAULT 'legacy'", "session_id TEXT NOT NULL",
        "route TEXT NOT NULL", "model TEXT NOT NULL", "elapsed_ms INTEGER", "prompt_tokens INTEGER",
        "completion_tokens INTEGER", "tool_calls INTEGER NOT NULL DEFAULT 0",
        "sidekick_spawned INTEGER NOT NULL DEFAULT 0", "gateway_used INTEGER NOT NULL DEFAULT 0",
        "compacted INTEGER NOT NULL DEFAULT 0", "compaction_reason TEXT",
        "context_tokens_before INTEGER", "local_mem_gb REAL",
        "gateway_available INTEGER NOT NULL DEFAULT 0", "gateway_avoided INTEGER NOT NULL DEFAULT 0",
        "status TEXT NOT NULL", "error TEXT", "run_at TEXT NOT NULL"}},
      {"settings", {"key TEXT PRIMARY KEY", "value TEXT NOT NULL"}},
      {"sidekick_runs",
       {"id INTEGER PRIMARY KEY", "session_id TEXT NOT NULL", "mode TEXT NOT NULL",
        "task TEXT NOT NULL", "model TEXT", "content TEXT", "elapsed_ms INTEGER",
        "tool_calls INTEGER NOT NULL DEFAULT 0", "session_messages INTEGER NOT NULL DEFAULT 0",
        "escalated INTEGER NOT NULL DEFAULT 0", "accepted INTEGER",
        "consumed INTEGER NOT NULL DEFAULT 0", "run_at TEXT NOT NULL"}},
      {"sidekick_decisions",
       {"id INTEGER PRIMARY KEY", "session_id TEXT NOT NULL", "route TEXT NOT NULL",
        "prompt_excerpt TEXT NOT NULL", "eligible INTEGER NOT NULL DEFAULT 0", "reason TEXT NOT NULL",
        "created_at TEXT NOT NULL"}},
      {"sidekick_events",
       {"id INTEGER PRIMARY KEY", "session_id TEXT NOT NULL", "mode TEXT NOT NULL",
        "stage TEXT NOT NULL", "detail TEXT NOT NULL", "created_at TEXT NOT NULL"}},
      {"supervisor_feedback",
       {"id INTEGER PRIMARY KEY", "session_id TEXT NOT NULL", "run_id TEXT", "marker_id TEXT",
        "intervention_at INTEGER", "stage TEXT NOT NULL", "helpful INTEGER NOT NULL",
        "correct_action TEXT", "justification TEXT", "created_at TEXT NOT NULL"}},
      {"sidekick_sessions",
       {"session_key TEXT PRIMARY KEY", "session_id TEXT NOT NULL", "model TEXT NOT NULL",
        "messages TEXT NOT NULL", "message_count INTEGER NOT NULL DEFAULT 0",
        "compacted_count INTEGER NOT NULL DEFAULT 0", "memory TEXT", "updated_at TEXT NOT NULL"}},
      {"custom_evals",
       {"id INTEGER PRIMARY KEY", "eval_id TEXT NOT NULL", "name TEXT NOT NULL",
        "scoring_rule TEXT NOT NULL", "example_count INTEGER NOT NULL DEFAULT 0",
        "harness_sha256 TEXT", "source_file TEXT", "created_at TEXT NOT NULL"}},
      {"custom_eval_examples",
       {"id INTEGER PRIMARY KEY", "eval_id TEXT NOT NULL", "task_id TEXT NOT NULL",
        "prompt TEXT NOT NULL", "expected TEXT NOT NULL", "ordinal INTEGER NOT NULL DEFAULT 0"}},
  };
  return tables;
}

// Opens the file through the SQLite wrapper alone, so no schema is created and no migration runs.
// Tests use it to seed an older file before Db::open and to look at the result afterwards.
// SQLITE_OPEN_CREATE is needed for the seeding, where the file does not exist yet.
sqlite::Connection raw(const std::filesystem::path& file) {
  auto conn = sqlite::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(conn) << conn.error();
  // Dereferencing the local result gives an lvalue, so the connection has to be moved out
  // explicitly; a plain return would ask for a copy.
  return std::move(*conn);
}

std::vector<std::string> columns(sqlite::Connection& conn, const std::string& table) {
  std::vector<std::string> out;
  auto stmt = conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
  EXPECT_TRUE(stmt);
  stmt->bind(1, table);
  while (*stmt->step()) {
    std::string col = *stmt->text(0) + " " + *stmt->text(1);
    if (*stmt->i64(2)) col += " NOT NULL";
    // A NULL dflt_value means that no default was declared, so the test is for presence: a default
    // of 0 arrives as the text "0" and must still be printed.
    if (auto dflt = *stmt->opt_text(3)) col += " DEFAULT " + *dflt;
    // pk is the column's 1-based position within the primary key and 0 for columns outside it, so
    // any nonzero value marks a key column.
    if (*stmt->i64(4)) col += " PRIMARY KEY";
    out.push_back(col);
  }
  return out;
}

// Maps "type name", such as "table settings", to the CREATE text that SQLite stores. ALTER TABLE
// ADD COLUMN rewrites that text, so comparing two of these maps reveals added columns as well as
// added or dropped objects.
std::map<std::string, std::string> schema_objects(sqlite::Connection& conn) {
  std::map<std::string, std::string> out;
  // Indexes that SQLite makes itself for a key or UNIQUE constraint have a NULL sql column;
  // COALESCE turns it into an empty string so that they can still be stored and compared.
  auto stmt = conn.prepare("SELECT type || ' ' || name, COALESCE(sql, '') FROM sqlite_master");
  while (*stmt->step()) out[*stmt->text(0)] = *stmt->text(1);
  return out;
}

// Gives the first column of the first row. The query must yield a row, because an empty result
// fails the expectation; callers that expect a NULL value wrap it in COALESCE to get readable
// text.
std::string query_text(sqlite::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error();
  EXPECT_TRUE(*stmt->step()) << sql;
  return *stmt->text(0);
}

TEST(DbOpen, FreshOpenCreatesExactlyTheSchema) {
  TempDir tmp;
  // Neither directory level exists yet, so the open has to create both "nested" and "app".
  auto dir = tmp.path() / "nested" / "app";
  auto db = Db::open(dir);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ((*db)->data_dir(), dir);

  // A second connection inspects the file while the store is still open, so the checks see what
  // was really committed to the database and not the state of the store object.
  auto conn = raw(dir / "tarnquiver.db");
  for (const auto& [table, want] : expected_tables()) {
    SCOPED_TRACE(table);
    EXPECT_EQ(columns(conn, table), want);
  }

  std::map<std::string, std::string> named;
  for (const auto& [key, sql] : schema_objects(conn)) {
    // SQLite adds these indexes by itself for keys such as TEXT PRIMARY KEY; an INTEGER PRIMARY
    // KEY is the rowid and gets none. Leaving them out makes the count below cover just the
    // objects that the schema names.
    if (key.starts_with("index sqlite_autoindex_")) continue;
    named[key] = sql;
  }
  // Sixteen tables and four named indexes make 20, so an extra table, index, view or trigger fails
  // here even though no lookup names it. The count has to come before the lookups below:
  // operator[] inserts an empty entry for a missing key and would change the size.
  EXPECT_EQ(named.size(), expected_tables().size() + 4);
  EXPECT_EQ(named["index idx_custom_eval_examples_eval"],
            "CREATE INDEX idx_custom_eval_examples_eval ON custom_eval_examples(eval_id)");
  EXPECT_EQ(named["index supervisor_feedback_marker_id"],
            "CREATE UNIQUE INDEX supervisor_feedback_marker_id ON supervisor_feedback(marker_id)");
  EXPECT_EQ(named["index chat_sessions_archive_updated"],
            "CREATE INDEX chat_sessions_archive_updated ON chat_sessions(schema, archived_at, updated_at DESC)");
  EXPECT_EQ(named["index training_threads_updated"],
            "CREATE INDEX training_threads_updated ON training_threads(status, updated_at DESC)");
  // eval_id is unique.
  EXPECT_EQ(query_text(conn, "SELECT name FROM pragma_index_list('custom_evals') WHERE \"unique\"=1"),
            "sqlite_autoindex_custom_evals_1");
  // WAL mode is recorded in the database file itself, so this separate connection reports it
  // without having set it.
  EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
}

// Takes a snapshot of the schema between two opens. A migration that ran twice, or an index that
// was created again under another definition, would make the two maps differ.
TEST(DbOpen, ReopeningChangesNothingAndKeepsRows) {
  TempDir tmp;
  {
    // The block drops the store before the snapshot, so the second open below starts from a closed
    // file.
    auto db = Db::open(tmp.path());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE((*db)->setting_set("k", "v"));
  }
  std::map<std::string, std::string> before;
  {
    auto conn = raw(tmp.path() / "tarnquiver.db");
    before = schema_objects(conn);
  }
  auto db = Db::open(tmp.path());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ((*db)->setting_get("k"), "v");
  auto conn = raw(tmp.path() / "tarnquiver.db");
  EXPECT_EQ(schema_objects(conn), before);
}

// Settings given for a first start land in the file built with its schema; a file that is
// already there keeps what it holds.
TEST(DbOpen, FirstSettingsGoOnlyIntoAFileThisOpenBuilt) {
  TempDir tmp;
  const Db::Setting first[] = {{"server_token", "first"}, {"k", "v"}};
  {
    auto db = Db::open(tmp.path(), first);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ((*db)->setting_get("server_token"), "first");
    EXPECT_EQ((*db)->setting_get("k"), "v");
    // Changing "k" after the first open lets the second half tell a kept value from one that was
    // merely written again from the first list.
    ASSERT_TRUE((*db)->setting_set("k", "changed"));
  }
  // The second list holds three kinds of key: one untouched since the first open, one changed
  // since then, and one the file has never held.
  const Db::Setting again[] = {{"server_token", "second"}, {"k", "again"}, {"new", "x"}};
  auto db = Db::open(tmp.path(), again);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ((*db)->setting_get("server_token"), "first");
  EXPECT_EQ((*db)->setting_get("k"), "changed");
  // Even a key without a value stays unset, so the decision is made for the file as a whole and
  // not key by key.
  EXPECT_EQ((*db)->setting_get("new"), std::nullopt);
}

// A first start cut short while building the new file leaves only that temporary file behind:
// the next open builds afresh, removes it, and never mistakes it for the database.
TEST(DbOpen, AFirstStartCutShortLeavesNothingThatTheNextOpenKeeps) {
  TempDir tmp;
  // Plain text lacks the SQLite header, so an open that took this file for the database could not
  // go on to store and read a setting.
  std::ofstream(tmp.path() / "tarnquiver.db.new") << "half-written";
  std::ofstream(tmp.path() / "tarnquiver.db.new-journal") << "stale";
  auto db = Db::open(tmp.path());
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->setting_set("k", "v"));
  EXPECT_EQ((*db)->setting_get("k"), "v");
  // The -wal name was not seeded above. It is checked because building the new file could itself
  // leave one behind.
  for (const char* left : {"tarnquiver.db.new", "tarnquiver.db.new-journal", "tarnquiver.db.new-wal"}) {
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / left)) << left;
  }
  auto conn = raw(tmp.path() / "tarnquiver.db");
  // The finished file must be in WAL mode too, the same as one built in a directory without
  // leftovers.
  EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
}

TEST(DbOpen, FilesAndDirectoryArePrivate) {
  TempDir tmp;
  auto dir = tmp.path() / "app";
  auto db = Db::open(dir);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->setting_set("k", "v"));  // a write makes the -wal and -shm files exist
  // The mask 07777 keeps the setuid, setgid and sticky bits along with the permissions, so the
  // comparisons below demand the exact mode and not just the absence of group and other access.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir), 0700u);
  // The -wal and -shm files are looked at while db is still open, because SQLite normally deletes
  // both when the last connection closes. The -wal file holds the same row data as the database,
  // so it needs the same mode.
  for (const char* name : {"tarnquiver.db", "tarnquiver.db-wal", "tarnquiver.db-shm"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode(dir / name), 0600u);
  }
}

TEST(DbOpen, OpensAFileLeftWithWideModesAndTightensIt) {
  TempDir tmp;
  { ASSERT_TRUE(Db::open(tmp.path())); }
  auto file = tmp.path() / "tarnquiver.db";
  // chmod sets the mode regardless of the umask, so the file is sure to be group and world
  // readable before the second open.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // The returned store is a temporary that closes at the end of this statement; the mode read
  // below is therefore what the open left on disk.
  ASSERT_TRUE(Db::open(tmp.path()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An older file: tables without their migrated columns, holding rows.
TEST(DbOpen, MigratesAnOlderFileAndKeepsItsRows) {
  TempDir tmp;
  {
    // The older file is written by hand, with one row in each table that a migration extends. The
    // block closes this connection before Db::open takes over the file.
    auto conn = raw(tmp.path() / "tarnquiver.db");
    ASSERT_TRUE(conn.exec(R"sql(
      CREATE TABLE chat_runs (id INTEGER PRIMARY KEY, session_id TEXT NOT NULL, route TEXT NOT NULL,
        model TEXT NOT NULL, elapsed_ms INTEGER, prompt_tokens INTEGER, completion_tokens INTEGER,
        tool_calls INTEGER NOT NULL DEFAULT 0, sidekick_spawned INTEGER NOT NULL DEFAULT 0,
        gateway_used INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL, error TEXT,
        run_at TEXT NOT NULL);
      INSERT INTO chat_runs (session_id, route, model, elapsed_ms, status, run_at)
        VALUES ('s1', 'cloud', 'm', 12, 'ok', '2024-01-01T00:00:00Z');
      CREATE TABLE fusion_route_decisions (id INTEGER PRIMARY KEY, prompt_excerpt TEXT NOT NULL,
        current_route TEXT, recommended_route TEXT NOT NULL,
        use_sidekick INTEGER NOT NULL DEFAULT 0, escalate_gateway INTEGER NOT NULL DEFAULT 0,
        reason TEXT NOT NULL, main_model TEXT, sidekick_model TEXT, gateway_model TEXT,
        local_ready INTEGER NOT NULL DEFAULT 0, sidekick_ready INTEGER NOT NULL DEFAULT 0,
        gateway_ready INTEGER NOT NULL DEFAULT 0, prompt_tokens INTEGER NOT NULL DEFAULT 0,
        local_mem_gb REAL, created_at TEXT NOT NULL);
      INSERT INTO fusion_route_decisions (prompt_excerpt, recommended_route, reason, created_at)
        VALUES ('p', 'local', 'r', '2024-01-01T00:00:00Z');
      CREATE TABLE chat_sessions (session_id TEXT PRIMARY KEY, schema TEXT NOT NULL,
        messages TEXT NOT NULL, updated_at TEXT NOT NULL);
      INSERT INTO chat_sessions VALUES ('a', 'tarnquiver-desktop-chat-session-v1', '[]',
        '2024-01-01T00:00:00Z');
    )sql"));
  }
  auto db = Db::open(tmp.path());
  ASSERT_TRUE(db) << db.error();
  auto conn = raw(tmp.path() / "tarnquiver.db");

  // Migrated columns come after the old ones, in migration order.
  auto chat_runs = columns(conn, "chat_runs");
  // Thirteen old columns and ten migrated ones make 23, the same number as in a fresh file.
  ASSERT_EQ(chat_runs.size(), 23u);
  // Index 12 is the last of the old columns, because ALTER TABLE ADD COLUMN can only append. In a
  // fresh file run_id is the second column, while here it is the twentieth, so statements on
  // chat_runs must name their columns and not count on positions.
  EXPECT_EQ(chat_runs[12], "run_at TEXT NOT NULL");
  EXPECT_EQ(std::vector<std::string>(chat_runs.begin() + 13, chat_runs.end()),
            (std::vector<std::string>{
                "compacted INTEGER NOT NULL DEFAULT 0", "compaction_reason TEXT",
                "context_tokens_before INTEGER", "local_mem_gb REAL",
                "gateway_available INTEGER NOT NULL DEFAULT 0",
                "gateway_avoided INTEGER NOT NULL DEFAULT 0", "run_id TEXT",
                "runtime_backend TEXT NOT NULL DEFAULT 'legacy-runner'",
                "app_version TEXT NOT NULL DEFAULT 'legacy'",
                "runtime_version TEXT NOT NULL DEFAULT 'legacy'"}));
  // The old row takes the declared default of each added NOT NULL column and NULL in the others;
  // SQLite refuses to add a NOT NULL column without a non-NULL default. COALESCE is needed since
  // joining NULL with || makes the whole text NULL. The final 12 is the elapsed_ms written before
  // the migration.
  EXPECT_EQ(query_text(conn,
                       "SELECT COALESCE(run_id, 'null') || '|' || runtime_backend || '|' || "
                       "app_version || '|' || runtime_version || '|' || compacted || '|' || "
                       "COALESCE(local_mem_gb, 'null') || '|' || elapsed_ms FROM chat_runs"),
            "null|legacy-runner|legacy|legacy|0|null|12");
  // These three columns are the ones the old fusion_route_decisions table lacked, and its single
  // row must show their defaults.
  EXPECT_EQ(query_text(conn,
                       "SELECT policy_class || '|' || upgrade_sidekick || '|' || "
                       "COALESCE(signals, 'null') FROM fusion_route_decisions"),
            "unknown|0|null");
  // A session saved before archiving existed gets a NULL archived_at, which must not make it look
  // archived.
  EXPECT_EQ(query_text(conn, "SELECT COALESCE(archived_at, 'live') FROM chat_sessions"), "live");
  // The tables that did not exist are created whole.
  EXPECT_EQ(columns(conn, "residency"), expected_tables().at("residency"));
}

TEST(DbOpen, AMigrationThatFailsOtherwiseStopsTheOpen) {
  TempDir tmp;
  {
    // A virtual table cannot be altered, so the first migration fails for a reason other than
    // an existing column; sidekick_runs, which a later migration would extend, stays as it is.
    auto conn = raw(tmp.path() / "tarnquiver.db");
    ASSERT_TRUE(conn.exec(
        "CREATE VIRTUAL TABLE residency USING fts5(slot_id, model_id);"
        "CREATE TABLE sidekick_runs (id INTEGER PRIMARY KEY, session_id TEXT NOT NULL,"
        " mode TEXT NOT NULL, task TEXT NOT NULL, model TEXT, elapsed_ms INTEGER,"
        " tool_calls INTEGER NOT NULL DEFAULT 0, session_messages INTEGER NOT NULL DEFAULT 0,"
        " escalated INTEGER NOT NULL DEFAULT 0, accepted INTEGER, run_at TEXT NOT NULL);"));
  }
  // The failure has to come back as an error from the open and not as a store working on a
  // half-migrated schema.
  auto db = Db::open(tmp.path());
  ASSERT_FALSE(db);
  // The message quotes the statement that failed, then gives the cause after the colon. Only the
  // prefix is compared, as the wording of the cause comes from SQLite.
  EXPECT_TRUE(db.error().starts_with(
      "migration failed (ALTER TABLE residency ADD COLUMN thinking INTEGER NOT NULL DEFAULT 0): "))
      << db.error();
  EXPECT_GT(db.error().size(), std::string_view("migration failed (): ").size() + 60);
  auto conn = raw(tmp.path() / "tarnquiver.db");
  // The seeded table has 11 columns and the current one 13, with content and consumed added. Still
  // finding 11 shows that the later migration left no trace.
  EXPECT_EQ(columns(conn, "sidekick_runs").size(), 11u);
}

// The last migration fails after the creation batch made every other table and the earlier
// migrations extended an old one: none of that may stay behind.
TEST(DbOpen, AFailureLateInTheSchemaLeavesTheFileAsItWas) {
  TempDir tmp;
  std::map<std::string, std::string> before;
  {
    auto conn = raw(tmp.path() / "tarnquiver.db");
    // The seeded sidekick_sessions has five columns and lacks message_count, compacted_count and
    // memory, so earlier migrations have real work to do before the one on the virtual table
    // fails.
    ASSERT_TRUE(conn.exec(
        "CREATE VIRTUAL TABLE chat_sessions USING fts5(session_id, messages);"
        "CREATE TABLE sidekick_sessions (session_key TEXT PRIMARY KEY, session_id TEXT NOT NULL,"
        " model TEXT NOT NULL, messages TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "INSERT INTO sidekick_sessions VALUES ('k', 's', 'm', '[]', '2024-01-01T00:00:00Z');"));
    // The snapshot also contains the shadow tables that FTS5 creates for its virtual table, so the
    // comparison after the failed open covers those as well.
    before = schema_objects(conn);
  }
  auto db = Db::open(tmp.path());
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().starts_with("migration failed (ALTER TABLE chat_sessions ADD COLUMN archived_at TEXT): "))
      << db.error();
  auto conn = raw(tmp.path() / "tarnquiver.db");
  // Equal maps mean that every table made by the failed open is gone and that the altered table
  // has its old definition back. This works because SQLite rolls back CREATE and ALTER in a
  // transaction just as it does row changes.
  EXPECT_EQ(schema_objects(conn), before);
  EXPECT_EQ(columns(conn, "sidekick_sessions").size(), 5u);
  // The row was stored before the failed open, so it shows that the rollback kept the data and not
  // only the table definition.
  EXPECT_EQ(query_text(conn, "SELECT session_key FROM sidekick_sessions"), "k");

  // Once the cause is gone the next open applies everything.
  ASSERT_TRUE(conn.exec("DROP TABLE chat_sessions"));
  auto reopened = Db::open(tmp.path());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(columns(conn, "chat_sessions"), expected_tables().at("chat_sessions"));
  // Five old columns plus the three migrated ones. The failed attempt must not have left anything
  // that makes this one skip or repeat a step.
  EXPECT_EQ(columns(conn, "sidekick_sessions").size(), 8u);
}

TEST(DbOpen, DuplicateMarkerIdsKeepTheNewestRowAndGetTheIndex) {
  TempDir tmp;
  {
    auto conn = raw(tmp.path() / "tarnquiver.db");
    // Without the unique index the old table could hold repeated marker ids. The rows get ids 1 to
    // 7 in the order listed, and 'c' is deliberately out of time order: it has the highest id for
    // m1 but the earliest date, so choosing by id alone would keep the wrong row.
    ASSERT_TRUE(conn.exec(R"sql(
      CREATE TABLE supervisor_feedback (id INTEGER PRIMARY KEY, session_id TEXT NOT NULL,
        run_id TEXT, marker_id TEXT, intervention_at INTEGER, stage TEXT NOT NULL,
        helpful INTEGER NOT NULL, correct_action TEXT, justification TEXT,
        created_at TEXT NOT NULL);
      INSERT INTO supervisor_feedback (session_id, marker_id, stage, helpful, created_at) VALUES
        ('s', 'm1', 'a', 1, '2024-01-02T00:00:00Z'),
        ('s', 'm1', 'b', 1, '2024-01-03T00:00:00Z'),
        ('s', 'm1', 'c', 1, '2024-01-01T00:00:00Z'),
        ('s', 'm2', 'd', 0, '2024-01-01T00:00:00Z'),
        ('s', 'm2', 'e', 0, '2024-01-01T00:00:00Z'),
        ('s', NULL, 'f', 0, '2024-01-01T00:00:00Z'),
        ('s', NULL, 'g', 0, '2024-01-01T00:00:00Z');
    )sql"));
  }
  auto db = Db::open(tmp.path());
  ASSERT_TRUE(db) << db.error();
  auto conn = raw(tmp.path() / "tarnquiver.db");
  // m1 keeps its latest write, m2 (a tie in time) its higher id; unmarked rows all stay.
  EXPECT_EQ(query_text(conn, "SELECT group_concat(stage, ',') FROM (SELECT stage FROM "
                             "supervisor_feedback ORDER BY id)"),
            "b,e,f,g");
  // SQLite cannot build a unique index while duplicates remain, so its presence shows that they
  // were removed first. NULL values count as distinct in such an index, which is why both unmarked
  // rows can stay.
  EXPECT_EQ(query_text(conn, "SELECT name FROM sqlite_master WHERE name='supervisor_feedback_marker_id'"),
            "supervisor_feedback_marker_id");
}

TEST(DbOpen, FailsWhenTheDirectoryCannotBeCreated) {
  TempDir tmp;
  // A regular file in the place of a parent directory makes the creation fail for every user,
  // whereas missing write permission would not stop root.
  auto blocker = tmp.path() / "file";
  { std::ofstream(blocker) << "x"; }
  auto db = Db::open(blocker / "app");
  ASSERT_FALSE(db);
  EXPECT_FALSE(db.error().empty());
}

// Another program that opens and closes the database (a user looking with the sqlite3 tool)
// must find the application's lock and leave the live -wal file alone, so rows written after it
// are seen by every reader and survive a restart.
TEST(DbOpen, KeepsItsLockWhenAnotherProgramLooksAtTheFile) {
  // POSIX record locks belong to a process and all vanish when it closes any descriptor of the
  // file, even one opened separately. If the store lost its lock that way, another program closing
  // the database would believe itself the last user and remove the -wal file that is still being
  // written.
  TempDir tmp;
  const auto file = tmp.path() / "tarnquiver.db";
  auto opened = Db::open(tmp.path());
  ASSERT_TRUE(opened) << opened.error();
  auto db = *opened;
  ASSERT_TRUE(db->setting_set("row.0", "v"));

  // Runs the sqlite3 tool, which must be installed, as a process of its own. A second connection
  // inside this test would not do, because it shares the process that owns the locks. Each call
  // opens the database, runs one query and closes it again.
  auto outside = [&](const std::string& sql) {
    auto out = process::run({"sqlite3", file.string(), sql});
    EXPECT_TRUE(out) << (out ? "" : out.error());
    if (!out) return std::string();
    EXPECT_TRUE(out->status.success()) << out->err;
    // The tool ends its output with a newline, which is cut off so that results compare as plain
    // text.
    std::string text = out->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  EXPECT_EQ(outside("SELECT count(*) FROM settings WHERE key LIKE 'row.%'"), "1");
  std::filesystem::path wal = file;
  wal += "-wal";
  // The query above has already opened and closed the file once, which is the moment at which a
  // database without a lock would lose its -wal file.
  EXPECT_TRUE(std::filesystem::exists(wal));

  for (int i = 1; i < 5; ++i) ASSERT_TRUE(db->setting_set("row." + std::to_string(i), "v"));
  // One row from before the first look and four from after it. Had the -wal file been removed in
  // between, the store would go on writing to an unlinked file and the tool would not see the new
  // rows.
  EXPECT_EQ(outside("SELECT count(*) FROM settings WHERE key LIKE 'row.%'"), "5");

  // The kernel's lock table names this process on the database file's inode.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Linux lists each lock as number, kind, mode, access, process id and then major:minor:inode,
  // for example "1: POSIX ADVISORY READ 1234 08:01:5678 0 EOF".
  std::ifstream locks("/proc/locks");
  bool held = false;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, where;
    fields >> id >> kind;
    if (kind == "->") fields >> kind;  // a waiter
    fields >> mode >> access >> pid >> where;
    // The inode is the part after the last colon; the two parts before it identify the device.
    const auto colon = where.rfind(':');
    if (kind == "POSIX" && pid == std::to_string(::getpid()) && colon != std::string::npos &&
        where.substr(colon + 1) == std::to_string(st.st_ino)) {
      held = true;
    }
  }
  EXPECT_TRUE(held);

  // The store is shared by db and by the result in opened, so both references have to go before it
  // really closes and the next open counts as a restart.
  db.reset();
  opened->reset();
  auto again = Db::open(tmp.path());
  ASSERT_TRUE(again) << again.error();
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*again)->setting_get("row." + std::to_string(i)), "v") << i;
}

TEST(DbClock, NowIsoIsWholeSecondsUtc) {
  using namespace std::chrono;
  {
    // The clock stands at 9.999 seconds, so the expected 09 shows that the fraction is cut off;
    // rounding would give 10. The real clock is back once this block ends.
    time::ScopedClock clock(std::make_shared<time::FixedClock>(sys_days{2025y / 3 / 7} + 14h + 5min + 9s + 999ms));
    EXPECT_EQ(db::now_iso(), "2025-03-07T14:05:09Z");
  }
  auto now = db::now_iso();
  // Ten characters of date, the T, eight of time and the Z make 20. With a fixed width and always
  // in UTC, comparing two such texts as strings also orders them in time.
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now[10], 'T');
}

}  // namespace
}  // namespace tq
