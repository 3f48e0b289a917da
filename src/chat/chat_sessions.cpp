// The chat sessions' resume store: the front-end commands that save and restore chat transcripts
// across restarts, converting transcripts of the older format on first read.

#include "chat/chat_sessions.h"

#include <fmt/format.h>

#include "chat/chat_attachments.h"
#include "core/text.h"
#include "core/time.h"
#include "store/db.h"

namespace tq::commands {

namespace {

// Compact JSON with the keys of every object in ascending byte order.
Result<std::string> render_compact(const json::Value& value) {
  // A value the writer cannot render throws, and the catch below turns that into an ordinary
  // error, so saving and converting fail as a reply instead of letting an exception escape.
  try {
    return json::write(value);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Passed with each database call on a current transcript, so a session stored only under the older
// tag is not what chat_session_get asks for; chat_session_latest is the one place that looks for
// the older tag.
constexpr std::string_view kChatSessionSchema = "tarnquiver-desktop-chat-session-v2";
constexpr std::string_view kLegacyChatSessionSchema = "tarnquiver-desktop-chat-session-v1";
constexpr std::size_t kMaxSessionIdBytes = 200;
constexpr std::size_t kMaxTranscriptMessages = 500;
// 48 * 1024 * 1024 bytes, measured on the rendered JSON text and not on the in-memory value. A
// text of exactly this size is still accepted.
constexpr std::size_t kMaxTranscriptBytes = 50'331'648;

Status check_session_id(const std::string& session_id) {
  // The length counts bytes, not characters, so an id of 200 bytes passes and one of 201 fails. An
  // empty or all-blank id is refused as well.
  if (session_id.size() > kMaxSessionIdBytes || text::is_blank(session_id)) {
    return fail("invalid chat session id");
  }
  return {};
}

json::Ordered desktop_chat_session(const std::string& session_id, const json::Value& messages,
                                   const std::string& updated_at) {
  json::Ordered out = json::Ordered::object();
  out["session_id"] = session_id;
  out["messages"] = json::Ordered(messages);
  out["updated_at"] = updated_at;
  return out;
}

Result<json::Ordered> reply_with_row(const db::ChatSessionRow& row) {
  auto messages = json::parse(row.messages);
  if (!messages) return fail(fmt::format("saved chat transcript is invalid: {}", messages.error()));
  return desktop_chat_session(row.session_id, *messages, row.updated_at);
}

}  // namespace

Result<json::Ordered> chat_session_save(Db& db, const std::string& session_id,
                                        const json::Value& messages) {
  TQ_CHECK(check_session_id(session_id));
  // The shape and the message count are checked before rendering, so a wrong or overlong
  // transcript is refused without being serialized. 500 messages pass, 501 do not.
  if (!messages.is_array()) return fail("chat transcript must be an array");
  if (messages.size() > kMaxTranscriptMessages) {
    return fail(fmt::format("chat transcript exceeds {} messages", kMaxTranscriptMessages));
  }
  std::string text = TQ_TRY(render_compact(messages));
  if (text.size() > kMaxTranscriptBytes) {
    return fail("chat transcript exceeds the 48 MB local resume limit");
  }
  TQ_CHECK(db.save_active_chat_session(session_id, kChatSessionSchema, text));
  return json::Ordered(nullptr);
}

Result<json::Ordered> chat_session_get(Db& db, const std::string& session_id) {
  TQ_CHECK(check_session_id(session_id));
  auto row = TQ_TRY(db.chat_session(session_id, kChatSessionSchema));
  // An unknown session is not an error: the reply is null, which the front end must tell apart
  // from a session with an empty message array.
  if (!row) return json::Ordered(nullptr);
  return reply_with_row(*row);
}

// The newest live transcript; when only the older format has one, it is converted (its inline
// images stored as attachments) and saved in place first.
Result<json::Ordered> chat_session_latest(Db& db) {
  if (auto row = TQ_TRY(db.latest_chat_session(kChatSessionSchema))) return reply_with_row(*row);
  auto legacy = TQ_TRY(db.latest_chat_session(kLegacyChatSessionSchema));
  if (!legacy) return json::Ordered(nullptr);
  auto parsed = json::parse(legacy->messages);
  if (!parsed) {
    return fail(fmt::format("saved legacy chat transcript is invalid: {}", parsed.error()));
  }
  // Conversion and rendering both come before the save, so a failure in either returns without
  // writing the transcript under the current schema.
  json::Value converted =
      TQ_TRY(chat_attachments::migrate_legacy_messages(db, legacy->session_id, *parsed));
  std::string text = TQ_TRY(render_compact(converted));
  TQ_CHECK(db.save_active_chat_session(legacy->session_id, kChatSessionSchema, text));
  // The timestamp is read from the clock here, since the legacy row's own time predates the save
  // just made.
  return desktop_chat_session(legacy->session_id, converted, time::rfc3339(time::now()));
}

Result<json::Ordered> chat_sessions_list(Db& db, std::optional<std::uint32_t> limit,
                                         std::optional<bool> archived) {
  // Called for its side effect: a legacy transcript is converted before the listing, which asks
  // for the current schema only. Its reply is dropped, but its error also fails the listing.
  TQ_CHECK(chat_session_latest(db));
  return db::to_json(TQ_TRY(
      db.list_chat_sessions(kChatSessionSchema, limit.value_or(30), archived.value_or(false))));
}

Result<json::Ordered> chat_session_archive(Db& db, const std::string& session_id) {
  TQ_CHECK(check_session_id(session_id));
  return json::Ordered(TQ_TRY(db.archive_chat_session(session_id, kChatSessionSchema)));
}

Result<json::Ordered> chat_session_restore(Db& db, const std::string& session_id) {
  TQ_CHECK(check_session_id(session_id));
  return json::Ordered(TQ_TRY(db.restore_chat_session(session_id, kChatSessionSchema)));
}

Result<json::Ordered> chat_sessions_archive_all(Db& db) {
  return json::Ordered(TQ_TRY(db.archive_all_chat_sessions(kChatSessionSchema)));
}

}  // namespace tq::commands
