// Explore queries that try to hold the machine: values that fill memory, one function call that
// never returns, and a database file swapped or linked under the query. Each runs in a worker
// process of its own, which these tests watch from outside: its peak memory through the
// children's resource usage, its lock through a writer, its file through what it answers.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "server/api_server.h"
#include "shell/dispatcher.h"
#include "support/helper_env.h"
#include "support/raw_caller.h"
#include "support/shell_test_support.h"
#include "support/wait_until.h"
#include "traces/explore.h"
#include "traces/outside.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// A value that no LIMIT can bring under the answer's cap, named by its column and row.
std::string too_large_value(const std::string& column, std::size_t row, const std::string& size) {
  return fmt::format("the answer is larger than 64 MiB: the value of column \"{}\" in row {} is a text of {}, more "
                     "than an answer may carry; select a part of it or its length in its place (substr(x, 1, 1000000) "
                     "or length(x) for a value x, as in length(group_concat(x)))",
                     column, row, size);
}

void exec(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The largest resident set any reaped child of this process has reached (each test runs in a
// process of its own, so these are the query workers).
std::size_t children_peak_bytes() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

std::size_t own_peak_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Each query worker this process has running: its pid and its stat line after the program's name
// (from the state on).
std::vector<std::pair<std::string, std::string>> live_workers() {
  std::vector<std::pair<std::string, std::string>> out;
  // Children are listed under the thread that started them.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    while (children >> pid) {
      std::ifstream in("/proc/" + pid + "/stat");
      std::string stat;
      std::getline(in, stat);
      const auto open = stat.find('(');
      const auto close = stat.rfind(')');
      // The kernel keeps the first 15 characters of a program's name.
      if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size() ||
          stat.substr(open + 1, close - open - 1) != "tarnquiver-expl" || stat[close + 2] == 'Z') {
        continue;
      }
      out.emplace_back(pid, stat.substr(close + 2));
    }
  }
  return out;
}

// How long the query workers of this process lived, in seconds: from each one's start as the
// kernel recorded it to the last time it was seen running. Polled every 10 ms until stopped.
class WorkerLifetimes {
 public:
  WorkerLifetimes() : poller_([this] { poll(); }) {}
  ~WorkerLifetimes() { stop(); }
  // The workers seen so far.
  std::size_t started() {
    std::lock_guard lock(seen_mutex_);
    return seen_.size();
  }
  double longest() {
    stop();
    double most = 0;
    std::lock_guard lock(seen_mutex_);
    for (const auto& [pid, seen] : seen_) most = std::max(most, seen.second - seen.first);
    return most;
  }

