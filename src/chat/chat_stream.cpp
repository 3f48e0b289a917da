/*
 * Runs one chat turn in three steps: prepare everything that can still be refused, execute the run
 * through the conversation sidecar, then record the result and close the stream. A ChatTurn
 * carries the state between the steps, so the blocking and the awaitable entry points share the
 * same preparation and finish and differ only in how they wait. Output goes through a guarded
 * channel, which keeps a vanished page from disturbing the turn. The finish step has to come after
 * the run, because it chooses the row's status and the final records from the run's outcome.
 */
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
#include "core/tasks.h"
#include "models/creds.h"
#include "runtime/chat_event.h"
#include "runtime/trace_store.h"
#include "server/mcp.h"

namespace tq::chat {

namespace {

namespace cs = conversation_sidecar;

// Stands in for the real page behind a channel: records are forwarded to the wrapped channel, and
// whatever that throws stops here. It owns the wrapped channel, so the guard keeps working for as
// long as a copy of the outer channel holds the page.
class GuardedPage final : public shell::Page {
 public:
  explicit GuardedPage(shell::Channel inner) : inner_(std::move(inner)) {}
  std::string label() const override { return "main"; }
  bool shows_app_origin() const override { return true; }
  // Only channel records pass through this page. A command reply sent to it is dropped.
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

// finish_turn recognises a cancelled run by this start of the failure text alone, so the wording
// must stay in step with the message the runtime side produces.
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
  // Only the ending of the code counts. With route "cloud", code "gateway_timeout" and failure "no
  // answer", the text begins "The Tarnquiver gateway (route cloud) could not be reached: no
  // answer. Try again once"; a code with another ending gives "failed" instead.
  const bool unreachable = code.ends_with("_unreachable") || code.ends_with("_timeout");
  // Then what to do about it, where this build has the place to do it.
  std::string_view next = route == "cloud" ? "Try again once the gateway answers (its address and key are shown under Account)."
                          : route == "anthropic"
                              ? (unreachable ? "Try again once Anthropic answers, or choose another route."
                                             : "Check the Anthropic key under Settings, or choose another route.")
                              : "Open Slots to see the server's output and warm the slot again.";
  // Keeps the punctuation single: "bad key" is joined to the advice with ". ", while "bad key!"
  // gets just a space. The empty check must come first, because back() on an empty view is
  // undefined.
  const bool sentence = !failure.empty() && std::string_view(".!?").find(failure.back()) != std::string_view::npos;
  return fmt::format("{} (route {}) {}: {}{}{}", who, route, unreachable ? "could not be reached" : "failed", failure,
                     sentence ? " " : ". ", next);
}

shell::Channel guarded_channel(shell::Channel channel) {
  // Read before the channel is moved into the page; inside the return expression the order of the
  // two arguments is not fixed. The wrapper keeps the id, so records go out under the same channel
  // number.
  const auto id = channel.id();
  return shell::Channel(std::make_shared<GuardedPage>(std::move(channel)), id);
}

namespace {

// A window turn up to the runtime, and what its row needs afterwards.
struct ChatTurn {
  // Taken at the start of preparation, so the elapsed time of a cancelled or failed turn includes
  // building the request. A successful turn uses the runtime's own elapsed time.
  std::chrono::steady_clock::time_point started;
  std::string session_id;
  std::string run_id;
  RouteBinding binding;
  std::optional<std::uint32_t> slot_id;
  // Approximate tokens of the whole prompt, system message included. It fills the row wherever the
  // runtime gave no prompt count.
  std::uint64_t estimate = 0;
  bool gateway_available = false;
  std::optional<double> local_mem;
  json::Value request;
  shell::Channel channel;
};

Result<ChatTurn> prepare_turn(const shell::AppHandle& app, const LocalSlots& slots, const std::string& route,
                              const std::vector<ChatMsg>& messages, std::optional<std::uint32_t> slot_id,
                              std::optional<std::string> session_id_arg, const shell::Channel& on_event) {
  ChatTurn turn;
  turn.started = std::chrono::steady_clock::now();
  // Calls without a session id all share the session "default".
  turn.session_id = session_id_arg.value_or("default");
  turn.slot_id = slot_id;
  turn.channel = guarded_channel(on_event);
  const std::string& session_id = turn.session_id;
  // The session id names the run to the runtime and to cancellation; only plain ids are taken.
  TQ_TRY(server::validate_agent_id(session_id, "sessionId"));
  RouteBinding& binding = turn.binding;
  // The prefix is 10 characters long, so "anthropic:abc" binds "abc". A plain "anthropic" without
  // the colon does not match and falls through to the local binding.
  if (route.size() >= 10 && route.starts_with("anthropic:")) {
    binding = TQ_TRY(anthropic_route_binding(app, std::string_view(route).substr(10)));
  } else if (route == "cloud") {
    auto cloud = cloud_route_binding();
    if (!cloud) return std::unexpected(std::string("not signed in"));
    binding = std::move(*cloud);
  } else {
    binding = TQ_TRY(local_route_binding(route, slots, slot_id));
  }
  // Tests the binding's route, not the argument, which still carries the part after the colon.
  // Images are refused here, before a message is converted.
  if (binding.route == "anthropic") {
    for (const auto& m : messages) {
      if (!m.attachments.empty()) {
        return std::unexpected(std::string("Image attachments currently require a local model or the Tarnquiver gateway"));
      }
    }
  }
  json::Value openai = json::Value::array();
  // The system prompt is chosen by the bound model and goes first. System messages from the caller
  // are skipped in the loop below, so the prompt holds exactly one of them.
  openai.push_back({{"content", system_prompt_for(binding.model)}, {"role", "system"}});
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    openai.push_back(TQ_TRY(openai_chat_message(app, session_id, m)));
  }
  // Has to follow the loop, since it measures the finished list.
  turn.estimate = approximate_messages_tokens(openai);
  turn.gateway_available = creds::resolve().has_value();
  turn.local_mem = local_resident_mem_gb(slots);
  turn.run_id = TQ_TRY(conversation_runtime::new_run_id());
  const auto supervision = automatic_supervision_config(app, slots, binding, slot_id);
  turn.request = TQ_TRY(sidecar_run_request(app, messages, openai, binding, supervision, slot_id, session_id, turn.run_id));
  return turn;
}

// The turn's row and the channel's last records, once the run has ended.
void finish_turn(const shell::AppHandle& app, const ChatTurn& turn, cs::RunOutcome outcome) {
  const RouteBinding& binding = turn.binding;
  const shell::Channel& channel = turn.channel;
  // Fields that do not depend on the outcome are filled first, for the success and cancelled
  // paths. The failure path at the end hands its values to record_runtime_error and leaves this
  // row unused.
  db::ChatRunInput row;
  row.run_id = turn.run_id;
  row.runtime_backend = "vesk";
  row.session_id = turn.session_id;
  row.route = binding.route;
  row.model = binding.model;
  row.sidekick_spawned = false;
  row.gateway_used = binding.route == "cloud";
  row.local_mem_gb = turn.local_mem;
  row.gateway_available = turn.gateway_available;
  // True when gateway credentials resolved but the turn ran on another route; with no credentials
  // nothing was avoided.
  row.gateway_avoided = turn.gateway_available && binding.route != "cloud";
  if (outcome) {
    row.elapsed_ms = outcome->elapsed_ms;
    // Reported usage wins. Without it the prompt count falls back to the estimate and the
    // completion count to the outcome's word count, so both columns are then approximations.
    row.prompt_tokens = usage_u64(outcome->usage, "prompt_tokens").value_or(turn.estimate);
    row.completion_tokens = usage_u64(outcome->usage, "completion_tokens").value_or(outcome->content_words);
    row.tool_calls = outcome->tool_calls;
    row.compacted = outcome->compacted;
    if (outcome->compacted) row.compaction_reason = std::string(kCompactionReason);
    row.context_tokens_before = outcome->context_tokens_before;
    row.status = "ok";
    record_chat_run(app, std::move(row));
    send(channel, {ChatEvent::Done{}});
    return;
  }
  std::vector<std::string> secrets;
  if (binding.api_key) secrets.push_back(*binding.api_key);
  // The key is masked before the text is used at all, because the same string goes on to the row,
  // the channel and the error message. Later code should use this copy, not
  // outcome.error().message.
  std::string failure = redact::mask(outcome.error().message, secrets, "[redacted]");
  // Cancellation is not shown as an error: the channel gets Done alone, and the row keeps the
  // reason with status "cancelled".
  if (failure.starts_with(kCancelledPrefix)) {
    row.elapsed_ms = elapsed_ms_since(turn.started);
    row.prompt_tokens = turn.estimate;
    row.context_tokens_before = turn.estimate;
    row.status = "cancelled";
    row.error = std::move(failure);
    record_chat_run(app, std::move(row));
    send(channel, {ChatEvent::Done{}});
    return;
  }
  // The order of the cases matters: once the turn has begun, that message is used even if the
  // failing stage was the provider. The repair advice is left for failures that are neither.
  std::string message =
      outcome.error().started
          ? fmt::format("Conversation runtime stopped after the turn began: {}", failure)
      : outcome.error().stage == "provider"
          ? provider_failed_message(binding.route, turn.slot_id, outcome.error().code, failure)
          : fmt::format("Canonical runtime is unavailable: {}. Run Tarnquiver repair from First-run setup.", failure);
  // The event takes a copy, since the same message is moved into the error record next. Done still
  // follows, so a listener can wait for it on each path.
  send(channel, {ChatEvent::Error{message}});
  record_runtime_error(app, turn.run_id, turn.session_id, binding, turn.started, turn.estimate, false, 0,
                       turn.local_mem, turn.gateway_available, std::move(message));
  send(channel, {ChatEvent::Done{}});
}

}  // namespace

Status chat_stream(const shell::AppHandle& app, const LocalSlots& slots, const std::string& route,
                   const std::vector<ChatMsg>& messages, std::optional<std::uint32_t> slot_id,
                   std::optional<std::string> session_id_arg, const shell::Channel& on_event,
                   const ChatStreamOptions& options) {
  ChatTurn turn = TQ_TRY(prepare_turn(app, slots, route, messages, slot_id, std::move(session_id_arg), on_event));
  // A failed run comes back as a value in the outcome and goes to finish_turn, which is why the
  // command still returns success.
  cs::RunOutcome outcome = cs::execute_run(app, turn.request, turn.channel, std::nullopt, std::nullopt, options.execute);
  finish_turn(app, turn, std::move(outcome));
  return {};
}

// The parameters are taken by value because a coroutine outlives the call that started it;
// references to the caller's objects could dangle after the first suspension.
boost::asio::awaitable<Status> chat_stream_async(shell::AppHandle app, std::string route, std::vector<ChatMsg> messages,
                                                 std::optional<std::uint32_t> slot_id,
                                                 std::optional<std::string> session_id, shell::Channel on_event) {
  // Building the request and writing the row are store and file work, for blocking workers; the
  // run between them waits on the runtime holding no thread.
  auto prepare = [app, route = std::move(route), messages = std::move(messages), slot_id,
                  session_id = std::move(session_id), on_event]() mutable -> Result<ChatTurn> {
    auto slots = local_slots(app);
    if (!slots) return std::unexpected(std::string("internal error: no local slots"));
    return prepare_turn(app, *slots, route, messages, slot_id, std::move(session_id), on_event);
  };
  auto turn = co_await tasks::blocking(std::move(prepare));
  if (!turn) co_return fail(std::move(turn).error());
  // The turn lives in the coroutine frame, so the request and channel given to the run stay valid
  // until it has ended.
  auto running = cs::execute_run_async(app, turn->request, turn->channel, {}, std::nullopt, {});
  auto outcome = co_await std::move(running);
  // Capturing by reference works only because the next line awaits the worker before the frame's
  // locals go away.
  auto finish = [&app, &turn, &outcome] { finish_turn(app, *turn, std::move(outcome)); };
  auto finished = co_await tasks::blocking(std::move(finish));
  if (!finished) co_return fail(std::move(finished).error());
  co_return Status{};
}

}  // namespace tq::chat
