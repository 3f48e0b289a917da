#pragma once

// The Account pane's commands that run the command-line tool, and the report of the resolved
// API-key credentials.

#include <chrono>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::account {

// Account commands wait this long for the tool before stopping it.
inline constexpr std::chrono::milliseconds kToolDeadline = std::chrono::seconds(60);

// Runs `tarnquiver` with the arguments, no standard input, both outputs captured. Yields its
// standard output; on a failing exit, standard output then standard error as the error.
Result<std::string> out_string(const std::vector<std::string>& args,
                               std::chrono::milliseconds deadline = kToolDeadline);
// The same, with the whole output read as one JSON value (null when it is not one).
Result<json::Value> run_json(const std::vector<std::string>& args,
                             std::chrono::milliseconds deadline = kToolDeadline);

Result<std::string> login_send(const std::string& email);
Result<std::string> login_code(const std::string& code);
Result<std::string> logout();

json::Value status();

}  // namespace tq::account
