// The listings whose answers grow with the stored rows, through the running router of a headless
// application, against the sqlite3 shell writing the same rows as JSON from the same file:
// GET /api/benchmarks (every row), /v1/supervision/corrections (reads every feedback row),
// /api/sidekick/sessions and /api/sidekick/metrics (the newest 100 of an unindexed order), at
// 1,000 and at 100,000 rows. Figure and reference take turns, several rounds each; the shell's
// own start (a `SELECT 1` run, also in every round) is taken off its times. Target: each listing
// within 2x of the shell at 100,000 rows.
//
// Then /v1/status alone, and again while eight clients read the corrections back to back:
// target, the status p50 within 2x of its time alone.
//
//   bench_listing_bench [rounds=5] [status-requests=4000]

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/http/http_server.h"
#include "load_client.h"
#include "models/residency.h"
#include "platform/shell_headless.h"
#include "server/routes.h"
#include "shell/metrics.h"
#include "store/db.h"

// Measures HTTP listings of a running application against a separate sqlite3 process that reads
// the same database file. main builds the application in a temporary home, serves its router on
// four threads, and for each row count lets fill replace the tables before fetch and run_shell
// take turns on each listing. Medians over the rounds decide the printed verdicts. The second part
// times a light request alone and then under competing readers, using the rows the last fill left.
// A failed request, query or fill ends the program, so a broken step cannot pass for a fast one.
extern char** environ;

namespace asio = boost::asio;
namespace hs = tq::http_server;

namespace {

using Clock = std::chrono::steady_clock;
// Parentheses are needed: with braces, 64 and 'f' would be taken as a list of two characters. The
// router and get both use this value, so the requests are accepted.
const std::string kToken(64, 'f');

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Works on a copy, so the caller's order stays as it was. An even count takes the upper middle: 1,
// 2, 3, 4 give 3. No values give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `sqlite3 -readonly <db> <sql>` with its output to /dev/null; the wall time in ms.
double run_shell(const std::filesystem::path& db, const std::string& sql) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discarding descriptor 1 leaves terminal speed out of the time. Standard error stays connected,
  // so sqlite3's own messages are still seen.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The spawn call takes non-const char pointers, so the arguments are held in named strings that
  // outlive it.
  std::string program = "sqlite3", readonly = "-readonly", file = db.string(), text = sql;
  std::vector<char*> argv = {program.data(), readonly.data(), file.data(), text.data(), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  // Looks sqlite3 up on PATH and returns an error number directly, hence the test against 0.
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start sqlite3\n");
    std::exit(1);
  }
  int status = 0;
  // The time runs until the process has ended, so it includes start-up, which main later takes
  // off.
  waitpid(pid, &status, 0);
  const double elapsed = ms_since(start);
  posix_spawn_file_actions_destroy(&actions);
  // Death by a signal counts as failure as well as a non-zero exit. A query that broke off early
  // would otherwise look quick.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sqlite3 failed on %s\n", sql.c_str());
    std::exit(1);
  }
  return elapsed;
}

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: Bearer " + kToken + "\r\n\r\n";
}

// One GET on its own connection; the wall time in ms and the body size.
double fetch(std::uint16_t port, const std::string& path, std::size_t& bytes) {
  std::vector<double> micros;
  auto start = Clock::now();
  // The time runs around the whole call, so it covers connecting too; the per-request times put in
  // micros are not used.
  if (tq::bench::load_client(port, get(path), "", 1, micros, bytes) != 0) {
    std::fprintf(stderr, "GET %s failed\n", path.c_str());
    std::exit(1);
  }
  return ms_since(start);
}

