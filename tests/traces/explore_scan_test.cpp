#include <sqlite3.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "models/residency.h"
#include "support/helper_env.h"
#include "traces/explore.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ToolHome;

TEST(ExploreScanModel, TakesTheLowestPortOfARunningSlot) {
  using residency::SlotState;
  auto slot = [](SlotState state, std::optional<std::uint16_t> port) {
    residency::SlotView v;
    v.state = state;
    v.port = port;
    return v;
  };
  struct Case {
    std::vector<residency::SlotView> slots;
    std::string want;
  };
  const std::string none = "no local model is serving \u2014 start a local model first (Models pane)";
  // In the first case the slot without a port is passed over and 8089 beats 8091, though it is
  // listed second. In the second, 8089 is the lower number but its slot is still loading, so 8095
  // is chosen.
  const Case cases[] = {
      {{slot(SlotState::Running, 8091), slot(SlotState::Running, 8089), slot(SlotState::Running, std::nullopt)},
       "http://127.0.0.1:8089/v1/chat/completions"},
      {{slot(SlotState::Loading, 8089), slot(SlotState::Running, 8095)}, "http://127.0.0.1:8095/v1/chat/completions"},
      {{slot(SlotState::Stopped, 8089), slot(SlotState::Error, 8090)}, none},
      {{}, none},
  };
  for (const auto& c : cases) {
    residency::ResidencySnapshot snapshot;
    snapshot.slots = c.slots;
    auto url = explore::model_url(snapshot);
    // The URL and the error share one expected column; the text itself shows which of the two came
    // back.
    EXPECT_EQ(url ? *url : url.error(), c.want);
  }
}

// Whether a child of this process has exited and not been waited for yet.
bool an_exited_child_is_unreaped() {
  // With an error code, a directory that cannot be opened gives an empty loop and the answer
  // false, not an exception.
  std::error_code ec;
  // The kernel lists children under the thread that created them, so every thread is searched, not
  // just the one running the test.
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::istringstream children(testing::read_file(task.path() / "children"));
    for (std::string pid; children >> pid;) {
      // A command name may itself contain a parenthesis, hence the search from the right: in "42
      // (a) b) Z 1" the last one is followed by a space and then the state. A process that has
      // vanished leaves no parenthesis to find and is skipped.
      const std::string stat = testing::read_file(fs::path("/proc") / pid / "stat");
      // The state follows the parenthesised command name.
      if (const auto close = stat.rfind(')'); close != std::string::npos && stat.substr(close + 2, 1) == "Z") return true;
    }
  }
  return false;
}

// The command-line tool's stand-in plays the four stages; every test gets a short poll.
class ExploreScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.env()
        .set("TARNQUIVER_BIN", testing::fake("tarnquiver").string())
        .set("FAKE_EXPLORE_LOG", log().string());
    // Starts from the saved endpoints so that the poll interval is the one setting that changes.
    auto quick = saved_;
    quick.poll = 20ms;
    explore::set_endpoints(quick);
  }
  // The cancel comes first because some tests leave a stage sleeping for seconds; the endpoints go
  // back last, so they do not change under a running scan.
  void TearDown() override {
    explore::scan_cancel(job_);
    wait_idle();
    explore::set_endpoints(saved_);
  }

  fs::path log() const { return tools_.root() / "stages.log"; }
  std::vector<json::Value> argvs() const {
    std::vector<json::Value> out;
    std::istringstream in(testing::read_file(log()));
    // A line the stand-in is still writing does not parse yet and is left for the next look.
    for (std::string line; std::getline(in, line);) {
      if (auto v = json::parse(line)) out.push_back((*v)["argv"]);
    }
    return out;
  }
  json::Value status() const { return json::parse(explore::scan_status(job_).value()).value(); }
  // Waits for the scan thread to finish its run.
  json::Value wait_idle() const {
    // About 10 seconds at most. The failure is recorded without ending the test, since a function
    // that returns a value cannot use ASSERT.
    for (int i = 0; i < 1000; ++i) {
      auto s = status();
      if (!s["running"].get<bool>()) return s;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the scan never finished";
    return status();
  }
  // Waits until the stage has been started (its line is in the log).
  void wait_for_stage(std::size_t count) const {
    // Gives up silently after about 10 seconds; the assertions that follow in the caller then show
    // what is missing.
    for (int i = 0; i < 1000 && argvs().size() < count; ++i) std::this_thread::sleep_for(10ms);
  }

  ToolHome tools_;
  // Read while the fixture is being constructed, before SetUp shortens the poll.
  explore::Endpoints saved_ = explore::endpoints();
  explore::ScanJob job_;
  const std::string url_ = "http://127.0.0.1:8089/v1/chat/completions";
};

