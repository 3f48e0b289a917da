// The conversation runtime over HTTP: a streamed turn of an outside agent, cancel and replay of
// a run by its id, and one complete headless chat turn answered as a single JSON object.

#include "chat/runtime_routes.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "chat/agent_turn.h"
#include "chat/headless_turns.h"
#include "chat/local_slots.h"
#include "chat/run_records.h"
#include "chat/turn_places.h"
#include "chat/turn_messages.h"
#include "core/tasks.h"
#include "core/text.h"
#include "core/time.h"
#include "runtime/conversation_sidecar.h"
#include "runtime/trace_store.h"
#include "server/api_frame.h"
#include "server/mcp.h"

namespace tq {

namespace chat {

namespace {

constexpr std::string_view kBridgeRuntimeId = "tarnquiver-desktop-bridge-v1";

bool ends_run(const RuntimeEventEnvelope& envelope) {
  return std::holds_alternative<RuntimeEvent::Cancellation>(envelope.event.kind) ||
         std::holds_alternative<RuntimeEvent::Error>(envelope.event.kind);
}

// The last line of a stream whose reader fell behind: an error of the bridge that the run itself
// does not share (it goes on), saying where the reader's part ends and where the rest is.
std::string reader_behind_line(const std::string& run_id, const std::string& session_id, const std::string& runtime_id,
                               std::uint64_t sequence, std::size_t behind_bytes) {
  RuntimeEventEnvelope behind;
  behind.schema_version = std::string(kRuntimeEventSchema);
  behind.sequence = sequence;
  behind.event_id = fmt::format("{}:{}", run_id, sequence);
  behind.run_id = run_id;
  behind.session_id = session_id;
  behind.runtime_id = runtime_id;
  behind.emitted_at = time::rfc3339(time::now());
  behind.event.kind = RuntimeEvent::Error{
      "desktop_bridge", "desktop_stream_reader_behind",
      fmt::format("this stream's reader fell {} bytes behind, so the stream ends here, before the event of sequence {}; "
                  "the run goes on, and once it has ended all its events can be read from GET /v1/runs/{}/events",
                  behind_bytes, sequence, run_id),
      true};
  std::string line = behind.serialize();
  line += '\n';
  return line;
}

}  // namespace

boost::asio::awaitable<conversation_sidecar::RunOutcome> relay_agent_run(
    std::function<boost::asio::awaitable<conversation_sidecar::RunOutcome>(EnvelopeSink)> run, LineWriter out,
    std::string run_id, std::string session_id) {
  std::optional<std::string> first_runtime_id;
  std::optional<std::uint64_t> last_sequence;
  bool last_ends_run = false;
  bool cut_off = false;  // the reader fell behind and was given the last line
  EnvelopeSink sink = [&](const RuntimeEventEnvelope& envelope) {
    if (!first_runtime_id) first_runtime_id = envelope.runtime_id;
    if (!cut_off) {
      std::string line = envelope.serialize();
      line += '\n';
      if (out.line(std::move(line)) == LineTaken::reader_behind) {
        cut_off = true;
        out.last(reader_behind_line(run_id, session_id, *first_runtime_id, envelope.sequence, out.behind_bytes));
      }
    }
    last_sequence = envelope.sequence;
    last_ends_run = ends_run(envelope);
  };
  std::string thrown;
  conversation_sidecar::RunOutcome outcome =
      std::unexpected(conversation_sidecar::RunFailure{"conversation runtime task failed", false, {}, {}});
  try {
    auto running = run(sink);
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown error";
  }
  if (!thrown.empty()) {
    outcome = std::unexpected(conversation_sidecar::RunFailure{
        text::shortened(fmt::format("conversation runtime task failed: {}", thrown), conversation_sidecar::kMaxFailureBytes),
        false, {}, {}});
  }
  if (outcome || last_ends_run || cut_off) co_return outcome;

  // Normally the bridge has closed the stream itself; this covers a run task that died before.
  RuntimeEventEnvelope terminal;
  terminal.schema_version = std::string(kRuntimeEventSchema);
  terminal.sequence = !last_sequence                                                 ? 0
                      : *last_sequence == std::numeric_limits<std::uint64_t>::max() ? *last_sequence
                                                                                     : *last_sequence + 1;
  terminal.event_id = fmt::format("{}:{}", run_id, terminal.sequence);
  terminal.run_id = run_id;
  terminal.session_id = session_id;
  terminal.runtime_id = first_runtime_id.value_or(std::string(kBridgeRuntimeId));
  terminal.emitted_at = time::rfc3339(time::now());
  terminal.event.kind =
      RuntimeEvent::Error{"desktop_bridge", "desktop_runtime_bridge_error", outcome.error().message, false};
  out.line(terminal.serialize() + "\n");
  co_return outcome;
}

}  // namespace chat

namespace server {

namespace asio = boost::asio;
namespace hs = tq::http_server;

namespace {

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// A replayed run is sent in pieces of about this many bytes.
constexpr std::size_t kReplayPieceBytes = std::size_t{1} << 20;

// ---------------------------------------------------------------------------------------------
// Conversation turns

struct AgentConversationTurnBody {
  std::uint32_t slotId = 0;
  std::optional<std::uint32_t> supervisorSlotId;
  std::string text;
  std::vector<ChatAttachmentUpload> attachments;
  std::optional<std::string> runId;
  std::optional<std::uint32_t> maxTokens;
};
TQ_JSON_RECORD(AgentConversationTurnBody, TQ_JSON_FIELD(slotId), TQ_JSON_FIELD(supervisorSlotId),
               TQ_JSON_FIELD(text).or_default(), TQ_JSON_FIELD(attachments).or_default(), TQ_JSON_FIELD(runId),
               TQ_JSON_FIELD(maxTokens))

// Everything the run needs once the answer has started; it outlives the request.
struct TurnRun {
  shell::AppHandle app;
  std::string run_id;
  std::string session_id;
  std::string model;
  bool supervised = false;
  std::optional<std::uint64_t> prompt_estimate;
  json::Value request;
  // The readiness the request checked: the run does not check again.
  conversation_sidecar::CliRuntimeStatus ready;
};

// Waiting on the runtime's stream, relaying its events to the client and waiting for the run's
// end hold no thread: only the run's short disk work (its trace, its row) takes a blocking
// worker. The turn keeps its place until its row is written, whether or not its caller stayed.
asio::awaitable<void> run_turn(TurnRun turn, conversation_sidecar::ActiveRunGuard guard, hs::StreamSender body,
                               chat::TurnPlace place) {
  const auto started = std::chrono::steady_clock::now();
  // Named before the co_await: g++ 12 destroys a temporary made inside one twice.
  chat::LineWriter out{.line = [&body](std::string line) {
                         switch (body.offer(std::move(line))) {
                           case hs::StreamSender::Sent::taken: return chat::LineTaken::taken;
                           case hs::StreamSender::Sent::reader_gone: return chat::LineTaken::reader_gone;
                           case hs::StreamSender::Sent::reader_behind: break;
                         }
                         return chat::LineTaken::reader_behind;
                       },
                       .last = [&body](std::string line) { body.end_with(std::move(line)); },
                       .behind_bytes = hs::kStreamBufferLimit};
  std::function<asio::awaitable<conversation_sidecar::RunOutcome>(chat::EnvelopeSink)> run =
      [&turn, &guard](chat::EnvelopeSink sink) -> asio::awaitable<conversation_sidecar::RunOutcome> {
    conversation_sidecar::ExecuteOptions options;
    options.ready = turn.ready;
    // The client reads the answer from the stream; the run's row needs only its words.
    options.keep_content = false;
    auto execute = conversation_sidecar::execute_agent_run_async(turn.app, turn.request, std::move(guard),
                                                                 std::move(sink), std::move(options));
    co_return co_await std::move(execute);
  };
  auto relay = chat::relay_agent_run(std::move(run), std::move(out), turn.run_id, turn.session_id);
  auto outcome = co_await std::move(relay);
  const auto elapsed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

  std::optional<conversation_sidecar::SidecarRunResult> result;
  std::string status = "ok";
  std::optional<std::string> error;
  if (outcome) {
    result = std::move(*outcome);
  } else {
    status = outcome.error().message.starts_with("conversation runtime cancelled:") ? "cancelled" : "error";
    error = outcome.error().message;
    log_line(fmt::format("tarnquiver desktop API conversation run failed: {}", outcome.error().message));
  }
  // Recording writes the store: a blocking worker's work.
  auto record = [&turn, &result, &elapsed, &status, &error] {
    chat::record_agent_runtime_run(turn.app, turn.run_id, turn.session_id, turn.model, turn.supervised, result,
                                   turn.prompt_estimate, elapsed, status, error);
  };
  auto recorded = co_await tasks::blocking(std::move(record));
  if (!recorded) log_line(fmt::format("tarnquiver desktop API: record conversation run failed: {}", recorded.error()));
  // `body` goes last: the client sees the end of the stream only once the run is recorded.
  (void)place;
}

asio::awaitable<hs::Response> agent_conversation_turn(const Ctx& ctx, hs::Request& request) {
  auto session_id = hs::path_param(request, "session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto body = hs::json_body<AgentConversationTurnBody>(request);
  if (!body) co_return std::move(body).error();
  if (auto ok = validate_agent_id(*session_id, "session_id"); !ok) co_return hs::text(400, ok.error());

  const std::string trimmed(text::trim(body->text));
  if (trimmed.empty() && body->attachments.empty()) {
    co_return hs::text(400, "text or at least one image attachment is required");
  }

  std::string run_id;
  if (body->runId) {
    run_id = *body->runId;
  } else {
    auto fresh = conversation_runtime::new_run_id();
    if (!fresh) co_return hs::text(500, fmt::format("create run id: {}", fresh.error()));
    run_id = std::move(*fresh);
  }
  if (auto ok = validate_agent_id(run_id, "run_id"); !ok) co_return hs::text(400, ok.error());

  // Readiness, shared by every turn that asks while a check is under way, then the turn's place:
  // it waits its turn on its slot holding only its connection, and leaves the line at once when its
  // caller goes. Checking first lets a burst share one check instead of one for each round of places.
  auto ready = co_await conversation_sidecar::ready_status(ctx.app, request.hangup());
  if (!ready) co_return hs::text(503, std::move(ready).error());
  auto place = co_await chat::take_turn_place(body->slotId, request.hangup());
  if (!place) co_return hs::text(503, std::move(place).error());

  chat::AgentTurnRequest turn_input{.session_id = *session_id,
                                    .run_id = run_id,
                                    .slot_id = body->slotId,
                                    .supervisor_slot_id = body->supervisorSlotId,
                                    .max_tokens = body->maxTokens,
                                    .text = trimmed,
                                    .attachments = std::move(body->attachments)};
  auto build = [app = ctx.app, turn_input = std::move(turn_input)]() -> Result<json::Value> {
    return chat::agent_sidecar_request(app, *chat::local_slots(app), turn_input);
  };
  auto run_request = co_await hs::blocking(400, std::move(build));
  if (!run_request) co_return std::move(run_request).error();

  const json::Value* model = run_request->is_object() && run_request->contains("model") ? &(*run_request)["model"]
                                                                                        : nullptr;
  if (!model || !model->is_string()) co_return hs::text(500, "conversation runtime request is missing its model");

  TurnRun turn{.app = ctx.app,
               .run_id = run_id,
               .session_id = *session_id,
               .model = model->get<std::string>(),
               .supervised = run_request->contains("supervision"),
               .prompt_estimate = chat::agent_runtime_prompt_tokens(*run_request),
               .request = std::move(*run_request),
               .ready = std::move(*ready)};

  auto guard = conversation_sidecar::ActiveRunGuard::register_run(*session_id, run_id);
  if (!guard) co_return hs::text(409, guard.error());
  // A run id whose trace is already stored would leave two runs under one replay; checked once
  // registered, so no run with this id can end and store its trace in between. Only the session's
  // own folder is looked at: the check costs the same however many sessions the store holds.
  auto traced_job = [app = ctx.app, session_id = *session_id, run_id]() -> Result<bool> {
    return conversation_runtime::has_persisted_trace(*app, session_id, run_id);
  };
  auto traced = co_await hs::blocking(500, std::move(traced_job));
  if (!traced) co_return std::move(traced).error();
  if (*traced) co_return hs::text(409, fmt::format("conversation run {} already has a trace", run_id));

  auto [sender, source] = hs::body_channel(hs::kStreamBufferLimit, hs::Behind::last_piece);
  // Detached: the run goes on when the client goes away.
  auto turn_run = run_turn(std::move(turn), std::move(*guard), std::move(sender), std::move(*place));
  asio::co_spawn(asio::make_strand(tasks::worker_executor()), std::move(turn_run), asio::detached);

  auto response = hs::ndjson(std::move(source));
  response.header("cache-control", "no-store");
  response.header("x-tarnquiver-run-id", run_id);
  response.header("x-tarnquiver-session-id", *session_id);
  co_return response;
}

// ---------------------------------------------------------------------------------------------
// Run cancel and replay

asio::awaitable<hs::Response> agent_run_cancel(const Ctx&, hs::Request& request) {
  auto run_id = hs::path_param(request, "run_id");
  if (!run_id) co_return std::move(run_id).error();
  if (auto ok = validate_agent_id(*run_id, "run_id"); !ok) co_return hs::text(400, ok.error());

  auto [found, target] = conversation_sidecar::request_cancel_run(*run_id);
  if (!found) co_return hs::text(404, "active run not found");
  // Without a target the run has not reached the runtime yet and acts on the flag itself. The
  // cancel is awaited without a thread, so no number of running turns can hold it up.
  if (target) {
    auto sent = co_await conversation_sidecar::cancel_target_async(*target);
    if (!sent) co_return hs::text(502, std::move(sent).error());
  }
  json::Ordered answer = json::Ordered::object();
  answer["ok"] = true;
  answer["run_id"] = *run_id;
  answer["status"] = "cancelling";
  co_return hs::json(answer);
}

// The next piece of a replayed run, read on the blocking pool.
asio::awaitable<std::optional<std::string>> next_replay_piece(std::shared_ptr<conversation_runtime::JournalReplay> replay) {
  auto next = [replay]() { return replay->next(kReplayPieceBytes); };
  auto piece = co_await hs::blocking(500, std::move(next));
  // The answer has begun: a journal that changed under the reader can only be cut short.
  if (!piece) throw std::runtime_error(piece.error().body);
  co_return std::move(*piece);
}

asio::awaitable<hs::Response> agent_run_events(const Ctx& ctx, hs::Request& request) {
  auto run_id = hs::path_param(request, "run_id");
  if (!run_id) co_return std::move(run_id).error();
  if (auto ok = validate_agent_id(*run_id, "run_id"); !ok) co_return hs::text(400, ok.error());

  // The journal is checked whole before the answer starts, then sent a piece at a time as the
  // client takes it: nothing holds the whole trace, whatever its length.
  using Replay = std::shared_ptr<conversation_runtime::JournalReplay>;
  auto open = [app = ctx.app, run_id = *run_id]() -> Result<std::optional<Replay>> {
    auto replay = TQ_TRY(conversation_runtime::JournalReplay::open(*app, run_id));
    if (!replay) return std::optional<Replay>();
    return std::optional<Replay>(std::make_shared<conversation_runtime::JournalReplay>(std::move(*replay)));
  };
  auto replay = co_await hs::blocking(500, std::move(open));
  if (!replay) {
    auto answer = std::move(replay).error();
    if (answer.body.starts_with("task failed: ")) {
      answer.body = "read run task failed: " + answer.body.substr(std::string_view("task failed: ").size());
    }
    co_return answer;
  }
  if (!*replay) co_return hs::text(404, "persisted run not found");

  hs::ChunkSource pieces = [replay = std::move(**replay)] { return next_replay_piece(replay); };
  auto response = hs::ndjson(std::move(pieces));
  response.header("cache-control", "private, no-store");
  co_return response;
}

// ---------------------------------------------------------------------------------------------
// Chat completion

struct ChatBody {
  std::uint32_t slot_id = 0;
  std::string prompt;
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> capture_run_id;
};
TQ_JSON_RECORD(ChatBody, TQ_JSON_FIELD(slot_id), TQ_JSON_FIELD(prompt), TQ_JSON_FIELD(session_id),
               TQ_JSON_FIELD(max_tokens), TQ_JSON_FIELD(capture_run_id))

asio::awaitable<hs::Response> chat_completion(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<ChatBody>(request);
  if (!body) co_return std::move(body).error();
  std::string session_id = body->session_id ? *body->session_id
                                            : fmt::format("agent-{}", time::unix_millis(time::now()));
  // The turn checks readiness, waits its turn on its slot, and waits on the runtime for its whole
  // length, holding no thread. A caller that goes takes its turn with it: out of the line while it
  // waits, its run cancelled once it runs.
  auto turn = chat::agent_chat_async(ctx.app, body->slot_id, std::move(session_id), std::move(body->prompt),
                                     body->max_tokens, std::move(body->capture_run_id), request.hangup());
  auto result = co_await std::move(turn);
  if (!result) co_return hs::text(400, std::move(result).error());
  co_return record_document(*result);
}

}  // namespace

TQ_ROUTES(runtime) {
  routes.add("agent_conversation_turn", agent_conversation_turn);
  routes.add("agent_run_cancel", agent_run_cancel);
  routes.add("agent_run_events", agent_run_events);
  routes.add("chat_completion", chat_completion);
}

}  // namespace server
}  // namespace tq
