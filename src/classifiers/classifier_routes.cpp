// The classifier routes of the agent API and the two MCP tools over the same operations. The
// registry is read afresh for every request; replies to agents never carry a local path, and
// the text to classify is never logged.
#include "classifiers/classifier_routes.h"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "classifiers/classifier_registry.h"
#include "classifiers/classifier_use.h"
#include "core/tasks.h"
#include "shell/tool_calls.h"
#include "server/api_frame.h"
#include "server/mcp.h"

namespace tq::server {

namespace {

namespace asio = boost::asio;
namespace hs = tq::http_server;
namespace wd = tq::workload_drop;

constexpr std::string_view kMalformedRegistry = "The local classifier registry returned malformed JSON.";
// Listings and predictions run the command-line tool: they wait in the lane of their kind, a
// little longer than the tool's own deadline, so that however many arrive the general pool
// stays free and neither kind takes the other's places.
constexpr std::chrono::milliseconds kPredictLane = wd::kPredictionDeadline + std::chrono::seconds(15);
constexpr std::chrono::milliseconds kRegistryLane = wd::kRegistryDeadline + std::chrono::seconds(15);

void erase_in(json::Value& obj, std::string_view parent, std::string_view key) {
  auto it = obj.find(parent);
  if (it != obj.end() && it->is_object()) it->erase(std::string(key));
}

struct AgentClassifierPredictBody {
  std::string text;
};
TQ_JSON_RECORD(AgentClassifierPredictBody, TQ_JSON_FIELD(text))

Result<json::Value> active_registry() { return wd::list_classification_runs(false, wd::kMaxRegistryLimit); }

// A registry that could not be read says nothing about the classifier; a lookup in a registry
// that was read does.
struct Lookup {
  bool registry_read = false;
  Result<std::string> manifest = fail("");
};

Lookup manifest_for(const std::string& model_id) {
  auto registry = active_registry();
  if (!registry) return {false, fail(std::move(registry).error())};
  return {true, classifier_manifest_for_model(*registry, model_id)};
}

// A call refused for want of a place says "busy" (503) and one that was lost says "task
// failed" (500): neither says anything about the classifier it was for.
hs::Response refused(bin::ToolRefusal refusal) {
  if (refusal.busy) return hs::text(503, std::move(refusal.message));
  return hs::text(500, "task failed: " + refusal.message);
}

std::string refused_text(bin::ToolRefusal refusal) {
  return refusal.busy ? std::move(refusal.message) : "task failed: " + refusal.message;
}

asio::awaitable<hs::Response> agent_classifiers(const Ctx&, hs::Request& request) {
  auto job = [] { return active_registry(); };
  auto listed = co_await bin::tool_call(bin::ToolKind::listing, kRegistryLane, std::move(job), request.hangup());
  if (!listed) co_return refused(std::move(listed).error());
  if (!*listed) co_return hs::text(400, std::move(*listed).error());
  auto filtered = public_classifier_registry(std::move(**listed));
  if (!filtered) co_return hs::text(502, std::move(filtered).error());
  co_return document(*filtered);
}

// Stage 1: what keeps the classifier from being found in the registry is a 404. A registry that
// could not be read (502), a lookup that could not run for want of a place (503) or was lost
// (500) say nothing about the classifier. The lookup is the prediction's own: it takes a place
// among predictions, not among listings.
asio::awaitable<hs::Extracted<std::string>> find_manifest(std::string model_id) {
  auto lookup = [id = std::move(model_id)] { return manifest_for(id); };
  auto found = co_await bin::tool_call(bin::ToolKind::prediction, kRegistryLane, std::move(lookup));
  if (!found) co_return std::unexpected(refused(std::move(found).error()));
  if (!found->manifest) {
    co_return std::unexpected(hs::text(found->registry_read ? 404 : 502, std::move(found->manifest).error()));
  }
  co_return std::move(*found->manifest);
}

// g++ 12 reports the coroutine frame of a handler awaiting two stages as freed by a mismatched
// operator delete; asio allocates and frees it with its own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<hs::Response> agent_classifier_predict(const Ctx&, hs::Request& request) {
  auto model_id = hs::path_param(request, "model_id");
  if (!model_id) co_return std::move(model_id).error();
  auto body = hs::json_body<AgentClassifierPredictBody>(request);
  if (!body) co_return std::move(body).error();
  const Status id_ok = validate_agent_id(*model_id, "model_id");
  if (!id_ok) co_return hs::text(400, id_ok.error());
  auto manifest = co_await find_manifest(std::string(*model_id));
  if (!manifest) co_return std::move(manifest).error();
  auto predict = [path = std::move(*manifest), text = std::move(body->text)] {
    return wd::predict_classification(path, text);
  };
  auto prediction = co_await bin::tool_call(bin::ToolKind::prediction, kPredictLane, std::move(predict));
  if (!prediction) co_return refused(std::move(prediction).error());
  if (!*prediction) co_return hs::text(400, std::move(*prediction).error());
  co_return document(**prediction);
}
#pragma GCC diagnostic pop

asio::awaitable<ToolResult> list_task_models_tool(const Ctx& ctx, const json::Value&) {
  auto job = [] { return active_registry(); };
  auto listed = co_await bin::tool_call(bin::ToolKind::listing, kRegistryLane, std::move(job), ctx.hangup());
  if (!listed) co_return fail(refused_text(std::move(listed).error()));
  if (!*listed) co_return fail(std::move(*listed).error());
  auto filtered = public_classifier_registry(std::move(**listed));
  if (!filtered) co_return fail(std::move(filtered).error());
  co_return generic(*filtered);
}

asio::awaitable<ToolResult> classify_with_model_tool(const Ctx& ctx, const json::Value& args) {
  auto model_id = required_str(args, "model_id");
  if (!model_id) co_return fail(std::move(model_id).error());
  auto text = required_str(args, "text");
  if (!text) co_return fail(std::move(text).error());
  const Status id_ok = validate_agent_id(*model_id, "model_id");
  if (!id_ok) co_return fail(id_ok.error());
  auto lookup = [id = std::move(*model_id)] { return manifest_for(id); };
  auto found = co_await bin::tool_call(bin::ToolKind::prediction, kRegistryLane, std::move(lookup), ctx.hangup());
  if (!found) co_return fail(refused_text(std::move(found).error()));
  if (!found->manifest) co_return fail(std::move(found->manifest).error());
  auto predict = [path = std::move(*found->manifest), text = std::move(*text)] {
    return wd::predict_classification(path, text);
  };
  auto prediction = co_await bin::tool_call(bin::ToolKind::prediction, kPredictLane, std::move(predict), ctx.hangup());
  if (!prediction) co_return fail(refused_text(std::move(prediction).error()));
  if (!*prediction) co_return fail(std::move(*prediction).error());
  co_return generic(**prediction);
}

}  // namespace