 private:
  void stop() {
    done_ = true;
    if (poller_.joinable()) poller_.join();
  }
  static double uptime() {
    std::ifstream in("/proc/uptime");
    double up = 0;
    in >> up;
    return up;
  }
  void poll() {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    while (!done_) {
      const double now = uptime();
      for (const auto& [pid, stat] : live_workers()) {
        std::istringstream rest(stat);
        std::string skip;
        for (int field = 3; field < 22; ++field) rest >> skip;
        unsigned long long started = 0;
        if (!(rest >> started)) continue;
        std::lock_guard lock(seen_mutex_);
        auto& seen = seen_[pid];
        seen.first = static_cast<double>(started) / tick;
        seen.second = now;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  std::atomic<bool> done_{false};
  std::mutex seen_mutex_;  // guards seen_
  std::map<std::string, std::pair<double, double>> seen_;  // pid: started, last seen running
  std::thread poller_;
};

// `n` columns named c0, c1, ..., each selecting `expr` with "{}" filled with its index (a
// column of its own: SQLite computes equal constant expressions once).
std::string columns(int n, const std::string& expr) {
  std::string sql = "SELECT ";
  for (int i = 0; i < n; ++i) {
    sql += fmt::format("{}{} AS c{}", i ? ", " : "", fmt::format(fmt::runtime(expr), i), i);
  }
  return sql;
}

class ExploreLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.app()->manage<explore::ScanJob>(std::make_shared<explore::ScanJob>()); }
  void TearDown() override { explore::set_endpoints(saved_); }

  fs::path dir() const { return tools_.home() / ".tarnquiver/explore"; }
  fs::path make_db(const std::string& name, const std::string& sql) {
    fs::create_directories(dir());
    const auto path = dir() / (name + ".sqlite");
    exec(path, sql);
    return path;
  }
  http_client::Response query(const std::string& db, const std::string& sql) const {
    return server_.post("/api/explore/sqlite", json::Value{{"db", db}, {"sql", sql}});
  }

  testing::ToolHome tools_;
  testing::ApiServer server_;
  explore::Endpoints saved_ = explore::endpoints();
};

TEST_F(ExploreLimitsTest, EveryQueryIsBoundedInMemoryWhateverItSelects) {
  make_db("scan", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  // 8 values of 16 MB that quote to 96 MB each: refused at the first cell, before it is
  // written, and nothing of it reaches this process.
  const std::size_t own_before = own_peak_bytes();
  auto wide = query("scan", columns(8, "printf('%.*c', 16000000, char(1))"));
  const std::size_t own = own_peak_bytes() - own_before;
  EXPECT_EQ(wide.status, 400);
  EXPECT_EQ(wide.body, too_large_value("c0", 1, "15.26 MiB and 91.55 MiB as JSON"));
  EXPECT_LT(own, 64 * kMiB);
  const std::size_t wide_worker = children_peak_bytes();

  struct Case {
    std::string name;
    std::string sql;
    unsigned status;
    std::string want;  // the whole body, or its beginning when it ends in "…"
  };
  const std::string out_of_memory =
      "row: out of memory: the query needs more than the 256 MiB of SQLite working memory a query may use (sorts and "
      "groups spill to temporary files; large values, long lists and wide rows do not: select fewer or smaller "
      "values)";
  const Case cases[] = {
      {"eight distinct wide columns", columns(8, "printf('%.*c', 16000000 + {}, char(1))"), 400,
       too_large_value("c0", 1, "15.26 MiB and 91.55 MiB as JSON")},
      {"four wide columns that fit", columns(4, "printf('%.*c', 15000000 + {}, 'x')"), 200, "[{\"c0\":\"xxx…"},
      // Values are as large as SQLite's heap can hold; no function of a larger one can be read.
      {"one value past the heap", "SELECT length(zeroblob(300 << 20)) AS v", 400,
       "row: a value the query reads or builds is larger than the 256 MiB of SQLite working memory a query may use: "
       "leave that value out (name the columns you need), or build smaller ones (a group_concat over fewer rows)"},
      // 2000 blobs of 16 MB would be 32 GB, however small their answer (null each): SQLite's
      // heap limit in the worker stops the row.
      {"two thousand wide columns", columns(2000, "randomblob(16000000 + {})"), 400, out_of_memory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = query("scan", c.sql);
    EXPECT_EQ(response.status, c.status);
    if (c.want.ends_with("…")) {
      const auto head = c.want.substr(0, c.want.size() - std::string_view("…").size());
      EXPECT_EQ(response.body.substr(0, head.size()), head);
    } else {
      EXPECT_EQ(response.body, c.want);
    }
  }
  const std::size_t workers = children_peak_bytes();
  std::cout << fmt::format(
      "peak resident memory: wide-row worker {} MiB (this process +{} MiB); every worker here {} MiB\n",
      wide_worker / kMiB, own / kMiB, workers / kMiB);
  RecordProperty("wide_row_worker_peak_mib", static_cast<int>(wide_worker / kMiB));
  RecordProperty("worker_peak_mib", static_cast<int>(workers / kMiB));
  // A small multiple of the 64 MiB cap: the heap limit, one cell, one piece of output.
  EXPECT_LT(workers, 6 * 64 * kMiB);
}

// A statement has no clock: it runs as long as its caller is there, and ends with its caller.
// When the caller hangs up, its worker is killed at once, and its read lock and its place go with
// it, whatever it was doing: one function call that never returns, a count that never ends, a
// sort that spills without end. Places held by such statements come free as their callers leave.
TEST_F(ExploreLimitsTest, AStatementRunsWhileItsCallerIsThereAndEndsWhenItHangsUp) {
  const auto path = make_db("scan", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  const admission::Lane& scan = *traces::database_lane("scan");

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  auto write = [writer] {
    if (sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT", nullptr, nullptr, nullptr) ==
        SQLITE_OK) {
      return true;
    }
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  };
  auto ask = [this](const std::string& sql) {
    auto caller = std::make_unique<testing::RawCaller>(server_.port());
    const std::string body = json::write(json::Value{{"db", "scan"}, {"sql", sql}});
    EXPECT_TRUE(caller->send(testing::json_post("/api/explore/sqlite", body, testing::kApiToken)));
    return caller;
  };
  // An endless series read from the table, so that reading it holds the read lock.
  const std::string endless = "(WITH RECURSIVE c(x) AS (SELECT x FROM t UNION ALL SELECT x + 1 FROM c) SELECT x FROM c)";
  struct Case {
    std::string name;
    std::string sql;
    std::uint64_t heap_bytes;
  };
  const Case cases[] = {
      {"one function call that never returns",
       "SELECT instr(printf('%.*c', 4000000, 'a'), printf('%.*c', 2000000, 'a') || 'b') AS n FROM t", saved_.sqlite_heap_bytes},
      {"a count that never ends", "SELECT count(*) AS n FROM " + endless, saved_.sqlite_heap_bytes},
      // A small heap, so that the sort spills at once.
      {"a sort that spills without end", "SELECT x FROM " + endless + " ORDER BY random()", 4 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = saved_;
    limits.sqlite_heap_bytes = c.heap_bytes;
    explore::set_endpoints(limits);
    auto caller = ask(c.sql);
    ASSERT_TRUE(testing::wait_until([] { return live_workers().size() == 1; }, 20s));
    ASSERT_TRUE(testing::wait_until([&] { return !write(); }, 20s)) << "the statement never held its read lock";
    // Still running, unanswered, well after it started.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(live_workers().size(), 1u);
    EXPECT_EQ(caller->read_until([](const std::string& got) { return !got.empty(); }, 10ms), "");
    const auto left = Clock::now();
    caller->hang_up();
    ASSERT_TRUE(testing::wait_until([] { return live_workers().empty(); }, 10s)) << "the worker outlived its caller";
    const double gone = std::chrono::duration<double>(Clock::now() - left).count();
    std::cout << fmt::format("{}: worker gone {:.3f} s after the hang-up\n", c.name, gone);
    EXPECT_LT(gone, 1.0);
    EXPECT_TRUE(testing::wait_until(write, 2s)) << "the lock outlived the worker";
    EXPECT_TRUE(testing::wait_until([&] { return scan.running() == 0; }, 2s)) << scan.running();
  }

  // Every place held by an endless statement, and one more caller waiting behind them.
  std::vector<std::unique_ptr<testing::RawCaller>> callers;
  for (std::size_t i = 0; i <= scan.limit(); ++i) callers.push_back(ask("SELECT count(*) AS n FROM " + endless));
  ASSERT_TRUE(testing::wait_until([&] { return scan.running() == scan.limit() && scan.waiting() == 1; }, 20s));
  EXPECT_TRUE(testing::wait_until([&] { return live_workers().size() == scan.limit(); }, 20s));
  const auto left = Clock::now();
  for (auto& caller : callers) caller->hang_up();
  EXPECT_TRUE(testing::wait_until([&] { return live_workers().empty() && scan.running() + scan.waiting() == 0; }, 10s))
      << live_workers().size() << " workers, " << scan.running() << " running, " << scan.waiting() << " waiting";
  std::cout << fmt::format("{} places and a waiter free {:.3f} s after their callers left\n", scan.limit(),
                           std::chrono::duration<double>(Clock::now() - left).count());
  EXPECT_TRUE(write());
  EXPECT_EQ(query("scan", "SELECT 1 AS one").body, R"([{"one":1}])");
  sqlite3_close(writer);
}

// The window's statement runs while the page that sent it is there: the page going (a reload)
// ends it as a hang-up does, and the page in its place queries on.
TEST_F(ExploreLimitsTest, AWindowStatementEndsWhenItsPageGoes) {
  make_db("scan", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  const admission::Lane& scan = *traces::database_lane("scan");
  testing::Harness h(&dispatcher::global());
  auto ask = [&h](const std::string& sql) {
    return h.call("explore_sqlite_query", json::Value{{"db", "scan"}, {"sql", sql}, {"params", json::Value::array()}});
  };
  const auto id = ask("SELECT count(*) AS n FROM (WITH RECURSIVE c(x) AS (SELECT x FROM t UNION ALL SELECT x + 1 FROM c) "
                      "SELECT x FROM c)");
  ASSERT_TRUE(testing::wait_until([] { return live_workers().size() == 1; }, 20s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(live_workers().size(), 1u);
  EXPECT_FALSE(h.page->wait_reply(id, 0ms));
  const auto left = Clock::now();
  h.page->gone();
  ASSERT_TRUE(testing::wait_until([] { return live_workers().empty(); }, 10s)) << "the worker outlived its page";
  const double gone = std::chrono::duration<double>(Clock::now() - left).count();
  std::cout << fmt::format("window statement: worker gone {:.3f} s after its page went\n", gone);
  EXPECT_LT(gone, 1.0);
  EXPECT_TRUE(testing::wait_until([&] { return scan.running() == 0; }, 2s)) << scan.running();
  EXPECT_EQ(h.reply(ask("SELECT 1 AS one")), std::make_pair(true, testing::json_string(R"([{"one":1}])")));
}

// The scan status's count has no clock either: a session table that never ends to count (a view
// of an endless series) is ended by the status call's caller hanging up.
TEST_F(ExploreLimitsTest, TheScanStatusCountEndsWithItsCaller) {
  make_db("scan",
          "CREATE VIEW session_scan AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c");
  testing::RawCaller caller(server_.port());
  ASSERT_TRUE(caller.send(fmt::format("GET /api/explore/scan HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n",
                                      testing::kApiToken)));
  ASSERT_TRUE(testing::wait_until([] { return live_workers().size() == 1; }, 20s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(live_workers().size(), 1u);
  const auto left = Clock::now();
  caller.hang_up();
  ASSERT_TRUE(testing::wait_until([] { return live_workers().empty(); }, 10s)) << "the count outlived its caller";
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - left).count(), 1.0);
  // A table that ends is counted.
  make_db("scan", "DROP VIEW session_scan; CREATE TABLE session_scan(id); INSERT INTO session_scan VALUES (1), (2);");
  EXPECT_EQ(server_.get("/api/explore/scan").body, R"({"error":null,"running":false,"scannedSessions":2,"stage":null})");
}

// A sort, a group or a DISTINCT larger than SQLite's heap spills to temporary files (here with a
// heap of 12 MiB against 300,000 keys of 64 bytes), and those are bounded too: past their limit
// the message says that temporary space ran out, not memory.
TEST_F(ExploreLimitsTest, SortsAndGroupsSpillToBoundedTemporaryFiles) {
  make_db("scan",
          "CREATE TABLE session_scan(sid TEXT, turns INTEGER); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
          "FROM c WHERE i < 300000) INSERT INTO session_scan SELECT printf('%064d', i), i % 7 FROM c;");
  auto limits = saved_;
  limits.sqlite_heap_bytes = 12 * kMiB;
  explore::set_endpoints(limits);
  const auto key = [](int i) { return fmt::format("{:064d}", i); };
  struct Case {
    std::string name;
    std::string sql;
    std::string want;
  };
  const Case cases[] = {
      {"a DISTINCT count", "SELECT count(*) AS n FROM (SELECT DISTINCT sid FROM session_scan)", R"([{"n":300000}])"},
      {"a deep offset", "SELECT sid FROM session_scan ORDER BY sid DESC LIMIT 2 OFFSET 250000",
       fmt::format(R"([{{"sid":"{}"}},{{"sid":"{}"}}])", key(50000), key(49999))},
      {"a group per key", "SELECT min(sid) AS sid, count(*) AS n FROM session_scan GROUP BY sid ORDER BY n DESC, sid LIMIT 1",
       fmt::format(R"([{{"n":1,"sid":"{}"}}])", key(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = query("scan", c.sql);
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.body, c.want);
  }

  limits.sqlite_temp_bytes = 2 * kMiB;
  explore::set_endpoints(limits);
  auto full = query("scan", cases[0].sql);
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.body,
            "row: out of temporary space: the query's sorts and groups need more than the 2 MiB of temporary files a "
            "query may use (sort or group fewer rows, or smaller values)");

  // A temporary folder that cannot hold a temporary file is named, with the reason.
  limits.sqlite_temp_bytes = saved_.sqlite_temp_bytes;
  explore::set_endpoints(limits);
  {
    testing::ScopedEnv env;
    env.set("TMPDIR", "/proc");
    auto refused = query("scan", cases[0].sql);
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.starts_with("row: the query's sorts and groups cannot make a temporary file in /proc: "))
        << refused.body;
    EXPECT_TRUE(refused.body.ends_with(" (TMPDIR names the folder)")) << refused.body;
  }
  // Nothing of the temporary files is left, whichever way the query ended.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("etilqs_")) << entry.path();
  }
}

// Whether this process may mount file systems (CAP_SYS_ADMIN among its effective capabilities).
bool may_mount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("CapEff:")) return (std::stoull(line.substr(7), nullptr, 16) >> 21) & 1;
  }
  return false;
}

// A mount made for one test, gone with it: a small file system of its own, or a folder bound
// read-only onto itself. Made by the system call, so no program needs to be found on a PATH.
class ScopedMount {
 public:
  static ScopedMount tmpfs(const fs::path& at, const std::string& options) {
    ScopedMount m(at);
    m.done(::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()), "a tmpfs");
    return m;
  }
  static ScopedMount read_only(const fs::path& at) {
    ScopedMount m(at);
    // A bind mount takes its read-only flag only when remounted.
    if (m.done(::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), "a bind mount")) {
      m.done(::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), "a read-only remount", false);
    }
    return m;
  }
  ScopedMount(ScopedMount&& other) noexcept
      : at_(std::move(other.at_)), mounts_(std::exchange(other.mounts_, 0)), error_(std::move(other.error_)) {}
  ~ScopedMount() {
    for (; mounts_ > 0; --mounts_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return error_.empty(); }
  // What failed, for a skip or a failure: "a tmpfs at /…: Operation not permitted".
  const std::string& error() const { return error_; }

 private:
  explicit ScopedMount(const fs::path& at) : at_(at) { fs::create_directories(at); }
  // `adds`: whether the call, when it works, leaves one more mount to take down.
  bool done(int rc, std::string_view what, bool adds = true) {
    if (rc == 0) {
      mounts_ += adds ? 1 : 0;
      return true;
    }
    error_ = fmt::format("{} at {}: {}", what, at_.string(), std::strerror(errno));
    return false;
  }

  fs::path at_;
  int mounts_ = 0;  // a failed remount leaves its bind mount, taken down all the same
  std::string error_;
};

std::string library_answer(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  std::string out;
  if (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) out += fmt::format("{},", sqlite3_column_int64(stmt, i));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Temporary files are refused only for what the disk cannot hold, and every refusal says which
// bound it met: a statement with many DISTINCT counts keeps many files and is answered as SQLite
// answers it in-process; a full folder, a folder that cannot be written and the application's
// bound over all queries at once are each named. Both folders are made wherever this process may
// mount; elsewhere the test says what it could not make.
TEST_F(ExploreLimitsTest, TemporaryFilesRefuseOnlyWhatTheDiskCannotHold) {
  const fs::path db = make_db(
      "scan", "CREATE TABLE session_scan(sid TEXT, repo TEXT); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
              "FROM c WHERE i < 40000) INSERT INTO session_scan SELECT printf('%064d', i), printf('r%063d', i % 977) "
              "FROM c;");
  auto limits = saved_;
  std::string distinct = "SELECT ";
  for (int i = 0; i < 17; ++i) {
    distinct += fmt::format("{}count(DISTINCT substr(sid, {}) || repo) AS d{:02}", i ? ", " : "", i + 1, i);
  }
  distinct += " FROM session_scan";
  const auto many = query("scan", distinct);
  ASSERT_EQ(many.status, 200) << many.body;
  std::string got;
  const auto row = json::parse(many.body).value()[0];
  for (int i = 0; i < 17; ++i) got += fmt::format("{},", row[fmt::format("d{:02}", i)].get<std::int64_t>());
  EXPECT_EQ(got, library_answer(db, distinct));

  const std::string spilling = "SELECT count(*) AS n FROM (SELECT DISTINCT sid || repo || sid FROM session_scan)";
  // The application's bound over every query at once, met by what this query has written.
  limits.sqlite_temp_bytes = 2 * kMiB;
  limits.sqlite_temp_total = kMiB;
  explore::set_endpoints(limits);
  const auto shared = query("scan", spilling).body;
  // Alone it needs more than the total: it could never be written, so it is refused at once with
  // what it had written.
  EXPECT_TRUE(shared.starts_with("row: out of temporary space: the queries running at once may hold 1 MiB of "
                                 "temporary files together, and this one alone, with "))
      << shared;
  EXPECT_TRUE(shared.ends_with(" written, needed more (sort or group fewer rows, or smaller values)")) << shared;
  // What a query wrote is given back when it ends: the next one has the whole of its own bound.
  limits.sqlite_temp_total = 2 * kMiB;
  explore::set_endpoints(limits);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(query("scan", spilling).body,
              "row: out of temporary space: the query's sorts and groups need more than the 2 MiB of temporary files "
              "a query may use (sort or group fewer rows, or smaller values)");
  }
  explore::set_endpoints(saved_);

  // What could not be tried here, and why; a mount that fails where mounting is allowed fails.
  std::vector<std::string> missing;
  const bool mounts = may_mount();
  auto unmade = [&](std::string_view what, const ScopedMount& m) {
    if (mounts) {
      ADD_FAILURE() << what << " could not be made though this process may mount: " << m.error();
    } else {
      missing.push_back(fmt::format("{} needs CAP_SYS_ADMIN, which this process lacks ({})", what, m.error()));
    }
  };

  // A folder that cannot be written: read-only for this user, or a read-only mount for root.
  const fs::path readonly = tools_.home() / "readonly-tmp";
  fs::create_directories(readonly);
  fs::permissions(readonly, fs::perms::owner_read | fs::perms::owner_exec);
  std::optional<ScopedMount> ro_mount;
  if (::access(readonly.c_str(), W_OK) == 0) {
    ro_mount.emplace(ScopedMount::read_only(readonly));
    if (!ro_mount->mounted()) {
      unmade("the read-only temporary folder (a read-only bind mount: root writes past a folder's mode)", *ro_mount);
    }
  }
  if (::access(readonly.c_str(), W_OK) != 0) {
    testing::ScopedEnv env;
    env.set("TMPDIR", readonly.string());
    const auto refused = query("scan", spilling);
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.starts_with(
        fmt::format("row: the query's sorts and groups cannot make a temporary file in {}: ", readonly.string())))
        << refused.body;
    EXPECT_TRUE(refused.body.ends_with(" (TMPDIR names the folder)")) << refused.body;
    // A query that needs no temporary file is answered there all the same.
    EXPECT_EQ(query("scan", "SELECT count(*) AS n FROM session_scan").body, R"([{"n":40000}])");
  }
  ro_mount.reset();
  fs::permissions(readonly, fs::perms::owner_all);

  // A full temporary folder: a 1 MiB file system of its own.
  const auto small = ScopedMount::tmpfs(tools_.home() / "small-tmp", "size=1m");
  if (small.mounted()) {
    testing::ScopedEnv env;
    env.set("TMPDIR", (tools_.home() / "small-tmp").string());
    EXPECT_EQ(query("scan", spilling).body,
              fmt::format("row: out of temporary space: the folder for temporary files ({}) is full, and the query's "
                          "sorts and groups need more room than it has left (free some space there, or set TMPDIR to "
                          "a folder with more room)",
                          (tools_.home() / "small-tmp").string()));
  } else {
    unmade("the full temporary folder (a 1 MiB tmpfs)", small);
  }
  if (!missing.empty()) {
    std::string why;
    for (const auto& m : missing) why += (why.empty() ? "" : "; ") + m;
    GTEST_SKIP() << "not tried: " << why;
  }
}

// Another program's write lock on an explore database, held until it is let go.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { release(); }
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::int64_t library_count(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  const std::int64_t n = stmt && sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

// Writers that meet the total of temporary disk together. Another program's write lock holds four
// racers back until each has its worker, so they spill at once: each needs up to `alone`, and the
// total holds one of them, not two. The oldest keeps its space, the others give way and start over
// in turn, and every one is answered as SQLite answers it in-process; more workers start than
// queries were asked, which shows that they met the total.
TEST_F(ExploreLimitsTest, RacersAtTheTotalOfTemporaryDiskAreAllAnsweredInTurn) {
  const fs::path scan =
      make_db("scan", "CREATE TABLE session_scan(sid TEXT, repo TEXT); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL "
                      "SELECT i + 1 FROM c WHERE i < 40000) INSERT INTO session_scan SELECT printf('%064d', i), "
                      "printf('r%063d', i % 977) FROM c;");
  const std::string spilling = "SELECT count(*) AS n FROM (SELECT DISTINCT sid || repo || sid FROM session_scan)";
  const std::string want = fmt::format(R"([{{"n":{}}}])", library_count(scan, spilling));
  auto limits = saved_;
  limits.sqlite_temp_bytes = 256 * kMiB;
  // The smallest total (on a coarse scale) that one query alone fits: it writes more than the
  // step below (two thirds of it at most), so two of them write more than a quarter more.
  std::uint64_t alone = 0;
  std::string last;
  for (std::uint64_t mib : {2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64}) {
    limits.sqlite_temp_total = mib * kMiB;
    explore::set_endpoints(limits);
    const auto r = query("scan", spilling);
    if (r.status == 200) {
      alone = mib;
      break;
    }
    last = r.body;
  }
  ASSERT_GT(alone, 0u) << "the query never fit: " << last;
  limits.sqlite_temp_total = alone * kMiB * 5 / 4;
  // The racers wait on the lock until the last of them has its worker, on a busy machine too.
  limits.sqlite_busy = 15s;
  explore::set_endpoints(limits);
  // On a loaded machine the racers may come apart enough that one round meets no total; the
  // rounds together must.
  std::size_t rounds_started_over = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    WorkerLifetimes workers;
    auto lock = std::make_unique<HeldLock>(scan);
    std::vector<std::future<http_client::Response>> racers;
    for (int i = 0; i < 4; ++i) racers.push_back(std::async(std::launch::async, [&] { return query("scan", spilling); }));
    EXPECT_TRUE(testing::wait_until([] { return live_workers().size() >= 4; }, 20s)) << live_workers().size();
    const auto released = Clock::now();
    lock.reset();
    for (auto& racer : racers) {
      const auto r = racer.get();
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, want);
    }
    const std::size_t started = workers.started();
    rounds_started_over += started > 4u;
    std::cout << fmt::format("  four racers that each need up to {} MiB, at a total of {:.1f} MiB: all answered in "
                             "{:.2f} s, with {} workers\n",
                             alone, static_cast<double>(alone) * 1.25,
                             std::chrono::duration<double>(Clock::now() - released).count(), started);
  }
  EXPECT_GT(rounds_started_over, 0u) << "no racer met the total, so none started over";
}

