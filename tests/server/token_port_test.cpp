/*
 * Checks how the server settles its token and its port, and what info_from then reports, against a
 * real Db. The fixture gives each test a store of its own, while the environment and the bound
 * port belong to the whole process: EnvVar restores the first, and tests that set the second put
 * it back to 0. The port is chosen from environment, then setting, then default, but once a port
 * is bound, info_from names that one.
 */
#include <gtest/gtest.h>

#include <regex>

#include "server/server.h"
#include "store/db.h"
#include "temp_home.h"

namespace tq {
namespace {

// Matches the whole string, so extra characters at either end fail it. Upper case fails too,
// although settle_token keeps an upper-case token that is already stored.
bool is_lower_hex_64(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }

class ServerSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server started earlier in this process leaves the port it bound behind.
    server::set_bound_port(0);
    auto opened = Db::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
  }
  // Runs one statement with a single step, enough for these statements, which return no rows. A
  // failed ASSERT leaves only this helper, and the test goes on, marked as failed.
  void exec(const char* sql) {
    auto conn = db_->conn();
    auto st = conn.conn.prepare(sql);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(st->step());
  }
  // Declared before db_, so it is destroyed after it and the directory outlives the fixture's hold
  // on the store.
  testing::TempDir dir_;
  std::shared_ptr<Db> db_;
};

TEST(ServerToken, GeneratedTokensAre64LowerHexAndDiffer) {
  std::string a = server::gen_token();
  std::string b = server::gen_token();
  EXPECT_TRUE(is_lower_hex_64(a)) << a;
  EXPECT_NE(a, b);
}

