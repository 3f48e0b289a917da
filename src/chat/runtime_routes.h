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

// Where the lines of a run's stream go. `line` says whether its reader took the line; once it
// says the reader fell too far behind, `last` ends the stream with one more line, and no line is
// written after it.
enum class LineTaken { taken, reader_gone, reader_behind };
struct LineWriter {
  std::function<LineTaken(std::string)> line;
  std::function<void(std::string)> last;
  // What "too far behind" is, in bytes, for the last line's words.
  std::size_t behind_bytes = 0;
};

// Awaits `run`, which hands every envelope of its run to the sink it is given, and writes each as
// one line (compact JSON and a line feed) as it arrives. When the run fails or throws, and the
// last envelope is neither `cancellation` nor `error`, one terminal error envelope of the desktop
// bridge is written last, so a client always sees how the run ended. A reader that falls too far
// behind gets, in place of the rest, a last line saying so and where the whole run can be read
// once it ends; the run goes on. Nothing here holds a thread while the run goes on.
boost::asio::awaitable<conversation_sidecar::RunOutcome> relay_agent_run(
    std::function<boost::asio::awaitable<conversation_sidecar::RunOutcome>(EnvelopeSink)> run, LineWriter out,
    std::string run_id, std::string session_id);

}  // namespace tq::chat
