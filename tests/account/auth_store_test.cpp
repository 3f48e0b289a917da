// The session store: tokens in the secret store, the session record in a private file.
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "models/creds.h"

namespace tq {
namespace {

using testing::AccountTest;
using testing::jwt;
using testing::read_file;
using testing::write_file;

// Whole seconds since the epoch, the unit of the "exp" claim and of access_token_expires_at.
std::uint64_t now_s() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Adds nothing to AccountTest but a suite name; each test still gets its own HOME and an empty
// store_.
class AuthStore : public AccountTest {};

TEST_F(AuthStore, RecordComesFromTheClaimsBeforeTheAnswer) {
  // The organisation is given twice with different values, so the org_id check below shows which
  // source wins. The email and name come only from the user object.
  auth::TokenResponse t{jwt(R"({"sub":"user_9","org_id":"org_claim","exp":2000000000})"), "rt_1", "org_answer",
                        json::Value{{"email", "a@b"}, {"first_name", "Ada"}, {"last_name", "L"}}};
  auto m = auth::store_tokens(t);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->user_id, "user_9");
  EXPECT_EQ(m->org_id, "org_claim");
  EXPECT_EQ(m->email, "a@b");
  EXPECT_EQ(m->name, "Ada L");
  EXPECT_EQ(m->access_token_expires_at, 2000000000u);
  // SetUp unset the gateway variable, so the default is what gets recorded.
  EXPECT_EQ(m->gateway_url, creds::kDefaultGatewayUrl);
  EXPECT_EQ(item("access"), t.access_token);
  EXPECT_EQ(item("refresh"), "rt_1");
  // Reads the record back through the session file, not from the value store_tokens returned.
  EXPECT_EQ(auth::read_session()->user_id, "user_9");
}

TEST_F(AuthStore, UnreadableClaimsAndOddExpiriesFallBackToFiveMinutes) {
  // One token has no claims to read; the others carry an expiry that is a string, negative or
  // fractional. None of these is taken as a time.
  struct Case {
    std::string token;
  } cases[] = {{"opaque-token"}, {jwt(R"({"exp":"2000000000"})")}, {jwt(R"({"exp":-1})")}, {jwt(R"({"exp":1.5})")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // The clock may tick during the call, so the expiry is held between two readings: with 1000
    // before and 1001 after, 1300 and 1301 both pass.
    auto before = now_s();
    auto m = auth::store_tokens({c.token, std::nullopt, "org_answer", std::nullopt});
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->user_id, "");
    // With no org_id claim to prefer, the answer's organisation is used.
    EXPECT_EQ(m->org_id, "org_answer");
    EXPECT_GE(m->access_token_expires_at, before + 300);
    EXPECT_LE(m->access_token_expires_at, now_s() + 300);
  }
}

TEST_F(AuthStore, NameIsMadeFromWhicheverPartsAreStrings) {
  // A part that is missing or not a string is skipped along with its space, so "Ada" and 3 give
  // "Ada". With no usable part the name is absent, not an empty string.
  struct Case {
    json::Value user;
    std::optional<std::string> name;
  } cases[] = {
      {{{"first_name", "Ada"}, {"last_name", "Lovelace"}}, "Ada Lovelace"},
      {{{"last_name", "Lovelace"}}, "Lovelace"},
      {{{"first_name", "Ada"}, {"last_name", 3}}, "Ada"},
      {{{"email", "a@b"}}, std::nullopt},
      {json::Value("not an object"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.dump());
    // The token has no claims, so the user value is the only possible source of a name.
    auto m = auth::store_tokens({jwt("{}"), std::nullopt, std::nullopt, c.user});
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->name, c.name);
  }
}

TEST_F(AuthStore, ASecondRefreshTokenMovesTheFirstToTheBackup) {
  ASSERT_TRUE(auth::store_tokens({jwt("{}"), "rt_1", std::nullopt, std::nullopt}));
  // Storing "rt_2" keeps "rt_1" under "refresh.bak" instead of dropping it.
  ASSERT_TRUE(auth::store_tokens({jwt("{}"), "rt_2", std::nullopt, std::nullopt}));
  EXPECT_EQ(item("refresh"), "rt_2");
  EXPECT_EQ(item("refresh.bak"), "rt_1");
  // An answer without one leaves both as they are.
  ASSERT_TRUE(auth::store_tokens({jwt(R"({"sub":"x"})"), std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(item("refresh"), "rt_2");
  EXPECT_EQ(item("refresh.bak"), "rt_1");
  // The access token is replaced even when the answer brings no refresh token.
  EXPECT_EQ(item("access"), jwt(R"({"sub":"x"})"));
}

TEST_F(AuthStore, AFailedWriteEndsTheCallBeforeTheFile) {
  // Makes the in-memory store refuse writes, standing in for a keychain that cannot be written.
  store_->fail_writes = true;
  auto m = auth::store_tokens({jwt("{}"), "rt_1", std::nullopt, std::nullopt});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().rfind("keychain write failed: ", 0), 0u) << m.error();
  // The secrets are written before the record, so a failure there cannot leave a session file with
  // no tokens behind it.
  EXPECT_FALSE(std::filesystem::exists(tarnquiver_dir() / "session.json"));
}

TEST_F(AuthStore, SessionFileIsPrivateAndHoldsNoToken) {
  const std::string access = jwt(R"({"sub":"u"})");
  ASSERT_TRUE(auth::store_tokens({access, "rt_secret", std::nullopt, std::nullopt}));
  struct stat dir {}, file {};
  ASSERT_EQ(::stat(tarnquiver_dir().c_str(), &dir), 0);
  ASSERT_EQ(::stat((tarnquiver_dir() / "session.json").c_str(), &file), 0);
  // The mask drops the file type bits and keeps the permissions: owner only, for both the
  // directory and the file.
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  auto text = read_file(tarnquiver_dir() / "session.json");
  EXPECT_EQ(text.find(access), std::string::npos);
  EXPECT_EQ(text.find("rt_secret"), std::string::npos);
  // Offset 1 is just after the opening brace, so this checks the two-space indent and that user_id
  // is the first field.
  EXPECT_EQ(text.find("\n  \"user_id\": \"u\",\n"), 1u) << text;
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tarnquiver_dir()), {}), 1);
}

