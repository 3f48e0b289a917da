// The window when things fail, as a user meets it: the local server's address as the running
// server reports it, a slot whose server fails saying why in its own words, and the Account view
// with a key set and the gateway out of reach giving one account of it.
//
// A text the page must not show is checked by a last step that waits for it briefly (`absent`).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/json/json.h"
#include "core/process/process.h"
#include "window_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace gui_fixture;

// TARNQUIVER_SERVER_PORT names the port, or 0 asks for any free one: Status shows the address
// the server listens on, which is also what server_info answers, never the setting's default.
TEST(AppWindowFailures, StatusShowsTheAddressTheServerListensOn) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  const std::string fixed = std::to_string(testing::free_port());
  for (const std::string& asked : {fixed, std::string("0")}) {
    SCOPED_TRACE("TARNQUIVER_SERVER_PORT=" + asked);
    TempDir home;
    const std::string shown = asked == "0" ? "http://127.0.0.1:" : "http://127.0.0.1:" + asked;
    json::Value steps = json::Value::array({
        {{"show", "#/status"}, {"settle_ms", 0}},
        {{"wait_text", shown}, {"within", "Local server address"}, {"timeout_ms", 60000}},
        {{"id", 900001}, {"cmd", "server_info"}, {"args", json::Value::object()}},
        // Neither the built-in port nor port 0 itself.
        absent(asked == "0" ? "http://127.0.0.1:0" : "http://127.0.0.1:17790", "Local server address"),
    });
    auto run = run_app(x, home.path, json::write(steps), home.path / "status.png", {{"TARNQUIVER_SERVER_PORT", asked}});
    ASSERT_TRUE(run.has_value()) << run.error();
    expect_only_absence_failed(*run, 4, asked == "0" ? "http://127.0.0.1:0" : "http://127.0.0.1:17790");
    const auto replies = lines_with(run->err, "tarnquiver probe: reply 900001 true ");
    ASSERT_EQ(replies.size(), 1u) << run->err;
    auto info = json::parse(replies[0]);
    ASSERT_TRUE(info.has_value()) << replies[0];
    const std::string base = (*info)["base_url"].get<std::string>();
    if (asked == "0") {
      EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
      EXPECT_NE(base, "http://127.0.0.1:0");
      EXPECT_NE(base, "http://127.0.0.1:17790");
    } else {
      EXPECT_EQ(base, shown);
    }
  }
}

// A model served through its own manifest whose server prints an error and exits 3: the slot
// shows "Failed" with the exit status and the server's last lines, Status says the same, and
// nothing speaks of MLX or asks for an MLX repair.
TEST(AppWindowFailures, AFailedManifestServerSaysWhyInItsOwnWords) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const std::string model_id =
      install_slot_model(home.path, R"({"mode":"exit","exit_code":3,"stderr":"loading shard 7 of 9\nValueError: shard 7 is truncated\n"})");
  const auto shot = [&](const char* name) { return (home.path / name).string(); };
  json::Value steps = json::Value::array({
      {{"show", "#/residency"}, {"settle_ms", 0}},
      {{"click", "Add slot"}, {"timeout_ms", 60000}},
      {{"select", "Model"}, {"value", model_id}, {"within", "Slot 1"}},
      {{"click", "Warm"}, {"within", "Slot 1"}},
      {{"wait_text", "Failed"}, {"within", "Slot 1"}, {"timeout_ms", 90000}},
      {{"wait_text", "Local model server exited before it became ready (exit status: 3)"}, {"within", "Slot 1"}},
      {{"wait_text", "ValueError: shard 7 is truncated"}, {"within", "Slot 1: last lines of its error output"}},
      {{"snapshot", shot("slots.png")}},
      {{"show", "#/status"}, {"settle_ms", 0}},
      {{"wait_text", "Local model server exited before it became ready (exit status: 3)"}, {"within", "Failed slots"}, {"timeout_ms", 30000}},
      {{"snapshot", shot("status.png")}},
      {{"show", "#/residency"}, {"settle_ms", 1500}},
      absent("MLX", "Slot 1"),
  });
  auto run = run_app(x, home.path, json::write(steps), home.path / "end.png", slot_run_env(cli_bundle()));
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_only_absence_failed(*run, 13, "MLX");
  const std::string& log = run->err;
  EXPECT_TRUE(lines_with(log, "tarnquiver probe: event runtime-repair-needed ").empty()) << log;
  bool kept = false;
  for (const auto& e : lines_with(log, "tarnquiver probe: event residency-changed ")) {
    kept = kept || e.find(R"("failure":{"reason":"local model server exited before it became ready","exit_status":"exit status: 3","output":"loading shard 7 of 9\nValueError: shard 7 is truncated","mlx":false})") != std::string::npos;
  }
  EXPECT_TRUE(kept) << log;
  EXPECT_NE(log.find("tarnquiver residency: slot 1 failed: local model server exited before it became ready (exit status: 3)"),
            std::string::npos)
      << log;
  expect_page_snapshot(home.path / "slots.png", log, "gui-slot-failed.png");
  expect_page_snapshot(home.path / "status.png", log, "gui-status-slot-failed.png");
}

