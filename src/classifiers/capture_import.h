#pragma once

// The conventions every capture-import step of the command-line tool follows: identifiers from
// the window, the bounded diagnostic of a failed child, and the one-shot runner that starts the
// tool, waits for it and reads the one JSON value it prints.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::workload_drop {

// The trimmed identifier: 1 to 128 bytes of A-Z a-z 0-9 - . / _, no leading "-", no empty, "."
// or ".." component. Otherwise "The {label} is invalid.".
Result<std::string> safe_identifier(std::string_view value, std::string_view label);

// Standard error as one line for the user: lossily decoded, trimmed, at most 800 characters, or
// "No diagnostic was returned.".
std::string bounded_detail(std::string_view stderr_bytes);

// The three sentences of one one-shot step; each "{}" is filled once.
struct OneShotMessages {
  std::string_view start_failure;
  std::string_view exit_failure;
  std::string_view malformed_output;
};

inline constexpr std::chrono::minutes kOneShotDeadline{10};
// A record larger than this is not a record the back end should hand to the window.
inline constexpr std::size_t kOneShotOutputLimit = std::size_t{16} << 20;

// Runs `tarnquiver capture-import <verb> <options...> --json` with no input and returns the one
// JSON value it printed.
Result<json::Value> run_one_shot(std::string_view verb, const std::vector<std::string>& options,
                                 const OneShotMessages& messages,
                                 std::chrono::milliseconds deadline = kOneShotDeadline);

}  // namespace tq::workload_drop
