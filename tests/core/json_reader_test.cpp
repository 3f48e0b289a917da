/*
 * Feeds JSON text to the parser and to the pull reader, and checks results and exact error
 * messages. The parse tests turn a whole text into either a Value tree or an error that ends in a
 * line and column. The TextReader tests drive the reader by hand: a container is opened, next_key
 * or next_element announces what follows, and a read or skip has to consume that value before the
 * next announcement. Columns start at 1 and count bytes, so an empty text fails at column 0.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace {

using tq::json::parse;
using tq::json::Value;

TEST(JsonParse, RefusesMalformedTextWithPosition) {
  // A refused text and its complete message; wording and position are compared as one string, so a
  // change to either shows up here.
  struct Case {
    std::string input;
    std::string want;
  };
  // UTF-8 is judged at the closing quote, not at the bad byte. In the array case é takes columns 3
  // and 4 and the bad byte column 5, yet the error lands on the quote at column 11. This is also
  // why a control character after a bad byte is the one reported. When the text runs out, the
  // column is that of its last byte, 4 for `[1,2`. A newline restarts the column count, so the x
  // on the third line is at column 5.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[[1], [", "EOF while parsing a list at line 1 column 7"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\n  \"a\": [\n    x]}", "expected value at line 3 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u1x34\"", "invalid escape at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"[\"\xC3\xA9\xFF\\nabc\"]", "invalid unicode code point at line 1 column 11"},
      {"{\"\xED\xA0\x80\":1}", "invalid unicode code point at line 1 column 6"},
      {"\"\xFF\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = parse(c.input);
    // error() has meaning only when the result holds no value, so an accepted text must end the
    // test here.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(JsonParse, CapsNestingAt127Levels) {
  // nested(2) gives `[[]]`; the brackets balance, so depth is the one thing left to refuse.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)).has_value());
  // The 128th opening bracket is refused at its own column.
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  // These 200 braces pass the cap too, but the second one stands where a key must be, so the parse
  // fails there before depth matters.
  auto objects = parse(std::string(200, '{'));
  ASSERT_FALSE(objects.has_value());
  EXPECT_EQ(objects.error(), "key must be a string at line 1 column 2");
  // Objects and arrays count towards the same cap: 127 objects may be open, and the array inside
  // them is level 128. One `{"a":` takes 5 bytes, which puts the bracket at column 636.
  std::string members;
  for (int i = 0; i < 127; ++i) members += "{\"a\":";
  auto member = parse(members + "[");
  ASSERT_FALSE(member.has_value());
  EXPECT_EQ(member.error(), fmt::format("recursion limit exceeded at line 1 column {}", 127 * 5 + 1));
}

TEST(JsonParse, KeepsUnsignedSignedAndFloatApart) {
  // The values sit on the borders of the number kinds: 2^64 - 1 still fits unsigned and -2^63
  // still fits signed, while one step past either becomes a double instead of an error.
  auto v = parse(R"([18446744073709551615, 18446744073709551616, -9223372036854775808,
                     -9223372036854775809, -0, 1.0, 1e3, 1e-400, 0])")
               .value();
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[0].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_EQ(v[1].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(v[2].is_number_integer() && !v[2].is_number_unsigned());
  EXPECT_EQ(v[2].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_float());
  // An integer cannot hold a negative zero, so `-0` has to become a double to keep its sign.
  EXPECT_TRUE(std::signbit(v[4].get<double>()));
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_TRUE(v[6].is_number_float());
  // Underflow is accepted and gives zero, whereas 1e400 is refused as out of range.
  EXPECT_EQ(v[7].get<double>(), 0.0);
  EXPECT_TRUE(v[8].is_number_unsigned());
}

TEST(JsonParse, DecodesEscapesAndKeepsRawUtf8) {
  auto v = parse(R"({"k\u0065y": "\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", "é": true})").value();
  EXPECT_EQ(v["key"], "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v["\xC3\xA9"], true);
  // Of repeated keys the last one counts, at any depth.
  EXPECT_EQ(parse(R"({"a":1,"b":[{"c":1,"c":{"d":2}}],"a":{"x":null}})").value(),
            parse(R"({"a":{"x":null},"b":[{"c":{"d":2}}]})").value());
}

TEST(JsonTextReader, OffsetsSpanASkippedValue) {
  const std::string text = R"({"a" : [1, {"b": 2}] , "c":3})";
  tq::json::TextReader reader(text);
  ASSERT_TRUE(reader.begin_record("struct X", false).has_value());
  // The outer value() unwraps the call's result, the inner one the key, which is nullopt at the
  // end of an object.
  ASSERT_EQ(reader.next_key().value().value(), "a");
  // next_key stops right after the key's closing quote, so the colon is still unread; skip_value
  // takes it along with the value and stops after `]`.
  const auto start = reader.offset();
  ASSERT_TRUE(reader.skip_value().has_value());
  // The span holds the colon and blanks before the value, never text after it.
  EXPECT_EQ(text.substr(start, reader.offset() - start), R"( : [1, {"b": 2}])");
}

// A reader keeps, for every container it has entered, whether an element was read yet: past the
// levels it holds inline as well, where a lost mark would take ",2" for a first element or a
// first element for one that needs a comma.
TEST(JsonTextReader, KeepsEachLevelsFirstElementPastTheInlineLevels) {
  // The depths lie on both sides of 64 and stay below the 127 levels that parse accepts.
  for (int depth : {1, 63, 64, 65, 100, 126}) {
    SCOPED_TRACE(depth);
    std::string text(static_cast<std::size_t>(depth), '[');
    text += "1";
    // Closes the levels from the innermost outwards, giving each a second element: a number for
    // even i, a record for odd i. Depth 2 makes `[[1,2],{"k":2,"j":3}]`.
    for (int i = 0; i < depth; ++i) text += i % 2 ? R"(,{"k":2,"j":3}])" : ",2]";
    tq::json::TextReader reader(text);
    for (int i = 0; i < depth; ++i) {
      ASSERT_TRUE(reader.begin_array("a list").has_value());
      // Comparing the whole result with true fails on an error as well as on an empty array.
      ASSERT_EQ(reader.next_element(), true);
    }
    ASSERT_EQ(reader.read_unsigned(9, "u8"), 1u);
    for (int i = 0; i < depth; ++i) {
      ASSERT_EQ(reader.next_element(), true);
      if (i % 2) {
        ASSERT_EQ(reader.begin_record("struct K", false), tq::json::Reader::Shape::Object);
        ASSERT_EQ(reader.next_key().value(), "k");
        ASSERT_EQ(reader.read_unsigned(9, "u8"), 2u);
        ASSERT_EQ(reader.next_key().value(), "j");
        ASSERT_EQ(reader.read_unsigned(9, "u8"), 3u);
        ASSERT_EQ(reader.next_key().value(), std::nullopt);
      } else {
        ASSERT_EQ(reader.read_unsigned(9, "u8"), 2u);
      }
      // Getting false consumes the `]` and returns the reader to the enclosing array, whose first
      // element is thereby complete.
      ASSERT_EQ(reader.next_element(), false);
    }
    EXPECT_TRUE(reader.finish().has_value());
  }
  // A comma before the first element is refused at any depth.
  for (int depth : {1, 64, 65, 100}) {
    SCOPED_TRACE(depth);
    std::string text = std::string(static_cast<std::size_t>(depth - 1), '[') + "[,1]";
    tq::json::TextReader reader(text);
    for (int i = 0; i < depth; ++i) ASSERT_TRUE(reader.begin_array("a list").has_value());
    // next_element sees something other than `]` and announces an element; the comma is refused by
    // the read that follows.
    ASSERT_EQ(reader.next_element(), true);
    auto first = reader.read_unsigned(9, "u8");
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().starts_with("expected value")) << first.error();
  }
}

}  // namespace
