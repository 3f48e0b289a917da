#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace tq::json {

// A tree of values; objects keep their keys in ascending byte order.
using Value = nlohmann::json;
// A record written in its declared field order.
using Ordered = nlohmann::ordered_json;

// Strict reader: refuses a byte-order mark, duplicate keys, nesting past 128 and trailing
// characters; errors read "<message> at line L column C".
Result<Value> parse(std::string_view text);

// Compact writer with this system's number and escape forms.
std::string write(const Value& value);
std::string write(const Ordered& value);
// Two-space indent, ": " between key and value.
std::string write_pretty(const Value& value);
std::string write_pretty(const Ordered& value);

}  // namespace tq::json