TEST_F(ExploreScanTest, RunsTheFourStagesInOrder) {
  const auto fixtures = tools_.root() / "fixtures";
  // SQLite creates a missing database file but not its parent directory.
  fs::create_directories(fixtures / "scan");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((fixtures / "scan/scan.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE session_scan(id); INSERT INTO session_scan VALUES (1), (2), (3);", nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
  tools_.env().set("FAKE_EXPLORE_FIXTURES", fixtures.string());

  EXPECT_EQ(status(), json::parse(R"({"error":null,"running":false,"scannedSessions":0,"stage":null})").value());
  // Zero counts as a given limit and is passed on as "--limit 0"; std::nullopt leaves the flag
  // out, as the next test shows.
  ASSERT_EQ(explore::scan_start_with_url(job_, url_, 0).value(), "started");
  EXPECT_EQ(wait_idle(), json::parse(R"({"error":null,"running":false,"scannedSessions":3,"stage":null})").value());
  // Scan and cluster get the model URL, languages and commits do not, and the limit goes to scan
  // alone.
  EXPECT_EQ(json::Value(argvs()), json::parse(R"([
    ["explore","scan","--llm-url","http://127.0.0.1:8089/v1/chat/completions","--limit","0"],
    ["explore","cluster","--llm-url","http://127.0.0.1:8089/v1/chat/completions"],
    ["explore","languages"],
    ["explore","commits"]])").value());
  // The status record keeps its declared key order.
  EXPECT_EQ(explore::scan_status(job_).value(), R"({"error":null,"running":false,"scannedSessions":3,"stage":null})");
}

TEST_F(ExploreScanTest, AFailedStageEndsTheRunWithItsStatus) {
  tools_.env().set("FAKE_EXPLORE_CLUSTER_EXIT", "3");
  ASSERT_TRUE(explore::scan_start_with_url(job_, url_, std::nullopt));
  const auto done = wait_idle();
  EXPECT_EQ(done["error"], "`tarnquiver explore cluster` exited with exit status: 3");
  EXPECT_EQ(done["stage"], nullptr);
  // Two entries mean that languages and commits were not started. ASSERT protects the indexing on
  // the next line.
  ASSERT_EQ(argvs().size(), 2u);
  EXPECT_EQ(argvs()[0], json::parse(R"(["explore","scan","--llm-url","http://127.0.0.1:8089/v1/chat/completions"])").value());

  // The next start clears the error at once.
  tools_.env().set("FAKE_EXPLORE_SCAN_SLEEP_MS", "5000");
  // The cluster stage is still set to exit with 3, so the sleeping first stage keeps a new error
  // from arriving before the status is read.
  ASSERT_TRUE(explore::scan_start_with_url(job_, url_, std::nullopt));
  EXPECT_EQ(status()["error"], nullptr);
}

TEST_F(ExploreScanTest, OneScanAtATime) {
  tools_.env().set("FAKE_EXPLORE_SCAN_SLEEP_MS", "5000");
  ASSERT_TRUE(explore::scan_start_with_url(job_, url_, std::nullopt));
  // The refused start asks for another limit, and the status below still describes the first run.
  EXPECT_EQ(explore::scan_start_with_url(job_, url_, 5).error(), "a scan is already running");
  EXPECT_EQ(status(), json::parse(R"({"error":null,"running":true,"scannedSessions":0,"stage":"scan"})").value());
}

TEST_F(ExploreScanTest, CancelKillsTheStageAndStartsNoOther) {
  // The first stage ends at once and the second sleeps, so the second log line marks the moment
  // when cluster is under way.
  tools_.env().set("FAKE_EXPLORE_CLUSTER_SLEEP_MS", "20000");
  ASSERT_TRUE(explore::scan_start_with_url(job_, url_, std::nullopt));
  wait_for_stage(2);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status()["stage"], "cluster");
  const auto before = std::chrono::steady_clock::now();
  explore::scan_cancel(job_);
  EXPECT_EQ(wait_idle(), json::parse(R"({"error":null,"running":false,"scannedSessions":0,"stage":null})").value());
  // Well below the 20 seconds the stage would sleep, so the run cannot have ended by waiting it
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(argvs().size(), 2u);
}

TEST_F(ExploreScanTest, CancelBetweenStagesStopsBeforeTheNext) {
  // A long poll leaves a window after "scan" has ended in which no child runs.
  auto slow = explore::endpoints();
  slow.poll = 1500ms;
  explore::set_endpoints(slow);
  ASSERT_TRUE(explore::scan_start_with_url(job_, url_, std::nullopt));
  wait_for_stage(1);
  // The stage has exited; the thread has not looked yet (its child is not reaped).
  bool exited = false;
  // Looks every 5 ms, far more often than the 1500 ms poll, to leave most of that window for the
  // cancel.
  for (auto until = std::chrono::steady_clock::now() + 30s; !exited && std::chrono::steady_clock::now() < until;) {
    exited = an_exited_child_is_unreaped();
    if (!exited) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(exited) << "the first stage never exited";
  explore::scan_cancel(job_);
  EXPECT_EQ(wait_idle()["error"], nullptr);
  // The first stage ended without an error, so the cancel alone accounts for cluster not being
  // started.
  EXPECT_EQ(argvs().size(), 1u);
}

TEST_F(ExploreScanTest, CancelWhileIdleKeepsTheLastError) {
  tools_.env().set("FAKE_EXPLORE_SCAN_EXIT", "1");
  ASSERT_TRUE(explore::scan_start_with_url(job_, url_, std::nullopt));
  EXPECT_EQ(wait_idle()["error"], "`tarnquiver explore scan` exited with exit status: 1");
  explore::scan_cancel(job_);
  EXPECT_EQ(status()["error"], "`tarnquiver explore scan` exited with exit status: 1");
}

TEST_F(ExploreScanTest, AStageOverItsDeadlineIsKilled) {
  auto short_limit = explore::endpoints();
  short_limit.stage_limit = 200ms;
  explore::set_endpoints(short_limit);
  tools_.env().set("FAKE_EXPLORE_SCAN_SLEEP_MS", "20000");
  ASSERT_TRUE(explore::scan_start_with_url(job_, url_, std::nullopt));
  // The 200 ms limit appears in the message in seconds, as 0.2.
  EXPECT_EQ(wait_idle()["error"], "`tarnquiver explore scan` wait failed: timed out after 0.2 s");
}

// Covers a missing file, a database without the table and a table with two rows. The first two
// both give 0, so a caller cannot tell them from an empty scan.
TEST(ExploreScanCount, CountsRowsOrAnswersZero) {
  ToolHome tools;
  const auto path = tools.root() / "scan.sqlite";
  EXPECT_EQ(explore::scanned_sessions_count(path), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
  EXPECT_EQ(explore::scanned_sessions_count(path), 0);
  sqlite3_exec(db, "CREATE TABLE session_scan(id); INSERT INTO session_scan VALUES (1), (2);", nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
  EXPECT_EQ(explore::scanned_sessions_count(path), 2);
}

}  // namespace
}  // namespace tq
