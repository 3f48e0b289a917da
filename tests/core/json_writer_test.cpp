#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"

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
  EXPECT_EQ(json::format_f32(7.4f), "7.4");
  EXPECT_EQ(json::format_f32(15.0f), "15.0");
  EXPECT_EQ(json::format_f32(0.3f), "0.3");
  EXPECT_EQ(json::widen_f32(7.4f), 7.4);
  EXPECT_EQ(json::write(json::Value(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(json::write(json::Value(INT64_MIN)), "-9223372036854775808");
}

TEST(JsonWrite, EscapesOnlyQuotesBackslashesAndControls) {
  std::string raw = "q\"b\\s\b\t\n\f\r\x01\x1f\x7f/\xC3\xA9\xE2\x80\xA8";
  EXPECT_EQ(json::write(json::Value(raw)),
            "\"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xC3\xA9\xE2\x80\xA8\"");
  EXPECT_EQ(json::parse(json::write(json::Value(raw))).value(), raw);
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
