#pragma once

// Chat image attachments: each image is stored once per chat session as a private file named by
// the SHA-256 of its bytes, and messages carry only a small reference to it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tq {

class Db;

// An image as sent by the window or in an HTTP conversation-turn body.
struct ChatAttachmentUpload {
  std::string filename;
  std::string mediaType;
  std::string dataUrl;
};
TQ_JSON_RECORD(ChatAttachmentUpload, TQ_JSON_FIELD(filename), TQ_JSON_FIELD(mediaType), TQ_JSON_FIELD(dataUrl))

// A stored image; `id` is the SHA-256 of its bytes in lower-case hexadecimal.
struct ChatAttachmentRef {
  std::string id;
  std::string filename;
  std::string mediaType;
  bool operator==(const ChatAttachmentRef&) const = default;
};
TQ_JSON_RECORD(ChatAttachmentRef, TQ_JSON_FIELD(id), TQ_JSON_FIELD(filename), TQ_JSON_FIELD(mediaType))

// A stored image restored for display.
struct HydratedChatAttachment {
  std::string id;
  std::string filename;
  std::string mediaType;
  std::string dataUrl;
};
TQ_JSON_RECORD(HydratedChatAttachment, TQ_JSON_FIELD(id), TQ_JSON_FIELD(filename), TQ_JSON_FIELD(mediaType), TQ_JSON_FIELD(dataUrl))

namespace chat_attachments {

// SHA-256 of the image bytes, 64 lower-case hexadecimal digits.
std::string content_id(std::string_view bytes);
// The session's directory under the application data directory; nothing is created.
Result<std::filesystem::path> attachment_root(const Db& db, std::string_view session_id);
Result<std::filesystem::path> attachment_root_in(const std::filesystem::path& app_data_dir,
                                                 std::string_view session_id);
// Checks a reference and gives the file extension of its media type.
Result<std::string> validate_ref(const ChatAttachmentRef& ref);
Result<std::filesystem::path> attachment_path(const std::filesystem::path& session_dir,
                                              const ChatAttachmentRef& ref);
// The decoded image bytes of an upload, after every check.
Result<std::string> decode_upload(const ChatAttachmentUpload& upload);
// Writes an owner-only file through a temporary sibling and a rename; an existing file with the
// same bytes is left as it is.
Status write_private_atomic(const std::filesystem::path& path, std::string_view bytes);
Result<std::vector<ChatAttachmentRef>> store_at(const std::filesystem::path& session_dir,
                                                const std::vector<ChatAttachmentUpload>& uploads);
Result<std::vector<ChatAttachmentRef>> store_uploads(const Db& db, std::string_view session_id,
                                                     const std::vector<ChatAttachmentUpload>& uploads);
Result<std::string> resolve_data_url(const Db& db, std::string_view session_id,
                                     const ChatAttachmentRef& ref);
// References that cannot be resolved are left out; fails only for more than 40 references.
Result<std::vector<HydratedChatAttachment>> hydrate_attachments(
    const Db& db, std::string_view session_id, const std::vector<ChatAttachmentRef>& refs);
Result<std::uint64_t> attachment_byte_count(const Db& db, std::string_view session_id,
                                            const ChatAttachmentRef& ref);
// Removes the conversation runtime's memory of a session; a missing one is no error.
Status forget_runtime_transcript(std::string_view session_id);
// The content id of the bytes after the first comma, or none; never an error.
std::optional<std::string> data_url_content_id(std::string_view data_url);
// Rewrites a saved transcript whose messages embed images as data URLs into references,
// storing the images. The input is not modified.
Result<json::Value> migrate_legacy_messages(const Db& db, std::string_view session_id,
                                            const json::Value& transcript);
Result<json::Value> migrate_legacy_at(const std::filesystem::path& session_dir,
                                      const json::Value& transcript);

// Readers of the command arguments (objects, or arrays of exactly the three fields).
Result<std::vector<ChatAttachmentUpload>> read_uploads(const json::Value& value);
Result<std::vector<ChatAttachmentRef>> read_refs(const json::Value& value);


}  // namespace chat_attachments

// Front-end commands. The dispatcher runs store and hydrate on the blocking pool.
namespace commands {
Result<json::Ordered> chat_attachments_store(const Db& db, const std::string& session_id,
                                             const std::vector<ChatAttachmentUpload>& attachments);
Result<json::Ordered> chat_attachments_hydrate(const Db& db, const std::string& session_id,
                                               const std::vector<ChatAttachmentRef>& attachments);
Result<json::Ordered> chat_attachments_delete_session(const Db& db, const std::string& session_id);
}  // namespace commands

}  // namespace tq
