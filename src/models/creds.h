#pragma once

// Which API key, gateway and organisation belong to the signed-in user: from the environment
// and the credentials file the command-line tool writes at sign-in. Read anew on every call.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::creds {

struct ResolvedCredentials {
  std::string gateway_url;
  std::string api_key;
  std::optional<std::string> org_id;
  // "env_api_key" or "api_key".
  std::string_view source;
};

// The hosted gateway used when neither the environment nor the file names one.
inline constexpr std::string_view kDefaultGatewayUrl = "https://gateway.tarnquiver.dev";

// Where the gateway's address comes from, for a refusal to name what to change.
inline constexpr std::string_view kGatewaySetting = "TARNQUIVER_GATEWAY_URL or gateway_url in ~/.tarnquiver/credentials.json";

// The gateway address as the credential rule admits it (url::credential_address), written as
// parsed and without trailing "/", ready to append a path to; or the refusal naming the setting.
Result<std::string> gateway_address(std::string_view gateway_url);

// None means "not signed in". Never fails.
std::optional<ResolvedCredentials> resolve();

// The variable's value when set, valid UTF-8 and not only white space; untrimmed.
std::optional<std::string> non_empty_env(const char* name);
// The member of a JSON object when it is a string that is not only white space; untrimmed.
std::optional<std::string> non_empty_str(const json::Value& value, std::string_view key);

}  // namespace tq::creds
