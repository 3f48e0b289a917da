#pragma once

// Listing, renaming and deleting the organisation's projects from the settings view.

#include <optional>
#include <string>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::settings {

Result<json::Value> admin_json(const std::string& method, const std::string& path, const std::optional<json::Value>& body);

Result<json::Value> settings_projects_list();
Result<json::Value> settings_project_rename(const std::string& slug, const std::string& name);
Result<json::Value> settings_project_delete(const std::string& slug);

}  // namespace tq::settings
