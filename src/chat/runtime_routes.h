#pragma once

// The relay between one HTTP turn's run and its response body, kept apart from the route so the
// end of the stream can be checked without a runtime.

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/conversation_sidecar.h"

namespace tq::chat {

// Receives each envelope of a run as it arrives.
using EnvelopeSink = std::function<void(const RuntimeEventEnvelope&)>;

// Awaits `run`, which hands every envelope of its run to the sink it is given, and writes each to
// `write_line` as one line (compact JSON and a line feed) as it arrives. When the run fails or
// throws, and the last envelope is neither `cancellation` nor `error`, one terminal error
// envelope of the desktop bridge is written last, so a client always sees how the run ended.
// Nothing here holds a thread while the run goes on.
boost::asio::awaitable<conversation_sidecar::RunOutcome> relay_agent_run(
    std::function<boost::asio::awaitable<conversation_sidecar::RunOutcome>(EnvelopeSink)> run,
    std::function<void(std::string)> write_line, std::string run_id, std::string session_id);

}  // namespace tq::chat
