// The window when things fail, as a user meets it: the local server's address as the running
// server reports it, a slot whose server fails saying why in its own words, and the Account view
// with a key set and the gateway out of reach giving one account of it.
//
// A text the page must not show is checked by a last step that waits for it briefly: the run then
// ends with that step failed, and with every step before it done.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/process.h"
#include "window_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace gui_fixture;

// The run ended because its last step, a check that the page does not show `text`, failed;
// every step before it was done.
void expect_only_absence_failed(const process::Output& out, std::size_t steps, const std::string& text) {
  EXPECT_FALSE(out.timed_out) << out.err;
  EXPECT_EQ(out.status.describe(), "exit status: 1") << out.err;
  EXPECT_NE(out.err.find(fmt::format("tarnquiver probe: step {} failed: the page does not show \"{}\"", steps, text)),
            std::string::npos)
      << out.err;
  EXPECT_EQ(lines_with(out.err, "tarnquiver probe: step ").size(), 1u) << out.err;
}

json::Value absent(const std::string& text, const std::string& within = "") {
  json::Value step = {{"wait_text", text}, {"timeout_ms", 2500}};
  if (!within.empty()) step["within"] = within;
  return step;
}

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

}  // namespace
}  // namespace tq
