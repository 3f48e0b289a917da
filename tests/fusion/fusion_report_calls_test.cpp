// The listings, summaries and exports as the window, an HTTP client and an MCP client reach
// them: reply forms, limits, statuses and the confinement of outside callers.

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "fusion/report_rows.h"
#include "server/api_server.h"
#include "server/mcp.h"
#include "server/server.h"
#include "support/checked.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::ApiServer;

// Reaches the same benchmark reports by three ways and compares the answers: HTTP requests to
// server_, MCP tools through tool(), and window commands through a dispatcher harness. All three
// read the sixty rows stored in SetUp. HTTP answers have sorted keys, while window answers keep
// the declared field order. HTTP and MCP callers may export only below root(), but the window may
// write elsewhere.
class ReportCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sixty rows are more than the default limit of 50, so a listing without a limit shows the
    // cut. An equal score of 0.5 keeps the averages at 0.5.
    for (int i = 0; i < 60; ++i) {
      auto row = testing::bench_row(fmt::format("fusion-{:02}", i), "main-only", "m", i % 2 == 0, "ok");
      row.score = 0.5;
      testing::store_row(*server_.db(), row);
    }
  }
  // The port is set through a free function, outside the fixture, so it is cleared to keep one
  // test's port from reaching the next.
  void TearDown() override { server::set_bound_port(0); }

  // The coroutine gets its own io_context, and io.run() returns once it has finished. Calling
  // future.get() before that would wait forever, as nothing else drives the context.
  Result<json::Value> tool(std::string_view name, const json::Value& args) {
    asio::io_context io;
    auto future = asio::co_spawn(io, server::call_tool(server::Ctx{server_.app(), "t"}, name, args), asio::use_future);
    io.run();
    auto result = future.get();
    if (!result) return fail(result.error());
    // Writing the result and parsing it again makes the tests look at the JSON a client would
    // receive.
    return json::parse(json::write(*result)).value();
  }
  fs::path root() const { return home_.path() / ".tarnquiver" / "exports"; }

  // Members are built in this order and destroyed in reverse, so the temporary home is there
  // before the server starts and outlasts it.
  testing::TempHome home_;
  ApiServer server_;
};

TEST_F(ReportCalls, HttpListsAndSummariesAnswerSortedWithTheirLimits) {
  auto all = server_.json_of(server_.get("/api/fusion/benchmark-results"));
  EXPECT_EQ(all.size(), 50u);
  EXPECT_EQ(server_.json_of(server_.get("/api/fusion/benchmark-results?limit=3")).size(), 3u);
  // A limit that is not a number is refused here, while the MCP tool falls back to its default.
  EXPECT_EQ(server_.get("/api/fusion/benchmark-results?limit=x").status, 400);

  auto summary = server_.get("/api/fusion/benchmark-summary");
  EXPECT_TRUE(summary.body.starts_with(R"({"executed":60,"groups":[{"avg_completion_tokens":null,)")) << summary.body;
  auto runs = server_.get("/api/fusion/benchmark-run-summary?limit=2");
  auto doc = server_.json_of(runs);
  ASSERT_EQ(doc["runs"].size(), 2u);
  // Runs come newest first: the last one stored was fusion-59.
  EXPECT_EQ(doc["runs"][0]["run_id"], "fusion-59");
  EXPECT_TRUE(runs.body.starts_with(R"({"runs":[{"avg_score":0.5,"best_mode":"main-only",)")) << runs.body;

  {
    // The block ends the use of the connection before the requests below need it. With the table
    // gone, the three reports must answer 502 and name the table.
    auto locked = server_.db()->conn();
    ASSERT_TRUE(locked.conn.exec("DROP TABLE fusion_benchmarks"));
  }
  for (const char* path : {"/api/fusion/benchmark-results", "/api/fusion/benchmark-summary",
                           "/api/fusion/benchmark-run-summary"}) {
    auto failed = server_.get(path);
    EXPECT_EQ(failed.status, 502) << path;
    EXPECT_NE(failed.body.find("fusion_benchmarks"), std::string::npos) << failed.body;
  }
}

