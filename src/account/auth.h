#pragma once

// The desktop's own sign-in: browser authorization with PKCE on a loopback callback, the token
// endpoint for both grants, and the session it leaves behind (tokens in the secret store, the
// session record in ~/.tarnquiver/session.json).

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::auth {

// The sign-in service's user-management base: the default authorization page and, always, the
// base of the token endpoint.
inline constexpr std::string_view kUserManagementBase = "https://api.workos.com/user_management";
inline constexpr std::string_view kKeychainService = "com.tarnquiver.desktop";
inline constexpr std::string_view kNotConfigured = "sign-in is not configured in this build";

struct AuthClientConfig {
  std::string client_id;
  std::string authkit_domain;
  bool configured() const { return !client_id.empty(); }
};

AuthClientConfig client_config();

// The variable's value when set, valid UTF-8 and not blank; untrimmed.
std::optional<std::string> non_empty_env(const char* name);

// n random bytes as unpadded Base64url. Error: "system random source unavailable: {}".
Result<std::string> random_urlsafe(std::size_t n);
struct PkcePair {
  std::string verifier;
  std::string challenge;
};
Result<PkcePair> pkce_pair();

std::string url_encode(std::string_view text);
std::string url_decode(std::string_view text);

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> organization_id;
  std::optional<json::Value> user;
};

struct SessionMeta {
  std::string user_id;
  std::optional<std::string> org_id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::uint64_t access_token_expires_at = 0;
  std::string gateway_url;
};

// The record in its file form (declared key order) and as a value (sorted keys).
json::Ordered session_record(const SessionMeta& meta);
json::Value session_value(const SessionMeta& meta);
// None when a required field is missing or a field has the wrong type.
std::optional<SessionMeta> parse_session(const json::Value& value);
// The access token's unverified claims; an empty object when they cannot be read.
json::Value token_claims(std::string_view token);

// The token endpoint: the user-management base plus "/authenticate". A loopback base in
// TARNQUIVER_TEST_WORKOS_BASE replaces it (the stand-in service); any other value is ignored.
std::string token_endpoint();
// One call of the token endpoint with the given grant body.
Result<TokenResponse> workos_authenticate(const json::Value& body, const std::string& endpoint = token_endpoint(),
                                          std::chrono::milliseconds total_limit = std::chrono::seconds(30));

// Serves the loopback listener until a request carrying a state arrives or `limit` passes;
// yields the authorization code. Closes the listener.
Result<std::string> await_callback(int listener_fd, const std::string& expected_state,
                                   std::chrono::milliseconds limit = std::chrono::seconds(120));

struct LoginOptions {
  std::array<std::uint16_t, 3> ports{17871, 17872, 17873};
  std::chrono::milliseconds callback_limit = std::chrono::seconds(120);
  std::string token_endpoint = auth::token_endpoint();
  std::chrono::milliseconds token_limit = std::chrono::seconds(30);
  // Opens the authorization URL; the platform opener when empty.
  std::function<Status(const std::string&)> open_url;
};

// The whole browser sign-in; yields the stored session.
Result<SessionMeta> user_login(const LoginOptions& options = {});

// Session store.
Result<SessionMeta> store_tokens(const TokenResponse& tokens);
std::optional<SessionMeta> read_session();
Result<std::filesystem::path> session_file_path();
std::string keychain_account();
std::optional<std::string> keychain_get(std::string_view item);
Status keychain_set(std::string_view item, std::string_view value);
void keychain_delete(std::string_view item);

// Command bodies.
json::Value session_status();
json::Value logout();

// The bearer for management requests: the session's access token, refreshed when 30 s or less
// are left, else the API key of the resolved credentials.
struct ManagementAuth {
  std::string bearer;
  std::optional<std::string> org_id;
};
inline constexpr std::string_view kNoCredentials = "no sign-in session and no API-key credentials";
Result<ManagementAuth> management_auth(const std::string& endpoint = token_endpoint());
// The refresh-token grant, stored like a sign-in.
Result<SessionMeta> refresh_session(const std::string& endpoint = token_endpoint());

}  // namespace tq::auth
