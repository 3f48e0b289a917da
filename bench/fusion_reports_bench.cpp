// Fusion reports over the newest 500 rows of a store holding 1,000, 10,000 and 100,000: the
// comparison export against the sqlite3 shell writing the same rows as JSON to a file, and each
// summary against the bare store read it starts with, so growth with the stored rows shows.
// Prints one table; targets: the export within 2x of the shell, each summary within 1.5x of the
// read, at every size.
//
//   bench_fusion_reports_bench [rounds]        (default 30)

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fusion/fusion_comparison.h"
#include "fusion/fusion_results.h"
#include "fusion/fusion_run_summary.h"
#include "store/db.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Work that fails ends the process through must or run_shell_json, so a time that comes back
// belongs to work that succeeded.
double time_ms(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy and needs at least one time, which main ensures by raising rounds to 1 or
// more. With the default 30 it picks index 15, the upper middle value.
double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The child's stdout is opened straight onto the output file, truncated on each call, so the
// measured time includes writing the JSON but no copying through this process.
void run_shell_json(const fs::path& db, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = "sqlite3", mode = "-json", file = db.string(),
              sql = "SELECT * FROM fusion_benchmarks ORDER BY id DESC LIMIT 500";
  // posix_spawnp wants writable char pointers and a null at the end, so the arguments live in
  // named strings that outlast the call.
  std::vector<char*> argv = {program.data(), mode.data(), file.data(), sql.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start sqlite3\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  // A shell that failed early would look like a fast one, so anything but a normal exit with code
  // 0 stops the bench. The exit code has meaning only once WIFEXITED holds.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sqlite3 failed\n");
    std::exit(1);
  }
}

// Unwraps a result or ends the process with the step's name and the error. The value is moved out
// of the by-value parameter, so the caller owns it.
template <class T>
T must(tq::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// The counterpart for results without a value. For Result<void> this plain function is chosen over
// the template.
void must(tq::Result<void> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  char pattern[] = "/tmp/tq-fusion-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  ::setenv("HOME", dir.c_str(), 1);
  // HOME already points into the temporary directory when the store opens, which keeps anything
  // looked up through it away from the user's own data.
  auto db = must(tq::Db::open(dir / "app"), "open");

  // The row follows from i alone. Sixteen neighbours share a timestamp and split over two run ids
  // by i % 3. Row 17 gets 1700000000001 with "local-main", task-1, 817 ms, score 0.5 and status
  // "ok"; row 0 is a gateway row with status "error".
  auto record = [&](int i) {
    tq::db::FusionBenchmarkInput in{
        .run_id = fmt::format("fusion-{}-{}", 1700000000000 + i / 16, i % 3 ? "local-main" : "gateway-glm"),
        .task_id = fmt::format("task-{}", i % 16),
        .mode = "main-only",
        .model = i % 3 ? "local/model" : "glm-5.2",
        .elapsed_ms = 800 + i % 1000,
        .prompt_tokens = 300 + i % 7,
        .completion_tokens = 90,
        .gateway_used = i % 3 == 0,
        .local_mem_gb = 12.5,
        .score = (i % 5) / 4.0,
        .status = i % 11 ? "ok" : "error",
        .split = "dev",
        .capture_run_id = fmt::format("desktop-{:032x}", i),
        .runtime_backend = "vesk",
    };
    must(db->record_fusion_benchmark(in), "insert");
  };
  // Added once, before the sizes are walked, so the number of decisions stays at 100 while the
  // benchmark rows grow. Classes 0 and 2 recommend the gateway, 1 and 3 local.
  for (int i = 0; i < 100; ++i) {
    tq::db::FusionRouteDecisionInput in{.prompt_excerpt = "summarise the routing code",
                                        .recommended_route = i % 2 ? "local" : "gateway",
                                        .reason = "fixed",
                                        .policy_class = fmt::format("class-{}", i % 4)};
    must(db->record_fusion_route_decision(in), "decision");
  }

  std::printf("%-28s %8s %10s %10s %8s %8s\n", "case", "stored", "ours ms", "base ms", "ratio", "target");
  // Carries on from size to size, so the store is topped up rather than rebuilt: 1000 rows, then
  // 9000 more, then 90000 more.
  int stored = 0;
  for (int target_rows : {1000, 10000, 100000}) {
    // The rows are added in one transaction of the store's own connection.
    must(db->conn().conn.exec("BEGIN"), "begin");
    for (; stored < target_rows; ++stored) record(stored);
    // The commit has to come before the timing: the sqlite3 shell is another process and sees only
    // committed rows.
    must(db->conn().conn.exec("COMMIT"), "commit");

    const fs::path packet = dir / "out" / "comparison.json";
    // Figure and reference take turns, round by round, so drift in machine load hits both.
    std::vector<double> exported, shell, read, routes, runs;
    for (int r = 0; r < rounds; ++r) {
      exported.push_back(time_ms([&] {
        must(tq::commands::export_fusion_benchmark_comparison_impl(*db, {.output_path = packet.string()}, false),
             "export");
      }));
      shell.push_back(time_ms([&] { run_shell_json(dir / "app" / "tarnquiver.db", dir / "shell.json"); }));
      // This one series is the base for both summaries, and its limit of 500 matches theirs, so
      // the ratios show what folding the rows adds to reading them.
      read.push_back(time_ms([&] { must(db->list_fusion_benchmarks(500), "read"); }));
      routes.push_back(time_ms([&] { must(tq::commands::fusion_benchmark_summary(*db, 500), "summary"); }));
      runs.push_back(time_ms([&] { must(tq::commands::fusion_benchmark_run_summary(*db, 500), "runs"); }));
    }
    const double e = median(exported), sh = median(shell), rd = median(read), ro = median(routes), ru = median(runs);
    // The target is printed next to the ratio for the reader to compare; a missed one does not
    // change the exit code.
    std::printf("%-28s %8d %10.3f %10.3f %8.2f %8s\n", "comparison export vs shell", stored, e, sh, e / sh, "2.0");
    std::printf("%-28s %8d %10.3f %10.3f %8.2f %8s\n", "route summary vs read", stored, ro, rd, ro / rd, "1.5");
    std::printf("%-28s %8d %10.3f %10.3f %8.2f %8s\n", "run summary vs read", stored, ru, rd, ru / rd, "1.5");
  }
  // With an error_code, remove_all reports a failed cleanup there instead of throwing a filesystem
  // error after the table is printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
