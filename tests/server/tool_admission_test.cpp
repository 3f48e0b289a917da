// Floods of one kind of work against the command-line tool, through the routes and MCP tools an
// agent uses, while unrelated calls must still answer within a second or two: compiles of one
// workload, compiles of many workloads, and listings of the classifier registry. The scripted
// tool holds the flooding calls for as long as a file exists; callers past the places wait their
// turn, and none is turned away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat/chat_fixtures.h"
#include "classifiers/classifier_records.h"
#include "core/crypto.h"
#include "core/http/http_client.h"
#include "core/json/json.h"
#include "core/tasks.h"
#include "platform/shell_headless.h"
#include "runtime/conversation_sidecar.h"
#include "runtime/runtime_cli.h"
#include "server/api_server.h"
#include "shell/command_order.h"
#include "shell/dispatcher.h"
#include "shell/tool_calls.h"
#include "support/free_port.h"
#include "support/raw_caller.h"
#include "support/fake_service.h"
#include "support/wait_until.h"
#include "training/custom_compile.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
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

  // The blocking pool's running jobs once they settle at `most` or fewer, or as they stand after
  // a while: a burst's short hand-overs end soon, a thread held by each waiting caller never does.
  // Threads alive are no measure of it: idle workers stay a while after any burst.
  static std::size_t settled_busy(std::size_t most) {
    auto& runtime = tasks::Runtime::global();
    wait_until([&] { return runtime.blocking_busy() <= most; }, 10s);
    return runtime.blocking_busy();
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

  // Sends a window command as the front end does, from a page of its own, to `app` (the
  // server's application unless given); `answered` runs with its reply.
  void command(const std::string& name, std::function<void(const shell::RecordingPage::ReplyRecord&)> answered,
               shell::AppHandle app = nullptr) {
    auto page = std::make_shared<shell::RecordingPage>();
    shell::Call call;
    call.name = name;
    call.page = page;
    call.app = app ? std::move(app) : server.app();
    call.reply = shell::Reply(page, 1);
    ASSERT_TRUE(dispatcher::global().dispatch(std::move(call))) << name;
    callers.emplace_back([page, answered = std::move(answered)] {
      auto reply = page->wait_reply(1, 60s);
      answered(reply.value_or(shell::RecordingPage::ReplyRecord{0, false, "no reply"}));
    });
  }

  // A window command's reply as a response: 200 with its value, or 503 with its error text.
  http_client::Response command_now(const std::string& name) {
    auto answer = std::make_shared<std::promise<http_client::Response>>();
    auto got = answer->get_future();
    command(name, [answer](const shell::RecordingPage::ReplyRecord& r) {
      http_client::Response response;
      response.status = r.ok ? 200 : 503;
      response.body = r.json;
      answer->set_value(std::move(response));
    });
    return got.get();
  }

  // Each unrelated call answers as it would without the flood, well inside the 10 s a call held
  // behind the flood would wait for a place (a loaded machine takes a few seconds for a turn).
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
      EXPECT_LT(took, 6.0);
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
        [&](const http_client::Response& r) { return r.status == 400 && r.body == workload_busy; });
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
  // Long jobs hold their own places, and the rest wait for one, holding no thread.
  const auto& lane = bin::tool_lane(bin::ToolKind::long_job);
  ASSERT_TRUE(wait_until([&] { return lane.running() == lane.limit() && lane.running() + lane.waiting() == 64; }))
      << lane.running() << " " << lane.waiting();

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
  EXPECT_EQ(tally.busy, 0) << "an honest compile was refused after a wait";
}

