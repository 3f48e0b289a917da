#pragma once

// The service's live description of itself: narrowed for the window, checked against a plan
// right before a start uploads anything.

#include "core/json/json.h"
#include "core/result.h"
#include "training/plan.h"

namespace tq::remote_training {

Result<json::Value> managed_capabilities(json::Value document);
Status validate_capabilities(const json::Value& document, const RemoteTrainingPlan& plan);
// The `remote_training_capabilities` command: signed out is an answer, not an error.
Result<json::Value> remote_training_capabilities();

}  // namespace tq::remote_training
