/*
 * Turns the resolved credentials into organization-scoped admin requests and shapes the JSON
 * answers for the caller. Both entry points get an AdminCreds from resolve_admin before sending,
 * so a missing sign-in or organization, or a rejected gateway address, ends the call with no
 * request made. The overview runs four reads through admin_get and merges them, while the checkout
 * posts once and returns only an address. Failures come back as Result errors, and text taken from
 * an error answer has the API key redacted first.
 */
#include "account/billing.h"

#include <cmath>

#include <fmt/format.h>

#include "account/org_client.h"
#include "models/creds.h"

namespace tq::billing {

Result<AdminCreds> resolve_admin() {
  auto creds = creds::resolve();
  if (!creds) return fail("Not signed in — connect your Tarnquiver account first.");
  // The organization id is part of every request path and is dereferenced below, so its absence
  // must end here.
  if (!creds->org_id) return fail("No organization is associated with these credentials. Re-run `tarnquiver login`.");
  TQ_CHECK(org_client::check_gateway_address(creds->gateway_url));
  return AdminCreds{org_client::gateway_base(creds->gateway_url) + "/admin/v1", creds->api_key, *creds->org_id};
}

// Prefers the service's own text: {"error":{"message":"Card declined"}} yields "Card declined". A
// body without that string falls back to the HTTP status.
std::string error_message(int status, const std::string& body) {
  auto message = org_client::string_at(org_client::parse_or_null(body), {"error", "message"});
  return message ? *message : fmt::format("Billing request failed ({})", org_client::status_text(status));
}

Result<json::Value> admin_get(const AdminCreds& creds, const std::string& path, const url::Params& query,
                              const tasks::CancelToken& cancel) {
  // Only the organization id is encoded; path goes in verbatim so that the slash in
  // "billing/trend" survives. Callers must pass it ready for a URL.
  auto request = org_client::new_request(org_client::Module::billing, "GET",
                                         fmt::format("{}/orgs/{}/{}", creds.admin_base, org_client::enc(creds.org_id), path));
  request.query = query;
  request.cancel_with(cancel);
  auto answer = org_client::send(org_client::make_client(org_client::Module::billing), std::move(request), creds.api_key);
  if (!answer) return fail(fmt::format("Billing request failed: {}", answer.error()));
  // Must precede the status check, since error_message dereferences the body even for a failed
  // status.
  if (!answer->body) return fail(answer->body_error);
  if (!answer->ok()) return fail(org_client::redact(error_message(answer->status, *answer->body), creds.api_key));
  auto value = json::parse(*answer->body);
  if (!value) return fail(fmt::format("Billing response was not JSON: {}", value.error()));
  return std::move(*value);
}

Result<json::Value> billing_overview(const std::string& from, const std::string& to) {
  AdminCreds creds = TQ_TRY(resolve_admin());
  url::Params window{{"from", from}, {"to", to}};
  // Each job owns copies of the credentials, path and query, so it does not depend on this
  // function's locals.
  auto job = [creds](std::string path, url::Params query) {
    return [creds, path = std::move(path), query = std::move(query)](const tasks::CancelToken& cancel) {
      return admin_get(creds, path, query, cancel);
    };
  };
  // Answers are read by position below, so the job order and the indexes must change together.
  auto answers = TQ_TRY(org_client::run_until_failure({job("billing/balance", {}), job("billing/summary", window),
                                                       job("billing/usage-by-model", window), job("billing/trend", window)}));
  json::Value out;
  out["balance"] = org_client::member_or(answers[0], "balance", nullptr);
  out["summary"] = org_client::member_or(answers[1], "summary", nullptr);
  out["rows"] = org_client::member_or(answers[2], "rows", json::Value::array());
  out["points"] = org_client::member_or(answers[3], "points", json::Value::array());
  return out;
}

Status check_topup_amount(double amount_usd) {
  if (!std::isfinite(amount_usd) || amount_usd < 5.0 || amount_usd > 10000.0) {
    return fail("Amount must be between $5 and $10000.");
  }
  // The tolerance absorbs binary rounding: 19.99 * 100 falls just under 1999 and passes, while
  // 10.005 lands about half a cent off and fails.
  double cents = amount_usd * 100.0;
  if (std::fabs(std::round(cents) - cents) > 1e-9) return fail("Amount must be a whole number of cents.");
  return {};
}

Result<std::string> billing_topup_checkout(double amount_usd) {
  TQ_CHECK(check_topup_amount(amount_usd));
  AdminCreds creds = TQ_TRY(resolve_admin());
  std::string url = fmt::format("{}/orgs/{}/billing/topup/checkout", creds.admin_base, org_client::enc(creds.org_id));
  json::Value body;
  // Sent in dollars; the cents value serves only the check.
  body["amount_usd"] = amount_usd;
  auto request = org_client::new_request(org_client::Module::billing, "POST", url);
  request.json_body(body);
  auto answer = org_client::send(org_client::make_client(org_client::Module::billing), std::move(request), creds.api_key);
  if (!answer) return fail(fmt::format("Could not start checkout: {}", answer.error()));
  if (!answer->body) return fail(answer->body_error);
  if (!answer->ok()) return fail(org_client::redact(error_message(answer->status, *answer->body), creds.api_key));
  auto value = json::parse(*answer->body);
  if (!value) return fail(fmt::format("Checkout response was not JSON: {}", value.error()));
  auto address = org_client::string_at(*value, {"url"});
  // Only an https page is handed on; the front end opens it, never this module.
  if (!address || address->size() < 8 || !address->starts_with("https://")) {
    return fail("Checkout response did not include a URL.");
  }
  return *address;
}

}  // namespace tq::billing
