/*
 * Checks the read-only queries behind the explore views: SQLite statements, stored JSON artifacts,
 * ClickHouse statements and the status summary, mostly by exact answer or error text. The SQLite
 * tests build database files under the home that ToolHome supplies, then query them by name
 * through query_sqlite or by path through run_sqlite_query, which does not apply the SELECT prefix
 * rule. The ClickHouse tests point the shared endpoints at a fake HTTP service, send a statement
 * and read back what the service received. Because those endpoints outlive a test, the fixture
 * puts the old ones back.
 */
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/http/http_client.h"
#include "core/json/json.h"
#include "support/fake_service.h"
#include "shell/dispatcher.h"
#include "support/helper_env.h"
#include "support/shell_test_support.h"
#include "traces/explore.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ToolHome;

// Runs statements on a fresh connection to `path`; fails the test on any error.
void exec(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // A fatal assertion leaves only this helper, so the calling test is marked failed but carries
  // on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // SQLite allocates the message, so it goes back through sqlite3_free, which accepts the null
  // left by a successful run.
  sqlite3_free(err);
  sqlite3_close(db);
}

// Builds databases in the folder that the queries by name read from. GoogleTest creates a new
// fixture, and with it a new ToolHome, for each test.
class ExploreQueryTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tools_.home() / ".tarnquiver/explore"; }
  // The name becomes the file stem: make_db("scan", ...) writes scan.sqlite, which
  // query_sqlite("scan", ...) then opens. A second call with the same name runs its statements on
  // the existing file.
  fs::path make_db(const std::string& name, const std::string& sql) {
    fs::create_directories(dir());
    const auto path = dir() / (name + ".sqlite");
    exec(path, sql);
    return path;
  }

  ToolHome tools_;
};

// The rule skips leading whitespace and ignores case but looks for no word boundary, so SELECTX
// passes while a WITH query that only reads is refused. SELECTX can answer "[]" here because, with
// no database file, the statement never reaches SQLite.
TEST(ExploreRules, SelectRuleIsAPlainPrefixTest) {
  struct Case {
    std::string sql;
    bool passes;
  };
  const Case cases[] = {
      {"  select 1", true}, {"SELECTX", true},      {"\n\tSeLeCt x FROM t", true},
      {"WITH a AS (SELECT 1) SELECT * FROM a", false}, {"PRAGMA table_info(t)", false},
      {"", false},          {"insert into t values(1)", false},
  };
  ToolHome tools;  // no databases: a passing statement answers "[]"
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto answer = explore::query_sqlite("scan", c.sql, {});
    if (c.passes) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, "[]");
    } else {
      EXPECT_EQ(answer.error(), "only SELECT queries are allowed");
    }
  }
  // Database names match by exact case.
  EXPECT_EQ(explore::query_sqlite("Scan", "SELECT 1", {}).error(), "unknown explore db: Scan");
  // The name is checked before the statement.
  EXPECT_EQ(explore::query_sqlite("other", "DROP TABLE t", {}).error(), "unknown explore db: other");
}

