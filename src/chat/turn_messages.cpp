/*
 * Converts a turn's messages from the window's form into OpenAI form, and from there into the
 * messages of a run request. On the way to OpenAI form, stored image references are checked,
 * counted and turned into data URLs; on the way back, each URL is reduced to its content id and
 * matched with a reference in the transcript, which supplies the file name and media type. The
 * second step therefore needs the transcript the images came from. Both return the first failure
 * as a sentence. The estimates beside them answer with zero or no value instead of failing.
 */
#include "chat/turn_messages.h"

#include <charconv>
#include <limits>
#include <map>

#include <re2/re2.h>

#include "chat/local_slots.h"
#include "core/text.h"
#include "store/db.h"

namespace tq::chat {

namespace {

Result<json::Value> fail(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace

Result<json::Value> openai_chat_message(const shell::AppHandle& app, std::string_view session_id,
                                        const ChatMsg& message) {
  // Without images the content stays a plain string and the database is not touched, so a text
  // message converts even when app is null.
  if (message.attachments.empty()) return json::Value{{"content", message.content}, {"role", message.role}};
  if (message.role != "user") return fail("only user messages may contain image attachments");
  if (message.attachments.size() > kMaxImagesPerMessage) {
    return fail("at most four image attachments are allowed per message");
  }
  auto db = app ? app->try_state<Db>() : nullptr;
  if (!db) return fail("database unavailable");

  json::Value parts = json::Value::array();
  parts.push_back({{"text", message.content}, {"type", "text"}});
  std::uint64_t total = 0;
  for (const auto& ref : message.attachments) {
    TQ_TRY(chat_attachments::validate_ref(ref));
    const std::uint64_t bytes = TQ_TRY(chat_attachments::attachment_byte_count(*db, session_id, ref));
    // Saturating sum: a byte count that would overflow sticks at the maximum, which is above the
    // limit, instead of wrapping round to a small total that would pass.
    total = bytes > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + bytes;
    // Tested before the next step, so no data URL is made for the image that crosses the limit.
    // The running sum counts, not the single image: three images of 10,000,000 bytes fail at the
    // third, as 30,000,000 is above 25,165,824.
    if (total > kMaxImageBytesPerMessage) return fail("combined image attachments must not exceed 24 MB");
    std::string url = TQ_TRY(chat_attachments::resolve_data_url(*db, session_id, ref));
    parts.push_back({{"image_url", {{"url", std::move(url)}}}, {"type", "image_url"}});
  }
  return json::Value{{"content", std::move(parts)}, {"role", "user"}};
}

Result<json::Value> sidecar_runtime_messages(const std::vector<ChatMsg>& transcript,
                                             const json::Value& openai_messages) {
  // Keyed by attachment id. The pointers reach into transcript, which must stay unchanged while
  // the map is in use.
  std::map<std::string, const ChatAttachmentRef*> stored;
  for (const auto& m : transcript) {
    for (const auto& ref : m.attachments) stored[ref.id] = &ref;  // a later reference wins
  }

  json::Value out = json::Value::array();
  if (!openai_messages.is_array()) return out;
  for (const auto& m : openai_messages) {
    const json::Value* role = m.is_object() && m.contains("role") ? &m["role"] : nullptr;
    if (!role || !role->is_string()) return fail("conversation runtime message is missing role");
    if (!m.contains("content")) return fail("conversation runtime message is missing content");
    const json::Value& content = m["content"];
    if (content.is_string()) {
      // String content passes through for every role; past this point only user messages are
      // accepted.
      out.push_back({{"content", content}, {"role", *role}});
      continue;
    }
    if (*role != "user") return fail("only user runtime messages may contain multimodal parts");
    if (!content.is_array()) return fail("conversation runtime message content is invalid");

    std::string text;
    json::Value attachments = json::Value::array();
    for (const auto& part : content) {
      const json::Value* type = part.is_object() && part.contains("type") ? &part["type"] : nullptr;
      if (!type || !type->is_string() || (*type != "text" && *type != "image_url")) {
        return fail("conversation runtime message part is unsupported");
      }
      if (*type == "text") {
        // Text parts are joined with nothing between them, so "ab" and "cd" become "abcd". A text
        // part without a string is skipped, while a broken image part fails the whole conversion.
        if (part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
        continue;
      }
      const json::Value* url = nullptr;
      if (part.contains("image_url") && part["image_url"].is_object() && part["image_url"].contains("url")) {
        url = &part["image_url"]["url"];
      }
      if (!url || !url->is_string()) return fail("runtime image is missing its data URL");
      // The id is worked out from the URL itself, so an image whose id is not in the transcript is
      // refused below.
      auto id = chat_attachments::data_url_content_id(url->get<std::string>());
      if (!id) return fail("runtime image data URL is invalid");
      auto ref = stored.find(*id);
      if (ref == stored.end()) return fail("runtime image metadata does not match the submitted attachment");
      attachments.push_back({{"data_url", *url},
                             {"filename", ref->second->filename},
                             {"id", *id},
                             {"media_type", ref->second->mediaType}});
    }
    out.push_back({{"attachments", std::move(attachments)}, {"content", std::move(text)}, {"role", "user"}});
  }
  return out;
}

std::uint64_t word_count(std::string_view text) { return text::split_whitespace(text).size(); }

std::uint64_t approximate_messages_tokens(const json::Value& messages) {
  std::uint64_t total = 0;
  if (!messages.is_array()) return 0;
  for (const auto& m : messages) {
    if (!m.is_object() || !m.contains("content")) continue;
    const json::Value& content = m["content"];
    if (content.is_string()) {
      total += word_count(content.get_ref<const std::string&>());
      continue;
    }
    if (!content.is_array()) continue;
    for (const auto& part : content) {
      if (!part.is_object() || !part.contains("type")) continue;
      if (part["type"] == "image_url") {
        // A flat charge whatever the image's size: "describe this image" with two images counts 3
        // + 2400 = 2403.
        total += 1200;
      } else if (part["type"] == "text" && part.contains("text") && part["text"].is_string()) {
        total += word_count(part["text"].get_ref<const std::string&>());
      }
    }
  }
  return total;
}

std::optional<std::uint64_t> agent_runtime_prompt_tokens(const json::Value& request) {
  // No value means there was no message array to count; an empty array gives 0.
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) return std::nullopt;
  return approximate_messages_tokens(request["messages"]);
}

std::optional<double> model_size_billions(std::string_view model) {
  // Compiled on each call: the names are short and the call is rare.
  const RE2 pattern(R"((?i)(?:^|[^0-9])(\d+(?:\.\d+)?)b(?:[^a-z0-9]|$))");
  // Only the last path component names the model; a folder above it ("runs-3b/") says nothing.
  while (model.size() > 1 && model.back() == '/') model.remove_suffix(1);
  // Trailing slashes are gone by now, so "runs-3b/chat-7b/" is cut to "chat-7b" and gives 7, not
  // an empty name.
  if (const auto slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
  std::string number;
  // The b must end its word: "7bit" does not match, since a letter follows. The leftmost match
  // wins, so "7b-draft-1b" gives 7.
  if (!RE2::PartialMatch(re2::StringPiece(model.data(), model.size()), pattern, &number)) return std::nullopt;
  // Not std::stod: it follows the process locale, and a German one stops at the ".".
  double value = 0.0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A digit run too large for a double sets ec, and a number read only in part is refused rather
  // than shortened.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<double> local_resident_mem_gb(const LocalSlots& slots) {
  double sum = 0.0;
  for (const auto& s : slots.slots()) {
    if (s.state == "running") sum += s.mem_gb;
  }
  if (sum > 0.0) return sum;
  return std::nullopt;
}

}  // namespace tq::chat
