// The run executor: one active run per chat session, the runtime's NDJSON stream folded into a
// summary and chat records, the trace validated and stored, and cancellation of accepted runs.
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/http_library.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/time.h"
#include "core/url.h"
#include "models/creds.h"
#include "runtime/conversation_sidecar.h"
#include "runtime/trace_store.h"
#include "runtime/trace_validation.h"
#include "server/server.h"
#include "store/db.h"

namespace tq::conversation_sidecar {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBridgeRuntimeId = "tarnquiver-desktop-bridge-v1";
constexpr std::size_t kErrorBodyBytes = 4096;

// ACTIVE_RUNS: chat session id → its one registered run. Created on first use and never
// destroyed, so a run finishing at exit cannot touch a destroyed map.
struct ActiveRun {
  std::string run_id;
  std::optional<ActiveRunTarget> target;
  bool cancel_requested = false;
};
struct Registry {
  std::mutex mutex;  // guards runs; held for one lookup or update, never across a wait
  std::map<std::string, ActiveRun, std::less<>> runs;
};
Registry& active_runs() {
  static auto* registry = new Registry;
  return *registry;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

json::Value tool_call_args(const RuntimeEvent::ToolCall& call) {
  if (call.parsed_arguments) return *call.parsed_arguments;
  if (auto parsed = json::parse(call.raw_arguments)) return std::move(*parsed);
  json::Value args = json::Value::object();
  args["parse_error"] = call.parse_error ? json::Value(*call.parse_error) : json::Value(nullptr);
  args["raw_arguments"] = call.raw_arguments;
  return args;
}

ChatEvent supervision(std::string stage, std::string detail) {
  return ChatEvent{ChatEvent::SidekickEvent{"supervision", std::move(stage), std::move(detail)}};
}

ChatEvent verdict_event(const std::string& run_id, const RuntimeEvent::SupervisorVerdict& v) {
  const std::string marker = v.marker_id ? " marker=" + *v.marker_id : std::string();
  std::string stage, text, suffix;
  if (v.failure_kind && *v.failure_kind == "unavailable") {
    if (v.handoff_target && *v.handoff_target == "remote") {
      stage = "cloud_fallback_local";
      text = "Tried to hand off to a larger cloud model, but it is unavailable. Continuing with the local model.";
    } else {
      stage = "supervisor_fallback_local";
      text = "The supervising model is unavailable. Continuing with the selected local model.";
    }
    if (v.error) suffix = " \u00b7 " + *v.error;
  } else {
    stage = std::string(json::name_of(v.verdict));
    text = v.reason.value_or("supervisor verdict");
  }
  return supervision(std::move(stage), fmt::format("run={}{} \u00b7 {}{}", run_id, marker, text, suffix));
}

std::string str_member(const json::Value& request, const char* key, std::string_view fallback) {
  auto it = request.find(key);
  if (it != request.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Active runs

Result<ActiveRunGuard> ActiveRunGuard::register_run(std::string session_id, std::string run_id) {
  auto& reg = active_runs();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.runs.find(session_id); it != reg.runs.end()) {
    return fail(fmt::format("session already has active conversation run {}", it->second.run_id));
  }
  // Cancel and replay find a run by its id alone, so one id never names two live runs.
  for (const auto& [session, run] : reg.runs) {
    if (run.run_id == run_id) return fail(fmt::format("conversation run {} is already active", run_id));
  }
  reg.runs.emplace(session_id, ActiveRun{run_id, std::nullopt, false});
  return ActiveRunGuard(std::move(session_id), std::move(run_id));
}

ActiveRunGuard::ActiveRunGuard(ActiveRunGuard&& other) noexcept
    : session_id_(std::move(other.session_id_)),
      run_id_(std::move(other.run_id_)),
      owns_(std::exchange(other.owns_, false)) {}

ActiveRunGuard& ActiveRunGuard::operator=(ActiveRunGuard&& other) noexcept {
  if (this != &other) {
    release();
    session_id_ = std::move(other.session_id_);
    run_id_ = std::move(other.run_id_);
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

ActiveRunGuard::~ActiveRunGuard() { release(); }

void ActiveRunGuard::release() {
  if (!std::exchange(owns_, false)) return;
  auto& reg = active_runs();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.runs.find(session_id_); it != reg.runs.end() && it->second.run_id == run_id_) {
    reg.runs.erase(it);
  }
}

bool ActiveRunGuard::publish_target(std::string base_url, std::string token) {
  if (!owns_) return false;
  auto& reg = active_runs();
  std::lock_guard lock(reg.mutex);
  auto it = reg.runs.find(session_id_);
  if (it == reg.runs.end() || it->second.run_id != run_id_) return false;
  it->second.target = ActiveRunTarget{run_id_, std::move(base_url), std::move(token)};
  return it->second.cancel_requested;
}

std::optional<ActiveRunTarget> request_cancel(std::string_view session_id) {
  auto& reg = active_runs();
  std::lock_guard lock(reg.mutex);
  auto it = reg.runs.find(session_id);
  if (it == reg.runs.end()) return std::nullopt;
  it->second.cancel_requested = true;
  return it->second.target;
}

std::pair<bool, std::optional<ActiveRunTarget>> request_cancel_run(std::string_view run_id) {
  auto& reg = active_runs();
  std::lock_guard lock(reg.mutex);
  for (auto& [session, run] : reg.runs) {
    if (run.run_id == run_id) {
      run.cancel_requested = true;
      return {true, run.target};
    }
  }
  return {false, std::nullopt};
}

bool run_is_active(std::string_view session_id, std::string_view run_id) {
  auto& reg = active_runs();
  std::lock_guard lock(reg.mutex);
  auto it = reg.runs.find(session_id);
  return it != reg.runs.end() && it->second.run_id == run_id;
}

// ---------------------------------------------------------------------------------------------
// The accumulator

std::optional<ChatEvent> SidecarAccumulator::observe(const RuntimeEventEnvelope& envelope) {
  using E = RuntimeEvent;
  return std::visit(
      [&](const auto& e) -> std::optional<ChatEvent> {
        using P = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<P, E::Delta>) {
          content += e.text;
          if (!e.text.empty()) saw_output = true;
          if (replace_pending && e.role == RuntimeRole::Teacher) {
            replace_pending = false;
            return ChatEvent{ChatEvent::ReplaceChunk{e.text}};
          }
          return ChatEvent{ChatEvent::Chunk{e.text}};
        } else if constexpr (std::is_same_v<P, E::ReasoningDelta>) {
          if (!e.text.empty()) saw_output = true;
          return ChatEvent{ChatEvent::ReasoningChunk{e.text}};
        } else if constexpr (std::is_same_v<P, E::ToolCall>) {
          ++tool_calls;
          saw_output = true;
          return ChatEvent{ChatEvent::ToolCall{e.name, tool_call_args(e)}};
        } else if constexpr (std::is_same_v<P, E::ToolResult>) {
          saw_output = true;
          return ChatEvent{ChatEvent::ToolResult{e.name, e.ok, e.result}};
        } else if constexpr (std::is_same_v<P, E::Usage>) {
          input_tokens = saturating_add(input_tokens, e.input_tokens);
          output_tokens = saturating_add(output_tokens, e.output_tokens);
          total_tokens = saturating_add(total_tokens, e.total_tokens);
          reasoning_tokens = saturating_add(reasoning_tokens, e.reasoning_tokens);
          cached_input_tokens = saturating_add(cached_input_tokens, e.cached_input_tokens);
          if (e.complete) usage_complete = true;
          saw_usage = true;
          return std::nullopt;
        } else if constexpr (std::is_same_v<P, E::SupervisorVerdict>) {
          return verdict_event(envelope.run_id, e);
        } else if constexpr (std::is_same_v<P, E::StudentInterruption>) {
          return supervision("student_interrupted",
                             fmt::format("run={} marker={} \u00b7 {}", envelope.run_id, e.marker_id, e.reason));
        } else if constexpr (std::is_same_v<P, E::TeacherContinuation>) {
          if (e.output_mode == TeacherOutputMode::Replace) {
            content.clear();
            replace_pending = true;
          }
          return supervision("teacher_continuation",
                             fmt::format("run={} marker={} \u00b7 {}", envelope.run_id, e.marker_id, e.reason));
        } else if constexpr (std::is_same_v<P, E::Cancellation>) {
          saw_output = true;
          error = fmt::format("conversation runtime cancelled: {}", e.reason);
          error_stage.clear();
          error_code.clear();
          return std::nullopt;
        } else if constexpr (std::is_same_v<P, E::Error>) {
          if (!e.recoverable) {
            error = e.message;
            error_stage = e.stage;
            error_code = e.code;
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<P, E::CompactionBoundary>) {
          compacted = true;
          context_tokens_before = std::max(context_tokens_before, e.estimated_tokens_before);
          return std::nullopt;
        } else {
          return std::nullopt;  // message, image_attachment
        }
      },
      envelope.event.kind);
}

std::optional<json::Value> SidecarAccumulator::usage() const {
  if (!saw_usage) return std::nullopt;
  json::Value u = json::Value::object();
  u["prompt_tokens"] = input_tokens;
  u["completion_tokens"] = output_tokens;
  u["total_tokens"] = total_tokens;
  u["cached_input_tokens"] = cached_input_tokens;
  u["reasoning_tokens"] = reasoning_tokens;
  u["complete"] = usage_complete;
  return u;
}

void publish_chat_event(const shell::AppHandle& app, std::string_view session_id,
                        const std::optional<shell::Channel>& on_event, const ChatEvent& event) {
  if (const auto* s = std::get_if<ChatEvent::SidekickEvent>(&event.value)) {
    auto db = app ? app->try_state<Db>() : nullptr;
    Status stored = db ? db->record_sidekick_event(session_id, s->mode, s->stage, s->detail)
                       : Status(fail("database unavailable"));
    if (!stored) log_line(fmt::format("tarnquiver db: record supervision event failed: {}", stored.error()));
  }
  if (on_event) on_event->send_text(event.serialize());
}

std::string bounded_error_body(std::string_view bytes) {
  std::string text = text::from_utf8_lossy(bytes.substr(0, std::min(bytes.size(), kErrorBodyBytes)));
  std::string out(text::trim(text));
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

HeadlessRunError classify(RunFailure failure) {
  using K = HeadlessRunError::Kind;
  K kind = failure.message.starts_with("conversation runtime cancelled:") ? K::Cancelled
           : failure.started                                               ? K::StoppedAfterStart
                                                                           : K::UnavailableBeforeOutput;
  return HeadlessRunError{kind, std::move(failure.message), std::move(failure.stage), std::move(failure.code)};
}

// ---------------------------------------------------------------------------------------------
// The executor

RunOutcome execute_run(const shell::AppHandle& app, const json::Value& request,
                       std::optional<shell::Channel> on_event,
                       std::optional<RuntimeEventSender> envelope_sender,
                       std::optional<ActiveRunGuard> reservation, const ExecuteOptions& options) {
  const auto start = Clock::now();
  auto before = [](std::string message) { return std::unexpected(RunFailure{std::move(message), false, {}, {}}); };

  auto member = [&](const char* key) -> std::optional<std::string> {
    if (!request.is_object()) return std::nullopt;
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto run_id = member("run_id");
  if (!run_id) return before("conversation runtime request lost run_id");
  const auto session_id = member("session_id");
  if (!session_id) return before("conversation runtime request lost session_id");

  std::optional<ActiveRunGuard> guard;
  if (reservation) {
    if (reservation->session_id() != *session_id || reservation->run_id() != *run_id) {
      return before("conversation runtime reservation identity changed");
    }
    guard = std::move(reservation);
  } else {
    auto registered = ActiveRunGuard::register_run(*session_id, *run_id);
    if (!registered) return before(registered.error());
    guard.emplace(std::move(*registered));
  }

  // A turn whose caller has checked readiness already runs on that answer: one check a turn.
  Result<CliRuntimeStatus> ready = fail("");
  if (options.ready) {
    ready = *options.ready;
  } else if (const auto* checked = CheckedReadiness::current()) {
    ready = *checked;
  } else {
    try {
      ready = ensure_ready(app);
    } catch (const std::exception& e) {
      return before(fmt::format("conversation runtime start task failed: {}", e.what()));
    }
  }
  if (!ready) return before(ready.error());
  if (!ready->base_url) return before("conversation runtime did not publish a base URL");
  if (!ready->token_path) return before("conversation runtime did not publish its token path");
  const std::string base_url = *ready->base_url;
  // The request may carry a provider key and always carries the runtime's token.
  if (!url::is_loopback(base_url)) {
    return before(fmt::format("conversation runtime base URL {} is not a loopback address", base_url));
  }
  auto token = read_runtime_token(*ready->token_path);
  if (!token) return before(token.error());

  std::vector<std::string> secrets{*token};
  if (auto key = member("provider_api_key")) secrets.push_back(*key);
  if (auto info = server::info(app)) secrets.push_back(info->token);
  if (auto creds = creds::resolve()) secrets.push_back(creds->api_key);
  const redact::Masker masker(secrets, "[redacted]");

  // A process that has run one turn will run more: loading libcurl and its TLS stack again
  // for each would cost every turn. A failure to load is the request's to report.
  (void)http_client::keep_loaded();
  http_client::Settings settings;
  settings.connect_timeout = options.connect_timeout;
  settings.read_timeout = options.read_timeout;
  settings.follow_redirects = false;
  const http_client::Client client(settings);
  auto req = http_client::Request::post_json(url::join(base_url, "/v1/runs"), request);
  req.bearer(*token).cancel_with(options.cancel);
  for (const auto& s : secrets) req.secret(s);
  auto opened = client.open(req);
  if (!opened) return before(fmt::format("conversation runtime request failed: {}", opened.error()));
  http_client::Stream& stream = *opened;

  if (!stream.ok()) {
    std::string body;
    bool whole = false;
    while (body.size() < 2 * kErrorBodyBytes) {
      auto chunk = stream.next_chunk();
      if (!chunk) body.clear();  // a body that cannot be read counts as empty
      whole = chunk && !*chunk;
      if (!chunk || !*chunk) break;
      body += **chunk;
    }
    // Masked before the cut to its first bytes; of a body read only in part, what might begin a
    // secret at the end of what was read is left out.
    body = whole ? masker.mask(std::move(body)) : masker.mask_prefix(std::move(body));
    return before(fmt::format("conversation runtime returned {}: {}", http_client::status_text(stream.status()),
                              bounded_error_body(body)));
  }

  if (guard->publish_target(base_url, *token)) {
    auto cancelled = cancel_target(ActiveRunTarget{*run_id, base_url, *token});
    if (!cancelled) return before(cancelled.error());
  }

  SidecarAccumulator acc;
  conversation_runtime::Trace trace;
  auto seen = [&](std::string message) {
    return std::unexpected(RunFailure{masker.mask(std::move(message)), acc.saw_output, {}, {}});
  };
  auto handle = [&](RuntimeEventEnvelope envelope) {
    if (auto* err = std::get_if<RuntimeEvent::Error>(&envelope.event.kind)) {
      err->message = masker.mask(std::move(err->message));
    }
    if (auto chat = acc.observe(envelope)) publish_chat_event(app, *session_id, on_event, *chat);
    if (envelope_sender) envelope_sender->send(envelope);
    trace.push_back(std::move(envelope));
  };
  auto read_line = [&](std::string_view bytes) -> Result<std::optional<RuntimeEventEnvelope>> {
    const std::string line = text::from_utf8_lossy(bytes);
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return std::optional<RuntimeEventEnvelope>();
    return std::optional<RuntimeEventEnvelope>(TQ_TRY(RuntimeEventEnvelope::deserialize(trimmed)));
  };

  auto line_too_long = [&] {
    return seen(fmt::format("conversation runtime emitted malformed evidence: line exceeds {} bytes",
                            kMaxEvidenceLine));
  };
  std::string buffer;
  std::size_t received = 0;
  for (;;) {
    auto chunk = stream.next_chunk();
    if (!chunk) return seen(fmt::format("conversation runtime stream failed: {}", chunk.error()));
    if (!*chunk) break;
    received += (*chunk)->size();
    if (received > kMaxEvidenceStream) {
      return seen(fmt::format("conversation runtime emitted malformed evidence: stream exceeds {} bytes",
                              kMaxEvidenceStream));
    }
    buffer += **chunk;
    std::size_t from = 0;
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', from)) {
      if (nl - from > kMaxEvidenceLine) return line_too_long();
      auto envelope = read_line(std::string_view(buffer).substr(from, nl - from));
      from = nl + 1;
      if (!envelope) {
        return seen(fmt::format("conversation runtime emitted malformed evidence: {}", envelope.error()));
      }
      if (*envelope) handle(std::move(**envelope));
    }
    buffer.erase(0, from);
    if (buffer.size() > kMaxEvidenceLine) return line_too_long();
  }
  auto last = read_line(buffer);
  if (!last) {
    return seen(fmt::format("conversation runtime emitted malformed trailing evidence: {}", last.error()));
  }
  if (*last) handle(std::move(**last));

  if (auto valid = conversation_runtime::validate_trace(trace); !valid) {
    return seen(fmt::format("conversation runtime evidence failed validation: {}", valid.error()));
  }
  if (auto stored = conversation_runtime::persist_trace(*app, *session_id, *run_id, trace); !stored) {
    return seen(fmt::format("persist conversation runtime evidence: {}", stored.error()));
  }
  if (acc.error) return std::unexpected(RunFailure{*acc.error, acc.saw_output, acc.error_stage, acc.error_code});

  SidecarRunResult result;
  result.content = std::move(acc.content);
  result.usage = acc.usage();
  result.tool_calls = acc.tool_calls;
  result.context_tokens_before = acc.context_tokens_before;
  result.compacted = acc.compacted;
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return result;
}

HeadlessOutcome try_run_chat_headless(const shell::AppHandle& app, const json::Value& request) {
  auto outcome = execute_run(app, request, std::nullopt, std::nullopt, std::nullopt);
  if (!outcome) return std::unexpected(classify(std::move(outcome).error()));
  return std::move(*outcome);
}

HeadlessOutcome try_run_chat_headless_with_events(const shell::AppHandle& app,
                                                  const json::Value& request,
                                                  RuntimeEventSender envelope_sender) {
  auto outcome = execute_run(app, request, std::nullopt, std::move(envelope_sender), std::nullopt);
  if (!outcome) return std::unexpected(classify(std::move(outcome).error()));
  return std::move(*outcome);
}

namespace {

// The outcome of a turn's run travels inside a value, so a failed task is told apart from a
// failed run.
struct AgentRunBox {
  RunOutcome outcome;
};

RunOutcome task_failed(const std::string& why) {
  return std::unexpected(RunFailure{fmt::format("conversation runtime task failed: {}", why), false, {}, {}});
}

// The terminal error envelope of a failed run whose stream did not end itself (cancellation or
// error); none when it did.
std::optional<RuntimeEventEnvelope> terminal_of(const std::string& run_id, const std::string& session_id,
                                                const RunFailure& failure,
                                                const std::vector<RuntimeEventEnvelope>& kept) {
  const bool closed = !kept.empty() && (std::holds_alternative<RuntimeEvent::Cancellation>(kept.back().event.kind) ||
                                        std::holds_alternative<RuntimeEvent::Error>(kept.back().event.kind));
  if (closed) return std::nullopt;
  RuntimeEventEnvelope terminal;
  terminal.schema_version = std::string(kRuntimeEventSchema);
  terminal.sequence = kept.empty() ? 0 : saturating_add(kept.back().sequence, 1);
  terminal.event_id = fmt::format("{}:{}", run_id, terminal.sequence);
  terminal.run_id = run_id;
  terminal.session_id = session_id;
  terminal.runtime_id = kept.empty() ? std::string(kBridgeRuntimeId) : kept.front().runtime_id;
  terminal.emitted_at = time::rfc3339(time::now());
  terminal.event.kind = RuntimeEvent::Error{"desktop_bridge", "desktop_runtime_bridge_error", failure.message, false};
  return terminal;
}

// The trace closed by its terminal envelope is stored whole.
void store_closed_trace(const shell::AppHandle& app, const std::string& run_id, const std::string& session_id,
                        const std::vector<RuntimeEventEnvelope>& kept) {
  if (auto stored = conversation_runtime::persist_trace(*app, session_id, run_id, kept); !stored) {
    log_line(fmt::format("tarnquiver desktop API: persist terminal bridge error failed: {}", stored.error()));
  }
}

}  // namespace

RunOutcome execute_agent_run(const shell::AppHandle& app, const json::Value& request,
                             ActiveRunGuard reservation, RuntimeEventSender events_out,
                             const ExecuteOptions& options) {
  const std::string run_id = str_member(request, "run_id", "unknown-run");
  const std::string session_id = str_member(request, "session_id", "unknown-session");

  auto channel = tasks::unbounded_channel<RuntimeEventEnvelope>();
  auto task = tasks::spawn_blocking(
      [app, request, options, sender = std::move(channel.sender),
       guard = std::move(reservation)]() mutable -> AgentRunBox {
        return AgentRunBox{execute_run(app, request, std::nullopt, std::move(sender), std::move(guard), options)};
      });

  // The channel closes when the run drops its sender, so every envelope is relayed before the
  // outcome is looked at.
  // The list's storage is the thread's own and reused by its next run: a long run would
  // otherwise grow a fresh list, copy after copy, each time. Emptied on every way out.
  thread_local std::vector<RuntimeEventEnvelope> kept_storage;
  std::vector<RuntimeEventEnvelope>& kept = kept_storage;
  kept.clear();
  struct Emptied {
    std::vector<RuntimeEventEnvelope>& list;
    ~Emptied() { list.clear(); }
  } emptied{kept};
  while (auto envelope = channel.receiver.recv()) {
    events_out.send(*envelope);
    kept.push_back(std::move(*envelope));
  }
  auto done = task.get();
  if (!done) return task_failed(done.error());
  RunOutcome outcome = std::move(done->outcome);
  if (outcome) return outcome;
  if (auto terminal = terminal_of(run_id, session_id, outcome.error(), kept)) {
    events_out.send(*terminal);
    kept.push_back(std::move(*terminal));
    store_closed_trace(app, run_id, session_id, kept);
  }
  return outcome;
}

boost::asio::awaitable<RunOutcome> execute_agent_run_async(shell::AppHandle app, json::Value request,
                                                           ActiveRunGuard reservation,
                                                           std::function<void(const RuntimeEventEnvelope&)> on_event,
                                                           ExecuteOptions options) {
  const std::string run_id = str_member(request, "run_id", "unknown-run");
  const std::string session_id = str_member(request, "session_id", "unknown-session");

  auto channel = tasks::unbounded_channel<RuntimeEventEnvelope>();
  auto run = [app, request = std::move(request), options = std::move(options), sender = std::move(channel.sender),
              guard = std::move(reservation)]() mutable -> AgentRunBox {
    return AgentRunBox{execute_run(app, request, std::nullopt, std::move(sender), std::move(guard), options)};
  };
  auto task = tasks::spawn_blocking(std::move(run));

  // Waiting for the next envelope holds no thread; the channel closes when the run drops its
  // sender, so every envelope is relayed before the outcome is looked at.
  std::vector<RuntimeEventEnvelope> kept;
  for (;;) {
    auto envelope = co_await channel.receiver.next();
    if (!envelope) break;
    on_event(*envelope);
    kept.push_back(std::move(*envelope));
  }
  auto done = co_await task.wait();
  if (!done) co_return task_failed(done.error());
  RunOutcome outcome = std::move(done->outcome);
  if (outcome) co_return outcome;
  if (auto terminal = terminal_of(run_id, session_id, outcome.error(), kept)) {
    on_event(*terminal);
    kept.push_back(std::move(*terminal));
    // Storing the closed trace is file work, for a blocking worker.
    auto store = [&app, &run_id, &session_id, &kept] { store_closed_trace(app, run_id, session_id, kept); };
    auto stored = co_await tasks::blocking(std::move(store));
    if (!stored) log_line(fmt::format("tarnquiver desktop API: persist terminal bridge error failed: {}", stored.error()));
  }
  co_return outcome;
}

// ---------------------------------------------------------------------------------------------
// Cancellation

Status cancel_target(const ActiveRunTarget& target, const CancelOptions& options) {
  // The request carries the runtime's bearer token.
  if (!url::is_loopback(target.base_url)) {
    return fail(fmt::format("cancel conversation runtime: base URL {} is not a loopback address",
                            target.base_url));
  }
  http_client::Settings settings;
  settings.connect_timeout = options.connect_timeout;
  settings.total_timeout = options.total_timeout;
  settings.follow_redirects = false;
  const http_client::Client client(settings);
  auto req = http_client::Request::del(
      url::join(target.base_url, "/v1/runs/" + url::encode_segment(target.run_id)));
  req.bearer(target.token);
  auto answer = client.open(req);
  if (!answer) return fail(fmt::format("cancel conversation runtime: {}", answer.error()));
  const int status = answer->status();
  if ((status >= 200 && status <= 299) || status == 404) return {};
  return fail(fmt::format("conversation runtime cancellation returned {}", http_client::status_text(status)));
}

Result<json::Ordered> conversation_runtime_cancel(std::string_view session_id,
                                                  const CancelOptions& options) {
  if (session_id.size() > 200 || text::trim(text::from_utf8_lossy(session_id)).empty()) {
    return fail("invalid conversation session id");
  }
  std::string status;
  if (auto target = request_cancel(session_id)) {
    TQ_CHECK(cancel_target(*target, options));
    status = "cancelling";
  } else {
    auto& reg = active_runs();
    std::lock_guard lock(reg.mutex);
    status = reg.runs.contains(session_id) ? "cancellation_queued" : "idle";
  }
  json::Ordered reply = json::Ordered::object();
  reply["session_id"] = std::string(session_id);
  reply["status"] = status;
  return reply;
}

}  // namespace tq::conversation_sidecar
