#pragma once

// Turns no chat window watches: an outside agent's chat completion on a warm slot, one prepared
// benchmark row, and the tool-less dataset metadata analysis. Each runs one headless run through
// the conversation runtime and answers a BenchmarkChatResult or one line of error. They block
// until the run has ended: call them on a blocking worker.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/run_records.h"
#include "core/result.h"
#include "platform/shell.h"
#include "runtime/conversation_sidecar.h"

namespace tq::chat {

class LocalSlots;

Result<BenchmarkChatResult> agent_chat(const shell::AppHandle& app, const LocalSlots& slots, std::uint32_t slot_id,
                                       std::string_view session_id, std::string_view prompt,
                                       std::optional<std::uint32_t> max_tokens,
                                       std::optional<std::string> capture_run_id);

Result<BenchmarkChatResult> execute_prepared_benchmark(const shell::AppHandle& app,
                                                       const PreparedBenchmarkRun& prepared);

// The stored byte count of each reference, in order; the first failure is returned unchanged.
Result<std::vector<std::uint64_t>> attachment_byte_counts(const shell::AppHandle& app, std::string_view session_id,
                                                          const std::vector<ChatAttachmentRef>& refs);

struct MetadataChatRequest {
  std::string route;  // "local", "cloud" or "anthropic"
  std::optional<std::uint32_t> slot_id;
  std::optional<std::string> anthropic_model;
  std::string prompt;
  std::string session_id;
  std::uint32_t max_output_tokens = 0;
  // Receives {"phase": "inferring", "text", "type": "draft_delta"} per text delta.
  std::optional<shell::Channel> progress;
};

struct MetadataChatOptions {
  std::chrono::milliseconds deadline = std::chrono::seconds(45);
};

Result<BenchmarkChatResult> agent_metadata_chat(const shell::AppHandle& app, const LocalSlots& slots,
                                                const MetadataChatRequest& request,
                                                const MetadataChatOptions& options = {});

}  // namespace tq::chat
