/*
 * Checks that a setting is read back only under the exact key it was written with, and that the
 * commands hide secret values which the store itself still returns.
 */
#include <gtest/gtest.h>

#include "store/commands.h"
#include "store/db.h"
#include "support/temp_dir.h"

namespace tq {
namespace {

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Db::open(tmp_.path());
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
  }
  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file.
  testing::TempDir tmp_;
  std::shared_ptr<Db> db_;
};

TEST_F(Settings, ReadsBackWhatWasWrittenUnderTheExactKey) {
  ASSERT_TRUE(db_->setting_set("Theme", "dark"));
  ASSERT_TRUE(db_->setting_set("theme", "first"));
  ASSERT_TRUE(db_->setting_set("theme", "second"));
  ASSERT_TRUE(db_->setting_set("empty", ""));
  struct Case {
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"theme", "second"}, {"Theme", "dark"}, {" theme", std::nullopt},
      {"theme ", std::nullopt}, {"empty", ""}, {"never", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(db_->setting_get(c.key), c.want);
  }
  // This holds the store's own connection until the test ends, so it comes after the last
  // setting_get. The count of 1 shows that the second write replaced the first.
  auto conn = db_->conn();
  auto count = conn.conn.prepare("SELECT COUNT(*) FROM settings WHERE key='theme'");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(*count->i64(0), 1);
}

TEST_F(Settings, CommandsAnswerNullForUnsetAndSecretKeys) {
  EXPECT_EQ(json::write(*commands::get_setting(*db_, "never")), "null");
  ASSERT_EQ(json::write(*commands::set_setting(*db_, "server_port", "17790")), "null");
  EXPECT_EQ(json::write(*commands::get_setting(*db_, "server_port")), "\"17790\"");
  for (const char* secret : {"server_token", "anthropic.api_key", "aa_api_key"}) {
    SCOPED_TRACE(secret);
    ASSERT_TRUE(commands::set_setting(*db_, secret, "s3cret"));
    // A stored secret gives the same answer as an unset key, so a caller cannot tell the two
    // apart.
    EXPECT_EQ(json::write(*commands::get_setting(*db_, secret)), "null");
    // The back end itself still reads the stored value.
    EXPECT_EQ(db_->setting_get(secret), "s3cret");
  }
}

}  // namespace
}  // namespace tq
