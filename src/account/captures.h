#pragma once

// The gateway's capture records, listed and opened with the desktop session's access token or,
// failing that, the API key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/auth.h"
#include "core/json/json.h"
#include "core/result.h"

namespace tq::captures {

struct Identity {
  std::string base_url;
  std::string bearer;
  std::string org_id;
};

// `endpoint` is the sign-in service's token endpoint used for a refresh.
Result<Identity> resolve_auth(const std::string& endpoint = auth::token_endpoint());

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string enc(std::string_view text);
// Absent: 25; 0: 1; above 100: 100.
std::uint32_t clamp_limit(std::optional<std::uint32_t> limit);
std::string list_url(std::string_view base, std::string_view org, std::string_view project,
                     const std::optional<std::string>& workload, const std::optional<std::string>& cursor,
                     std::uint32_t limit);
std::string detail_url(std::string_view base, std::string_view org, std::string_view project,
                       const std::optional<std::string>& workload, std::string_view request_id);

// The single GET of a captures command.
Result<json::Value> get_json(const std::string& url, const std::string& bearer);

Result<json::Value> list(const std::string& project_id, const std::optional<std::string>& workload_id,
                         const std::optional<std::string>& cursor, std::optional<std::uint32_t> limit,
                         const std::string& endpoint = auth::token_endpoint());
Result<json::Value> get(const std::string& project_id, const std::string& request_id,
                        const std::optional<std::string>& workload_id,
                        const std::string& endpoint = auth::token_endpoint());

}  // namespace tq::captures
