#pragma once

// The conversation runtime bridge: readiness of the local conversation runtime through the
// command-line tool, the run executor with its registry of one active run per chat session,
// and run cancellation. The runtime itself is a separate program that the tool starts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.h"
#include "core/result.h"
#include "core/tasks.h"
#include "models/health.h"
#include "platform/shell.h"
#include "runtime/chat_event.h"
#include "runtime/runtime_event.h"

namespace tq::conversation_sidecar {

// ---------------------------------------------------------------------------------------------
// Readiness

// The runtime version this desktop speaks to, compared byte for byte.
inline constexpr std::string_view kRuntimeVersion = "0.3.44";

// What `tarnquiver runtime status|start|repair --json` prints.
struct CliRuntimeStatus {
  bool installed = false;
  bool running = false;
  bool healthy = false;
  std::string runtime_version;
  std::string event_schema;
  std::string detail;
  std::optional<std::string> base_url;
  std::optional<std::string> token_path;
  std::optional<std::string> tool_token_path;
};
TQ_JSON_RECORD(CliRuntimeStatus, TQ_JSON_FIELD(installed), TQ_JSON_FIELD(running),
               TQ_JSON_FIELD(healthy), TQ_JSON_FIELD(runtime_version), TQ_JSON_FIELD(event_schema),
               TQ_JSON_FIELD(detail), TQ_JSON_FIELD(base_url), TQ_JSON_FIELD(token_path),
               TQ_JSON_FIELD(tool_token_path))

// Deadlines of the command-line tool's children: a status is a probe; start and repair may
// install and start the runtime.
inline constexpr std::chrono::milliseconds kStatusDeadline = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kStartDeadline = std::chrono::seconds(180);

// One call of the tool with "runtime", the subcommand ("status", "start" or "repair") and
// "--json". Blocks until the child ends or its deadline passes; start and repair run one at a
// time in this process.
Result<CliRuntimeStatus> run_cli_status(std::string_view subcommand, const shell::AppHandle& app,
                                        std::optional<std::chrono::milliseconds> deadline = {});

// A ready status, starting the runtime when the first status is not ready. Blocking.
Result<CliRuntimeStatus> ensure_ready(const shell::AppHandle& app);

// Whether the runtime adopted the local server's bearer token as its tool credential.
bool tool_token_matches(const CliRuntimeStatus& status, const shell::AppHandle& app);

// The runtime's bearer token: 64 hexadecimal digits in the file, white space around allowed.
Result<std::string> read_runtime_token(const std::filesystem::path& path);

// The toolchain view's item for the runtime; never starts it.
bootstrap::VersionHealth health(const shell::AppHandle& app);

// ensure_ready in the readiness checks' lane, awaited without a thread. Callers that ask while a
// check is under way join it and share its answer (one check for all who wait on it, over every
// slot), however many they are; a caller that goes (`leave` cancelled) leaves at once.
boost::asio::awaitable<Result<CliRuntimeStatus>> ready_status(shell::AppHandle app,
                                                              const tasks::CancelToken* leave = nullptr);
// ready_status with the status dropped.
boost::asio::awaitable<Status> ensure_agent_ready(shell::AppHandle app);
// Whether `error` says a readiness check did not run for its caller (it went away while it
// waited): nothing is known of the runtime then.
bool refused_as_busy(std::string_view error);

// The readiness a turn's caller has already checked: while it lives, a run started on this
// thread uses it instead of checking again.
class CheckedReadiness {
 public:
  explicit CheckedReadiness(Result<CliRuntimeStatus> checked);
  ~CheckedReadiness();
  CheckedReadiness(const CheckedReadiness&) = delete;
  CheckedReadiness& operator=(const CheckedReadiness&) = delete;
  // The checked readiness of this thread, if any.
  static const Result<CliRuntimeStatus>* current();

 private:
  Result<CliRuntimeStatus> checked_;
  const Result<CliRuntimeStatus>* saved_;
};

// The replies of the front-end commands: the printed status with all nine keys, sorted.
Result<json::Value> conversation_runtime_start(const shell::AppHandle& app);
Result<json::Value> conversation_runtime_repair(const shell::AppHandle& app);

// ---------------------------------------------------------------------------------------------
// Active runs

// What a cancellation needs once the runtime has accepted a run.
struct ActiveRunTarget {
  std::string run_id;
  std::string base_url;
  std::string token;
  bool operator==(const ActiveRunTarget&) const = default;
};

// The registration of one run as its session's active run. Dropping it removes the session's
// entry when that entry is still this run's. Moved, never copied.
class ActiveRunGuard {
 public:
  // Fails with "session already has active conversation run {}" naming the registered run, and
  // with "conversation run {} is already active" when another session runs the same run id.
  static Result<ActiveRunGuard> register_run(std::string session_id, std::string run_id);

