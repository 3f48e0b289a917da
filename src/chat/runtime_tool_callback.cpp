// The conversation runtime's tool callback: identifier checks, the run's own session, dispatch by
// tool name, and the forward of `tarnquiver_mcp_tool` to this server's MCP endpoint.

#include "chat/runtime_tool_callback.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "core/http/http_async.h"
#include "core/http/http_client.h"
#include "core/admission.h"
#include "core/tasks.h"
#include "core/text.h"
#include "models/models.h"
#include "models/residency_commands.h"
#include "models/status.h"
#include "runtime/cli_bridge_tool.h"
#include "shell/tool_calls.h"
#include "runtime/conversation_sidecar.h"
#include "server/agent_tokens.h"
#include "server/api_frame.h"
#include "server/server.h"

namespace tq {

namespace chat {

namespace {

constexpr std::array<std::string_view, 4> kTrainingTools = {"training_runs", "training_outcome",
                                                            "training_target_backlog", "propose_training_target"};

// The operations later subsystems hand in; created on first use and never destroyed.
struct LateTools {
  std::mutex mutex;  // guards the members below; held only to copy an operation out
  TraceToolOps traces;
  std::map<std::string, TrainingToolOp, std::less<>> training;
};
LateTools& late_tools() {
  static auto* tools = new LateTools;
  return *tools;
}

}  // namespace

void provide_trace_tools(TraceToolOps ops) {
  auto& tools = late_tools();
  std::lock_guard lock(tools.mutex);
  tools.traces = std::move(ops);
}

bool provide_training_tool(std::string_view name, TrainingToolOp op) {
  if (std::find(kTrainingTools.begin(), kTrainingTools.end(), name) == kTrainingTools.end()) return false;
  auto& tools = late_tools();
  std::lock_guard lock(tools.mutex);
  tools.training.insert_or_assign(std::string(name), std::move(op));
  return true;
}

std::optional<std::uint32_t> trace_list_limit(const json::Value& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find("limit");
  if (it == arguments.end()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(std::min(it->get<std::uint64_t>(), kMax));
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(std::min(static_cast<std::uint64_t>(it->get<std::int64_t>()), kMax));
  }
  return std::nullopt;
}

}  // namespace chat

namespace server {

namespace asio = boost::asio;
namespace hs = tq::http_server;
using namespace std::chrono_literals;

namespace {

struct ConversationRuntimeToolRequest {
  std::string run_id;
  std::string session_id;
  std::string tool_call_id;
  std::string name;
  json::Value arguments;
};
TQ_JSON_RECORD(ConversationRuntimeToolRequest, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(session_id),
               TQ_JSON_FIELD(tool_call_id), TQ_JSON_FIELD(name), TQ_JSON_FIELD(arguments))

hs::Response succeeded(json::Value result) {
  json::Value envelope = json::Value::object();
  envelope["ok"] = true;
  envelope["result"] = std::move(result);
  return hs::json(envelope, 200);
}

hs::Response failed(std::string message) {
  json::Value envelope = json::Value::object();
  envelope["error"] = std::move(message);
  envelope["ok"] = false;
  return hs::json(envelope, 400);
}

bool identifiers_ok(const ConversationRuntimeToolRequest& r) {
  for (const std::string* id : {&r.run_id, &r.session_id, &r.tool_call_id, &r.name}) {
    if (text::is_blank(*id)) return false;
  }
  return r.run_id.size() <= chat::kToolRunIdMax && r.session_id.size() <= chat::kToolSessionIdMax &&
         r.tool_call_id.size() <= chat::kToolCallIdMax && r.name.size() <= chat::kToolNameMax;
}

// Runs a blocking operation on the pool. An operation that throws fails with `thrown_prefix`
// and the task's failure text.
template <class Job>
asio::awaitable<Result<json::Value>> on_pool(Job job, std::string thrown_prefix) {
  auto outcome = co_await hs::blocking(400, std::move(job));
  if (outcome) co_return std::move(*outcome);
  auto& answer = outcome.error();
  constexpr std::string_view kTaskFailed = "task failed: ";
  if (answer.status == 500 && answer.body.starts_with(kTaskFailed)) {
    co_return fail(thrown_prefix + answer.body.substr(kTaskFailed.size()));
  }
  co_return fail(std::move(answer.body));
}

// A trace tool call ends by its 30 s watchdog; the lane's deadline covers the wait for a place.
constexpr std::chrono::milliseconds kTraceLane = std::chrono::seconds(45);

// The bridge's child runs to its own deadline; the lane's covers the wait for a place too.
constexpr std::chrono::milliseconds kBridgeLane = chat::kCliToolDeadline + std::chrono::seconds(15);

std::string not_available(std::string_view name) { return fmt::format("tool {} is not available in this build", name); }

std::optional<std::string> string_member(const json::Value& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One `tools/call` at this server's MCP endpoint, awaited without a thread. Any name is sent and
// the endpoint decides, but under a token of the call's own that opens only the tools that change
// nothing and the window's focus: a model's call cannot warm or remove slots, start downloads,
// benchmarks or turns of its own. Those (the two long benchmark tools among them) are refused at
// once, so the overall limit below is the only one a forward needs.
asio::awaitable<Result<json::Value>> forward_to_mcp(shell::AppHandle app, std::string tool_name, json::Value arguments) {
  // The server's address and token come from the store: a blocking worker's short work.
  auto read_info = [app]() -> Result<server::Info> {
    auto info = server::info(app);
    if (!info) return fail("local Tarnquiver MCP server is not ready");
    return std::move(*info);
  };
  auto info = co_await tasks::blocking(std::move(read_info));
  if (!info) co_return fail(std::move(info).error());
  auto token = server::ReadOnlyMcpToken::issue(server::McpReach::reads_and_focus);
  if (!token) co_return fail(fmt::format("tarnquiver MCP client failed: {}", token.error()));

  json::Value params = json::Value::object();
  params["arguments"] = std::move(arguments);
  params["name"] = tool_name;
  json::Value rpc = json::Value::object();
  rpc["id"] = "chat-tool";
  rpc["jsonrpc"] = "2.0";
  rpc["method"] = "tools/call";
  rpc["params"] = std::move(params);

  http_client::Settings settings;
  settings.connect_timeout = 10s;
  settings.total_timeout = 600s;
  settings.follow_redirects = false;
  settings.max_body_bytes = chat::kMcpReplyLimit;
  std::string base = info->base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto request = http_client::Request::post_json(base + "/mcp", rpc).bearer(token->value());
  auto stream = co_await http_async::open(std::move(request), std::move(settings));
  if (!stream) co_return fail(fmt::format("tarnquiver MCP request failed: {}", stream.error()));
  auto body = co_await stream->read_all();
  if (!body) co_return fail(fmt::format("tarnquiver MCP response parse failed: {}", body.error()));
  auto reply = json::parse(*body);
  if (!reply) co_return fail(fmt::format("tarnquiver MCP response parse failed: {}", reply.error()));
  if (!stream->ok()) {
    co_return fail(fmt::format("tarnquiver MCP returned {}: {}", http_client::status_text(stream->status()),
                               json::write(*reply)));
  }
  if (reply->is_object()) {
    if (auto error = reply->find("error"); error != reply->end()) co_return fail(json::write(*error));
    if (auto result = reply->find("result"); result != reply->end() && result->is_object()) {
      if (auto structured = result->find("structuredContent"); structured != result->end()) co_return *structured;
    }
  }
  co_return std::move(*reply);
}

asio::awaitable<Result<json::Value>> run_tool(const shell::AppHandle& app, const std::string& name,
                                             const json::Value& arguments) {
  const std::string internal = "internal error: ";
  if (name == "status") {
    auto job = [app]() -> Result<json::Value> { return json::to_value(commands::status_snapshot(*app)); };
    co_return co_await on_pool(std::move(job), internal);
  }
  if (name == "residency") {
    auto snapshot = commands::get_residency(*app);
    if (!snapshot) co_return fail(std::move(snapshot).error());
    co_return json::to_value(*snapshot);
  }
  if (name == "list_models") {
    auto job = []() -> Result<json::Value> { return json::to_value(models::list()); };
    co_return co_await on_pool(std::move(job), internal);
  }
  if (name == "list_snapshot_models") {
    auto job = []() -> Result<json::Value> { return json::to_value(commands::list_snapshot_models()); };
    co_return co_await on_pool(std::move(job), internal);
  }
  if (name == "list_traces" || name == "search_traces" || name == "open_trace") {
    chat::TraceToolOps ops;
    {
      auto& tools = chat::late_tools();
      std::lock_guard lock(tools.mutex);
      ops = tools.traces;
    }
    // The trace tool's programs may hang: their calls wait in the lane for outside work, whose
    // deadline ends the wait however the program behaves.
    const std::string trace_failed = "trace task failed: ";
    if (name == "list_traces") {
      if (!ops.list) co_return fail(not_available(name));
      auto job = [app, op = std::move(ops.list), limit = chat::trace_list_limit(arguments)] { return op(app, limit); };
      co_return co_await admission::outside_result(kTraceLane, std::move(job), trace_failed);
    }
    auto& op = name == "search_traces" ? ops.search : ops.open;
    if (!op) co_return fail(not_available(name));
    auto job = [app, op = std::move(op), key = string_member(arguments, name == "search_traces" ? "q" : "id")] {
      return op(app, key.value_or(""));
    };
    co_return co_await admission::outside_result(kTraceLane, std::move(job), trace_failed);
  }
  if (std::find(chat::kTrainingTools.begin(), chat::kTrainingTools.end(), name) != chat::kTrainingTools.end()) {
    chat::TrainingToolOp op;
    {
      auto& tools = chat::late_tools();
      std::lock_guard lock(tools.mutex);
      if (auto it = tools.training.find(name); it != tools.training.end()) op = it->second;
    }
    if (!op) co_return fail(not_available(name));
    auto job = [app, op = std::move(op), arguments] { return op(app, arguments); };
    co_return co_await on_pool(std::move(job), internal);
  }
  if (name == "tarnquiver_agent_tools") {
    // The command-line bridge waits for its child in the agent tools' own lane: a place among
    // them is awaited without a thread, and one that cannot be had soon is "busy" at once.
    auto job = [arguments] { return chat::call_tarnquiver_cli(arguments); };
    auto done = co_await bin::tool_call(bin::ToolKind::agent_tools, kBridgeLane, std::move(job));
    if (!done) co_return fail(done.error().busy ? std::move(done.error().message) : internal + done.error().message);
    co_return std::move(*done);
  }
  if (name == "tarnquiver_mcp_tool") {
    auto tool_name = string_member(arguments, "tool_name");
    if (!tool_name) co_return fail(std::string("tarnquiver_mcp_tool requires tool_name"));
    json::Value inner = arguments.contains("arguments") ? arguments["arguments"] : json::Value::object();
    auto forward = forward_to_mcp(app, std::move(*tool_name), std::move(inner));
    co_return co_await std::move(forward);
  }
  co_return fail(fmt::format("unknown tool: {}", name));
}

asio::awaitable<hs::Response> conversation_runtime_tool(const Ctx& ctx, hs::Request& request) {
  auto query = hs::Query::parse(request);
  if (!query) co_return std::move(query).error();
  // Accepted and checked, but no tool depends on the slot.
  if (auto slot_id = query->u32("slot_id"); !slot_id) co_return std::move(slot_id).error();
  auto body = hs::json_body<ConversationRuntimeToolRequest>(request);
  if (!body) co_return std::move(body).error();

  if (!identifiers_ok(*body)) co_return failed("invalid conversation runtime tool request");
  // Only a run in progress calls its tools, and only under its own session: a run that was
  // cancelled or has ended acts no more, whatever calls of it are still on their way.
  if (!conversation_sidecar::run_is_active(body->session_id, body->run_id)) {
    co_return failed(
        fmt::format("conversation run {} is not active in session {}", body->run_id, body->session_id));
  }
  if (!ctx.app) co_return failed("internal error: no application");

  auto result = co_await run_tool(ctx.app, body->name, body->arguments);
  if (!result) co_return failed(std::move(result).error());
  co_return succeeded(std::move(*result));
}

}  // namespace

TQ_ROUTES(runtime_tool) { routes.add("conversation_runtime_tool", conversation_runtime_tool); }

}  // namespace server
}  // namespace tq
