// The Traces view in the real window: the trace tool's stand-ins on the search path, fixture
// explore databases, and a warm slot for the scan; an outside agent's focus moves the view.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include "core/json/json.h"
#include "window_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace gui_fixture;

void make_db(const fs::path& path, const char* sql) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  const std::string why = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

// Waits for `file`, then asks the running application's API, as an outside agent would, to
// show the explore pane's tasks. The exit status of the request, or -1 when the application
// ended before the file came.
int focus_tasks_when(const fs::path& file, const fs::path& discovery, const std::atomic<bool>& app_ended) {
  while (!fs::exists(file)) {
    if (app_ended.load()) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  process::Command node(TQ_NODE);
  node.arg("-e")
      .arg("const d = JSON.parse(require('node:fs').readFileSync(process.argv[1], 'utf8'));"
           "fetch(d.base_url + '/api/ui/focus', {method: 'POST', headers: {'content-type': 'application/json',"
           " authorization: 'Bearer ' + d.token}, body: JSON.stringify({pane: 'explore', view: 'tasks'})})"
           ".then((r) => { process.exitCode = r.ok ? 0 : 3; }, () => { process.exitCode = 2; });")
      .arg(discovery.string());
  process::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto ran = process::run(node, opts);
  return ran && !ran->timed_out ? ran->status.code : 4;
}

TEST(AppWindowTraces, OpensATraceQueriesScansAndFollowsAnAgentsFocus) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const std::string model_id = install_slot_model(home.path, R"({"reply":["ok"]})");
  RuntimeReaper reaper{home.path / ".tarnquiver/runtime/conversation/runtime.json"};

  // The trace tool and its MCP server, found on the search path; the server answers each tool
  // with its own fixture, so the listing and the opened trace differ.
  const fs::path bin = home.path / "tool-bin";
  fs::create_directories(bin);
  for (const char* tool : {"scarvane", "scarvane-mcp"}) fs::create_symlink(fs::path(TQ_FAKES_DIR) / tool, bin / tool);
  const fs::path answers = home.path / "mcp-answers.json";
  write_text(answers, R"({"list_sessions":{"sessions":[{"id":"sess-7","title":"Flaky build","messages":4}]},)"
                      R"("open":{"id":"sess-7","transcript":[{"role":"user","text":"Why does the build flake?"}]}})");

  // Two explore databases exist already; the scan stage of the tool's stand-in brings the third.
  const fs::path explore = home.path / ".tarnquiver/explore";
  make_db(explore / "commits.sqlite",
          "CREATE TABLE commits(sha TEXT, message TEXT);"
          "INSERT INTO commits VALUES ('a1f3', 'Pin the cache key'), ('b2e4', 'Retry the fetch');");
  make_db(explore / "langs.sqlite", "CREATE TABLE langs(name TEXT); INSERT INTO langs VALUES ('C++');");
  const fs::path fixtures = home.path / "explore-fixtures";
  make_db(fixtures / "scan/scan.sqlite",
          "CREATE TABLE session_scan(session_id TEXT, verdict TEXT);"
          "INSERT INTO session_scan VALUES ('sess-7', 'flaky'), ('sess-8', 'fine'), ('sess-9', 'fine');");
  const fs::path stages = home.path / "explore-stages.jsonl";

  const fs::path before_focus = home.path / "before-focus.png";
  const auto shot = [&](const char* name) { return (home.path / name).string(); };
  // The scan reads with the local model that is serving.
  json::Value steps = after_warm_slot(model_id, json::Value::array({
      // A trace from the listing, opened through its id link.
      {{"show", "#/traces"}, {"settle_ms", 0}},
      {{"click", "sess-7"}, {"within", "Traces"}, {"timeout_ms", 60000}},
      {{"wait_text", "Why does the build flake?"}, {"within", "Trace"}, {"timeout_ms", 60000}},
      {{"snapshot", shot("trace.png")}},
      // A parameterised query on a fixture database, as a table.
      {{"click", "Query"}},
      {{"select", "Database"}, {"value", "commits"}},
      {{"fill", "SQL"}, {"text", "SELECT sha, message FROM commits WHERE sha = ?"}},
      {{"fill", "Parameters, one per line"}, {"text", "b2e4"}},
      {{"click", "Run query"}},
      {{"wait_text", "Retry the fetch"}, {"within", "Query rows"}, {"timeout_ms", 60000}},
      {{"snapshot", shot("query.png")}},
      // The scan runs its four stages to the end and its tables appear.
      {{"click", "Tasks"}},
      {{"wait_text", "0 sessions scanned so far."}, {"timeout_ms", 60000}},
      {{"click", "Start scan"}},
      {{"wait_text", "3 sessions scanned so far."}, {"timeout_ms", 90000}},
      {{"wait_text", "session_scan"}, {"within", "Scan tables"}, {"timeout_ms", 60000}},
      {{"snapshot", shot("scan.png")}},
      // Away from the tasks, an agent's "server-focus" brings them back.
      {{"click", "Timeline"}},
      {{"wait_text", "Recent traces"}},
      {{"snapshot", before_focus.string()}},
      {{"wait_text", "session_scan"}, {"within", "Scan tables"}, {"timeout_ms", 60000}},
  }));

  std::atomic<bool> app_ended{false};
  auto focus = std::async(std::launch::async, [&] {
    return focus_tasks_when(before_focus, home.path / ".tarnquiver/desktop-api.json", app_ended);
  });
  const fs::path snapshot = home.path / "focused.png";
  auto run = run_app(x, home.path, json::write(steps), snapshot,
                     slot_run_env(std::string(TQ_FAKES_DIR) + "/tarnquiver",
                                  {{"PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
                      {"FAKE_MCP_MODE", "answers"},
                      {"FAKE_MCP_ANSWERS", answers.string()},
                      {"FAKE_EXPLORE_FIXTURES", fixtures.string()},
                      {"FAKE_EXPLORE_LOG", stages.string()},
                      // Long enough for the view to poll the running scan at least once.
                      {"FAKE_EXPLORE_SCAN_SLEEP_MS", "3000"}}),
                     std::chrono::seconds(300));
  app_ended.store(true);
  const int focused = focus.get();
  ASSERT_TRUE(run.has_value()) << run.error();
  const process::Output& out = *run;
  const std::string& log = out.err;
  expect_probe_done(out);
  EXPECT_EQ(focused, 0) << log;

  // The scan ran the four stages in order against the warm slot's loopback address.
  std::vector<std::string> ran;
  for (const auto& line : lines_with(read_file(stages), "")) {
    auto v = json::parse(line);
    if (!v) continue;
    ran.push_back((*v)["argv"][1].get<std::string>());
    if (ran.back() == "scan") {
      EXPECT_NE(json::write((*v)["argv"]).find(R"("--llm-url","http://127.0.0.1:)"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"scan", "cluster", "languages", "commits"})) << log;
  // The focus arrived as the event the view follows.
  EXPECT_NE(log.find(R"(tarnquiver probe: event server-focus )"), std::string::npos) << log;

  expect_page_snapshot(home.path / "trace.png", log, "gui-traces-trace.png");
  expect_page_snapshot(home.path / "query.png", log, "gui-traces-query.png");
  expect_page_snapshot(home.path / "scan.png", log, "gui-traces-scan.png");
  expect_page_snapshot(snapshot, log, "gui-traces-focused.png");
}

// The trace tool's stand-ins found on the search path under `home`, the MCP server answering
// every tool call with `reply`.
EnvChanges trace_tool_replying(const fs::path& home, const std::string& reply) {
  const fs::path bin = home / "tool-bin";
  fs::create_directories(bin);
  for (const char* tool : {"scarvane", "scarvane-mcp"}) fs::create_symlink(fs::path(TQ_FAKES_DIR) / tool, bin / tool);
  return {{"PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
          {"FAKE_MCP_MODE", "reply"},
          {"FAKE_MCP_REPLY", reply}};
}

// The trace tool installed and stopped, and its MCP server answering every call with an error
// that says nothing matched: the view says so in words, in terms of what was asked, with the
// step a stopped tool needs, and never calls an installed tool "not installed". (The tool counts
// as running when its monitor port, 8080, answers.)
TEST(AppWindowTraces, ASearchThatMatchesNothingOnAStoppedToolIsSaidInWords) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const std::string no_match =
      R"json({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"no session matches: {\"n_hits\":20,\"query\":\"refund\"} (session not found)"}})json";
  json::Value steps = json::Value::array({
      {{"show", "#/traces"}, {"settle_ms", 0}},
      {{"wait_text", "Stopped"}, {"timeout_ms", 60000}},
      {{"wait_text", "The trace tool holds no sessions from the last 60 days."}, {"timeout_ms", 60000}},
      {{"fill", "Search traces"}, {"text", "refund"}},
      {{"click", "Search"}},
      {{"wait_text", "No session matches “refund”."}, {"timeout_ms", 60000}},
      {{"wait_text", "The trace tool is installed but stopped: press Start under Trace tool above, then try again."}},
      {{"snapshot", (home.path / "search.png").string()}},
      absent("is not installed on this machine"),
  });
  auto run = run_app(x, home.path, json::write(steps), home.path / "end.png", trace_tool_replying(home.path, no_match));
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_only_absence_failed(*run, 9, "is not installed on this machine");
  expect_page_snapshot(home.path / "search.png", run->err, "gui-traces-search-stopped.png");
}

// A trace tool without its store answers with a failure that names its own next step: the view
// says it as a failure, that step in the headline, never as a search that found nothing.
TEST(AppWindowTraces, AToolWithoutItsStoreIsAFailureWithItsOwnStep) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const std::string no_store =
      R"json({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"no traces database found at /srv/traces; run scarvane init first"}})json";
  json::Value steps = json::Value::array({
      {{"show", "#/traces"}, {"settle_ms", 0}},
      {{"wait_text", "The trace tool could not list recent sessions: no traces database found at /srv/traces; run scarvane init first."},
       {"timeout_ms", 60000}},
      {{"fill", "Search traces"}, {"text", "refund"}},
      {{"click", "Search"}},
      {{"wait_text", "The trace tool could not search for \u201crefund\u201d: no traces database found at /srv/traces; run scarvane init first."},
       {"timeout_ms", 60000}},
      {{"snapshot", (home.path / "no-store.png").string()}},
      absent("No session matches"),
  });
  auto run = run_app(x, home.path, json::write(steps), home.path / "end.png", trace_tool_replying(home.path, no_store));
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_only_absence_failed(*run, 7, "No session matches");
  expect_page_snapshot(home.path / "no-store.png", run->err, "gui-traces-no-store.png");
}

// When the first explore worker reading below `explore` was first and last seen running, watched
// from outside until `app_ended`.
struct WorkerSeen {
  std::optional<std::chrono::steady_clock::time_point> first, last;
};
WorkerSeen watch_first_worker(const fs::path& explore, const std::atomic<bool>& app_ended) {
  WorkerSeen seen;
  std::string pid;
  while (!app_ended.load()) {
    bool running = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (!pid.empty() && name != pid) continue;
      std::ifstream in(entry.path() / "cmdline");
      const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find("tarnquiver-explore-query") != std::string::npos &&
          cmdline.find(explore.string()) != std::string::npos) {
        running = true;
        pid = name;
        break;
      }
    }
    if (running) {
      const auto now = std::chrono::steady_clock::now();
      if (!seen.first) seen.first = now;
      seen.last = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seen;
}

// An endless statement sent from the window runs while its page is there and ends when the page
// is reloaded, its place free for the new page's query; the window stays open seconds after.
TEST(AppWindowTraces, AnEndlessQueryEndsWhenItsPageIsReloaded) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());
  TempDir home;
  const fs::path explore = home.path / ".tarnquiver/explore";
  make_db(explore / "commits.sqlite",
          "CREATE TABLE commits(sha TEXT, message TEXT); INSERT INTO commits VALUES ('a1f3', 'Pin the cache key');");
  const json::Value query_commits[] = {
      {{"show", "#/traces"}, {"settle_ms", 0}},
      {{"click", "Query"}, {"timeout_ms", 60000}},
      {{"select", "Database"}, {"value", "commits"}},
  };
  json::Value steps = json::Value::array();
  for (const auto& step : query_commits) steps.push_back(step);
  steps.push_back({{"fill", "SQL"},
                   {"text", "SELECT count(*) AS n FROM (WITH RECURSIVE c(x) AS (SELECT 1 FROM commits UNION ALL "
                            "SELECT x + 1 FROM c) SELECT x FROM c)"}});
  steps.push_back({{"click", "Run query"}});
  steps.push_back({{"show", "#/traces"}, {"settle_ms", 3000}});
  steps.push_back({{"reload", true}, {"settle_ms", 3000}});
  for (const auto& step : query_commits) steps.push_back(step);
  steps.push_back({{"fill", "SQL"}, {"text", "SELECT message FROM commits"}});
  steps.push_back({{"click", "Run query"}});
  steps.push_back({{"wait_text", "Pin the cache key"}, {"within", "Query rows"}, {"timeout_ms", 60000}});
  steps.push_back({{"show", "#/traces"}, {"settle_ms", 3000}});

  std::atomic<bool> app_ended{false};
  auto worker = std::async(std::launch::async, [&] { return watch_first_worker(explore, app_ended); });
  auto run = run_app(x, home.path, json::write(steps), home.path / "end.png");
  const auto ended = std::chrono::steady_clock::now();
  app_ended = true;
  const WorkerSeen seen = worker.get();
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_probe_done(*run);
  ASSERT_TRUE(seen.first && seen.last) << "no worker ran the statement";
  using seconds = std::chrono::duration<double>;
  EXPECT_GT(seconds(*seen.last - *seen.first).count(), 2.5) << "the statement ended while its page was there";
  EXPECT_GT(seconds(ended - *seen.last).count(), 3.0) << "the worker outlived its page";
}

}  // namespace
}  // namespace tq
