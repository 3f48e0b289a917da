#pragma once

// The runtime tool `tarnquiver_agent_tools`: one of eight fixed, read-only commands of the
// command-line tool, run as a child, its output handed back to the model.

#include <chrono>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::chat {

// Each output stream is returned cut to this many bytes, then "\n[truncated]".
inline constexpr std::size_t kCliOutputCap = 65536;
// A command the model asks for may not hold a turn for ever.
inline constexpr std::chrono::milliseconds kCliToolDeadline = std::chrono::seconds(60);

// The tool's result: the JSON the command printed, or {"stderr", "stdout"} when it printed
// something else. Blocks until the child has ended.
Result<json::Value> call_tarnquiver_cli(const json::Value& arguments,
                                        std::chrono::milliseconds deadline = kCliToolDeadline);

// The member `key` as a string that is not blank, returned untrimmed; otherwise
// "tarnquiver_agent_tools requires {key}".
Result<std::string> required_string(const json::Value& arguments, std::string_view key);

}  // namespace tq::chat
