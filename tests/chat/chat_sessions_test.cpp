// The chat half of the resume store: saving, reading, listing, archiving, and converting the
// older transcript format with its inline images.

#include <string>

#include <gtest/gtest.h>

#include "chat/chat_attachments.h"
#include "core/crypto.h"
#include "chat/chat_sessions.h"
#include "store/db.h"
#include "support/store_fixture.h"

namespace tq {
namespace {

using ChatSessions = testing::StoreTest;

constexpr std::string_view kV1 = "tarnquiver-desktop-chat-session-v1";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

json::Value transcript(std::initializer_list<const char*> contents) {
  json::Value out = json::Value::array();
  for (const char* c : contents) out.push_back({{"role", "user"}, {"content", c}});
  return out;
}

TEST_F(ChatSessions, SaveChecksIdShapeAndLimits) {
  json::Value five_hundred = json::Value::array();
  for (int i = 0; i < 500; ++i) five_hundred.push_back(i);
  json::Value five_hundred_one = five_hundred;
  five_hundred_one.push_back(0);
  struct Case {
    std::string id;
    json::Value messages;
    std::string want;
  } cases[] = {
      {std::string(200, 's'), transcript({"a"}), ""},
      {std::string(201, 's'), transcript({"a"}), "invalid chat session id"},
      {"   ", transcript({"a"}), "invalid chat session id"},
      {" a", transcript({"a"}), ""},
      {"a", json::Value::object(), "chat transcript must be an array"},
      {"a", "text", "chat transcript must be an array"},
      {"a", nullptr, "chat transcript must be an array"},
      {"a", five_hundred, ""},
      {"a", five_hundred_one, "chat transcript exceeds 500 messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 8) + " " + c.messages.dump().substr(0, 20));
    auto got = commands::chat_session_save(*db_, c.id, c.messages);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
  // " a" and "a" are two sessions.
  EXPECT_EQ((*commands::chat_session_get(*db_, " a"))["messages"].size(), 1u);
  EXPECT_EQ((*commands::chat_session_get(*db_, "a"))["messages"].size(), 500u);
}

TEST_F(ChatSessions, TranscriptTextIsLimitedTo48Mebibytes) {
  const std::size_t limit = 50'331'648;
  // ["..."] renders to the string's length plus 4 bytes.
  json::Value exact = json::Value::array({std::string(limit - 4, 'x')});
  EXPECT_TRUE(commands::chat_session_save(*db_, "big", exact));
  json::Value over = json::Value::array({std::string(limit - 3, 'x')});
  EXPECT_EQ(commands::chat_session_save(*db_, "big", over).error(),
            "chat transcript exceeds the 48 MB local resume limit");
}

TEST_F(ChatSessions, GetAndLatestReturnTheStoredTranscript) {
  EXPECT_EQ(json::write(*commands::chat_session_latest(*db_)), "null");
  ASSERT_TRUE(commands::chat_session_save(*db_, "s1", *json::parse(R"([{"role":"user","content":"hi","b":1,"a":2}])")));
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(commands::chat_session_save(*db_, "empty", json::Value::array()));
  EXPECT_EQ(json::write(*commands::chat_session_get(*db_, "s1")),
            R"({"session_id":"s1","messages":[{"a":2,"b":1,"content":"hi","role":"user"}],)"
            R"("updated_at":"2025-03-07T14:05:09Z"})");
  EXPECT_EQ(json::write(*commands::chat_session_latest(*db_)),
            R"({"session_id":"empty","messages":[],"updated_at":"2025-03-07T14:05:10Z"})");
  EXPECT_EQ(json::write(*commands::chat_session_get(*db_, "nobody")), "null");
  exec("UPDATE chat_sessions SET messages='[' WHERE session_id='s1'");
  EXPECT_TRUE(commands::chat_session_get(*db_, "s1")
                  .error()
                  .starts_with("saved chat transcript is invalid: "));
}

TEST_F(ChatSessions, ListShowsLiveOrArchivedSessionsWithTitleAndCount) {
  ASSERT_TRUE(commands::chat_session_save(*db_, "old", transcript({"first", "second"})));
  advance(std::chrono::seconds(1));
  // 170 characters, two bytes each: the title keeps 160 characters.
  std::string long_title;
  for (int i = 0; i < 170; ++i) long_title += "\xC3\xA9";
  ASSERT_TRUE(commands::chat_session_save(*db_, "new", transcript({long_title.c_str()})));
  ASSERT_TRUE(commands::chat_session_save(*db_, "same-second", *json::parse(R"([5, {"content":"x"}])")));
  ASSERT_TRUE(commands::chat_session_save(*db_, "empty", json::Value::array()));

  auto live = *commands::chat_sessions_list(*db_, std::nullopt, std::nullopt);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(json::write(live[0]),
            R"({"session_id":"same-second","title":"","message_count":2,)"
            R"("updated_at":"2025-03-07T14:05:10Z","archived_at":null})");
  EXPECT_EQ(live[1]["session_id"], "new");
  EXPECT_EQ(live[1]["title"].get<std::string>(), long_title.substr(0, 320));
  EXPECT_EQ(live[2]["title"], "first");
  EXPECT_EQ(commands::chat_sessions_list(*db_, 0, false)->size(), 1u);

  advance(std::chrono::seconds(1));
  EXPECT_EQ(*commands::chat_session_archive(*db_, "old"), true);
  EXPECT_EQ(*commands::chat_session_archive(*db_, "old"), false);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(*commands::chat_session_archive(*db_, "new"), true);
  auto archived = *commands::chat_sessions_list(*db_, std::nullopt, true);
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_EQ(archived[0]["session_id"], "new");  // most recently archived first
  EXPECT_EQ(archived[0]["archived_at"], "2025-03-07T14:05:12Z");
  EXPECT_EQ(archived[1]["updated_at"], "2025-03-07T14:05:09Z");  // archiving keeps updated_at

  // Saving an archived session replaces its transcript and keeps it archived.
  ASSERT_TRUE(commands::chat_session_save(*db_, "old", transcript({"replaced"})));
  EXPECT_EQ(commands::chat_sessions_list(*db_, std::nullopt, true)->at(1)["title"], "replaced");

  EXPECT_EQ(*commands::chat_session_restore(*db_, "same-second"), false);
  EXPECT_EQ(*commands::chat_session_restore(*db_, "old"), true);
  EXPECT_EQ((*commands::chat_session_latest(*db_))["session_id"], "old");

  EXPECT_EQ(*commands::chat_sessions_archive_all(*db_), 2u);  // "empty" stays live
  EXPECT_EQ(*commands::chat_sessions_archive_all(*db_), 0u);
  EXPECT_EQ((*commands::chat_session_latest(*db_))["session_id"], "empty");
}

TEST_F(ChatSessions, OnlyTheCurrentFormatIsReadArchivedOrRestored) {
  ASSERT_TRUE(db_->save_active_chat_session("legacy", kV1, R"([{"content":"x"}])"));
  exec("UPDATE chat_sessions SET archived_at='2025-01-01T00:00:00Z'");  // archived: never converted
  EXPECT_EQ(json::write(*commands::chat_session_get(*db_, "legacy")), "null");
  EXPECT_EQ(*commands::chat_session_archive(*db_, "legacy"), false);
  EXPECT_EQ(*commands::chat_session_restore(*db_, "legacy"), false);
  EXPECT_EQ(json::write(*commands::chat_session_latest(*db_)), "null");
  EXPECT_TRUE(commands::chat_sessions_list(*db_, std::nullopt, true)->empty());
}

TEST_F(ChatSessions, LatestConvertsTheNewestLegacyTranscriptWithItsImages) {
  std::string data_url = "data:image/png;base64," + crypto::base64_encode(kPng);
  std::string older = R"([{"role":"user","content":"older"}])";
  std::string newer = R"([{"role":"user","content":"look","attachments":[)"
                      R"({"filename":"a.png","media_type":"image/png","data_url":")" +
                      data_url + R"(","size":12}]},{"role":"assistant","content":"ok"}])";
  ASSERT_TRUE(db_->save_active_chat_session("older", kV1, older));
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(db_->save_active_chat_session("newer", kV1, newer));
  advance(std::chrono::seconds(1));

  auto first = commands::chat_session_latest(*db_);
  ASSERT_TRUE(first) << first.error();
  const std::string id = crypto::sha256_hex(kPng);
  const std::string want_messages =
      R"([{"attachments":[{"filename":"a.png","id":")" + id +
      R"(","mediaType":"image/png"}],"content":"look","role":"user"},)"
      R"({"content":"ok","role":"assistant"}])";
  EXPECT_EQ(json::write((*first)["messages"]), want_messages);
  EXPECT_EQ((*first)["updated_at"], "2025-03-07T14:05:11+00:00");
  auto image = tmp_.path() / "app" / "chat-attachments" / crypto::sha256_hex("newer") / (id + ".png");
  EXPECT_TRUE(std::filesystem::is_regular_file(image));

  // Rewritten in place: the next call reads the stored row and its store-clock time.
  auto second = *commands::chat_session_latest(*db_);
  EXPECT_EQ(json::write(second),
            R"({"session_id":"newer","messages":)" + want_messages +
                R"(,"updated_at":"2025-03-07T14:05:11Z"})");
  auto conn = db_->conn();
  auto count = conn.conn.prepare("SELECT group_concat(session_id || '=' || schema, ' ') FROM "
                                 "(SELECT * FROM chat_sessions ORDER BY session_id)");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(*count->text(0), "newer=tarnquiver-desktop-chat-session-v2 older=tarnquiver-desktop-chat-session-v1");
}

TEST_F(ChatSessions, AFailedConversionLeavesTheLegacyRowAndFailsTheList) {
  ASSERT_TRUE(db_->save_active_chat_session(
      "mixed", kV1,
      R"([{"content":"x","attachments":[{"filename":"a.png","mediaType":"image/png","dataUrl":"data:image/png;base64,AAAA"},{"id":"r"}]}])"));
  auto listed = commands::chat_sessions_list(*db_, std::nullopt, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "saved chat mixes embedded images and attachment references");
  EXPECT_EQ(json::write(*commands::chat_session_get(*db_, "mixed")), "null");

  exec("UPDATE chat_sessions SET messages='{'");
  EXPECT_TRUE(commands::chat_session_latest(*db_)
                  .error()
                  .starts_with("saved legacy chat transcript is invalid: "));
  // A live session of the current format ends the retries.
  ASSERT_TRUE(commands::chat_session_save(*db_, "fresh", transcript({"hi"})));
  EXPECT_EQ(commands::chat_sessions_list(*db_, std::nullopt, std::nullopt)->size(), 1u);
}

}  // namespace
}  // namespace tq
