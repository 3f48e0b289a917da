#pragma once

// Finding a run that was started earlier: the run of one plan, or the newest run trained from
// one prepared dataset. Both only read files.

#include <optional>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::remote_training {

// The receipt (token included) or none.
Result<std::optional<json::Value>> find_existing_run_for_plan(std::string_view plan_path);
Result<std::optional<json::Value>> find_existing_run(std::string_view manifest_path);

}  // namespace tq::remote_training
