#pragma once

// The relay between one HTTP turn's run and its response body, kept apart from the route so the
// end of the stream can be checked without a runtime.

#include <functional>
#include <string>
#include <string_view>

#include "runtime/conversation_sidecar.h"

namespace tq::chat {

// Runs `run` with a sender of its own and writes every envelope it sends to `write_line` as
// one line (compact JSON and a line feed) as it arrives. When the run fails, throws, or its
// task fails, and the last envelope is neither `cancellation` nor `error`, one terminal error
// envelope of the desktop bridge is written last, so a client always sees how the run ended.
conversation_sidecar::RunOutcome relay_agent_run(
    const std::function<conversation_sidecar::RunOutcome(RuntimeEventSender)>& run,
    const std::function<void(std::string)>& write_line, std::string_view run_id, std::string_view session_id);

}  // namespace tq::chat