Result<json::Value> public_classifier_registry(json::Value registry) {
  if (!registry.is_array()) return fail(std::string(kMalformedRegistry));
  for (auto& entry : registry) {
    if (!entry.is_object()) return fail(std::string(kMalformedRegistry));
    entry.erase("manifest_path");
    erase_in(entry, "model", "path");
    erase_in(entry, "repeat_validation", "latest_artifact_path");
    auto identity = entry.find("identity");
    if (identity != entry.end() && identity->is_object()) erase_in(*identity, "artifact", "path");
  }
  return registry;
}

Result<std::string> classifier_manifest_for_model(const json::Value& registry, std::string_view model_id) {
  if (!registry.is_array()) return fail(std::string(kMalformedRegistry));
  for (const auto& entry : registry) {
    if (!entry.is_object()) continue;
    auto id = entry.find("model_id");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != model_id) continue;
    auto status = entry.find("run_status");
    auto model = entry.find("model");
    bool ready = status != entry.end() && *status == "completed" && model != entry.end() && model->is_object();
    if (ready) {
      auto available = model->find("available");
      ready = available != model->end() && available->is_boolean() && available->get<bool>();
    }
    if (!ready) return fail(fmt::format("local classifier is not ready: {}", model_id));
    auto manifest = entry.find("manifest_path");
    if (manifest == entry.end() || !manifest->is_string()) {
      return fail("The local classifier registry omitted its manifest path.");
    }
    return manifest->get<std::string>();
  }
  return fail(fmt::format("unknown local classifier: {}", model_id));
}

}  // namespace tq::server

namespace tq {

TQ_ROUTES(classifiers) {
  routes.add("agent_classifiers", server::agent_classifiers);
  routes.add("agent_classifier_predict", server::agent_classifier_predict);
}

TQ_MCP_TOOLS(classifiers) {
  registry.tool("list_task_models", server::list_task_models_tool);
  registry.tool("classify_with_model", server::classify_with_model_tool);
}

}  // namespace tq