// Unlike the SQLite rule, the keyword has to end where it stops: "(", "*", a space, the end of the
// text or a non-ASCII character ends it, while a letter or underscore does not. Leading comments
// are not skipped, so a SELECT after one is refused.
TEST(ExploreRules, ClickhouseReadOnlyNeedsAKeywordAtAWordBoundary) {
  struct Case {
    std::string sql;
    bool read_only;
  };
  const Case cases[] = {
      {"SELECT 1", true},          {"  select(1)", true},      {"SELECT*FROM t", true},
      {"WITH x AS (SELECT 1) SELECT * FROM x", true},          {"desc t", true},
      {"DESCRIBE TABLE t", true},  {"SHOW TABLES", true},      {"select", true},
      {"SELECT\u00e9", true},      {"SELECTX", false},         {"SELECT_1", false},
      {"DESCRIBEX t", false},      {"INSERT INTO t VALUES (1)", false},
      {"OPTIMIZE TABLE t", false}, {"", false},                {"-- c\nSELECT 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(explore::is_read_only_clickhouse(c.sql), c.read_only);
  }
}

// Characters outside the kept set are dropped, not replaced: "../../a" loses its two slashes and
// keeps its four dots, giving "....a". Without separators the result can name only one path
// component.
TEST(ExploreRules, ArtifactNamesKeepOnlySafeCharacters) {
  struct Case {
    std::string name;
    std::string clean;
  };
  const Case cases[] = {
      {"../../a", "....a"}, {"a b", "ab"}, {"x/y\\z", "xyz"}, {"r\u00e9sum\u00e9-1_2.v", "rsum-1_2.v"}, {"...", "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_artifact_name(c.name), c.clean);
  }
}

TEST_F(ExploreQueryTest, ArtifactReadStaysInItsFolder) {
  // This is the file that "../../a" reaches once cleaned. Its text is not JSON and still comes
  // back unchanged, so reading does not parse.
  testing::write_file(dir() / "benchmarks/....a.json", "not json");
  testing::write_file(dir() / "evals/ab.json", R"({"k":1})");
  testing::write_file(tools_.home() / "a.json", "outside");
  fs::create_symlink(tools_.home() / "a.json", dir() / "evals/link.json");

  EXPECT_EQ(explore::read_artifact_json("benchmarks", "../../a").value(), "not json");
  EXPECT_EQ(explore::read_artifact_json("evals", "a b").value(), R"({"k":1})");
  // A missing file is a success holding no value, which keeps it apart from a bad name or a failed
  // read.
  EXPECT_EQ(explore::read_artifact_json("evals", "missing").value(), std::nullopt);
  // The last three clean to an empty name. "..." survives cleaning, so names made only of dots
  // need this refusal of their own.
  for (const char* name : {"...", "//", "", "\u00e9"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(explore::read_artifact_json("evals", name).error(), "invalid artifact name");
  }
  EXPECT_EQ(explore::read_artifact_json("eval", "ab").error(), "unknown explore json kind: eval");
  // A link is never followed out of the folder.
  auto linked = explore::read_artifact_json("evals", "link");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("read " + (dir() / "evals/link.json").string() + ": ")) << linked.error();

  testing::write_file(dir() / "evals/bad.json", std::string("\xff\xfe", 2));
  EXPECT_TRUE(explore::read_artifact_json("evals", "bad").error().starts_with("read ")) << "invalid UTF-8";
}

TEST_F(ExploreQueryTest, MapsValuesAndSortsKeys) {
  // The columns have no declared type, so SQLite applies no conversion when a bound text is
  // compared with the integer 2. The stray 0xff byte is invalid UTF-8 and has to come out as
  // U+FFFD.
  make_db("scan", "CREATE TABLE t(b, a); INSERT INTO t VALUES (2, 'x\xff'); ");
  struct Case {
    std::string sql;
    std::vector<std::string> params;
    std::string want;
  };
  // Infinity and blobs have no JSON form here and become null. When two columns share a name, the
  // later value wins.
  const Case cases[] = {
      {"SELECT b, a FROM t", {}, R"([{"a":"x\ufffd","b":2}])"},
      {"SELECT 1e999 AS r, x'00ff' AS blob, NULL AS n, 1.5 AS f", {}, R"([{"blob":null,"f":1.5,"n":null,"r":null}])"},
      {"SELECT 1 AS x, 2 AS x", {}, R"([{"x":2}])"},
      {"SELECT a FROM t WHERE b = ?1", {"2"}, "[]"},  // bound as text: '2' is not 2
      {"SELECT ?1 AS p, typeof(?1) AS t", {"7"}, R"([{"p":"7","t":"text"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto answer = explore::query_sqlite("scan", c.sql, c.params);
    ASSERT_TRUE(answer) << answer.error();
    // The expected text is parsed and written again so both sides use the same escaping; comparing
    // strings also checks the key order.
    EXPECT_EQ(*answer, json::write(json::parse(c.want).value()));
  }
}

// SQLite itself treats an unbound placeholder as NULL, so too few parameters would quietly match
// no rows; the count is therefore an error. Its "query: " prefix differs from the "prepare: " of a
// statement that SQLite cannot compile.
TEST_F(ExploreQueryTest, ParameterCountMustMatch) {
  make_db("commits", "CREATE TABLE c(x)");
  for (const std::vector<std::string>& params : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    SCOPED_TRACE(params.size());
    auto answer = explore::query_sqlite("commits", "SELECT * FROM c WHERE x = ?", params);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("query: ")) << answer.error();
  }
  EXPECT_TRUE(explore::query_sqlite("commits", "SELECT * FROM nope", {}).error().starts_with("prepare: "));
}

TEST_F(ExploreQueryTest, MissingDatabaseAnswersEmptyWithoutRunning) {
  // The malformed statement shows that nothing is compiled when the file is absent.
  EXPECT_EQ(explore::query_sqlite("langs", "SELECT broken (((", {}).value(), "[]");
  // A plain SQLite open would create the file, and later queries would then find an empty
  // database.
  EXPECT_FALSE(fs::exists(dir() / "langs.sqlite"));
}

// Rows past the limit are left out without an error: of 12,000 stored rows the answer holds the
// first 10,000 in the statement's order, so the last one is 10000.
TEST_F(ExploreQueryTest, StopsAfterTenThousandRows) {
  make_db("scan",
          "CREATE TABLE n(i); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 12000) "
          "INSERT INTO n SELECT i FROM c;");
  auto answer = explore::query_sqlite("scan", "SELECT i FROM n ORDER BY i", {});
  ASSERT_TRUE(answer) << answer.error();
  auto rows = json::parse(*answer).value();
  ASSERT_EQ(rows.size(), 10000u);
  EXPECT_EQ(rows.back(), (json::Value{{"i", 10000}}));
}

// Uses run_sqlite_query so that the refusals come from below the prefix rule. Turning query_only
// off is refused too, or a statement could lift the restriction itself.
TEST_F(ExploreQueryTest, TheDatabaseRefusesWritesAndAttach) {
  const auto path = make_db("scan", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  const auto other = dir() / "other.sqlite";
  const std::string refused[] = {
      "INSERT INTO t VALUES (2)",
      "DELETE FROM t",
      fmt::format("ATTACH DATABASE '{}' AS o", other.string()),
      "PRAGMA query_only = OFF",
      "CREATE TABLE u(y)",
  };
  for (const auto& sql : refused) {
    SCOPED_TRACE(sql);
    auto answer = explore::run_sqlite_query(path, sql, {});
    EXPECT_FALSE(answer);
  }
  // ATTACH creates a missing file once it is written to, so its absence is checked as well as the
  // error.
  EXPECT_FALSE(fs::exists(other));
  // A count still at 1 shows that neither the INSERT nor the DELETE took effect.
  EXPECT_EQ(explore::run_sqlite_query(path, "SELECT count(*) AS n FROM t", {}).value(), R"([{"n":1}])");
  // Reading the schema is reading.
  const auto other_db = make_db("commits", "CREATE TABLE s(id, title); INSERT INTO s VALUES (1, 'a');");
  for (const auto& db : {path, other_db}) {
    SCOPED_TRACE(db.string());
    // The inner SELECT takes the first table name from the schema and the outer one lists its
    // columns; "pk":0 marks a column outside the primary key.
    auto columns = explore::run_sqlite_query(db, "SELECT * FROM pragma_table_info((SELECT name FROM sqlite_master LIMIT 1))", {});
    ASSERT_TRUE(columns) << columns.error();
    EXPECT_NE(columns->find(R"("pk":0)"), std::string::npos) << *columns;
  }
  EXPECT_FALSE(explore::run_sqlite_query(path, "UPDATE sqlite_master SET sql = ''", {}));
}

TEST_F(ExploreQueryTest, WaitsForAWriterAndRunsUntilItsCallerStopsIt) {
  const auto path = make_db("scan", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  // An exclusive transaction keeps readers out, so the query below can finish only after the
  // commit 300 ms later. Its count of 2 includes the row inserted under that lock.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);", nullptr, nullptr, nullptr), SQLITE_OK);
  // The thread takes over the connection and closes it, so the test must not touch writer
  // afterwards.
  std::thread release([writer] {
    std::this_thread::sleep_for(300ms);
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
  });
  auto answer = explore::run_sqlite_query(path, "SELECT count(*) AS n FROM t", {});
  release.join();
  EXPECT_EQ(answer.value(), R"([{"n":2}])");

  // No clock ends a statement: this one runs until its caller stops it.
  tasks::CancelToken stop;
  const auto started = std::chrono::steady_clock::now();
  // The token is captured by copy, and cancelling the copy stops the query that holds the
  // original.
  std::thread caller([stop] {
    std::this_thread::sleep_for(1500ms);
    stop.cancel();
  });
  // The recursion has no end condition, so only the cancellation can finish this statement.
  auto runaway = explore::run_sqlite_query(
      path, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c", {}, stop);
  const auto took = std::chrono::steady_clock::now() - started;
  caller.join();
  EXPECT_EQ(runaway.error(), explore::stopped_text());
  // The lower bound shows that nothing ended the query before the cancel at 1.5 s; the upper one
  // gives it a second to notice.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 2500ms);
}

// The highest resident set this process has reached, in bytes.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmHWM:  1234 kB": six characters are cut off, stoull skips the blanks
    // and stops at the unit, and 1024 turns the figure into bytes.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(ExploreQueryTest, AnAnswerPastSixtyFourMebibytesFailsWhileTheRowsAreRead) {
  make_db("scan",
          "CREATE TABLE t(i); WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 200) "
          "INSERT INTO t SELECT i FROM r;");
  // 200 rows of 4 MB each: 800 MB if it were built.
  const std::string huge = "SELECT printf('%.*c', 4000000, 'x') AS v FROM t";
  // A high-water mark never falls, so the later difference is growth beyond the peak reached
  // before this query.
  const std::size_t before = peak_resident_bytes();
  auto answer = explore::query_sqlite("scan", huge, {});
  ASSERT_FALSE(answer);
  // 64 MiB is 67,108,864 bytes. Sixteen values take 64,000,000 and fit; the seventeenth brings
  // them to 68,000,000, so the failure names row 17.
  EXPECT_EQ(answer.error(), "the answer is larger than 64 MiB at row 17 (column \"v\"): select fewer rows or smaller "
                            "values (a LIMIT, or substr())");
  // The 256 MiB allowance is far below the 800 MB of a full answer, so reading every row before
  // checking the size would fail here.
  EXPECT_LT(peak_resident_bytes() - before, std::size_t{256} << 20);

  // Just under the cap still answers in full: 16 rows of 4 MB.
  auto fits = explore::query_sqlite("scan", huge + " LIMIT 16", {});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(json::parse(*fits).value().size(), 16u);

  // An answer of exactly 64 MiB answers; one byte more does not. 16 rows {"v":"x..."}: the
  // brackets, 15 commas and 8 bytes of each row take 145 bytes, 15 values 4,000,000 each.
  const std::string sized =
      "SELECT printf('%.*c', CASE WHEN i < 16 THEN 4000000 ELSE CAST(?1 AS INTEGER) END, 'x') AS v FROM t "
      "WHERE i <= 16";
  // 67,108,864 - 145 - 60,000,000 leaves 7,108,719 bytes for the sixteenth value.
  const std::size_t last = (std::size_t{64} << 20) - 145 - 15 * 4000000;
  auto exact = explore::query_sqlite("scan", sized, {std::to_string(last)});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), std::size_t{64} << 20);
  EXPECT_EQ(explore::query_sqlite("scan", sized, {std::to_string(last + 1)}).error(),
            "the answer is larger than 64 MiB at row 16 (column \"v\"): select fewer rows or smaller values (a "
            "LIMIT, or substr())");
}

// The command returns the rows as a JSON string holding JSON text, so a caller decodes twice. The
// flag in the pair separates an answer from an error, whose text matches that of query_sqlite.
TEST_F(ExploreQueryTest, TheWindowCommandAnswersAsTheRouteDoes) {
  make_db("scan",
          "CREATE TABLE t(i); WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 20) "
          "INSERT INTO t SELECT i FROM r;");
  testing::Harness h(&dispatcher::global());
  const auto ask = [&](const std::string& sql) {
    return h.reply(h.call("explore_sqlite_query",
                          json::Value{{"db", "scan"}, {"sql", sql}, {"params", json::Value::array()}}));
  };
  EXPECT_EQ(ask("SELECT i FROM t WHERE i = 2"), std::make_pair(true, testing::json_string(R"([{"i":2}])")));
  EXPECT_EQ(ask("SELECT printf('%.*c', 4000000, 'x') AS v FROM t"),
            std::make_pair(false, testing::json_string("the answer is larger than 64 MiB at row 17 (column \"v\"): "
                                                       "select fewer rows or smaller values (a LIMIT, or substr())")));
}

// Redirects the ClickHouse address to a fake service for one test. Call serve before requests,
// which reads the address from fake_.
class ClickhouseTest : public ::testing::Test {
 protected:
  // Starts from saved_, so only the ClickHouse address changes. The service is moved into fake_ to
  // keep it alive after this function returns.
  void serve(const std::string& routes) {
    auto started = testing::FakeService::start("http_service.mjs", {.args = {"--routes-json", routes}});
    ASSERT_TRUE(started) << started.error();
    fake_.emplace(std::move(*started));
    auto e = saved_;
    e.clickhouse = fake_->base_url();
    explore::set_endpoints(e);
  }
  // Returns what the service has recorded, or a JSON null if it cannot be fetched or parsed.
  // Fetching the record does not add to it.
  json::Value requests() const {
    auto answer = http_client::Client().send(http_client::Request::get(fake_->base_url() + "/__requests"));
    return answer ? answer->json().value_or(nullptr) : nullptr;
  }
  // GoogleTest runs this even after a fatal assertion in the test body, so the fake address does
  // not leak into later tests.
  void TearDown() override { explore::set_endpoints(saved_); }

  // Initialized when the fixture is constructed, before serve can change the endpoints.
  explore::Endpoints saved_ = explore::endpoints();
  std::optional<testing::FakeService> fake_;
};

TEST_F(ClickhouseTest, SendsTheStatementWithFixedSettingsAndReadonlyLast) {
  serve(R"([{"path":"/","method":"POST","body":"{\"n\":1}\n"}])");
  auto answer = explore::run_clickhouse_query("  select 1 ;; ");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "{\"n\":1}\n");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // Trailing semicolons and blanks are removed first, since a FORMAT clause added after a
  // semicolon would no longer belong to the statement.
  EXPECT_EQ(sent[0]["body"], "select 1 FORMAT JSONEachRow");
  EXPECT_EQ(sent[0]["query"].dump().find("readonly") != std::string::npos, true) << sent[0].dump();

  // Text of only semicolons and blanks trims to nothing and is reported as empty before the
  // read-only rule applies.
  for (const char* blank : {" ; ;; ", ""}) EXPECT_EQ(explore::run_clickhouse_query(blank).error(), "empty query");
  EXPECT_EQ(explore::run_clickhouse_query("INSERT INTO t SELECT 1").error(),
            "only SELECT/SHOW/DESCRIBE/WITH queries are allowed");
  // Still one request: the refused statements were never sent.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(ClickhouseTest, CutsAnErrorBodyAtACharacterBoundary) {
  // 1999 ASCII bytes, then a two-byte character across byte 2000.
  const std::string body = std::string(1999, 'e') + "\u00e9" + std::string(3000, 'f');
  serve(json::write(json::Value::array({json::Value{{"path", "/"}, {"status", 400}, {"body", body}}})));
  auto answer = explore::run_clickhouse_query("SELECT 1");
  // The two-byte character fills bytes 2000 and 2001, so a cut at 2000 would split it. It is
  // dropped whole, leaving 1999 bytes of valid UTF-8.
  EXPECT_EQ(answer.error(), "clickhouse error (400 Bad Request): " + std::string(1999, 'e'));
}

