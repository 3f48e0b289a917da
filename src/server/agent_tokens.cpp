/*
 * Holds the process-wide table of read-only tokens in force and answers what a presented one may
 * do. Issuing a token adds its SHA-256 digest and reach, and destroying the holder erases them, so
 * a token works as long as its ReadOnlyMcpToken lives. A request's header is hashed and looked up
 * to find the reach, which then decides whether a named tool may be called. The table's mutex is
 * held for each access to the list.
 */
#include "server/agent_tokens.h"

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "core/crypto.h"

namespace tq::server {

namespace {

using Digest = std::array<std::uint8_t, 32>;

struct LiveToken {
  Digest digest;
  McpReach reach;
};
struct LiveTokens {
  std::mutex mutex;  // guards tokens
  std::vector<LiveToken> tokens;
};

LiveTokens& live() {
  static LiveTokens tokens;
  return tokens;
}

// A name added here opens that tool to tokens of either reach, so the tool must change nothing.
constexpr std::string_view kReadOnlyTools[] = {
    "status",
    "list_models",
    "list_snapshot_models",
    "list_task_models",
    "residency",
    "knowledge_dossiers",
    "local_benchmarks",
    "fusion_benchmark_matrix",
    "aa_models",
    "model_download_status",
    "list_model_downloads",
    "fusion_route_decisions",
    "fusion_benchmark_results",
    "fusion_benchmark_summary",
    "fusion_benchmark_run_summary",
    "fusion_benchmark_run_status",
    "chat_runs",
    "chat_route_metrics",
    "sidekick_metrics",
    "sidekick_session_summaries",
    "list_traces",
    "search_traces",
    "open_trace",
    "training_chain",
    "training_runs",
    "training_outcome",
    "training_target_backlog",
    "explore_status",
    "explore_query",
};

}  // namespace

Result<ReadOnlyMcpToken> ReadOnlyMcpToken::issue(McpReach reach) {
  std::string value = TQ_TRY(crypto::random_hex(32));
  {
    auto& tokens = live();
    std::lock_guard lock(tokens.mutex);
    // The table keeps the digest, not the token text, and the hash must be taken before value is
    // moved into the result.
    tokens.tokens.push_back({crypto::sha256(value), reach});
  }
  return ReadOnlyMcpToken(std::move(value));
}

// Emptying the source matters: its destructor then returns early instead of revoking the token
// that now lives here.
ReadOnlyMcpToken::ReadOnlyMcpToken(ReadOnlyMcpToken&& other) noexcept : value_(std::exchange(other.value_, {})) {}

ReadOnlyMcpToken::~ReadOnlyMcpToken() {
  if (value_.empty()) return;
  const Digest digest = crypto::sha256(value_);
  auto& tokens = live();
  std::lock_guard lock(tokens.mutex);
  std::erase_if(tokens.tokens, [&](const LiveToken& t) { return t.digest == digest; });
}

std::optional<McpReach> read_only_mcp_reach(std::optional<std::string_view> authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme must match in case and spacing, and an empty token is refused before hashing:
  // "Bearer ab12" leaves ab12, while "bearer ab12" gives none.
  if (!authorization || !authorization->starts_with(kBearer) || authorization->size() == kBearer.size()) return std::nullopt;
  const Digest presented = crypto::sha256(authorization->substr(kBearer.size()));
  auto& tokens = live();
  std::lock_guard lock(tokens.mutex);
  std::optional<McpReach> found;
  // Every live digest is compared in full, so timing tells nothing about which one matched.
  for (const LiveToken& token : tokens.tokens) {
    if (crypto::digests_equal(presented, token.digest)) found = token.reach;
  }
  return found;
}

bool is_read_only_mcp_bearer(std::optional<std::string_view> authorization) {
  return read_only_mcp_reach(authorization).has_value();
}

bool is_read_only_tool(std::string_view name) {
  for (std::string_view tool : kReadOnlyTools) {
    if (tool == name) return true;
  }
  return false;
}

bool tool_within_reach(McpReach reach, std::string_view name) {
  return is_read_only_tool(name) || (reach == McpReach::reads_and_focus && name == "ui_focus");
}

}  // namespace tq::server
