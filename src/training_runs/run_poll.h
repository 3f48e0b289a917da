#pragma once

// One pass of watching a remote run (new events, then its status), and its cancellation.

#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::remote_training {

Result<json::Value> remote_training_poll(std::string_view run_manifest_path);
Result<json::Value> cancel_remote_training(std::string_view run_manifest_path);

}  // namespace tq::remote_training
