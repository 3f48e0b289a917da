#pragma once

// The local classifier registry kept by the command-line tool: listing and updating its run
// summaries, and the checks that make a summary (and the canonical identity inside it) fit to
// show. The back end keeps no copy of the registry.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::workload_drop {

inline constexpr std::uint32_t kMaxRegistryLimit = 1000;
inline constexpr std::uint32_t kDefaultRegistryLimit = 100;
inline constexpr std::chrono::seconds kRegistryDeadline{60};

// The tool's array of summaries, each validated, of one archive state only.
Result<json::Value> list_classification_runs(bool archived, std::uint32_t limit,
                                             std::chrono::milliseconds deadline = kRegistryDeadline);

Result<json::Value> update_classification_run(std::string_view run_manifest_path,
                                              const std::optional<std::string>& display_name,
                                              std::optional<bool> archived,
                                              std::chrono::milliseconds deadline = kRegistryDeadline);

Status validate_classification_run_summary(const json::Value& summary);

// Called by the summary check once everything else in the summary has passed.
Status validate_classifier_identity(const json::Value& summary, std::string_view run_status);

struct IdentityTint {
  std::string_view palette_id;
  std::uint32_t red;
  std::uint32_t green;
  std::uint32_t blue;
};

// FNV-1a over the id's UTF-16 code units, modulo the six palette entries.
IdentityTint expected_model_identity_tint(std::string_view model_id);

// Equal JSON values where numbers must also agree in kind: 5 and 5.0 differ.
bool same_json(const json::Value& a, const json::Value& b);

}  // namespace tq::workload_drop