TEST_F(ReportCalls, HttpExportsStayInsideTheExportsRoot) {
  // The long name is 250 + 5 = 255 bytes and just fits. Its sibling ends in ".eval-results.jsonl",
  // 19 bytes, so it would be 269; 255 - 19 leaves the 236 given in the message.
  struct Case {
    const char* path;
    json::Value body;
    int status;
    std::string body_text;  // the refusal, when there is one
  } cases[] = {
      {"/api/fusion/benchmark-export", {{"output_path", "../a.json"}}, 502, "output_path may not contain '..'"},
      {"/api/fusion/benchmark-export", {{"output_path", "/tmp/a.json"}}, 502,
       "output_path must stay under " + root().string() + " for API/MCP callers"},
      {"/api/fusion/automationbench-handoff", {{"output_path", "."}}, 502,
       "output_path must name a file inside the exports root"},
      {"/api/fusion/automationbench-handoff", {{"candidates", {"x"}}}, 502, "unknown Fusion benchmark candidate: x"},
      // A name that fits while its eval-results sibling would not is refused before anything is written.
      {"/api/fusion/benchmark-export", {{"output_path", std::string(250, 'n') + ".json"}}, 502,
       "output_path file name is too long for its eval-results file: \"{stem}.eval-results.jsonl\" would be 269 "
       "bytes, over the 255-byte limit for file names; keep the name without its extension to 236 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto answer = server_.post(c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body_text);
  }
  // Even the exports directory is missing, so the refusals came before any of it was created.
  EXPECT_FALSE(fs::exists(root()));

  // A relative path is resolved below the root, and the missing "runs" directory is created. The
  // limit of 4 shows up as four exported result rows.
  auto written = server_.json_of(server_.post("/api/fusion/benchmark-export", {{"output_path", "runs/c.json"}, {"limit", 4}}));
  EXPECT_EQ(written["path"], fs::canonical(root() / "runs/c.json").string());
  EXPECT_EQ(written["packet"]["provenance"]["eval_result_rows"], 4);
  EXPECT_TRUE(fs::exists(root() / "runs/c.eval-results.jsonl"));

  // The handoff builds its callback address from this port, so it has to be set before the
  // request.
  server::set_bound_port(server_.port());
  auto handoff = server_.json_of(server_.post("/api/fusion/automationbench-handoff", json::Value::object()));
  EXPECT_EQ(handoff["packet"]["callback"]["record_result_url"],
            fmt::format("http://127.0.0.1:{}/api/fusion/benchmark-results", server_.port()));
  EXPECT_TRUE(fs::exists(handoff["path"].get<std::string>()));
  // The body is valid JSON, but the text/plain content type alone gets it refused.
  auto plain = http_client::Request::get(server_.url("/api/fusion/benchmark-export"))
                   .with_method("POST")
                   .text_body("{}", "text/plain");
  EXPECT_EQ(server_.send(plain).status, 415);
}

TEST_F(ReportCalls, McpToolsReadTheirLimitAndConfineExports) {
  EXPECT_EQ(tool("fusion_benchmark_results", {{"limit", 5}}).value().size(), 5u);
  // A limit given as a string is not read as a number, so the default of 50 applies. A limit of 0,
  // two lines down, is raised to 1.
  EXPECT_EQ(tool("fusion_benchmark_results", {{"limit", "5"}}).value().size(), 50u);
  EXPECT_EQ(tool("fusion_benchmark_summary", nullptr).value()["rows"], 60);
  EXPECT_EQ(tool("fusion_benchmark_run_summary", {{"limit", 0}}).value()["runs"].size(), 1u);

  // The summary tool accepts null arguments, but the exports read a request object and refuse
  // them. An empty object is enough, as shown further down.
  auto null_args = tool("export_fusion_benchmark_comparison", nullptr);
  ASSERT_FALSE(null_args);
  EXPECT_TRUE(null_args.error().starts_with("invalid Fusion comparison export request: invalid type: null"))
      << null_args.error();
  auto bad_handoff = tool("export_automationbench_handoff", {{"num_examples", -1}});
  ASSERT_FALSE(bad_handoff);
  EXPECT_TRUE(bad_handoff.error().starts_with("invalid AutomationBench handoff request: ")) << bad_handoff.error();
  auto outside = tool("export_fusion_benchmark_comparison", {{"output_path", "/tmp/x.json"}});
  EXPECT_EQ(testing::error_of(outside), "output_path must stay under " + root().string() + " for API/MCP callers");

  auto written = tool("export_fusion_benchmark_comparison", json::Value::object());
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(fs::exists((*written)["path"].get<std::string>()));
  auto handoff = tool("export_automationbench_handoff", {{"domains", {"simple", "crm"}}});
  ASSERT_TRUE(handoff) << handoff.error();
  EXPECT_EQ((*handoff)["packet"]["domains"], json::Value({"simple", "crm"}));
}

TEST_F(ReportCalls, WindowCommandsAnswerInDeclaredOrderAndWriteAnywhere) {
  testing::Harness harness{&dispatcher::global()};
  // The harness has its own app, so it is given the server's store to see the same sixty rows.
  harness.app->manage<Db>(server_.db());
  auto call = [&](const char* name, const char* payload) {
    return harness.reply(harness.call(name, *json::parse(payload)));
  };
  auto listed = call("fusion_benchmark_results", R"({"limit":2})");
  ASSERT_TRUE(listed.first) << listed.second;
  // Row ids start at 1 and the names at 00, so fusion-59 has id 60.
  EXPECT_TRUE(listed.second.starts_with(R"([{"id":60,"run_id":"fusion-59",)")) << listed.second;
  auto summary = call("fusion_benchmark_summary", "{}");
  // schema_version comes first as declared; the HTTP answer to the same report starts with
  // "executed".
  EXPECT_TRUE(summary.second.starts_with(
      R"({"schema_version":"tarnquiver.fusion_benchmark_summary.v1","rows":60,"executed":60,)"))
      << summary.second;
  auto runs = call("fusion_benchmark_run_summary", R"({"limit":1})");
  EXPECT_TRUE(runs.second.starts_with(R"({"schema_version":"tarnquiver.fusion_benchmark_run_summary.v1","runs":[{"run_id":"fusion-59",)"))
      << runs.second;
  // The window refuses a negative limit instead of raising it.
  EXPECT_EQ(call("fusion_benchmark_results", R"({"limit":-1})").first, false);

  // This path lies outside root(), where an HTTP or MCP caller would be turned away.
  const fs::path outside = home_.path() / "elsewhere" / "packet.json";
  auto exported = call("export_fusion_benchmark_comparison",
                       json::write(json::Value{{"request", {{"output_path", outside.string()}}}}).c_str());
  ASSERT_TRUE(exported.first) << exported.second;
  EXPECT_TRUE(exported.second.starts_with(R"({"schema_version":"tarnquiver.fusion_benchmark_comparison_export.v1","path":)"));
  EXPECT_TRUE(fs::exists(outside));
  // The request is given as an array, matched by position, with null for values left out. The 0 in
  // fourth place is num_examples, which is raised to 1.
  auto handoff = call("export_automationbench_handoff", R"({"request":[null,["local-fast"],null,0,null]})");
  ASSERT_TRUE(handoff.first) << handoff.second;
  EXPECT_NE(handoff.second.find(R"("num_examples":1,)"), std::string::npos);
}

}  // namespace
}  // namespace tq
