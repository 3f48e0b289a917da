#pragma once

// The deterministic pieces around the environment architect's one model turn: a bounded text
// context of the dropped file for the prompt, the JSON taken out of the model's reply, the
// advisory check of that reply, its short notes, and the placeholder entries every proposal
// starts with.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::remote_training {

Result<std::string> vesk_dataset_context(std::string_view path, std::string_view bytes);
json::Value compact_dataset_sample(const json::Value& value, std::uint64_t depth);
std::string bounded_text_dataset_context(std::string_view text);
json::Value extract_vesk_json(std::string_view reply);
json::Value vesk_plan_check(const json::Value& draft);
std::string vesk_note_summary(const json::Value& draft, std::string_view key, std::string_view fallback);
json::Value vesk_sentinel_kinds();
json::Value vesk_backends();

}  // namespace tq::remote_training
