#pragma once

// The window's chat command: one call runs one turn of one session through the conversation
// runtime, streams it on the call's channel, writes one `chat_runs` row and ends the channel's
// records with Done.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

// chat_stream awaited: the run holds no thread while it waits on the runtime.
boost::asio::awaitable<Status> chat_stream_async(shell::AppHandle app, std::string route, std::vector<ChatMsg> messages,
                                                 std::optional<std::uint32_t> slot_id,
                                                 std::optional<std::string> session_id, shell::Channel on_event);

// What the window (and a benchmark row) is told when the runtime ran the turn but the provider
// behind the route failed before any output: the provider by route, "could not be reached" for an
// unreachable or silent one, else "failed", then the runtime's message and what to do next.
std::string provider_failed_message(std::string_view route, std::optional<std::uint32_t> slot_id,
                                    std::string_view code, std::string_view failure);

// A channel whose sends can never fail the turn: a page that has gone (or throws) only loses the
// records.
shell::Channel guarded_channel(shell::Channel channel);

}  // namespace tq::chat
