/*
 * Gathers what the setup view needs about the signed-in organization: its keys, projects and
 * models. setup_info sends three requests side by side through admin_get, and parse_setup_info
 * flattens the answers into one object. Not being signed in is a normal result built by
 * disconnected, with the same members, while a refused address or a failed key or project request
 * is an error.
 */
#include "account/org_setup.h"

#include <fmt/format.h>

#include "account/org_client.h"
#include "core/text.h"
#include "models/creds.h"

namespace tq::org_setup {

// Must keep the same members as parse_setup_info, so a reader can handle both without testing for
// missing ones. The gateway shown is the default.
json::Ordered disconnected(const std::string& reason) {
  json::Ordered out;
  out["connected"] = false;
  out["reason"] = reason;
  out["gateway_url"] = std::string(creds::kDefaultGatewayUrl);
  out["org_id"] = nullptr;
  out["api_key_suffix"] = nullptr;
  out["keys_count"] = 0;
  out["projects"] = json::Ordered::array();
  out["models"] = json::Ordered::array();
  return out;
}

namespace {

// A missing member, one of another type or a `value` that is no object all become an empty array,
// so callers can loop or take the size without checks.
json::Value array_member(const json::Value& value, std::string_view key) {
  json::Value member = org_client::member_or(value, key, nullptr);
  return member.is_array() ? member : json::Value::array();
}

std::string string_or_empty(const json::Value& value, std::string_view key) {
  return org_client::string_at(value, {key}).value_or("");
}

}  // namespace

// Tolerates malformed answers: wrong shapes shrink to empty lists instead of failing. "keys_count"
// counts the rows as received, without looking inside them.
json::Ordered parse_setup_info(const std::string& gateway_url, const std::string& org_id, const std::string& key_suffix,
                               const json::Value& keys, const json::Value& projects, const json::Value& models) {
  json::Ordered out;
  out["connected"] = true;
  out["reason"] = nullptr;
  out["gateway_url"] = gateway_url;
  out["org_id"] = org_id;
  out["api_key_suffix"] = key_suffix;
  out["keys_count"] = array_member(keys, "keys").size();
  out["projects"] = json::Ordered::array();
  for (const auto& row : array_member(projects, "projects")) {
    json::Ordered p;
    p["id"] = string_or_empty(row, "id");
    p["slug"] = string_or_empty(row, "slug");
    p["name"] = string_or_empty(row, "name");
    // A project without a slug is dropped, while a missing id or name stays in the row as "".
    if (!p["slug"].get<std::string>().empty()) out["projects"].push_back(std::move(p));
  }
  out["models"] = json::Ordered::array();
  for (const auto& row : array_member(models, "models")) {
    std::string id = string_or_empty(row, "id");
    if (id.empty()) continue;
    std::string display = string_or_empty(row, "display_name");
    json::Ordered m;
    m["id"] = id;
    // A model with id "m1" and no display name is shown as "m1".
    m["display_name"] = display.empty() ? id : display;
    out["models"].push_back(std::move(m));
  }
  return out;
}

// `path` is appended unencoded because it may carry a query. It also names the request in each
// error, as in "models returned 404 Not Found"; the gateway's own error text is not passed on.
Result<json::Value> admin_get(const http_client::Client& client, const std::string& base, const std::string& api_key,
                              const std::string& path) {
  auto answer = org_client::send(client, org_client::new_request(org_client::Module::setup, "GET", base + "/" + path), api_key);
  if (!answer) return fail(fmt::format("request to {} failed: {}", path, answer.error()));
  if (!answer->ok()) return fail(fmt::format("{} returned {}", path, org_client::status_text(answer->status)));
  // Separate from the parse below because there is no text to parse: the reason is the read error
  // kept by send.
  if (!answer->body) return fail(fmt::format("{} returned invalid JSON: {}", path, answer->body_error));
  auto value = json::parse(*answer->body);
  if (!value) return fail(fmt::format("{} returned invalid JSON: {}", path, value.error()));
  return std::move(*value);
}

Result<json::Ordered> setup_info() {
  auto creds = creds::resolve();
  if (!creds) return disconnected("Sign in to connect your traffic to the gateway.");
  if (!creds->org_id) return disconnected("Your credentials don't name a single organization. Run `tarnquiver login` again.");
  TQ_CHECK(org_client::check_gateway_address(creds->gateway_url));
  auto client = org_client::make_client(org_client::Module::setup);
  std::string base = fmt::format("{}/admin/v1/orgs/{}", org_client::gateway_base(creds->gateway_url), org_client::enc(*creds->org_id));
  std::string key = creds->api_key;
  // Capturing by reference works because run_all waits for all three tasks while these locals are
  // still alive.
  auto results = org_client::run_all<Result<json::Value>>(
      {[&] { return admin_get(client, base, key, "api_keys"); },
       [&] { return admin_get(client, base, key, "projects?limit=100"); },
       [&] { return admin_get(client, base, key, "models"); }},
      fail("internal error: request task lost"));
  if (!results[0]) return fail(std::move(results[0].error()));
  if (!results[1]) return fail(std::move(results[1].error()));
  // The models are optional: if that request fails, the list is empty and the rest is still shown.
  json::Value models = results[2] ? std::move(*results[2]) : json::Value{{"models", json::Value::array()}};
  std::size_t chars = text::char_count(key);
  // Counted in characters, then cut at the byte length of the leading part. For "abcdefgh" the
  // lead is "abcd", 4 bytes, which leaves "efgh".
  std::string suffix = chars <= 4 ? key : std::string(key.substr(text::truncate_chars(key, chars - 4).size()));
  return parse_setup_info(creds->gateway_url, *creds->org_id, suffix, *results[0], *results[1], models);
}

}  // namespace tq::org_setup
