/*
 * Tests the icon command, the image decoder and the menu handlers without a display. Icon requests
 * go through the shell's call path, and the same icons are decoded from the embedded assets. Menu
 * handlers are called directly with an item's id, and the tests watch what follows: events caught
 * by a listener, the exit status of the loop, or calls recorded by a fake trace tool. The last
 * test fixes the tray's entries, whose ids are the ones the tray handler acts on.
 */
#include "app/menu.h"

#include "app/assets.h"
#include "platform/gtk/image.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/helper_env.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

using testing::Harness;
using testing::json_string;

TEST(SetAppIcon, AcceptsTheFourIdsExactlyAndNamesAnyOtherAsSent) {
  struct Case {
    std::string id;
    bool known;
  };
  // Ids match exactly, with no trimming, case folding or file extension. The error repeats the id
  // unchanged, so "Stamp" gives "unknown app icon: Stamp".
  const Case cases[] = {
      {"stamp", true},    {"paper", true},  {"graphite", true}, {"classic", true},
      {"Stamp", false},   {" stamp", false}, {"stamp ", false},  {"PAPER", false},
      {"stamp.png", false}, {"", false},    {"../stamp", false},
  };
  Harness h(&dispatcher::global());
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.id + "]");
    json::Value args = json::Value::object();
    args["iconId"] = c.id;
    auto [ok, json] = h.reply(h.call("set_app_icon", args));
    EXPECT_EQ(ok, c.known);
    EXPECT_EQ(json, json_string(c.known ? c.id : "unknown app icon: " + c.id));
  }
}

TEST(SetAppIcon, EveryChoiceIsADecodableImageInTheEmbeddedFrontEnd) {
  for (std::string_view id : {"stamp", "paper", "graphite", "classic"}) {
    SCOPED_TRACE(id);
    auto bytes = assets::get(fmt::format("/brand/app-icons/{}.png", id));
    ASSERT_TRUE(bytes.has_value());
    auto image = shell::decode_image(*bytes);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_GT(image->width, 0);
    // Decoded pixels take four bytes each with no padding between rows, so a 2 by 3 image would
    // hold 24 bytes.
    EXPECT_EQ(image->rgba.size(), static_cast<std::size_t>(image->width) * image->height * 4);
  }
}

TEST(DecodeImage, RefusesBytesThatAreNoImage) {
  // The last sample is a PNG signature and the start of a header chunk, cut off before its data.
  // The length 16 must be given because the text contains zero bytes; without it the view would
  // end after the first eight.
  for (std::string_view bytes : {std::string_view(""), std::string_view("not a picture"),
                                 std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)}) {
    auto image = shell::decode_image(bytes);
    ASSERT_FALSE(image.has_value());
    EXPECT_FALSE(image.error().empty());
  }
}

// Collects event names and payloads. Both add() and the test that reads the list take the mutex,
// so a listener may run on another thread.
struct EventLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  void add(const std::string& e, const std::string& p) {
    std::lock_guard lock(mutex);
    events.emplace_back(e, p);
  }
};

shell::AppHandle app_with_events(EventLog& log) {
  // Signal handling is off so that the backend leaves the test process's own handlers alone. The
  // listener keeps a reference to the log, so the log must outlive the returned app; the caller
  // declares it first for that reason.
  auto backend = std::make_unique<shell::HeadlessBackend>(shell::HeadlessBackend::Options{.handle_signals = false});
  backend->add_event_listener([&log](const std::string& e, const std::string& p) { log.add(e, p); });
  return shell::App::create(std::move(backend), {});
}

