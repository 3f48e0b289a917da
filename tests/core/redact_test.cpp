// Masking secrets a peer echoed back, in whatever encoding the reply carried them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/redact.h"

namespace tq {
namespace {

TEST(Redact, EveryEncodingOfASecretIsMasked) {
  const std::string key = "tqk+live/Ab9";
  const struct {
    const char* label;
    std::string text, want;
  } cases[] = {
      {"plain", "bad key tqk+live/Ab9 here", "bad key [x] here"},
      {"percent-encoded", "bad key tqk%2Blive%2FAb9 here", "bad key [x] here"},
      {"percent-encoded, lower case", "tqk%2blive%2fAb9", "[x]"},
      {"every byte percent-encoded", "%74%71%6B%2B%6C%69%76%65%2F%41%62%39!", "[x]!"},
      {"JSON-escaped slash", R"({"message":"tqk+live\/Ab9"})", R"({"message":"[x]"})"},
      {"one \\u escape", R"(key \u0074qk+live/Ab9.)", "key [x]."},
      {"escaped twice (a JSON string inside a JSON string)", R"("\\u0074qk+live\\/Ab9")", R"("[x]")"},
      {"percent-encoded inside JSON", R"("tqk%2Blive\u002FAb9")", R"("[x]")"},
      {"surrogate pair escapes do not hide the rest", R"(\ud83d\ude00tqk+live/Ab9)", R"(\ud83d\ude00[x])"},
      {"twice, touching", "tqk+live/Ab9tqk+live/Ab9", "[x]"},
      {"half of it is not the secret", "tqk+live/ and Ab9", "tqk+live/ and Ab9"},
      {"a broken escape is text", R"(\u00zz%zz)", R"(\u00zz%zz)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(redact::mask(c.text, key, "[x]"), c.want);
  }
}

// A key made of a repeated half, echoed with one half more: finding it from where the last
// mask ended would leave a half of the key in the text.
TEST(Redact, OverlappingEchoesAreMaskedWhole) {
  const std::string half = "k3yH4lf";
  const std::string key = half + half;
  EXPECT_EQ(redact::mask(half + half + half, key, "[x]"), "[x]");
  EXPECT_EQ(redact::mask("a" + half + key + "b", key, "[x]"), "a[x]b");
  EXPECT_EQ(redact::mask("aaaaa", "aa", "[x]"), "[x]");
}

// Where one secret lies inside another, the longer one is masked whole: masking the shorter
// first would leave the longer one's ends standing around the mark.
TEST(Redact, TheLongestSecretWinsWhereOneHoldsAnother) {
  const std::vector<std::string> secrets{"inner", "outer-inner-outer"};
  const struct {
    std::string text, want;
  } cases[] = {
      {"x outer-inner-outer y", "x [x] y"},
      {"x inner y", "x [x] y"},
      {"x outer-%69nner-outer y", "x [x] y"},
      {"outer-inner", "outer-[x]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact::mask(c.text, secrets, "[x]"), c.want);
    const std::vector<std::string> reversed{secrets.rbegin(), secrets.rend()};
    EXPECT_EQ(redact::mask(c.text, reversed, "[x]"), c.want);
  }
  EXPECT_EQ(redact::mask("nothing here", std::vector<std::string>{"", "secret"}, "[x]"), "nothing here");
}

}  // namespace
}  // namespace tq
