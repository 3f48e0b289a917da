// Floods of one kind of work against the command-line tool, through the routes and MCP tools an
// agent uses, while unrelated calls must still answer within a second or two: compiles of one
// workload, compiles of many workloads, and listings of the classifier registry. The scripted
// tool holds the flooding calls for as long as a file exists; refused callers say "busy".
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat/chat_fixtures.h"
#include "classifiers/classifier_records.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/tasks.h"
#include "runtime/runtime_cli.h"
#include "server/api_server.h"
#include "shell/tool_calls.h"
#include "support/fake_service.h"
#include "support/wait_until.h"
#include "training/custom_compile.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kRuntimeToken(64, '7');

template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = 30s) {
  return testing::wait_until(std::move(done), limit);
}

// What the flood's callers were answered, by kind of answer.
struct Tally {
  std::mutex tally_mutex;  // guards every field
  int answered = 0, busy = 0, other = 0;
  std::string other_example;
  void add(const http_client::Response& r, const std::function<bool(const http_client::Response&)>& is_busy) {
    std::lock_guard lock(tally_mutex);
    ++answered;
    if (is_busy(r)) {
      ++busy;
    } else {
      ++other;
      other_example = fmt::format("{} {}", r.status, r.body);
    }
  }
  int busy_count() {
    std::lock_guard lock(tally_mutex);
    return busy;
  }
};

class ToolAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.db()->setting_set("server_token", testing::kServerToken));
    hold = cli.file("hold", "");
    auto fake = testing::FakeService::start("conversation_runtime.mjs", {.args = {"--token", kRuntimeToken}});
    ASSERT_TRUE(fake) << fake.error();
    runtime.emplace(std::move(*fake));
    cli.status("status", testing::ready_status(cli.file("tool-token", testing::kServerToken),
                                               cli.file("runtime-token", kRuntimeToken), runtime->base_url()));
    cli.home().env().unset("ANTHROPIC_API_KEY");
    server.app()->manage<chat::LocalSlots>(slots);
    slots->set({testing::running_slot(1, testing::model_dir(models.path(), "gemma-4-e2b-it", std::nullopt), 8089)});
    auto config = http_client::Request::post_json(runtime->base_url() + "/__config", json::Value{{"scenario", "ok"}})
                      .with_method("PUT");
    ASSERT_TRUE(http_client::Client().send(config));

    // One ready classifier and its prediction.
    const fs::path manifest = testing::write_run_record(cli.home().root() / "run", testing::completed_run_record());
    cli.answer("capture-import list-classification-runs --limit 1000 --json",
               {{"out", json::write(json::Value::array({testing::completed_summary(manifest.string())}))}});
    cli.answer("capture-import predict-classification --run-manifest " + manifest.string() + " --text-stdin --json",
               {{"out", json::write(prediction)}});
  }
  void TearDown() override {
    // Every held call answers, and every caller has its answer, before the fixture goes.
    fs::remove(hold);
    for (auto& t : callers) t.join();
  }

  // A registered workload whose table inspection the tool holds while `hold` exists.
  json::Value held_compile(const std::string& name) {
    const fs::path root = cli.home().root() / "workloads" / name;
    fs::create_directories(root);
    testing::write_file(root / "workload-card.json", "{}");
    testing::write_file(root / "tickets.csv", "a,b\n1,2\n");
    EXPECT_TRUE(server.db()->save_training_thread(name, name, root.string(), "{}", "{}", "active"));
    const fs::path real = fs::canonical(root);
    cli.answer(fmt::format("capture-import inspect-csv --source {} --artifact-root {} --json",
                           (real / "tickets.csv").string(), real.string()),
               {{"hold_while", hold}, {"out", "{}"}});
    return {{"artifact_root", real.string()}, {"source_path", (real / "tickets.csv").string()}};
  }

  // Whether the first `n` calls of an answer held with "hold_first" have reached the tool (each
  // takes its number as it starts), so a later call of the same answer is not held in their place.
  bool held_calls_reached(std::size_t n) const {
    return fs::exists(fs::path(hold + ".calls") / std::to_string(n - 1));
  }

  // Sends `count` requests from threads of their own, each tallied when it is answered.
  void flood(int count, std::function<http_client::Response()> send,
             std::function<bool(const http_client::Response&)> is_busy) {
    for (int i = 0; i < count; ++i) {
      callers.emplace_back([this, send, is_busy] { tally.add(send(), is_busy); });
    }
  }

  json::Value mcp(const std::string& tool, const json::Value& arguments) {
    auto reply = server.post("/mcp", json::Value{{"jsonrpc", "2.0"},
                                                 {"id", 1},
                                                 {"method", "tools/call"},
                                                 {"params", {{"name", tool}, {"arguments", arguments}}}});
    return json::parse(reply.body).value_or(nullptr);
  }

  // Each unrelated call answers as it would without the flood, within two seconds.
  struct Call {
    std::string name;
    std::function<http_client::Response()> send;
    unsigned status;
    std::string body_has;
  };
  void expect_prompt(const std::vector<Call>& calls) {
    for (const auto& call : calls) {
      SCOPED_TRACE(call.name);
      const auto asked = Clock::now();
      const auto response = call.send();
      const auto took = std::chrono::duration<double>(Clock::now() - asked).count();
      EXPECT_EQ(response.status, call.status) << response.body;
      EXPECT_NE(response.body.find(call.body_has), std::string::npos) << response.body;
      EXPECT_LT(took, 2.0);
      std::cout << fmt::format("  {}: {} in {:.3f} s\n", call.name, response.status, took);
    }
  }

  testing::ScriptedCli cli;
  testing::ApiServer server;
  testing::TempDir models;
  std::shared_ptr<testing::SettableSlots> slots = std::make_shared<testing::SettableSlots>();
  std::optional<testing::FakeService> runtime;
  std::string hold;
  const json::Value prediction = {{"schema_version", "tarnquiver.capture_import.classification_prediction.v1"},
                                  {"run_id", "run-1"},
                                  {"local_only", true},
                                  {"label", "billing"},
                                  {"text_sha256", "ab"},
                                  {"model_id", "classifier.run-1"},
                                  {"base_model_id", "cpu"},
                                  {"scores", {{{"label", "billing"}, {"score", 1.0}}}}};
  Tally tally;
  std::vector<std::thread> callers;
};

