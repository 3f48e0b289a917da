#pragma once

// Bearer tokens handed out for one job (an oracle run's agent, a chat model's MCP tool call):
// such a token opens only POST /mcp, only for the tools that change nothing (and, for a chat's
// model, the window's focus), and stops working when its holder drops it. The server token
// itself never leaves the desktop this way.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tq::server {

// What a token opens beyond the tools that change nothing: nothing, or also moving the window's
// view to a place (`ui_focus`), which a chat's model may ask for.
enum class McpReach { reads, reads_and_focus };

class ReadOnlyMcpToken {
 public:
  static Result<ReadOnlyMcpToken> issue(McpReach reach = McpReach::reads);
  ReadOnlyMcpToken(ReadOnlyMcpToken&& other) noexcept;
  ReadOnlyMcpToken& operator=(ReadOnlyMcpToken&&) = delete;
  ReadOnlyMcpToken(const ReadOnlyMcpToken&) = delete;
  ~ReadOnlyMcpToken();  // revokes

  const std::string& value() const { return value_; }

 private:
  explicit ReadOnlyMcpToken(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// The value of an "authorization" header as sent: true for "Bearer " and a live read-only token.
bool is_read_only_mcp_bearer(std::optional<std::string_view> authorization);
// The reach of the live read-only token in the header; none for any other value.
std::optional<McpReach> read_only_mcp_reach(std::optional<std::string_view> authorization);
// The fixed list of tools such a token may call: status, lists, summaries, trace and training reads.
bool is_read_only_tool(std::string_view name);
// Whether a token of this reach may call the tool.
bool tool_within_reach(McpReach reach, std::string_view name);

}  // namespace tq::server
