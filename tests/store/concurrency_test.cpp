// One connection serves every thread: calls from two threads run one after another.

#include <sqlite3.h>

#include <atomic>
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
