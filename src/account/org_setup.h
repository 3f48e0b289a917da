#pragma once

// One snapshot of the desktop's link to the gateway for the setup and account screens.

#include <string>

#include "core/http/http_client.h"
#include "core/json/json.h"
#include "core/result.h"

namespace tq::org_setup {

json::Ordered disconnected(const std::string& reason);
json::Ordered parse_setup_info(const std::string& gateway_url, const std::string& org_id, const std::string& key_suffix,
                               const json::Value& keys, const json::Value& projects, const json::Value& models);
Result<json::Value> admin_get(const http_client::Client& client, const std::string& base, const std::string& api_key,
                              const std::string& path);

Result<json::Ordered> setup_info();

}  // namespace tq::org_setup
