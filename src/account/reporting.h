#pragma once

// Project usage and workload status for one project; every failure is answered as an object.

#include <expected>
#include <string>

#include "account/admin.h"
#include "core/http/http_client.h"
#include "core/json/json.h"
#include "core/result.h"

namespace tq::reporting {

struct AdminApi {
  std::string base_url;
  std::string api_key;
  std::string org_id;
  http_client::Client client;

  static Result<AdminApi> resolve();
  std::expected<json::Value, admin::AdminError> get_json(const std::string& path) const;
};

std::string admin_error_message(int status, const std::string& body);
json::Value unavailable(const std::string& text);
json::Value failure(const admin::AdminError& error);

json::Value reporting_usage_summary(const std::string& project_id, const std::string& window);
json::Value reporting_workload_status(const std::string& project_id);

}  // namespace tq::reporting