// Queries take temporary space as they write it, not when they start. Another program's write
// lock holds each batch back until every query of it has its worker, so they run together:
// queries that do not spill, and the scan status's count, leave the whole total to one that does,
// and three or four that spill at once share it, each answered as SQLite answers it in-process.
TEST_F(ExploreLimitsTest, QueriesAtOnceTakeTemporarySpaceOnlyAsTheyWriteIt) {
  const fs::path scan =
      make_db("scan",
              "CREATE TABLE session_scan(sid TEXT, turns INTEGER); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT "
              "i + 1 FROM c WHERE i < 300000) INSERT INTO session_scan SELECT printf('%064d', i), i % 7 FROM c;");
  const fs::path commits = make_db("commits", "CREATE TABLE c(n); INSERT INTO c VALUES (1), (2), (3);");
  const fs::path langs = make_db("langs", "CREATE TABLE l(n); INSERT INTO l VALUES (4), (5);");
  // Each spilling query below writes 17 to 22 MiB of temporary files with this heap: the total
  // holds four of them, and is twice a query's own bound (the defaults' proportions).
  auto limits = saved_;
  limits.sqlite_heap_bytes = 12 * kMiB;
  limits.sqlite_temp_bytes = 48 * kMiB;
  limits.sqlite_temp_total = 96 * kMiB;
  explore::set_endpoints(limits);

  struct Ask {
    std::string db;  // "status": the scan status
    std::string sql;
  };
  const Ask status{"status", ""};
  const std::vector<Ask> plain = {
      {"scan", "SELECT count(*) AS n FROM session_scan WHERE turns = 3"},
      {"scan", "SELECT max(turns) AS n FROM session_scan"},
      {"scan", "SELECT count(*) AS n FROM session_scan WHERE sid LIKE '%77'"},
      {"commits", "SELECT sum(n) AS n FROM c"},
      {"langs", "SELECT sum(n) AS n FROM l"},
  };
  const std::vector<Ask> spill = {
      {"scan", "SELECT count(*) AS n FROM (SELECT DISTINCT sid FROM session_scan)"},
      {"scan", "SELECT count(*) AS n FROM (SELECT DISTINCT substr(sid, 2) || turns FROM session_scan)"},
      {"scan", "SELECT count(*) AS n FROM (SELECT sid FROM session_scan GROUP BY sid HAVING count(*) = 1)"},
      {"scan", "SELECT count(*) AS n FROM (SELECT DISTINCT turns || sid FROM session_scan WHERE turns > 0)"},
  };
  struct Batch {
    std::string name;
    std::vector<Ask> first;  // started, and seen running, before `then`
    std::vector<Ask> then;
  };
  const Batch batches[] = {
      {"three that do not spill, then one that does", {plain[0], plain[1], plain[2]}, {spill[0]}},
      {"four that do not spill and the scan status, then one that does", {plain[0], plain[1], plain[3], plain[4]},
       {status, spill[1]}},
      {"three that spill", {spill[0], spill[1], spill[2]}, {}},
      {"four that spill", {spill[0], spill[1], spill[2], spill[3]}, {}},
  };
  const auto path_of = [&](const std::string& db) { return db == "commits" ? commits : db == "langs" ? langs : scan; };
  const auto want_of = [&](const Ask& ask) {
    if (ask.db == "status") {
      return std::string(R"({"error":null,"running":false,"scannedSessions":300000,"stage":null})");
    }
    return fmt::format(R"([{{"n":{}}}])", library_count(path_of(ask.db), ask.sql));
  };
  for (const auto& batch : batches) {
    SCOPED_TRACE(batch.name);
    std::vector<std::unique_ptr<HeldLock>> locks;
    for (const auto& path : {scan, commits, langs}) locks.push_back(std::make_unique<HeldLock>(path));
    std::vector<http_client::Response> answers(batch.first.size() + batch.then.size());
    std::vector<std::thread> callers;
    const auto start = [&](const std::vector<Ask>& asks, std::size_t at) {
      for (std::size_t i = 0; i < asks.size(); ++i) {
        callers.emplace_back([&, ask = asks[i], slot = at + i] {
          answers[slot] = ask.db == "status" ? server_.get("/api/explore/scan") : query(ask.db, ask.sql);
        });
      }
      const std::size_t running = at + asks.size();
      EXPECT_TRUE(testing::wait_until([&] { return live_workers().size() >= running; }, 20s))
          << live_workers().size() << " workers running, not " << running;
    };
    start(batch.first, 0);
    start(batch.then, batch.first.size());
    const auto released = Clock::now();
    locks.clear();
    for (auto& caller : callers) caller.join();
    std::size_t i = 0;
    for (const auto& asks : {batch.first, batch.then}) {
      for (const auto& ask : asks) {
        SCOPED_TRACE(ask.sql.empty() ? "the scan status" : ask.sql);
        EXPECT_EQ(answers[i].status, 200);
        EXPECT_EQ(answers[i].body, want_of(ask));
        ++i;
      }
    }
    std::cout << fmt::format("{}: answered {:.2f} s after the lock was let go\n", batch.name,
                             std::chrono::duration<double>(Clock::now() - released).count());
  }
}

