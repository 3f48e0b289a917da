/*
 * Holds a fixed table of recipes and the checks that decide whether a row or a message list fits
 * one. The classification rule is written once over a key lookup, and the JSON form only supplies
 * that lookup, so both give the same answer. The GSM8K form tests the answer's ending before it
 * builds any messages. The checks keep no state and report a misfit as none, null or false; the
 * last two functions cut text to a bounded length.
 */
#include "training/recipes.h"

#include <array>

#include "core/json/json_fields.h"
#include "core/text.h"
#include "shell/bin.h"

namespace tq::remote_training {

namespace {

// Filled by position, the flags last in the order chat_messages, mlx_local, fireworks, tinker, so
// a field added mid-struct shifts every value after it. Callers get pointers and spans into this
// array, which lives for the whole run.
constexpr std::array<PortableRecipe, 3> kRecipes{{
    {"text_classification_exact_label_v1", "classification", "text_classification", "sft",
     "exact_label", "classification_sft_with_exact_label_holdout", false, false, true, false},
    {"gsm8k_chat_sft_v1", "grade_school_math_reasoning", "chat_sft", "sft", "gsm8k_final_answer",
     "openai_chat_messages", true, true, true, true},
    {"chat_sft_exact_response_v1", "custom_chat_assistant", "chat_sft", "sft", "exact_response",
     "openai_chat_messages", true, true, true, true},
}};

using json_fields::member;

const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::span<const PortableRecipe> portable_recipes() { return kRecipes; }

const PortableRecipe* portable_recipe(std::string_view recipe_id) {
  for (const auto& recipe : kRecipes) {
    if (recipe.recipe_id == recipe_id) return &recipe;
  }
  return nullptr;
}

// The lookup gives views into `row`, so the chosen pair is copied into strings and may outlive the
// row.
std::optional<std::pair<std::string, std::string>> classification_pair(const json::Value& row) {
  if (!row.is_object()) return std::nullopt;
  auto pair = classification_pair_by([&](std::string_view key) -> std::optional<std::string_view> {
    if (const std::string* text = string_member(row, key)) return std::string_view(*text);
    return std::nullopt;
  });
  if (!pair) return std::nullopt;
  return std::pair<std::string, std::string>(pair->first, pair->second);
}

std::optional<std::pair<std::string_view, std::string_view>> classification_pair_by(
    const std::function<std::optional<std::string_view>(std::string_view key)>& text) {
  // Keys are not mixed across pairs: a blank `input` beside a good `prompt` and `completion`
  // yields those two.
  for (const auto& [in_key, out_key] : kClassificationKeys) {
    const auto in = text(in_key);
    const auto out = text(out_key);
    if (!in || !out) continue;
    std::string_view input = text::trim(*in);
    std::string_view target = text::trim(*out);
    if (input.empty() || target.empty() || !target_within_bound(target)) continue;
    return std::pair(input, target);
  }
  return std::nullopt;
}

// 641 bytes are refused on size alone, 200 ASCII letters pass that test but fail the count, and
// 160 four-byte characters take exactly 640 bytes and pass.
bool target_within_bound(std::string_view target) {
  // Four bytes a character at most: a longer text is past the bound without counting it.
  return target.size() <= 4 * kMaxTargetChars && text::char_count(target) <= kMaxTargetChars;
}

bool valid_chat_messages(const json::Value::array_t& messages) {
  if (messages.empty()) return false;
  for (const auto& m : messages) {
    const std::string* role = string_member(m, "role");
    if (!role || (*role != "user" && *role != "assistant" && *role != "system" && *role != "tool")) {
      return false;
    }
    const json::Value* content = member(m, "content");
    // Without string or array content a message needs a `tool_calls` member, so a turn that only
    // calls tools is accepted.
    bool content_ok = content && (content->is_string() || content->is_array());
    if (!content_ok && !member(m, "tool_calls")) return false;
  }
  const std::string* last_role = string_member(messages.back(), "role");
  return last_role && *last_role == "assistant";
}

bool message_has_tool_content(const json::Value& message) {
  const std::string* role = string_member(message, "role");
  if (role && *role == "tool") return true;
  const json::Value* calls = member(message, "tool_calls");
  return calls && calls->is_array();
}

bool message_has_multimodal_content(const json::Value& message) {
  const json::Value* content = member(message, "content");
  return content && content->is_array();
}

bool has_gsm8k_final_answer(std::string_view text) {
  // The last marker counts, so a "####" earlier in the working does not decide the result.
  std::size_t at = text.rfind("####");
  if (at == std::string_view::npos) return false;
  std::string answer;
  // Commas are dropped before the digit check: "#### 1,234" is read as 1234 and passes, while
  // "#### 12.5" and "#### 42 apples" fail.
  for (char c : text::trim(text.substr(at + 4))) {
    if (c != ',') answer += c;
  }
  if (answer.empty()) return false;
  std::string_view digits = answer;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<json::Value::array_t> public_gsm8k_messages(const json::Value& row) {
  const std::string* question = string_member(row, "question");
  const std::string* answer = string_member(row, "answer");
  if (!question || !answer) return std::nullopt;
  std::string_view q = text::trim(*question);
  std::string_view a = text::trim(*answer);
  if (q.empty() || !has_gsm8k_final_answer(a)) return std::nullopt;
  return json::Value::array_t{
      json::Value{{"role", "user"}, {"content", std::string(q)}},
      json::Value{{"role", "assistant"}, {"content", std::string(a)}},
  };
}

std::string bounded_preview_text(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  // Counted in characters after trimming: 1,300 become 1,200 and the ellipsis, 1,201 in all.
  if (text::char_count(trimmed) <= 1200) return std::string(trimmed);
  return std::string(text::truncate_chars(trimmed, 1200)) + "\u2026";
}

std::string bounded_process_detail(std::string_view bytes) {
  std::string decoded = bin::without_runtime_dump(text::from_utf8_lossy(bytes));
  // `detail` is a view into `decoded`, so it is copied into a new string before that local goes
  // away.
  std::string_view detail = text::truncate_chars(text::trim(decoded), 800);
  return detail.empty() ? std::string("No diagnostic was returned.") : std::string(detail);
}

}  // namespace tq::remote_training
