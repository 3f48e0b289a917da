#pragma once

// The runtime event protocol: every event of a conversation run travels in an envelope naming
// the run, the session, the runtime instance and its position in the run. One envelope is one
// line of compact JSON wherever it is stored or crosses a boundary (the runtime's NDJSON answer,
// trace files, the desktop's own turn streams).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.h"
#include "core/result.h"
#include "core/tasks.h"

namespace tq {

// The protocol version every envelope carries.
inline constexpr std::string_view kRuntimeEventSchema = "tarnquiver-conversation-runtime-event-v1";

enum class RuntimeRole { User, Student, Teacher, Primary, Supervisor, Tool, System };
TQ_JSON_ENUM(RuntimeRole, {RuntimeRole::User, "user"}, {RuntimeRole::Student, "student"},
             {RuntimeRole::Teacher, "teacher"}, {RuntimeRole::Primary, "primary"},
             {RuntimeRole::Supervisor, "supervisor"}, {RuntimeRole::Tool, "tool"},
             {RuntimeRole::System, "system"})

enum class RuntimeVerdict { Continue, Interrupt, Stop, Nudge };
TQ_JSON_ENUM(RuntimeVerdict, {RuntimeVerdict::Continue, "continue"},
             {RuntimeVerdict::Interrupt, "interrupt"}, {RuntimeVerdict::Stop, "stop"},
             {RuntimeVerdict::Nudge, "nudge"})

enum class RuntimeDecisionPhase { Streaming, Final };
TQ_JSON_ENUM(RuntimeDecisionPhase, {RuntimeDecisionPhase::Streaming, "streaming"},
             {RuntimeDecisionPhase::Final, "final"})

enum class TeacherOutputMode { Append, Replace };
TQ_JSON_ENUM(TeacherOutputMode, {TeacherOutputMode::Append, "append"},
             {TeacherOutputMode::Replace, "replace"})

// The payloads of the thirteen kinds of event, named RuntimeEvent::Message and so on. They sit
// outside RuntimeEvent because a class's nested records with default member values are not yet
// default-constructible inside it, which the variant needs.
namespace runtime_events {

struct Message {
  RuntimeRole role = RuntimeRole::User;
  std::string text;
  std::optional<std::string> model;
  std::optional<std::uint64_t> logical_context_window_tokens;
  std::optional<std::uint64_t> provider_context_window_tokens;
};
struct Delta {
  RuntimeRole role = RuntimeRole::User;
  std::string text;
  std::optional<std::string> model;
};
struct ReasoningDelta {
  RuntimeRole role = RuntimeRole::User;
  std::string text;
  std::optional<std::string> model;
};
struct ToolCall {
  std::string call_id;
  std::string name;
  std::string raw_arguments;
  std::optional<json::Value> parsed_arguments;
  std::optional<std::string> parse_error;
};
struct ToolResult {
  std::string call_id;
  std::string name;
  bool ok = false;
  json::Value result;
};
struct Usage {
  RuntimeRole role = RuntimeRole::User;
  std::optional<std::string> model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::string source;
  bool complete = false;
};
struct SupervisorVerdict {
  RuntimeVerdict verdict = RuntimeVerdict::Continue;
  std::string source;
  std::string supervisor_model;
  std::optional<std::string> marker_id;
  std::optional<std::string> reason;
  std::optional<json::Value> probabilities;
  std::optional<std::string> probability_kind;
  std::optional<std::uint64_t> boundary_ordinal;
  std::optional<std::uint64_t> after_chars;
  std::optional<RuntimeDecisionPhase> decision_phase;
  std::optional<std::string> raw;
  std::optional<std::string> error;
  std::optional<std::string> failure_kind;
  std::optional<std::string> handoff_target;
};
struct StudentInterruption {
  std::string marker_id;
  std::string reason;
  std::string partial_text;
  std::uint64_t after_chars = 0;
};
struct TeacherContinuation {
  std::string marker_id;
  std::string reason;
  std::string teacher_model;
  std::uint64_t from_partial_chars = 0;
  TeacherOutputMode output_mode = TeacherOutputMode::Append;
};
struct Cancellation {
  std::string stage;
  std::string reason;
};
struct Error {
  std::string stage;
  std::string code;
  std::string message;
  bool recoverable = false;
};
struct ImageAttachment {
  std::string attachment_id;
  std::string filename;
  std::string media_type;
  std::uint64_t byte_count = 0;
};
struct CompactionBoundary {
  std::uint64_t source_message_count = 0;
  std::uint64_t retained_message_count = 0;
  std::uint64_t estimated_tokens_before = 0;
  std::uint64_t estimated_tokens_after = 0;
  std::string summary_sha256;
};

}  // namespace runtime_events

struct RuntimeEvent {
  using Message = runtime_events::Message;
  using Delta = runtime_events::Delta;
  using ReasoningDelta = runtime_events::ReasoningDelta;
  using ToolCall = runtime_events::ToolCall;
  using ToolResult = runtime_events::ToolResult;
  using Usage = runtime_events::Usage;
  using SupervisorVerdict = runtime_events::SupervisorVerdict;
  using StudentInterruption = runtime_events::StudentInterruption;
  using TeacherContinuation = runtime_events::TeacherContinuation;
  using Cancellation = runtime_events::Cancellation;
  using Error = runtime_events::Error;
  using ImageAttachment = runtime_events::ImageAttachment;
  using CompactionBoundary = runtime_events::CompactionBoundary;

  // The thirteen kinds, in declaration order.
  using Kind = std::variant<Message, Delta, ReasoningDelta, ToolCall, ToolResult, Usage,
                            SupervisorVerdict, StudentInterruption, TeacherContinuation,
                            Cancellation, Error, ImageAttachment, CompactionBoundary>;
  Kind kind;

  // The value of the `event` key: "message", "tool_call", ...
  std::string_view name() const;

  // Appends the keys `event` and `data` to an open object.
  void serialize(json::Writer& w) const;
  // Reads the payload of the named kind from the text of its `data` value. Errors carry the
  // position inside that text.
  static Result<RuntimeEvent> deserialize(std::string_view name, std::string_view data);
};

struct RuntimeEventEnvelope {
  std::string schema_version;
  std::string event_id;
  std::string run_id;
  std::string session_id;
  std::string runtime_id;
  std::uint64_t sequence = 0;
  std::string emitted_at;
  RuntimeEvent event;

  // One line of compact JSON without a line end. Never fails.
  std::string serialize() const;
  // Reads one line: the first fault, with the position where reading stopped.
  static Result<RuntimeEventEnvelope> deserialize(std::string_view line);
};

// The enumerations' names and back: json::name_of(value) and json::variant_of<E>(name), whose
// error for an unknown name is "unknown variant `x`, expected one of ...".

// A run's event channel: unbounded, several senders, one receiver.
using RuntimeEventSender = tasks::Sender<RuntimeEventEnvelope>;
using RuntimeEventReceiver = tasks::Receiver<RuntimeEventEnvelope>;

// The next envelope, or nothing once every sender is gone and the channel is drained.
boost::asio::awaitable<std::optional<RuntimeEventEnvelope>> recv_runtime_event(
    RuntimeEventReceiver& receiver);

}  // namespace tq
