/*
 * Runs one benchmark prompt as a chat turn, either on a warm local slot or through the signed-in
 * gateway. Both routes first obtain a route binding and fail early without one, then turn the ids
 * and the prompt into a prepared run and hand it to the shared executor with a cancel check tied
 * to the benchmark run. An error from the executor is redacted before it is returned, while a
 * success passes through unchanged. The turns object in the fusion namespace forwards to these two
 * functions with its app handle.
 */
#include "fusion/benchmark_turns.h"

#include <array>
#include <chrono>

#include "chat/benchmark_slot.h"
#include "chat/headless_turns.h"
#include "chat/local_slots.h"
#include "chat/route_binding.h"
#include "chat/system_prompts.h"
#include "core/redact.h"
#include "runtime/conversation_sidecar.h"

namespace tq {

namespace chat {

namespace {

// The runtime sees the run id's plain session form; the rows keep the run id itself.
PreparedBenchmarkRun prepared(RouteBinding binding, std::optional<std::uint32_t> slot_id, std::string_view run_id,
                              std::string_view turn_id, std::string_view prompt) {
  PreparedBenchmarkRun run;
  // The ids shift by one level here: the benchmark run's id becomes the session, and the turn id
  // becomes the run id inside it.
  run.session_id = headless_session_id(run_id);
  run.run_id = std::string(turn_id);
  run.transcript = {ChatMsg{"user", std::string(prompt), {}}};
  run.messages = json::Value::array();
  // Reads binding.model, so it must come before the binding is moved into the run below.
  run.messages.push_back({{"content", system_prompt_for(binding.model)}, {"role", "system"}});
  run.messages.push_back({{"content", prompt}, {"role", "user"}});
  run.binding = std::move(binding);
  run.slot_id = slot_id;
  run.started = std::chrono::steady_clock::now();
  return run;
}

// A cancel of the benchmark run stops the row in flight, not only the rows after it.
CancelCheck run_cancel_check(const shell::AppHandle& app, std::string_view run_id) {
  // The run id is copied into the closure, since the caller's view need not outlive the check.
  return [app, run_id = std::string(run_id)] { return agent_ops::benchmark_run_cancelled(app, run_id); };
}

}  // namespace

Result<BenchmarkChatResult> benchmark_local_chat(const shell::AppHandle& app, const LocalSlots& slots,
                                                 std::string_view session_id, std::string_view turn_id,
                                                 std::string_view prompt, std::uint32_t slot_id) {
  auto endpoint = slots.endpoint(slot_id);
  if (!endpoint) return fail("selected benchmark slot is not warm");
  RouteBinding binding{std::string(kLocalRoute), local_chat_endpoint(endpoint->port), endpoint->model_path,
                       std::nullopt};
  auto result = execute_prepared_benchmark(app, prepared(std::move(binding), slot_id, session_id, turn_id, prompt),
                                           run_cancel_check(app, session_id));
  if (!result) return fail(fusion::redact_bearer(std::move(result).error()));
  return result;
}

Result<BenchmarkChatResult> benchmark_gateway_chat(const shell::AppHandle& app, std::string_view session_id,
                                                   std::string_view turn_id, std::string_view prompt,
                                                   std::string_view model) {
  auto binding = cloud_route_binding(model);
  if (!binding) return fail("not signed in");
  // Copied out now because the binding is moved into the run below, and the key is still needed to
  // mask an error.
  const std::string key = binding->api_key.value_or("");
  auto result = execute_prepared_benchmark(
      app, prepared(std::move(*binding), std::nullopt, session_id, turn_id, prompt), run_cancel_check(app, session_id));
  // The exact key is masked first, wherever it stands; the second pass then catches other bearer
  // tokens and leaves an existing "Bearer [redacted]" alone.
  if (!result) return fail(fusion::redact_bearer(redact::mask(result.error(), key, "[redacted]")));
  return result;
}

}  // namespace chat

namespace fusion {

Result<chat::BenchmarkChatResult> RuntimeBenchmarkTurns::local(std::string_view session_id, std::string_view turn_id,
                                                               std::string_view prompt, std::uint32_t slot_id) {
  return chat::benchmark_local_chat(app_, *chat::local_slots(app_), session_id, turn_id, prompt, slot_id);
}

Result<chat::BenchmarkChatResult> RuntimeBenchmarkTurns::gateway(std::string_view session_id,
                                                                 std::string_view turn_id, std::string_view prompt,
                                                                 std::string_view model) {
  return chat::benchmark_gateway_chat(app_, session_id, turn_id, prompt, model);
}

std::string redact_bearer(std::string text) {
  constexpr std::string_view kBearer = "Bearer ";
  // A token runs up to a blank, line feed, tab, quote or comma: "Bearer abc, retry" becomes
  // "Bearer [redacted], retry".
  for (auto at = text.find(kBearer); at != std::string::npos; at = text.find(kBearer, at)) {
    const std::size_t start = at + kBearer.size();
    std::size_t end = start;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n' && text[end] != '\t' && text[end] != '"' &&
           text[end] != '\'' && text[end] != ',') {
      ++end;
    }
    // An empty or already redacted token is stepped over; moving on to its end keeps the loop from
    // finding the same match again.
    if (end == start || text.compare(start, end - start, "[redacted]") == 0) {
      at = end;
      continue;
    }
    text.replace(start, end - start, "[redacted]");
    // 10 is the length of "[redacted]", so the search resumes just after the replacement.
    at = start + 10;
  }
  return text;
}

}  // namespace fusion

}  // namespace tq
