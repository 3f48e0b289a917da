#pragma once

// Which provider endpoint, model and credential a turn talks to: a warm local slot, the cloud
// gateway ("cloud") or the Anthropic Messages API.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/shell.h"

namespace tq::chat {

class LocalSlots;

struct RouteBinding {
  std::string route;     // "cloud", "anthropic", or the caller's name for a local slot
  std::string endpoint;  // the provider's chat endpoint URL
  std::string model;
  std::optional<std::string> api_key;  // the cloud and Anthropic routes only
};

// Only this route name turns on the local-only keys and checks.
inline constexpr std::string_view kLocalRoute = "local";
inline constexpr std::string_view kGatewayModel = "glm-5.2";

// "no local slot selected" without a slot, "selected slot is not warm" for a slot that is not
// running with a port and a model.
Result<RouteBinding> local_route_binding(std::string_view route, const LocalSlots& slots,
                                         std::optional<std::uint32_t> slot_id);
// None when nobody is signed in; the caller words that.
std::optional<RouteBinding> cloud_route_binding(std::string_view model = kGatewayModel);
Result<RouteBinding> anthropic_route_binding(const shell::AppHandle& app, std::string_view model);

// The endpoint a turn of this binding is sent to. The cloud and Anthropic routes carry a key: their
// endpoint must pass the credential rule (https, or plain http to a loopback host) and is answered
// as the rule read it; a refusal names the setting that holds the address.
Result<std::string> checked_endpoint(const RouteBinding& binding);

// The endpoint without trailing "/" and without one "/chat/completions" or "/v1/messages".
std::string sidecar_provider_base_url(std::string_view endpoint);

// "http://127.0.0.1:{port}/v1/chat/completions"
std::string local_chat_endpoint(std::uint16_t port);
// "http://127.0.0.1:{port}/v1"
std::string local_base_url(std::uint16_t port);

}  // namespace tq::chat
