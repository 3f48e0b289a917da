#pragma once

// The billing pane: balance, spend summary, spend by model and trend in one answer, and a hosted
// checkout address for a top-up.

#include <string>

#include "core/json/json.h"
#include "core/result.h"
#include "core/tasks.h"
#include "core/http/url.h"

namespace tq::billing {

struct AdminCreds {
  std::string admin_base;
  std::string api_key;
  std::string org_id;
};

Result<AdminCreds> resolve_admin();
Result<json::Value> admin_get(const AdminCreds& creds, const std::string& path, const url::Params& query,
                              const tasks::CancelToken& cancel);
std::string error_message(int status, const std::string& body);
// The top-up amount's checks, made before anything else.
Status check_topup_amount(double amount_usd);

Result<json::Value> billing_overview(const std::string& from, const std::string& to);
Result<std::string> billing_topup_checkout(double amount_usd);

}  // namespace tq::billing