// A stored value of any size SQLite's heap can hold is read as SQLite reads it in-process: by its
// length, a part of it, a match on it, and the window's table browser (every column of up to
// 10,000 rows) on a table that holds it. Only what the answer carries is capped, and a refusal
// names the column and row where the answer met the cap, with advice that gives the right figure.
TEST_F(ExploreLimitsTest, AStoredValueOfAnySizeIsReadWhereverTheAnswerHoldsIt) {
  constexpr std::size_t kBig = 17 * kMiB;
  make_db("scan",
          fmt::format("CREATE TABLE notes(id INTEGER, v TEXT); INSERT INTO notes VALUES (1, printf('%.*c', {0}, 'x')), "
                      "(2, 'hello'); CREATE TABLE many(id INTEGER, v TEXT); WITH RECURSIVE c(i) AS (SELECT 1 UNION "
                      "ALL SELECT i + 1 FROM c WHERE i < 4) INSERT INTO many SELECT i, printf('%.*c', {0}, 'y') FROM c;",
                      kBig));
  struct Case {
    std::string name;
    std::string sql;
    std::string want;
  };
  const Case cases[] = {
      {"its length", "SELECT id, length(v) AS n FROM notes ORDER BY id",
       fmt::format(R"([{{"id":1,"n":{}}},{{"id":2,"n":5}}])", kBig)},
      {"its first characters", "SELECT id, substr(v, 1, 5) AS head FROM notes ORDER BY id",
       R"([{"head":"xxxxx","id":1},{"head":"hello","id":2}])"},
      {"a match on it", "SELECT id FROM notes WHERE v LIKE 'x%'", R"([{"id":1}])"},
      {"the length of a value past the cap", "SELECT length(group_concat(v)) AS n FROM many",
       fmt::format(R"([{{"n":{}}}])", 4 * kBig + 3)},
      {"four such values in one answer", "SELECT * FROM \"many\" LIMIT 10000",
       "the answer is larger than 64 MiB at row 4 (column \"v\"): select fewer rows or smaller values (a LIMIT, or "
       "substr())"},
      {"one value past the cap", "SELECT id, group_concat(v) AS joined FROM many",
       too_large_value("joined", 1, "68.00 MiB")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = query("scan", c.sql);
    EXPECT_EQ(response.status, c.want.starts_with("[") ? 200 : 400);
    EXPECT_EQ(response.body, c.want);
  }

  const auto browsed = query("scan", "SELECT * FROM \"notes\" LIMIT 10000");
  ASSERT_EQ(browsed.status, 200) << browsed.body.substr(0, 300);
  const auto rows = json::parse(browsed.body).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["v"].get<std::string>(), std::string(kBig, 'x'));
  EXPECT_EQ(rows[1]["v"].get<std::string>(), "hello");
}

