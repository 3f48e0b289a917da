#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"

namespace {

namespace text = tq::text;

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(Text, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xC3(", "a" + kBad + "("},
      {"\xE2\x82", kBad},                           // truncated three-byte sequence
      {"\xE2\x82z\xF0\x9F\x98", kBad + "z" + kBad},  // each truncated prefix is one replacement
      {"\xF0\x80\x80\x80", kBad + kBad + kBad + kBad},  // overlong: no valid prefix past the lead
      {"\xED\xA0\x80", kBad + kBad + kBad},             // surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"\xC0\xAF", kBad + kBad},
      {"\x80\xBF", kBad + kBad},
      {"\xFF", kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::from_utf8_lossy(c.input), c.want);
    EXPECT_EQ(text::is_valid_utf8(c.input), c.input == c.want);
  }
}

TEST(Text, TrimsAndSplitsOnUnicodeWhiteSpace) {
  // U+3000, U+00A0, U+0085 and U+2009 are white space; U+200B (zero width space) is not.
  std::string s = "\xE3\x80\x80\t a\xC2\xA0" "b\xC2\x85\xE2\x80\x89 c\xE2\x80\x8B \n";
  EXPECT_EQ(text::trim(s), "a\xC2\xA0" "b\xC2\x85\xE2\x80\x89 c\xE2\x80\x8B");
  EXPECT_EQ(text::trim_start(" x "), "x ");
  EXPECT_EQ(text::trim_end(" x "), " x");
  auto pieces = text::split_whitespace(s);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "a");
  EXPECT_EQ(pieces[1], "b");
  EXPECT_EQ(pieces[2], "c\xE2\x80\x8B");
  EXPECT_TRUE(text::split_whitespace(" \xE3\x80\x80 ").empty());
  EXPECT_EQ(text::trim("\xE3\x80\x80"), "");
}

TEST(Text, CutsOnlyAtCharacterBoundaries) {
  std::string s = "h\xC3\xA9llo\xF0\x9F\x98\x80";  // h é l l o 😀
  EXPECT_EQ(text::char_count(s), 6u);
  EXPECT_EQ(text::truncate_bytes(s, 2), "h");
  EXPECT_EQ(text::truncate_bytes(s, 3), "h\xC3\xA9");
  EXPECT_EQ(text::truncate_bytes(s, 8), "h\xC3\xA9llo");
  EXPECT_EQ(text::truncate_bytes(s, 100), s);
  EXPECT_EQ(text::truncate_chars(s, 2), "h\xC3\xA9");
  EXPECT_EQ(text::truncate_chars(s, 6), s);
  EXPECT_EQ(text::truncate_chars(s, 0), "");
  // A shortened text keeps its start within the bound and says how long it was.
  EXPECT_EQ(text::shortened(s, 100), s);
  const std::string long_text(10000, 'x');
  const std::string cut = text::shortened(long_text + s, 64);
  EXPECT_LE(cut.size(), 64u);
  EXPECT_EQ(cut, std::string(64 - 25, 'x') + " \u2026 (10010 bytes in all)");
  EXPECT_EQ(text::shortened("h\xC3\xA9" + long_text, 26), "h \u2026 (10003 bytes in all)");
}

TEST(Text, CountsWordsOfATextThatComesInPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::size_t words;
  };
  const std::vector<Case> cases = {
      {{"one two", " three"}, 3},
      {{"wo", "rd"}, 1},
      {{"a ", "", " b\u2003c"}, 3},  // an em space separates
      {{"  ", "\n"}, 0},
  };
  for (const auto& c : cases) {
    bool in_word = false;
    std::size_t words = 0;
    std::string whole;
    for (const auto& p : c.pieces) {
      words += text::count_words(p, in_word);
      whole += p;
    }
    EXPECT_EQ(words, c.words) << whole;
    EXPECT_EQ(words, text::split_whitespace(whole).size()) << whole;
  }
}

TEST(Text, DebugQuotesNamesForMessages) {
  EXPECT_EQ(text::debug_quote("name"), "\"name\"");
  EXPECT_EQ(text::debug_quote(std::string("a\"b\\c\n\t\r", 8) + std::string(1, '\0') + "\x01\x7f \xC3\xA9"),
            "\"a\\\"b\\\\c\\n\\t\\r\\0\\u{1}\\u{7f} \xC3\xA9\"");
  EXPECT_EQ(text::debug_quote("\xE2\x80\x8B'"), "\"\\u{200b}'\"");
  // Combining marks, private use, separators other than the space and unassigned code points
  // are numbered too; printable text outside ASCII is kept.
  EXPECT_EQ(text::debug_quote("e\xCC\x81 \xC2\xA0\xE2\x80\xA8\xEE\x80\x80\xCD\xB8\xF0\x9F\x98\x80\xE4\xB8\xAD"),
            "\"e\\u{301} \\u{a0}\\u{2028}\\u{e000}\\u{378}\xF0\x9F\x98\x80\xE4\xB8\xAD\"");
}

}  // namespace
