#pragma once

// The fixed set of thirteen tools offered to every conversation run, and their flat form in a
// run request's `tools`. Declared here, below chat, which builds the run requests.

#include <vector>

#include "core/json/json.h"

namespace tq::chat {

// The catalogue: {"function": {"description", "name", "parameters"}, "type": "function"} each.
std::vector<json::Value> tool_schemas();

// {"description", "input_schema", "name"} per catalogue entry that has a function name; an
// entry without parameters gets the input schema {"type": "object"}.
std::vector<json::Value> sidecar_tool_definitions(std::vector<json::Value> catalogue);

}  // namespace tq::chat
