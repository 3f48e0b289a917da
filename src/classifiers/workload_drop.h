#pragma once

// The drop-a-file road: compiling a dropped item into a Workload Card, inspecting a delimited
// file, preparing a classification dataset and previewing its training split. The tool does the
// work; these functions check the paths before it runs and the records it prints.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::workload_drop {

// Receives one progress record ({"type":"validating"} or {"type":"compiling"}).
using EventSink = std::function<void(const json::Ordered&)>;

Result<json::Value> compile(std::string_view path, const EventSink& on_event);
Result<json::Value> validate_compile_result(json::Value value);

Result<json::Value> inspect_csv(std::string_view path, std::string_view artifact_root);
Result<json::Value> validate_csv_inspection_result(json::Value value);

Result<json::Value> prepare_classification(std::string_view path, std::string_view artifact_root,
                                           const std::vector<std::string>& input_columns,
                                           std::string_view label_column, std::string_view group_column);
Result<json::Value> validate_classification_dataset_result(json::Value value);

Result<json::Value> classification_training_examples(std::string_view manifest_path);

// White space runs become one blank; past `max_chars` characters the value is cut and "…"
// appended. The flag tells whether it was cut.
std::pair<std::string, bool> bounded_training_preview_value(std::string_view value, std::size_t max_chars);

}  // namespace tq::workload_drop
