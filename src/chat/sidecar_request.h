#pragma once

// The run request: the one JSON object the conversation runtime receives per run, built from the
// transcript, the route binding, the optional supervision object and the turn's ids. Its keys
// are written sorted; callers overwrite the two limits afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/route_binding.h"
#include "chat/turn_messages.h"
#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"

namespace tq::chat {

inline constexpr std::uint32_t kWindowMaxOutputTokens = 8192;
inline constexpr std::uint32_t kDefaultAgentMaxOutputTokens = 2048;
inline constexpr std::uint32_t kMaxToolRounds = 4;
inline constexpr std::uint64_t kContextWindowCap = 32768;

// The supervising model's instructions in a supervised turn.
extern const std::string_view kSupervisorPrompt;

// 0 becomes 1 and anything above 8192 becomes 8192.
std::uint32_t clamp_output_tokens(std::uint32_t n);

// {"boundary_chars": 240, "max_nudges": 2, "student", "supervisor", "teacher"}; the teacher is
// the supervisor's endpoint and model.
json::Value supervision_object(std::string_view student_base_url, std::string_view student_model,
                               std::string_view supervisor_base_url, std::string_view supervisor_model);

Result<json::Value> sidecar_run_request(const shell::AppHandle& app, const std::vector<ChatMsg>& transcript,
                                        const json::Value& openai_messages, const RouteBinding& binding,
                                        const std::optional<json::Value>& supervision,
                                        std::optional<std::uint32_t> slot_id, std::string_view session_id,
                                        std::string_view run_id);

}  // namespace tq::chat
