// Explore reads, each run in a query worker process of its own: one read-only query of 12,000
// rows answered as JSON (at most 10,000 rows) next to `sqlite3 -readonly -json` running the same
// statement with LIMIT 10000, a process each (target: within 1.0x); the scan-status session
// count on 100,000 rows next to `sqlite3 -readonly` counting them (target: within 1.2x); and
// one-row questions over a session table of 2.5 million rows (a DISTINCT count, a deep OFFSET,
// GROUP BYs) whose sorts and groups outgrow the worker's heap and spill to temporary files, next
// to the shell answering the same statements (target: within 1.5x); and eight of those questions
// racing at the total of temporary disk (target: all answered, the first within 2x).
//
//   bench_explore_bench [rounds] [big rounds] [big rows]     (default 20, 3, 2500000)

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "traces/explore.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", err ? err : "sqlite error");
    std::exit(1);
  }
}

void make_fixture(const fs::path& path, int rows, const char* table) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, fmt::format("CREATE TABLE {}(id INTEGER, name TEXT, score REAL, note TEXT)", table));
  exec(db, fmt::format("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {}) "
                       "INSERT INTO {} SELECT i, 'session-' || i, i * 0.5, 'a note about row ' || i FROM c",
                       rows, table));
  sqlite3_close(db);
}

double run_shell(const fs::path& db, const std::string& sql, bool json = true) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"sqlite3", "-readonly"};
  if (json) args.push_back("-json");
  args.push_back(db.string());
  args.push_back(sql);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start sqlite3\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return ms_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// session_scan as a scan leaves it: a random session id, a repository, a start time, counts and
// a line of summary, about 150 bytes a row.
void make_sessions(const fs::path& path, int rows) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF");
  exec(db, "CREATE TABLE session_scan(sid TEXT, repo TEXT, started_at TEXT, turns INTEGER, tokens INTEGER, "
           "summary TEXT)");
  exec(db, fmt::format("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {}) "
                       "INSERT INTO session_scan SELECT lower(hex(randomblob(16))), 'repo-' || (i % 500), "
                       "datetime(1700000000 + i * 37, 'unixepoch'), i % 97, (i * 7919) % 200000, "
                       "'session ' || i || ' worked on the parser and the tests of repo-' || (i % 500) FROM c",
                       rows));
  sqlite3_close(db);
}

