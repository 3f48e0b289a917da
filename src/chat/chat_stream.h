#pragma once

// The window's chat command: one call runs one turn of one session through the conversation
// runtime, streams it on the call's channel, writes one `chat_runs` row and ends the channel's
// records with Done.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/turn_messages.h"
#include "core/result.h"
#include "platform/shell.h"
#include "runtime/conversation_sidecar.h"

namespace tq::chat {

class LocalSlots;

struct ChatStreamOptions {
  conversation_sidecar::ExecuteOptions execute;
};

// Replies null once the run was started, whatever its outcome; every failure before that is the
// reply, with nothing sent on the channel and no row. Blocks until the turn has ended.
Status chat_stream(const shell::AppHandle& app, const LocalSlots& slots, const std::string& route,
                   const std::vector<ChatMsg>& messages, std::optional<std::uint32_t> slot_id,
                   std::optional<std::string> session_id, const shell::Channel& on_event,
                   const ChatStreamOptions& options = {});

// A channel whose sends can never fail the turn: a page that has gone (or throws) only loses the
// records.
shell::Channel guarded_channel(shell::Channel channel);

}  // namespace tq::chat