// A kept token comes back exactly as stored, with no change of case. The case ending in "g" and
// the one with a leading space are both 64 characters long, so length alone does not pass and
// nothing is trimmed.
TEST_F(ServerSettings, KeepsA64HexTokenInEitherCaseAndReplacesAnythingElse) {
  const std::string upper(64, 'A');
  const std::string mixed = std::string(32, 'f') + std::string(32, 'E');
  struct Case {
    std::optional<std::string> stored;
    bool kept;
  } cases[] = {
      {upper, true},
      {mixed, true},
      {std::string(64, '0'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {" " + std::string(63, 'a'), false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    if (c.stored) {
      ASSERT_TRUE(db_->setting_set("server_token", *c.stored));
    } else {
      // The cases share one store, so the row left by the case before must go for this one to
      // start without a token.
      exec("DELETE FROM settings WHERE key='server_token'");
    }
    std::string token = server::settle_token(*db_);
    if (c.kept) {
      EXPECT_EQ(token, *c.stored);
    } else {
      EXPECT_TRUE(is_lower_hex_64(token)) << token;
      // The replacement must also be stored, or the next start would settle on a different token.
      EXPECT_EQ(db_->setting_get("server_token"), token);
    }
  }
}

TEST_F(ServerSettings, WhenStoringFailsTheStoredValueWinsOverTheNewToken) {
  // Stored before the triggers exist, because they would stop this write too.
  ASSERT_TRUE(db_->setting_set("server_token", "short"));
  // Update and insert are both blocked, so the write fails whichever of them it uses. The text
  // "read only" is looked for in the log line below.
  exec("CREATE TRIGGER no_token_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'read only'); END");
  exec("CREATE TRIGGER no_token_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'read only'); END");
  ::testing::internal::CaptureStderr();
  std::string token = server::settle_token(*db_);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The stored value is returned although it would not pass as a token, so the server and
  // info_from, which reads the store, agree.
  EXPECT_EQ(token, "short");
  EXPECT_EQ(err.rfind("tarnquiver db: persisting server token failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("read only"), std::string::npos) << err;
}

TEST_F(ServerSettings, WhenNothingCanBeStoredTheNewTokenServesThisRunWhileInfoReportsNone) {
  // Without the table neither the write nor a read back can work, so there is no stored value to
  // prefer.
  exec("DROP TABLE settings");
  ::testing::internal::CaptureStderr();
  std::string token = server::settle_token(*db_);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(is_lower_hex_64(token));
  EXPECT_EQ(server::info_from(db_.get()), std::nullopt);
}

// 65536 is one past the largest port, and the twenty-digit number is too large even for 64 bits,
// so neither may wrap into range. A leading zero does not change the base: "08080" is 8080. The
// last case uses full-width digits, which are not ASCII digits.
TEST(ServerPort, ParsesDigitsWithAnOptionalPlusAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"08080", 8080}, {"0", 0}, {"65535", 65535},
      {"65536", std::nullopt}, {"99999999999999999999", std::nullopt}, {"-1", std::nullopt},
      {"+", std::nullopt}, {"", std::nullopt}, {" 8080", std::nullopt}, {"8080 ", std::nullopt},
      {"++8080", std::nullopt}, {"80a", std::nullopt}, {"８０", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(server::parse_port(c.text), c.want);
  }
}

// A set TARNQUIVER_SERVER_PORT that is not a port falls through to the next source, and the note
// the start logs and Status shows names it and the port taken instead.
TEST_F(ServerSettings, PortComesFromEnvironmentThenSettingThenDefault) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> setting;
    std::uint16_t want;
    std::optional<std::string> note;
  } cases[] = {
      {"+8080", "9000", 8080, std::nullopt},
      {" 8080", "9000", 9000, "TARNQUIVER_SERVER_PORT=\" 8080\" is not a port (a whole number from 0 to 65535), so it was "
                              "ignored and the local server took port 9000 from the server_port setting."},
      {"-1", std::nullopt, 17790, "TARNQUIVER_SERVER_PORT=\"-1\" is not a port (a whole number from 0 to 65535), so it was "
                                  "ignored and the local server took the built-in port 17790."},
      {"70000", "+0009001", 9001, "TARNQUIVER_SERVER_PORT=\"70000\" is not a port"},
      {"", "9000", 9000, std::nullopt},
      {std::nullopt, "letters", 17790, std::nullopt},
      {std::nullopt, std::nullopt, 17790, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + " / " + c.setting.value_or("<unset>"));
    // Restored at the end of each round, so no case sees the variable of the one before.
    testing::EnvVar env("TARNQUIVER_SERVER_PORT", c.env);
    if (c.setting) {
      ASSERT_TRUE(db_->setting_set("server_port", *c.setting));
    } else {
      exec("DELETE FROM settings WHERE key='server_port'");
    }
    EXPECT_EQ(server::resolve_port(db_.get()), c.want);
    const auto note = server::ignored_port_env_note(db_.get());
    // Stops here on a mismatch, because the lines below dereference c.note whenever a note came
    // back.
    ASSERT_EQ(note.has_value(), c.note.has_value()) << note.value_or("");
    if (note) {
      EXPECT_TRUE(note->starts_with(*c.note)) << *note;
      EXPECT_TRUE(note->ends_with("Set it to a port number, or unset it, then quit and start Tarnquiver again.")) << *note;
    }
  }
}

TEST_F(ServerSettings, InfoReadsTokenAsStoredAndPortAfresh) {
  // Unset so that a value in the environment of whoever runs the tests cannot decide the port.
  testing::EnvVar env("TARNQUIVER_SERVER_PORT", std::nullopt);
  EXPECT_EQ(server::info_from(nullptr), std::nullopt);
  // An open store without a token gives no info, just as a missing store does.
  EXPECT_EQ(server::info_from(db_.get()), std::nullopt);
  ASSERT_TRUE(db_->setting_set("server_token", "not validated"));
  auto info = server::info_from(db_.get());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->base_url, "http://127.0.0.1:17790");
  EXPECT_EQ(info->token, "not validated");
  ASSERT_TRUE(db_->setting_set("server_port", "18001"));
  // The same store now gives 18001, so the port is worked out at each call and not remembered from
  // the first.
  EXPECT_EQ(server::info_from(db_.get())->base_url, "http://127.0.0.1:18001");
}

TEST_F(ServerSettings, InfoNamesTheBoundPortWhenPortZeroWasAsked) {
  // Port 0 asks the system to pick a free port, so the requested number is no address to connect
  // to and only the bound one is.
  testing::EnvVar env("TARNQUIVER_SERVER_PORT", "0");
  ASSERT_TRUE(db_->setting_set("server_token", "t"));
  server::set_bound_port(41234);
  EXPECT_EQ(server::info_from(db_.get())->base_url, "http://127.0.0.1:41234");
  server::set_bound_port(0);
}

// A port asked for by the environment or the setting after the server bound its own applies at
// the next start: the address stays the one it listens on.
TEST_F(ServerSettings, InfoNamesTheBoundPortOverALaterSettingOrEnvironment) {
  testing::EnvVar env("TARNQUIVER_SERVER_PORT", "47931");
  ASSERT_TRUE(db_->setting_set("server_token", "t"));
  EXPECT_EQ(server::info_from(db_.get())->base_url, "http://127.0.0.1:47931");
  server::set_bound_port(47931);
  ASSERT_TRUE(db_->setting_set("server_port", "18001"));
  // A second object for the same variable: it is destroyed first and puts back 47931, then the
  // outer one restores what was there before the test.
  testing::EnvVar later("TARNQUIVER_SERVER_PORT", "18002");
  EXPECT_EQ(server::info_from(db_.get())->base_url, "http://127.0.0.1:47931");
  server::set_bound_port(0);
}

}  // namespace
}  // namespace tq
