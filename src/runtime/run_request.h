#pragma once

// The run request: the one JSON object the runtime receives per run. Chat binds the route and
// fills it; the executor posts it as it is. Written as a value, so its keys come out sorted, and
// the keys a route does not use are left out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace tq {

struct RunRequest {
  bool allow_remote = false;  // true for the cloud and Anthropic routes
  std::string base_url;       // the provider's base URL
  std::optional<std::uint64_t> context_window_tokens;
  bool emit_input = true;
  std::uint64_t initial_sequence = 0;
  std::uint32_t max_output_tokens = 8192;
  std::uint32_t max_tool_rounds = 4;
  json::Value messages = json::Value::array();
  std::string model;
  std::optional<std::string> provider_api_key;  // the Anthropic route's key only
  std::optional<std::uint64_t> provider_context_window_tokens;
  std::string provider_kind = "openai-compatible";  // or "anthropic"
  std::string role = "primary";                     // "student" when supervised
  std::string run_id;
  std::string runtime_backend = "vesk";
  std::string session_id;
  std::optional<json::Value> supervision;
  std::optional<std::string> tool_executor_url;
  std::vector<json::Value> tools;
};
TQ_JSON_RECORD(RunRequest, TQ_JSON_FIELD(allow_remote), TQ_JSON_FIELD(base_url),
               TQ_JSON_FIELD(context_window_tokens).omitted_when_absent(), TQ_JSON_FIELD(emit_input),
               TQ_JSON_FIELD(initial_sequence), TQ_JSON_FIELD(max_output_tokens),
               TQ_JSON_FIELD(max_tool_rounds), TQ_JSON_FIELD(messages), TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(provider_api_key).omitted_when_absent(),
               TQ_JSON_FIELD(provider_context_window_tokens).omitted_when_absent(),
               TQ_JSON_FIELD(provider_kind), TQ_JSON_FIELD(role), TQ_JSON_FIELD(run_id),
               TQ_JSON_FIELD(runtime_backend), TQ_JSON_FIELD(session_id),
               TQ_JSON_FIELD(supervision).omitted_when_absent(),
               TQ_JSON_FIELD(tool_executor_url).omitted_when_absent(), TQ_JSON_FIELD(tools))

// The object the executor posts: json::to_value(request).

}  // namespace tq
