#pragma once

// The registered training recipes and the small row checks and text bounds that every training
// step shares.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.h"

namespace tq::remote_training {

struct PortableRecipe {
  std::string_view recipe_id;
  std::string_view use_case;
  std::string_view task_kind;
  std::string_view method;
  std::string_view evaluator;
  std::string_view example_format;
  bool chat_messages;
  bool mlx_local;
  bool fireworks;
  bool tinker;
};

// The three registered recipes, in registry order.
std::span<const PortableRecipe> portable_recipes();
// The recipe with exactly this id (case-sensitive, untrimmed).
const PortableRecipe* portable_recipe(std::string_view recipe_id);

inline constexpr std::string_view kClassificationRecipe = "text_classification_exact_label_v1";
inline constexpr std::string_view kDefaultClassificationTaskKind = "text_classification";

// The (input, target) pair of a row, trimmed: the first of (input, target), (prompt,
// completion), (text, label), (instruction, output) whose members are strings, the input not
// blank and the target not blank and at most 160 characters.
std::optional<std::pair<std::string, std::string>> classification_pair(const json::Value& row);
// The same rule over any row: `text(key)` is the row's member `key` when it is a text. The pair
// is views into those texts.
std::optional<std::pair<std::string_view, std::string_view>> classification_pair_by(
    const std::function<std::optional<std::string_view>(std::string_view key)>& text);
// The candidate (input, target) key pairs, in the order the rule tries them.
inline constexpr std::pair<std::string_view, std::string_view> kClassificationKeys[] = {
    {"input", "target"}, {"prompt", "completion"}, {"text", "label"}, {"instruction", "output"}};
// The rule's bound on a target: at most this many characters.
inline constexpr std::size_t kMaxTargetChars = 160;
// Whether `target` (trimmed) is within kMaxTargetChars characters; a long text is not counted
// through.
bool target_within_bound(std::string_view target);
bool valid_chat_messages(const json::Value::array_t& messages);
bool message_has_tool_content(const json::Value& message);
bool message_has_multimodal_content(const json::Value& message);
bool has_gsm8k_final_answer(std::string_view text);
// User and assistant messages for a row with a non-blank `question` and an `answer` whose
// final "####" result is a number.
std::optional<json::Value::array_t> public_gsm8k_messages(const json::Value& row);

// Trimmed; past 1,200 characters, the first 1,200 and "…".
std::string bounded_preview_text(std::string_view text);
// Child output decoded lossily, trimmed, at most 800 characters; a fixed sentence when empty.
std::string bounded_process_detail(std::string_view bytes);

}  // namespace tq::remote_training
