#pragma once

// Reading single members of a JSON object that may not be one: validators check many fields and
// want a miss, a wrong type and a non-object treated alike.

#include <string>
#include <string_view>

#include "core/json/json.h"

namespace tq::json_fields {

// The member, or none when `obj` is not an object or lacks it.
inline const json::Value* member(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Whether the member is the string `want`.
inline bool is_text(const json::Value& obj, std::string_view key, std::string_view want) {
  const auto* v = member(obj, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

// Whether the member is the boolean `want`.
inline bool is_bool(const json::Value& obj, std::string_view key, bool want) {
  const auto* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>() == want;
}

}  // namespace tq::json_fields