TEST_F(ClickhouseTest, StatusProbesTheStoreAndTheMonitor) {
  serve(R"([{"path":"/ping","body":" Ok.\n"}])");
  ToolHome tools{{"scarvane"}};
  // An empty file is enough for hasScan, which reports presence and not content.
  testing::write_file(tools.home() / ".tarnquiver/explore/scan.sqlite", "");
  // Taken after serve, so the copy keeps the fake ClickHouse address when the monitor port is
  // replaced.
  auto e = explore::endpoints();
  e.monitor_port = 1;  // nothing listens there
  explore::set_endpoints(e);
  auto status = explore::status_snapshot();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, fmt::format(R"({{"clickhouseUp":true,"dataDir":"{}","hasCommits":false,"hasLangs":false,)"
                                 R"("hasScan":true,"scarvaneInstalled":true,"scarvaneUp":false}})",
                                 (tools.home() / ".tarnquiver/explore").string()));

  // The program is still in place but its version call now fails, and that alone makes it count as
  // not installed.
  tools.env().set("FAKE_SCARVANE_VERSION_EXIT", "1");
  EXPECT_NE(explore::status_snapshot().value().find(R"("scarvaneInstalled":false,"scarvaneUp":false)"),
            std::string::npos);
  // A listening monitor counts as installed without asking the program.
  e.monitor_port = static_cast<std::uint16_t>(fake_->port());
  explore::set_endpoints(e);
  EXPECT_NE(explore::status_snapshot().value().find(R"("scarvaneInstalled":true,"scarvaneUp":true)"),
            std::string::npos);
  // Comes last because the data folder is resolved through HOME; without it the whole snapshot is
  // an error, not a partial answer.
  tools.env().unset("HOME");
  EXPECT_EQ(explore::status_snapshot().error(), "could not resolve home directory");
}

}  // namespace
}  // namespace tq
