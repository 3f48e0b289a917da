#pragma once

// Management commands: projects, workloads and their status, usage, the billing balance, and
// creating and updating workloads, each one request.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::mgmt {

struct AdminCtx {
  std::string gateway_url;
  std::string api_key;
  std::string org_id;
};

Result<AdminCtx> admin_ctx();
std::string enc(std::string_view text);
Result<json::Value> org_request(const std::string& method, std::string_view family, const std::string& path,
                                const std::optional<json::Value>& body);

// The usage query's checks, in the order they are reported.
Status check_usage_query(const std::string& window, const std::string& group_by);

Result<json::Value> mgmt_projects_list();
Result<json::Value> mgmt_workloads_list(const std::string& project_id);
Result<json::Value> mgmt_workload_status(const std::string& project_id);
Result<json::Value> mgmt_usage_summary(const std::string& project_id, const std::string& window, const std::string& group_by);
Result<json::Value> mgmt_billing_balance();
Result<json::Value> mgmt_workload_create(const std::string& project_id, const std::string& name, bool capture_enabled);
Result<json::Value> mgmt_workload_update(const std::string& project_id, const std::string& workload_id,
                                         const std::optional<std::string>& name, std::optional<bool> capture_enabled);

}  // namespace tq::mgmt
