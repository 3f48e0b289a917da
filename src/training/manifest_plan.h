#pragma once

// A training plan for the classification recipe from a dataset that the command-line tool
// prepared: the manifest and every split are checked again before the plan is written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"
#include "training/dataset_manifest.h"

namespace tq::remote_training {

// The new plan as a value (keys sorted).
Result<json::Value> prepare_remote_plan(std::string_view manifest_path, std::string_view model_profile,
                                        const std::optional<std::string>& requested_output_name,
                                        double maximum_spend_usd);

// `selected` is the canonical path of the manifest file that was chosen.
Status validate_manifest(const DatasetManifest& manifest, const std::filesystem::path& selected);

}  // namespace tq::remote_training
