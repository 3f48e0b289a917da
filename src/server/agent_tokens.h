#pragma once

// Bearer tokens handed to an outside agent for one job (an oracle run): such a token opens only
// POST /mcp, only for the tools that change nothing, and stops working when its holder drops it.
// The server token itself never leaves the desktop this way.

#include <string>
#include <string_view>

#include "core/result.h"

namespace tq::server {

class ReadOnlyMcpToken {
 public:
  static Result<ReadOnlyMcpToken> issue();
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
// The fixed list of tools such a token may call: status, lists, summaries, trace and training reads.
bool is_read_only_tool(std::string_view name);

}  // namespace tq::server
