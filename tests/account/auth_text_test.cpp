// The sign-in's own text forms: percent-coding, token claims, the session record.
#include <gtest/gtest.h>

#include "account/auth.h"
#include "account_fixture.h"

namespace tq {
namespace {

using testing::jwt;

TEST(AuthText, PercentDecodingKeepsWhatIsNotAnEscape) {
  // In "%+1" the "%" stays because "+1" is not hex, and the "+" then becomes a space. "%4a" and
  // "%4A" are both byte 0x4A, "J". The invalid byte 0xFF turns into U+FFFD, three bytes in UTF-8.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc%2B1+2", "abc+1 2"},
      {"%+1", "% 1"},          // "%" not followed by two hex digits stays
      {"%zz", "%zz"},
      {"x%a", "x%a"},          // too near the end
      {"%41%4a%4A", "AJJ"},
      {"%FF", "\xEF\xBF\xBD"},  // a lone byte that is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(auth::url_decode(c.in), c.want);
  }
}

TEST(AuthText, PercentEncodingLeavesOnlyUnreservedBytes) {
  EXPECT_EQ(auth::url_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(auth::url_encode("http://127.0.0.1:1/callback"), "http%3A%2F%2F127.0.0.1%3A1%2Fcallback");
  // A space becomes "%20", never "+", although url_decode accepts both. "é" is encoded byte by
  // byte, as C3 and A9.
  EXPECT_EQ(auth::url_encode("a b+é"), "a%20b%2B%C3%A9");
}

TEST(AuthText, PkceValuesHaveTheirLengthsAndTheChallengeIsTheVerifiersDigest) {
  auto pair = auth::pkce_pair();
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->verifier.size(), 64u);
  EXPECT_EQ(pair->challenge.size(), 43u);
  auto d = crypto::sha256(pair->verifier);
  // The digest is taken over the verifier's text, not over bytes decoded from it, as PKCE's S256
  // method requires.
  EXPECT_EQ(pair->challenge, crypto::base64url_encode(std::string(reinterpret_cast<const char*>(d.data()), d.size())));
  auto state = auth::random_urlsafe(24);
  ASSERT_TRUE(state);
  // 24 bytes are 192 bits, exactly 32 characters of 6 bits, so no padding arises.
  EXPECT_EQ(state->size(), 32u);
  EXPECT_EQ(state->find_first_of("+/="), std::string::npos);
}

TEST(AuthText, ClaimsAreEmptyWhenTheTokenCannotBeRead) {
  struct Case {
    std::string token;
    bool readable;
  } cases[] = {
      {"no-dot-at-all", false},
      {"a." + crypto::base64url_encode("{\"sub\":\"u\"}") + "=", false},  // padded segment
      {"a." + crypto::base64url_encode("not json") + ".s", false},
      {"a." + crypto::base64url_encode("[1]") + ".s", false},
      {jwt(R"({"sub":"u"})"), true},
      {"a." + crypto::base64url_encode(R"({"sub":"u"})"), true},  // no signature segment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto claims = auth::token_claims(c.token);
    // Even an unreadable token, or a payload that is an array, yields an object, so callers can
    // look up a claim without checking first.
    ASSERT_TRUE(claims.is_object());
    EXPECT_EQ(claims.contains("sub"), c.readable);
  }
}

TEST(AuthText, SessionFileReadsOnlyAWellTypedRecord) {
  // Holds the three required fields; rows add to it or break one of them. Optional texts may be
  // null or absent, and unknown fields are ignored, but a wrong type in a known field rejects the
  // whole record.
  const std::string ok = R"("user_id":"u","access_token_expires_at":5,"gateway_url":"https://g")";
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {"{" + ok + "}", true},
      {"{" + ok + R"(,"org_id":null,"email":"e","extra":[1])" + "}", true},
      {R"({"user_id":"u","access_token_expires_at":5})", false},  // no gateway_url
      {R"({"user_id":1,"access_token_expires_at":5,"gateway_url":"g"})", false},
      {R"({"user_id":"u","access_token_expires_at":"5","gateway_url":"g"})", false},
      {R"({"user_id":"u","access_token_expires_at":-5,"gateway_url":"g"})", false},
      {"{" + ok + R"(,"name":7})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(auth::parse_session(json::Value::parse(c.text)).has_value(), c.reads);
  }
}

TEST(AuthText, SessionRecordKeepsItsFieldOrderWithNullsForAbsentTexts) {
  // The values follow the order of the written fields, and both absent texts must appear as null
  // rather than be left out.
  auth::SessionMeta m{"u", std::nullopt, "e@x", std::nullopt, 42, "https://g/"};
  EXPECT_EQ(json::write(auth::session_record(m)),
            R"({"user_id":"u","org_id":null,"email":"e@x","name":null,"access_token_expires_at":42,"gateway_url":"https://g/"})");
}

}  // namespace
}  // namespace tq
