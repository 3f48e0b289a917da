#include "chat/chat_stream.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "chat/local_slots.h"
#include "chat/route_binding.h"
#include "chat/run_records.h"
#include "chat/sidecar_request.h"
#include "chat/system_prompts.h"
#include "core/redact.h"
#include "models/creds.h"
#include "runtime/chat_event.h"
#include "runtime/trace_store.h"
#include "server/mcp.h"

namespace tq::chat {

namespace {

namespace cs = conversation_sidecar;

class GuardedPage final : public shell::Page {
 public:
  explicit GuardedPage(shell::Channel inner) : inner_(std::move(inner)) {}
  std::string label() const override { return "main"; }
  bool shows_app_origin() const override { return true; }
  void reply(std::uint64_t, bool, std::string) override {}
  void channel(std::uint64_t, std::uint64_t, std::string json_text) override {
    try {
      inner_.send_text(std::move(json_text));
    } catch (...) {
      // The front end may have gone; the turn and its row go on.
    }
  }

 private:
  shell::Channel inner_;
};

constexpr std::string_view kCancelledPrefix = "conversation runtime cancelled:";

void send(const shell::Channel& channel, ChatEvent event) { channel.send_text(event.serialize()); }

}  // namespace

std::string provider_failed_message(std::string_view route, std::optional<std::uint32_t> slot_id,
                                    std::string_view code, std::string_view failure) {
  // The runtime ran the turn and the provider behind the route failed: say which one, not that
  // the runtime is missing.
  std::string who = route == "cloud"       ? std::string("The Tarnquiver gateway")
                    : route == "anthropic" ? std::string("Anthropic")
                    : slot_id              ? fmt::format("The local model server of slot {}", *slot_id)
                                           : std::string("The local model server");
  const bool unreachable = code.ends_with("_unreachable") || code.ends_with("_timeout");
  // Then what to do about it, where this build has the place to do it.
  std::string_view next = route == "cloud" ? "Try again once the gateway answers (its address and key are shown under Account)."
                          : route == "anthropic"
                              ? (unreachable ? "Try again once Anthropic answers, or choose another route."
                                             : "Check the Anthropic key under Settings, or choose another route.")
                              : "Open Slots to see the server's output and warm the slot again.";
  const bool sentence = !failure.empty() && std::string_view(".!?").find(failure.back()) != std::string_view::npos;
  return fmt::format("{} (route {}) {}: {}{}{}", who, route, unreachable ? "could not be reached" : "failed", failure,
                     sentence ? " " : ". ", next);
}

shell::Channel guarded_channel(shell::Channel channel) {
  const auto id = channel.id();
  return shell::Channel(std::make_shared<GuardedPage>(std::move(channel)), id);
}

Status chat_stream(const shell::AppHandle& app, const LocalSlots& slots, const std::string& route,
                   const std::vector<ChatMsg>& messages, std::optional<std::uint32_t> slot_id,
                   std::optional<std::string> session_id_arg, const shell::Channel& on_event,
                   const ChatStreamOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const std::string session_id = session_id_arg.value_or("default");
  // The session id names the run to the runtime and to cancellation; only plain ids are taken.
  TQ_TRY(server::validate_agent_id(session_id, "sessionId"));

  RouteBinding binding;
  if (route.size() >= 10 && route.starts_with("anthropic:")) {
    binding = TQ_TRY(anthropic_route_binding(app, std::string_view(route).substr(10)));
  } else if (route == "cloud") {
    auto cloud = cloud_route_binding();
    if (!cloud) return std::unexpected(std::string("not signed in"));
    binding = std::move(*cloud);
  } else {
    binding = TQ_TRY(local_route_binding(route, slots, slot_id));
  }

  if (binding.route == "anthropic") {
    for (const auto& m : messages) {
      if (!m.attachments.empty()) {
        return std::unexpected(std::string("Image attachments currently require a local model or the Tarnquiver gateway"));
      }
    }
  }

  json::Value openai = json::Value::array();
  openai.push_back({{"content", system_prompt_for(binding.model)}, {"role", "system"}});
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    openai.push_back(TQ_TRY(openai_chat_message(app, session_id, m)));
  }
  const std::uint64_t estimate = approximate_messages_tokens(openai);
  const bool gateway_available = creds::resolve().has_value();
  const std::optional<double> local_mem = local_resident_mem_gb(slots);
  const std::string run_id = TQ_TRY(conversation_runtime::new_run_id());
  const auto supervision = automatic_supervision_config(app, slots, binding, slot_id);
  const json::Value request =
      TQ_TRY(sidecar_run_request(app, messages, openai, binding, supervision, slot_id, session_id, run_id));

  const shell::Channel channel = guarded_channel(on_event);
  cs::RunOutcome outcome = cs::execute_run(app, request, channel, std::nullopt, std::nullopt, options.execute);

  db::ChatRunInput row;
  row.run_id = run_id;
  row.runtime_backend = "vesk";
  row.session_id = session_id;
  row.route = binding.route;
  row.model = binding.model;
  row.sidekick_spawned = false;
  row.gateway_used = binding.route == "cloud";
  row.local_mem_gb = local_mem;
  row.gateway_available = gateway_available;
  row.gateway_avoided = gateway_available && binding.route != "cloud";

  if (outcome) {
    row.elapsed_ms = outcome->elapsed_ms;
    row.prompt_tokens = usage_u64(outcome->usage, "prompt_tokens").value_or(estimate);
    row.completion_tokens = usage_u64(outcome->usage, "completion_tokens").value_or(word_count(outcome->content));
    row.tool_calls = outcome->tool_calls;
    row.compacted = outcome->compacted;
    if (outcome->compacted) row.compaction_reason = std::string(kCompactionReason);
    row.context_tokens_before = outcome->context_tokens_before;
    row.status = "ok";
    record_chat_run(app, std::move(row));
    send(channel, {ChatEvent::Done{}});
    return {};
  }

  std::vector<std::string> secrets;
  if (binding.api_key) secrets.push_back(*binding.api_key);
  std::string failure = redact::mask(outcome.error().message, secrets, "[redacted]");
  if (failure.starts_with(kCancelledPrefix)) {
    row.elapsed_ms = elapsed_ms_since(started);
    row.prompt_tokens = estimate;
    row.context_tokens_before = estimate;
    row.status = "cancelled";
    row.error = std::move(failure);
    record_chat_run(app, std::move(row));
    send(channel, {ChatEvent::Done{}});
    return {};
  }

  std::string message =
      outcome.error().started
          ? fmt::format("Conversation runtime stopped after the turn began: {}", failure)
      : outcome.error().stage == "provider"
          ? provider_failed_message(binding.route, slot_id, outcome.error().code, failure)
          : fmt::format("Canonical runtime is unavailable: {}. Run Tarnquiver repair from First-run setup.", failure);
  send(channel, {ChatEvent::Error{message}});
  record_runtime_error(app, run_id, session_id, binding, started, estimate, false, 0, local_mem, gateway_available,
                       std::move(message));
  send(channel, {ChatEvent::Done{}});
  return {};
}

}  // namespace tq::chat
