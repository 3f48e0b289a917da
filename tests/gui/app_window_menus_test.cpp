// The window's own controls as a user meets them: "Check for Updates…" chosen from the menu bar
// with real pointer and key events asks the release feed and says what it offers, that no feed is
// set up, or what failed and what to do next; and Status says the local server is not running
// when another program holds its port.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/crypto.h"
#include "core/json.h"
#include "support/fake_service.h"
#include "support/free_port.h"
#include "support/http_fake.h"
#include "window_fixture.h"
#include "x_input.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace gui_fixture;
using namespace std::chrono_literals;

// Opens "Tarnquiver → Check for Updates…" with the pointer and the keyboard, as a user does, once
// `ready` says the page listens, and again until `done` says the window heard it: the menu may not
// answer the first try. A choice made while the page still loads reaches no listener.
class MenuHand {
 public:
  MenuHand(const std::string& display, std::function<bool()> ready, std::function<bool()> done)
      : thread_([this, display, ready = std::move(ready), done = std::move(done)] {
          XHand hand(display);
          const auto deadline = std::chrono::steady_clock::now() + 150s;
          while (!stop_ && hand.ok() && !done() && std::chrono::steady_clock::now() < deadline) {
            auto window = hand.main_window();
            if (!ready() || !window || window->width < 800) {
              std::this_thread::sleep_for(300ms);
              continue;
            }
            // The menu bar opens the title bar at its left; its first menu is "Tarnquiver", whose
            // second item is "Check for Updates…". A menu opened by the pointer has no item
            // chosen yet, so Down twice reaches it; every other try allows for a menu that
            // opens on its first item instead.
            hand.click(window->x + 40, window->y + 22);
            hand.key("Down");
            if (gestures_ % 2 == 0) hand.key("Down");
            hand.key("Return");
            ++gestures_;
            for (int i = 0; i < 30 && !stop_ && !done(); ++i) std::this_thread::sleep_for(100ms);
            hand.key("Escape");
          }
        }) {}
  ~MenuHand() {
    stop_ = true;
    thread_.join();
  }
  int gestures() const { return gestures_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> gestures_{0};
  std::thread thread_;
};

TEST(AppWindowMenus, CheckForUpdatesFromTheMenuBarSaysWhatTheFeedOffers) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  // A release feed on loopback; each case sets what it serves.
  auto feed = testing::FakeService::start("http_service.mjs", {.args = {"--routes-json", "[]"}});
  ASSERT_TRUE(feed.has_value()) << feed.error();
  const auto feed_asked = [&] {
    auto seen = testing::fake_requests(*feed);
    return seen && !seen->empty();
  };
  const std::string latest = feed->base_url() + "/latest.json";
  const std::string nobody = fmt::format("http://127.0.0.1:{}/latest.json", testing::free_port());
  // A valid Ed25519 public key (the curve's base point) that did not make the signature below.
  const std::string pubkey = crypto::base64_encode(std::string("\x58") + std::string(31, '\x66'));
  const json::Value release = {{"version", "9.9.9"},
                               {"url", feed->base_url() + "/tarnquiver.bin"},
                               {"signature", crypto::base64_encode(std::string(64, '\0'))}};

