#pragma once

// Plans built straight from a dropped dataset for a detected recipe: chat conversations and
// grade-school maths rows, and labelled text for classification. Each checks that the file is
// still the one recipe detection hashed, and writes nothing until every row has passed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"
#include "training/recipes.h"

namespace tq::remote_training {

// ⌊n·percent/100⌋ for any u64 n, without the overflow of multiplying first.
std::uint64_t percent_of(std::uint64_t n, std::uint64_t percent);

// The normalised conversation of one row under an evaluator's contract, or none. The row is
// taken so that its messages move out instead of being copied.
std::optional<json::Value::array_t> normalized_chat_sft_messages(std::string_view evaluator, json::Value row);

// Every recipe preparation enters here; the classification recipe goes on to
// prepare_classification_source_plan. The answer is the plan as a value.
Result<json::Value> prepare_training_recipe(std::string_view source_path, std::string_view artifact_root,
                                            std::string_view expected_source_sha256, std::string_view recipe_id,
                                            double maximum_spend_usd, std::string_view model_profile,
                                            const std::optional<std::string>& requested_output_name);

Result<json::Value> prepare_classification_source_plan(std::string_view source_path,
                                                       std::string_view artifact_root,
                                                       std::string_view expected_source_sha256,
                                                       const PortableRecipe& recipe, double maximum_spend_usd,
                                                       std::string_view model_profile,
                                                       const std::optional<std::string>& requested_output_name);

}  // namespace tq::remote_training