  ActiveRunGuard(ActiveRunGuard&& other) noexcept;
  ActiveRunGuard& operator=(ActiveRunGuard&& other) noexcept;
  ActiveRunGuard(const ActiveRunGuard&) = delete;
  ActiveRunGuard& operator=(const ActiveRunGuard&) = delete;
  ~ActiveRunGuard();

  const std::string& session_id() const { return session_id_; }
  const std::string& run_id() const { return run_id_; }

  // Publishes the runtime's address and token for cancellation; true when a cancellation was
  // requested before this moment (the caller then sends it).
  bool publish_target(std::string base_url, std::string token);
  // Cancelled when a cancellation of this run is requested (before or after publication).
  const tasks::CancelToken& cancel_signal() const { return cancel_signal_; }

 private:
  ActiveRunGuard(std::string session_id, std::string run_id, tasks::CancelToken cancel_signal)
      : session_id_(std::move(session_id)), run_id_(std::move(run_id)), cancel_signal_(std::move(cancel_signal)), owns_(true) {}
  void release();

  std::string session_id_;
  std::string run_id_;
  tasks::CancelToken cancel_signal_;
  bool owns_ = false;
};

// ---------------------------------------------------------------------------------------------
// Runs

struct SidecarRunResult {
  std::string content;  // empty when the run was asked not to keep it
  // The words of the visible answer, counted as it came (kept or not).
  std::uint64_t content_words = 0;
  std::optional<json::Value> usage;
  std::uint64_t tool_calls = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t context_tokens_before = 0;
  bool compacted = false;
};

// A failed run's message is at most this long: what failed, with a count and a few examples where
// many things did, however much the runtime sent.
inline constexpr std::size_t kMaxFailureBytes = 4096;

// A failed run: the message, and whether the runtime had produced output before it. A failure
// the runtime itself reported names its stage and code ("provider", "provider_unreachable"):
// the runtime was running then, and the fault lies where the stage says.
struct RunFailure {
  std::string message;
  bool started = false;
  std::string stage{};
  std::string code{};
};
using RunOutcome = std::expected<SidecarRunResult, RunFailure>;

struct HeadlessRunError {
  enum class Kind { Cancelled, UnavailableBeforeOutput, StoppedAfterStart };
  Kind kind = Kind::UnavailableBeforeOutput;
  std::string message;
  // The stage and code of a failure the runtime reported; empty for any other failure.
  std::string stage{};
  std::string code{};
};
using HeadlessOutcome = std::expected<SidecarRunResult, HeadlessRunError>;
HeadlessRunError classify(RunFailure failure);

// The running summary of one run's stream.
struct SidecarAccumulator {
  std::string content;
  std::optional<std::string> error;
  // The stage and code of a failure the runtime reported; empty for any other failure.
  std::string error_stage;
  std::string error_code;
  std::uint64_t tool_calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t context_tokens_before = 0;
  bool saw_output = false;
  bool usage_complete = false;
  bool saw_usage = false;
  bool compacted = false;
  bool replace_pending = false;
  // Whether the visible text is kept in `content`; its words are counted either way.
  bool keep_content = true;
  std::uint64_t content_words = 0;
  bool in_word = false;

  // Folds one envelope in; the chat record the window shows for it, if any. Without
  // `want_chat`, only the records that are stored (supervision) are made: a run nobody watches
  // does not copy its text into records.
  std::optional<ChatEvent> observe(const RuntimeEventEnvelope& envelope, bool want_chat = true);
  // The summed usage, keys sorted; none when no usage event arrived.
  std::optional<json::Value> usage() const;
};

// Stores a SidekickEvent as a supervision row first, then sends the record on the channel.
void publish_chat_event(const shell::AppHandle& app, std::string_view session_id,
                        const std::optional<shell::Channel>& on_event, const ChatEvent& event);

// The first 4096 bytes of a refusal as one line of text.
std::string bounded_error_body(std::string_view bytes);

// Limits of the runtime stream; tests shorten them. A runtime that has not answered a run (no
// final head yet: nothing, or only interim answers) when the run's cancellation is requested has
// `answer_after_cancel` (the 5 s a runtime has to answer a cancellation) to answer it; past it
// the cancellation is sent to the runtime and the run ends without its answer, so a cancelled run
// never waits on an answer that may not come. An honest runtime answers at once.
struct ExecuteOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(3);
  // The longest silence while the answer or the next piece of it is awaited.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(300);
  // Cancelling drops the response: the runtime sees the connection close.
  tasks::CancelToken cancel;
  // Readiness already checked for this run; absent, the run checks it itself.
  std::optional<Result<CliRuntimeStatus>> ready;
  // What a runtime that has not answered the run yet has once the run is cancelled.
  std::chrono::milliseconds answer_after_cancel = std::chrono::seconds(5);
  // Whether the result keeps the answer's text (its words are counted either way): a caller that
  // relays the run's events as they come has no use for it.
  bool keep_content = true;
};

