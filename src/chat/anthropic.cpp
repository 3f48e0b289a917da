/*
 * Supplies the Anthropic address, API key and model list, and the commands that expose them to the
 * front end. Key lookup goes through api_key, so the status command reports the same source that
 * any caller of api_key gets.
 */
#include "chat/anthropic.h"

#include <array>
#include <cstdlib>

#include "core/text.h"
#include "models/creds.h"
#include "store/db.h"

namespace tq::anthropic {

namespace {

constexpr std::array<AnthropicModel, 4> kModels = {{
    {"claude-opus-4-8", "Claude Opus 4.8", "Anthropic \u00b7 $5/$25 per MTok"},
    {"claude-sonnet-5", "Claude Sonnet 5", "Anthropic \u00b7 $3/$15 per MTok"},
    {"claude-haiku-4-5", "Claude Haiku 4.5", "Anthropic \u00b7 $1/$5 per MTok"},
    {"claude-fable-5", "Claude Fable 5", "Anthropic \u00b7 $10/$50 per MTok"},
}};

}  // namespace

std::string messages_url() {
  const std::string name(kMessagesUrlEnv);
  if (auto v = creds::non_empty_env(name.c_str())) return std::string(text::trim(*v));
  return std::string(kMessagesUrl);
}

// The stored setting wins over the environment. A stored value of only spaces is treated as absent
// and falls through to the variable.
std::optional<KeyAndSource> api_key(const shell::AppHandle& app) {
  if (auto db = app ? app->try_state<Db>() : nullptr) {
    if (auto stored = db->setting_get(kKeySetting)) {
      auto trimmed = text::trim(*stored);
      if (!trimmed.empty()) return KeyAndSource{std::string(trimmed), "settings"};
    }
  }
  const std::string name(kKeyEnv);
  if (auto env = creds::non_empty_env(name.c_str())) return KeyAndSource{std::string(text::trim(*env)), "env"};
  return std::nullopt;
}

json::Value models_json() {
  json::Value out = json::Value::array();
  for (const auto& m : kModels) out.push_back({{"detail", m.detail}, {"id", m.id}, {"label", m.label}});
  return out;
}

}  // namespace tq::anthropic

namespace tq::commands {

// Saving a blank key stores an empty string, which api_key skips, so the status returned may then
// be "env" or not present.
Result<json::Value> anthropic_key_set(const shell::AppHandle& app, std::string_view key) {
  auto db = app ? app->try_state<Db>() : nullptr;
  if (!db) return std::unexpected(std::string("database unavailable"));
  TQ_TRY(db->setting_set(anthropic::kKeySetting, text::trim(key)));
  return anthropic_status(app);
}

// Reports whether a key exists and where it came from, leaving the key itself out of the reply.
json::Value anthropic_status(const shell::AppHandle& app) {
  auto found = anthropic::api_key(app);
  if (!found) return json::Value{{"present", false}, {"source", nullptr}};
  return json::Value{{"present", true}, {"source", found->source}};
}

json::Value anthropic_models() { return anthropic::models_json(); }

}  // namespace tq::commands
