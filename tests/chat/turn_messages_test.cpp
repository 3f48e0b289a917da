// Transcript messages in OpenAI and runtime form, their image limits, and the estimates.
#include <clocale>

#include <gtest/gtest.h>

#include "chat/turn_messages.h"
#include "chat_fixtures.h"

namespace tq {
namespace {

// Typed as std::size_t so the products below stay in that type: 6 * kMiB is 6,291,456 bytes, and
// four such images make 25,165,824, the largest total these tests see accepted.
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Holds a fresh app for each test. The helper converts under session "s-1", the same session the
// tests pass to store_images, so a reference is looked up where its image was stored.
class TurnMessages : public ::testing::Test {
 protected:
  Result<json::Value> openai(const ChatMsg& m) { return chat::openai_chat_message(app.app, "s-1", m); }
  testing::ChatApp app;
};

// Compares the written JSON as text, so the order of keys counts too: content before role,
// image_url before type. An empty text still gets its own part ahead of the image.
TEST_F(TurnMessages, ImagesBecomeDataUrlPartsAfterTheTextPart) {
  auto refs = testing::store_images(*app.db, "s-1", {testing::png_of_size(40, 'x')});
  auto got = openai({"user", "", refs});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(json::write(*got),
            R"({"content":[{"text":"","type":"text"},{"image_url":{"url":"data:image/png;base64,)" +
                crypto::base64_encode(testing::png_of_size(40, 'x')) + R"("},"type":"image_url"}],"role":"user"})");
  // Without attachments the content stays a plain string instead of an array of parts.
  EXPECT_EQ(json::write(*openai({"assistant", "plain", {}})), R"({"content":"plain","role":"assistant"})");
}

TEST_F(TurnMessages, ImageLimitsHoldAtTheirExactEdges) {
  // Four images of 6 MiB are exactly 24 MiB.
  std::vector<std::string> exact;
  // Sizes are total PNG bytes, not the longer base64 form that ends up in the data URL.
  for (char c : {'a', 'b', 'c', 'd'}) exact.push_back(testing::png_of_size(6 * kMiB, c));
  auto four = testing::store_images(*app.db, "s-1", exact);
  auto ok = openai({"user", "look", four});
  ASSERT_TRUE(ok) << ok.error();
  // Five parts: the text part plus one for each of the four images.
  EXPECT_EQ((*ok)["content"].size(), 5u);

  auto over = four;
  // Swaps the last image for one a single byte larger, so the sum becomes 25,165,825 bytes, one
  // past the limit, while the count stays at four.
  over[3] = testing::store_images(*app.db, "s-1", {testing::png_of_size(6 * kMiB + 1, 'e')})[0];
  EXPECT_EQ(openai({"user", "look", over}).error(), "combined image attachments must not exceed 24 MB");

  auto five = four;
  // Repeating the first reference shows that duplicates count towards the four. The sum is now 30
  // MiB as well, so the message expected below also fixes that the count is checked before the
  // size.
  five.push_back(four[0]);
  EXPECT_EQ(openai({"user", "look", five}).error(), "at most four image attachments are allowed per message");
  // One 6 MiB image is within both limits, so the role alone causes this refusal.
  EXPECT_EQ(openai({"assistant", "look", {four[0]}}).error(), "only user messages may contain image attachments");

  // A reference whose file is gone fails with the store's words.
  ChatAttachmentRef missing{std::string(64, 'a'), "gone.png", "image/png"};
  // Compares the beginning alone, because the words after the colon come from the store. The
  // second call just supplies the text shown on failure.
  EXPECT_TRUE(openai({"user", "x", {missing}}).error().starts_with("image attachment gone.png is unavailable: "))
      << openai({"user", "x", {missing}}).error();
}

