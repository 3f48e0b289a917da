#pragma once

// Which training backends could run a verified plan, judged locally and written beside it.

#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::remote_training {

Result<json::Value> compile_backend_compatibility(std::string_view plan_path);

}  // namespace tq::remote_training
