#pragma once

// One benchmark row's turn: the two bindings (a warm local slot, the signed-in gateway) over
// chat::execute_prepared_benchmark, and the small interface the runner reaches them through, so
// tests can script the turns. A turn blocks until the run has ended.

#include <cstdint>
#include <string>
#include <string_view>

#include "chat/run_records.h"
#include "core/result.h"
#include "platform/shell.h"

namespace tq {

namespace chat {

class LocalSlots;

// `session_id` is the benchmark run id: the turn reaches the runtime under its plain session form
// (chat::headless_session_id) and stops early when that run is cancelled.
// "selected benchmark slot is not warm" when the slot no longer runs with a port and a model.
Result<BenchmarkChatResult> benchmark_local_chat(const shell::AppHandle& app, const LocalSlots& slots,
                                                 std::string_view session_id, std::string_view turn_id,
                                                 std::string_view prompt, std::uint32_t slot_id);
// "not signed in" without credentials. The bound key never appears in the error text.
Result<BenchmarkChatResult> benchmark_gateway_chat(const shell::AppHandle& app, std::string_view session_id,
                                                   std::string_view turn_id, std::string_view prompt,
                                                   std::string_view model);

}  // namespace chat

namespace fusion {

class BenchmarkTurns {
 public:
  virtual ~BenchmarkTurns() = default;
  virtual Result<chat::BenchmarkChatResult> local(std::string_view session_id, std::string_view turn_id,
                                                  std::string_view prompt, std::uint32_t slot_id) = 0;
  virtual Result<chat::BenchmarkChatResult> gateway(std::string_view session_id, std::string_view turn_id,
                                                    std::string_view prompt, std::string_view model) = 0;
};

// The turns of the conversation runtime, with the slots as they are when each turn starts.
class RuntimeBenchmarkTurns final : public BenchmarkTurns {
 public:
  explicit RuntimeBenchmarkTurns(shell::AppHandle app) : app_(std::move(app)) {}
  Result<chat::BenchmarkChatResult> local(std::string_view session_id, std::string_view turn_id,
                                          std::string_view prompt, std::uint32_t slot_id) override;
  Result<chat::BenchmarkChatResult> gateway(std::string_view session_id, std::string_view turn_id,
                                            std::string_view prompt, std::string_view model) override;

 private:
  shell::AppHandle app_;
};

// Replaces each "Bearer " credential in a peer's text by "Bearer [redacted]".
std::string redact_bearer(std::string text);

}  // namespace fusion

}  // namespace tq