// Files planted beside a database for SQLite to open (its WAL, its shared memory, a rollback
// journal) are refused by name, with the reason, whether a link, a FIFO or a folder.
TEST_F(ExploreLimitsTest, PlantedSideFilesAreRefusedByName) {
  const fs::path target = tools_.home() / "elsewhere";
  exec(target, "CREATE TABLE secret(v); INSERT INTO secret VALUES ('token');");
  struct Case {
    std::string suffix;
    bool wal;  // the database is in WAL mode, so SQLite opens its -wal and -shm
    std::string plant;
    std::string why;
  };
  const Case cases[] = {
      {"-wal", true, "link", "is a symbolic link"},     {"-wal", true, "fifo", "is a FIFO"},
      {"-wal", true, "folder", "is a folder"},          {"-shm", true, "link", "is a symbolic link"},
      {"-shm", true, "fifo", "is a FIFO"},              {"-shm", true, "folder", "is a folder"},
      {"-journal", false, "link", "is a symbolic link"}, {"-journal", false, "fifo", "is a FIFO"},
      {"-journal", false, "folder", "is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix + " " + c.plant);
    fs::remove_all(dir());
    const fs::path db = make_db("scan", std::string(c.wal ? "PRAGMA journal_mode = WAL; " : "") +
                                            "CREATE TABLE t(x); INSERT INTO t VALUES (7);");
    const fs::path side = dir() / ("scan.sqlite" + c.suffix);
    fs::remove_all(side);
    if (c.plant == "link") {
      fs::create_symlink(target, side);
    } else if (c.plant == "fifo") {
      ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
    } else {
      fs::create_directory(side);
    }
    auto response = query("scan", "SELECT x FROM t");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, fmt::format("open {}: scan.sqlite{} {}; a file beside the database must be a regular "
                                         "file of its own",
                                         db.string(), c.suffix, c.why));
  }
}