TEST_F(ToolAdmission, ChatTurnsWaitForTheirReadinessCheckWithoutAThread) {
  // The first check is held in the tool; every turn that arrives meanwhile waits on its answer.
  const auto& lane = bin::tool_lane(bin::ToolKind::readiness);
  cli.status("status",
             testing::ready_status(cli.file("tool-token", testing::kServerToken), cli.file("runtime-token", kRuntimeToken),
                                   runtime->base_url()),
             {{"hold_while", hold}, {"hold_first", 1}});
  const std::size_t busy_before = tasks::Runtime::global().blocking_busy();
  std::atomic<int> next{0};
  // Tallied as "busy" here: the turns answered 200.
  flood(100,
        [&] { return server.post(fmt::format("/v1/conversations/f-{}/turns", next++), {{"slotId", 1}, {"text", "hi"}}); },
        [](const http_client::Response& r) { return r.status == 200; });
  ASSERT_TRUE(wait_until([&] { return held_calls_reached(1); }));
  // Only the running check holds a thread; the waiting turns hold none.
  const std::size_t most = busy_before + lane.limit() + 2;
  EXPECT_LE(settled_busy(most), most);

  std::cout << "while 100 chat turns wait on one held readiness check:\n";
  expect_prompt({
      {"GET /v1/status", [&] { return server.get("/v1/status"); }, 200, ""},
      {"GET /v1/classifiers", [&] { return server.get("/v1/classifiers"); }, 200, "classifier.run-1"},
      {"a prediction", [&] { return server.post("/v1/classifiers/classifier.run-1/predict", {{"text", "refund"}}); },
       200, "billing"},
  });
  fs::remove(hold);
  for (auto& t : callers) t.join();
  callers.clear();
  EXPECT_EQ(tally.answered, 100);
  EXPECT_EQ(tally.busy, 100) << tally.other_example;
  std::size_t statuses = 0;
  for (const auto& call : cli.subcommands()) statuses += call == "status";
  EXPECT_LE(statuses, 5u);
}

TEST_F(ToolAdmission, ListingsLeaveAPredictionItsPlaces) {
  // The listings that get a place are held; a prediction's own registry lookup, later, is not.
  const auto& lane = bin::tool_lane(bin::ToolKind::listing);
  cli.answer("capture-import list-classification-runs --limit 1000 --json",
             {{"hold_while", hold},
              {"hold_first", lane.limit()},
              {"out", json::write(json::Value::array({testing::completed_summary(
                          (cli.home().root() / "run/run-manifest.json").string())}))}});
  // Twenty times the lane's places, each of which then runs the tool (a process each, so no more:
  // the last caller's answer comes only after all the others'). Tallied as "busy": any answer but
  // the listing.
  const int kListings = 20 * static_cast<int>(lane.limit());
  flood(kListings, [&] { return server.get("/v1/classifiers"); },
        [](const http_client::Response& r) { return r.status != 200; });
  ASSERT_TRUE(wait_until([&] { return held_calls_reached(lane.limit()) && lane.waiting() == kListings - lane.limit(); }))
      << lane.waiting();

  std::cout << fmt::format("while {} listings flood the registry:\n", kListings);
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
  // Every listing waited its turn, none was turned away, and all answer once the tool lets go.
  fs::remove(hold);
  for (auto& t : callers) t.join();
  callers.clear();
  EXPECT_EQ(tally.answered, kListings);
  EXPECT_EQ(tally.busy, 0) << tally.other_example;
}

