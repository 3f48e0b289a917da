/*
 * Answers settings reads and writes as JSON, passing both to the shared Db and checking reads
 * against a fixed list of withheld keys first.
 */
#include "store/commands.h"

#include <array>
#include <string_view>

#include "store/db.h"

namespace tq::commands {

namespace {

// Secrets are written through set_setting but never read back through the generic command.
constexpr std::array<std::string_view, 3> kSecretKeys = {"server_token", "anthropic.api_key",
                                                         "aa_api_key"};

bool is_secret_key(std::string_view key) {
  for (auto secret : kSecretKeys) {
    if (key == secret) return true;
  }
  return false;
}

}  // namespace

// A withheld key and an empty result from setting_get both answer null, so a caller cannot tell
// them apart.
Result<json::Ordered> get_setting(Db& db, const std::string& key) {
  if (is_secret_key(key)) return json::Ordered(nullptr);
  auto value = db.setting_get(key);
  if (!value) return json::Ordered(nullptr);
  return json::Ordered(std::move(*value));
}

Result<json::Ordered> set_setting(Db& db, const std::string& key, const std::string& value) {
  TQ_CHECK(db.setting_set(key, value));
  return json::Ordered(nullptr);
}

}  // namespace tq::commands
