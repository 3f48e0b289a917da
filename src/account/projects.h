#pragma once

// The scope module: the organisation's live projects and their workloads, and the session and
// requests that workload configuration (workloads.h) shares.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::scope {

struct AdminSession {
  std::string base_url;
  std::string api_key;
  std::string org_id;

  std::string admin_project_base(std::string_view project_id) const;
  std::string customer_project_base(std::string_view project_id) const;
  Result<json::Value> get(const std::string& url) const;
  Result<json::Value> patch(const std::string& url, const json::Value& body) const;
};

Result<AdminSession> require_session();
std::string urlencode(std::string_view text);
std::string_view map_health(const std::optional<std::string>& status);

Result<json::Ordered> projects_list();
Result<json::Ordered> workloads_list();

}  // namespace tq::scope