TEST_F(ExploreLimitsTest, AHardLinkedDatabaseIsRefused) {
  // The application's own database (or any other) linked into the explore folder.
  const fs::path other = tools_.home() / "app.sqlite";
  exec(other, "CREATE TABLE secret(v); INSERT INTO secret VALUES ('token'); CREATE TABLE session_scan(id); "
              "INSERT INTO session_scan VALUES (1);");
  fs::create_directories(dir());
  fs::create_hard_link(other, dir() / "scan.sqlite");

  auto response = query("scan", "SELECT v FROM secret");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body,
            fmt::format("open {}: the file has more than one link (a hard link is refused)",
                        (dir() / "scan.sqlite").string()));
  EXPECT_EQ(server_.json_of(server_.get("/api/explore/scan"))["scannedSessions"], 0);
  // Once it is the only name of its file, it is read like any other.
  fs::remove(other);
  EXPECT_EQ(query("scan", "SELECT v FROM secret").body, R"([{"v":"token"}])");
}

TEST_F(ExploreLimitsTest, AFifoSwappedInNeverHoldsAQuery) {
  const auto db = make_db("scan", "CREATE TABLE t(x); INSERT INTO t VALUES (7);");
  const fs::path fifo = dir() / "swap";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!done) {
      // The database and the FIFO trade names in one step, over and over.
      if (::renameat2(AT_FDCWD, db.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::string not_regular = fmt::format("open {}: not a regular file", db.string());
  const std::string moved = fmt::format("open {}: the file was moved while it was opened", db.string());
  const std::set<std::string> allowed = {R"([{"x":7}])", not_regular, moved};
  std::atomic<int> rows{0}, refused{0}, other{0};
  std::vector<std::string> strange;
  std::mutex strange_mutex;
  std::vector<std::thread> callers;
  const auto started = Clock::now();
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto response = query("scan", "SELECT x FROM t");
        if (response.body == R"([{"x":7}])") {
          ++rows;
        } else if (allowed.contains(response.body)) {
          ++refused;
        } else {
          ++other;
          std::lock_guard lock(strange_mutex);
          strange.push_back(fmt::format("{} {}", response.status, response.body));
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  done = true;
  swapper.join();
  const auto took = Clock::now() - started;

  EXPECT_EQ(other.load(), 0) << (strange.empty() ? "" : strange.front());
  EXPECT_EQ(rows + refused, 200);
  EXPECT_GT(swaps.load(), 0);
  // Nothing was held up by the FIFO: 200 queries in a few seconds.
  EXPECT_LT(took, 20s);
  std::cout << fmt::format("{} answered with rows, {} refused, {} swaps\n", rows.load(), refused.load(), swaps.load());
}

}  // namespace
}  // namespace tq
