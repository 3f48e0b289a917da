#pragma once

// The agent-facing documents that do not depend on any state: the capability document of
// GET /v1/capabilities and the agent card of GET /.well-known/agent.json; and the payload of
// the "server-focus" event. Their routes live in api_agent.cpp.

#include <optional>
#include <string>

#include "core/json/json.h"

namespace tq::server {

inline constexpr std::string_view kDesktopApiSchema = "tarnquiver.desktop_api.v2";
inline constexpr std::string_view kDesktopApiVersion = "2.4.0";

// The same document on every call: paths relative to the server, parameters in braces.
json::Value agent_capabilities_value();

// The constant card of the agent-to-agent routes (not the agent-card.json discovery file).
json::Value a2a_card_value();

// The acknowledgement of POST /a2a: the request's `id` echoed (null without one), a task id
// from the current time.
json::Value a2a_task_value(const json::Value& request);

struct FocusBody {
  std::optional<std::string> pane;
  std::optional<std::string> model;
  std::optional<std::string> view;
  std::optional<std::string> session;
};
TQ_JSON_RECORD(FocusBody, TQ_JSON_FIELD(pane), TQ_JSON_FIELD(model), TQ_JSON_FIELD(view),
               TQ_JSON_FIELD(session))

// The "server-focus" payload: exactly the four keys, null where the body has none. The front
// end receives it as data (a JSON value) and shows the texts as text.
json::Value focus_payload(const FocusBody& body);

}  // namespace tq::server
