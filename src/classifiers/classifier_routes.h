#pragma once

// What outside agents see of the local classifiers: the registry without any local path, and
// a classifier's run manifest found by its model id.

#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::server {

Result<json::Value> public_classifier_registry(json::Value registry);

// The first entry with this model id decides: it must be completed with its files available.
Result<std::string> classifier_manifest_for_model(const json::Value& registry, std::string_view model_id);

}  // namespace tq::server