bool says_busy(const http_client::Response& r, int status) {
  return r.status == status && r.body.find(" is busy: ") != std::string::npos;
}

TEST_F(ToolAdmission, CompilesOfOneWorkloadAreRefusedAtOnceWhileTheFirstRuns) {
  const json::Value body = held_compile("one");
  const std::size_t threads_before = tasks::Runtime::global().blocking_threads();
  // The first compile takes the workload's turn and is held in the tool.
  callers.emplace_back([&] { server.post("/v1/training/compile", body); });
  ASSERT_TRUE(wait_until([&] { return cli.calls().size() == 1; }));

  const std::string workload_busy(remote_training::kWorkloadBusy);
  flood(299, [&] { return server.post("/v1/training/compile", body); },
        [&](const http_client::Response& r) {
          return (r.status == 400 && r.body == workload_busy) || says_busy(r, 503);
        });
  ASSERT_TRUE(wait_until([&] { return tally.answered == 299; })) << tally.answered;
  EXPECT_EQ(tally.busy, 299) << tally.other_example;
  EXPECT_EQ(cli.calls().size(), 1u);
  // The pool may start a thread for each hand-over in a burst of short jobs; what must not happen
  // is a thread for each waiting caller.
  EXPECT_LT(tasks::Runtime::global().blocking_threads(), threads_before + 64);

  std::cout << "while one compile holds its workload and 299 more were refused:\n";
  expect_prompt({
      {"GET /v1/status", [&] { return server.get("/v1/status"); }, 200, ""},
      {"GET /api/fusion/benchmark-results", [&] { return server.get("/api/fusion/benchmark-results"); }, 200, ""},
      {"GET /api/chat/runs", [&] { return server.get("/api/chat/runs"); }, 200, ""},
      {"a prediction", [&] { return server.post("/v1/classifiers/classifier.run-1/predict", {{"text", "refund"}}); },
       200, "billing"},
  });
}

TEST_F(ToolAdmission, LongJobsLeaveTheReadinessCheckListingsAndPredictionsTheirPlaces) {
  std::vector<json::Value> bodies;
  for (int i = 0; i < 64; ++i) bodies.push_back(held_compile(fmt::format("w{}", i)));
  std::atomic<int> next{0};
  flood(64, [&] { return server.post("/v1/training/compile", bodies[next++ % 64]); },
        [](const http_client::Response& r) { return says_busy(r, 503); });
  // Long jobs hold their own places, and the ones past their queue are refused at once.
  const auto& lane = bin::tool_lane(bin::ToolKind::long_job);
  ASSERT_TRUE(wait_until([&] { return lane.running() == lane.max_running() && tally.busy_count() > 0; }));

  std::cout << "while 64 compiles of separate workloads flood the long jobs:\n";
  expect_prompt({
      {"a chat turn on a warm slot",
       [&] { return server.post("/v1/conversations/s-1/turns", {{"slotId", 1}, {"text", "hi"}}); }, 200,
       "\"sequence\""},
      {"GET /v1/classifiers", [&] { return server.get("/v1/classifiers"); }, 200, "classifier.run-1"},
      {"a prediction", [&] { return server.post("/v1/classifiers/classifier.run-1/predict", {{"text", "refund"}}); },
       200, "billing"},
      {"MCP list_task_models",
       [&] {
         http_client::Response r;
         const json::Value reply = mcp("list_task_models", json::Value::object());
         r.status = reply.contains("result") && !reply["result"].value("isError", false) ? 200 : 500;
         r.body = json::write(reply);
         return r;
       },
       200, "classifier.run-1"},
  });
  fs::remove(hold);
  for (auto& t : callers) t.join();
  callers.clear();
  EXPECT_EQ(tally.answered, 64);
  EXPECT_GT(tally.busy, 0);
}