// Eight DISTINCT counts started at once whose temporary files fit two at a time under the total,
// next to the same eight under a total that never binds: when the first and the last answer come.
// Target: all eight answered, the first within 2x of its time under the unbound total.
std::string racers(const fs::path& sessions) {
  const std::string sql = "SELECT count(*) AS n FROM (SELECT DISTINCT sid || repo FROM session_scan)";
  auto limits = tq::explore::endpoints();
  // What one needs alone, to about 5 %: the smallest total it is answered under.
  auto fits = [&](std::uint64_t mib) {
    limits.sqlite_temp_total = mib << 20;
    tq::explore::set_endpoints(limits);
    return tq::explore::query_sqlite("scan", sql, {}).has_value();
  };
  std::uint64_t high = 8;
  while (!fits(high)) high *= 2;
  std::uint64_t low = high / 2;
  while (high - low > std::max<std::uint64_t>(1, high / 20)) {
    const std::uint64_t mid = (low + high) / 2;
    (fits(mid) ? high : low) = mid;
  }
  const std::uint64_t total = high * 22 / 10;  // two fit, three never do
  struct Run {
    double first = 0, last = 0;
    int answered = 0;
  };
  auto race = [&](std::uint64_t total_mib) {
    limits.sqlite_temp_total = total_mib << 20;
    tq::explore::set_endpoints(limits);
    Run run;
    std::vector<double> took(8, -1);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        if (tq::explore::query_sqlite("scan", sql, {})) took[static_cast<std::size_t>(i)] = ms_since(start);
      });
    }
    for (auto& t : threads) t.join();
    run.first = 1e300;
    for (double t : took) {
      if (t < 0) continue;
      ++run.answered;
      run.first = std::min(run.first, t);
      run.last = std::max(run.last, t);
    }
    return run;
  };
  const Run bound = race(total), free = race(std::uint64_t{1} << 20);
  return fmt::format("eight racers needing {} MiB each at a total of {} MiB: {} of 8 answered, first {:.0f} ms, last "
                     "{:.0f} ms; under a total that never binds: first {:.0f} ms, last {:.0f} ms; first {:.2f}x (target "
                     "<=2, all answered)",
                     high, total, bound.answered, bound.first, bound.last, free.first, free.last,
                     bound.first / free.first);
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int big_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int big_rows = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2500000;
  char tmpl[] = "/tmp/tq-explore-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const auto query_db = dir / "scan.sqlite";
  const auto count_db = dir / "count.sqlite";
  make_fixture(query_db, 12000, "rows");
  make_fixture(count_db, 100000, "session_scan");

  const std::string sql = "SELECT id, name, score, note FROM rows";
  std::vector<double> ours, shell, status, shell_count;
  // Each pair alternates, so neither gets a warmer cache than the other.
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto answer = tq::explore::run_sqlite_query(query_db, sql, {});
    ours.push_back(ms_since(start));
    if (!answer) {
      std::fprintf(stderr, "%s\n", answer.error().c_str());
      return 1;
    }
    shell.push_back(run_shell(query_db, sql + " LIMIT 10000"));
  }
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    const auto n = tq::explore::scanned_sessions_count(count_db);
    status.push_back(ms_since(start));
    if (n != 100000) return 1;
    shell_count.push_back(run_shell(count_db, "SELECT COUNT(*) FROM session_scan", false));
  }

  const double q = median(ours), s = median(shell), c = median(status), b = median(shell_count);
  std::printf("%-44s %10s %10s %8s %8s\n", "case", "ours ms", "ref ms", "ratio", "target");
  std::printf("%-44s %10.2f %10.2f %8.2f %8s\n", "sqlite query 12000 rows (10000)", q, s, q / s, "<=1.0");
  std::printf("%-44s %10.3f %10.3f %8.2f %8s\n", "scan status count 100000 rows", c, b, c / b, "<=1.2");
  std::fflush(stdout);

  // The explore folder of a HOME of its own, so the query takes the road the route takes.
  const fs::path explore = dir / "home/.tarnquiver/explore";
  fs::create_directories(explore);
  const auto sessions = explore / "scan.sqlite";
  const auto built = Clock::now();
  make_sessions(sessions, big_rows);
  std::fprintf(stderr, "built %d sessions in %.1f s (%.0f MiB)\n", big_rows, ms_since(built) / 1000.0,
               static_cast<double>(fs::file_size(sessions)) / (1 << 20));
  ::setenv("HOME", (dir / "home").c_str(), 1);
  struct Big {
    const char* name;
    std::string sql;
  };
  const Big bigs[] = {
      {"DISTINCT count", "SELECT count(*) AS n FROM (SELECT DISTINCT sid FROM session_scan)"},
      {"ORDER BY sid OFFSET 2000000", "SELECT sid FROM session_scan ORDER BY sid DESC LIMIT 2 OFFSET 2000000"},
      {"GROUP BY repo (500 groups)",
       "SELECT repo, count(*) AS n, sum(tokens) AS t FROM session_scan GROUP BY repo ORDER BY n DESC, repo LIMIT 3"},
      {"GROUP BY sid (every row a group)",
       "SELECT count(*) AS n FROM (SELECT sid, sum(tokens) FROM session_scan GROUP BY sid)"},
      {"ORDER BY tokens, whole rows", "SELECT * FROM session_scan ORDER BY tokens DESC, sid LIMIT 5"},
  };
  for (const auto& big : bigs) {
    std::vector<double> mine, theirs;
    for (int i = 0; i < big_rounds; ++i) {
      const auto start = Clock::now();
      auto answer = tq::explore::query_sqlite("scan", big.sql, {});
      mine.push_back(ms_since(start));
      if (!answer) {
        std::fprintf(stderr, "%s: %s\n", big.name, answer.error().c_str());
        return 1;
      }
      theirs.push_back(run_shell(sessions, big.sql));
    }
    const double m = median(mine), t = median(theirs);
    std::printf("%-44s %10.0f %10.0f %8.2f %8s\n", fmt::format("{} {} rows", big.name, big_rows).c_str(), m, t,
                m / t, "<=1.5");
    std::fflush(stdout);
  }
  std::printf("%s\n", racers(sessions).c_str());
  fs::remove_all(dir);
  return 0;
}
