#pragma once

// The route the conversation runtime runs its tools through (POST /api/conversation-runtime/tool):
// each tool call of a run comes back here with the run's identifiers, is dispatched by name and
// answered as {"error", "ok"} or {"ok", "result"}.
//
// The trace tools and the training tools belong to subsystems above chat; those hand their
// operations in at start-up. Until one has, its tool fails with "tool {} is not available in
// this build".

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"

namespace tq::chat {

// Identifier limits of a callback, in bytes.
inline constexpr std::size_t kToolRunIdMax = 200;
inline constexpr std::size_t kToolSessionIdMax = 200;
inline constexpr std::size_t kToolCallIdMax = 500;
inline constexpr std::size_t kToolNameMax = 128;

// The longest MCP reply the forward reads; a longer one fails instead of being cut.
inline constexpr std::size_t kMcpReplyLimit = std::size_t{16} << 20;

// The trace tools' operations. Each blocks (the callback runs it on the blocking pool) and
// answers the trace tool's JSON.
struct TraceToolOps {
  std::function<Result<json::Value>(const shell::AppHandle&, std::optional<std::uint32_t> limit)> list;
  std::function<Result<json::Value>(const shell::AppHandle&, const std::string& query)> search;
  std::function<Result<json::Value>(const shell::AppHandle&, const std::string& id)> open;
};
void provide_trace_tools(TraceToolOps ops);

// A training tool's operation: reads its own keys from the whole `arguments` value. Blocks.
using TrainingToolOp = std::function<Result<json::Value>(const shell::AppHandle&, const json::Value& arguments)>;
// Takes only "training_runs", "training_outcome", "training_target_backlog" and
// "propose_training_target"; false for any other name.
bool provide_training_tool(std::string_view name, TrainingToolOp op);

// `limit` of list_traces: a non-negative JSON integer, clamped to the largest u32 (never cut
// to its low bits); anything else is no limit.
std::optional<std::uint32_t> trace_list_limit(const json::Value& arguments);

}  // namespace tq::chat