TEST_F(TurnMessages, RuntimeMessagesJoinTextAndMatchStoredImages) {
  auto refs = testing::store_images(*app.db, "s-1", {testing::png_of_size(30, 'p')});
  // The transcript is the reference side: its user message carries the text "ab" and the stored
  // image, whose id must turn up in the converted message.
  const std::vector<ChatMsg> transcript{{"user", "ab", refs}};
  const std::string url = "data:image/png;base64," + crypto::base64_encode(testing::png_of_size(30, 'p'));
  // Covers what conversion drops or joins. The key "extra" disappears, "a" and "b" join to "ab"
  // across the image between them, and the text part holding 7 adds nothing. String content gets
  // no attachments key, while an array gets one even when empty, together with the content "".
  const json::Value good = json::Value::array(
      {{{"content", "sys"}, {"role", "system"}, {"extra", 1}},
       {{"content", json::Value::array({{{"type", "text"}, {"text", "a"}},
                                        {{"type", "image_url"}, {"image_url", {{"url", url}}}},
                                        {{"type", "text"}, {"text", "b"}},
                                        {{"type", "text"}, {"text", 7}}})},
        {"role", "user"}},
       {{"content", json::Value::array()}, {"role", "user"}}});
  auto got = chat::sidecar_runtime_messages(transcript, good);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(json::write(*got),
            R"([{"content":"sys","role":"system"},{"attachments":[{"data_url":")" + url + R"(","filename":"i0.png","id":")" +
                refs[0].id + R"(","media_type":"image/png"}],"content":"ab","role":"user"},{"attachments":[],"content":"","role":"user"}])");

  // A well-formed URL with decodable base64 whose bytes differ from the stored image, so it gets
  // past the URL checks and fails at the comparison.
  const std::string other = "data:image/png;base64," + crypto::base64_encode("other");
  // Wraps a single content part in one user message, so that part is what the case tests.
  auto part = [](json::Value p) { return json::Value::array({{{"content", json::Value::array({std::move(p)})}, {"role", "user"}}}); };
  // Pairs that look alike are kept apart here. Absent content is "missing" but null content is
  // "invalid"; a role of 3 is treated as no role. Of the two bad data URLs, one lacks the comma
  // before its data and the other has a comma followed by characters outside the base64 alphabet.
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {json::Value::array({{{"content", "x"}}}), "conversation runtime message is missing role"},
      {json::Value::array({{{"content", "x"}, {"role", 3}}}), "conversation runtime message is missing role"},
      {json::Value::array({{{"role", "user"}}}), "conversation runtime message is missing content"},
      {json::Value::array({{{"content", json::Value::array()}, {"role", "assistant"}}}), "only user runtime messages may contain multimodal parts"},
      {json::Value::array({{{"content", 5}, {"role", "user"}}}), "conversation runtime message content is invalid"},
      {json::Value::array({{{"content", nullptr}, {"role", "user"}}}), "conversation runtime message content is invalid"},
      {part({{"type", "audio"}}), "conversation runtime message part is unsupported"},
      {part({{"text", "no type"}}), "conversation runtime message part is unsupported"},
      {part({{"type", "image_url"}, {"image_url", {{"url", 1}}}}), "runtime image is missing its data URL"},
      {part({{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64"}}}}), "runtime image data URL is invalid"},
      {part({{"type", "image_url"}, {"image_url", {{"url", "data:,!!!"}}}}), "runtime image data URL is invalid"},
      {part({{"type", "image_url"}, {"image_url", {{"url", other}}}}), "runtime image metadata does not match the submitted attachment"},
  };
  for (const auto& [messages, want] : cases) {
    SCOPED_TRACE(json::write(messages));
    EXPECT_EQ(chat::sidecar_runtime_messages(transcript, messages).error(), want);
  }
}

TEST(TokenEstimate, CountsWordsAndImages) {
  const json::Value two_images = json::Value::array(
      {{{"role", "user"},
        {"content", json::Value::array({{{"type", "text"}, {"text", "two  words"}},
                                        {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}},
                                        {{"type", "image_url"}, {"image_url", {{"url", "data:y"}}}}})}}});
  // Two words, as the double space makes no empty word, and 1200 for each image: 2 + 2 * 1200 =
  // 2402. The role adds nothing.
  EXPECT_EQ(chat::approximate_messages_tokens(two_images), 2402u);
  const json::Value runtime_form = json::Value::array(
      {{{"role", "user"}, {"content", "two  words"}, {"attachments", json::Value::array({{{"id", "a"}}, {{"id", "b"}}})}}});
  // The same words in runtime form come to 2, so entries under "attachments" are not charged as
  // image parts are.
  EXPECT_EQ(chat::approximate_messages_tokens(runtime_form), 2u);
  // The three words are a, b and c, split by an ideographic space (U+3000), a tab and a newline.
  // Numeric or absent content, an element that is no object, and parts without string text each
  // add zero instead of failing the estimate.
  const json::Value odd = json::Value::array(
      {{{"content", "a\u3000b\tc\n"}}, {{"content", 5}}, {{"role", "x"}}, 3,
       {{"content", json::Value::array({{{"type", "text"}}, {{"type", "text"}, {"text", 1}}, {{"type", "audio"}}})}}});
  EXPECT_EQ(chat::approximate_messages_tokens(odd), 3u);
  EXPECT_EQ(chat::agent_runtime_prompt_tokens({{"messages", runtime_form}}), 2u);
  // Messages that are not an array give no estimate at all, which a caller can tell from an
  // estimate of zero.
  EXPECT_EQ(chat::agent_runtime_prompt_tokens({{"messages", "x"}}), std::nullopt);
}

// With no running slot the answer is nullopt, not 0. In the last call 2.5 + 1.25 gives 3.75 and
// the slot in error adds nothing; these values are exact in binary, so plain equality holds.
TEST(ResidentMemory, SumsOnlyRunningSlots) {
  EXPECT_EQ(chat::local_resident_mem_gb(chat::FixedSlots({})), std::nullopt);
  EXPECT_EQ(chat::local_resident_mem_gb(chat::FixedSlots({testing::slot_in_state(1, "loading")})), std::nullopt);
  EXPECT_EQ(chat::local_resident_mem_gb(chat::FixedSlots({testing::running_slot(1, "/m/a", 1, 2.5),
                                                          testing::running_slot(2, "/m/b", 2, 1.25),
                                                          testing::slot_in_state(3, "error")})),
            3.75);
}

// In the array form position decides the field: role, content, then optional attachments, and a
// fourth element is refused. Attachments may be left out, but an explicit null is an error, as is
// a repeated key.
TEST(ChatMsgReader, TakesObjectsAndShortArrays) {
  EXPECT_EQ(json::read<ChatMsg>(R"({"role":"user","content":"hi"})")->attachments.size(), 0u);
  EXPECT_EQ(json::read<ChatMsg>(R"(["user","hi"])")->content, "hi");
  EXPECT_TRUE(json::read<ChatMsg>(R"(["user","hi",[]])"));
  EXPECT_FALSE(json::read<ChatMsg>(R"({"role":"user","content":"hi","attachments":null})"));
  EXPECT_FALSE(json::read<ChatMsg>(R"({"role":"user","content":3})"));
  auto dup = json::read<ChatMsg>(R"({"role":"user","role":"x","content":""})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("duplicate field `role`")) << dup.error();
  EXPECT_FALSE(json::read<ChatMsg>(R"(["user","hi",[],1])"));
}

// The window build takes its locale from the environment; numbers keep their "." whatever it is.
TEST(NumberParsing, ModelSizesAndJsonNumbersReadTheSameUnderAGermanLocale) {
  // Copied into a string because a later setlocale call may overwrite the buffer this pointer
  // refers to.
  const std::string before = setlocale(LC_ALL, nullptr);
  // A failed setlocale returns null and leaves the locale as it was, so skipping here needs no
  // restore.
  if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/setup.sh adds it)";
  struct Case {
    const char* model;
    std::optional<double> want;
  } cases[] = {{"qwen3-0.6B", 0.6}, {"gemma-4-e2b-it", 2.0}, {"llama-3.1-8b-instruct", 8.0}, {"gemma-7bit", std::nullopt}};
  // The size is the number directly before a closing "b": "e2b" gives 2, and "3.1-8b" gives 8, not
  // the version 3.1. "7bit" has letters after the b and gives no size.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(chat::model_size_billions(c.model), c.want);
  }
  auto numbers = json::parse("[1.5, 2.5e-400]");
  // The locale belongs to the whole process. It is restored before the first ASSERT, which would
  // leave the test on failure and let the German locale reach later tests.
  setlocale(LC_ALL, before.c_str());
  ASSERT_TRUE(numbers) << numbers.error();
  EXPECT_EQ((*numbers)[0].get<double>(), 1.5);
  // 2.5e-400 lies below the smallest positive double; it must read as zero rather than fail the
  // parse.
  EXPECT_EQ((*numbers)[1].get<double>(), 0.0);
}

}  // namespace
}  // namespace tq