// The training doctor had to share "other calls" with every kind no one had named; it now has
// places of its own, on the HTTP road and the MCP road alike.
TEST_F(ToolAdmission, DoctorCallsLeaveEveryOtherKindItsPlaces) {
  const std::string root = held_compile("doc")["artifact_root"];
  cli.answer(fmt::format("training doctor --workload {} --json", root),
             {{"hold_while", hold}, {"out", R"({"schema_version":"tarnquiver.training.doctor.v1"})"}});
  const auto& lane = bin::tool_lane(bin::ToolKind::doctor);
  // Twenty times the lane's places on each road (each then runs the tool, a process each); tallied
  // as "busy": any failure.
  const int each = 20 * static_cast<int>(lane.limit());
  const std::string chain = "/v1/training/workloads/" + crypto::base64url_encode(root) + "/chain";
  flood(each, [&] { return server.get(chain); }, [&](const http_client::Response& r) { return r.status != 200; });
  flood(each,
        [&] {
          http_client::Response r;
          const json::Value reply = mcp("training_chain", {{"artifact_root", root}});
          const bool error = !reply.contains("result") || reply["result"].value("isError", false);
          r.status = error ? 503 : 200;
          r.body = json::write(reply);
          return r;
        },
        [&](const http_client::Response& r) { return r.status != 200; });
  ASSERT_TRUE(wait_until([&] {
    return lane.running() == lane.limit() && lane.waiting() == static_cast<std::size_t>(2 * each) - lane.limit();
  })) << lane.running() << " " << lane.waiting() << " " << tally.other_example;

  std::cout << fmt::format("while {} doctor calls flood the training doctor:\n", 2 * each);
  expect_prompt({
      {"a chat turn on a warm slot",
       [&] { return server.post("/v1/conversations/d-1/turns", {{"slotId", 1}, {"text", "hi"}}); }, 200,
       "\"sequence\""},
      {"GET /v1/classifiers", [&] { return server.get("/v1/classifiers"); }, 200, "classifier.run-1"},
      {"a prediction", [&] { return server.post("/v1/classifiers/classifier.run-1/predict", {{"text", "refund"}}); },
       200, "billing"},
  });
  fs::remove(hold);
  for (auto& t : callers) t.join();
  callers.clear();
  EXPECT_EQ(tally.answered, 2 * each);
  EXPECT_EQ(tally.busy, 0) << tally.other_example;
}

// The cache-health checks wait for their places in their lane: a flood of them holds no thread
// beyond their running places, every one waits (none is turned away after a fixed wait) and is
// answered once the tool lets go. The health view is a read: with every place taken it answers
// its record at once, saying in words that its checks wait, and nothing else waits behind them.
TEST_F(ToolAdmission, HealthChecksWaitForTheirPlacesWithoutAThread) {
  // Every call of either is held (and numbered, so the test sees the running ones arrive).
  cli.answer("runtime cache-health --json", {{"hold_while", hold}, {"hold_first", 1000}, {"out", R"({"ok":true})"}});
  cli.answer("--version", {{"hold_while", hold}, {"hold_first", 1000}, {"out", "0.9.0\n"}});
  // The views' release checks go to a loopback port that refuses them.
  testing::EnvVars env;
  env.set("TARNQUIVER_CODE_HOST_URL", fmt::format("http://127.0.0.1:{}", testing::free_port_run(1)));
  const auto& lane = bin::tool_lane(bin::ToolKind::health);
  const std::size_t busy_before = tasks::Runtime::global().blocking_busy();
  std::mutex seen_mutex;  // guards the counts below
  int checks = 0, views = 0, busy_views = 0, other = 0;
  std::string other_example;
  constexpr int kChecks = 60;
  for (int i = 0; i < kChecks; ++i) {
    command("runtime_cache_health", [&](const shell::RecordingPage::ReplyRecord& r) {
      std::lock_guard lock(seen_mutex);
      ++(r.ok ? checks : other);
      if (!r.ok) other_example = r.json;
    });
  }
  ASSERT_TRUE(wait_until([&] {
    return held_calls_reached(lane.limit()) && lane.waiting() == static_cast<std::size_t>(kChecks) - lane.limit();
  })) << lane.waiting() << " " << other_example;
  // Only the running checks hold threads; the waiting ones never had one.
  const std::size_t most = busy_before + lane.limit() + 2;
  const std::size_t busy_during = settled_busy(most);
  EXPECT_LE(busy_during, most);
  // The health view answers at once, its checks said to wait for a place.
  const auto views_asked = Clock::now();
  constexpr int kViews = 20;
  for (int i = 0; i < kViews; ++i) {
    command("desktop_health", [&](const shell::RecordingPage::ReplyRecord& r) {
      std::lock_guard lock(seen_mutex);
      ++views;
      busy_views += r.ok && r.json.find("tarnquiver (health checks) is busy: ") != std::string::npos;
    });
  }
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(seen_mutex);
    return views == kViews;
  }, 10s));
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(busy_views, kViews);
    std::cout << fmt::format("while {} cache-health checks wait in their lane: {} health views answered in {:.3f} s; "
                             "blocking jobs running {} -> {}\n",
                             kChecks, views, std::chrono::duration<double>(Clock::now() - views_asked).count(),
                             busy_before, busy_during);
  }
  expect_prompt({
      {"GET /v1/status", [&] { return server.get("/v1/status"); }, 200, ""},
      {"a chat turn on a warm slot",
       [&] { return server.post("/v1/conversations/h-1/turns", {{"slotId", 1}, {"text", "hi"}}); }, 200,
       "\"sequence\""},
      {"a prediction", [&] { return server.post("/v1/classifiers/classifier.run-1/predict", {{"text", "refund"}}); },
       200, "billing"},
      {"the window's mlx_runtime_status", [&] { return command_now("mlx_runtime_status"); }, 200, "\"available\""},
  });
  fs::remove(hold);
  for (auto& t : callers) t.join();
  callers.clear();
  EXPECT_EQ(checks, kChecks) << other_example;
  EXPECT_EQ(other, 0) << other_example;
}

