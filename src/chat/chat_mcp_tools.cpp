// The MCP tools of chat and routing: the route recommendation and its recorded decisions, the
// headless chat turn, and the chat and sidekick telemetry. Each is the operation behind the
// matching HTTP route; store reads and the turn leave the server's I/O worker for the blocking
// pool.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "chat/headless_turns.h"
#include "chat/local_slots.h"
#include "chat/routing_recommendation.h"
#include "chat/routing_telemetry.h"
#include "core/time.h"
#include "runtime/conversation_sidecar.h"
#include "server/mcp.h"
#include "server/routes.h"
#include "store/db.h"

namespace tq::server {

namespace asio = boost::asio;

namespace {

template <class T>
json::Ordered ordered(const T& record) {
  return json::Ordered::parse(json::write(record));
}

template <class T>
json::Ordered ordered(const std::vector<T>& records) {
  json::Ordered out = json::Ordered::array();
  for (const auto& r : records) out.push_back(ordered(r));
  return out;
}

// An integer beyond the operations' range means "as many as allowed", never a wrapped count.
std::optional<std::uint32_t> optional_u32(const json::Value& args, std::string_view name) {
  auto n = optional_u64(args, name);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
}

// A store read with the call's `limit`; the operation applies its own default and bounds.
template <auto Read>
asio::awaitable<ToolResult> limited_read(const Ctx& ctx, const json::Value& args) {
  auto db = ctx.app ? ctx.app->try_state<Db>() : nullptr;
  if (!db) co_return fail("internal error: state Db is not registered");
  auto job = [db = std::move(db), limit = optional_u32(args, "limit")]() -> ToolResult {
    return ordered(TQ_TRY(Read(*db, limit)));
  };
  co_return co_await call_blocking(std::move(job));
}

asio::awaitable<ToolResult> fusion_route_recommendation(const Ctx& ctx, const json::Value& args) {
  auto request = request_record<FusionRouteRecommendationRequest>(args, "invalid Fusion route request");
  if (!request) co_return fail(std::move(request).error());
  // Every recommendation an agent asks for is recorded, as from the window.
  auto job = [app = ctx.app, request = std::move(*request)]() -> ToolResult {
    return ordered(commands::fusion_route_recommendation_with_persist(app, request, true));
  };
  co_return co_await call_blocking(std::move(job));
}

asio::awaitable<ToolResult> chat_completion(const Ctx& ctx, const json::Value& args) {
  auto slot_id = required_u32(args, "slot_id");
  if (!slot_id) co_return fail(std::move(slot_id).error());
  auto prompt = required_str(args, "prompt");
  if (!prompt) co_return fail(std::move(prompt).error());
  if (!ctx.app) co_return fail("internal error: no application handle");
  std::string session_id =
      optional_str(args, "session_id").value_or(fmt::format("agent-{}", time::unix_millis(time::now())));
  // As over HTTP: readiness is shared and awaited without a thread, the turn waits its turn on its
  // slot and then on the runtime for its whole length holding no thread; a caller that goes takes
  // its turn with it.
  auto turn = chat::agent_chat_async(ctx.app, *slot_id, std::move(session_id), std::move(*prompt),
                                     optional_u32(args, "max_tokens"), optional_str(args, "capture_run_id"),
                                     ctx.hangup());
  auto result = co_await std::move(turn);
  if (!result) co_return fail(std::move(result).error());
  // As over HTTP, the record goes out as a generic value: its keys sorted.
  co_return json::Ordered::parse(json::write(json::to_value(*result)));
}

}  // namespace

TQ_MCP_TOOLS(chat) {
  registry.tool("fusion_route_recommendation", fusion_route_recommendation);
  registry.tool("fusion_route_decisions", limited_read<commands::fusion_route_decisions>);
  registry.tool("chat_completion", chat_completion);
  registry.tool("chat_runs", limited_read<commands::chat_runs>);
  registry.tool("chat_route_metrics", limited_read<commands::chat_route_metrics>);
  registry.tool("sidekick_metrics", limited_read<commands::sidekick_metrics>);
  registry.tool("sidekick_session_summaries", limited_read<commands::sidekick_session_summaries>);
}

}  // namespace tq::server
