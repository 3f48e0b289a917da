// One explore database held locked under hundreds of queries while everything else must still
// answer: queries on another database, the scan status, trace calls and classifier
// predictions. The locked database holds only its own share; extra calls on it are refused at
// once, the ones let in fail their lock wait long before their deadline, and the ones queued
// behind them are answered as soon as the first lock wait fails, without waits of their own.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "classifiers/classifier_records.h"
#include "classifiers/local_classifier_fixture.h"
#include "core/http/http_client.h"
#include "core/json/json.h"
#include "server/api_server.h"
#include "support/helper_env.h"
#include "support/wait_until.h"
#include "traces/explore.h"
#include "traces/outside.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = 60s) {
  return testing::wait_until(std::move(done), limit);
}

void exec(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(ExploreLoad, ALockedDatabaseHoldsOnlyItsOwnShare) {
  testing::ToolHome tools{{"scarvane-mcp"}};
  tools.env().set("FAKE_MCP_MODE", "echo");
  // The classifier's program, scripted: a registry of one ready classifier and its prediction.
  testing::CaptureImportTool classifier;
  const fs::path manifest = testing::write_run_record(classifier.dir() / "run", testing::completed_run_record());
  const json::Value summary = testing::completed_summary(manifest.string());
  const json::Value prediction = {{"schema_version", "tarnquiver.capture_import.classification_prediction.v1"},
                                  {"run_id", "run-1"},
                                  {"local_only", true},
                                  {"label", "billing"},
                                  {"text_sha256", "ab"},
                                  {"model_id", "classifier.run-1"},
                                  {"base_model_id", "cpu"},
                                  {"scores", {{{"label", "billing"}, {"score", 1.0}}}}};
  classifier.script_by_verb({{"list-classification-runs", {"out:" + json::write(json::Value::array({summary}))}},
                             {"predict-classification", {"out:" + json::write(prediction)}}});
  testing::ApiServer server;
  server.app()->manage<explore::ScanJob>(std::make_shared<explore::ScanJob>());

  const fs::path dir = tools.home() / ".tarnquiver/explore";
  fs::create_directories(dir);
  exec(dir / "commits.sqlite", "CREATE TABLE c(x); INSERT INTO c VALUES (5);");
  const fs::path db = dir / "scan.sqlite";
  exec(db, "CREATE TABLE session_scan(id); INSERT INTO session_scan VALUES (1);");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO session_scan VALUES (2);", nullptr, nullptr, nullptr),
            SQLITE_OK);

  constexpr int kQueries = 300;
  std::atomic<int> answered{0}, lock_waits{0}, queued{0}, other{0};
  // When each caller that waited in the queue was answered, and when the first lock wait ended.
  std::vector<Clock::time_point> queued_at;
  std::optional<Clock::time_point> first_lock_wait;
  std::mutex other_mutex;
  std::string other_example;
  std::vector<std::thread> callers;
  // On every way out of the test the writer lets go and the callers are waited for.
  struct Release {
    sqlite3*& writer;
    std::vector<std::thread>& callers;
    void operator()() {
      for (auto& t : callers) {
        if (t.joinable()) t.join();
      }
      if (writer) {
        sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(writer);
        writer = nullptr;
      }
    }
    ~Release() { (*this)(); }
  } release{writer, callers};
  const std::string locked = "database is busy: scan.sqlite stayed locked by another program for 5 s; try again later";
  std::mutex times_mutex;
  const auto started = Clock::now();
  for (int i = 0; i < kQueries; ++i) {
    callers.emplace_back([&] {
      auto response = server.post("/api/explore/sqlite", json::Value{{"db", "scan"}, {"sql", "SELECT count(*) AS n FROM session_scan"}});
      if (response.status == 400 && (response.body == "prepare: " + locked || response.body == "row: " + locked)) {
        ++lock_waits;
        std::lock_guard lock(times_mutex);
        if (!first_lock_wait) first_lock_wait = Clock::now();
      } else if (response.status == 400 && response.body == locked) {
        ++queued;
        std::lock_guard lock(times_mutex);
        queued_at.push_back(Clock::now());
      } else {
        ++other;
        std::lock_guard lock(other_mutex);
        other_example = fmt::format("{} {}", response.status, response.body);
      }
      ++answered;
    });
  }
  // The places of scan.sqlite are full once the rest of the callers wait in line for one.
  const admission::Lane& scan = *traces::database_lane("scan");
  ASSERT_TRUE(wait_until([&] { return scan.running() == scan.limit() && scan.waiting() > 200; })) << scan.waiting();
  EXPECT_EQ(answered.load(), 0);

  struct Call {
    std::string name;
    std::function<http_client::Response()> send;
    json::Value body;  // null: any answer
  };
  const Call calls[] = {
      {"a query on another database",
       [&] { return server.post("/api/explore/sqlite", json::Value{{"db", "commits"}, {"sql", "SELECT x FROM c"}}); },
       json::parse(R"([{"x":5}])").value()},
      {"the scan status", [&] { return server.get("/api/explore/scan"); },
       json::parse(R"({"error":null,"running":false,"scannedSessions":0,"stage":null})").value()},
      {"a trace listing", [&] { return server.get("/api/traces?limit=3"); }, nullptr},
      {"a prediction",
       [&] { return server.post("/v1/classifiers/classifier.run-1/predict", json::Value{{"text", "refund me"}}); },
       prediction},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    const auto asked = Clock::now();
    auto response = call.send();
    EXPECT_EQ(response.status, 200) << response.body;
    if (!call.body.is_null()) {
      EXPECT_EQ(json::parse(response.body).value_or(nullptr), call.body) << response.body;
    }
    // Far inside the 45 s that a call waiting behind the locked database would take.
    EXPECT_LT(Clock::now() - asked, 15s);
  }

  // Every query on the locked database ends without waiting for its deadline: after its own 5 s
  // lock wait, or, once one has found it locked, at once when its turn comes. None is turned away
  // for a count.
  release();
  EXPECT_EQ(answered.load(), kQueries);
  EXPECT_EQ(other.load(), 0) << other_example;
  EXPECT_EQ(lock_waits + queued, kQueries);
  EXPECT_GE(lock_waits.load(), 4);
  EXPECT_GE(queued.load(), 1);
  ASSERT_TRUE(first_lock_wait);
  for (const auto at : queued_at) EXPECT_LT(at - *first_lock_wait, 2s);
  std::cout << fmt::format("{} lock waits, {} queued answered within {} ms of the first\n",
                           lock_waits.load(), queued.load(),
                           queued_at.empty() ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       *std::max_element(queued_at.begin(), queued_at.end()) -
                                                       *first_lock_wait).count());
  EXPECT_LT(Clock::now() - started, 40s);
  // Once the writer has let go, the database answers again.
  EXPECT_EQ(server.post("/api/explore/sqlite", json::Value{{"db", "scan"}, {"sql", "SELECT count(*) AS n FROM session_scan"}}).body,
            R"([{"n":2}])");
}

}  // namespace
}  // namespace tq