TEST_F(AuthStore, ItemsBelongToTheGatewayExactlyAsConfigured) {
  env_.set("TARNQUIVER_API_KEY", "key").set("TARNQUIVER_GATEWAY_URL", "https://gw.example/");
  ASSERT_TRUE(auth::store_tokens({"tok", std::nullopt, std::nullopt, std::nullopt}));
  // The trailing slash of the configured address is part of the item name; a normalised address
  // would look for a different item.
  auto v = store_->get(auth::kKeychainService, "https://gw.example/#access");
  // Two layers are checked: that the lookup worked, and that it found an item.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, "tok");
  // Another gateway does not see them.
  env_.set("TARNQUIVER_GATEWAY_URL", "https://other.example");
  EXPECT_EQ(auth::keychain_get("access"), std::nullopt);
}

TEST_F(AuthStore, StatusReportsTheSessionAndLogoutRemovesEverything) {
  auto out = auth::session_status();
  // Compares the whole object, so without a session the user fields have to be absent, not null.
  EXPECT_EQ(out, (json::Value{{"ok", true}, {"configured", false}, {"signed_in", false}}));

  env_.set("TARNQUIVER_WORKOS_CLIENT_ID", "client_TEST");
  // An expiry of 77 lies in 1970, yet the status below still says signed_in: it reports the stored
  // session without judging the token's age.
  ASSERT_TRUE(auth::store_tokens({jwt(R"({"sub":"u","exp":77})"), "rt", "org", std::nullopt}));
  EXPECT_EQ(auth::session_status(), (json::Value{{"ok", true},
                                                 {"configured", true},
                                                 {"signed_in", true},
                                                 {"user_id", "u"},
                                                 {"org_id", "org"},
                                                 {"email", nullptr},
                                                 {"name", nullptr},
                                                 {"access_token_expires_at", 77}}));

  EXPECT_EQ(auth::logout(), (json::Value{{"ok", true}}));
  // An empty store also covers the refresh token, which the status does not show.
  EXPECT_EQ(store_->size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(tarnquiver_dir() / "session.json"));
  EXPECT_EQ(auth::session_status()["signed_in"], false);
  EXPECT_EQ(auth::logout(), (json::Value{{"ok", true}}));  // nothing left to remove
}

TEST_F(AuthStore, ClientConfigTakesTheEnvironmentThenTheFile) {
  // The domain has the wrong type and gives way to the default, while the client id beside it is
  // still used: each field is judged on its own.
  write_file(tarnquiver_dir() / "desktop-auth.json", R"({"client_id":"from_file","authkit_domain":7})");
  auto cfg = auth::client_config();
  EXPECT_EQ(cfg.client_id, "from_file");
  EXPECT_EQ(cfg.authkit_domain, auth::kUserManagementBase);
  env_.set("TARNQUIVER_WORKOS_CLIENT_ID", "  ").set("TARNQUIVER_AUTHKIT_DOMAIN", "https://auth.example");
  cfg = auth::client_config();
  EXPECT_EQ(cfg.client_id, "from_file");  // blank counts as unset
  EXPECT_EQ(cfg.authkit_domain, "https://auth.example");
  env_.set("TARNQUIVER_WORKOS_CLIENT_ID", "from_env");
  EXPECT_EQ(auth::client_config().client_id, "from_env");
}

}  // namespace
}  // namespace tq
