// Organisation reporting of the admin module: the reporting data and its options in one answer.
#include <fmt/format.h>

#include "account/admin.h"
#include "account/org_client.h"
#include "models/creds.h"

namespace tq::admin {

// The first three pairs are sent even when empty. The other four are left out when unset or empty,
// so a cleared filter in the form of "" does not reach the gateway as an empty parameter.
url::Params reporting_query_pairs(const ReportingQuery& query) {
  url::Params pairs{{"window", query.window}, {"granularity", query.granularity}, {"group_by", query.group_by}};
  auto add = [&](const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) pairs.emplace_back(key, *value);
  };
  add("from", query.from);
  add("to", query.to);
  add("project_id", query.project_id);
  add("workload_id", query.workload_id);
  return pairs;
}

// Reads only top-level members. A body without a string "message", such as null after a failed
// parse, with status 502 gives "Gateway returned 502 with no error envelope."
AdminError envelope_error(int status, const json::Value& body, const std::optional<std::string>& header_request_id) {
  AdminError error;
  error.message = org_client::string_at(body, {"message"})
                      .value_or(fmt::format("Gateway returned {} with no error envelope.", status));
  auto body_id = org_client::string_at(body, {"request_id"});
  // The id in the body wins; the header's is used only when the body has none.
  error.request_id = body_id ? body_id : header_request_id;
  return error;
}

// A 2xx answer succeeds even if its body did not parse, and its value is then null. A request that
// got no answer has no request id to report.
std::expected<json::Value, AdminError> admin_fetch(const http_client::Client& client, const std::string& url,
                                                   const url::Params& query, const std::string& api_key) {
  auto request = org_client::new_request(org_client::Module::admin_reporting, "GET", url);
  request.query = query;
  auto answer = org_client::send(client, std::move(request), api_key);
  if (!answer) return std::unexpected(AdminError{fmt::format("Could not load organization reporting: {}", answer.error()), std::nullopt});
  json::Value body = org_client::parse_or_null(answer->body);
  if (answer->ok()) return body;
  AdminError error = envelope_error(answer->status, body, answer->request_id());
  // Masking in send covers the header and transport errors, not the body. Both texts may come from
  // the body, so they are masked here before leaving.
  error.message = org_client::redact(std::move(error.message), api_key);
  if (error.request_id) error.request_id = org_client::redact(*error.request_id, api_key);
  return std::unexpected(std::move(error));
}

// "request_id" is present in each failure, as null when there is none, so a reader need not test
// for the member.
json::Value failure(const std::string& message, const std::optional<std::string>& request_id) {
  json::Value out;
  out["ok"] = false;
  out["error"] = message;
  out["request_id"] = request_id ? json::Value(*request_id) : json::Value(nullptr);
  return out;
}

// Failures are returned as data with "ok" false rather than as an error. Both requests must
// succeed, as no partial answer is built.
json::Value org_reporting(const ReportingQuery& query) {
  auto creds = creds::resolve();
  if (!creds) return failure("Sign in to view organization reporting.", std::nullopt);
  if (!creds->org_id) return failure("Your account is not in an organization yet. Contact support to get added.", std::nullopt);
  if (auto address = org_client::check_gateway_address(creds->gateway_url); !address) return failure(address.error(), std::nullopt);
  std::string base = fmt::format("{}/admin/v1/orgs/{}", org_client::gateway_base(creds->gateway_url), org_client::enc(*creds->org_id));
  auto client = org_client::make_client(org_client::Module::admin_reporting);
  using Outcome = std::expected<json::Value, AdminError>;
  url::Params pairs = reporting_query_pairs(query);
  std::string key = creds->api_key;
  // The jobs capture locals by reference and share one client. That holds only because run_all
  // collects every task before it returns; a runner that returned early would leave them dangling.
  auto results = org_client::run_all<Outcome>(
      {[&] { return admin_fetch(client, base + "/reporting", pairs, key); },
       [&] { return admin_fetch(client, base + "/reporting/options", {}, key); }},
      std::unexpected(AdminError{"Could not load organization reporting: request task lost", std::nullopt}));
  // Goes by job order, not by which finished first: if both fail, the error of "/reporting" is the
  // one shown.
  for (const auto& r : results) {
    if (!r) return failure(r.error().message, r.error().request_id);
  }
  json::Value out;
  out["ok"] = true;
  out["data"]["reporting"] = *results[0];
  out["data"]["options"] = *results[1];
  return out;
}

}  // namespace tq::admin
