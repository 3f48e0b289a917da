/*
 * Answers two usage questions about one project with objects the window can show directly. Each
 * public call checks the project id, resolves an AdminApi from the credentials and then fetches
 * through get_json, which reports trouble as an AdminError. Those errors, and the plain texts from
 * earlier steps, are turned into failure objects at the end, so callers look at the object rather
 * than at a Result.
 */
#include "account/reporting.h"

#include <fmt/format.h>

#include "account/org_client.h"
#include "models/creds.h"

namespace tq::reporting {

// The client is made once here and kept in the AdminApi, so the two requests of a usage summary
// share it.
Result<AdminApi> AdminApi::resolve() {
  auto creds = creds::resolve();
  if (!creds) return fail("Not signed in. Run `tarnquiver login` first.");
  if (!creds->org_id) {
    return fail("No single active org in ~/.tarnquiver/credentials.json; run `tarnquiver login` to refresh it.");
  }
  TQ_CHECK(org_client::check_gateway_address(creds->gateway_url));
  return AdminApi{org_client::gateway_base(creds->gateway_url), creds->api_key, *creds->org_id,
                  org_client::make_client(org_client::Module::reporting)};
}

// The path is relative to the organisation and goes into the URL as it is, so callers encode its
// variable parts first. Errors carry a request id once an answer has arrived; a request that
// failed in transit has none.
std::expected<json::Value, admin::AdminError> AdminApi::get_json(const std::string& path) const {
  std::string url = fmt::format("{}/admin/v1/orgs/{}/{}", base_url, org_client::enc(org_id), path);
  auto answer = org_client::send(client, org_client::new_request(org_client::Module::reporting, "GET", url), api_key);
  if (!answer) {
    return std::unexpected(admin::AdminError{fmt::format("the request never reached the reporting API ({}).", answer.error()), std::nullopt});
  }
  auto request_id = answer->request_id();
  std::string body = answer->body.value_or("");
  // The status is judged before the body is parsed, so a refusal with a body that is not JSON is
  // still reported by its status.
  if (!answer->ok()) {
    return std::unexpected(admin::AdminError{org_client::redact(admin_error_message(answer->status, body), api_key), request_id});
  }
  auto value = json::parse(body);
  if (!value) {
    return std::unexpected(admin::AdminError{
        fmt::format("the reporting API returned unparseable JSON (HTTP {}).", org_client::status_text(answer->status)), request_id});
  }
  return std::move(*value);
}

// Tries the error shapes from the first to the last and takes the first text found. Status 403
// with {"message": "no access"} gives "HTTP 403: no access"; a body with none of them gives the
// general sentence.
std::string admin_error_message(int status, const std::string& body) {
  json::Value value = org_client::parse_or_null(body);
  auto message = org_client::string_at(value, {"error"});
  if (!message) message = org_client::string_at(value, {"error", "message"});
  if (!message) message = org_client::string_at(value, {"message"});
  if (message) return fmt::format("HTTP {}: {}", status, *message);
  return fmt::format("HTTP {} from the reporting API.", status);
}

json::Value unavailable(const std::string& text) { return admin::failure(text, std::nullopt); }

json::Value failure(const admin::AdminError& error) { return admin::failure(error.message, error.request_id); }

json::Value reporting_usage_summary(const std::string& project_id, const std::string& window) {
  // A window such as "90d" becomes "7d", and the answer names the window that was really asked
  // for.
  std::string sent = window == "30d" ? "30d" : "7d";
  if (auto ok = admin::validate_path_segment(project_id); !ok) return unavailable(ok.error());
  auto api = AdminApi::resolve();
  if (!api) return unavailable(api.error());
  std::string project = org_client::enc(project_id);
  using Outcome = std::expected<json::Value, admin::AdminError>;
  // The jobs hold references to api, project and sent, so they must be finished when run_all
  // returns. The results are read by position: 0 is by day, 1 is by workload.
  auto results = org_client::run_all<Outcome>(
      {[&] { return api->get_json(fmt::format("projects/{}/usage-summary?window={}&group_by=day", project, sent)); },
       [&] { return api->get_json(fmt::format("projects/{}/usage-summary?window={}&group_by=workload", project, sent)); }},
      std::unexpected(admin::AdminError{"the request never reached the reporting API (request task lost).", std::nullopt}));
  // One failed half fails the whole summary; if both fail, the error of the by-day request is
  // returned.
  for (const auto& r : results) {
    if (!r) return failure(r.error());
  }
  json::Value out;
  out["ok"] = true;
  out["data"]["window"] = sent;
  out["data"]["byDay"] = org_client::member_or(*results[0], "groups", nullptr);
  out["data"]["byWorkload"] = org_client::member_or(*results[1], "groups", nullptr);
  return out;
}

json::Value reporting_workload_status(const std::string& project_id) {
  if (auto ok = admin::validate_path_segment(project_id); !ok) return unavailable(ok.error());
  auto api = AdminApi::resolve();
  if (!api) return unavailable(api.error());
  auto value = api->get_json(fmt::format("projects/{}/workload-status?window=24h", org_client::enc(project_id)));
  if (!value) return failure(value.error());
  json::Value out;
  out["ok"] = true;
  out["data"] = std::move(*value);
  return out;
}

}  // namespace tq::reporting
