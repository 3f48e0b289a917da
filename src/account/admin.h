#pragma once

// The admin module of the organisation clients: path checks, the generic organisation read, the
// model catalogue and organisation reporting (org_reporting.cpp).

#include <optional>
#include <string>
#include <string_view>

#include "core/http/http_client.h"
#include "core/json/json.h"
#include "core/result.h"
#include "core/http/url.h"

namespace tq::admin {

// A front-end text that may stand as one URL path segment.
Status validate_path_segment(std::string_view segment);
// The full admin URL of an organisation-relative path, refusing anything that leaves the
// organisation's part of the API.
Result<std::string> admin_url(std::string_view gateway_url, std::string_view org_id, std::string_view path);

Result<json::Value> admin_get(const std::string& path);
Result<json::Ordered> admin_supported_models();

struct AdminError {
  std::string message;
  std::optional<std::string> request_id;
};

struct ReportingQuery {
  std::string window;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::string granularity;
  std::string group_by;
  std::optional<std::string> project_id;
  std::optional<std::string> workload_id;
};
TQ_JSON_RECORD(ReportingQuery, TQ_JSON_FIELD(window), TQ_JSON_FIELD(from), TQ_JSON_FIELD(to),
               TQ_JSON_FIELD(granularity), TQ_JSON_FIELD(group_by), TQ_JSON_FIELD(project_id),
               TQ_JSON_FIELD(workload_id))

// The reporting request's query pairs, in the order they are sent.
url::Params reporting_query_pairs(const ReportingQuery& query);
std::expected<json::Value, AdminError> admin_fetch(const http_client::Client& client, const std::string& url,
                                                   const url::Params& query, const std::string& api_key);
AdminError envelope_error(int status, const json::Value& body, const std::optional<std::string>& header_request_id);
json::Value failure(const std::string& message, const std::optional<std::string>& request_id);
json::Value org_reporting(const ReportingQuery& query);

}  // namespace tq::admin