TEST_F(ToolAdmission, ChatTurnsWaitForTheirReadinessCheckWithoutAThread) {
  // The checks that get a place are held in the tool; the turns behind them wait in the lane.
  const auto& lane = bin::tool_lane(bin::ToolKind::readiness);
  cli.status("status",
             testing::ready_status(cli.file("tool-token", testing::kServerToken), cli.file("runtime-token", kRuntimeToken),
                                   runtime->base_url()),
             {{"hold_while", hold}, {"hold_first", lane.max_running()}});
  const std::size_t threads_before = tasks::Runtime::global().blocking_threads();
  std::atomic<int> next{0};
  flood(300,
        [&] { return server.post(fmt::format("/v1/conversations/f-{}/turns", next++), {{"slotId", 1}, {"text", "hi"}}); },
        [&](const http_client::Response& r) { return r.status == 503 && lane.is_busy(r.body); });
  ASSERT_TRUE(wait_until([&] {
    return held_calls_reached(lane.max_running()) && tally.busy_count() >= 300 - 4 - 12;
  }))
      << tally.busy_count() << " " << tally.other_example;
  // Only the running checks hold threads; the waiting turns hold none.
  EXPECT_LE(tasks::Runtime::global().blocking_threads(), threads_before + lane.max_running() + 8);

  std::cout << "while 300 chat turns flood the readiness checks:\n";
  expect_prompt({
      {"GET /v1/status", [&] { return server.get("/v1/status"); }, 200, ""},
      {"GET /v1/classifiers", [&] { return server.get("/v1/classifiers"); }, 200, "classifier.run-1"},
      {"a prediction", [&] { return server.post("/v1/classifiers/classifier.run-1/predict", {{"text", "refund"}}); },
       200, "billing"},
  });
  fs::remove(hold);
  for (auto& t : callers) t.join();
  callers.clear();
  EXPECT_EQ(tally.answered, 300);
}

TEST_F(ToolAdmission, ListingsLeaveAPredictionItsPlaces) {
  // The listings that get a place are held; a prediction's own registry lookup, later, is not.
  const auto& lane = bin::tool_lane(bin::ToolKind::listing);
  cli.answer("capture-import list-classification-runs --limit 1000 --json",
             {{"hold_while", hold},
              {"hold_first", lane.max_running()},
              {"out", json::write(json::Value::array({testing::completed_summary(
                          (cli.home().root() / "run/run-manifest.json").string())}))}});
  flood(300, [&] { return server.get("/v1/classifiers"); },
        [](const http_client::Response& r) { return says_busy(r, 503); });
  ASSERT_TRUE(wait_until([&] { return held_calls_reached(lane.max_running()) && tally.busy_count() > 0; }));

  std::cout << "while 300 listings flood the registry:\n";
  expect_prompt({
      {"a prediction", [&] { return server.post("/v1/classifiers/classifier.run-1/predict", {{"text", "refund"}}); },
       200, "billing"},
      {"an unknown classifier",
       [&] { return server.post("/v1/classifiers/classifier.nope/predict", {{"text", "refund"}}); }, 404,
       "unknown local classifier: classifier.nope"},
      {"a chat turn on a warm slot",
       [&] { return server.post("/v1/conversations/s-2/turns", {{"slotId", 1}, {"text", "hi"}}); }, 200,
       "\"sequence\""},
  });
  // Every listing past the lane's places and queue was told "busy" at once, in words; the held
  // ones and the queued ones answer once the tool lets go.
  fs::remove(hold);
  for (auto& t : callers) t.join();
  callers.clear();
  EXPECT_EQ(tally.answered, 300);
  EXPECT_GE(tally.busy, 300 - static_cast<int>(lane.max_running()) - 12) << tally.other_example;
  EXPECT_EQ(tally.busy + tally.other, 300);
}

}  // namespace
}  // namespace tq
