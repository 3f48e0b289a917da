/*
 * Offers one read that joins a workload with its models and health, and two separate writes, so
 * routing and capture can change independently.
 */
#pragma once

// Reading and changing one workload's configuration (scope module).

#include <string>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::scope {

// Works on the body alone and needs no session.
Status validate_routing_patch(const json::Value& body);

Result<json::Value> workload_config_load(const std::string& project_id, const std::string& workload_id);
Result<json::Value> workload_routing_apply(const std::string& project_id, const std::string& workload_id,
                                           const json::Value& body);
Result<json::Value> workload_capture_set(const std::string& project_id, const std::string& workload_id,
                                         bool capture_enabled);

}  // namespace tq::scope
