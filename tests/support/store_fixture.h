#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/time.h"
#include "store/db.h"
#include "support/temp_dir.h"

namespace tq::testing {

// A fresh store in its own temporary directory, with the process clock pinned so that store
// times are known; advance() moves it.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock_(std::make_shared<time::FixedClock>(start())), scoped_(clock_) {}

  void SetUp() override {
    auto opened = Db::open(tmp_.path() / "app");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
  }

  static time::TimePoint start() {
    using namespace std::chrono;
    return sys_days{2025y / 3 / 7} + 14h + 5min + 9s;
  }
  void advance(std::chrono::seconds by) { now_ += by; clock_->set(start() + now_); }
  std::string now_text() const { return time::iso_seconds(start() + now_); }

  // Runs raw SQL on the store's own connection (fixtures for rows no accessor writes).
  void exec(const std::string& sql) {
    auto locked = db_->conn();
    auto done = locked.conn.exec(sql);
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
  }

  TempDir tmp_;
  std::shared_ptr<time::FixedClock> clock_;
  time::ScopedClock scoped_;
  std::chrono::seconds now_{0};
  std::shared_ptr<Db> db_;
};

}  // namespace tq::testing