// Rows as the application's writers leave them; sessions carry a transcript of a few hundred
// bytes, as sidekick sessions do.
void fill(tq::Db& db, int rows) {
  // The lock is held until the function returns, across both the fill and the checkpoint.
  auto [lock, conn] = db.conn();
  const std::string n = std::to_string(rows);
  // Everything happens in one transaction, and the old rows go first: the second call leaves
  // 100,000 rows, not 101,000. The recursive table c counts from 1 to n, and the remainders spread
  // the values, so row 41 gets model-1 and session-41. The random blob is written as hex, which
  // makes 300 characters of transcript per session.
  const std::string sql =
      "BEGIN;"
      "DELETE FROM benchmarks; DELETE FROM supervisor_feedback; DELETE FROM sidekick_sessions;"
      "DELETE FROM sidekick_runs;"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" + n + ") "
      "INSERT INTO benchmarks (model, tok_per_sec, mem_gb, load_ms, run_at) SELECT 'model-' || (i % 40), "
      "20.0 + (i % 100) / 8.0, 4.5 + (i % 7), 300 + i % 900, printf('2026-01-%02dT%02d:%02d:00Z', 1 + i % 28, i % 24, i % 60) FROM c;"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" + n + ") "
      "INSERT INTO supervisor_feedback (session_id, run_id, marker_id, intervention_at, stage, helpful, "
      "correct_action, justification, created_at) SELECT 'session-' || (i % 500), 'run-' || i, 'marker-' || i, i % 40, "
      "CASE i % 3 WHEN 0 THEN 'nudge' WHEN 1 THEN 'take_over' ELSE 'stop' END, i % 2, 'retry the tool', "
      "'the step repeated itself', printf('2026-01-%02dT%02d:%02d:00Z', 1 + i % 28, i % 24, i % 60) FROM c;"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" + n + ") "
      "INSERT INTO sidekick_sessions (session_key, session_id, model, messages, message_count, compacted_count, "
      "memory, updated_at) SELECT 'key-' || i, 'session-' || i, 'small', "
      "'[{\"role\":\"user\",\"content\":\"' || hex(randomblob(150)) || '\"}]', 1 + i % 9, i % 3, 'notes of ' || i, "
      "printf('2026-%02d-%02dT%02d:%02d:%02dZ', 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60) FROM c;"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" + n + ") "
      "INSERT INTO sidekick_runs (session_id, mode, task, model, content, elapsed_ms, tool_calls, session_messages, "
      "escalated, accepted, consumed, run_at) SELECT 'session-' || (i % 500), 'assist', 'task ' || i, 'small', "
      "'answer ' || i, 100 + i % 700, i % 4, i % 9, i % 5 = 0, NULL, 1, "
      "printf('2026-01-%02dT%02d:%02d:00Z', 1 + i % 28, i % 24, i % 60) FROM c;"
      "COMMIT;";
  // Stops here because timings over half-filled tables would mean nothing. The checkpoint that
  // follows moves the write-ahead log into the main file and empties it, so the reads do not start
  // with a long log.
  if (auto ok = conn.exec(sql); !ok) {
    std::fprintf(stderr, "fill: %s\n", ok.error().c_str());
    std::exit(1);
  }
  (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The path carries the query string while the name is the printed label. The SQL has to select the
// same rows and fields as the route, or the ratio compares unequal work.
struct Listing {
  const char* name;
  std::string path;
  std::string shell_sql;  // the same rows as JSON
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int status_requests = argc > 2 ? std::atoi(argv[2]) : 4000;

  // A writable array, because mkdtemp replaces the six X characters in place; home then points
  // into it.
  char home_template[] = "/tmp/tq-listing-bench-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (!home) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
  // Created after HOME and XDG_DATA_HOME are set, so paths taken from them fall inside the
  // temporary directory.
  auto app = tq::shell::App::create(
      std::make_unique<tq::shell::HeadlessBackend>(tq::shell::HeadlessBackend::Options{.handle_signals = false}),
      tq::shell::AppOptions{});
  const auto data = std::filesystem::path(home) / "app";
  auto db = tq::Db::open(data);
  if (!db) {
    std::fprintf(stderr, "store: %s\n", db.error().c_str());
    return 1;
  }
  // The application shares this Db object with the benchmark, so the rows written by fill are the
  // ones its routes read. This and the other managed objects are registered before the server
  // starts.
  app->manage<tq::Db>(*db);
  app->manage<tq::Machine>(std::make_shared<tq::Machine>(tq::metrics::detect_machine()));
  app->manage<tq::MetricsReader>(std::make_shared<tq::MetricsReader>());
  auto slots = std::make_shared<tq::residency::Residency>(64.0f);
  for (int i = 0; i < 4; ++i) slots->add_slot();
  app->manage<tq::residency::Residency>(slots);

  // The concurrency hint matches the four worker threads started below.
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });
  auto server = hs::Server::start(io.get_executor(), 0, tq::server::router(tq::server::Ctx{app, kToken}));
  if (!server) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  const auto port = server->port();
  // The shell opens the very file that the application holds open, in read-only mode.
  const auto file = data / "tarnquiver.db";

  // The limit sits inside the subquery so that it picks rows. Outside, it would apply to the
  // single row that json_group_array returns and cut nothing.
  const std::string newest_sessions =
      "(SELECT * FROM sidekick_sessions ORDER BY updated_at DESC LIMIT 100)";
  // SQLite has no boolean type, so json() turns the text 'true' or 'false' into a JSON literal;
  // without it the field would be a quoted string.
  const std::string session_json =
      "json_object('compacted_count', compacted_count, 'has_memory', json(CASE WHEN memory IS NULL THEN 'false' "
      "ELSE 'true' END), 'memory_preview', memory, 'message_count', message_count, 'model', model, "
      "'session_id', session_id, 'session_key', session_key, 'updated_at', updated_at)";
  // The metrics entry joins two selects with UNION ALL, so the shell writes the runs and the
  // sessions as two separate arrays.
  const std::vector<Listing> listings = {
      {"/api/benchmarks", "/api/benchmarks",
       "SELECT json_group_array(json_object('load_ms', load_ms, 'mem_gb', mem_gb, 'model', model, 'run_at', run_at, "
       "'tok_per_sec', tok_per_sec)) FROM (SELECT * FROM benchmarks ORDER BY id DESC)"},
      {"/v1/supervision/corrections", "/v1/supervision/corrections",
       "SELECT json_group_array(json_object('correct_action', correct_action, 'created_at', created_at, "
       "'helpful', json(CASE WHEN helpful THEN 'true' ELSE 'false' END), 'id', id, 'intervention_at', "
       "intervention_at, 'justification', justification, 'marker_id', marker_id, 'run_id', run_id, 'session_id', "
       "session_id, 'stage', stage)) FROM (SELECT * FROM supervisor_feedback ORDER BY id)"},
      {"/api/sidekick/sessions", "/api/sidekick/sessions?limit=100",
       "SELECT json_group_array(" + session_json + ") FROM " + newest_sessions},
      {"/api/sidekick/metrics", "/api/sidekick/metrics?limit=100",
       "SELECT json_group_array(json_object('id', id, 'session_id', session_id, 'mode', mode, 'task', task, 'model', "
       "model, 'content', content, 'elapsed_ms', elapsed_ms, 'tool_calls', tool_calls, 'escalated', escalated, "
       "'run_at', run_at)) FROM (SELECT * FROM sidekick_runs ORDER BY id DESC LIMIT 100) UNION ALL "
       "SELECT json_group_array(" + session_json + ") FROM " + newest_sessions},
  };

  std::printf("median of %d rounds; the shell's start (SELECT 1) is taken off its times\n", rounds);
  std::printf("%-30s %8s %12s %12s %8s %10s\n", "", "rows", "ours ms", "shell ms", "ratio", "bytes");
  for (int rows : {1000, 100000}) {
    fill(**db, rows);
    for (const auto& l : listings) {
      std::size_t bytes = 0;
      // One untimed pass on each side, so neither pays for cold caches in its first round.
      fetch(port, l.path, bytes);  // warm-up
      run_shell(file, l.shell_sql);
      std::vector<double> ours, shell, start;
      // The three measurements alternate within a round, so a change in machine load touches them
      // alike instead of falling on one.
      for (int r = 0; r < rounds; ++r) {
        ours.push_back(fetch(port, l.path, bytes));
        start.push_back(run_shell(file, "SELECT 1"));
        shell.push_back(run_shell(file, l.shell_sql));
      }
      const double figure = median(ours);
      // Keeps the divisor positive: when start-up noise exceeds a tiny query, say 3.20 ms less
      // 3.25 ms, the reference becomes 0.01 instead of negative. Normally 45 ms less 5 ms gives
      // 40, and 60 ms of ours is then 1.50x.
      const double reference = std::max(0.01, median(shell) - median(start));
      const double ratio = figure / reference;
      // The verdict is printed at 100,000 rows only; the small table is shown for comparison.
      std::printf("%-30s %8d %12.2f %12.2f %7.2fx %10zu%s\n", l.name, rows, figure, reference, ratio, bytes,
                  rows == 100000 ? (ratio <= 2.0 ? "  (target <= 2x: met)" : "  (target <= 2x: MISSED)") : "");
    }
  }

  // /v1/status alone, then beside eight clients reading the corrections of 100,000 rows.
  tq::bench::measure_load(port, get("/v1/status"), "", status_requests / 10, 1);
  std::vector<double> alone_p50, busy_p50, alone_p99, busy_p99;
  // Shared by the eight readers and kept across rounds, as busy_seconds is, so their quotient is a
  // rate over the whole test.
  std::atomic<int> corrections_read{0};
  double busy_seconds = 0;
  for (int r = 0; r < rounds; ++r) {
    auto alone = tq::bench::measure_load(port, get("/v1/status"), "", status_requests, 1);
    alone_p50.push_back(alone.p50_us);
    alone_p99.push_back(alone.p99_us);
    // A fresh flag for each round. The readers hold it by reference, and they are joined before
    // the round ends and it goes out of scope.
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int c = 0; c < 8; ++c) {
      readers.emplace_back([&] {
        // The flag is looked at between reads, so each reader finishes the answer it is on before
        // it ends.
        while (!stop) {
          std::size_t bytes = 0;
          fetch(port, "/v1/supervision/corrections", bytes);
          ++corrections_read;
        }
      });
    }
    auto start = Clock::now();
    // Sends the same number of requests as the run alone, over one client again, so the readers
    // are the only intended difference.
    auto busy = tq::bench::measure_load(port, get("/v1/status"), "", status_requests, 1);
    busy_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t : readers) t.join();
    busy_p50.push_back(busy.p50_us);
    busy_p99.push_back(busy.p99_us);
  }
  // These are medians of the rounds' percentiles, not percentiles of pooled requests, so one
  // disturbed round has little weight.
  const double figure = median(busy_p50), reference = median(alone_p50);
  std::printf("/v1/status beside 8 corrections readers (%.1f corrections/s): p50 %.1f us (p99 %.1f), alone p50 %.1f us "
              "(p99 %.1f): %.2fx (target <= 2x: %s)\n",
              corrections_read / busy_seconds, figure, median(busy_p99), reference, median(alone_p99),
              figure / reference, figure / reference <= 2.0 ? "met" : "MISSED");

  // The order matters: the server stops, the io threads end and are joined, and only then is the
  // residency object shut down, when no worker can still be using it. The temporary directory goes
  // last.
  server->stop();
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  slots->shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
