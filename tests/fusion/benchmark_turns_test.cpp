// The two benchmark bindings against the scripted runtime: what the run request carries, and
// that neither a cooled slot nor a missing sign-in reaches the runtime, nor the key an error.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "chat/headless_turns.h"
#include "core/http/http_client.h"
#include "core/http/http_server.h"
#include "fusion/benchmark_turns.h"
#include "fusion_fixtures.h"
#include "runtime/runtime_cli.h"
#include "server/mcp.h"
#include "server/routes.h"
#include "support/fake_service.h"
#include "support/key_echoes.h"
#include "support/checked.h"
#include "support/lan_listener.h"

namespace tq {
namespace {

const std::string kRuntimeToken(64, '7');
const std::string kKey = "sk-fusion-secret-0123456789";

class BenchmarkTurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cli.sign_server(app);
    auto fake = testing::FakeService::start("conversation_runtime.mjs", {.args = {"--token", kRuntimeToken}});
    ASSERT_TRUE(fake) << fake.error();
    runtime.emplace(std::move(*fake));
    cli.status("status", testing::ready_status(cli.file("tool-token", testing::kServerToken),
                                               cli.file("runtime-token", kRuntimeToken), runtime->base_url()));
  }
  void scenario(const std::string& name) {
    auto req = http_client::Request::post_json(runtime->base_url() + "/__config", json::Value{{"scenario", name}})
                   .with_method("PUT");
    ASSERT_TRUE(http_client::Client().send(req));
  }
  std::vector<json::Value> sent() {
    auto got = http_client::Client().send(http_client::Request::get(runtime->base_url() + "/__requests"));
    std::vector<json::Value> bodies;
    // Held in a local: g++ 12 does not extend temporaries in a range-for's initializer.
    const json::Value requests = got.value().json().value();
    for (const auto& r : requests) {
      if (testing::member(r, "method") == "POST") bodies.push_back(testing::member(r, "body"));
    }
    return bodies;
  }

  testing::ScriptedCli cli;
  testing::FusionApp app;
  std::optional<testing::FakeService> runtime;
};

TEST_F(BenchmarkTurnsTest, LocalTurnRunsOnTheSlotAsOfNow) {
  scenario("ok");
  chat::FixedSlots slots({testing::fusion_slot(1, "gemma-4-e4b-it"), testing::fusion_slot(2, "cold", 2, "stopped")});
  auto got = chat::benchmark_local_chat(app.app, slots, "bench-run", "desktop-turn1", "Check the slots", 1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->content, "Hello");
  EXPECT_EQ(got->capture_run_id, "desktop-turn1");
  const auto bodies = sent();
  ASSERT_FALSE(bodies.empty());
  const json::Value& body = bodies.back();
  EXPECT_EQ(testing::member(body, "run_id"), "desktop-turn1");
  EXPECT_EQ(testing::member(body, "session_id"), "bench-run");
  EXPECT_EQ(testing::member(body, "max_output_tokens"), 384);
  EXPECT_EQ(testing::member(body, "max_tool_rounds"), 4);
  EXPECT_EQ(testing::member(body, "whole_transcript"), true);
  EXPECT_FALSE(body.contains("supervision") && !body["supervision"].is_null());

  // A run id that is no plain agent id reaches the runtime as its plain, bounded digest form.
  ASSERT_TRUE(chat::benchmark_local_chat(app.app, slots, "bench run \xC3\xA9", "desktop-turn3", "x", 1));
  const auto bodies_then = sent();
  ASSERT_FALSE(bodies_then.empty());
  const json::Value derived = testing::member(bodies_then.back(), "session_id");
  EXPECT_EQ(derived, chat::headless_session_id("bench run \xC3\xA9"));
  struct Case {
    std::string run_id;
    bool kept;
  } cases[] = {{"bench-run", true}, {std::string(200, 'r'), true}, {std::string(201, 'r'), false},
               {"bench run", false}, {"bench run \xC3\xA9", false}, {"a/b", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_id);
    const std::string session = chat::headless_session_id(c.run_id);
    EXPECT_TRUE(server::validate_agent_id(session, "session_id"));
    EXPECT_EQ(session == c.run_id, c.kept);
    if (!c.kept) EXPECT_EQ(session.size(), 36u);
  }
  EXPECT_NE(chat::headless_session_id("bench run"), chat::headless_session_id("bench run "));

  const auto before = sent().size();
  EXPECT_EQ(testing::error_of(chat::benchmark_local_chat(app.app, slots, "bench-run", "desktop-turn2", "x", 2)),
            "selected benchmark slot is not warm");
  EXPECT_EQ(sent().size(), before);
}

