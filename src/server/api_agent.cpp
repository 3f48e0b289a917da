// GET /v1/capabilities, the agent card and A2A routes, POST /api/ui/focus and the `ui_focus`
// MCP tool.

#include "server/api_agent.h"

#include <fmt/format.h>

#include "core/time.h"
#include "platform/shell.h"
#include "server/api_frame.h"
#include "server/mcp.h"

namespace tq::server {

namespace asio = boost::asio;
namespace hs = tq::http_server;

// The paths are written out by hand, not taken from the route registry, so a renamed route needs
// the same edit here. The client fills in the braces itself: run 42 is cancelled at
// /v1/runs/42/cancel.
json::Value agent_capabilities_value() {
  json::Value endpoints = {
      {"cancel_run", "/v1/runs/{run_id}/cancel"},
      {"classifier_predict", "/v1/classifiers/{model_id}/predict"},
      {"classifiers", "/v1/classifiers"},
      {"download_cancel", "/v1/downloads/{download_id}/cancel"},
      {"download_status", "/v1/downloads/{download_id}"},
      {"downloads", "/v1/downloads"},
      {"migration_status", "/v1/metrics/chat-routes"},
      {"model_catalog", "/v1/models/catalog"},
      {"models", "/v1/models"},
      {"residency", "/v1/residency"},
      {"residency_add_slot", "/v1/residency/slots"},
      {"residency_assign", "/v1/residency/assign"},
      {"residency_cool", "/v1/residency/cool"},
      {"residency_remove", "/v1/residency/remove"},
      {"residency_warm", "/v1/residency/warm"},
      {"run_events", "/v1/runs/{run_id}/events"},
      {"start_turn", "/v1/conversations/{session_id}/turns"},
      {"status", "/v1/status"},
      {"supervision_corrections", "/v1/supervision/corrections"},
      {"supervisor_feedback", "/v1/feedback/supervisor"},
      {"training_cancel_run", "/v1/training/runs/{run_manifest_b64}/cancel"},
      {"training_chain", "/v1/training/workloads/{artifact_root_b64}/chain"},
      {"training_compile", "/v1/training/compile"},
      {"training_outcome", "/v1/training/workloads/{artifact_root_b64}/outcome"},
      {"training_poll_run", "/v1/training/runs/{run_manifest_b64}/poll"},
      {"training_prepare_remote", "/v1/training/prepare-remote"},
      {"training_runs", "/v1/training/workloads/{artifact_root_b64}/runs"},
      {"training_start_run", "/v1/training/runs"},
      {"training_target_backlog", "/v1/training/workloads/{artifact_root_b64}/backlog"},
  };
  // Becomes an object of flags, so a client can test one name directly. A feature not in the list
  // is absent rather than false.
  json::Value features = json::Value::object();
  for (const char* name : {"exact_run_cancellation", "fully_offline_local_models", "inline_images",
                           "local_supervision", "local_task_models", "migration_observation",
                           "model_downloads", "model_inventory", "model_residency", "persisted_run_events",
                           "streaming_ndjson", "supervision_correction_export", "supervisor_feedback",
                           "training_harness"}) {
    features[name] = true;
  }
  json::Value doc = json::Value::object();
  doc["schema_version"] = std::string(kDesktopApiSchema);
  doc["api_version"] = std::string(kDesktopApiVersion);
  doc["event_schema"] = "tarnquiver-conversation-runtime-event-v1";
  doc["runtime"] = {{"id", "tarnquiver-conversation-runtime"}, {"required_version", "0.3.44"}};
  doc["features"] = std::move(features);
  doc["endpoints"] = std::move(endpoints);
  return doc;
}

json::Value a2a_card_value() {
  json::Value card = json::Value::object();
  card["capabilities"] = {{"streaming", false}, {"tools", true}};
  card["defaultInputModes"] = json::Value::array({"text"});
  card["defaultOutputModes"] = json::Value::array({"text"});
  card["description"] = "Local Tarnquiver control plane: models, routes, traces, and runtime.";
  card["name"] = "tarnquiver-desktop";
  card["skills"] = json::Value::array();
  card["url"] = "/a2a";
  card["version"] = TQ_VERSION;
  return card;
}

// Builds the reply alone: no task is started or stored here.
json::Value a2a_task_value(const json::Value& request) {
  json::Value id = nullptr;
  // A body that is valid JSON but not an object, such as a list, is still answered, with a null
  // id. The id keeps its JSON type, so 7 stays a number and "7" a string.
  if (request.is_object()) {
    if (auto it = request.find("id"); it != request.end()) id = *it;
  }
  json::Value ack = json::Value::object();
  ack["id"] = std::move(id);
  ack["jsonrpc"] = "2.0";
  // The task id is the clock in milliseconds: 1,700,000,000 seconds of Unix time gives
  // task-1700000000000.
  ack["result"] = {{"id", fmt::format("task-{}", time::unix_millis(time::now()))}, {"state", "submitted"}};
  return ack;
}

json::Value focus_payload(const FocusBody& body) {
  // Turns an absent field into an explicit null, so the listener finds the same keys each time: a
  // body with only view set still carries model, pane and session as null.
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  return {{"model", text_or_null(body.model)},
          {"pane", text_or_null(body.pane)},
          {"session", text_or_null(body.session)},
          {"view", text_or_null(body.view)}};
}

namespace {

asio::awaitable<hs::Response> agent_capabilities(const Ctx&, hs::Request&) {
  co_return document(agent_capabilities_value());
}

asio::awaitable<hs::Response> a2a_card(const Ctx&, hs::Request&) { co_return document(a2a_card_value()); }

asio::awaitable<hs::Response> a2a_task(const Ctx&, hs::Request& request) {
  auto body = hs::json_body(request);
  if (!body) co_return std::move(body).error();
  co_return document(a2a_task_value(*body));
}

asio::awaitable<hs::Response> ui_focus(const Ctx& ctx, hs::Request& request) {
  // Reading into the typed record first means a body that does not fit it is refused before any
  // event goes out.
  auto body = hs::json_body<FocusBody>(request);
  if (!body) co_return std::move(body).error();
  // Nothing to report when no window listens: the event is a hint to the front end.
  if (ctx.app) ctx.app->emit("server-focus", focus_payload(*body));
  // The answer is the same with or without a window, so it confirms that the request was taken,
  // not that the view moved.
  co_return document({{"ok", true}});
}

// The MCP form passes each of the four arguments on whatever its JSON type; the front end reads
// the payload as data.
ToolResult ui_focus_tool(const Ctx& ctx, const json::Value& args) {
  json::Value payload = json::Value::object();
  for (const char* key : {"model", "pane", "session", "view"}) {
    auto it = args.find(key);  // nothing is found in arguments that are not an object
    // Arguments outside the four keys are dropped and missing ones become null, which gives the
    // same keys as focus_payload. A number passed as view stays a number here.
    payload[key] = it != args.end() ? *it : json::Value(nullptr);
  }
  if (ctx.app) ctx.app->emit("server-focus", payload);
  return generic({{"ok", true}});
}

}  // namespace

// tool_within_reach spells out this name too, to open the tool to tokens with the reads_and_focus
// reach; renaming it here alone would shut them out.
TQ_MCP_TOOLS(agent) { registry.tool("ui_focus", ui_focus_tool); }

// add wraps each handler in the bearer check, which is why the handlers above do not make it
// themselves. A second handler under a name already used is recorded as an error and the first one
// stays.
TQ_ROUTES(agent) {
  routes.add("agent_capabilities", agent_capabilities);
  routes.add("a2a_card", a2a_card);
  routes.add("a2a_task", a2a_task);
  routes.add("ui_focus", ui_focus);
}

}  // namespace tq::server
