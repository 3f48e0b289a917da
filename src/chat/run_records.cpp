/*
 * Turns the outcome of a chat turn into a row for the store, or into the result record of a
 * headless turn. The two row builders fill a `db::ChatRunInput` from their arguments and hand it
 * to `record_chat_run`, which does the write; `benchmark_sidecar_result` stores nothing and
 * returns its record to the caller. Token figures reported by the runtime pass through
 * `usage_u64`, whose empty answer lets each caller choose its own fallback.
 */
#include "chat/run_records.h"

#include <cstdio>

#include <fmt/format.h>

#include "chat/local_slots.h"
#include "core/redact.h"
#include "core/text.h"
#include "models/creds.h"
#include "store/db.h"

namespace tq::chat {

// Empty means "not reported" and differs from a reported 0: missing usage, a non-object, an absent
// key, a negative number and a fraction such as 12.5 all give empty.
std::optional<std::uint64_t> usage_u64(const std::optional<json::Value>& usage, std::string_view key) {
  if (!usage || !usage->is_object()) return std::nullopt;
  auto it = usage->find(key);
  if (it == usage->end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A non-negative figure may be held as a signed integer; the sign is checked before the cast,
  // since -1 would otherwise become a huge count.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // Whole milliseconds, rounded down: 1.9 ms gives 1. A `start` still in the future gives 0
  // instead of wrapping round in the unsigned cast.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

void record_chat_run(const shell::AppHandle& app, db::ChatRunInput input) {
  auto db = app ? app->try_state<Db>() : nullptr;
  // An empty handle or an absent `Db` becomes an ordinary error, so both end in the same log line
  // as a failed write and the caller carries on.
  Status done = db ? db->record_chat_run(input) : Status(std::unexpected(std::string("database unavailable")));
  if (!done) std::fprintf(stderr, "tarnquiver db: %s failed: %s\n", "record_chat_run", done.error().c_str());
}

void record_runtime_error(const shell::AppHandle& app, std::string_view run_id, std::string_view session_id,
                          const RouteBinding& binding, std::chrono::steady_clock::time_point started,
                          std::optional<std::uint64_t> prompt_tokens, bool compacted,
                          std::uint64_t context_tokens_before, std::optional<double> local_mem_gb,
                          bool gateway_available, std::string error) {
  db::ChatRunInput row;
  row.run_id = std::string(run_id);
  row.runtime_backend = "vesk";
  row.session_id = std::string(session_id);
  row.route = binding.route;
  row.model = binding.model;
  row.elapsed_ms = elapsed_ms_since(started);
  row.prompt_tokens = prompt_tokens;
  row.tool_calls = 0;
  row.sidekick_spawned = false;
  // Used follows the route alone, while avoided also needs the gateway to be available: route
  // "local" with a gateway gives used false, avoided true; without one, both are false.
  row.gateway_used = binding.route == "cloud";
  row.compacted = compacted;
  if (compacted) row.compaction_reason = std::string(kCompactionReason);
  row.context_tokens_before = context_tokens_before;
  row.local_mem_gb = local_mem_gb;
  row.gateway_available = gateway_available;
  row.gateway_avoided = gateway_available && binding.route != "cloud";
  row.status = "error";
  // The provider's key never reaches the store, whatever a peer echoed.
  std::vector<std::string> secrets;
  if (binding.api_key) secrets.push_back(*binding.api_key);
  row.error = redact::mask(error, secrets, "[redacted]");
  record_chat_run(app, std::move(row));
}

void record_agent_runtime_run(const shell::AppHandle& app, std::string_view run_id, std::string_view session_id,
                              std::string_view model, bool sidekick,
                              const std::optional<conversation_sidecar::SidecarRunResult>& result,
                              std::optional<std::uint64_t> prompt_estimate, std::uint64_t elapsed_ms,
                              std::string_view status, std::optional<std::string> error) {
  // Resolved once, so both gateway columns below agree. This row's route is fixed to "local", so
  // being signed in is enough to count the gateway as avoided.
  const bool signed_in = creds::resolve().has_value();
  db::ChatRunInput row;
  row.run_id = std::string(run_id);
  row.runtime_backend = "vesk";
  row.session_id = std::string(session_id);
  row.route = "local";
  row.model = std::string(model);
  row.sidekick_spawned = sidekick;
  row.gateway_used = false;
  row.local_mem_gb = local_resident_mem_gb(*local_slots(app));
  row.gateway_available = signed_in;
  row.gateway_avoided = signed_in;
  row.status = std::string(status);
  // An error passed along with status "ok" is dropped.
  if (status != "ok") row.error = std::move(error);
  if (result) {
    // With a result, the run's own time replaces the caller's `elapsed_ms`, which serves only a
    // run that left no result.
    row.elapsed_ms = result->elapsed_ms;
    row.prompt_tokens = usage_u64(result->usage, "prompt_tokens");
    if (!row.prompt_tokens) row.prompt_tokens = prompt_estimate;
    row.completion_tokens = usage_u64(result->usage, "completion_tokens");
    // The word count stands in only when no figure was reported: 42 words without usage give 42,
    // but a reported 0 stays 0.
    if (!row.completion_tokens) row.completion_tokens = result->content_words;
    row.tool_calls = result->tool_calls;
    row.compacted = result->compacted;
    if (result->compacted) row.compaction_reason = std::string(kCompactionReason);
    row.context_tokens_before = result->context_tokens_before;
  } else {
    row.elapsed_ms = elapsed_ms;
    row.prompt_tokens = prompt_estimate;
    row.context_tokens_before = prompt_estimate;
  }
  record_chat_run(app, std::move(row));
}

BenchmarkChatResult benchmark_sidecar_result(const PreparedBenchmarkRun& prepared,
                                             conversation_sidecar::SidecarRunResult result) {
  BenchmarkChatResult out;
  out.capture_run_id = prepared.run_id;
  // Judged before the next statement moves the content out; after the move the text could no
  // longer be relied on.
  out.status = text::is_blank(result.content) ? "empty_final" : "ok";
  out.content = std::move(result.content);
  out.runtime_backend = "vesk";
  out.elapsed_ms = elapsed_ms_since(prepared.started);
  out.tool_calls = result.tool_calls;
  out.compacted = result.compacted;
  out.context_tokens_before = result.context_tokens_before;
  // The estimate is computed on each call, even when the reported figure wins.
  out.prompt_tokens = usage_u64(result.usage, "prompt_tokens").value_or(approximate_messages_tokens(prepared.messages));
  // Unlike the stored agent row, a missing completion count becomes 0 here, not the word count.
  out.completion_tokens = usage_u64(result.usage, "completion_tokens").value_or(0);
  out.reasoning_tokens = usage_u64(result.usage, "reasoning_tokens").value_or(0);
  return out;
}

}  // namespace tq::chat
