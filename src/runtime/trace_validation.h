#pragma once

// Trace validation: a run's envelopes are trusted only as a whole, after one pass that checks
// identity, gap-free sequences, event ids, tool-call pairing, the order of supervision events,
// the form of usage, images, compaction and verdict probabilities, and that nothing follows a
// terminal event. The first broken rule is the answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"
#include "runtime/runtime_event.h"

namespace tq::conversation_runtime {

Status validate_trace(std::span<const RuntimeEventEnvelope> trace);

class TraceRules;

// The same pass one envelope at a time, as a run's stream arrives: it keeps what the rules need
// (the run's ids, pending tool calls, supervision markers), never the envelopes. Once a rule is
// broken every later call answers that first failure.
class TraceCheck {
 public:
  TraceCheck();
  ~TraceCheck();
  TraceCheck(TraceCheck&&) noexcept;
  TraceCheck& operator=(TraceCheck&&) noexcept;

  Status take(const RuntimeEventEnvelope& envelope);
  // After the last envelope: the trace as a whole (not empty, no tool call left open).
  Status finish() const;
  std::uint64_t count() const { return count_; }

 private:
  Status check(const RuntimeEventEnvelope& envelope);

  std::unique_ptr<TraceRules> pass_;
  std::uint64_t count_ = 0;
  std::string run_id_, session_id_, runtime_id_;
  std::optional<std::string> failure_;
};

// The probabilities of one supervisor verdict with their kind.
Status validate_verdict_probabilities(const std::optional<json::Value>& probabilities,
                                      const std::optional<std::string>& probability_kind);

// The text trimmed of white space, or "{label} must be a non-empty string".
Result<std::string_view> required(std::string_view text, std::string_view label);

// Exactly 64 characters, each a decimal digit or one of a to f.
bool is_sha256(std::string_view text);

}  // namespace tq::conversation_runtime
