/*
 * Loads what the configuration view of one workload needs and sends its changes back. Loading
 * joins up to three gateway answers into one object, while the two writes each send a single PATCH
 * through the AdminSession from projects.h. Routing goes to the admin address and passes
 * validate_routing_patch first; capture goes to the customer address with a body built here.
 */
#include "account/workloads.h"

#include <fmt/format.h>

#include "account/org_client.h"
#include "account/projects.h"

namespace tq::scope {

// Accepts a patch only if every field is known and in range. An empty object is refused too, so no
// PATCH without a change is sent.
Status validate_routing_patch(const json::Value& body) {
  if (!body.is_object()) return fail("Routing update must be an object.");
  if (body.empty()) return fail("Nothing to update.");
  // The value tree keeps its members in ascending byte order, so the first refusal met is the
  // one whose name sorts first.
  for (const auto& [name, value] : body.items()) {
    if (name == "model_id") {
      if (!value.is_null() && !value.is_string()) return fail("model_id must be a model id or null.");
    } else if (name == "route_traffic_pct") {
      // Only integers count as whole, so 50 passes and 50.0 does not. Unsigned values are compared
      // as unsigned: read as int64, a huge one could turn negative and slip under the limit of
      // 100.
      bool whole = value.is_number_integer() || value.is_number_unsigned();
      if (!whole || (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) ||
          (value.is_number_unsigned() ? value.get<std::uint64_t>() > 100 : value.get<std::int64_t>() > 100)) {
        return fail("Traffic must be a whole number from 0 to 100.");
      }
    } else if (name == "capture_sample_rate") {
      // Both ends are allowed, and integers count as numbers here, so 0, 0.25 and 1 pass while 1.5
      // is refused.
      if (!value.is_number() || value.get<double>() < 0.0 || value.get<double>() > 1.0) {
        return fail("Sample rate must be between 0 and 1.");
      }
    } else {
      return fail(fmt::format("Unexpected routing field: {}", name));
    }
  }
  return {};
}

Result<json::Value> workload_config_load(const std::string& project_id, const std::string& workload_id) {
  AdminSession session = TQ_TRY(require_session());
  std::string base = session.admin_project_base(project_id);
  json::Value listed = TQ_TRY(session.get(base + "/workloads"));
  const json::Value* workload = nullptr;
  if (auto rows = org_client::member_or(listed, "workloads", nullptr); rows.is_array()) {
    // The loop walks listed and not rows, because workload keeps a pointer to the row found and
    // rows is gone after this if.
    for (const auto& row : listed["workloads"]) {
      if (org_client::string_at(row, {"id"}) == workload_id) {
        workload = &row;
        break;
      }
    }
  }
  if (!workload) return fail(fmt::format("No workload with id {} in this project.", workload_id));
  json::Value models_answer = TQ_TRY(session.get(
      fmt::format("{}/admin/v1/orgs/{}/models", session.base_url, urlencode(session.org_id))));
  json::Value models = org_client::member_or(models_answer, "models", json::Value::array());
  // Health is an extra: if the status request fails or has no row for this workload, the text
  // stays "unavailable" and the load still succeeds. A status that is found is passed on as it
  // came, without map_health.
  std::string health = "unavailable";
  if (auto status = session.get(base + "/workload-status?window=24h"); status) {
    json::Value rows = org_client::member_or(*status, "workloads", nullptr);
    if (rows.is_array()) {
      for (const auto& row : rows) {
        if (org_client::string_at(row, {"workload_id"}) == workload_id) {
          health = org_client::string_at(row, {"status"}).value_or("unavailable");
          break;
        }
      }
    }
  }
  json::Value out;
  out["health"] = health;
  out["models"] = std::move(models);
  out["workload"] = *workload;
  return out;
}

Result<json::Value> workload_routing_apply(const std::string& project_id, const std::string& workload_id,
                                           const json::Value& body) {
  // Checked before the session is resolved, so a bad patch costs no credential lookup and no
  // request.
  TQ_CHECK(validate_routing_patch(body));
  AdminSession session = TQ_TRY(require_session());
  return session.patch(fmt::format("{}/workloads/{}", session.admin_project_base(project_id), urlencode(workload_id)), body);
}

// Uses customer_project_base where workload_routing_apply uses the admin one; the two addresses
// are not interchangeable here.
Result<json::Value> workload_capture_set(const std::string& project_id, const std::string& workload_id,
                                         bool capture_enabled) {
  AdminSession session = TQ_TRY(require_session());
  json::Value body;
  body["capture_enabled"] = capture_enabled;
  return session.patch(fmt::format("{}/workloads/{}", session.customer_project_base(project_id), urlencode(workload_id)), body);
}

}  // namespace tq::scope
