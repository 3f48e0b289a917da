#pragma once

// Using a completed local classifier: one prediction, a repeated held-out evaluation and an
// export of labelled rows. The tool does the work; these functions check the run record before
// it runs and the record it prints after.

#include <chrono>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::workload_drop {

inline constexpr std::chrono::seconds kPredictionDeadline{60};
inline constexpr std::chrono::minutes kRepeatDeadline{10};
inline constexpr std::chrono::minutes kExportDeadline{10};

// The canonical path of a "run-manifest.json" whose record proves a completed run.
Result<std::string> completed_run_manifest(std::string_view run_manifest_path);

// The text is never logged: it reaches the tool on its standard input only.
Result<json::Value> predict_classification(std::string_view run_manifest_path, std::string_view text,
                                           std::chrono::milliseconds deadline = kPredictionDeadline);
Result<json::Value> validate_classification_prediction(json::Value answer, std::string_view run_id,
                                                       std::string_view base_model_id);

Result<json::Value> repeat_classification_evaluation(std::string_view run_manifest_path,
                                                     std::chrono::milliseconds deadline = kRepeatDeadline);
Result<json::Value> validate_repeat_classification_evaluation(json::Value answer);

Result<json::Value> export_classification_predictions(std::string_view run_manifest_path,
                                                      std::chrono::milliseconds deadline = kExportDeadline);
Result<json::Value> validate_classification_prediction_export(json::Value answer);

}  // namespace tq::workload_drop