  struct Case {
    const char* name;
    std::optional<std::string> endpoint;
    json::Value routes;
    std::string said;
    json::Value then;  // steps after the check's answer
    bool asks_feed;
    const char* keep_as;
  } cases[] = {
      {"a feed offering a newer release", latest,
       json::Value::array({{{"path", "/latest.json"}, {"json", release}}}),
       "Tarnquiver 9.9.9 is available (this is 0.3.44).", json::Value::array(), true, "gui-update-available.png"},
      {"no feed configured", std::nullopt, json::Value::array(),
       "Quit Tarnquiver, start it with TARNQUIVER_UPDATER_ENDPOINT set to the feed’s latest.json address",
       json::Value::array(), false, "gui-update-not-configured.png"},
      // Words and a next step, never the HTTP library's text.
      {"a feed nobody serves", nobody, json::Value::array(),
       "could not be reached: nothing answered at that address. Check this machine's network connection",
       json::Value::array(), false, "gui-update-unreachable.png"},
      {"a feed that fails", latest, json::Value::array({{{"path", "/latest.json"}, {"status", 500}, {"body", "boom"}}}),
       "answered 500 Internal Server Error. The feed's server failed; try again later.", json::Value::array(), true,
       "gui-update-feed-500.png"},
      {"an update whose signature does not verify", latest,
       json::Value::array({{{"path", "/latest.json"}, {"json", release}}, {{"path", "/tarnquiver.bin"}, {"body", "new program"}}}),
       "Tarnquiver 9.9.9 is available (this is 0.3.44).",
       json::Value::array({
           {{"click", "Download and install"}, {"within", "Update check"}},
           {{"wait_text", "Tarnquiver 9.9.9 could not be installed: its signature does not match the public key in "
                          "TARNQUIVER_UPDATER_PUBKEY, so nothing was installed and this copy is unchanged."},
            {"within", "Update check"},
            {"timeout_ms", 30000}},
       }),
       true, "gui-update-bad-signature.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::set_fake_routes(*feed, c.routes).has_value());
    ASSERT_TRUE(testing::clear_fake_requests(*feed).has_value());
    TempDir home;
    const fs::path listening = home.path / "listening.png";
    const fs::path heard = home.path / "heard.png";
    json::Value steps = json::Value::array({
        {{"show", "#/status"}, {"settle_ms", 0}},
        {{"wait_text", "Local server"}, {"timeout_ms", 60000}},
        // Tells the hand to start: the page is up, and with it the menu's listener.
        {{"snapshot", listening.string()}},
        {{"wait_event", "check-for-updates"}},
        // Tells the hand to stop: the window has heard the menu.
        {{"snapshot", heard.string()}},
        {{"wait_text", c.said}, {"within", "Update check"}, {"timeout_ms", 30000}},
    });
    for (const auto& step : c.then) steps.push_back(step);
    steps.push_back({{"snapshot", (home.path / "update.png").string()}});
    EnvChanges env = {{"TARNQUIVER_UPDATER_ENDPOINT", c.endpoint}, {"TARNQUIVER_UPDATER_PUBKEY", std::nullopt}};
    if (c.endpoint) env[1].second = pubkey;
    std::optional<Result<process::Output>> run;
    {
      MenuHand hand(x.display, [&] { return fs::exists(listening); }, [&] { return fs::exists(heard); });
      run = run_app(x, home.path, json::write(steps), home.path / "end.png", env, std::chrono::seconds(180));
    }
    ASSERT_TRUE(run->has_value()) << run->error();
    const process::Output& out = **run;
    expect_probe_done(out);
    // The menu's event reached the page once per choice, with no payload.
    const auto events = lines_with(out.err, "tarnquiver probe: event check-for-updates ");
    ASSERT_FALSE(events.empty()) << out.err;
    EXPECT_EQ(events[0], "null");
    EXPECT_EQ(feed_asked(), c.asks_feed) << out.err;
    expect_page_snapshot(home.path / "update.png", out.err, c.keep_as);
  }
}

// A program that listens on the port and never answers: the server cannot start there, and
// Status says so, why, and what to do, instead of offering the address.
TEST(AppWindowMenus, StatusSaysTheServerIsNotRunningWhenAnotherProgramHoldsItsPort) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  TempDir home;
  json::Value steps = json::Value::array({
      {{"show", "#/status"}, {"settle_ms", 0}},
      {{"wait_text", "The local server is not running: another program holds port " + port},
       {"within", "Local server address"},
       {"timeout_ms", 60000}},
      {{"wait_text", "Stop the program that holds port " + port + ", or choose another port"}, {"within", "Local server address"}},
      {{"snapshot", (home.path / "status.png").string()}},
      {{"wait_text", "http://127.0.0.1:" + port}, {"within", "Local server address"}, {"timeout_ms", 2500}},
  });
  auto run = run_app(x, home.path, json::write(steps), home.path / "end.png", {{"TARNQUIVER_SERVER_PORT", port}});
  ::close(holder);
  ASSERT_TRUE(run.has_value()) << run.error();
  // Every step but the last, which looked for the address in vain, was done.
  EXPECT_FALSE(run->timed_out) << run->err;
  EXPECT_NE(run->err.find(fmt::format("tarnquiver probe: step 5 failed: the page does not show \"http://127.0.0.1:{}\"", port)),
            std::string::npos)
      << run->err;
  EXPECT_EQ(lines_with(run->err, "tarnquiver probe: step ").size(), 1u) << run->err;
  EXPECT_NE(run->err.find("tarnquiver server: stopped: port_in_use"), std::string::npos) << run->err;
  EXPECT_FALSE(fs::exists(home.path / ".tarnquiver/desktop-api.json"));
  expect_page_snapshot(home.path / "status.png", run->err, "gui-status-port-taken.png");
}

}  // namespace
}  // namespace tq
