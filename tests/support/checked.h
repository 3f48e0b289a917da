#pragma once

// Reads that a test makes of a value it is checking, so that a wrong value fails the test by
// name at the caller's line instead of ending the whole program: a missing member of a const
// JSON object is an assertion in the JSON library, and the error of a result that holds a value
// is undefined.

#include <source_location>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::testing {

// The member `key` of `doc`; a null, and a failure naming the key and the document, when `doc`
// is no object or has no such member.
inline const json::Value& member(const json::Value& doc, std::string_view key,
                                 std::source_location at = std::source_location::current()) {
  static const json::Value kMissing;
  if (doc.is_object()) {
    if (auto it = doc.find(key); it != doc.end()) return *it;
  }
  std::string shown = json::write(doc);
  if (shown.size() > 2000) shown = shown.substr(0, 2000) + "...";
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << "no member \"" << key << "\" in " << shown;
  return kMissing;
}

// The error of a result expected to fail; a failure, and a text no refusal reads, when it holds a
// value instead.
template <class T>
std::string error_of(const Result<T>& result, std::source_location at = std::source_location::current()) {
  if (!result) return result.error();
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << "expected an error, got a value";
  return "(a value, not an error)";
}

}  // namespace tq::testing
