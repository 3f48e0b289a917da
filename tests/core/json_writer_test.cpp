#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/json/json_quote.h"

namespace {

namespace json = tq::json;

TEST(JsonWrite, NumbersTakeTheirShortestExactForm) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {
      {2.0, "2.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-123.456, "-123.456"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json::format_f64(c.value), c.want);
    EXPECT_EQ(json::write(json::Value(c.value)), c.want);
  }
  // An f32 has its own plain range: 1e-6 <= |x| < 1e13.
  struct F32Case {
    float value;
    const char* want;
  };
  const F32Case f32_cases[] = {
      {7.4f, "7.4"},
      {15.0f, "15.0"},
      {0.3f, "0.3"},
      {1e-6f, "0.000001"},
      {9.5e-7f, "9.5e-7"},
      {1e-5f, "0.00001"},
      {1e12f, "1000000000000.0"},
      {9999999e6f, "9999999000000.0"},
      {1e13f, "1e13"},
      {1.5e15f, "1.5e15"},
      {-3.4028235e38f, "-3.4028235e38"},
      {1e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : f32_cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json::format_f32(c.value), c.want);
    json::Writer w;
    w.number_f32(c.value);
    EXPECT_EQ(w.text(), c.want);
  }
  // Inside reader messages a number is always written in plain digits.
  EXPECT_EQ(json::format_f64_plain(1e16), "10000000000000000.0");
  EXPECT_EQ(json::format_f64_plain(-1.5e-7), "-0.00000015");
  EXPECT_EQ(json::format_f64_plain(-0.0), "-0.0");
  EXPECT_EQ(json::widen_f32(7.4f), 7.4);
  // Widening is the f64 of the f32's shortest text, for floats of every size, and keeps what has
  // no text.
  std::mt19937 rng(11);
  for (int i = 0; i < 200000; ++i) {
    const auto bits = static_cast<std::uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f)) continue;
    ASSERT_EQ(json::widen_f32(f), json::parse(json::format_f32(f)).value().get<double>()) << json::format_f32(f);
    json::Writer w;
    w.number_widened_f32(f);
    ASSERT_EQ(w.text(), json::format_f64(json::widen_f32(f))) << json::format_f32(f);
  }
  EXPECT_TRUE(std::isinf(json::widen_f32(std::numeric_limits<float>::infinity())));
  EXPECT_TRUE(std::isnan(json::widen_f32(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(json::write(json::Value(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(json::write(json::Value(INT64_MIN)), "-9223372036854775808");
}

TEST(JsonWrite, EscapesOnlyQuotesBackslashesAndControls) {
  std::string raw = "q\"b\\s\b\t\n\f\r\x01\x1f\x7f/\xC3\xA9\xE2\x80\xA8";
  EXPECT_EQ(json::write(json::Value(raw)),
            "\"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xC3\xA9\xE2\x80\xA8\"");
  EXPECT_EQ(json::parse(json::write(json::Value(raw))).value(), raw);
  // Strings written after others, empty, all escapes, and every ASCII byte, read back the same.
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  const json::Value list = json::Value::array({"", "\"", "plain", "\"\"x\\\n", ascii, R"({"a":"b","c":[1,"d"]})"});
  EXPECT_EQ(json::write(json::Value::array({"", "\"", "\\\n"})), R"(["","\"","\\\n"])");
  EXPECT_EQ(json::parse(json::write(list)).value(), list);
}

// Quoting works on blocks of bytes: escapes at every position of a block, at its edges and past
// the last whole block, after text already written, come out as a byte-by-byte quoting writes them.
TEST(JsonWrite, QuotingMatchesAByteByByteQuotingWhereverTheEscapesFall) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += "0123456789abcdef"[c >> 4];
            out += "0123456789abcdef"[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    // Dense escapes and sparse ones, across one and several blocks.
    std::string s(rng() % (round % 2 == 0 ? 70 : 170), 'a');
    const unsigned spread = round % 2 == 0 ? 8 : 40;
    for (char& c : s) {
      const unsigned kind = rng() % spread;
      c = kind == 0 ? '"' : kind == 1 ? '\\' : kind == 2 ? static_cast<char>(rng() % 0x20) : static_cast<char>(rng() % 256);
    }
    json::Writer w;
    w.begin_array();
    w.string("x");
    w.string(s);
    w.end_array();
    ASSERT_EQ(w.take(), "[\"x\"," + reference(s) + "]") << "round " << round << ", " << s.size() << " bytes";
  }
  // Long texts of nothing but quotes and backslashes: every byte position of the blocks meets more
  // escapes than one byte can count.
  for (std::size_t n : {255 * 16 - 1, 255 * 16, 255 * 16 + 1, 256 * 16, 511 * 16, 600 * 16 + 7}) {
    std::string s(n, '"');
    for (std::size_t i = 0; i < n; i += 3) s[i] = '\\';
    json::Writer w;
    w.string(s);
    ASSERT_EQ(w.take(), reference(s)) << n << " bytes";
  }
}

// A text laid out quoted ahead of itself in its own buffer reads as the writer writes the same
// pieces, whether its escapes are dense or none, whether the quoting stores whole blocks (a middle
// long enough to take what they leave past the quoted text) or byte by byte, and whether the
// buffer holds the whole or must grow.
TEST(JsonWrite, ATextQuotedAheadOfItselfIsWhatTheWriterWrites) {
  std::mt19937 rng(11);
  const std::string long_middle = R"(,"type":"text"}],"structuredContent":)";
  for (int round = 0; round < 4000; ++round) {
    std::string text(rng() % (round % 3 == 0 ? 40 : 700), 'a');
    const unsigned spread = round % 4 == 0 ? 3 : round % 4 == 1 ? 12 : 1000;
    for (char& c : text) {
      const unsigned kind = rng() % spread;
      c = kind == 0 ? '"' : kind == 1 ? '\\' : kind == 2 ? static_cast<char>(rng() % 0x20) : static_cast<char>('a' + rng() % 26);
    }
    const std::string middle = round % 2 == 0 ? long_middle : std::string(",");
    const std::string id = std::to_string(round);
    json::Writer w;
    w.raw(R"({"id":)");
    w.raw(id);
    w.raw(R"(,"text":)");
    w.string(text);
    std::string want = w.take() + middle + text + "}}";

    std::string laid = text;
    if (round % 5 == 0) laid.reserve(3 * text.size() + 200);
    const std::string_view head[] = {R"({"id":)", id, R"(,"text":)"};
    json::quote_before_itself(laid, head, middle, "}}");
    ASSERT_EQ(laid, want) << "round " << round << ", " << text.size() << " bytes";
  }
}

TEST(JsonWrite, TreesSortKeysAndOrderedKeepsDeclaredOrder) {
  json::Value tree = {{"b", 1}, {"a", {{"Z", true}, {"_", nullptr}}}, {"C", json::Value::array()}};
  EXPECT_EQ(json::write(tree), R"({"C":[],"a":{"Z":true,"_":null},"b":1})");
  json::Ordered ordered;
  ordered["b"] = 1;
  ordered["a"] = 2.5;
  EXPECT_EQ(json::write(ordered), R"({"b":1,"a":2.5})");
}

TEST(JsonWrite, PrettyUsesTwoSpacesAndKeepsEmptyContainersInline) {
  json::Value tree = {{"list", {1, {{"x", "y"}}}}, {"empty", json::Value::object()},
                      {"none", json::Value::array()}};
  EXPECT_EQ(json::write_pretty(tree),
            "{\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"y\"\n"
            "    }\n"
            "  ],\n"
            "  \"none\": []\n"
            "}");
  EXPECT_EQ(json::parse(json::write_pretty(tree)).value(), tree);
}

}  // namespace

// Nesting past the levels the writer keeps inline: commas and indents stay right at every depth,
// on the way down and back up, with items before and after the deep part.
TEST(JsonWrite, DeepNestingKeepsItsCommasAndIndents) {
  for (const int depth : {63, 64, 65, 200}) {
    SCOPED_TRACE(depth);
    json::Value tree = json::Value::array({1, 2});
    for (int i = 0; i < depth; ++i) tree = json::Value::array({i, tree, json::Value{{"k", i}}});
    EXPECT_EQ(json::write(tree), tree.dump());
    EXPECT_EQ(json::write_pretty(tree), tree.dump(2));
  }
}