// A line longer than this, or a stream longer than the next, is malformed evidence.
inline constexpr std::size_t kMaxEvidenceLine = std::size_t{16} << 20;
inline constexpr std::size_t kMaxEvidenceStream = std::size_t{256} << 20;

// Runs one request through the runtime, awaited: waiting on the runtime's stream holds no
// thread, and only short disk work (the token file, supervision rows, the trace) goes to the
// blocking pool. Run it on a strand: a cancellation reaches the stream through its executor.
// Without readiness in `options` it asks for it in the readiness checks' lane.
boost::asio::awaitable<RunOutcome> execute_run_async(shell::AppHandle app, json::Value request,
                                                     std::optional<shell::Channel> on_event,
                                                     std::function<void(const RuntimeEventEnvelope&)> on_envelope,
                                                     std::optional<ActiveRunGuard> reservation,
                                                     ExecuteOptions options = {});

// The same for a caller on a thread of its own (a blocking worker), which waits for the run:
// only that thread is held. Readiness its caller checked (CheckedReadiness) goes with the run.
RunOutcome execute_run(const shell::AppHandle& app, const json::Value& request,
                       std::optional<shell::Channel> on_event,
                       std::optional<RuntimeEventSender> envelope_sender,
                       std::optional<ActiveRunGuard> reservation,
                       const ExecuteOptions& options = {});

HeadlessOutcome try_run_chat_headless(const shell::AppHandle& app, const json::Value& request);
HeadlessOutcome try_run_chat_headless_with_events(const shell::AppHandle& app,
                                                  const json::Value& request,
                                                  RuntimeEventSender envelope_sender);

// A turn started over the HTTP API: every envelope goes to `on_event` (on the awaiting
// coroutine's executor; it must not block) as it arrives, and a failed run's trace is closed
// with a terminal error event.
boost::asio::awaitable<RunOutcome> execute_agent_run_async(shell::AppHandle app, json::Value request,
                                                           ActiveRunGuard reservation,
                                                           std::function<void(const RuntimeEventEnvelope&)> on_event,
                                                           ExecuteOptions options = {});
// The same, waited for on the calling thread, with the envelopes sent to `events_out`.
RunOutcome execute_agent_run(const shell::AppHandle& app, const json::Value& request,
                             ActiveRunGuard reservation, RuntimeEventSender events_out,
                             const ExecuteOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Cancellation

// Marks the session's run cancelled; its published target, if any.
std::optional<ActiveRunTarget> request_cancel(std::string_view session_id);
// The same by run id: whether such a run is registered, and its target.
std::pair<bool, std::optional<ActiveRunTarget>> request_cancel_run(std::string_view run_id);
// Whether `run_id` is the run registered for `session_id` just now.
bool run_is_active(std::string_view session_id, std::string_view run_id);

struct CancelOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(3);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(5);
};


// DELETE of the run at the runtime; 2xx and 404 are success.
Status cancel_target(const ActiveRunTarget& target, const CancelOptions& options = {});
// The same, awaited without a thread.
boost::asio::awaitable<Status> cancel_target_async(ActiveRunTarget target, CancelOptions options = {});

// The front-end command: {"session_id", "status"} with "cancelling", "cancellation_queued" or
// "idle". The runtime's cancellation is awaited without a thread; this form waits for it on the
// calling thread.
boost::asio::awaitable<Result<json::Ordered>> conversation_runtime_cancel_async(std::string session_id,
                                                                                CancelOptions options = {});
Result<json::Ordered> conversation_runtime_cancel(std::string_view session_id,
                                                  const CancelOptions& options = {});

}  // namespace tq::conversation_sidecar
