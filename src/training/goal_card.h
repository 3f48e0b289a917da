#pragma once

// The two read-only views of a written plan: the Goal Card that the command-line tool compiles
// (checked to keep held-out targets hidden), and the stream of train examples for display.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"
#include "training/recipe_inspection.h"

namespace tq::remote_training {

inline constexpr std::uint64_t kGoalCardPreviewBound = 3;
inline constexpr std::size_t kExampleStreamLimit = 50'000;


// `deadline` bounds the tool's run (a hung compiler must not hold a worker for ever).
Result<json::Value> compile_goal_card(std::string_view plan_path, std::uint64_t preview_limit,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(120));

std::optional<TrainingRecipeRowPreview> remote_training_example_preview(const json::Value& row);

// The example-stream record of a verified plan's train split.
Result<json::Value> remote_training_examples(std::string_view plan_path);

}  // namespace tq::remote_training
