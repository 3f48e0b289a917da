/*
 * Fetches capture records from the gateway as JSON. Both commands follow one path: resolve_auth
 * yields the base address, bearer and organization, a URL is built from them, and get_json makes
 * the request. The address is checked before a bearer is even asked for, so a refused gateway ends
 * the command there. Nothing is kept between calls, and failures come back as text ready to show.
 */
#include "account/captures.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "account/org_client.h"
#include "core/http/http_client.h"
#include "core/text.h"
#include "models/creds.h"

namespace tq::captures {

using namespace std::chrono_literals;

// The base comes from the stored credentials, or is the default gateway when none resolve, so
// missing credentials alone are no error here. The bearer and the organization come from the
// management sign-in instead, and both must be present.
Result<Identity> resolve_auth(const std::string& endpoint) {
  auto c = creds::resolve();
  std::string base = c ? c->gateway_url : std::string(creds::kDefaultGatewayUrl);
  // The bearer goes to this address: only over TLS, or to this machine.
  TQ_CHECK(org_client::check_gateway_address(base));
  auto who = auth::management_auth(endpoint);
  if (!who) return fail(fmt::format("Not signed in ({}). Open Account to sign in.", who.error()));
  if (!who->org_id) return fail("No active organization \u2014 sign in again to scope one.");
  return Identity{base, who->bearer, *who->org_id};
}

std::string enc(std::string_view text) { return auth::url_encode(text); }

std::uint32_t clamp_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return 25;
  return std::clamp<std::uint32_t>(*limit, 1, 100);
}

// With a workload the path lies under customer/v1, without one under admin/v1. For org "o",
// project "p", no workload and limit 25 the part after the base is
// "/admin/v1/orgs/o/projects/p/captures?limit=25".
std::string list_url(std::string_view base, std::string_view org, std::string_view project,
                     const std::optional<std::string>& workload, const std::optional<std::string>& cursor,
                     std::uint32_t limit) {
  std::string url =
      workload ? fmt::format("{}/customer/v1/orgs/{}/projects/{}/workloads/{}/captures", org_client::gateway_base(base), enc(org),
                             enc(project), enc(*workload))
               : fmt::format("{}/admin/v1/orgs/{}/projects/{}/captures", org_client::gateway_base(base), enc(org), enc(project));
  url += fmt::format("?limit={}", limit);
  // Encoded because a "&" or "=" inside the cursor would otherwise be read as a further query
  // parameter.
  if (cursor) url += "&cursor=" + enc(*cursor);
  return url;
}

// Unlike list_url, both forms lie under customer/v1; the workload only adds its own path segment.
std::string detail_url(std::string_view base, std::string_view org, std::string_view project,
                       const std::optional<std::string>& workload, std::string_view request_id) {
  if (workload)
    return fmt::format("{}/customer/v1/orgs/{}/projects/{}/workloads/{}/captures/{}", org_client::gateway_base(base), enc(org),
                       enc(project), enc(*workload), enc(request_id));
  return fmt::format("{}/customer/v1/orgs/{}/projects/{}/captures/{}", org_client::gateway_base(base), enc(org), enc(project),
                     enc(request_id));
}

Result<json::Value> get_json(const std::string& url, const std::string& bearer) {
  const http_client::Client client = org_client::make_client(org_client::Module::captures);
  auto response = client.send(http_client::Request::get(url).bearer(bearer));
  if (!response) return fail(fmt::format("gateway request failed: {}", response.error()));
  // Stays null when the body does not parse. A 2xx answer then succeeds with null, and any other
  // status falls through to the status text below.
  json::Value body(nullptr);
  if (auto v = json::parse(response->body)) body = std::move(*v);
  if (response->ok()) return body;

  // A top-level "message" wins over "error.message" by being present, whatever its type. If the
  // one chosen is not a string, the status text is used and the other is not tried.
  const json::Value* chosen = nullptr;
  if (body.is_object() && body.contains("message")) chosen = &body["message"];
  else if (body.is_object() && body.contains("error") && body["error"].is_object() && body["error"].contains("message"))
    chosen = &body["error"]["message"];
  std::string message = chosen && chosen->is_string() ? chosen->get<std::string>()
                                                      : fmt::format("HTTP {}", http_client::status_text(response->status));
  // A gateway may echo the request back; the bearer never reaches the window.
  message = org_client::redact(std::move(message), bearer);
  return fail(fmt::format("{} (HTTP {})", message, response->status));
}

Result<json::Value> list(const std::string& project_id, const std::optional<std::string>& workload_id,
                         const std::optional<std::string>& cursor, std::optional<std::uint32_t> limit,
                         const std::string& endpoint) {
  auto id = TQ_TRY(resolve_auth(endpoint));
  return get_json(list_url(id.base_url, id.org_id, project_id, workload_id, cursor, clamp_limit(limit)), id.bearer);
}

Result<json::Value> get(const std::string& project_id, const std::string& request_id,
                        const std::optional<std::string>& workload_id, const std::string& endpoint) {
  auto id = TQ_TRY(resolve_auth(endpoint));
  return get_json(detail_url(id.base_url, id.org_id, project_id, workload_id, request_id), id.bearer);
}

}  // namespace tq::captures