TEST(MenuHandlers, UpdateItemsEmitOnceWithNullAndEachHandlerKeepsToItsOwnIds) {
  using Handler = void (*)(shell::App&, std::string_view);
  struct Case {
    const char* what;
    Handler handler;
    std::string id;
    bool emits;
  };
  // Each handler is also given the other's update id and must ignore it. An id sent to both would
  // otherwise start two checks.
  const Case cases[] = {
      {"app menu", menu::on_menu_event, "check-for-updates", true},
      {"tray", menu::on_tray_menu_event, "tray-check-for-updates", true},
      {"app menu", menu::on_menu_event, "tray-check-for-updates", false},
      {"tray", menu::on_tray_menu_event, "check-for-updates", false},
      {"app menu", menu::on_menu_event, "show", false},
      {"app menu", menu::on_menu_event, "quit", false},
      {"tray", menu::on_tray_menu_event, "show", false},
      {"tray", menu::on_tray_menu_event, "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.id);
    EventLog log;
    auto app = app_with_events(log);
    // No window "main" here: showing it does nothing, the event still goes out.
    c.handler(*app, c.id);
    // Declared after app, so the lock is released before the app is destroyed. An event sent
    // during shutdown could then still be logged without blocking.
    std::lock_guard lock(log.mutex);
    if (c.emits) {
      ASSERT_EQ(log.events.size(), 1u);
      EXPECT_EQ(log.events[0].first, "check-for-updates");
      EXPECT_EQ(log.events[0].second, "null");
    } else {
      EXPECT_TRUE(log.events.empty());
    }
  }
}

TEST(MenuHandlers, TrayQuitEndsTheLoopWithStatusZeroAfterOneExitSequence) {
  int exits = 0;
  shell::AppOptions options;
  options.on_event = [&exits](shell::App&, shell::RunEvent e) {
    if (e == shell::RunEvent::exit) ++exits;
  };
  auto app = shell::App::create(
      std::make_unique<shell::HeadlessBackend>(shell::HeadlessBackend::Options{.handle_signals = false}),
      std::move(options));
  // run() blocks, so it gets its own thread, and quit is posted to make the handler run on the
  // loop. get() waits for that thread to finish, which makes it correct to read the plain int
  // exits afterwards.
  auto done = std::async(std::launch::async, [&] { return app->run(); });
  app->post([&] { menu::on_tray_menu_event(*app, "quit"); });
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(exits, 1);
}

// Connect and disconnect run the trace tool directly, off the event loop, and report nothing.
TEST(MenuHandlers, TrayConnectAndDisconnectRunTheTraceToolOffTheLoop) {
  testing::TempDir dir;
  const std::filesystem::path record = dir.path() / "calls";
  const std::filesystem::path gate = dir.path() / "gate";
  // The tool records its argument, then holds until the gate opens: a handler that waited for
  // it would never return here.
  testing::write_file(dir.path() / "scarvane",
                      fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\nwhile [ ! -e '{}' ]; do sleep 0.05; done\n",
                                  record.string(), gate.string()),
                      0755);
  testing::ScopedEnv env;
  // The temporary directory comes first so that the fake tool is the one found. The system
  // directories stay in the path because the script needs sleep.
  env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
  Harness h(&dispatcher::global());
  menu::on_tray_menu_event(*h.app, "connect");
  menu::on_tray_menu_event(*h.app, "disconnect");
  // Reaching this line shows that both handlers returned while the tool was still held. Opening
  // the gate lets the two scripts end.
  testing::write_file(gate, "");
  std::string calls;
  for (int i = 0; i < 300; ++i) {
    calls = testing::read_file(record);
    // The two runs may overlap, so up and down are accepted in either order. The loop waits up to
    // 30 seconds for both.
    if (calls.find("up\n") != std::string::npos && calls.find("down\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(calls.find("up\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("down\n"), std::string::npos) << calls;
}

TEST(MenuHandlers, HeadlessShellBuildsNoTrayAndFailsNothing) {
  Harness h(&dispatcher::global());
  // Having no tray counts as success here, not as an error. The two calls below must simply return
  // when there is no menu or window to act on.
  EXPECT_TRUE(menu::build_tray(*h.app).has_value());
  menu::install(*h.app);
  menu::show_window(*h.app);
}

TEST(TrayMenu, SevenEntriesWithTheirIdsAndTitlesInOrder) {
  using Kind = shell::MenuItem::Kind;
  const std::pair<std::string, std::string> want[] = {
      {"show", "Show Tarnquiver"},
      {"tray-check-for-updates", "Check for Updates…"},
      {"", ""},
      {"connect", "Connect (start Scarvane)"},
      {"disconnect", "Disconnect (stop Scarvane)"},
      {"", ""},
      {"quit", "Quit Tarnquiver"},
  };
  auto entries = menu::tray_entries();
  ASSERT_EQ(entries.size(), std::size(want));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    // An empty id in the expected list marks a separator, which must have an empty title too.
    EXPECT_EQ(entries[i].kind, want[i].first.empty() ? Kind::separator : Kind::text);
    EXPECT_EQ(entries[i].id, want[i].first);
    EXPECT_EQ(entries[i].title, want[i].second);
  }
}

}  // namespace
}  // namespace tq
