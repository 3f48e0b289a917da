// One supervised chat through the window's command against the scripted runtime leaves a
// take-over; an outside agent marks it reviewed over HTTP and exports it; the window asks the
// real command-line tool for the remote review, with the scripted provider as the gateway.

#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "chat/chat_fixtures.h"
#include "core/http/http_client.h"
#include "core/http/http_server.h"
#include "evals/supervision_tiebreaker.h"
#include "runtime/runtime_cli.h"
#include "server/routes.h"
#include "shell/dispatcher.h"
#include "support/fake_service.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

namespace asio = boost::asio;
// The scripted runtime is started with this value as its --token, and the same value is written to
// the runtime-token file named in the status, so the two uses must stay equal. The local server
// has its own token, kApiToken.
const std::string kRuntimeToken(64, '7');
const std::string kApiToken(64, 'a');

// The local server's router over the given application, on an ephemeral loopback port.
class LocalServer {
 public:
  explicit LocalServer(shell::AppHandle app) {
    auto started = http_server::Server::start(io_.get_executor(), 0, server::router(server::Ctx{app, kApiToken}, {}));
    if (!started) {
      // gtest's ASSERT macros return from the function and can't be used in a constructor, so a
      // failed start is recorded here. It leaves server_ empty and the thread unstarted, which the
      // destructor and url() both check for.
      ADD_FAILURE() << started.error().message;
      return;
    }
    server_.emplace(std::move(*started));
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters: the server stops first, then the work guard is released and the context
  // stopped so that run() returns, and only then is the thread joined. Destroying a thread that is
  // still joinable would end the whole test process.
  ~LocalServer() {
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  http_client::Response send(http_client::Request request) {
    request.bearer(kApiToken);
    auto response = http_client::Client().send(request);
    // gtest evaluates the streamed part only when the expectation fails, so error() is not read on
    // a successful response. A transport failure is not fatal here; the caller gets a default
    // Response and checks its status.
    EXPECT_TRUE(response) << response.error();
    return response ? *response : http_client::Response{};
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", server_ ? server_->port() : 0, path);
  }

 private:
  asio::io_context io_;
  // Keeps run() from returning while the context has nothing to do. It is built from io_, so it
  // must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<http_server::Server> server_;
  std::thread thread_;
};

TEST(SupervisionEndToEnd, TakeOverIsReviewedExportedAndSentForRemoteReview) {
  testing::ScriptedCli cli;
  testing::ChatApp app;
  testing::Harness h{&dispatcher::global()};
  cli.sign_server(app);
  auto runtime = testing::FakeService::start("conversation_runtime.mjs", {.args = {"--token", kRuntimeToken}, .env = {}});
  ASSERT_TRUE(runtime) << runtime.error();
  // The status carries the runtime's address, so the runtime has to be running before this is
  // scripted.
  cli.status("status", testing::ready_status(cli.file("tool-token", testing::kServerToken),
                                             cli.file("runtime-token", kRuntimeToken), runtime->base_url()));
  auto model = testing::model_dir(app.dir.path(), "gemma-4-e4b-it", 131072);
  // Slot 1 is the one the chat request below names in slotId.
  app.slots->set({testing::running_slot(1, model, 8089, 3.5)});
  // The commands and the HTTP server started later share h.app, so both work on this one database.
  h.app->manage<Db>(app.db);
  h.app->manage<chat::LocalSlots>(app.slots);
  // post_json builds the body and with_method then turns the request into a PUT. The scenario must
  // be set before the chat starts.
  auto config = http_client::Request::post_json(runtime->base_url() + "/__config", json::Value{{"scenario", "supervision"}});
  ASSERT_TRUE(http_client::Client().send(config.with_method("PUT")));

  json::Value chat = {{"messages", json::Value::array({{{"role", "user"}, {"content", "Say hello"}}})},
                      {"route", "local"}, {"slotId", 1}, {"onEvent", {{"__tq_channel", 3}}}};
  auto reply = h.reply(h.call("chat_stream", chat));
  ASSERT_TRUE(reply.first) << reply.second;

  auto queue = h.reply(h.call("supervision_review_queue", json::Value::object()));
  ASSERT_TRUE(queue.first) << queue.second;
  auto items = json::parse(queue.second).value()["items"];
  // Fatal, because the lines below index items[0].
  ASSERT_EQ(items.size(), 1u) << queue.second;
  EXPECT_EQ(items[0]["marker_id"], "m1");
  EXPECT_EQ(items[0]["stage"], "take_over");
  EXPECT_EQ(items[0]["small_output"], "wrong");
  EXPECT_EQ(items[0]["after_output"], "Hi!");
  // The run and session ids are read from the queue because the verdict must name the same run.
  const auto run_id = items[0]["run_id"].get<std::string>();
  const auto session_id = items[0]["session_id"].get<std::string>();

  LocalServer local(h.app);
  json::Value verdict = {{"sessionId", session_id}, {"runId", run_id}, {"markerId", "m1"},
                         {"stage", "take_over"}, {"helpful", true}};
  auto stored = local.send(http_client::Request::post_json(local.url("/v1/feedback/supervisor"), verdict));
  ASSERT_EQ(stored.status, 200) << stored.body;
  // The export asks for reviewed pairs only, so the verdict has to be stored first for the pair to
  // appear.
  auto exported = local.send(http_client::Request::get(local.url("/v1/supervision/corrections?reviewed_only=true")));
  ASSERT_EQ(exported.status, 200) << exported.body;
  auto packet = json::parse(exported.body).value();
  ASSERT_EQ(packet["correction_pairs"].size(), 1u);
  const auto& pair = packet["correction_pairs"][0];
  EXPECT_EQ(pair["marker_id"], "m1");
  EXPECT_EQ(pair["supervisor"]["action"], "interrupt");
  EXPECT_EQ(pair["human_judgment"]["helpful"], true);
  EXPECT_EQ(packet["metrics"]["reviewed_pair_count"], 1);

  // The remote review: consent first, then the real tool against the scripted gateway.
  auto gateway = testing::FakeService::start(
      "provider_openai.mjs",
      {.args = {"--script-json", R"({"require_key":"sk-e2e","turns":[{"text":["The take-over ","was right."],"usage":{"input":30,"output":5}}]})"},
       .env = {}});
  ASSERT_TRUE(gateway) << gateway.error();
  cli.home().env().set("TARNQUIVER_BIN", (std::filesystem::path(TQ_FAKES_DIR) / "../../resources/tarnquiver-cli/bundle/tarnquiver.js").string());
  // The key equals the script's require_key, and the address is known only once the gateway has
  // started.
  cli.home().env().set("TARNQUIVER_API_KEY", "sk-e2e").set("TARNQUIVER_GATEWAY_URL", gateway->base_url());
  // Called before the review is enabled, with the key and gateway already set, so the refusal
  // expected here comes from the missing consent.
  auto off = h.reply(h.call("supervision_tiebreaker_analyze", json::Value{{"markerId", "m1"}}));
  EXPECT_EQ(off, std::make_pair(false, testing::json_string("GLM review is off; enable it after reviewing the disclosure")));
  ASSERT_TRUE(h.reply(h.call("supervision_tiebreaker_set_route", json::Value{{"provider", "tovrel"}, {"project", "desk"}, {"workload", "review"}})).first);
  auto status = h.reply(h.call("supervision_tiebreaker_set_enabled", json::Value{{"enabled", true}}));
  ASSERT_TRUE(status.first) << status.second;
  EXPECT_EQ(json::parse(status.second).value()["gateway_ready"], true);

  auto advice = h.reply(h.call("supervision_tiebreaker_analyze", json::Value{{"markerId", "m1"}, {"force", nullptr}}));
  ASSERT_TRUE(advice.first) << advice.second;
  auto answer = json::parse(advice.second).value();
  // The gateway's two text pieces, "The take-over " and "was right.", arrive joined into one
  // string.
  EXPECT_EQ(answer["advice"], "The take-over was right.");
  EXPECT_EQ(answer["cached"], false);
  const auto sha = answer["evidence_sha256"].get<std::string>();
  auto judged = h.reply(h.call("record_tiebreaker_feedback",
                               json::Value{{"feedback", {{"evidenceSha256", sha}, {"model", "glm-5.2"}, {"helpful", true}}}}));
  ASSERT_TRUE(judged.first) << judged.second;
  EXPECT_EQ(json::parse(judged.second).value()["recorded"], true);
  // Same marker, now without force: the answer comes from the cache, and the feedback recorded in
  // between has not displaced it.
  auto cached = h.reply(h.call("supervision_tiebreaker_analyze", json::Value{{"markerId", "m1"}}));
  EXPECT_EQ(json::parse(cached.second).value()["cached"], true);
}

}  // namespace
}  // namespace tq
