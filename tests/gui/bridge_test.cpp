#include <gtest/gtest.h>

#include "platform/window.h"

namespace tq {
namespace {

TEST(Bridge, OnlyOurOwnOriginCountsAsOurs) {
  struct Case {
    std::string uri;
    bool ours;
  };
  const Case cases[] = {
      {"tq://app/index.html", true},
      {"tq://app/", true},
      {"tq://app/design?x=1#top", true},
      {"tq://app", false},
      {"tq://app.example.com/index.html", false},
      {"tq://app@evil/index.html", false},
      {"tq://other/index.html", false},
      {"TQ://app/index.html", false},
      {"https://app/index.html", false},
      {"file:///tmp/tq://app/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(shell::is_app_origin(c.uri), c.ours);
  }
}

TEST(Bridge, ReadsACallAndKeepsItsChannelArgument) {
  std::optional<std::uint64_t> id;
  auto m = shell::parse_bridge_message(
      R"({"id":18446744073709551615,"cmd":"train","args":{"path":"a.csv","onEvent":{"__tq_channel":3}}})", &id);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->id, 18446744073709551615ull);
  EXPECT_EQ(id, m->id);
  EXPECT_EQ(m->cmd, "train");
  EXPECT_EQ(m->args["onEvent"]["__tq_channel"], 3);

  auto bare = shell::parse_bridge_message(R"({"id":1,"cmd":"status"})", nullptr);
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->args.is_object() && bare->args.empty());
}

TEST(Bridge, RefusesMalformedCallsAndKeepsTheIdWhenItCanBeRead) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"cmd":"status"})", std::nullopt},
      {R"({"id":-1,"cmd":"status"})", std::nullopt},
      {R"({"id":1.5,"cmd":"status"})", std::nullopt},
      {R"({"id":"7","cmd":"status"})", std::nullopt},
      {R"({"id":7})", 7},
      {R"({"id":7,"cmd":5})", 7},
      {R"({"id":7,"cmd":"status","args":[1]})", 7},
      {R"({"id":7,"cmd":"status","args":"x"})", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::uint64_t> id;
    auto m = shell::parse_bridge_message(c.text, &id);
    EXPECT_FALSE(m.has_value());
    EXPECT_EQ(id, c.id);
  }
}

TEST(Bridge, DeliveryScriptsCallTheReceiverWithJsonArguments) {
  EXPECT_EQ(shell::reply_script(4, true, R"({"a":[1]})"), R"(window.__tq&&window.__tq.reply(4,true,{"a":[1]});)");
  EXPECT_EQ(shell::reply_script(5, false, R"("slot not found: x")"),
            R"(window.__tq&&window.__tq.reply(5,false,"slot not found: x");)");
  EXPECT_EQ(shell::channel_script(9, 0, "null"), "window.__tq&&window.__tq.channel(9,0,null);");
  // An event name is written as a JSON string, so a quote in it cannot end the script early.
  EXPECT_EQ(shell::event_script("check-for-updates", "null"),
            R"(window.__tq&&window.__tq.event("check-for-updates",null);)");
  EXPECT_EQ(shell::event_script("a\");alert(1);(\"", "{}"),
            R"(window.__tq&&window.__tq.event("a\");alert(1);(\"",{});)");
}

TEST(Bridge, OnlyMailTelephoneAndWebAddressesGoToTheOpener) {
  struct Case {
    std::string uri;
    bool open;
  };
  const Case cases[] = {
      {"https://example.com/docs", true},
      {"http://localhost:3000/", true},
      {"mailto:someone@example.com", true},
      {"tel:+15551234", true},
      {"https:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"ftp://example.com/", false},
      {"-https://x", false},
      {"HTTPS://EXAMPLE.COM", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(shell::may_hand_to_opener(c.uri), c.open);
  }
}

}  // namespace
}  // namespace tq
