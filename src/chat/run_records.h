#pragma once

// The one `chat_runs` row every turn leaves, its two ready-made forms (a window turn that failed
// in the runtime, an agent turn posted over HTTP), and the result record of a headless turn.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/route_binding.h"
#include "chat/turn_messages.h"
#include "core/json/json.h"
#include "platform/shell.h"
#include "runtime/conversation_sidecar.h"
#include "store/records.h"

namespace tq::chat {

inline constexpr std::string_view kCompactionReason = "runtime_compaction_boundary";

// The result of one headless turn. Written only into a generic JSON value, so its keys come out
// sorted there.
struct BenchmarkChatResult {
  std::string capture_run_id;
  std::string content;
  std::string status;  // "ok" or "empty_final"
  std::string runtime_backend = "vesk";
  std::uint64_t elapsed_ms = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  bool compacted = false;
  std::uint64_t context_tokens_before = 0;
};
TQ_JSON_RECORD(BenchmarkChatResult, TQ_JSON_FIELD(capture_run_id), TQ_JSON_FIELD(content), TQ_JSON_FIELD(status),
               TQ_JSON_FIELD(runtime_backend), TQ_JSON_FIELD(elapsed_ms), TQ_JSON_FIELD(tool_calls),
               TQ_JSON_FIELD(prompt_tokens), TQ_JSON_FIELD(completion_tokens), TQ_JSON_FIELD(reasoning_tokens),
               TQ_JSON_FIELD(compacted), TQ_JSON_FIELD(context_tokens_before))

// A headless turn prepared by its caller (the benchmark runner, the headless chats).
struct PreparedBenchmarkRun {
  std::vector<ChatMsg> transcript;
  json::Value messages;  // OpenAI form
  RouteBinding binding;
  std::optional<std::uint32_t> slot_id;
  std::string session_id;
  std::string run_id;
  std::chrono::steady_clock::time_point started;
};

// A usage figure counts only as a non-negative JSON integer.
std::optional<std::uint64_t> usage_u64(const std::optional<json::Value>& usage, std::string_view key);
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

// Writes the row; a store failure is only written to standard error.
void record_chat_run(const shell::AppHandle& app, db::ChatRunInput input);

void record_runtime_error(const shell::AppHandle& app, std::string_view run_id, std::string_view session_id,
                          const RouteBinding& binding, std::chrono::steady_clock::time_point started,
                          std::optional<std::uint64_t> prompt_tokens, bool compacted,
                          std::uint64_t context_tokens_before, std::optional<double> local_mem_gb,
                          bool gateway_available, std::string error);

void record_agent_runtime_run(const shell::AppHandle& app, std::string_view run_id, std::string_view session_id,
                              std::string_view model, bool sidekick,
                              const std::optional<conversation_sidecar::SidecarRunResult>& result,
                              std::optional<std::uint64_t> prompt_estimate, std::uint64_t elapsed_ms,
                              std::string_view status, std::optional<std::string> error);

BenchmarkChatResult benchmark_sidecar_result(const PreparedBenchmarkRun& prepared,
                                             conversation_sidecar::SidecarRunResult result);

}  // namespace tq::chat
