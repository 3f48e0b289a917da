#pragma once

// Calls one tool of the trace tool's MCP server (`scarvane-mcp`, JSON-RPC 2.0 over standard input
// and output). Every call starts its own server, sends the handshake and the call without
// waiting in between, reads the answer and stops the server.

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/json/json.h"
#include "core/process/process.h"
#include "core/result.h"

namespace tq::mcp {

// The server of one call, shared between the reader and the watchdog that may kill it.
struct SharedProcess {
  std::mutex child_mutex;  // guards child
  std::optional<process::Child> child;
};

// The tool's result: `structuredContent`, else the first content text read as JSON (or as a
// JSON string when it is not JSON). A server that stays silent past `watchdog` is killed.
Result<json::Value> call_tool(std::string_view name, const json::Value& arguments,
                              std::chrono::milliseconds watchdog = std::chrono::seconds(30));

// Kills the server and waits for it; both may fail harmlessly once it has ended.
void reap(SharedProcess& server);

}  // namespace tq::mcp
