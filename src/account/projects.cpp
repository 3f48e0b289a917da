/*
 * Reads the organisation's projects and workloads from the gateway and cuts them down to the few
 * fields a list needs. require_session turns the resolved credentials into an AdminSession, whose
 * get and patch send through exchange, and read_json turns the answer into a JSON value or an
 * error text. A session therefore has to come first, and get and patch expect a full URL built
 * from it. No list is kept here between calls.
 */
#include "account/projects.h"

#include <fmt/format.h>

#include "account/org_client.h"
#include "models/creds.h"

namespace tq::scope {

namespace {

// The body is parsed before the status is looked at, because a refusal carries its reason there
// too, under error.message. That text goes through redact with the key before it is returned;
// without one the error names only the status.
Result<json::Value> read_json(const org_client::Answer& answer, const std::string& api_key) {
  json::Value body = org_client::parse_or_null(answer.body);
  if (answer.ok()) return body;
  auto message = org_client::string_at(body, {"error", "message"});
  if (message) return fail(org_client::redact(*message, api_key));
  return fail(fmt::format("Gateway returned {}", org_client::status_text(answer.status)));
}

Result<json::Value> exchange(const AdminSession& session, http_client::Request request) {
  auto client = org_client::make_client(org_client::Module::scope);
  auto answer = org_client::send(client, std::move(request), session.api_key);
  if (!answer) return fail(fmt::format("Gateway request failed: {}", answer.error()));
  return read_json(*answer, session.api_key);
}

}  // namespace

// Callers pass the raw project id, since it is encoded here.
std::string AdminSession::admin_project_base(std::string_view project_id) const {
  return fmt::format("{}/admin/v1/orgs/{}/projects/{}", base_url, urlencode(org_id), urlencode(project_id));
}

std::string AdminSession::customer_project_base(std::string_view project_id) const {
  return fmt::format("{}/customer/v1/orgs/{}/projects/{}", base_url, urlencode(org_id), urlencode(project_id));
}

Result<json::Value> AdminSession::get(const std::string& url) const {
  return exchange(*this, org_client::new_request(org_client::Module::scope, "GET", url));
}

Result<json::Value> AdminSession::patch(const std::string& url, const json::Value& body) const {
  auto request = org_client::new_request(org_client::Module::scope, "PATCH", url);
  request.json_body(body);
  return exchange(*this, std::move(request));
}

// The order matters: org_id can be dereferenced at the end only because its absence was refused
// above, and the gateway address is checked before the key is put into a session that would send
// it there.
Result<AdminSession> require_session() {
  auto creds = creds::resolve();
  if (!creds) return fail("Not signed in. Run `tarnquiver login` first.");
  if (!creds->org_id) {
    return fail(
        "No active organization could be determined from your credentials. Re-run `tarnquiver login` for the org you "
        "want to manage.");
  }
  TQ_CHECK(org_client::check_gateway_address(creds->gateway_url));
  return AdminSession{org_client::gateway_base(creds->gateway_url), creds->api_key, *creds->org_id};
}

std::string urlencode(std::string_view text) { return org_client::enc(text); }

// A missing status compares unequal to both names, so it ends as unknown, like a status with
// another text. The returned views point at string literals and outlive the argument.
std::string_view map_health(const std::optional<std::string>& status) {
  if (status == "healthy") return "healthy";
  if (status == "degraded") return "degraded";
  return "unknown";
}

namespace {

// A value that is no object, a missing key and a member that is no array all yield the same static
// empty array, so callers can loop without checking. Otherwise the reference points into value,
// which must outlive the loop.
const json::Value& array_member(const json::Value& value, std::string_view key) {
  static const json::Value empty = json::Value::array();
  if (!value.is_object()) return empty;
  auto it = value.find(key);
  return it != value.end() && it->is_array() ? *it : empty;
}

}  // namespace

Result<json::Ordered> projects_list() {
  AdminSession session = TQ_TRY(require_session());
  json::Value answer = TQ_TRY(session.get(fmt::format("{}/admin/v1/orgs/{}/projects", session.base_url, urlencode(session.org_id))));
  json::Ordered out = json::Ordered::array();
  for (const auto& row : array_member(answer, "projects")) {
    if (!row.is_object()) continue;
    // A missing or null deleted_at means the project is live.
    if (auto deleted = row.find("deleted_at"); deleted != row.end() && !deleted->is_null()) continue;
    auto id = org_client::string_at(row, {"id"});
    if (!id) continue;
    auto name = org_client::string_at(row, {"name"});
    // The slug stands in for a missing name; a row with neither is left out.
    if (!name) name = org_client::string_at(row, {"slug"});
    if (!name) continue;
    json::Ordered item;
    item["project_id"] = *id;
    item["name"] = *name;
    out.push_back(std::move(item));
  }
  return out;
}

// Requests run one after another, one for the projects and up to two for each: three projects take
// 1 + 3 * 2 = 7 when every listing succeeds.
Result<json::Ordered> workloads_list() {
  AdminSession session = TQ_TRY(require_session());
  json::Ordered projects = TQ_TRY(projects_list());
  json::Ordered out = json::Ordered::array();
  for (const auto& project : projects) {
    std::string project_id = project["project_id"].get<std::string>();
    std::string base = session.admin_project_base(project_id);
    auto listed = session.get(base + "/workloads");
    // A project whose workloads cannot be listed is skipped, so one failure does not hide the
    // other projects.
    if (!listed) continue;
    auto statuses = session.get(base + "/workload-status?window=24h");
    // With a null answer the status loop below finds no rows, and the workloads stay listed with
    // unknown health.
    json::Value status_answer = statuses ? std::move(*statuses) : json::Value(nullptr);
    for (const auto& row : array_member(*listed, "workloads")) {
      auto id = org_client::string_at(row, {"id"});
      if (!id) continue;
      std::optional<std::string> status;
      for (const auto& s : array_member(status_answer, "workloads")) {
        if (org_client::string_at(s, {"workload_id"}) == id) {
          status = org_client::string_at(s, {"status"});
          break;
        }
      }
      json::Ordered item;
      item["workload_id"] = *id;
      item["project_id"] = project_id;
      item["name"] = org_client::string_at(row, {"name"}).value_or(*id);
      item["health"] = std::string(map_health(status));
      out.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace tq::scope
