// One connection serves every thread: calls from two threads run one after another.

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "store/db.h"
#include "support/store_fixture.h"

namespace tq {
namespace {

using Concurrency = testing::StoreTest;

TEST_F(Concurrency, AWriterAndAReaderOnTwoThreadsSeeWholeCalls) {
  constexpr int kRows = 150;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 1; i <= kRows; ++i) {
      db::ChatRunInput in;
      in.run_id = "r" + std::to_string(i);
      in.runtime_backend = "vesk";
      in.session_id = "s";
      in.route = "cloud";
      in.model = "m";
      in.status = "ok";
      ASSERT_TRUE(db_->record_chat_run(in));
      ASSERT_TRUE(db_->record_sidekick_event("s", "m", "stage", std::to_string(i)));
    }
    writing = false;
  });
  int reads = 0;
  std::uint64_t last_newest = 0;
  while (writing || reads == 0) {
    auto rows = db_->list_chat_runs(500);
    ASSERT_TRUE(rows) << rows.error();
    // Every list is a consistent newest-first prefix: ids descend without gaps.
    for (std::size_t k = 1; k < rows->size(); ++k) {
      ASSERT_EQ((*rows)[k - 1].id, (*rows)[k].id + 1);
    }
    if (!rows->empty()) {
      EXPECT_GE((*rows)[0].id, last_newest);
      last_newest = (*rows)[0].id;
      EXPECT_EQ((*rows)[0].run_id, "r" + std::to_string((*rows)[0].id));
    }
    ASSERT_TRUE(db_->list_sidekick_events(100));
    ++reads;
  }
  writer.join();
  EXPECT_EQ(db_->list_chat_runs(500)->size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(db_->list_sidekick_events(1)->at(0).detail, std::to_string(kRows));
}

// The listings that grow with the stored rows read on connections of their own: they finish
// while another call holds the store's connection, and see every committed row.
TEST_F(Concurrency, LongListingsDoNotWaitForTheStoresConnection) {
  ASSERT_TRUE(db_->record_benchmark("m", 12.5f, 3.0f, 40));
  ASSERT_TRUE(db_->record_supervisor_feedback({.session_id = "s", .stage = "nudge", .helpful = true}));
  struct Case {
    const char* name;
    std::function<Result<std::size_t>()> list;
  };
  auto count = [](auto rows) -> Result<std::size_t> {
    if (!rows) return fail(rows.error());
    return rows->size();
  };
  const std::vector<Case> cases = {
      {"benchmarks", [&] { return count(db_->list_benchmarks()); }},
      {"supervisor feedback", [&] { return count(db_->list_supervisor_feedback()); }},
      {"sidekick sessions", [&] { return count(db_->list_sidekick_session_summaries(20)); }},
      {"sidekick runs", [&] { return count(db_->list_sidekick_runs(20)); }},
      {"benchmark rows one by one", [&]() -> Result<std::size_t> {
         std::size_t n = 0;
         TQ_CHECK(db_->each_benchmark([&](const db::BenchRow& row) { n += row.model == "m" ? 1 : 100; }));
         return n;
       }},
  };
  const std::vector<std::size_t> want = {1, 1, 0, 0, 1};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::future<Result<std::size_t>> done;
    bool finished = false;
    {
      auto held = db_->conn();  // as a long write would hold it
      done = std::async(std::launch::async, cases[i].list);
      finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }
    ASSERT_TRUE(finished);
    auto n = done.get();
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, want[i]);
  }
}

// A second connection to the same file (another process) holding the write lock makes an
// immediate transaction wait, then fail with SQLite's busy error, leaving nothing behind.
TEST_F(Concurrency, AnotherConnectionsWriteLockFailsTheImmediateTransaction) {
  auto other = sqlite::Connection::open(db_->data_dir() / "tarnquiver.db", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  {
    auto locked = db_->conn();
    ASSERT_TRUE(locked.conn.set_busy_timeout(50));  // keep the wait short here
  }
  db::CustomEvalInput in{.eval_id = "e", .name = "n", .scoring_rule = "s", .examples = {{"t", "p", "x"}}};
  auto blocked = db_->insert_custom_eval(in);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("locked"), std::string::npos) << blocked.error();
  ASSERT_TRUE(other->exec("ROLLBACK"));
  EXPECT_TRUE(db_->insert_custom_eval(in));
  EXPECT_EQ(db_->list_custom_eval_examples("e")->size(), 1u);
}

}  // namespace
}  // namespace tq
