// The runs as the window, the HTTP API and MCP reach them: one benchmark-run slot across all
// three, its status and cancellation, the conflict status, reply key orders, and a run that
// outlives the server's client limits.
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/http/http_client.h"
#include "core/http/http_server.h"
#include "fusion_fixtures.h"
#include "server/mcp.h"
#include "server/routes.h"
#include "support/checked.h"
#include "support/shell_test_support.h"
#include "support/temp_dir.h"

namespace tq {
namespace {

namespace asio = boost::asio;
// The server's context, the context that tool() hands to MCP calls and the bearer header set in
// send() all use this one value, so the requests here are let in and the tests can look at the
// runs themselves.
const std::string kToken(64, 'a');

// One app state reached by three roads: get() and post() go through a real server on the loopback
// address, tool() calls the MCP entry directly, and window() goes through the harness's
// dispatcher. All three meet in the same store, run slot and scripted turns, which is what lets a
// test start a run on one road and watch it from another.
class FusionApi : public ::testing::Test {
 protected:
  // The shared state is handed to the app before the server starts, so no request can reach a
  // handler that would look for it too early. A failed ASSERT leaves SetUp at once, with server_
  // empty and no threads started, and TearDown has to cope with that.
  void SetUp() override {
    auto db = Db::open(dir_.path() / "data");
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    app()->manage<Db>(db_);
    app()->manage<agent_ops::BenchRuns>(runs_);
    app()->manage<fusion::BenchmarkTurns>(turns_);
    app()->manage<chat::LocalSlots>(std::make_shared<chat::FixedSlots>(
        std::vector<chat::LocalSlot>{testing::fusion_slot(1, "gemma-4-e4b-it")}));
    // Client limits far shorter than any run: none of them may end a request whose handler runs.
    http_server::Limits limits;
    // Each limit is 150 ms, so the 600 ms for which the slot test holds its run is four times any
    // one of them.
    limits.head_timeout = std::chrono::milliseconds(150);
    limits.body_stall_timeout = std::chrono::milliseconds(150);
    limits.idle_timeout = std::chrono::milliseconds(150);
    // Port 0 asks the system for a free port, so parallel test processes do not collide; url()
    // reads the real one back from the server.
    auto started = http_server::Server::start(io_.get_executor(), 0, server::router(server::Ctx{app(), kToken}), limits);
    ASSERT_TRUE(started) << started.error().message;
    server_.emplace(std::move(*started));
    // Two threads drive io_, so one of them can still serve requests while the other is occupied.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The server is stopped first, then the work guard and the context are released so that
  // io_.run() returns on both threads. The joins must happen here: destroying a std::thread that
  // is still joinable ends the process.
  void TearDown() override {
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  shell::AppHandle app() { return harness_.app; }
  // A reply with an error status comes back as an ordinary response, so tests can read a 404 or
  // 409. Only a failed exchange is reported here, and the caller then gets a default response, so
  // its own checks run on instead of reading an absent result.
  http_client::Response send(http_client::Request request) {
    request.bearer(kToken);
    http_client::Settings settings;
    // Far above the server's limits, so the client is not the side that gives up while a run is
    // held, yet a hung handler still ends the test.
    settings.total_timeout = std::chrono::seconds(60);
    auto response = http_client::Client(settings).send(request);
    EXPECT_TRUE(response) << response.error();
    return response ? *response : http_client::Response{};
  }
  std::string url(std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", server_->port(), path); }
  http_client::Response get(std::string_view path) { return send(http_client::Request::get(url(path))); }
  http_client::Response post(std::string_view path, const json::Value& body) {
    return send(http_client::Request::post_json(url(path), body));
  }
  // Runs the coroutine to its end on a private io_context driven by the calling thread, so MCP
  // calls need neither the server nor its threads. Success comes back as JSON text, which lets
  // tests compare key order, and failure as the plain error text. An exception in the coroutine is
  // rethrown by future.get().
  Result<std::string> tool(std::string_view name, const json::Value& args) {
    asio::io_context io;
    auto future = asio::co_spawn(io, server::call_tool(server::Ctx{app(), kToken}, name, args), asio::use_future);
    io.run();
    auto result = future.get();
    if (!result) return fail(result.error());
    return json::write(*result);
  }
  // Answers whether the command succeeded, then its reply as JSON text. An error is therefore a
  // quoted JSON string here, unlike the plain text that tool() gives. The payload must be valid
  // JSON, since the parse result is used unchecked.
  std::pair<bool, std::string> window(std::string name, const std::string& payload) {
    return harness_.reply(harness_.call(std::move(name), *json::parse(payload)));
  }

  testing::Harness harness_{&dispatcher::global()};
  testing::TempDir dir_;
  // The fixture keeps its own pointers to the store, the run slot and the turns, so a test can
  // read stored rows or swap the turn script while the app uses the same objects.
  std::shared_ptr<Db> db_;
  std::shared_ptr<agent_ops::BenchRuns> runs_ = std::make_shared<agent_ops::BenchRuns>();
  std::shared_ptr<testing::ScriptedTurns> turns_ = std::make_shared<testing::ScriptedTurns>();
  // Declared before the guard and the server that use it: members are destroyed in reverse order,
  // so the context outlives both.
  asio::io_context io_;
  // Without this guard io_.run() could return as soon as nothing is queued, and later requests
  // would find no thread to serve them.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<http_server::Server> server_;
  std::vector<std::thread> threads_;
};

TEST_F(FusionApi, OneSlotAcrossWindowHttpAndMcp) {
  EXPECT_EQ(get("/api/fusion/run-active").body, R"({"active":null})");
  auto idle_cancel = post("/api/fusion/run-cancel", json::Value::object());
  // With nothing running there is nothing to cancel: HTTP says so with 404, and MCP with the same
  // text as its error.
  EXPECT_EQ(idle_cancel.status, 404);
  EXPECT_EQ(idle_cancel.body, "no benchmark run in progress");
  EXPECT_EQ(testing::error_of(tool("cancel_fusion_benchmark_run", nullptr)), "no benchmark run in progress");
  EXPECT_EQ(tool("fusion_benchmark_run_status", nullptr).value(), R"({"active":null})");

  testing::TurnGate gate;
  // The script runs inside the run's turn: it reports that the turn has begun, then blocks until
  // the gate opens. That keeps the run in its first row for as long as the test needs.
  turns_->script = [&gate](const testing::TurnCall& call, std::size_t) -> Result<chat::BenchmarkChatResult> {
    gate.mark_entered();
    gate.wait();
    return testing::ScriptedTurns::answer(call);
  };
  // The post blocks until the run is over, so it is sent from another thread and its answer is
  // collected at the end.
  auto held = std::async(std::launch::async, [this] {
    return post("/api/fusion/run", {{"run_id", "held"}, {"suite", "local-fusion-smoke"}, {"dry_run", false}});
  });
  // However this test ends, the held run is let go, so the wait on its answer ends too.
  struct Release {
    testing::TurnGate& gate;
    // Locals are destroyed in reverse order. The gate is opened first, then the future from
    // std::async waits in its destructor for the post to return, and the gate itself, which the
    // script refers to, goes last.
    ~Release() { gate.open(); }
  } release{gate};
  // Once a turn has been entered the run surely holds the slot. Without this wait the checks below
  // could come before the claim and find the slot free.
  ASSERT_TRUE(gate.wait_entered());
  // Past every client limit of this server while the run's handler is still busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));

  const std::string active = get("/api/fusion/run-active").body;
  // Only the start of the body is compared, because the value of started_at differs from run to
  // run.
  EXPECT_TRUE(active.starts_with(R"({"active":{"cancel_requested":false,"run_id":"held","started_at":")")) << active;
  const std::string busy = "benchmark run already in progress: held";
  // Single runs and matrix runs compete for the same slot, so both are refused, and the refusal
  // names the run that holds it.
  for (auto path : {"/api/fusion/run", "/api/fusion/run-matrix"}) {
    auto second = post(path, json::Value::object());
    EXPECT_EQ(second.status, 409) << path;
    EXPECT_EQ(second.body, busy);
  }
  EXPECT_EQ(testing::error_of(tool("run_fusion_benchmark", json::Value::object())), busy);
  EXPECT_EQ(testing::error_of(tool("run_fusion_benchmark_matrix", json::Value::object())), busy);
  EXPECT_EQ(window("run_fusion_benchmark", R"({"request":{}})"), std::pair(false, testing::json_string(busy)));

  // Cancelling twice names the same run; the flag stays set.
  for (int i = 0; i < 2; ++i) {
    auto cancel = post("/api/fusion/run-cancel", json::Value::object());
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(cancel.body, R"({"cancelled_run_id":"held","ok":true})");
  }
  // A third cancel, now by MCP, still succeeds and names the run that was started over HTTP.
  EXPECT_EQ(tool("cancel_fusion_benchmark_run", nullptr).value(), R"({"cancelled_run_id":"held","ok":true})");
  EXPECT_NE(tool("fusion_benchmark_run_status", nullptr).value().find(R"("cancel_requested":true)"),
            std::string::npos);

  gate.open();
  auto ended = held.get();
  // The answer arrives although the handler outlasted every server limit, and a cancelled run is
  // reported as a failure, not as a short result.
  EXPECT_EQ(ended.status, 400);
  EXPECT_EQ(ended.body, "benchmark run cancelled: held");
  // The suite plans two rows. The first was in progress at the cancel and is stored; the second
  // never starts, which leaves one.
  EXPECT_EQ(db_->list_fusion_benchmarks(10)->size(), 1u);
  EXPECT_EQ(get("/api/fusion/run-active").body, R"({"active":null})");
}

TEST_F(FusionApi, RepliesAndRefusals) {
  // The phrase of the slot's refusal anywhere but at the start is no conflict.
  auto odd = post("/api/fusion/run", {{"candidate", "benchmark run already in progress"}});
  // The conflict status depends on how the message begins, so a candidate name that merely
  // contains the phrase stays an ordinary 400.
  EXPECT_EQ(odd.status, 400);
  EXPECT_EQ(odd.body, "unknown Fusion benchmark candidate: benchmark run already in progress");

  // The request leaves dry_run out and the reply shows true: a run executes turns only when asked
  // to.
  auto dry = post("/api/fusion/run", {{"run_id", "d"}, {"suite", "local-fusion-smoke"}});
  EXPECT_EQ(dry.status, 200);
  EXPECT_TRUE(dry.body.starts_with(R"({"dry_run":true,"recorded_skips":0,"rows":[{"expected_signal":)")) << dry.body;
  // An empty candidate list is taken literally and plans nothing, rather than standing for all
  // candidates. The suite was left out and comes back as full-matrix.
  auto matrix = post("/api/fusion/run-matrix", {{"run_id", "m"}, {"candidates", json::Value::array()}});
  EXPECT_EQ(matrix.body, R"({"candidates":[],"dry_run":true,"recorded_skips":0,"rows":0,"run_id":"m",)"
                         R"("schema_version":"tarnquiver.fusion_benchmark_matrix_run.v1","suite":"full-matrix"})");
  EXPECT_TRUE(get("/api/fusion/benchmark-matrix").body.starts_with(R"({"candidates":[{"description":)"));
  EXPECT_TRUE(tool("fusion_benchmark_matrix", nullptr)->starts_with(R"({"candidates":[{"description":)"));
  auto window_matrix = window("fusion_benchmark_matrix", "{}");
  // The window's reply keeps the declared key order, with schema_version first, while HTTP and MCP
  // above give sorted keys, with candidates first.
  EXPECT_TRUE(window_matrix.second.starts_with(R"({"schema_version":"tarnquiver.fusion_benchmark_matrix.v1",)"));

  EXPECT_TRUE(testing::error_of(tool("run_fusion_benchmark", nullptr)).starts_with("invalid Fusion benchmark request: "));
  EXPECT_TRUE(testing::error_of(tool("run_fusion_benchmark_matrix", json::Value::array({1})))
                  .starts_with("invalid Fusion benchmark matrix request: "));

  // Recording: HTTP, MCP and the window store one row each; a refused row is 400 as text.
  const json::Value row = {{"run_id", "ext"}, {"task_id", "t"}, {"mode", "automationbench"}, {"model", "m"}};
  // The same row goes in by all three roads. HTTP and MCP acknowledge it with an object, while the
  // window command replies null.
  auto recorded = post("/api/fusion/benchmark-results", row);
  EXPECT_EQ(recorded.status, 200);
  EXPECT_EQ(recorded.body, R"({"ok":true})");
  EXPECT_EQ(tool("record_fusion_benchmark", row).value(), R"({"ok":true})");
  EXPECT_EQ(window("record_fusion_benchmark", R"({"result":)" + json::write(row) + "}"), std::pair(true, std::string("null")));
  auto refused = post("/api/fusion/benchmark-results", {{"run_id", "ext"}, {"task_id", "t"}, {"mode", "x"}, {"model", "m"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "unknown Fusion benchmark mode: x");
  EXPECT_EQ(testing::error_of(tool("record_fusion_benchmark", json::Value::object())),
            "invalid Fusion benchmark result: missing field `run_id`");
  // Three equal rows stay three rows, since recording does not merge repeats. The two refused rows
  // and the dry runs above added nothing.
  EXPECT_EQ(db_->list_fusion_benchmarks(10)->size(), 3u);
}

// A matrix whose executed rows were none of them answered fails as a single run does, on every
// road, naming the candidates that answered nothing; one answered row anywhere is a result.
TEST_F(FusionApi, AMatrixWithNoAnsweredRowFails) {
  // local-main is listed twice on purpose: it runs twice, yet the failure text names it once.
  const auto request = [](const std::string& run_id) {
    return json::Value{{"run_id", run_id},
                       {"suite", "local-fusion-smoke"},
                       {"candidates", {"local-main", "local-fast", "local-main"}},
                       {"dry_run", false}};
  };
  const std::string unreachable = "gateway unreachable: connection refused";
  // Candidates appear in the order they were first requested, each with the task and error of its
  // first unanswered row.
  const auto failed = [&](const std::string& run_id) {
    return fmt::format(
        "benchmark run {0} failed: no row was answered; candidates that answered nothing: local-main (first: "
        "repo-search-summary: {1}); local-fast (first: repo-search-summary: {1})",
        run_id, unreachable);
  };
  struct Case {
    const char* label;
    std::function<bool(const testing::TurnCall&)> answers;
    bool fails;
  };
  // The scripts recognise a candidate by its name inside the session id. In the second case only
  // local-fast answers, one of three candidate runs, and that is enough for the matrix to succeed.
  const Case cases[] = {
      {"no row answered", [](const testing::TurnCall&) { return false; }, true},
      {"one candidate answered",
       [](const testing::TurnCall& call) { return call.session_id.find("local-fast") != std::string::npos; }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Replaced on every pass because it refers to that pass's case. The three requests below each
    // finish before the pass ends, so the reference stays valid while turns run.
    turns_->script = [&](const testing::TurnCall& call, std::size_t) -> Result<chat::BenchmarkChatResult> {
      if (c.answers(call)) return testing::ScriptedTurns::answer(call);
      return fail(unreachable);
    };
    // The counter moves once per pass and the prefix tells the roads apart, so all six runs have
    // different ids and each error can be matched to its own run.
    const std::string http_id = fmt::format("http-{}", ++n);
    auto http = post("/api/fusion/run-matrix", request(http_id));
    EXPECT_EQ(http.status, c.fails ? 400 : 200) << http.body;
    if (c.fails) EXPECT_EQ(http.body, failed(http_id));

    const std::string mcp_id = fmt::format("mcp-{}", n);
    auto mcp = tool("run_fusion_benchmark_matrix", request(mcp_id));
    EXPECT_EQ(!mcp, c.fails);
    if (c.fails) EXPECT_EQ(testing::error_of(mcp), failed(mcp_id));

    const std::string window_id = fmt::format("window-{}", n);
    // Records pile up over the passes. The count taken beforehand proves that the last record
    // belongs to this call and not to an earlier one.
    const std::size_t before = harness_.page->channel_records().size();
    auto reply = window("run_fusion_benchmark_matrix_live",
                        json::write(json::Value{{"request", request(window_id)}, {"onEvent", {{"__tq_channel", 4}}}}));
    EXPECT_EQ(reply.first, !c.fails) << reply.second;
    const auto records = harness_.page->channel_records();
    ASSERT_GT(records.size(), before);
    const json::Value last = json::parse(records.back().json).value();
    // The closing event agrees with the reply: a failure sends an Error event with the same text,
    // and a success sends RunFinished.
    if (c.fails) {
      EXPECT_EQ(reply.second, json::write(json::Value(failed(window_id))));
      EXPECT_EQ(testing::member(last, "type"), "Error");
      EXPECT_EQ(testing::member(last, "message"), failed(window_id));
    } else {
      EXPECT_EQ(testing::member(last, "type"), "RunFinished");
    }
  }
  // Every executed row stays stored, answered or not: 3 roads, 2 cases, 3 candidate runs of 2 rows.
  EXPECT_EQ(db_->list_fusion_benchmarks(500)->size(), 36u);
  EXPECT_EQ(get("/api/fusion/run-active").body, R"({"active":null})");
}

TEST_F(FusionApi, TheLiveMatrixCommandStreamsOnItsChannel) {
  auto id = harness_.call("run_fusion_benchmark_matrix_live",
                          *json::parse(R"({"request":{"run_id":"w","candidates":["local-main"],)"
                                       R"("suite":"local-fusion-smoke"},"onEvent":{"__tq_channel":3}})"));
  // The reply carries the finished run, so it is taken before the records are counted.
  auto reply = harness_.reply(id);
  ASSERT_TRUE(reply.first) << reply.second;
  EXPECT_TRUE(reply.second.starts_with(R"({"schema_version":"tarnquiver.fusion_benchmark_matrix_run.v1","run_id":"w",)"));
  const auto records = harness_.page->channel_records();
  ASSERT_EQ(records.size(), 8u);
  EXPECT_TRUE(records.front().json.starts_with(R"({"type":"RunStarted","run_id":"w",)"));
  EXPECT_TRUE(records.back().json.starts_with(R"({"type":"RunFinished","run_id":"w",)"));
}

}  // namespace
}  // namespace tq
