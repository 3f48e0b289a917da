// Explore queries that hang on a locked database, hundreds at once, while status and listings
// must still answer: the stuck calls may only take their bounded share of the blocking pool.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "core/json.h"
#include "core/tasks.h"
#include "server/api_server.h"
#include "support/helper_env.h"
#include "traces/explore.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = 60s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ExploreLoad, StuckQueriesLeaveStatusAndListingsTheirWorkers) {
  testing::ToolHome tools;
  testing::ApiServer server;
  server.app()->manage<explore::ScanJob>(std::make_shared<explore::ScanJob>());
  struct Restore {
    explore::Endpoints saved = explore::endpoints();
    ~Restore() { explore::set_endpoints(saved); }
  } restore;
  auto patient = restore.saved;
  // Each query waits this long for the lock: far longer than status may take.
  patient.sqlite_busy = 20s;
  explore::set_endpoints(patient);

  const fs::path dir = tools.home() / ".tarnquiver/explore";
  fs::create_directories(dir);
  const fs::path db = dir / "scan.sqlite";
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);

  constexpr int kStuck = 300;
  std::atomic<int> answered{0};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> callers;
  // On every way out of the test the writer lets go and the callers are waited for.
  struct Release {
    sqlite3*& writer;
    std::vector<std::thread>& callers;
    void operator()() {
      if (writer) {
        sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(writer);
        writer = nullptr;
      }
      for (auto& t : callers) {
        if (t.joinable()) t.join();
      }
    }
    ~Release() { (*this)(); }
  } release{writer, callers};
  for (int i = 0; i < kStuck; ++i) {
    callers.emplace_back([&] {
      auto response = server.post("/api/explore/sqlite", json::Value{{"db", "scan"}, {"sql", "SELECT count(*) AS n FROM t"}});
      if (response.status == 200) ++succeeded;
      ++answered;
    });
  }
  // Every query the lane lets run is waiting on the lock, and more are waiting for the lane.
  auto& lane = tasks::outside_lane();
  ASSERT_TRUE(wait_until([&] { return lane.running() == lane.max_running() && lane.queued() > 0; }))
      << lane.running() << " running, " << lane.queued() << " queued";

  for (const char* path : {"/api/status", "/v1/classifiers"}) {
    SCOPED_TRACE(path);
    const auto started = Clock::now();
    auto response = server.get(path);
    EXPECT_NE(response.status, 0);
    // Well inside the queries' 20 s lock wait: the answer did not queue behind them.
    EXPECT_LT(Clock::now() - started, 8s);
  }

  // Once the writer lets go, every stuck query ends and answers.
  release();
  EXPECT_EQ(answered.load(), kStuck);
  EXPECT_EQ(succeeded.load(), kStuck);
  EXPECT_TRUE(wait_until([&] { return lane.running() == 0 && lane.queued() == 0; }));
}

}  // namespace
}  // namespace tq
