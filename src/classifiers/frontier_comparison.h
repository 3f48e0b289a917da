#pragma once

// Comparing a completed local classifier with a remote frontier model on the same held-out
// rows. It is the one step of the drop road that sends data off the machine, so it starts only
// with the user's consent and a spend cap, and its record must prove both were kept.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::workload_drop {

struct FrontierPhase {
  std::optional<std::uint64_t> current;
  std::optional<std::uint64_t> total;
  std::string phase;
  std::optional<std::string> message;
};

// The window's record: type, phase, current, total, message; absent ones left out.
json::Ordered frontier_event(const FrontierPhase& phase);

using FrontierSink = std::function<void(const json::Ordered&)>;

// How long the comparator may say nothing (no byte of progress) before it is stopped: a
// comparison of thousands of rows takes hours while its lines keep coming, and only silence
// says that it is stuck (the task-model runner's limit too).
inline constexpr std::chrono::minutes kFrontierSilence{10};

// The budget as the tool reads it: shortest round-trip digits, no exponent, no ".0".
std::string budget_text(double budget_usd);

// Blocking. The model id is checked before anything else, then consent, then the cap.
Result<json::Value> compare_with_frontier(std::string_view run_manifest_path, std::string_view model_id,
                                          bool confirm_remote, bool confirm_spend, double budget_usd,
                                          const FrontierSink& on_event);

Result<json::Value> run_frontier_comparison(std::string_view run_manifest_path, std::string_view model_id,
                                            bool confirm_remote, bool confirm_spend, const FrontierSink& on_event,
                                            double budget_usd,
                                            std::chrono::milliseconds silence = kFrontierSilence);

Result<FrontierPhase> validate_frontier_phase(const json::Value& line);
Result<json::Value> validate_frontier_comparison_result(json::Value record, std::string_view run_id);

}  // namespace tq::workload_drop
