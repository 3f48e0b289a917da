/*
 * Carries out the management commands, each as one request to the gateway. A command checks its
 * own input, encodes the ids into a path below the organization and passes it to org_request. That
 * function resolves the credentials afresh through admin_ctx, sends the request and reduces the
 * answer to JSON or one line of error text. Bad input is therefore reported before the credentials
 * are looked at.
 */
#include "account/mgmt.h"

#include <fmt/format.h>

#include "account/org_client.h"
#include "core/text.h"
#include "models/creds.h"

namespace tq::mgmt {

// There is no default gateway to fall back on here: without credentials, or without an
// organization in them, the command ends. The address is checked last, before the key is handed
// out with it.
Result<AdminCtx> admin_ctx() {
  auto creds = creds::resolve();
  if (!creds) return fail("Not signed in. Sign in from the Account pane first.");
  if (!creds->org_id) return fail("No organization is associated with these credentials. Run `tarnquiver login` again.");
  TQ_CHECK(org_client::check_gateway_address(creds->gateway_url));
  return AdminCtx{creds->gateway_url, creds->api_key, *creds->org_id};
}

std::string enc(std::string_view text) { return org_client::enc(text); }

// `path` is inserted as it stands and may carry a query, so callers must have encoded every id in
// it; only the organization id is encoded here. A 2xx answer whose body is missing or not JSON
// succeeds with null.
Result<json::Value> org_request(const std::string& method, std::string_view family, const std::string& path,
                                const std::optional<json::Value>& body) {
  AdminCtx ctx = TQ_TRY(admin_ctx());
  std::string url = fmt::format("{}/{}/orgs/{}/{}", org_client::gateway_base(ctx.gateway_url), family, enc(ctx.org_id), path);
  auto client = org_client::make_client(org_client::Module::mgmt);
  auto request = org_client::new_request(org_client::Module::mgmt, method, url);
  if (body) request.json_body(*body);
  auto answer = org_client::send(client, std::move(request), ctx.api_key);
  if (!answer) return fail(fmt::format("Gateway request failed: {}", answer.error()));
  auto request_id = answer->request_id();
  json::Value value = org_client::parse_or_null(answer->body);
  if (answer->ok()) return value;
  std::optional<std::string> message;
  // Two shapes are understood: {"error": {"message": "x"}} and {"error": "x"} both give "x". If
  // what is found is not a string, `message` stays empty and the status text stands in.
  if (value.is_object() && value.contains("error")) {
    const json::Value& error = value["error"];
    const json::Value& taken = error.is_object() && error.contains("message") ? error["message"] : error;
    if (taken.is_string()) message = taken.get<std::string>();
  }
  std::string text = message ? org_client::redact(*message, ctx.api_key)
                             : fmt::format("Gateway returned {}", org_client::status_text(answer->status));
  // The id was already masked of the key in org_client::send, so it is appended as it is.
  if (request_id) text += fmt::format(" (request {})", *request_id);
  return fail(text);
}

// Only these exact values pass, which is why mgmt_usage_summary can put both into its query
// without encoding them. If both are wrong, the window is the one reported.
Status check_usage_query(const std::string& window, const std::string& group_by) {
  if (window != "24h" && window != "7d" && window != "30d") return fail(fmt::format("Unsupported usage window: {}", window));
  if (group_by != "day" && group_by != "model" && group_by != "workload") {
    return fail(fmt::format("Unsupported group_by: {}", group_by));
  }
  return {};
}

Result<json::Value> mgmt_projects_list() { return org_request("GET", "admin/v1", "projects?limit=100", std::nullopt); }

Result<json::Value> mgmt_workloads_list(const std::string& project_id) {
  return org_request("GET", "admin/v1", fmt::format("projects/{}/workloads", enc(project_id)), std::nullopt);
}

Result<json::Value> mgmt_workload_status(const std::string& project_id) {
  return org_request("GET", "admin/v1", fmt::format("projects/{}/workload-status?window=24h", enc(project_id)), std::nullopt);
}

Result<json::Value> mgmt_usage_summary(const std::string& project_id, const std::string& window, const std::string& group_by) {
  TQ_CHECK(check_usage_query(window, group_by));
  return org_request("GET", "admin/v1",
                     fmt::format("projects/{}/usage-summary?window={}&group_by={}", enc(project_id), window, group_by),
                     std::nullopt);
}

Result<json::Value> mgmt_billing_balance() { return org_request("GET", "admin/v1", "billing/balance", std::nullopt); }

Result<json::Value> mgmt_workload_create(const std::string& project_id, const std::string& name, bool capture_enabled) {
  // Trimmed before the test, so "  " is refused and " api " is sent as "api".
  std::string trimmed(text::trim(name));
  if (trimmed.empty()) return fail("Workload name is required.");
  json::Value body;
  body["capture_enabled"] = capture_enabled;
  body["name"] = trimmed;
  return org_request("POST", "customer/v1", fmt::format("projects/{}/workloads", enc(project_id)), body);
}

Result<json::Value> mgmt_workload_update(const std::string& project_id, const std::string& workload_id,
                                         const std::optional<std::string>& name, std::optional<bool> capture_enabled) {
  // Only the fields given go into the body, so one left out is absent from the request rather than
  // sent as null.
  json::Value body = json::Value::object();
  if (name) {
    std::string trimmed(text::trim(*name));
    if (trimmed.empty()) return fail("Workload name is required.");
    body["name"] = trimmed;
  }
  // Tests whether a value was given, not the value itself: false is a change to send too.
  if (capture_enabled) body["capture_enabled"] = *capture_enabled;
  if (body.empty()) return fail("Nothing to update.");
  return org_request("PATCH", "customer/v1", fmt::format("projects/{}/workloads/{}", enc(project_id), enc(workload_id)), body);
}

}  // namespace tq::mgmt
