#pragma once

// The trace tool from the window and the agents: bringing its services up and down, installing
// it, and listing, searching and opening the traces it keeps (through its MCP server).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"

namespace tq::commands {

// How long the trace tool's own commands may take before their process group is killed.
struct ControlLimits {
  std::chrono::milliseconds up_down = std::chrono::minutes(5);
  std::chrono::milliseconds install = std::chrono::minutes(10);
};

// `scarvane up` / `scarvane down`; on success the cached service state is dropped and a fresh
// desktop status goes out as "status-changed".
Status start_scarvane(shell::App& app, const ControlLimits& limits = {});
Status disconnect(shell::App& app, const ControlLimits& limits = {});
// `uv tool install scarvane-cli`: the installer's standard output.
Result<std::string> install_scarvane(const ControlLimits& limits = {});

// One call of the trace tool's MCP server each; its JSON answer unchanged.
Result<json::Value> list_traces_sync(std::optional<std::uint32_t> limit,
                                     std::chrono::milliseconds watchdog = std::chrono::seconds(30));
Result<json::Value> search_traces_sync(const std::string& query,
                                       std::chrono::milliseconds watchdog = std::chrono::seconds(30));
Result<json::Value> open_trace_sync(const std::string& id,
                                    std::chrono::milliseconds watchdog = std::chrono::seconds(30));

}  // namespace tq::commands
