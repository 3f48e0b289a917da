// Explore queries that try to hold the machine: values that fill memory, one function call that
// never returns, and a database file swapped or linked under the query. Each runs in a worker
// process of its own, which these tests watch from outside: its peak memory through the
// children's resource usage, its lock through a writer, its file through what it answers.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "server/api_server.h"
#include "support/helper_env.h"
#include "traces/explore.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = std::size_t{1} << 20;
const std::string kTooLarge =
    "the answer is larger than 64 MiB: select fewer rows or smaller values (a LIMIT, or substr())";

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

// How long the query workers of this process lived, in seconds: from each one's start as the
// kernel recorded it to the last time it was seen running. Polled every 10 ms until stopped.
class WorkerLifetimes {
 public:
  WorkerLifetimes() : poller_([this] { poll(); }) {}
  ~WorkerLifetimes() { stop(); }
  double longest() {
    stop();
    double most = 0;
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
          if (open == std::string::npos || close == std::string::npos ||
              stat.substr(open + 1, close - open - 1) != "tarnquiver-expl") {
            continue;
          }
          std::istringstream rest(stat.substr(close + 2));
          std::string state, skip;
          rest >> state;
          if (state == "Z") continue;
          for (int field = 4; field < 22; ++field) rest >> skip;
          unsigned long long started = 0;
          if (!(rest >> started)) continue;
          auto& seen = seen_[pid];
          seen.first = static_cast<double>(started) / tick;
          seen.second = now;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  std::atomic<bool> done_{false};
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
  EXPECT_EQ(wide.body, kTooLarge);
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
      {"eight distinct wide columns", columns(8, "printf('%.*c', 16000000 + {}, char(1))"), 400, kTooLarge},
      {"four wide columns that fit", columns(4, "printf('%.*c', 15000000 + {}, 'x')"), 200, "[{\"c0\":\"xxx…"},
      {"one value past 16 MiB", "SELECT hex(randomblob(9 << 20)) AS v", 400,
       "row: a value the query builds is larger than the 16 MiB a single value may be (group_concat, || or a blob): "
       "build smaller values, or measure them another way (sum(length(x)) for the length of a group_concat)"},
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

TEST_F(ExploreLimitsTest, ALongFunctionCallStopsAtItsDeadlineAndLetsGoOfItsLock) {
  const auto path = make_db("scan", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  auto quick = saved_;
  quick.sqlite_deadline = 3s;
  explore::set_endpoints(quick);

  // One call to instr() that runs for minutes: no progress handler runs inside it.
  const std::string endless =
      "SELECT instr(printf('%.*c', 4000000, 'a'), printf('%.*c', 2000000, 'a') || 'b') AS n FROM t";
  std::atomic<bool> answered{false};
  http_client::Response response;
  struct rusage before {};
  ::getrusage(RUSAGE_CHILDREN, &before);
  WorkerLifetimes lifetimes;
  const auto sent = Clock::now();
  std::thread caller([&] {
    response = query("scan", endless);
    answered = true;
  });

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
  // While the query runs, its read lock keeps the writer out.
  bool kept_out = false;
  while (!answered && !kept_out) {
    kept_out = !write();
    std::this_thread::sleep_for(50ms);
  }
  caller.join();
  // Once it has answered, the lock is free: the first write goes through.
  bool wrote = write();
  const auto released = Clock::now();
  sqlite3_close(writer);

  EXPECT_TRUE(kept_out) << "the query never held its read lock";
  EXPECT_TRUE(wrote) << "the lock outlived the query";
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "row: timed out after 3 s; narrow the query (a WHERE, fewer rows to sort or group) or try again when the machine is less busy");
  const auto after_deadline = std::chrono::duration<double>(released - sent - quick.sqlite_deadline).count();
  std::cout << fmt::format("lock released {:.2f} s after the deadline\n", after_deadline);
  RecordProperty("release_after_deadline_ms", static_cast<int>(after_deadline * 1000));
  EXPECT_GE(after_deadline, 0.0);
  EXPECT_LT(after_deadline, 10.0);
  // The worker was killed at the deadline, not left to its own backstop (its CPU limit, one
  // second past the deadline): the CPU time it spent ends with the deadline and the short grace.
  struct rusage after {};
  ::getrusage(RUSAGE_CHILDREN, &after);
  const auto cpu = [](const struct rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double worker_cpu = cpu(after) - cpu(before);
  EXPECT_LT(worker_cpu, 3.6) << "the worker ran on past its deadline for " << worker_cpu << " s of CPU";
  // On a busy machine the CPU limit may not be reached before the worker's other backstop, its
  // alarm two seconds past the deadline: a worker killed at the deadline never lives that long.
  const double lived = lifetimes.longest();
  std::cout << fmt::format("the worker lived {:.2f} s\n", lived);
  EXPECT_GT(lived, 0.0) << "no query worker was seen";
  EXPECT_LT(lived, 4.6) << "the worker lived until its own alarm, not killed at the deadline";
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

// A mount made for one test, gone with it.
class ScopedMount {
 public:
  ScopedMount(const fs::path& at, const std::string& args) : at_(at) {
    fs::create_directories(at);
    mounted_ = std::system(fmt::format("mount {} '{}' 2>/dev/null", args, at.string()).c_str()) == 0;
  }
  ~ScopedMount() {
    if (mounted_) (void)std::system(fmt::format("umount '{}'", at_.string()).c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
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
// bound over all queries at once are each named; a value past the value bound names that bound.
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

  // A value past 16 MiB: the message names the bound and a way around it.
  const auto concat = query("scan", "SELECT length(group_concat(sid || sid || sid || sid || sid || sid || sid)) AS n "
                                    "FROM session_scan");
  EXPECT_EQ(concat.status, 400);
  EXPECT_TRUE(concat.body.starts_with("row: a value the query builds is larger than the 16 MiB a single value may be"))
      << concat.body;
  EXPECT_EQ(query("scan", "SELECT sum(length(sid)) + count(*) - 1 AS n FROM session_scan").body, R"([{"n":2599999}])");

  const std::string spilling = "SELECT count(*) AS n FROM (SELECT DISTINCT sid || repo || sid FROM session_scan)";
  // The application's bound over every query at once: a query gets what the others leave.
  limits.sqlite_temp_bytes = 2 * kMiB;
  limits.sqlite_temp_total = kMiB;
  explore::set_endpoints(limits);
  EXPECT_EQ(query("scan", spilling).body,
            "row: out of temporary space: the queries running at once may hold 1 MiB of temporary files together and "
            "this one could have 1 MiB of it (try again when the others have finished, or sort or group fewer rows)");
  // A query's share is given back when it ends: the next one has the whole of its own bound.
  limits.sqlite_temp_total = 2 * kMiB;
  explore::set_endpoints(limits);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(query("scan", spilling).body,
              "row: out of temporary space: the query's sorts and groups need more than the 2 MiB of temporary files "
              "a query may use (sort or group fewer rows, or smaller values)");
  }
  explore::set_endpoints(saved_);

  // A folder that cannot be written: read-only for this user, or a read-only mount for root.
  const fs::path readonly = tools_.home() / "readonly-tmp";
  fs::create_directories(readonly);
  fs::permissions(readonly, fs::perms::owner_read | fs::perms::owner_exec);
  std::optional<ScopedMount> ro_mount;
  if (::access(readonly.c_str(), W_OK) == 0) ro_mount.emplace(readonly, fmt::format("-o bind,ro '{}'", readonly.string()));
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
  } else {
    // As root neither the mode nor a read-only mount may take: the full-folder case below still runs.
    std::fprintf(stderr, "no read-only folder could be made here; that case is not tried\n");
  }
  ro_mount.reset();
  fs::permissions(readonly, fs::perms::owner_all);

  // A full temporary folder: a 1 MiB file system of its own where one can be mounted.
  ScopedMount small(tools_.home() / "small-tmp", "-t tmpfs -o size=1m tmpfs");
  if (!small.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
  testing::ScopedEnv env;
  env.set("TMPDIR", (tools_.home() / "small-tmp").string());
  EXPECT_EQ(query("scan", spilling).body,
            fmt::format("row: out of temporary space: the folder for temporary files ({}) is full, and the query's "
                        "sorts and groups need more room than it has left (free some space there, or set TMPDIR to a "
                        "folder with more room)",
                        (tools_.home() / "small-tmp").string()));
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
  // Long enough that a query stuck on the FIFO would show as "timed out".
  auto patient = saved_;
  patient.sqlite_deadline = 20s;
  explore::set_endpoints(patient);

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
  // Nothing waited for its deadline: 200 queries in far less than one deadline each.
  EXPECT_LT(took, patient.sqlite_deadline);
  std::cout << fmt::format("{} answered with rows, {} refused, {} swaps\n", rows.load(), refused.load(), swaps.load());
}

}  // namespace
}  // namespace tq
