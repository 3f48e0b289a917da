#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/free_port.h"
#include "app/setup.h"
#include "support/shell_test_support.h"
#include "core/http/http_client.h"
#include "server/server.h"
#include "server/supervisor.h"
#include "store/db.h"
#include "temp_home.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

int status_of(const std::string& url, std::optional<std::string> token) {
  auto request = http_client::Request::get(url);
  if (token) request.bearer(*token);
  auto response = http_client::Client(http_client::Settings{.total_timeout = 5s}).send(request);
  return response ? response->status : -1;
}

json::Value read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  auto v = json::parse(s.str());
  return v ? *v : json::Value();
}

TEST(ServerStart, WithoutTheStoreNothingStartsAndInfoIsNull) {
  testing::TempHome home;
  testing::Harness h(&dispatcher::global());
  EXPECT_TRUE(server::start(h.app));
  EXPECT_EQ(server::info(h.app), std::nullopt);
  EXPECT_EQ(h.reply(h.call("server_info", json::Value::object())), std::make_pair(true, std::string("null")));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".tarnquiver"));
}

// The whole life: start-up settles and stores the token, the server answers on the resolved
// port, server_info tells the front end, and the exit sequence leaves the card stopped and the
// capability file gone, in that order after residency has stopped.
TEST(ServerStart, ServesWithTheStoredTokenAndTheExitSequenceTearsTheDiscoveryDown) {
  testing::TempHome home;
  const std::uint16_t port = testing::free_port();
  testing::EnvVar env("TARNQUIVER_SERVER_PORT", std::to_string(port));
  testing::Harness h(&dispatcher::global());
  auto db = Db::open(home.path() / "data");
  ASSERT_TRUE(db) << db.error();
  h.app->manage<Db>(*db);

  setup::Neighbours n = setup::production_neighbours();
  ASSERT_TRUE(n.start_server && n.set_server_shutdown && n.mark_agent_card_stopped);
  ASSERT_TRUE(n.start_server(h.app));
  // As the start-up sequence does once the server is up: only then does the exit mark it stopped.
  n.server_started->store(true);
  auto token = (*db)->setting_get("server_token");
  ASSERT_TRUE(token);

  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  for (int i = 0; i < 500 && !server::probe_health(port, 1000ms); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(server::probe_health(port));
  EXPECT_EQ(status_of(base + "/v1/status", std::nullopt), 401);
  EXPECT_EQ(status_of(base + "/v1/status", *token), 200);

  auto reply = h.reply(h.call("server_info", json::Value::object()));
  const std::string info = fmt::format(
      R"({{"base_url":"{}","token":"{}","running":true,"stopped_reason":null,"port_note":null}})", base, *token);
  EXPECT_EQ(reply, std::make_pair(true, info));
  EXPECT_EQ(read_json(home.discovery("desktop-api.json"))["token"], *token);
  EXPECT_EQ(read_json(home.discovery("agent-card.json"))["app"]["running"], true);

  bool shutdown_before_residency = true;
  bool card_running_at_residency = false;
  n.shutdown_residency = [&](shell::App&) {
    shutdown_before_residency = server::SHUTDOWN.load();
    card_running_at_residency = read_json(home.discovery("agent-card.json"))["app"]["running"] == true;
  };
  setup::run_exit_sequence(*h.app, n);
  EXPECT_FALSE(shutdown_before_residency);
  EXPECT_TRUE(card_running_at_residency);
  EXPECT_TRUE(server::SHUTDOWN.load());
  json::Value app = read_json(home.discovery("agent-card.json"))["app"];
  EXPECT_EQ(app["running"], false);
  EXPECT_EQ(app["warm_models"], json::Value::array());
  EXPECT_FALSE(std::filesystem::exists(home.discovery("desktop-api.json")));
  server::set_bound_port(0);  // the next test of this program has no server of its own
}

}  // namespace
}  // namespace tq
