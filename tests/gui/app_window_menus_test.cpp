// The window's own controls as a user meets them: "Check for Updates…" chosen from the menu bar
// with real pointer and key events asks the release feed and says what it offers, that no feed is
// set up, or what failed and what to do next, even when chosen while the page still loads; the
// window's own commands answer the page; and Status says the local server is not running when
// another program holds its port.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/json/json.h"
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

// Chooses "Tarnquiver → Check for Updates…" in the window's menu bar, which opens at the title
// bar's left; "Check for Updates…" is the menu's second item. A menu opened by the pointer has no
// item chosen yet, so Down twice reaches it; every other try (`gesture` odd) allows for a menu
// that opens on its first item instead.
void choose_check_for_updates(const XHand& hand, const ScreenBox& window, int gesture) {
  hand.click(window.x + 40, window.y + 22);
  hand.key("Down");
  if (gesture % 2 == 0) hand.key("Down");
  hand.key("Return");
}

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
            choose_check_for_updates(hand, *window, gestures_);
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

// Keeps every processor busy until `stop` says so, or for a minute at most: the machine a user
// starts the window on may be loaded.
class Load {
 public:
  explicit Load(std::function<bool()> stop) {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this, stop, until] {
        std::uint64_t spin = 0;
        while (!done_ && std::chrono::steady_clock::now() < until) {
          for (int k = 0; k < 100000; ++k) spin = spin * 6364136223846793005ull + 1;
          if (stop()) break;
        }
        sink_ += spin;
      });
    }
  }
  ~Load() {
    done_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

// "Check for Updates…" chosen as soon as the window maps, on a loaded machine, while the page
// still loads: the choice waits for the page's listener and is answered then. The hand stops once
// the page shows, so no later choice can stand in for the early one.
TEST(AppWindowMenus, AChoiceMadeWhileThePageLoadsIsAnsweredOnceItListens) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const fs::path shown = home.path / "shown.png";
  json::Value steps = json::Value::array({
      {{"show", "#/status"}, {"settle_ms", 0}},
      {{"wait_text", "Local server"}, {"timeout_ms", 60000}},
      // Tells the hand and the load to stop: the page is up.
      {{"snapshot", shown.string()}},
      {{"wait_text", "Updates are not set up on this machine"}, {"within", "Update check"}, {"timeout_ms", 30000}},
      {{"snapshot", (home.path / "update.png").string()}},
  });
  const auto page_shown = [&] { return fs::exists(shown); };
  std::optional<Result<process::Output>> run;
  int gestures = 0;
  {
    Load load(page_shown);
    std::thread hand([&] {
      XHand h(x.display);
      const auto deadline = std::chrono::steady_clock::now() + 90s;
      while (h.ok() && !page_shown() && std::chrono::steady_clock::now() < deadline) {
        auto window = h.main_window();
        if (!window || window->width < 800) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        choose_check_for_updates(h, *window, gestures);
        ++gestures;
        h.key("Escape");
      }
    });
    run = run_app(x, home.path, json::write(steps), home.path / "end.png",
                  // The page is held back a moment, so that the choice comes before it listens
                  // however quickly this machine loads it.
                  {{"TARNQUIVER_UPDATER_ENDPOINT", std::nullopt}, {"TARNQUIVER_UPDATER_PUBKEY", std::nullopt},
                   {"TARNQUIVER_GUI_PAGE_HOLD_MS", "4000"}},
                  std::chrono::seconds(150));
    hand.join();
  }
  ASSERT_TRUE(run->has_value()) << run->error();
  const process::Output& out = **run;
  expect_probe_done(out);
  EXPECT_GT(gestures, 0);
  // The choice came before the page listened, waited, and reached it once it did.
  const std::size_t holding = out.err.find("tarnquiver probe: holding check-for-updates until the page listens");
  ASSERT_NE(holding, std::string::npos) << out.err;
  EXPECT_NE(out.err.find("tarnquiver probe: event check-for-updates null", holding), std::string::npos) << out.err;
  expect_page_snapshot(home.path / "update.png", out.err, "gui-update-early-choice.png");
}

