/*
 * Brings a SQLite connection to the current table layout, whether the file is new or was written
 * with fewer columns. apply_schema first runs the creation batch, which adds missing tables and
 * leaves existing ones alone, then the column additions for files that are not empty, and last the
 * indexes. That order matters, because the indexes name columns that an older file gains only from
 * the additions. The unique marker index also needs duplicate rows removed first, so it has its
 * own function. Running the whole sequence again on a current file is expected and changes nothing
 * in the layout.
 */
#include "store/schema.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "store/db.h"

namespace tq::db {

namespace {

// The SQL quotes are part of the literal. It is a macro because adjacent string literals can be
// joined at compile time, which a string_view constant cannot do, and both the creation batch and
// the migrations splice it in.
#define TQ_LEGACY_BACKEND "'legacy-runner'"
// Ties the spliced SQL text to the constant used in C++ code. The substr skips the opening quote
// and takes as many characters as kLegacyBackend has: for legacy-runner, 13 characters from index
// 1.
static_assert(std::string_view(TQ_LEGACY_BACKEND).substr(1, kLegacyBackend.size()) == kLegacyBackend);

// Every migrated column also stands here, so a file created by this version skips them all.
constexpr std::string_view kCreationBatch = R"sql(
CREATE TABLE IF NOT EXISTS residency (
  slot_id INTEGER PRIMARY KEY,
  model_id TEXT,
  model_path TEXT,
  warm INTEGER NOT NULL DEFAULT 0,
  thinking INTEGER NOT NULL DEFAULT 0,
  port INTEGER,
  mem_gb REAL NOT NULL DEFAULT 0,
  ordinal INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS benchmarks (
  id INTEGER PRIMARY KEY,
  model TEXT NOT NULL,
  tok_per_sec REAL,
  mem_gb REAL,
  load_ms INTEGER,
  run_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS fusion_benchmarks (
  id INTEGER PRIMARY KEY,
  run_id TEXT NOT NULL,
  capture_run_id TEXT,
  runtime_backend TEXT NOT NULL DEFAULT )sql" TQ_LEGACY_BACKEND R"sql(,
  task_id TEXT NOT NULL,
  mode TEXT NOT NULL,
  model TEXT NOT NULL,
  elapsed_ms INTEGER,
  prompt_tokens INTEGER,
  completion_tokens INTEGER,
  sidekick_runs INTEGER NOT NULL DEFAULT 0,
  sidekick_tool_calls INTEGER NOT NULL DEFAULT 0,
  gateway_used INTEGER NOT NULL DEFAULT 0,
  compacted INTEGER NOT NULL DEFAULT 0,
  context_tokens_before INTEGER,
  local_mem_gb REAL,
  score REAL,
  status TEXT,
  notes TEXT,
  run_at TEXT NOT NULL,
  cost_usd REAL,
  cost_basis TEXT,
  split TEXT,
  harness_sha256 TEXT,
  split_sha256 TEXT
);
CREATE TABLE IF NOT EXISTS fusion_route_decisions (
  id INTEGER PRIMARY KEY,
  prompt_excerpt TEXT NOT NULL,
  current_route TEXT,
  recommended_route TEXT NOT NULL,
  use_sidekick INTEGER NOT NULL DEFAULT 0,
  escalate_gateway INTEGER NOT NULL DEFAULT 0,
  upgrade_sidekick INTEGER NOT NULL DEFAULT 0,
  reason TEXT NOT NULL,
  policy_class TEXT NOT NULL DEFAULT 'unknown',
  signals TEXT,
  main_model TEXT,
  sidekick_model TEXT,
  gateway_model TEXT,
  local_ready INTEGER NOT NULL DEFAULT 0,
  sidekick_ready INTEGER NOT NULL DEFAULT 0,
  gateway_ready INTEGER NOT NULL DEFAULT 0,
  prompt_tokens INTEGER NOT NULL DEFAULT 0,
  local_mem_gb REAL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_history (
  id INTEGER PRIMARY KEY,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  route TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_sessions (
  session_id TEXT PRIMARY KEY,
  schema TEXT NOT NULL,
  messages TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE TABLE IF NOT EXISTS training_threads (
  thread_id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  artifact_root TEXT NOT NULL,
  workload_json TEXT NOT NULL,
  flow_json TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_runs (
  id INTEGER PRIMARY KEY,
  run_id TEXT,
  runtime_backend TEXT NOT NULL DEFAULT )sql" TQ_LEGACY_BACKEND R"sql(,
  app_version TEXT NOT NULL DEFAULT 'legacy',
  runtime_version TEXT NOT NULL DEFAULT 'legacy',
  session_id TEXT NOT NULL,
  route TEXT NOT NULL,
  model TEXT NOT NULL,
  elapsed_ms INTEGER,
  prompt_tokens INTEGER,
  completion_tokens INTEGER,
  tool_calls INTEGER NOT NULL DEFAULT 0,
  sidekick_spawned INTEGER NOT NULL DEFAULT 0,
  gateway_used INTEGER NOT NULL DEFAULT 0,
  compacted INTEGER NOT NULL DEFAULT 0,
  compaction_reason TEXT,
  context_tokens_before INTEGER,
  local_mem_gb REAL,
  gateway_available INTEGER NOT NULL DEFAULT 0,
  gateway_avoided INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  error TEXT,
  run_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sidekick_runs (
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL,
  mode TEXT NOT NULL,
  task TEXT NOT NULL,
  model TEXT,
  content TEXT,
  elapsed_ms INTEGER,
  tool_calls INTEGER NOT NULL DEFAULT 0,
  session_messages INTEGER NOT NULL DEFAULT 0,
  escalated INTEGER NOT NULL DEFAULT 0,
  accepted INTEGER,
  consumed INTEGER NOT NULL DEFAULT 0,
  run_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sidekick_decisions (
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL,
  route TEXT NOT NULL,
  prompt_excerpt TEXT NOT NULL,
  eligible INTEGER NOT NULL DEFAULT 0,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sidekick_events (
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL,
  mode TEXT NOT NULL,
  stage TEXT NOT NULL,
  detail TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS supervisor_feedback (
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL,
  run_id TEXT,
  marker_id TEXT,
  intervention_at INTEGER,
  stage TEXT NOT NULL,
  helpful INTEGER NOT NULL,
  correct_action TEXT,
  justification TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sidekick_sessions (
  session_key TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  model TEXT NOT NULL,
  messages TEXT NOT NULL,
  message_count INTEGER NOT NULL DEFAULT 0,
  compacted_count INTEGER NOT NULL DEFAULT 0,
  memory TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS custom_evals (
  id INTEGER PRIMARY KEY,
  eval_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  scoring_rule TEXT NOT NULL,
  example_count INTEGER NOT NULL DEFAULT 0,
  harness_sha256 TEXT,
  source_file TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS custom_eval_examples (
  id INTEGER PRIMARY KEY,
  eval_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  prompt TEXT NOT NULL,
  expected TEXT NOT NULL,
  ordinal INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_custom_eval_examples_eval ON custom_eval_examples(eval_id);
)sql";

// There is no record of which entries have run: each one is tried on every open of a non-empty
// file, and a column already there is tolerated by apply_schema. SQLite accepts an added NOT NULL
// column only with a non-null default, hence the defaults; the nullable columns read as NULL in
// old rows. A new column goes both here and in kCreationBatch, and the array size must grow with
// it.
constexpr std::array<std::string_view, 34> kMigrations = {
    "ALTER TABLE residency ADD COLUMN thinking INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sidekick_runs ADD COLUMN content TEXT",
    "ALTER TABLE sidekick_runs ADD COLUMN consumed INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE chat_runs ADD COLUMN compacted INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE chat_runs ADD COLUMN compaction_reason TEXT",
    "ALTER TABLE chat_runs ADD COLUMN context_tokens_before INTEGER",
    "ALTER TABLE chat_runs ADD COLUMN local_mem_gb REAL",
    "ALTER TABLE chat_runs ADD COLUMN gateway_available INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE chat_runs ADD COLUMN gateway_avoided INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE chat_runs ADD COLUMN run_id TEXT",
    "ALTER TABLE chat_runs ADD COLUMN runtime_backend TEXT NOT NULL DEFAULT " TQ_LEGACY_BACKEND,
    "ALTER TABLE chat_runs ADD COLUMN app_version TEXT NOT NULL DEFAULT 'legacy'",
    "ALTER TABLE chat_runs ADD COLUMN runtime_version TEXT NOT NULL DEFAULT 'legacy'",
    "ALTER TABLE fusion_benchmarks ADD COLUMN compacted INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE fusion_benchmarks ADD COLUMN context_tokens_before INTEGER",
    "ALTER TABLE fusion_benchmarks ADD COLUMN local_mem_gb REAL",
    "ALTER TABLE fusion_benchmarks ADD COLUMN status TEXT",
    "ALTER TABLE fusion_benchmarks ADD COLUMN cost_usd REAL",
    "ALTER TABLE fusion_benchmarks ADD COLUMN cost_basis TEXT",
    "ALTER TABLE fusion_benchmarks ADD COLUMN split TEXT",
    "ALTER TABLE fusion_benchmarks ADD COLUMN harness_sha256 TEXT",
    "ALTER TABLE fusion_benchmarks ADD COLUMN split_sha256 TEXT",
    "ALTER TABLE fusion_benchmarks ADD COLUMN capture_run_id TEXT",
    "ALTER TABLE fusion_benchmarks ADD COLUMN runtime_backend TEXT NOT NULL DEFAULT " TQ_LEGACY_BACKEND,
    "ALTER TABLE sidekick_sessions ADD COLUMN message_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sidekick_sessions ADD COLUMN compacted_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sidekick_sessions ADD COLUMN memory TEXT",
    "ALTER TABLE fusion_route_decisions ADD COLUMN policy_class TEXT NOT NULL DEFAULT 'unknown'",
    "ALTER TABLE fusion_route_decisions ADD COLUMN signals TEXT",
    "ALTER TABLE fusion_route_decisions ADD COLUMN upgrade_sidekick INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE supervisor_feedback ADD COLUMN marker_id TEXT",
    "ALTER TABLE supervisor_feedback ADD COLUMN intervention_at INTEGER",
    "ALTER TABLE supervisor_feedback ADD COLUMN correct_action TEXT",
    "ALTER TABLE chat_sessions ADD COLUMN archived_at TEXT",
};

#undef TQ_LEGACY_BACKEND

// SQLite treats NULLs as distinct in a unique index, so feedback rows without a marker can be as
// many as needed, while a given marker can appear once.
constexpr std::string_view kMarkerIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS supervisor_feedback_marker_id ON supervisor_feedback(marker_id)";
// Equality on schema and archived_at followed by newest-first order can be answered from this
// index without a sort. It stays out of kCreationBatch because the batch runs before the
// migrations, and in an older file archived_at would not exist yet.
constexpr std::string_view kChatSessionsIndex =
    "CREATE INDEX IF NOT EXISTS chat_sessions_archive_updated ON chat_sessions(schema, archived_at, updated_at DESC)";
// The same shape for training threads: within one status, the rows lie newest first by updated_at.
constexpr std::string_view kTrainingThreadsIndex =
    "CREATE INDEX IF NOT EXISTS training_threads_updated ON training_threads(status, updated_at DESC)";

// A row from sqlite_master means the index is there, and no row gives false. A failed query is
// returned as an error, so it is not mistaken for a missing index.
Result<bool> index_exists(sqlite::Connection& conn, std::string_view name) {
  auto stmt = TQ_TRY(conn.prepare("SELECT 1 FROM sqlite_master WHERE type='index' AND name=?1"));
  stmt.bind(1, name);
  return TQ_TRY(stmt.step());
}

// A database written before the marker index existed may hold several rows per marker, which
// would make the unique index fail and start-up with it. Keep the newest row of each group (the
// latest write, ties to the higher id) and create the index in the same transaction.
Status create_marker_index(sqlite::Connection& conn) {
  // Once the index exists it keeps duplicates out by itself, so the clean-up below is needed only
  // until the index has been created.
  if (TQ_TRY(index_exists(conn, "supervisor_feedback_marker_id"))) return {};
  // Inside the caller's transaction when there is one (the store's open); its own otherwise.
  std::optional<sqlite::ImmediateTransaction> tx;
  // SQLite does not nest BEGIN, so a transaction is started only when the connection has none
  // open.
  if (!conn.in_transaction()) tx.emplace(TQ_TRY(sqlite::ImmediateTransaction::begin(conn)));
  // For one marker with id 4 at 10:00 and ids 7 and 9 both at 10:05, the ranks are 9, 7, 4, so 9
  // stays and 4 and 7 go. The outer marker_id IS NOT NULL is essential: rows without a marker are
  // absent from the inner list, and without that test NOT IN would delete them all.
  TQ_CHECK(conn.exec(
      "DELETE FROM supervisor_feedback WHERE marker_id IS NOT NULL AND id NOT IN ("
      " SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY marker_id"
      " ORDER BY created_at DESC, id DESC) AS rn FROM supervisor_feedback"
      " WHERE marker_id IS NOT NULL) WHERE rn = 1)"));
  // Read straight after the DELETE, since the count belongs to the latest statement that changed
  // rows.
  std::int64_t dropped = conn.changes();
  TQ_CHECK(conn.exec(kMarkerIndex));
  // Commits only a transaction begun here. Inside a caller's transaction, the deletions and the
  // index last only if the caller commits.
  if (tx) TQ_CHECK(tx->commit());
  // The cast is there because std::int64_t may be long on some platforms, while the format asks
  // for long long.
  if (dropped > 0) {
    std::fprintf(stderr,
                 "tarnquiver db: dropped %lld duplicate supervisor feedback rows before indexing "
                 "marker_id\n",
                 static_cast<long long>(dropped));
  }
  return {};
}

}  // namespace

// Stops at the first failure and returns it. It opens no transaction around the whole sequence, so
// whether earlier steps are undone after a failure depends on the caller having one open.
Status apply_schema(sqlite::Connection& conn, FileAge age) {
  TQ_CHECK(conn.exec(kCreationBatch));
  for (std::string_view migration : kMigrations) {
    // In an empty file the batch has just created the tables with every migrated column, so each
    // ALTER could only fail as a duplicate. The loop ends before the first one.
    if (age == FileAge::empty) break;
    auto done = conn.exec(migration);
    // SQLite has no IF NOT EXISTS for ADD COLUMN, so the error text is what tells an applied
    // migration from a real failure. If residency already has thinking, the message contains
    // "duplicate column name" and the loop goes on; a different error, such as a locked database,
    // ends it with the statement quoted.
    if (!done && done.error().find("duplicate column name") == std::string::npos) {
      return fail(fmt::format("migration failed ({}): {}", migration, done.error()));
    }
  }
  // Must follow the migrations: in an older file marker_id may have been added only a moment ago,
  // and both the clean-up query and the index name it.
  TQ_CHECK(create_marker_index(conn));
  // This too has to wait for the migrations, whose last entry adds archived_at. IF NOT EXISTS
  // makes it and the next statement harmless on later opens.
  TQ_CHECK(conn.exec(kChatSessionsIndex));
  TQ_CHECK(conn.exec(kTrainingThreadsIndex));
  return {};
}

}  // namespace tq::db
