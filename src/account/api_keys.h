#pragma once

// The organisation's API keys: list, create (the secret is answered once) and revoke.

#include <optional>
#include <string>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::admin_api {

struct AdminBase {
  std::string org_base;
  std::string api_key;
  std::string org_id;
};

Result<AdminBase> admin_base();
std::string error_message(int status, const std::string& body);

Result<json::Value> api_keys_list();
Result<json::Value> api_keys_create(const std::optional<std::string>& name);
Result<json::Value> api_keys_revoke(const std::string& key_id);

}  // namespace tq::admin_api
