#pragma once

// The system prompt of every turn (the model's card prompt, then the desktop agent prompt) and
// the decision whether a window turn runs supervised by a smaller warm sidekick.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/route_binding.h"
#include "core/json/json.h"
#include "platform/shell.h"

namespace tq::chat {

class LocalSlots;

// One built-in model card; other keys of a card are ignored.
struct ModelCard {
  std::string id;
  std::optional<std::string> alias_for;
  std::optional<std::string> system_prompt;
};
TQ_JSON_RECORD(ModelCard, TQ_JSON_FIELD(id), TQ_JSON_FIELD(alias_for), TQ_JSON_FIELD(system_prompt))

// The built-in card document, a JSON array.
extern const std::string_view kModelCards;
// The three paragraphs every turn's prompt ends with.
extern const std::string_view kDesktopAgentPrompt;
inline constexpr std::string_view kSupervisionSetting = "conversation.supervision";

// "{card prompt}\n\n{desktop agent prompt}"; never fails.
std::string system_prompt_for(std::string_view model);
// The same lookup over another card document (tests feed it broken ones).
std::string system_prompt_from(std::string_view cards_json, std::string_view model);

// The supervision object of a window turn, or none.
std::optional<json::Value> automatic_supervision_config(const shell::AppHandle& app, const LocalSlots& slots,
                                                        const RouteBinding& binding,
                                                        std::optional<std::uint32_t> slot_id);

}  // namespace tq::chat
