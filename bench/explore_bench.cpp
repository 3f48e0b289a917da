// Explore reads, each run in a query worker process of its own: one read-only query of 12,000
// rows answered as JSON (at most 10,000 rows) next to `sqlite3 -readonly -json` running the same
// statement with LIMIT 10000, a process each (target: within 1.0x); and the scan-status session
// count on 100,000 rows next to `sqlite3 -readonly` counting them (target: within 1.2x).
//
//   bench_explore_bench [rounds]        (default 20)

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

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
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
  std::printf("%-34s %10s %10s %8s %8s\n", "case", "ours ms", "ref ms", "ratio", "target");
  std::printf("%-34s %10.2f %10.2f %8.2f %8s\n", "sqlite query 12000 rows (10000)", q, s, q / s, "<=1.0");
  std::printf("%-34s %10.3f %10.3f %8.2f %8s\n", "scan status count 100000 rows", c, b, c / b, "<=1.2");
  fs::remove_all(dir);
  return 0;
}
