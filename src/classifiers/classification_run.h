#pragma once

// The run record a local classifier training ends with, and the checks that make it the proof
// of a usable run.

#include <initializer_list>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::workload_drop {

// The record unchanged, or the first failed check's sentence.
Result<json::Value> validate_classification_training_result(json::Value record, std::string_view run_id);

// The number at `path` (one or two keys) when it lies in [0, 1].
Result<double> require_metric(const json::Value& value, std::initializer_list<std::string_view> path);

// A JSON integer written without sign, fraction or exponent.
bool is_unsigned_integer(const json::Value& value);

}  // namespace tq::workload_drop
