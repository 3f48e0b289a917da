/*
 * Picks the address, model and key for a turn. One of the three binding functions fills a
 * RouteBinding, checked_endpoint then decides whether a turn may be sent to its address, and
 * sidecar_provider_base_url cuts an endpoint back to its base. The route name ties the steps
 * together, since it chooses the check.
 */
#include "chat/route_binding.h"

#include <fmt/format.h>

#include "chat/anthropic.h"
#include "chat/local_slots.h"
#include "core/http/url.h"
#include "models/creds.h"

namespace tq::chat {

namespace {

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string local_chat_endpoint(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
}

std::string local_base_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/v1", port); }

Result<RouteBinding> local_route_binding(std::string_view route, const LocalSlots& slots,
                                         std::optional<std::uint32_t> slot_id) {
  if (!slot_id) return std::unexpected(std::string("no local slot selected"));
  auto endpoint = slots.endpoint(*slot_id);
  if (!endpoint) return std::unexpected(std::string("selected slot is not warm"));
  return RouteBinding{std::string(route), local_chat_endpoint(endpoint->port), endpoint->model_path, std::nullopt};
}

std::optional<RouteBinding> cloud_route_binding(std::string_view model) {
  auto creds = creds::resolve();
  if (!creds) return std::nullopt;
  // Without the trim, a gateway address ending in "/" would give "//v1/chat/completions".
  return RouteBinding{"cloud", std::string(trim_trailing_slashes(creds->gateway_url)) + "/v1/chat/completions",
                      std::string(model), creds->api_key};
}

Result<std::string> checked_endpoint(const RouteBinding& binding) {
  // Local bindings keep the caller's own route name, so there is no fixed name to match them by:
  // any other name falls through, and is accepted only without a key.
  if (binding.route == "cloud") {
    return url::credential_address(binding.endpoint, "the gateway address", creds::kGatewaySetting);
  }
  if (binding.route == "anthropic") {
    return url::credential_address(binding.endpoint, "the Anthropic Messages address", anthropic::kMessagesUrlEnv);
  }
  // A local slot's endpoint is made here, on loopback, and carries no key.
  if (binding.api_key) return fail(fmt::format("the {} route carries a key it has no address rule for", binding.route));
  return binding.endpoint;
}

Result<RouteBinding> anthropic_route_binding(const shell::AppHandle& app, std::string_view model) {
  auto key = anthropic::api_key(app);
  if (!key) {
    return std::unexpected(std::string(
        "no Anthropic API key configured \u2014 add one in the model picker or set ANTHROPIC_API_KEY"));
  }
  return RouteBinding{"anthropic", anthropic::messages_url(), std::string(model), std::move(key->key)};
}

std::string sidecar_provider_base_url(std::string_view endpoint) {
  std::string_view s = trim_trailing_slashes(endpoint);
  constexpr std::string_view kChat = "/chat/completions";
  constexpr std::string_view kMessages = "/v1/messages";
  // At most one suffix is cut, and the two differ: "/v1/chat/completions" leaves "/v1", while
  // "/v1/messages" loses its version part too. Slashes at the end go first, or the suffix would
  // not match.
  if (s.ends_with(kChat)) {
    s.remove_suffix(kChat.size());
  } else if (s.ends_with(kMessages)) {
    s.remove_suffix(kMessages.size());
  }
  return std::string(s);
}

}  // namespace tq::chat
