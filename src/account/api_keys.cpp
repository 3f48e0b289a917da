/*
 * Lists, creates and revokes an organisation's API keys through the gateway's admin API. Each call
 * first gets the organisation's base address and key from admin_base, which fails before any
 * request when the credentials or organisation are missing, and then goes through the local send.
 * That helper turns transport errors, error statuses and unreadable bodies into one kind of
 * failure, with error_message choosing the text for a refused request.
 */
#include "account/api_keys.h"

#include <fmt/format.h>

#include "account/org_client.h"
#include "core/text.h"
#include "models/creds.h"

namespace tq::admin_api {

namespace {

Result<json::Value> send(const AdminBase& base, http_client::Request request) {
  auto answer = org_client::send(org_client::make_client(org_client::Module::admin_api), std::move(request), base.api_key);
  if (!answer) return fail(fmt::format("Gateway unreachable: {}", answer.error()));
  // A missing body counts as empty text: on an error status it leads to the fallback message, on
  // success to a parse failure.
  std::string body = answer->body.value_or("");
  // The status is tested before the body is parsed, so an error page that is not JSON still
  // reports its status.
  if (!answer->ok()) return fail(org_client::redact(error_message(answer->status, body), base.api_key));
  auto value = json::parse(body);
  if (!value) return fail(fmt::format("Bad gateway response: {}", value.error()));
  return std::move(*value);
}

}  // namespace

Result<AdminBase> admin_base() {
  auto creds = creds::resolve();
  if (!creds) return fail("Not signed in. Run `tarnquiver login` or sign in from Account.");
  if (!creds->org_id) return fail("No active organization in ~/.tarnquiver/credentials.json — sign in again.");
  TQ_CHECK(org_client::check_gateway_address(creds->gateway_url));
  // The id is encoded inside the address but kept as it came in the last member.
  return AdminBase{fmt::format("{}/admin/v1/orgs/{}", org_client::gateway_base(creds->gateway_url), org_client::enc(*creds->org_id)),
                   creds->api_key, *creds->org_id};
}

std::string error_message(int status, const std::string& body) {
  auto parsed = json::parse(body);
  std::string fallback = fmt::format("Gateway request failed ({}).", org_client::status_text(status));
  if (!parsed) return fallback;
  // Reads the "error" member when there is one, otherwise the whole answer.
  // {"error":{"message":"Denied","request_id":"r1"}} gives "Denied Request id: r1."; without a
  // message the id is dropped too and the fallback is used.
  const json::Value& subject = parsed->is_object() && parsed->contains("error") ? (*parsed)["error"] : *parsed;
  std::string message = org_client::string_at(subject, {"message"}).value_or("");
  std::string request_id = org_client::string_at(subject, {"request_id"}).value_or("");
  if (message.empty()) return fallback;
  if (!request_id.empty()) return fmt::format("{} Request id: {}.", message, request_id);
  return message;
}

Result<json::Value> api_keys_list() {
  AdminBase base = TQ_TRY(admin_base());
  return send(base, org_client::new_request(org_client::Module::admin_api, "GET", base.org_base + "/api_keys"));
}

Result<json::Value> api_keys_create(const std::optional<std::string>& name) {
  AdminBase base = TQ_TRY(admin_base());
  json::Value body = json::Value::object();
  // No name and a name of blanks both send an empty object, so "name" is never sent empty.
  if (name) {
    std::string trimmed(text::trim(*name));
    if (!trimmed.empty()) body["name"] = trimmed;
  }
  auto request = org_client::new_request(org_client::Module::admin_api, "POST", base.org_base + "/api_keys");
  request.json_body(body);
  return send(base, std::move(request));
}

Result<json::Value> api_keys_revoke(const std::string& key_id) {
  AdminBase base = TQ_TRY(admin_base());
  return send(base, org_client::new_request(org_client::Module::admin_api, "DELETE",
                                            base.org_base + "/api_keys/" + org_client::enc(key_id)));
}

}  // namespace tq::admin_api
