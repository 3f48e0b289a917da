#pragma once

// Turns no chat window watches: an outside agent's chat completion on a warm slot, one prepared
// benchmark row, and the tool-less dataset metadata analysis. Each runs one headless run through
// the conversation runtime and answers a BenchmarkChatResult or one line of error. They block
// until the run has ended: call them on a blocking worker.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/run_records.h"
#include "core/result.h"
#include "core/tasks.h"
#include "platform/shell.h"
#include "runtime/conversation_sidecar.h"

namespace tq::chat {

class LocalSlots;

// Polled while a turn runs; true stops the turn through the runtime's run cancel.
using CancelCheck = std::function<bool()>;

struct HeadlessTurnOptions {
  // The request holds the turn's whole transcript: the runtime neither reads nor keeps the
  // session's memory, so the turn sees exactly its own messages whatever ran before under the
  // same session. Set by the callers of one-turn work (evaluation examples, fan-out quests).
  bool standalone = false;
  CancelCheck cancelled;
};

// Whether a headless turn on `slot_id` under `session_id` gets as far as the runtime: the slot
// is warm and the session id is a plain id. Reads no file.
bool turn_can_run(const shell::AppHandle& app, std::uint32_t slot_id, std::string_view session_id);

Result<BenchmarkChatResult> agent_chat(const shell::AppHandle& app, const LocalSlots& slots, std::uint32_t slot_id,
                                       std::string_view session_id, std::string_view prompt,
                                       std::optional<std::uint32_t> max_tokens,
                                       std::optional<std::string> capture_run_id,
                                       const HeadlessTurnOptions& options = {});

// agent_chat for an outside agent's turn, awaited: the run holds no thread while it waits on the
// runtime. The turn checks the runtime's readiness (shared with every turn asking meanwhile) while
// its request is built, then waits its turn on its slot (chat/turn_places.h). A caller that goes
// (`leave` cancelled) leaves the line, or has its run cancelled once it runs. Run it on a strand (a
// connection's, or one of the worker pool's).
boost::asio::awaitable<Result<BenchmarkChatResult>> agent_chat_async(
    shell::AppHandle app, std::uint32_t slot_id, std::string session_id, std::string prompt,
    std::optional<std::uint32_t> max_tokens, std::optional<std::string> capture_run_id,
    const tasks::CancelToken* leave = nullptr);

// A benchmark row is always standalone.
Result<BenchmarkChatResult> execute_prepared_benchmark(const shell::AppHandle& app,
                                                       const PreparedBenchmarkRun& prepared,
                                                       const CancelCheck& cancelled = {});

// The session id a run's turns reach the runtime under: the run id itself when it is a plain
// agent id, else "run-" and 32 hexadecimal digits of its SHA-256, so any run id (spaces,
// accents, any length) gives a plain, bounded session id and one run id always the same one.
std::string headless_session_id(std::string_view run_id);

// Marks a run request as holding its whole transcript (see HeadlessTurnOptions::standalone).
void mark_standalone(json::Value& request);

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
