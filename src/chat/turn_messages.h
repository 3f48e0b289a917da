#pragma once

// A turn's transcript in its two forms: the OpenAI-form messages (images as data-URL parts),
// which the turn builders estimate and hand on, and the runtime messages of the run request
// (text joined, each image matched against the stored references). Also the small estimates the
// turn builders share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_attachments.h"
#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"

namespace tq {

// One transcript message as the window sends it (also kept inside saved chat sessions).
struct ChatMsg {
  std::string role;
  std::string content;
  std::vector<ChatAttachmentRef> attachments;
};
TQ_JSON_RECORD(ChatMsg, TQ_JSON_FIELD(role), TQ_JSON_FIELD(content), TQ_JSON_FIELD(attachments).or_default())

namespace chat {

class LocalSlots;

inline constexpr std::size_t kMaxImagesPerMessage = 4;
inline constexpr std::uint64_t kMaxImageBytesPerMessage = 25'165'824;  // 24 MiB

// One message in OpenAI form: {"content": text, "role"} or, with images, a part array that
// starts with the text part. Reads the session's stored images.
Result<json::Value> openai_chat_message(const shell::AppHandle& app, std::string_view session_id,
                                        const ChatMsg& message);

// The run request's messages; the first failing message ends the conversion.
Result<json::Value> sidecar_runtime_messages(const std::vector<ChatMsg>& transcript,
                                             const json::Value& openai_messages);

// Words of text content plus 1200 per image part; never fails.
std::uint64_t approximate_messages_tokens(const json::Value& messages);
// The estimate of a run request's `messages` when that is an array.
std::optional<std::uint64_t> agent_runtime_prompt_tokens(const json::Value& request);

// Billions of parameters read from a model name ("e2b-" gives 2, "0.6B" gives 0.6).
std::optional<double> model_size_billions(std::string_view model);

// Memory of the running slots; none when the sum is not above 0.
std::optional<double> local_resident_mem_gb(const LocalSlots& slots);

// Words separated by Unicode white space.
std::uint64_t word_count(std::string_view text);

}  // namespace chat
}  // namespace tq
