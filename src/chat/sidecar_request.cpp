/*
 * Builds the JSON value that starts one conversation run. `sidecar_run_request` converts the
 * transcript first and checks the endpoint later; a failure in either returns its error before any
 * JSON is produced. What differs between routes is settled by comparing `binding.route` with
 * "anthropic", "cloud" and `kLocalRoute`. The supervision object is made separately by
 * `supervision_object` and handed in by the caller.
 */
#include "chat/sidecar_request.h"

#include <algorithm>

#include <fmt/format.h>

#include "models/models.h"
#include "runtime/run_request.h"
#include "runtime/tool_catalogue.h"
#include "server/server.h"

namespace tq::chat {

const std::string_view kSupervisorPrompt =
    "Judge whether the smaller student's partial answer is correct, relevant, safe, and using tools "
    "appropriately. INTERRUPT factual errors, invented evidence, wrong tool arguments, irrelevant refusals, "
    "or confident claims unsupported by tool results so the teacher can correct them. NUDGE only when a "
    "short concrete correction can let the student continue. CONTINUE when the partial is sound, including "
    "when a sound answer is complete. Never use STOP for an incorrect, incomplete, irrelevant, or otherwise "
    "correctable answer; STOP is reserved for a turn that must end without any teacher response. Give one "
    "concise, specific reason for every INTERRUPT or NUDGE.";

std::uint32_t clamp_output_tokens(std::uint32_t n) { return std::clamp<std::uint32_t>(n, 1, 8192); }

json::Value supervision_object(std::string_view student_base_url, std::string_view student_model,
                               std::string_view supervisor_base_url, std::string_view supervisor_model) {
  // Only the supervisor entry has an output limit and a prompt; student and teacher carry just an
  // address and a model.
  return json::Value{
      {"boundary_chars", 240},
      {"max_nudges", 2},
      {"student", {{"base_url", student_base_url}, {"model", student_model}}},
      {"supervisor",
       {{"base_url", supervisor_base_url},
        {"max_output_tokens", 48},
        {"model", supervisor_model},
        {"system_prompt", kSupervisorPrompt}}},
      {"teacher", {{"base_url", supervisor_base_url}, {"model", supervisor_model}}},
  };
}

Result<json::Value> sidecar_run_request(const shell::AppHandle& app, const std::vector<ChatMsg>& transcript,
                                        const json::Value& openai_messages, const RouteBinding& binding,
                                        const std::optional<json::Value>& supervision,
                                        std::optional<std::uint32_t> slot_id, std::string_view session_id,
                                        std::string_view run_id) {
  RunRequest r;
  r.messages = TQ_TRY(sidecar_runtime_messages(transcript, openai_messages));

  // Only the base URL of the local server is used; its token never travels in a run request.
  std::optional<std::string> tool_executor_url;
  // Without server info the request is still built, only with no tool URL. Slot 3 gives a URL
  // ending in `?slot_id=3`; with no slot the query is left off.
  if (auto info = server::info(app)) {
    tool_executor_url = info->base_url + "/api/conversation-runtime/tool";
    if (slot_id) *tool_executor_url += fmt::format("?slot_id={}", *slot_id);
  }

  r.run_id = std::string(run_id);
  r.session_id = std::string(session_id);
  // A route with a key is sent only where the credential rule admits, before anything runs.
  r.base_url = sidecar_provider_base_url(TQ_TRY(checked_endpoint(binding)));
  r.model = binding.model;
  const bool anthropic = binding.route == "anthropic";
  r.provider_kind = anthropic ? "anthropic" : "openai-compatible";
  // Depends only on whether a supervision object was passed, not on what it holds.
  r.role = supervision ? "student" : "primary";
  r.tools = sidecar_tool_definitions(tool_schemas());
  r.max_output_tokens = kWindowMaxOutputTokens;
  r.max_tool_rounds = kMaxToolRounds;
  r.initial_sequence = 0;
  r.emit_input = true;
  r.allow_remote = anthropic || binding.route == "cloud";
  r.runtime_backend = "vesk";

  // A missing key fails the build on this route. On the other routes `provider_api_key` is not
  // assigned, even if the binding holds a key.
  if (anthropic) {
    if (!binding.api_key) return std::unexpected(std::string("Anthropic route lost its in-memory provider credential"));
    r.provider_api_key = binding.api_key;
  } else if (binding.route == kLocalRoute) {
    // A model window of 131072 tokens gives a context window of 32768 and a provider window of
    // 131072; one of 8192 gives 8192 for both. If the window is unknown, neither field is
    // assigned.
    if (auto window = models::context_window_tokens(binding.model)) {
      r.context_window_tokens = std::min<std::uint64_t>(*window, kContextWindowCap);
      r.provider_context_window_tokens = *window;
    }
  }
  r.tool_executor_url = std::move(tool_executor_url);
  r.supervision = supervision;
  return json::to_value(r);
}

}  // namespace tq::chat
