// What the real window says where it used to say less: calls that wait their turn, named by what
// was started and where it stands; and a dropped workbook's preview, its cells as the sheet shows
// them.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/http/http_client.h"
#include "core/json/json.h"
#include "window_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace gui_fixture;

// An outside agent listing the classifiers `n` times at once, once the application has written its
// discovery file and the window's status page has asked the tool for the model runtime (so the
// page hears of the calls that wait); each call ends when the application does.
std::vector<std::thread> list_classifiers_when_up(const fs::path& discovery, const fs::path& tool_log, int n,
                                                  const std::atomic<bool>& app_ended) {
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([discovery, tool_log, &app_ended] {
      std::optional<json::Value> found;
      while (!app_ended.load()) {
        found = json::parse(read_file(discovery)).value_or(json::Value());
        if (found->is_object() && found->contains("base_url") && found->contains("token") &&
            read_file(tool_log).find(R"("models","runtime","status")") != std::string::npos) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (app_ended.load()) return;
      auto request = http_client::Request::get((*found)["base_url"].get<std::string>() + "/v1/classifiers");
      request.bearer((*found)["token"].get<std::string>());
      (void)http_client::Client().send(request);
    });
  }
  return callers;
}

// Five listings from an agent while the tool holds every listing it is given: four run and one
// waits, and the window says what waits and where it stands, never the place's inside name.
TEST(AppWindowWords, AWaitingCallIsSaidAsWhatWasStartedAndWhereItStands) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const fs::path hold = home.path / "hold";
  write_text(hold, "");
  const fs::path script = home.path / "cli-script.json";
  write_text(script, json::write(json::Value{
                         {"capture-import list-classification-runs --limit 1000 --json",
                          {{"hold_while", hold.string()}, {"out", "[]"}}}}));
  const std::string waiting = "A listing of classifiers is waiting to start: 4 are running, and it is next in line.";
  json::Value steps = json::Value::array({
      {{"show", "#/status"}, {"settle_ms", 0}},
      // The notice appears once the agent's calls wait; then it is the waiting calls' notice that says it.
      {{"wait_text", waiting}, {"timeout_ms", 90000}},
      {{"wait_text", waiting}, {"within", "Waiting calls"}},
      {{"snapshot", (home.path / "waiting.png").string()}},
      absent("tarnquiver (listings)"),
  });
  std::atomic<bool> app_ended{false};
  auto callers = list_classifiers_when_up(home.path / ".tarnquiver/desktop-api.json", home.path / "cli.log", 5, app_ended);
  auto run = run_app(x, home.path, json::write(steps), home.path / "end.png",
                     {{"TARNQUIVER_BIN", std::string(TQ_FAKES_DIR) + "/runtime-cli"},
                      {"FAKE_RUNTIME_CLI_SCRIPT", script.string()},
                      {"FAKE_RUNTIME_CLI_LOG", (home.path / "cli.log").string()},
                      {"TARNQUIVER_API_KEY", std::nullopt}});
  app_ended.store(true);
  fs::remove(hold);
  for (auto& t : callers) t.join();
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_only_absence_failed(*run, 5, "tarnquiver (listings)");
  expect_page_snapshot(home.path / "waiting.png", run->err, "gui-words-waiting.png");
}

// A workbook written by openpyxl, dropped on the Training view: its preview shows a date as the
// date, a fraction under a percent format as the percent and a time as the time, as the sheet
// shows them, never the serial day number or the fraction.
TEST(AppWindowWords, ADroppedWorkbooksPreviewShowsItsCellsAsTheSheetDoes) {
  auto xvfb = find_xvfb();
  TQ_REQUIRE_XVFB(xvfb);
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  RuntimeReaper reaper{home.path / ".tarnquiver/runtime/conversation/runtime.json"};
  const fs::path book = home.path / "drops/shown.xlsx";
  fs::create_directories(book.parent_path());
  const fs::path writer = home.path / "write.py";
  write_text(writer,
             "import datetime, sys, openpyxl\n"
             "wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Data'\n"
             "ws.append(['when', 'share', 'at', 'n'])\n"
             "ws.append([datetime.date(2024, 3, 15), 0.25, datetime.time(12, 0), 3])\n"
             "ws.append([datetime.date(2024, 3, 16), 0.125, datetime.time(18, 30, 5), 4])\n"
             "for row in (2, 3):\n"
             "    ws.cell(row, 1).number_format = 'yyyy-mm-dd'\n"
             "    ws.cell(row, 2).number_format = '0%' if row == 2 else '0.00%'\n"
             "    ws.cell(row, 3).number_format = 'h:mm' if row == 2 else 'hh:mm:ss'\n"
             "wb.save(sys.argv[1])\n");
  process::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  auto written = process::run({"/usr/bin/python3", writer.string(), book.string()}, options);
  ASSERT_TRUE(written && written->status.success()) << (written ? written->err : written.error());

  json::Value steps = json::Value::array({
      {{"show", "#/training"}, {"settle_ms", 0}},
      {{"wait_text", "Drop a file on the window"}, {"timeout_ms", 60000}},
      {{"drop", json::Value::array({book.string()})}},
      {{"wait_text", "when: 2024-03-15 \u00b7 share: 25% \u00b7 at: 12:00 \u00b7 n: 3"}, {"timeout_ms", 60000}},
      {{"wait_text", "when: 2024-03-16 \u00b7 share: 12.50% \u00b7 at: 18:30:05 \u00b7 n: 4"}},
      {{"snapshot", (home.path / "preview.png").string()}},
      absent("45366"),
  });
  auto run = run_app(x, home.path, json::write(steps), home.path / "end.png", slot_run_env(cli_bundle()));
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_only_absence_failed(*run, 7, "45366");
  expect_page_snapshot(home.path / "preview.png", run->err, "gui-words-preview.png");
}

}  // namespace
}  // namespace tq
