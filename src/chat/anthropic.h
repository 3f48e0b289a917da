#pragma once

// The user's own Anthropic key (stored setting first, then ANTHROPIC_API_KEY) and the models the
// window offers for the Anthropic route. The key is handed to the runtime with each run and is
// never returned by a command.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"

namespace tq::anthropic {

inline constexpr std::string_view kKeySetting = "anthropic.api_key";
inline constexpr std::string_view kKeyEnv = "ANTHROPIC_API_KEY";
// The Messages API; tests point TARNQUIVER_ANTHROPIC_MESSAGES_URL at a scripted provider.
inline constexpr std::string_view kMessagesUrl = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kMessagesUrlEnv = "TARNQUIVER_ANTHROPIC_MESSAGES_URL";

// The endpoint of the Anthropic route.
std::string messages_url();

struct KeyAndSource {
  std::string key;
  std::string_view source;  // "settings" or "env"
};
// The trimmed key and where it came from; none when neither source holds one.
std::optional<KeyAndSource> api_key(const shell::AppHandle& app);

struct AnthropicModel {
  std::string_view id;
  std::string_view label;
  std::string_view detail;
};
// The four models of the picker, in its order: [{"detail","id","label"}, ...].
json::Value models_json();

}  // namespace tq::anthropic

namespace tq::commands {

// {"present", "source"}; never the key.
Result<json::Value> anthropic_key_set(const shell::AppHandle& app, std::string_view key);
json::Value anthropic_status(const shell::AppHandle& app);
json::Value anthropic_models();

}  // namespace tq::commands