// The window's own commands that the page may call: the version and title, a drag of the window
// by the pointer, and a new size; a size it cannot take is refused in words.
TEST(AppWindowMenus, TheWindowAnswersItsOwnCommands) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const fs::path pressed = home.path / "press.png";
  const fs::path dragging = home.path / "dragging.png";
  const fs::path resized = home.path / "resized.png";
  // Call ids far above the page's own, which count from 1.
  json::Value steps = json::Value::array({
      {{"show", "#/status"}, {"settle_ms", 0}},
      {{"wait_text", "Local server"}, {"timeout_ms", 60000}},
      {{"id", 900001}, {"cmd", "plugin:app|version"}},
      {{"id", 900002}, {"cmd", "plugin:window|title"}},
      // The hand presses the button on the page, as the page's own drag handle would be pressed.
      {{"snapshot", pressed.string()}},
      {{"show", "#/status"}, {"settle_ms", 1500}},
      {{"id", 900003}, {"cmd", "plugin:window|start_dragging"}},
      // The hand moves the pointer with the button held, then lets go.
      {{"snapshot", dragging.string()}},
      {{"show", "#/status"}, {"settle_ms", 2500}},
      {{"id", 900004}, {"cmd", "plugin:window|set_size"}, {"args", {{"width", 900}, {"height", 640}}}},
      {{"show", "#/status"}, {"settle_ms", 1500}},
      {{"snapshot", resized.string()}},
      {{"id", 900005}, {"cmd", "plugin:window|set_size"}, {"args", {{"width", 0}, {"height", 640}}}},
  });
  std::optional<ScreenBox> before, after;
  std::optional<Result<process::Output>> run;
  {
    std::thread hand([&] {
      XHand h(x.display);
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      const auto wait_for = [&](const fs::path& file) {
        while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return fs::exists(file);
      };
      if (!h.ok() || !wait_for(pressed)) return;
      before = h.main_window();
      if (!before) return;
      h.press(before->x + 600, before->y + 500);
      if (!wait_for(dragging)) {
        h.release();
        return;
      }
      h.move_to(before->x + 600 + 120, before->y + 500 + 70);
      h.release();
      std::this_thread::sleep_for(300ms);
      after = h.main_window();
    });
    run = run_app(x, home.path, json::write(steps), home.path / "end.png");
    hand.join();
  }
  ASSERT_TRUE(run->has_value()) << run->error();
  const process::Output& out = **run;
  EXPECT_EQ(lines_with(out.err, "tarnquiver probe: reply 900001 "), std::vector<std::string>{R"(true "0.3.44")"}) << out.err;
  EXPECT_EQ(lines_with(out.err, "tarnquiver probe: reply 900002 "), std::vector<std::string>{R"(true "Tarnquiver")"}) << out.err;
  EXPECT_EQ(lines_with(out.err, "tarnquiver probe: reply 900003 "), std::vector<std::string>{"true null"}) << out.err;
  EXPECT_EQ(lines_with(out.err, "tarnquiver probe: reply 900004 "), std::vector<std::string>{"true null"}) << out.err;
  EXPECT_EQ(lines_with(out.err, "tarnquiver probe: reply 900005 "),
            std::vector<std::string>{
                R"(false "invalid args `width` for command `set_size`: expected a number of logical pixels from 1 to 32767")"})
      << out.err;
  // The refusal was the last step, and the only one that failed.
  EXPECT_EQ(lines_with(out.err, "tarnquiver probe: step "), std::vector<std::string>{"13 failed"}) << out.err;
  // The window followed the pointer while the button was held.
  ASSERT_TRUE(before && after) << out.err;
  EXPECT_EQ(after->x - before->x, 120);
  EXPECT_EQ(after->y - before->y, 70);
  // The page took the new width.
  auto image = shell::decode_image(read_file(resized));
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 900);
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
