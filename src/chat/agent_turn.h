#pragma once

// The run request of a conversation turn that an outside agent posts over HTTP: always on a warm
// local slot, up to four images, optionally supervised by a larger warm slot.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_attachments.h"
#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"

namespace tq::chat {

class LocalSlots;

struct AgentTurnRequest {
  std::string session_id;
  std::string run_id;
  std::uint32_t slot_id = 0;
  std::optional<std::uint32_t> supervisor_slot_id;
  std::optional<std::uint32_t> max_tokens;
  std::string text;
  std::vector<ChatAttachmentUpload> attachments;
};

// The complete run request, or the first failure. The images are stored only once the slots
// have been accepted, so a refused turn leaves no files behind.
Result<json::Value> agent_sidecar_request(const shell::AppHandle& app, const LocalSlots& slots,
                                          const AgentTurnRequest& turn);

}  // namespace tq::chat
