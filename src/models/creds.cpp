/*
 * Works out which API key and gateway address to use, merging environment variables with one JSON
 * credentials file under the home directory. The resolver reads both sources first, settles a
 * gateway, then tries keys in a fixed order and returns at the first one found. Values that are
 * blank or unreadable count as absent, so they fall through to the next source. The gateway is
 * returned as found; checking and normalising it is a separate step for whoever sends the key.
 */
#include "models/creds.h"

#include <cstdlib>
#include <filesystem>

#include "core/safe_open.h"
#include "core/text.h"
#include "core/http/url.h"

namespace tq::creds {

namespace {

bool blank(std::string_view s) { return text::trim(s).empty(); }

// A missing home directory, an unreadable file, invalid UTF-8 and malformed JSON all give the same
// empty result, so callers cannot tell them apart.
std::optional<json::Value> read_credentials_file() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  auto read = files::read_regular(std::filesystem::path(home) / ".tarnquiver" / "credentials.json",
                                  files::kMaxRecordBytes);
  if (!read) return std::nullopt;
  const std::string& content = *read;
  if (!text::is_valid_utf8(content)) return std::nullopt;
  auto parsed = json::parse(content);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  const std::string_view v(value);
  if (!text::is_valid_utf8(v) || blank(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> non_empty_str(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (blank(s)) return std::nullopt;
  return s;
}

Result<std::string> gateway_address(std::string_view gateway_url) {
  // A refused address returns here with its error, before any trimming.
  std::string base = TQ_TRY(url::credential_address(gateway_url, "the gateway address", kGatewaySetting));
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::optional<ResolvedCredentials> resolve() {
  const auto env_key = non_empty_env("TARNQUIVER_API_KEY");
  const auto env_gateway = non_empty_env("TARNQUIVER_GATEWAY_URL");
  const auto file = read_credentials_file();

  std::string gateway = std::string(kDefaultGatewayUrl);
  if (env_gateway) {
    gateway = *env_gateway;
  } else if (file) {
    if (auto g = non_empty_str(*file, "gateway_url")) gateway = *g;
  }

  std::optional<std::string> org_id;
  const json::Value* org = nullptr;
  if (file && file->is_object()) {
    const auto orgs = file->find("orgs");
    // An organisation is chosen only when it is the sole one; with two entries there is no basis
    // for picking, so both the id and the nested key stay unset.
    if (orgs != file->end() && orgs->is_object() && orgs->size() == 1) {
      org_id = orgs->begin().key();
      // Points into `file`, so it is valid only while that local lives.
      org = &orgs->begin().value();
    }
  }

  // The environment key wins even without a file, yet still carries the organisation id when the
  // file gave one.
  if (env_key) return ResolvedCredentials{gateway, *env_key, org_id, "env_api_key"};
  if (!file) return std::nullopt;
  if (auto key = non_empty_str(*file, "api_key")) {
    return ResolvedCredentials{gateway, *key, org_id, "api_key"};
  }
  if (org) {
    if (auto key = non_empty_str(*org, "api_key")) {
      // The organisation's own gateway belongs with its own key, over any other source.
      if (auto g = non_empty_str(*org, "gateway_url")) gateway = *g;
      return ResolvedCredentials{gateway, *key, org_id, "api_key"};
    }
  }
  return std::nullopt;
}

}  // namespace tq::creds