// TARNQUIVER_API_KEY set and the gateway out of reach: the view says so once, names where the
// key comes from, and offers nothing this build cannot do (no e-mail sign-in, no browser
// sign-in, no "tarnquiver login"). Without an organisation named for the key, it says that.
TEST(AppWindowFailures, AccountWithAKeyAndTheGatewayDownAgreesWithItself) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  const std::string gateway = fmt::format("http://127.0.0.1:{}", testing::free_port());
  struct Case {
    const char* name;
    bool organisation;
    std::string said;
    std::string never;
  } cases[] = {
      {"the organisation named in the credentials file", true, "cannot be reached, so the organisation could not be loaded", "Send code"},
      {"no organisation named", false, "but no organisation is named with it", "tarnquiver login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    if (c.organisation) write_text(home.path / ".tarnquiver/credentials.json", R"({"orgs":{"org-7":{}}})");
    json::Value steps = json::Value::array({
        {{"show", "#/account"}, {"settle_ms", 0}},
        {{"wait_text", c.said}, {"timeout_ms", 60000}},
        {{"wait_text", "the TARNQUIVER_API_KEY environment variable"}},
        {{"wait_text", "Not connected (see above)."}},
        {{"snapshot", (home.path / "account.png").string()}},
        absent(c.never),
    });
    auto run = run_app(x, home.path, json::write(steps), home.path / "end.png",
                       {{"TARNQUIVER_API_KEY", "tq_test_key_wxyz"},
                        {"TARNQUIVER_GATEWAY_URL", gateway},
                        {"TARNQUIVER_WORKOS_CLIENT_ID", std::nullopt},
                        {"TARNQUIVER_BIN", cli_bundle()}});
    ASSERT_TRUE(run.has_value()) << run.error();
    expect_only_absence_failed(*run, 6, c.never);
    expect_page_snapshot(home.path / "account.png", run->err,
                         c.organisation ? "gui-account-gateway-down.png" : "gui-account-no-organisation.png");
  }
}

// TARNQUIVER_SERVER_PORT=70000 is no port: the server takes the next source's port as before, and
// the start says so on standard error and in Status, with what to do.
TEST(AppWindowFailures, AnIgnoredServerPortIsNamedInTheLogAndInStatus) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const std::string note =
      "TARNQUIVER_SERVER_PORT=\"70000\" is not a port (a whole number from 0 to 65535), so it was ignored and the "
      "local server took the built-in port 17790. Set it to a port number, or unset it, then quit and start Tarnquiver "
      "again.";
  json::Value steps = json::Value::array({
      {{"show", "#/status"}, {"settle_ms", 0}},
      {{"wait_text", note}, {"within", "Local server address"}, {"timeout_ms", 60000}},
      {{"snapshot", (home.path / "status.png").string()}},
  });
  auto run = run_app(x, home.path, json::write(steps), home.path / "end.png", {{"TARNQUIVER_SERVER_PORT", "70000"}});
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_probe_done(*run);
  EXPECT_EQ(lines_with(run->err, "tarnquiver server: " + note).size(), 1u) << run->err;
  expect_page_snapshot(home.path / "status.png", run->err, "gui-status-ignored-port.png");
}

// Another program takes the slot's port after the application chose it and before the slot's
// server binds it: the server ends with "address in use", and the slot moves to the next free
// port and runs there, as it does for a port held when the warm begins.
TEST(AppWindowFailures, ASlotWhosePortIsTakenAsItStartsRunsOnTheNextPort) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  // The server loads for a while before it binds its port.
  const std::string model_id = install_slot_model(home.path, R"({"listen_ms":4000})");
  const fs::path starts = home.path / "server-starts.jsonl";
  const std::uint16_t first = testing::free_port_run(4);
  // Takes the first slot port once the slot's server has started, and holds it to the end.
  std::atomic<bool> app_ended{false};
  auto taker = std::async(std::launch::async, [&]() -> int {
    while (!fs::exists(starts) || fs::file_size(starts) == 0) {
      if (app_ended.load()) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(first);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -2;
    }
    return fd;
  });
  const std::string moved = fmt::format("port {}", first + 1);
  json::Value steps = after_warm_slot(model_id, json::Value::array({
      {{"wait_text", moved}, {"within", "Slot 1"}},
      {{"snapshot", (home.path / "slots.png").string()}},
  }));
  EnvChanges env = slot_run_env(cli_bundle(), {{"TARNQUIVER_TEST_FIRST_SLOT_PORT", std::to_string(first)},
                                               {"FAKE_MODEL_SERVER_ARGV", starts.string()}});
  auto run = run_app(x, home.path, json::write(steps), home.path / "end.png", env);
  app_ended.store(true);
  const int held = taker.get();
  if (held >= 0) ::close(held);
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_GE(held, 0) << "the port was not taken";
  const std::string& log = run->err;
  expect_probe_done(*run);
  EXPECT_NE(log.find(fmt::format("port {} is in use by another program; slot 1 now uses port {}", first, first + 1)),
            std::string::npos)
      << log;
  // Two starts: the first lost its port, the second serves the slot.
  EXPECT_EQ(lines_with(read_file(starts), "{").size(), 2u);
  EXPECT_TRUE(lines_with(log, "tarnquiver probe: event runtime-repair-needed ").empty()) << log;
  expect_page_snapshot(home.path / "slots.png", log, "gui-slot-port-taken.png");
}

}  // namespace
}  // namespace tq
