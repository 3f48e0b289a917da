// The run executor: one active run per chat session, the runtime's NDJSON stream folded into a
// summary and chat records, the trace validated and stored, and cancellation of accepted runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/http/http_async.h"
#include "core/http/http_client.h"
#include "core/redact.h"
#include "core/admission.h"
#include "core/text.h"
#include "core/time.h"
#include "core/http/url.h"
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
  tasks::CancelToken cancel_signal;  // cancelled with cancel_requested, outside the lock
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
  tasks::CancelToken signal;
  reg.runs.emplace(session_id, ActiveRun{run_id, std::nullopt, false, signal});
  return ActiveRunGuard(std::move(session_id), std::move(run_id), std::move(signal));
}

ActiveRunGuard::ActiveRunGuard(ActiveRunGuard&& other) noexcept
    : session_id_(std::move(other.session_id_)),
      run_id_(std::move(other.run_id_)),
      cancel_signal_(other.cancel_signal_),
      owns_(std::exchange(other.owns_, false)) {}

ActiveRunGuard& ActiveRunGuard::operator=(ActiveRunGuard&& other) noexcept {
  if (this != &other) {
    release();
    session_id_ = std::move(other.session_id_);
    run_id_ = std::move(other.run_id_);
    cancel_signal_ = other.cancel_signal_;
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
  std::optional<ActiveRunTarget> target;
  tasks::CancelToken signal;
  {
    std::lock_guard lock(reg.mutex);
    auto it = reg.runs.find(session_id);
    if (it == reg.runs.end()) return std::nullopt;
    it->second.cancel_requested = true;
    target = it->second.target;
    signal = it->second.cancel_signal;
  }
  // Its watchers run here, so not under the registry's lock.
  signal.cancel();
  return target;
}

std::pair<bool, std::optional<ActiveRunTarget>> request_cancel_run(std::string_view run_id) {
  auto& reg = active_runs();
  std::optional<ActiveRunTarget> target;
  tasks::CancelToken signal;
  {
    std::lock_guard lock(reg.mutex);
    auto it = std::find_if(reg.runs.begin(), reg.runs.end(), [&](const auto& entry) { return entry.second.run_id == run_id; });
    if (it == reg.runs.end()) return {false, std::nullopt};
    it->second.cancel_requested = true;
    target = it->second.target;
    signal = it->second.cancel_signal;
  }
  signal.cancel();
  return {true, target};
}

bool run_is_active(std::string_view session_id, std::string_view run_id) {
  auto& reg = active_runs();
  std::lock_guard lock(reg.mutex);
  auto it = reg.runs.find(session_id);
  return it != reg.runs.end() && it->second.run_id == run_id;
}

// ---------------------------------------------------------------------------------------------
// The accumulator

std::optional<ChatEvent> SidecarAccumulator::observe(const RuntimeEventEnvelope& envelope, bool want_chat) {
  using E = RuntimeEvent;
  return std::visit(
      [&](const auto& e) -> std::optional<ChatEvent> {
        using P = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<P, E::Delta>) {
          if (keep_content) content += e.text;
          content_words += text::count_words(e.text, in_word);
          if (!e.text.empty()) saw_output = true;
          if (replace_pending && e.role == RuntimeRole::Teacher) {
            replace_pending = false;
            if (!want_chat) return std::nullopt;
            return ChatEvent{ChatEvent::ReplaceChunk{e.text}};
          }
          if (!want_chat) return std::nullopt;
          return ChatEvent{ChatEvent::Chunk{e.text}};
        } else if constexpr (std::is_same_v<P, E::ReasoningDelta>) {
          if (!e.text.empty()) saw_output = true;
          if (!want_chat) return std::nullopt;
          return ChatEvent{ChatEvent::ReasoningChunk{e.text}};
        } else if constexpr (std::is_same_v<P, E::ToolCall>) {
          ++tool_calls;
          saw_output = true;
          if (!want_chat) return std::nullopt;
          return ChatEvent{ChatEvent::ToolCall{e.name, tool_call_args(e)}};
        } else if constexpr (std::is_same_v<P, E::ToolResult>) {
          saw_output = true;
          if (!want_chat) return std::nullopt;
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
            content_words = 0;
            in_word = false;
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

namespace {

namespace asio = boost::asio;

RunOutcome before(std::string message) { return std::unexpected(RunFailure{std::move(message), false, {}, {}}); }

// A failure's message as every road takes it (the window, the stream's last line, the log, the
// run's row): masked where it was made, then held to kMaxFailureBytes.
RunOutcome bounded(RunOutcome outcome) {
  if (!outcome && outcome.error().message.size() > kMaxFailureBytes) {
    outcome.error().message = text::shortened(outcome.error().message, kMaxFailureBytes);
  }
  return outcome;
}

// A line is read where it lies; only one that is not UTF-8 is copied, to be decoded leniently.
Result<std::optional<RuntimeEventEnvelope>> read_line(std::string_view bytes) {
  std::string decoded;
  if (!text::is_valid_utf8(bytes)) {
    decoded = text::from_utf8_lossy(bytes);
    bytes = decoded;
  }
  std::string_view trimmed = text::trim(bytes);
  if (trimmed.empty()) return std::optional<RuntimeEventEnvelope>();
  return std::optional<RuntimeEventEnvelope>(TQ_TRY(RuntimeEventEnvelope::deserialize(trimmed)));
}

std::string line_too_long() {
  return fmt::format("conversation runtime emitted malformed evidence: line exceeds {} bytes", kMaxEvidenceLine);
}

// The runtime's NDJSON stream taken apart into envelopes as its pieces arrive, within the
// evidence limits. Each byte is looked at once for a line feed, however long its line grows.
class LineFold {
  static constexpr std::size_t kKeptBufferBytes = std::size_t{1} << 20;

 public:
  struct Fed {
    std::vector<RuntimeEventEnvelope> envelopes;  // completed by the piece, in order
    std::optional<std::string> failure;            // the stream is malformed after them
  };

  Fed feed(std::string_view piece) {
    Fed fed;
    received_ += piece.size();
    if (received_ > kMaxEvidenceStream) {
      fed.failure = fmt::format("conversation runtime emitted malformed evidence: stream exceeds {} bytes",
                                kMaxEvidenceStream);
      return fed;
    }
    std::size_t scan = buffer_.size();
    buffer_ += piece;
    std::size_t from = 0;
    for (auto nl = buffer_.find('\n', scan); nl != std::string::npos; nl = buffer_.find('\n', scan)) {
      if (nl - from > kMaxEvidenceLine) {
        fed.failure = line_too_long();
        return fed;
      }
      auto envelope = read_line(std::string_view(buffer_).substr(from, nl - from));
      from = scan = nl + 1;
      if (!envelope) {
        fed.failure = fmt::format("conversation runtime emitted malformed evidence: {}", envelope.error());
        return fed;
      }
      if (*envelope) fed.envelopes.push_back(std::move(**envelope));
    }
    buffer_.erase(0, from);
    // The buffer grew to hold a long line; once that line has become its envelope, the room goes
    // too, so the line is not held twice for the rest of the run.
    if (buffer_.capacity() > kKeptBufferBytes && buffer_.size() * 4 < buffer_.capacity()) buffer_.shrink_to_fit();
    if (buffer_.size() > kMaxEvidenceLine) fed.failure = line_too_long();
    return fed;
  }

  // The line left without a line feed when the stream ended.
  Result<std::optional<RuntimeEventEnvelope>> last() const {
    auto envelope = read_line(buffer_);
    if (!envelope) return fail(fmt::format("conversation runtime emitted malformed trailing evidence: {}", envelope.error()));
    return envelope;
  }

 private:
  std::string buffer_;
  std::size_t received_ = 0;
};

// The runtime's answer piece by piece, however it is read.
class RunStream {
 public:
  virtual ~RunStream() = default;
  virtual int status() const = 0;
  virtual asio::awaitable<Result<std::optional<std::string>>> next_chunk() = 0;
};

// Plain http on loopback: awaited without a thread.
class PlainRunStream final : public RunStream {
 public:
  explicit PlainRunStream(http_async::Stream stream) : stream_(std::move(stream)) {}
  int status() const override { return stream_.status(); }
  asio::awaitable<Result<std::optional<std::string>>> next_chunk() override { return stream_.next_chunk(); }

 private:
  http_async::Stream stream_;
};

// A runtime published behind TLS, which the awaited client does not speak, is read by a blocking
// worker in a lane of its own: such runs hold that lane's threads and no others, and the runs
// past its places wait in order for one.
constexpr std::size_t kTlsRunsRunning = 8;
constexpr std::chrono::milliseconds kTlsRunLane = std::chrono::hours(24);

admission::Lane& tls_runs_lane() {
  // Never destroyed, like the runtime it draws on.
  static auto* lane = new admission::Lane(tasks::Runtime::global(), "conversation runs over TLS", kTlsRunsRunning);
  return *lane;
}

class TlsRunStream final : public RunStream {
 public:
  struct Piece {
    int status = 0;  // the head's, in the first piece
    std::optional<std::string> bytes;
    std::optional<std::string> error;
  };

  static asio::awaitable<Result<std::unique_ptr<RunStream>>> open(http_client::Request request,
                                                                  http_client::Settings settings) {
    auto self = std::unique_ptr<TlsRunStream>(new TlsRunStream());
    if (request.cancel) self->link_.emplace(*request.cancel, [stop = self->stop_] { stop.cancel(); });
    request.cancel_with(self->stop_);
    auto channel = tasks::unbounded_channel<Piece>();
    auto read = [request = std::move(request), settings = std::move(settings),
                 out = std::move(channel.sender)]() mutable -> Status {
      auto stream = http_client::Client(settings).open(request);
      if (!stream) {
        out.send(Piece{0, std::nullopt, stream.error()});
        return {};
      }
      if (!out.send(Piece{stream->status(), std::nullopt, std::nullopt})) return {};
      for (;;) {
        auto chunk = stream->next_chunk();
        if (!chunk) {
          out.send(Piece{0, std::nullopt, chunk.error()});
          return {};
        }
        if (!*chunk || !out.send(Piece{0, std::move(**chunk), std::nullopt})) return {};
      }
    };
    // A run cancelled while it waits for its place leaves the line.
    auto task = tls_runs_lane().spawn(kTlsRunLane, std::move(read), {.leave = &self->stop_});
    self->pieces_.emplace(std::move(channel.receiver));
    auto head = co_await self->pieces_->next();
    if (!head) {
      // The read never ran: its caller went away before a place came free.
      auto refused = co_await task.wait();
      co_return fail(refused ? std::string("request cancelled") : std::move(refused).error());
    }
    if (head->error) co_return fail(std::move(*head->error));
    self->status_ = head->status;
    co_return std::unique_ptr<RunStream>(std::move(self));
  }

  ~TlsRunStream() override { stop_.cancel(); }
  int status() const override { return status_; }
  asio::awaitable<Result<std::optional<std::string>>> next_chunk() override {
    auto piece = co_await pieces_->next();
    if (!piece) co_return std::optional<std::string>();
    if (piece->error) co_return fail(std::move(*piece->error));
    co_return std::move(piece->bytes);
  }

 private:
  TlsRunStream() = default;
  tasks::CancelToken stop_;
  std::optional<tasks::CancelToken::Callback> link_;
  std::optional<tasks::Receiver<Piece>> pieces_;
  int status_ = 0;
};

asio::awaitable<Result<std::unique_ptr<RunStream>>> open_run_stream(http_client::Request request,
                                                                    http_client::Settings settings) {
  if (!request.url.starts_with("http://")) {
    auto opening = TlsRunStream::open(std::move(request), std::move(settings));
    co_return co_await std::move(opening);
  }
  auto stream = co_await http_async::open(std::move(request), std::move(settings));
  if (!stream) co_return fail(std::move(stream).error());
  co_return std::unique_ptr<RunStream>(std::make_unique<PlainRunStream>(std::move(*stream)));
}

// A run's trace as it is taken: checked and written to its journal envelope by envelope, so that
// what a run holds does not grow with its length; and what a closing envelope needs of it.
struct RunRecord {
  conversation_runtime::TraceCheck check;
  std::optional<conversation_runtime::TraceJournal> journal;
  std::optional<std::string> journal_failure;  // the journal cannot be stored, and why
  bool stream_read = false;                    // the answer's stream was reached
  std::optional<std::string> first_runtime_id;
  std::optional<std::uint64_t> last_sequence;
  bool last_closes = false;  // the last envelope was a cancellation or an error

  // Opens the journal: file work, for a blocking worker.
  void open(const shell::AppHandle& app, const std::string& session_id, const std::string& run_id) {
    stream_read = true;
    auto dir = conversation_runtime::data_dir(*app);
    auto opened = dir ? conversation_runtime::TraceJournal::open(*dir, session_id, run_id)
                      : Result<conversation_runtime::TraceJournal>(fail(dir.error()));
    if (opened) {
      journal.emplace(std::move(*opened));
    } else {
      journal_failure = std::move(opened).error();
    }
  }

  // Takes one envelope; answers whether a piece of the journal is ready to be written.
  bool take(const RuntimeEventEnvelope& envelope) {
    if (!first_runtime_id) first_runtime_id = envelope.runtime_id;
    last_sequence = envelope.sequence;
    last_closes = std::holds_alternative<RuntimeEvent::Cancellation>(envelope.event.kind) ||
                  std::holds_alternative<RuntimeEvent::Error>(envelope.event.kind);
    // An invalid trace is never stored, so nothing more is written once a rule is broken.
    if (!check.take(envelope) || journal_failure || !journal) return false;
    if (auto added = journal->add(envelope); !added) {
      journal_failure = std::move(added).error();
      return false;
    }
    return journal->piece_ready();
  }

  // Commits the journal; a failure stays, for whoever would close the trace after it.
  Status commit() {
    if (journal_failure) return fail(*journal_failure);
    if (!journal) return fail("the journal is closed");
    auto stored = journal->commit();
    journal.reset();
    if (!stored) {
      journal_failure = stored.error();
      return fail(std::move(stored).error());
    }
    return {};
  }

  // Writes a ready piece: file work, for a blocking worker.
  void flush() {
    if (!journal || journal_failure) return;
    if (auto written = journal->flush(); !written) journal_failure = std::move(written).error();
  }

  // Stores the journal once the whole trace has passed: file work, for a blocking worker. The
  // answer is the step's own failure: validation's, or the store's.
  Status keep() {
    if (auto valid = check.finish(); !valid) {
      return fail(fmt::format("conversation runtime evidence failed validation: {}", valid.error()));
    }
    if (auto stored = commit(); !stored) {
      return fail(fmt::format("persist conversation runtime evidence: {}", stored.error()));
    }
    return {};
  }
};

// One run's envelopes as they are taken: summarised, shown, passed on and recorded for the trace.
struct RunFold {
  shell::AppHandle app;
  std::string session_id;
  std::optional<shell::Channel> on_event;
  std::function<void(const RuntimeEventEnvelope&)> on_envelope;
  std::vector<std::string> secrets;
  SidecarAccumulator acc;
  RunRecord& record;
  // Compiled when a message first needs masking: only failures carry text to mask, and compiling
  // the secrets' forms costs every turn over half a millisecond before its run is sent.
  std::optional<redact::Masker> compiled;

  const redact::Masker& masker() {
    if (!compiled) compiled.emplace(secrets, "[redacted]");
    return *compiled;
  }

  asio::awaitable<void> take(RuntimeEventEnvelope envelope) {
    if (auto* err = std::get_if<RuntimeEvent::Error>(&envelope.event.kind)) {
      err->message = masker().mask(std::move(err->message));
    }
    if (auto chat = acc.observe(envelope, on_event.has_value())) {
      if (std::holds_alternative<ChatEvent::SidekickEvent>(chat->value)) {
        // A supervision event is stored before it is shown: store work, for a blocking worker.
        auto store = [app = app, session_id = session_id, on_event = on_event, chat = std::move(*chat)] {
          publish_chat_event(app, session_id, on_event, chat);
        };
        co_await tasks::blocking(std::move(store));
      } else {
        publish_chat_event(app, session_id, on_event, *chat);
      }
    }
    if (on_envelope) on_envelope(envelope);
    if (record.take(envelope)) (void)co_await tasks::blocking([this] { record.flush(); });
  }
};

// A run cancelled while its answer's head is awaited: the runtime has a while to answer (and then
// hears the cancellation as usual, once the run is accepted); past it the cancellation is sent to
// the runtime and the wait ends. Interim answers do not count as the answer.
struct AnswerWatch {
  std::atomic<bool> answered{false};
  std::atomic<bool> gave_up{false};
};

asio::awaitable<void> give_up_unanswered(std::shared_ptr<AnswerWatch> watch, tasks::CancelToken stop,
                                         ActiveRunTarget target, std::chrono::milliseconds patience) {
  asio::steady_timer timer(co_await asio::this_coro::executor, patience);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (watch->answered) co_return;
  watch->gave_up = true;
  auto sent = co_await cancel_target_async(std::move(target));
  if (!sent) log_line(fmt::format("tarnquiver runtime: {}", sent.error()));
  // An answer that came while the cancellation was sent is read to the runtime's own end.
  if (!watch->answered) stop.cancel();
}

// What a run needs of the disk before it starts: the runtime's token, and every secret that must
// not show in a message.
struct RunSecrets {
  std::string token;
  std::vector<std::string> all;
};

asio::awaitable<RunOutcome> run_engine(shell::AppHandle app, json::Value request, std::optional<shell::Channel> on_event,
                                       std::function<void(const RuntimeEventEnvelope&)> on_envelope,
                                       std::optional<ActiveRunGuard> reservation, ExecuteOptions options,
                                       RunRecord& record) {
  const auto start = Clock::now();
  auto member = [&](const char* key) -> std::optional<std::string> {
    if (!request.is_object()) return std::nullopt;
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto run_id = member("run_id");
  if (!run_id) co_return before("conversation runtime request lost run_id");
  const auto session_id = member("session_id");
  if (!session_id) co_return before("conversation runtime request lost session_id");

  std::optional<ActiveRunGuard> guard;
  if (reservation) {
    if (reservation->session_id() != *session_id || reservation->run_id() != *run_id) {
      co_return before("conversation runtime reservation identity changed");
    }
    guard = std::move(reservation);
  } else {
    auto registered = ActiveRunGuard::register_run(*session_id, *run_id);
    if (!registered) co_return before(registered.error());
    guard.emplace(std::move(*registered));
  }

  // A turn whose caller has checked readiness already runs on that answer: one check a turn.
  Result<CliRuntimeStatus> ready = fail("");
  if (options.ready) {
    ready = *options.ready;
  } else {
    ready = co_await ready_status(app);
  }
  if (!ready) co_return before(ready.error());
  if (!ready->base_url) co_return before("conversation runtime did not publish a base URL");
  if (!ready->token_path) co_return before("conversation runtime did not publish its token path");
  const std::string base_url = *ready->base_url;
  // The request may carry a provider key and always carries the runtime's token.
  if (!url::is_loopback(base_url)) {
    co_return before(fmt::format("conversation runtime base URL {} is not a loopback address", base_url));
  }
  auto read_secrets = [app, token_path = *ready->token_path, provider_key = member("provider_api_key")]() -> Result<RunSecrets> {
    RunSecrets s;
    s.token = TQ_TRY(read_runtime_token(token_path));
    s.all.push_back(s.token);
    if (provider_key) s.all.push_back(*provider_key);
    if (auto info = server::info(app)) s.all.push_back(info->token);
    if (auto creds = creds::resolve()) s.all.push_back(creds->api_key);
    return s;
  };
  auto secrets = co_await tasks::blocking(std::move(read_secrets));
  if (!secrets) co_return before(secrets.error());
  const std::string token = secrets->token;

  http_client::Settings settings;
  settings.connect_timeout = options.connect_timeout;
  settings.read_timeout = options.read_timeout;
  settings.follow_redirects = false;
  // The request's own stop: the caller's, or a cancelled run whose answer does not come.
  tasks::CancelToken stop;
  const auto follow = options.cancel.on_cancel([stop] { stop.cancel(); });
  auto req = http_client::Request::post_json(url::join(base_url, "/v1/runs"), request);
  req.bearer(token).cancel_with(stop);
  for (const auto& s : secrets->all) req.secret(s);
  RunFold fold{app, *session_id, std::move(on_event), std::move(on_envelope), secrets->all, {}, record, {}};
  fold.acc.keep_content = options.keep_content;
  auto watch = std::make_shared<AnswerWatch>();
  const auto executor = co_await asio::this_coro::executor;
  std::optional<tasks::CancelToken::Callback> watching;
  watching.emplace(guard->cancel_signal(), [watch, stop, executor, target = ActiveRunTarget{*run_id, base_url, token},
                                            patience = options.answer_after_cancel] {
    asio::co_spawn(executor, give_up_unanswered(watch, stop, target, patience), asio::detached);
  });
  auto opened = co_await open_run_stream(std::move(req), std::move(settings));
  watch->answered = true;
  watching.reset();
  if (!opened) {
    if (watch->gave_up) {
      co_return before(fmt::format("conversation runtime cancelled: the runtime did not answer the run within {} ms of its cancellation",
                                   options.answer_after_cancel.count()));
    }
    co_return before(fmt::format("conversation runtime request failed: {}", opened.error()));
  }
  RunStream& stream = **opened;

  if (stream.status() < 200 || stream.status() > 299) {
    std::string body;
    bool whole = false;
    while (body.size() < 2 * kErrorBodyBytes) {
      auto chunk = co_await stream.next_chunk();
      if (!chunk) body.clear();  // a body that cannot be read counts as empty
      whole = chunk && !*chunk;
      if (!chunk || !*chunk) break;
      body += **chunk;
    }
    // Masked before the cut to its first bytes; of a body read only in part, what might begin a
    // secret at the end of what was read is left out.
    body = whole ? fold.masker().mask(std::move(body)) : fold.masker().mask_prefix(std::move(body));
    co_return before(fmt::format("conversation runtime returned {}: {}", http_client::status_text(stream.status()),
                                 bounded_error_body(body)));
  }

  if (guard->publish_target(base_url, token)) {
    const ActiveRunTarget target{*run_id, base_url, token};
    auto cancelled = co_await cancel_target_async(target);
    if (!cancelled) co_return before(cancelled.error());
  }

  auto seen = [&fold](std::string message) {
    return std::unexpected(RunFailure{fold.masker().mask(std::move(message)), fold.acc.saw_output, {}, {}});
  };
  (void)co_await tasks::blocking([&record, &app, &session_id, &run_id] { record.open(app, *session_id, *run_id); });
  LineFold lines;
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) co_return seen(fmt::format("conversation runtime stream failed: {}", chunk.error()));
    if (!*chunk) break;
    auto fed = lines.feed(**chunk);
    for (auto& envelope : fed.envelopes) {
      auto taking = fold.take(std::move(envelope));
      co_await std::move(taking);
    }
    if (fed.failure) co_return seen(std::move(*fed.failure));
  }
  auto last = lines.last();
  if (!last) co_return seen(std::move(last).error());
  if (*last) {
    auto taking = fold.take(std::move(**last));
    co_await std::move(taking);
  }
  opened->reset();

  // The trace was checked as it came; storing its journal is disk work, for a blocking worker.
  auto keep = [&record]() -> Status { return record.keep(); };
  if (auto kept = co_await tasks::blocking(std::move(keep)); !kept) co_return seen(std::move(kept).error());
  SidecarAccumulator& acc = fold.acc;
  if (acc.error) co_return std::unexpected(RunFailure{*acc.error, acc.saw_output, acc.error_stage, acc.error_code});

  SidecarRunResult result;
  result.content = std::move(acc.content);
  result.content_words = acc.content_words;
  result.usage = acc.usage();
  result.tool_calls = acc.tool_calls;
  result.context_tokens_before = acc.context_tokens_before;
  result.compacted = acc.compacted;
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  co_return result;
}

}  // namespace

asio::awaitable<RunOutcome> execute_run_async(shell::AppHandle app, json::Value request,
                                              std::optional<shell::Channel> on_event,
                                              std::function<void(const RuntimeEventEnvelope&)> on_envelope,
                                              std::optional<ActiveRunGuard> reservation, ExecuteOptions options) {
  // A run that fails before its journal is stored leaves none: the record removes it.
  RunRecord record;
  auto running = run_engine(std::move(app), std::move(request), std::move(on_event), std::move(on_envelope),
                            std::move(reservation), std::move(options), record);
  RunOutcome outcome = bounded(co_await std::move(running));
  // Removing the journal left unstored is file work, for a blocking worker.
  if (record.journal) (void)co_await tasks::blocking([&record] { record.journal.reset(); });
  co_return outcome;
}

namespace {

// Runs an awaited call on a strand of the worker pool and waits for it on this thread; a call that
// throws ends as `thrown` says.
template <class T, class Make, class Thrown>
T wait_on_strand(Make make, Thrown thrown) {
  auto done = std::make_shared<std::promise<T>>();
  auto answer = done->get_future();
  asio::co_spawn(asio::make_strand(tasks::worker_executor()), make(),
                 [done, thrown](std::exception_ptr error, T value) {
                   if (!error) return done->set_value(std::move(value));
                   done->set_value(thrown(tasks::detail::describe_exception(error)));
                 });
  return answer.get();
}

template <class Make>
RunOutcome wait_for_run(Make make) {
  return wait_on_strand<RunOutcome>(std::move(make), [](const std::string& why) {
    return bounded(before(fmt::format("conversation runtime task failed: {}", why)));
  });
}

}  // namespace

RunOutcome execute_run(const shell::AppHandle& app, const json::Value& request,
                       std::optional<shell::Channel> on_event,
                       std::optional<RuntimeEventSender> envelope_sender,
                       std::optional<ActiveRunGuard> reservation, const ExecuteOptions& options) {
  ExecuteOptions opts = options;
  // Readiness this thread's caller checked goes with the run to the strand it runs on.
  if (!opts.ready) {
    if (const auto* checked = CheckedReadiness::current()) opts.ready = *checked;
  }
  std::function<void(const RuntimeEventEnvelope&)> relay;
  if (envelope_sender) {
    relay = [sender = std::move(*envelope_sender)](const RuntimeEventEnvelope& e) mutable { sender.send(e); };
  }
  return wait_for_run([&] {
    return execute_run_async(app, request, std::move(on_event), std::move(relay), std::move(reservation),
                             std::move(opts));
  });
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

// The terminal error envelope of a failed run whose stream did not end itself (cancellation or
// error); none when it did.
std::optional<RuntimeEventEnvelope> terminal_of(const std::string& run_id, const std::string& session_id,
                                                const RunFailure& failure, const RunRecord& record) {
  if (record.last_sequence && record.last_closes) return std::nullopt;
  RuntimeEventEnvelope terminal;
  terminal.schema_version = std::string(kRuntimeEventSchema);
  terminal.sequence = record.last_sequence ? saturating_add(*record.last_sequence, 1) : 0;
  terminal.event_id = fmt::format("{}:{}", run_id, terminal.sequence);
  terminal.run_id = run_id;
  terminal.session_id = session_id;
  terminal.runtime_id = record.first_runtime_id.value_or(std::string(kBridgeRuntimeId));
  terminal.emitted_at = time::rfc3339(time::now());
  terminal.event.kind = RuntimeEvent::Error{"desktop_bridge", "desktop_runtime_bridge_error", failure.message, false};
  return terminal;
}

}  // namespace

RunOutcome execute_agent_run(const shell::AppHandle& app, const json::Value& request,
                             ActiveRunGuard reservation, RuntimeEventSender events_out,
                             const ExecuteOptions& options) {
  std::function<void(const RuntimeEventEnvelope&)> relay = [events_out](const RuntimeEventEnvelope& e) mutable {
    events_out.send(e);
  };
  return wait_for_run([&] {
    return execute_agent_run_async(app, request, std::move(reservation), std::move(relay), options);
  });
}

asio::awaitable<RunOutcome> execute_agent_run_async(shell::AppHandle app, json::Value request,
                                                    ActiveRunGuard reservation,
                                                    std::function<void(const RuntimeEventEnvelope&)> on_event,
                                                    ExecuteOptions options) {
  const std::string run_id = str_member(request, "run_id", "unknown-run");
  const std::string session_id = str_member(request, "session_id", "unknown-session");

  // Every envelope is relayed as it is taken and goes to the run's journal, which a terminal one
  // closes should the run fail.
  RunRecord record;
  auto running = run_engine(app, std::move(request), std::nullopt, on_event, std::move(reservation),
                            std::move(options), record);
  RunOutcome outcome = bounded(co_await std::move(running));
  if (outcome) co_return outcome;
  if (auto terminal = terminal_of(run_id, session_id, outcome.error(), record)) {
    on_event(*terminal);
    // The closed trace is stored whole, once: file work, for a blocking worker.
    auto store = [&app, &run_id, &session_id, &record, &terminal]() -> Status {
      if (!record.stream_read) {
        if (auto stored = conversation_runtime::persist_trace(*app, session_id, run_id, std::span(&*terminal, 1));
            !stored) {
          return fail(std::move(stored).error());
        }
        return {};
      }
      record.take(*terminal);
      if (auto valid = record.check.finish(); !valid) return fail(valid.error());
      return record.commit();
    };
    auto stored = co_await tasks::blocking(std::move(store));
    if (!stored) {
      log_line(fmt::format("tarnquiver desktop API: persist terminal bridge error failed: {}",
                           text::shortened(stored.error(), kMaxFailureBytes)));
    }
  }
  if (record.journal) (void)co_await tasks::blocking([&record] { record.journal.reset(); });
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

asio::awaitable<Status> cancel_target_async(ActiveRunTarget target, CancelOptions options) {
  // The request carries the runtime's bearer token.
  if (!url::is_loopback(target.base_url)) {
    co_return fail(fmt::format("cancel conversation runtime: base URL {} is not a loopback address", target.base_url));
  }
  if (!target.base_url.starts_with("http://")) {
    // Behind TLS the cancel is sent by a worker of the lane that waits on outside things.
    auto send = [target, options] { return cancel_target(target, options); };
    auto sent = co_await admission::outside_result(options.total_timeout + std::chrono::seconds(5), std::move(send),
                                                   "cancel conversation runtime: ");
    co_return sent;
  }
  http_client::Settings settings;
  settings.connect_timeout = options.connect_timeout;
  settings.total_timeout = options.total_timeout;
  settings.follow_redirects = false;
  auto req = http_client::Request::del(url::join(target.base_url, "/v1/runs/" + url::encode_segment(target.run_id)));
  req.bearer(target.token);
  auto answer = co_await http_async::open(std::move(req), std::move(settings));
  if (!answer) co_return fail(fmt::format("cancel conversation runtime: {}", answer.error()));
  const int status = answer->status();
  if ((status >= 200 && status <= 299) || status == 404) co_return Status{};
  co_return fail(fmt::format("conversation runtime cancellation returned {}", http_client::status_text(status)));
}

asio::awaitable<Result<json::Ordered>> conversation_runtime_cancel_async(std::string session_id, CancelOptions options) {
  if (session_id.size() > 200 || text::trim(text::from_utf8_lossy(session_id)).empty()) {
    co_return fail("invalid conversation session id");
  }
  std::string status;
  if (auto target = request_cancel(session_id)) {
    auto sent = co_await cancel_target_async(*target, options);
    if (!sent) co_return fail(std::move(sent).error());
    status = "cancelling";
  } else {
    auto& reg = active_runs();
    std::lock_guard lock(reg.mutex);
    status = reg.runs.contains(session_id) ? "cancellation_queued" : "idle";
  }
  json::Ordered reply = json::Ordered::object();
  reply["session_id"] = session_id;
  reply["status"] = status;
  co_return reply;
}

Result<json::Ordered> conversation_runtime_cancel(std::string_view session_id, const CancelOptions& options) {
  return wait_on_strand<Result<json::Ordered>>(
      [&] { return conversation_runtime_cancel_async(std::string(session_id), options); },
      [](const std::string& why) -> Result<json::Ordered> { return fail(why); });
}

}  // namespace tq::conversation_sidecar
