#include "chat/headless_turns.h"
#include "chat/turn_places.h"

#include <fmt/format.h>

#include "chat/chat_stream.h"
#include "chat/local_slots.h"
#include "chat/route_binding.h"
#include "chat/sidecar_request.h"
#include "chat/system_prompts.h"
#include "chat/turn_messages.h"
#include "core/crypto.h"
#include "core/tasks.h"
#include "core/text.h"
#include "runtime/trace_store.h"
#include "server/mcp.h"
#include "store/db.h"

namespace tq::chat {

namespace {

namespace cs = conversation_sidecar;
namespace cr = conversation_runtime;
using Kind = cs::HeadlessRunError::Kind;

struct FailureWords {
  std::string_view cancelled;
  std::string_view before_output;
  std::string_view after_start;
};

std::string word_failure(const cs::HeadlessRunError& e, const FailureWords& words) {
  switch (e.kind) {
    case Kind::Cancelled: return fmt::format(fmt::runtime(words.cancelled), e.message);
    case Kind::UnavailableBeforeOutput: return fmt::format(fmt::runtime(words.before_output), e.message);
    case Kind::StoppedAfterStart: break;
  }
  return fmt::format(fmt::runtime(words.after_start), e.message);
}

constexpr FailureWords kHeadlessWords{"conversation runtime headless turn cancelled: {}",
                                      "canonical runtime unavailable before headless output: {}",
                                      "conversation runtime stopped after the headless turn began: {}"};
constexpr FailureWords kBenchmarkWords{"conversation runtime benchmark cancelled: {}",
                                       "canonical runtime unavailable before benchmark output: {}",
                                       "conversation runtime stopped after the benchmark began: {}"};
constexpr FailureWords kMetadataWords{"conversation runtime metadata analysis cancelled: {}",
                                      "canonical runtime unavailable before metadata analysis: {}",
                                      "conversation runtime stopped after metadata analysis began: {}"};

// The single-prompt transcript and its messages: the model's system prompt, then the prompt.
void single_prompt(PreparedBenchmarkRun& run, std::string_view prompt) {
  run.transcript = {ChatMsg{"user", std::string(prompt), {}}};
  run.messages = json::Value::array();
  run.messages.push_back({{"content", system_prompt_for(run.binding.model)}, {"role", "system"}});
  run.messages.push_back({{"content", prompt}, {"role", "user"}});
}

// How often a running turn looks at its cancel check, and how long a cancelled turn may take to
// wind down at the runtime before its stream is dropped.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);
constexpr auto kCancelGrace = std::chrono::seconds(5);

// Runs the request; with a cancel check, on a worker of its own while the check is polled. A
// cancel goes to the runtime first (so the model call stops and the trace ends with its
// cancellation), then, should the run not end within the grace, the stream is dropped.
cs::HeadlessOutcome run_headless(const shell::AppHandle& app, const json::Value& request,
                                 const CancelCheck& cancelled) {
  if (!cancelled) return cs::try_run_chat_headless(app, request);
  cs::ExecuteOptions options;
  // The run goes to another thread: readiness this caller checked goes with it.
  if (const auto* checked = cs::CheckedReadiness::current()) options.ready = *checked;
  auto task = tasks::spawn_blocking([app, request, options] {
    return cs::execute_run(app, request, std::nullopt, std::nullopt, std::nullopt, options);
  });
  auto finish = [](Result<cs::RunOutcome> done) -> cs::HeadlessOutcome {
    if (!done) return std::unexpected(cs::HeadlessRunError{cs::HeadlessRunError::Kind::UnavailableBeforeOutput,
                                                           fmt::format("conversation runtime task failed: {}", done.error())});
    if (!*done) return std::unexpected(cs::classify(std::move(*done).error()));
    return std::move(**done);
  };
  for (;;) {
    if (auto done = task.get_for(kCancelPoll)) return finish(std::move(*done));
    if (cancelled()) break;
  }
  const std::string run_id = request.value("run_id", std::string());
  if (auto [known, target] = cs::request_cancel_run(run_id); known && target) (void)cs::cancel_target(*target);
  if (auto done = task.get_for(std::chrono::duration_cast<std::chrono::milliseconds>(kCancelGrace))) {
    return finish(std::move(*done));
  }
  options.cancel.cancel();
  return finish(task.get());
}

}  // namespace

std::string headless_session_id(std::string_view run_id) {
  if (server::validate_agent_id(run_id, "session_id")) return std::string(run_id);
  return "run-" + crypto::sha256_hex(run_id).substr(0, 32);
}

void mark_standalone(json::Value& request) { request["whole_transcript"] = true; }

bool turn_can_run(const shell::AppHandle& app, std::uint32_t slot_id, std::string_view session_id) {
  if (!server::validate_agent_id(session_id, "session_id")) return false;
  auto slots = local_slots(app);
  return slots && slots->endpoint(slot_id).has_value();
}

namespace {

// An agent's turn up to the runtime: ids checked, the slot found, the request built.
struct AgentTurn {
  PreparedBenchmarkRun run;
  json::Value request;
};

Result<AgentTurn> prepare_agent_chat(const shell::AppHandle& app, const LocalSlots& slots, std::uint32_t slot_id,
                                     std::string_view session_id, std::string_view prompt,
                                     std::optional<std::uint32_t> max_tokens,
                                     std::optional<std::string> capture_run_id, bool standalone) {
  AgentTurn turn;
  PreparedBenchmarkRun& run = turn.run;
  run.started = std::chrono::steady_clock::now();
  const std::uint32_t limit = clamp_output_tokens(max_tokens.value_or(kDefaultAgentMaxOutputTokens));
  // Both ids reach the runtime's URLs and the trace store; only plain ids are taken.
  TQ_TRY(server::validate_agent_id(session_id, "session_id"));
  if (capture_run_id) {
    if (text::is_blank(*capture_run_id) || capture_run_id->size() > 200) {
      return std::unexpected(std::string("capture_run_id must contain 1 to 200 bytes"));
    }
    TQ_TRY(server::validate_agent_id(*capture_run_id, "capture_run_id"));
    // A capture id names one trace; a second run under it would lose or clash with the first.
    auto existing = cr::load_persisted_trace(*app, *capture_run_id);
    if (existing && *existing) return std::unexpected(fmt::format("capture_run_id {} already has a trace", *capture_run_id));
    run.run_id = *capture_run_id;
  } else {
    run.run_id = TQ_TRY(cr::new_run_id());
  }

  auto slot = slots.endpoint(slot_id);
  if (!slot) return std::unexpected(fmt::format("slot {} is not warm; warm it first", slot_id));
  run.binding = RouteBinding{std::string(kLocalRoute), local_chat_endpoint(slot->port), slot->model_path, std::nullopt};
  run.slot_id = slot_id;
  run.session_id = std::string(session_id);
  single_prompt(run, prompt);

  turn.request = TQ_TRY(sidecar_run_request(app, run.transcript, run.messages, run.binding, std::nullopt, run.slot_id,
                                            run.session_id, run.run_id));
  turn.request["max_output_tokens"] = limit;
  turn.request["max_tool_rounds"] = kMaxToolRounds;
  if (standalone) mark_standalone(turn.request);
  return turn;
}

}  // namespace

Result<BenchmarkChatResult> agent_chat(const shell::AppHandle& app, const LocalSlots& slots, std::uint32_t slot_id,
                                       std::string_view session_id, std::string_view prompt,
                                       std::optional<std::uint32_t> max_tokens,
                                       std::optional<std::string> capture_run_id,
                                       const HeadlessTurnOptions& options) {
  AgentTurn turn = TQ_TRY(prepare_agent_chat(app, slots, slot_id, session_id, prompt, max_tokens,
                                             std::move(capture_run_id), options.standalone));
  auto outcome = run_headless(app, turn.request, options.cancelled);
  if (!outcome) return std::unexpected(word_failure(outcome.error(), kHeadlessWords));
  return benchmark_sidecar_result(turn.run, std::move(*outcome));
}

boost::asio::awaitable<Result<BenchmarkChatResult>> agent_chat_async(
    shell::AppHandle app, std::uint32_t slot_id, std::string session_id, std::string prompt,
    std::optional<std::uint32_t> max_tokens, std::optional<std::string> capture_run_id,
    const tasks::CancelToken* leave) {
  // A turn the slot or its session id refuses checks nothing and waits for nothing.
  const bool can_run = turn_can_run(app, slot_id, session_id);
  // Building the request reads the store, the slot table and the trace folder: a blocking
  // worker's short work, done once the turn has its place, so that what it reads (the slot's model,
  // whether a capture id is taken) is what the run meets, and a waiting turn holds no worker.
  auto prepare = [app, slot_id, session_id = std::move(session_id), prompt = std::move(prompt), max_tokens,
                  capture_run_id = std::move(capture_run_id)]() mutable -> Result<AgentTurn> {
    auto slots = local_slots(app);
    if (!slots) return std::unexpected(fmt::format("slot {} is not warm; warm it first", slot_id));
    return prepare_agent_chat(app, *slots, slot_id, session_id, prompt, max_tokens, std::move(capture_run_id), false);
  };
  // Readiness, shared with every turn that asks meanwhile (on any slot) and awaited without a
  // thread; a turn refused a check is told so in words, not as an unavailable runtime. Checked
  // before the place, so that a burst waiting on its slot shares one check.
  std::optional<Result<cs::CliRuntimeStatus>> ready;
  // The turn's place on its slot, held until its run has ended.
  std::optional<TurnPlace> place;
  if (can_run) {
    ready = co_await cs::ready_status(app, leave);
    if (!*ready && cs::refused_as_busy(ready->error())) co_return std::unexpected(std::move(*ready).error());
    auto taken = co_await take_turn_place(slot_id, leave);
    if (!taken) co_return std::unexpected(std::move(taken).error());
    place.emplace(std::move(*taken));
  }
  auto turn = co_await tasks::spawn_blocking(std::move(prepare)).wait();
  if (!turn) co_return std::unexpected(std::move(turn).error());
  cs::ExecuteOptions options;
  options.ready = std::move(ready);
  // A caller that goes takes its run with it: the runtime sees the run's connection close.
  std::optional<tasks::CancelToken::Callback> gone;
  if (leave) gone.emplace(*leave, [cancel = options.cancel] { cancel.cancel(); });
  auto running = cs::execute_run_async(app, turn->request, std::nullopt, {}, std::nullopt, std::move(options));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(word_failure(cs::classify(std::move(outcome).error()), kHeadlessWords));
  co_return benchmark_sidecar_result(turn->run, std::move(*outcome));
}

Result<BenchmarkChatResult> execute_prepared_benchmark(const shell::AppHandle& app,
                                                       const PreparedBenchmarkRun& prepared,
                                                       const CancelCheck& cancelled) {
  json::Value request = TQ_TRY(sidecar_run_request(app, prepared.transcript, prepared.messages, prepared.binding,
                                                   std::nullopt, prepared.slot_id, prepared.session_id,
                                                   prepared.run_id));
  request["max_output_tokens"] = 384;
  request["max_tool_rounds"] = kMaxToolRounds;
  mark_standalone(request);
  auto outcome = run_headless(app, request, cancelled);
  if (!outcome) {
    const auto& e = outcome.error();
    // The runtime ran the row and the provider behind its route failed: say which one, as a chat
    // turn does, not that the runtime is missing.
    if (e.kind == Kind::UnavailableBeforeOutput && e.stage == "provider") {
      return std::unexpected(provider_failed_message(prepared.binding.route, prepared.slot_id, e.code, e.message));
    }
    return std::unexpected(word_failure(e, kBenchmarkWords));
  }
  return benchmark_sidecar_result(prepared, std::move(*outcome));
}

Result<std::vector<std::uint64_t>> attachment_byte_counts(const shell::AppHandle& app, std::string_view session_id,
                                                          const std::vector<ChatAttachmentRef>& refs) {
  std::vector<std::uint64_t> out;
  if (refs.empty()) return out;
  auto db = app ? app->try_state<Db>() : nullptr;
  if (!db) return std::unexpected(std::string("database unavailable"));
  for (const auto& ref : refs) out.push_back(TQ_TRY(chat_attachments::attachment_byte_count(*db, session_id, ref)));
  return out;
}

Result<BenchmarkChatResult> agent_metadata_chat(const shell::AppHandle& app, const LocalSlots& slots,
                                                const MetadataChatRequest& req, const MetadataChatOptions& options) {
  PreparedBenchmarkRun run;
  run.started = std::chrono::steady_clock::now();
  const std::uint32_t limit = clamp_output_tokens(req.max_output_tokens);
  TQ_TRY(server::validate_agent_id(req.session_id, "session_id"));
  run.run_id = TQ_TRY(cr::new_run_id());

  if (req.route == "cloud") {
    auto cloud = cloud_route_binding();
    if (!cloud) return std::unexpected(std::string("GLM 5.2 requires an active Tarnquiver sign-in."));
    run.binding = std::move(*cloud);
  } else if (req.route == "local") {
    run.binding = TQ_TRY(local_route_binding(kLocalRoute, slots, req.slot_id));
  } else if (req.route == "anthropic") {
    if (!req.anthropic_model) return std::unexpected(std::string("The selected Anthropic route is missing its model id."));
    run.binding = TQ_TRY(anthropic_route_binding(app, *req.anthropic_model));
  } else {
    return std::unexpected(std::string("The selected dataset analysis route is not supported."));
  }
  if (run.binding.route == kLocalRoute) run.slot_id = req.slot_id;
  run.session_id = req.session_id;
  single_prompt(run, req.prompt);

  json::Value request = TQ_TRY(sidecar_run_request(app, run.transcript, run.messages, run.binding, std::nullopt,
                                                   run.slot_id, run.session_id, run.run_id));
  request["tools"] = json::Value::array();
  request["max_output_tokens"] = limit;
  request["max_tool_rounds"] = 0;
  request.erase("tool_executor_url");
  // One analysis, one turn: an earlier analysis under the same session is no part of it.
  mark_standalone(request);

  auto events = tasks::unbounded_channel<RuntimeEventEnvelope>();
  auto task = tasks::spawn_blocking([app, request = std::move(request), sender = std::move(events.sender)]() mutable {
    return cs::try_run_chat_headless_with_events(app, request, std::move(sender));
  });
  // The deadline counts from the start of the run; arriving events do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  auto forward = [&](const RuntimeEventEnvelope& e) {
    const auto* delta = std::get_if<RuntimeEvent::Delta>(&e.event.kind);
    if (!delta || delta->text.empty() || !req.progress) return;
    try {
      req.progress->send(json::Value{{"phase", "inferring"}, {"text", delta->text}, {"type", "draft_delta"}});
    } catch (...) {
      // A progress view that has gone does not stop the analysis.
    }
  };

  std::optional<Result<cs::HeadlessOutcome>> ended;
  while (!ended) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (auto target = cs::request_cancel(req.session_id)) (void)cs::cancel_target(*target);
      return std::unexpected(fmt::format("metadata analysis exceeded {} seconds and was cancelled",
                                         std::chrono::duration_cast<std::chrono::seconds>(options.deadline).count()));
    }
    const auto wait = std::min<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1),
        std::chrono::milliseconds(100));
    auto next = events.receiver.recv_for(wait);
    if (next) {
      forward(*next);
    } else if (next.error() == tasks::RecvError::closed) {
      ended = task.get();
    }
  }
  if (!*ended) return std::unexpected(ended->error());
  if (!**ended) return std::unexpected(word_failure((*ended)->error(), kMetadataWords));
  return benchmark_sidecar_result(run, std::move(***ended));
}

}  // namespace tq::chat
