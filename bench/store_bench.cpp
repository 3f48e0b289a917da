// Store throughput: inserts and list reads of chat runs and sidekick events through Db, side by
// side with the same statements run by the sqlite3 shell from a generated script, on files with
// the same schema and pragmas. Prints one table; the target is our per-row cost within 1.5x.
//
//   bench_store_bench [rows]        (default 10000)

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/db.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `sqlite3 <db>` with the script on standard input and its output discarded.
double run_shell(const std::filesystem::path& db, const std::filesystem::path& script) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string program = "sqlite3";
  std::string file = db.string();
  std::vector<char*> argv = {program.data(), file.data(), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start sqlite3\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double elapsed = ms_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sqlite3 failed on %s\n", script.c_str());
    std::exit(1);
  }
  return elapsed;
}

std::string sql_text(std::string_view text) { return fmt::format("'{}'", text); }

tq::db::ChatRunInput chat_run(int i) {
  tq::db::ChatRunInput in;
  in.run_id = fmt::format("desktop-{:032x}", i);
  in.runtime_backend = "vesk";
  in.session_id = fmt::format("session-{}", i % 50);
  in.route = "cloud";
  in.model = "gateway/model";
  in.elapsed_ms = 1200 + i;
  in.prompt_tokens = 300;
  in.completion_tokens = 90;
  in.tool_calls = 1;
  in.local_mem_gb = 12.5;
  in.status = "ok";
  return in;
}

constexpr std::string_view kChatRunSelect =
    "SELECT id, session_id, route, model, elapsed_ms, prompt_tokens, completion_tokens, run_id, "
    "runtime_backend, app_version, runtime_version, tool_calls, sidekick_spawned, gateway_used, "
    "compacted, compaction_reason, context_tokens_before, local_mem_gb, gateway_available, "
    "gateway_avoided, status, error, run_at FROM chat_runs ORDER BY id DESC LIMIT 500;\n";
constexpr std::string_view kEventSelect =
    "SELECT id, session_id, mode, stage, detail, created_at FROM sidekick_events ORDER BY id DESC "
    "LIMIT 100;\n";

struct Row {
  std::string name;
  int rows;
  double ours_ms;
  double shell_ms;  // less the shell's own start-up
};

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tq-store-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path root = tmpl;

  auto ours = tq::Db::open(root / "ours");
  auto theirs = tq::Db::open(root / "shell");  // the same schema for the shell's file
  if (!ours || !theirs) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  theirs->reset();
  const auto shell_db = root / "shell" / "tarnquiver.db";
  tq::Db& db = **ours;
  std::vector<Row> table;

  // The shell's start-up and open, measured on an almost empty script and taken off each of its
  // runs, so both columns count the statements alone.
  {
    std::ofstream(root / "noop.sql") << "SELECT 1;\n";
  }
  double startup_ms = 1e9;
  for (int i = 0; i < 5; ++i) startup_ms = std::min(startup_ms, run_shell(shell_db, root / "noop.sql"));
  auto shell = [&](const char* script) { return run_shell(shell_db, root / script) - startup_ms; };

  // Inserts: one autocommit statement per row on both sides.
  {
    auto start = Clock::now();
    for (int i = 0; i < rows; ++i) {
      if (!db.record_chat_run(chat_run(i))) return 1;
    }
    double ours_ms = ms_since(start);
    std::ofstream sql(root / "chat_runs.sql");
    sql << "PRAGMA busy_timeout=5000;\n";
    for (int i = 0; i < rows; ++i) {
      auto in = chat_run(i);
      sql << fmt::format(
          "INSERT INTO chat_runs ( run_id, runtime_backend, app_version, runtime_version, "
          "session_id, route, model, elapsed_ms, prompt_tokens, completion_tokens, tool_calls, "
          "sidekick_spawned, gateway_used, compacted, compaction_reason, context_tokens_before, "
          "local_mem_gb, gateway_available, gateway_avoided, status, error, run_at ) VALUES ({}, "
          "{}, '0.3.44', '0.3.44', {}, {}, {}, {}, {}, {}, {}, 0, 0, 0, NULL, NULL, 12.5, 0, 0, "
          "{}, NULL, {});\n",
          sql_text(in.run_id), sql_text(in.runtime_backend), sql_text(in.session_id), sql_text(in.route),
          sql_text(in.model), *in.elapsed_ms, *in.prompt_tokens, *in.completion_tokens, in.tool_calls,
          sql_text(in.status), sql_text(tq::db::now_iso()));
    }
    sql.close();
    table.push_back({"chat_runs insert", rows, ours_ms, shell("chat_runs.sql")});
  }
  {
    auto start = Clock::now();
    for (int i = 0; i < rows; ++i) {
      if (!db.record_sidekick_event(fmt::format("session-{}", i % 50), "assist", "progress",
                                    fmt::format("step {}", i))) {
        return 1;
      }
    }
    double ours_ms = ms_since(start);
    std::ofstream sql(root / "events.sql");
    sql << "PRAGMA busy_timeout=5000;\n";
    for (int i = 0; i < rows; ++i) {
      sql << fmt::format(
          "INSERT INTO sidekick_events (session_id, mode, stage, detail, created_at) VALUES "
          "('session-{}', 'assist', 'progress', 'step {}', {});\n",
          i % 50, i, sql_text(tq::db::now_iso()));
    }
    sql.close();
    table.push_back({"sidekick_events insert", rows, ours_ms, shell("events.sql")});
  }

  // List reads: whole lists at their maximum until `rows` rows have been read. Both files start
  // from a checkpointed WAL, as the shell's file does after its process closed it.
  if (!db.conn().conn.exec("PRAGMA wal_checkpoint(TRUNCATE)")) return 1;
  {
    const int calls = rows / 500;
    auto start = Clock::now();
    std::size_t seen = 0;
    for (int i = 0; i < calls; ++i) seen += db.list_chat_runs(500)->size();
    double ours_ms = ms_since(start);
    std::ofstream sql(root / "chat_runs_read.sql");
    for (int i = 0; i < calls; ++i) sql << kChatRunSelect;
    sql.close();
    table.push_back({"chat_runs list (500/call)", static_cast<int>(seen), ours_ms,
                     shell("chat_runs_read.sql")});
  }
  {
    const int calls = rows / 100;
    auto start = Clock::now();
    std::size_t seen = 0;
    for (int i = 0; i < calls; ++i) seen += db.list_sidekick_events(100)->size();
    double ours_ms = ms_since(start);
    std::ofstream sql(root / "events_read.sql");
    for (int i = 0; i < calls; ++i) sql << kEventSelect;
    sql.close();
    table.push_back({"sidekick_events list (100/call)", static_cast<int>(seen), ours_ms,
                     shell("events_read.sql")});
  }

  std::printf("sqlite3 shell start-up (taken off its times): %.1f ms\n", startup_ms);
  std::printf("%-34s %7s %11s %11s %12s %12s %7s\n", "operation", "rows", "ours ms", "sqlite3 ms",
              "ours us/row", "shell us/row", "ratio");
  for (const auto& r : table) {
    std::printf("%-34s %7d %11.1f %11.1f %12.2f %12.2f %7.2f\n", r.name.c_str(), r.rows, r.ours_ms,
                r.shell_ms, 1000 * r.ours_ms / r.rows, 1000 * r.shell_ms / r.rows,
                r.ours_ms / r.shell_ms);
  }
  std::filesystem::remove_all(root);
  return 0;
}