// Account calls wait for their places off any thread: with their places taken (by other
// applications' calls here) a sign-in waits its turn, and the sign-out sent after it starts only
// once it has answered, however long it takes; none is turned away after a fixed wait, and a read
// of the account answers meanwhile.
TEST_F(ToolAdmission, AccountCallsWithTheirPlacesTakenWaitTheirTurnInOrder) {
  const std::string signing = cli.file("signing", "");
  cli.answer("keys list --json", {{"hold_while", hold}, {"out", R"({"keys":[]})"}});
  cli.answer("login --email a@example.com --send-code", {{"hold_while", signing}, {"out", "sent"}});
  cli.answer("logout", {{"out", "signed out"}});
  const auto& share = bin::tool_share(bin::ToolKind::account);
  std::vector<shell::AppHandle> others;
  for (std::size_t i = 0; i < share.limit(); ++i) {
    others.push_back(shell::App::create(
        std::make_unique<shell::HeadlessBackend>(shell::HeadlessBackend::Options{.handle_signals = false}), {}));
    command("account_keys", [](const shell::RecordingPage::ReplyRecord&) {}, others.back());
  }
  ASSERT_TRUE(wait_until([&] { return share.running() == share.limit(); })) << share.running();
  const std::size_t threads_before = tasks::Runtime::global().blocking_threads();

  std::atomic<int> answered{0};
  const auto started = Clock::now();
  const auto send = [&](const std::string& name, json::Value args) {
    auto page = std::make_shared<shell::RecordingPage>();
    shell::Call call;
    call.name = name;
    call.payload = std::move(args);
    call.page = page;
    call.app = server.app();
    call.reply = shell::Reply(page, 1);
    ASSERT_TRUE(dispatcher::global().dispatch(std::move(call))) << name;
    callers.emplace_back([&, page, name] {
      auto reply = page->wait_reply(1, 60s);
      EXPECT_TRUE(reply && reply->ok) << name << ": " << (reply ? reply->json : "no reply");
      ++answered;
    });
  };
  // Whether the tool was started with `verb` as its first word.
  const auto ran = [&](const std::string& verb) {
    const auto calls = cli.calls();
    return std::any_of(calls.begin(), calls.end(), [&](const json::Value& c) {
      return c.contains("argv") && !c["argv"].empty() && c["argv"][0] == verb;
    });
  };
  send("account_login_send", {{"email", "a@example.com"}});
  send("account_logout", json::Value::object());
  // A read answers at once, while both wait for a place holding no thread.
  const auto status = command_now("account_status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 1.0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(answered.load(), 0);
  EXPECT_LE(tasks::Runtime::global().blocking_threads(), threads_before + 2);
  // Places free: the sign-in runs, and the sign-out, with a place free beside it, still waits.
  fs::remove(hold);
  ASSERT_TRUE(wait_until([&] { return ran("login"); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(ran("logout")) << "the sign-out started before the sign-in sent before it had answered";
  fs::remove(signing);
  ASSERT_TRUE(wait_until([&] { return answered.load() == 2; }));
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  std::cout << fmt::format("  a sign-in and a sign-out behind taken account places: answered in order in {:.3f} s\n",
                           took);
  EXPECT_TRUE(ran("logout"));
  for (auto& t : callers) t.join();
  callers.clear();
  for (auto& app : others) dispatcher::stop_commands(*app);
}

// A compile waiting for a place lists and canonicalises nothing first: queueing it costs about
// what queueing a listing does, however many workloads are registered.
TEST_F(ToolAdmission, AWaitingCompileCostsWhatAWaitingListingDoes) {
  std::vector<json::Value> bodies;
  for (int i = 0; i < 4; ++i) bodies.push_back(held_compile(fmt::format("held{}", i)));
  // Many more registered workloads, which a compile would list and canonicalise.
  for (int i = 0; i < 300; ++i) {
    const fs::path root = cli.home().root() / "many" / std::to_string(i);
    fs::create_directories(root);
    ASSERT_TRUE(server.db()->save_training_thread(fmt::format("m{}", i), "m", root.string(), "{}", "{}", "active"));
  }
  const auto& compiles = bin::tool_lane(bin::ToolKind::long_job);
  for (std::size_t i = 0; i < compiles.limit(); ++i) {
    callers.emplace_back([&, i] { server.post("/v1/training/compile", bodies[i]); });
  }
  ASSERT_TRUE(wait_until([&] { return compiles.running() == compiles.limit(); }));
  const auto& listings = bin::tool_lane(bin::ToolKind::listing);
  cli.answer("capture-import list-classification-runs --limit 1000 --json", {{"hold_while", hold}, {"out", "[]"}});
  for (std::size_t i = 0; i < listings.limit(); ++i) callers.emplace_back([&] { server.get("/v1/classifiers"); });
  ASSERT_TRUE(wait_until([&] { return listings.running() == listings.limit(); }));

  // Each batch of callers is timed until all of it waits in line.
  auto queue = [&](const admission::Lane& lane, std::size_t n, const std::function<http_client::Response()>& send) {
    const std::size_t before = lane.waiting();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) callers.emplace_back([send] { send(); });
    EXPECT_TRUE(wait_until([&] { return lane.waiting() == before + n; }, 60s)) << lane.waiting();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double compile_s = queue(compiles, 200, [&] { return server.post("/v1/training/compile", bodies[0]); });
  const double listing_s = queue(listings, 200, [&] { return server.get("/v1/classifiers"); });
  std::cout << fmt::format("  200 waiting compiles (304 workloads): {:.3f} s; 200 waiting listings: {:.3f} s\n",
                           compile_s, listing_s);
  // Listing 304 workloads for each would cost many times more.
  EXPECT_LT(compile_s, 3 * listing_s + 2.0);
  fs::remove(hold);
}

using testing::RawCaller;

// How many answers (interim ones aside) a text holds.
int answers_in(const std::string& text) {
  int n = 0;
  for (auto at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) {
    n += text.compare(at, 12, "HTTP/1.1 100") != 0;
  }
  return n;
}

// A caller that hangs up while its listing or compile waits gives its place back, and its call
// never reaches the tool: over HTTP and over MCP alike.
TEST_F(ToolAdmission, ACallerThatHangsUpGivesBackItsPlace) {
  const json::Value waiting_compile = held_compile("hang");
  std::vector<json::Value> running_compiles;
  for (int i = 0; i < 4; ++i) running_compiles.push_back(held_compile(fmt::format("hang-run{}", i)));
  cli.answer("capture-import list-classification-runs --limit 1000 --json",
             {{"hold_while", hold}, {"out", "[]"}});
  auto request = [&](const std::string& method, const std::string& path, const std::string& body) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                       "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       method, path, testing::kApiToken, body.size(), body);
  };
  auto mcp_call = [&](const std::string& tool, const json::Value& arguments) {
    return request("POST", "/mcp",
                   json::write(json::Value{{"jsonrpc", "2.0"},
                                           {"id", 1},
                                           {"method", "tools/call"},
                                           {"params", {{"name", tool}, {"arguments", arguments}}}}));
  };
  const std::string compile_marker = waiting_compile["source_path"].get<std::string>();
  auto hold_listing = [&](std::size_t) { server.get("/v1/classifiers"); };
  auto hold_compile = [&](std::size_t i) { server.post("/v1/training/compile", running_compiles[i]); };
  struct Case {
    const char* name;
    bin::ToolKind kind;
    std::function<void(std::size_t)> hold_place;  // the i-th call held in the tool
    std::string request;                          // what the caller that hangs up sends
    std::string marker;                           // in the arguments of the calls counted
    bool held_only;                               // only the held calls carry the marker
  };
  const Case cases[] = {
      {"a listing", bin::ToolKind::listing, hold_listing, request("GET", "/v1/classifiers", ""),
       "list-classification-runs", true},
      {"MCP list_task_models", bin::ToolKind::listing, hold_listing, mcp_call("list_task_models", json::Value::object()),
       "list-classification-runs", true},
      {"a compile", bin::ToolKind::long_job, hold_compile,
       request("POST", "/v1/training/compile", json::write(waiting_compile)), compile_marker, false},
      {"MCP compile_training_plan", bin::ToolKind::long_job, hold_compile,
       mcp_call("compile_training_plan", waiting_compile), compile_marker, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& lane = bin::tool_lane(c.kind);
    const std::size_t calls_at_start = cli.calls().size();
    for (std::size_t i = 0; i < lane.limit(); ++i) callers.emplace_back([&c, i] { c.hold_place(i); });
    // A failure here ends these steps only: the held calls and any call still waiting are
    // answered below either way, before this case's requests go and before the server does.
    [&] {
      ASSERT_TRUE(wait_until([&] { return cli.calls().size() == calls_at_start + lane.limit(); }));
      // Three callers wait for a place, one after another, then hang up.
      for (int i = 0; i < 3; ++i) {
        RawCaller caller(server.port());
        ASSERT_TRUE(caller.send(c.request));
        ASSERT_TRUE(wait_until([&] { return lane.waiting() == 1; })) << lane.waiting();
        caller.hang_up();
        ASSERT_TRUE(wait_until([&] { return lane.waiting() == 0; }, 5s))
            << "the call of a caller that hung up is still in line: " << lane.waiting();
      }
    }();
    fs::remove(hold);
    for (auto& t : callers) t.join();
    callers.clear();
    ASSERT_TRUE(wait_until([&] { return lane.running() + lane.waiting() == 0; })) << lane.running();
    // Only the held calls reached the tool: none of the three that hung up.
    const auto calls = cli.calls();
    std::size_t reached = 0;
    for (std::size_t i = calls_at_start; i < calls.size(); ++i) {
      if (calls[i].contains("argv") && json::write(calls[i]["argv"]).find(c.marker) != std::string::npos) ++reached;
    }
    EXPECT_EQ(reached, c.held_only ? lane.limit() : 0u);
    hold = cli.file("hold", "");
  }
}

// A caller is gone only when nobody reads its answer. One that stops sending but still reads (a
// half-close) keeps its place and is answered, and reads nothing it did not ask for; one that
// closes after a pipelined request is gone with it. Where a caller that left cannot be told from
// one that waits (it pipelined more than is read ahead, or closed only after it was judged
// present), its call runs. Over HTTP and over MCP alike.
TEST_F(ToolAdmission, ACallerIsGoneOnlyWhenNobodyReadsItsAnswer) {
  cli.answer("capture-import list-classification-runs --limit 1000 --json", {{"hold_while", hold}, {"out", "[]"}});
  auto request = [&](const std::string& method, const std::string& path, const std::string& body) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                       "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       method, path, testing::kApiToken, body.size(), body);
  };
  const std::string listing = request("GET", "/v1/classifiers", "");
  const std::string mcp_listing =
      request("POST", "/mcp",
              json::write(json::Value{{"jsonrpc", "2.0"},
                                      {"id", 1},
                                      {"method", "tools/call"},
                                      {"params", {{"name", "list_task_models"}, {"arguments", json::Value::object()}}}}));
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string big = request("POST", "/api/ui/focus", fmt::format(R"({{"pane":"{}"}})", std::string(100 << 10, 'p')));
  enum class End { half_close, close, half_close_then_close };
  struct Case {
    const char* name;
    std::string sent;
    End end;
    bool gone;     // the call gives its place back unrun
    int answers;   // answers read once the held listings end, by a caller that still reads
  };
  const Case cases[] = {
      {"a listing, then a half-close", listing, End::half_close, false, 1},
      {"an MCP listing, then a half-close", mcp_listing, End::half_close, false, 1},
      {"a listing and a pipelined request, then a half-close", listing + health, End::half_close, false, 2},
      {"a listing, then a close", listing, End::close, true, 0},
      {"a listing and a pipelined request, then a close", listing + health, End::close, true, 0},
      {"an MCP listing and a pipelined request, then a close", mcp_listing + health, End::close, true, 0},
      {"a listing and 100 KiB pipelined, then a close", listing + big, End::close, false, 0},
      {"a listing, then a half-close and a close a second later", listing, End::half_close_then_close, false, 0},
  };
  const auto& lane = bin::tool_lane(bin::ToolKind::listing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls_at_start = cli.calls().size();
    for (std::size_t i = 0; i < lane.limit(); ++i) callers.emplace_back([&] { server.get("/v1/classifiers"); });
    ASSERT_TRUE(wait_until([&] { return cli.calls().size() == calls_at_start + lane.limit(); }));
    RawCaller caller(server.port());
    ASSERT_TRUE(caller.send(c.sent));
    ASSERT_TRUE(wait_until([&] { return lane.waiting() == 1; })) << lane.waiting();
    if (c.end == End::close) {
      caller.hang_up();
      if (c.gone) {
        EXPECT_TRUE(wait_until([&] { return lane.waiting() == 0; }, 5s)) << lane.waiting();
      } else {
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(lane.waiting(), 1u);
      }
    } else {
      caller.stop_sending();
      // The server looks at whether anyone still reads without a word to the caller: it reads
      // nothing it did not ask for, urgent data included, and keeps its place.
      const std::string asked = caller.read_until([](const std::string& got) { return !got.empty(); }, 1s);
      EXPECT_EQ(asked, "");
      EXPECT_EQ(lane.waiting(), 1u);
      if (c.end == End::half_close_then_close) caller.hang_up();
    }
    fs::remove(hold);
    for (auto& t : callers) t.join();
    callers.clear();
    EXPECT_TRUE(wait_until([&] { return lane.running() + lane.waiting() == 0; }));
    if (c.end == End::half_close) {
      const std::string got = caller.read_until([&](const std::string& text) { return answers_in(text) >= c.answers; });
      EXPECT_EQ(answers_in(got), c.answers) << got;
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
      EXPECT_EQ(got.find("went away"), std::string::npos) << got;
    }
    // The held listings reached the tool, and the waiting one only when its caller stayed.
    EXPECT_EQ(cli.calls().size(), calls_at_start + lane.limit() + (c.gone ? 0 : 1));
    hold = cli.file("hold", "");
    cli.answer("capture-import list-classification-runs --limit 1000 --json", {{"hold_while", hold}, {"out", "[]"}});
  }
}

// A check under way is waited on for as long as it takes (a start may wait for the runtime to come
// up), by every caller that asks meanwhile, however many; one whose caller goes leaves at once.
TEST_F(ToolAdmission, ReadinessJoinersWaitAsLongAsTheCheckTakes) {
  cli.status("status",
             testing::ready_status(cli.file("tool-token", testing::kServerToken), cli.file("runtime-token", kRuntimeToken),
                                   runtime->base_url()),
             {{"hold_while", hold}, {"hold_first", 1}});
  constexpr int kCallers = 600, kLeaving = 50;
  std::vector<tasks::CancelToken> leave(kCallers);
  std::vector<std::future<Result<conversation_sidecar::CliRuntimeStatus>>> answers;
  for (int i = 0; i < kCallers; ++i) {
    answers.push_back(asio::co_spawn(asio::make_strand(tasks::worker_executor()),
                                     conversation_sidecar::ready_status(server.app(), &leave[i]), asio::use_future));
  }
  ASSERT_TRUE(wait_until([&] { return held_calls_reached(1); }));
  auto answered = [&] {
    int n = 0;
    for (auto& a : answers) n += a.wait_for(0ms) == std::future_status::ready;
    return n;
  };
  // Those whose callers go are answered at once; the rest, held past the ten seconds a joiner was
  // once given, still wait on the check.
  for (int i = 0; i < kLeaving; ++i) leave[i].cancel();
  EXPECT_TRUE(wait_until([&] { return answered() == kLeaving; }, 5s)) << answered();
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(answered(), kLeaving);
  fs::remove(hold);
  int ready = 0, left = 0;
  for (auto& a : answers) {
    auto got = a.get();
    if (got) {
      ++ready;
    } else {
      EXPECT_EQ(got.error(), "tarnquiver (readiness checks): the caller went away before a place came free");
      ++left;
    }
  }
  EXPECT_EQ(ready, kCallers - kLeaving);
  EXPECT_EQ(left, kLeaving);
  std::size_t statuses = 0;
  for (const auto& call : cli.subcommands()) statuses += call == "status";
  EXPECT_EQ(statuses, 1u);
}

// A turn's readiness check whose places are taken by status calls from outside its lane waits
// its turn behind them, learns of the runtime only from its own status, and starts nothing.
TEST_F(ToolAdmission, AReadinessCheckBehindTakenPlacesWaitsAndStartsNoRuntime) {
  cli.status("status",
             testing::ready_status(cli.file("tool-token", testing::kServerToken), cli.file("runtime-token", kRuntimeToken),
                                   runtime->base_url()),
             {{"hold_while", hold}});
  // The readiness places filled from outside the turns' lane: held in the tool, and more starts
  // waiting in line for one.
  const auto& share = bin::tool_share(bin::ToolKind::readiness);
  for (int i = 0; i < 4 + 12; ++i) {
    callers.emplace_back([&] { (void)conversation_sidecar::run_cli_status("status", server.app()); });
  }
  ASSERT_TRUE(wait_until([&] { return share.running() == 4 && share.waiting() == 12; }))
      << share.running() << " " << share.waiting();

  std::future<http_client::Response> turn = std::async(std::launch::async, [&] {
    return server.post("/v1/conversations/b-1/turns", {{"slotId", 1}, {"text", "hi"}});
  });
  std::future<http_client::Response> completion = std::async(std::launch::async, [&] {
    return server.post("/api/chat/completion", {{"slot_id", 1}, {"prompt", "hi"}});
  });
  // They wait, and nobody is refused.
  EXPECT_EQ(turn.wait_for(2s), std::future_status::timeout);
  EXPECT_EQ(completion.wait_for(0s), std::future_status::timeout);
  fs::remove(hold);
  const auto t = turn.get();
  EXPECT_EQ(t.status, 200u) << t.body;
  const auto c = completion.get();
  EXPECT_EQ(c.status, 200u) << c.body;
  for (const auto& call : cli.subcommands()) EXPECT_NE(call, "start");
}

}  // namespace
}  // namespace tq