TEST_F(BenchmarkTurnsTest, GatewayTurnNeedsASignInAndNeverShowsTheKey) {
  EXPECT_EQ(testing::error_of(chat::benchmark_gateway_chat(app.app, "bench-run", "desktop-g0", "x", "glm-5.2")), "not signed in");
  EXPECT_TRUE(sent().empty());

  cli.home().env().set("TARNQUIVER_API_KEY", kKey).set("TARNQUIVER_GATEWAY_URL", "http://127.0.0.1:9/");
  scenario("ok");
  auto ok = chat::benchmark_gateway_chat(app.app, "bench-run", "desktop-g1", "x", "glm-custom");
  ASSERT_TRUE(ok) << ok.error();
  const auto bodies = sent();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(testing::member(bodies.back(), "model"), "glm-custom");

  scenario("error");
  // The gateway key never travels in the run request; the runtime's error names it as a peer might.
  ASSERT_TRUE(http_client::Client().send(
      http_client::Request::post_json(runtime->base_url() + "/__config",
                                      json::Value{{"fake_secret", kKey + ", Bearer " + kKey}})
          .with_method("PUT")));
  auto failed = chat::benchmark_gateway_chat(app.app, "bench-run", "desktop-g2", "x", "glm-5.2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().find(kKey), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find("[redacted]"), std::string::npos) << failed.error();

  // Nor in the forms a peer encodes, wraps, dumps or cuts it in: the row's error reads as it does
  // for a harmless echo, the whole echo one mark.
  int turn = 0;
  const auto echo_turn = [&](const std::string& echo) {
    EXPECT_TRUE(http_client::Client().send(
        http_client::Request::post_json(runtime->base_url() + "/__config", json::Value{{"fake_secret", echo}})
            .with_method("PUT")));
    // Each turn has a session of its own: one session's evidence is written once.
    auto echoed = chat::benchmark_gateway_chat(app.app, "bench-run", "desktop-g3-" + std::to_string(turn++), "x", "glm-5.2");
    EXPECT_FALSE(echoed);
    return echoed ? std::string() : echoed.error();
  };
  const std::string plain = echo_turn("harmless");
  ASSERT_TRUE(plain.ends_with(" harmless")) << plain;
  std::vector<std::string> echoes = {
      "%25252573k-fusion-secret-0123456789", "&#x73;k-fusion-secret-0123456789", "c2stZnVzaW9uLXNlY3JldC0wMTIzNDU2Nzg5",
      "736b2d667573696f6e2d7365637265742d30313233343536373839", "\\x73k-fusion-secret-0123456789",
      "&#115k&#45fusion-secret-0123456789"};
  for (auto& echo : testing::key_echoes(kKey)) echoes.push_back(std::move(echo.text));
  const auto each_echo = [&](const std::vector<std::string>& echoes) {
    for (const std::string& echo : echoes) {
      SCOPED_TRACE(echo);
      std::string shown = echo_turn(echo);
      ASSERT_TRUE(shown.ends_with(" [redacted]")) << shown;
      EXPECT_EQ(shown.replace(shown.size() - 10, 10, "harmless"), plain);
    }
  };
  each_echo(echoes);
  // A key whose secret part holds "-" and "_": the first characters of its secret are the key's.
  cli.home().env().set("TARNQUIVER_API_KEY", testing::kDashedKey);
  std::vector<std::string> dashed;
  for (auto& echo : testing::key_echoes(testing::kDashedKey)) dashed.push_back(std::move(echo.text));
  each_echo(dashed);
}

// A gateway run sends the key only where the address rule admits, over HTTP and MCP alike: a
// gateway on this machine's own LAN address is refused in each row, in words naming the setting,
// before the runtime hears of the turn, and nothing reaches that address.
TEST_F(BenchmarkTurnsTest, AGatewayRunSendsTheKeyOnlyWhereTheRuleAdmits) {
  testing::LanListener lan;
  if (!lan.ok()) GTEST_SKIP() << "this machine has no non-loopback address";
  boost::asio::io_context io;
  auto started = http_server::Server::start(io.get_executor(), 0, server::router(server::Ctx{app.app, kRuntimeToken}));
  ASSERT_TRUE(started) << started.error().message;
  std::thread serving([&io] { io.run(); });
  const json::Value args{{"suite", "routing-smoke"}, {"route", "gateway"}, {"dry_run", false}};
  const auto over_http = [&] {
    auto request = http_client::Request::post_json(fmt::format("http://127.0.0.1:{}/api/fusion/run", started->port()), args);
    request.bearer(kRuntimeToken);
    auto answer = http_client::Client().send(request);
    return answer ? answer->body : answer.error();
  };
  const auto over_mcp = [&] {
    boost::asio::io_context local;
    auto done = boost::asio::co_spawn(local, server::call_tool(server::Ctx{app.app, kRuntimeToken}, "run_fusion_benchmark", args),
                                      boost::asio::use_future);
    local.run();
    auto result = done.get();
    return result ? json::write(*result) : result.error();
  };
  cli.home().env().set("TARNQUIVER_API_KEY", kKey);
  const std::string port = std::to_string(lan.port());
  for (const std::string& gateway : {"http://" + lan.host_port(), "HTTP://" + lan.host_port() + "//",
                                     "http:\\\\" + lan.host_port(), "http://" + lan.host_port() + "\\@127.0.0.1:" + port}) {
    cli.home().env().set("TARNQUIVER_GATEWAY_URL", gateway);
    for (const auto& [road, answer] : {std::pair{"http", over_http()}, std::pair{"mcp", over_mcp()}}) {
      SCOPED_TRACE(fmt::format("{} at {}", road, gateway));
      EXPECT_NE(answer.find("the gateway address must use https (plain http only on a loopback host); change "
                            "TARNQUIVER_GATEWAY_URL"),
                std::string::npos)
          << answer;
      EXPECT_EQ(answer.find(kKey), std::string::npos);
    }
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(lan.connections(), 0);
  started->stop();
  io.stop();
  serving.join();
}

TEST_F(BenchmarkTurnsTest, AProviderThatFailsIsNamedLikeInChat) {
  // The runtime ran the row; the model behind its route did not answer. The row says which one
  // and what to do, as a chat turn does, instead of blaming the runtime.
  cli.home().env().set("TARNQUIVER_API_KEY", kKey).set("TARNQUIVER_GATEWAY_URL", "http://127.0.0.1:9/");
  chat::FixedSlots slots({testing::fusion_slot(1, "gemma-4-e4b-it")});
  scenario("provider_unreachable");
  EXPECT_EQ(testing::error_of(chat::benchmark_gateway_chat(app.app, "bench-run", "desktop-p1", "x", "glm-5.2")),
            "The Tarnquiver gateway (route cloud) could not be reached: provider request failed: fetch failed: bad "
            "port. Try again once the gateway answers (its address and key are shown under Account).");
  EXPECT_EQ(testing::error_of(chat::benchmark_local_chat(app.app, slots, "bench-run", "desktop-p2", "x", 1)),
            "The local model server of slot 1 (route local) could not be reached: provider request failed: fetch "
            "failed: bad port. Open Slots to see the server's output and warm the slot again.");
  // A failure of the runtime itself keeps its own words.
  scenario("malformed_first");
  EXPECT_TRUE(testing::error_of(chat::benchmark_local_chat(app.app, slots, "bench-run", "desktop-p3", "x", 1))
                  .starts_with("canonical runtime unavailable before benchmark output: "));
}

}  // namespace
}  // namespace tq
