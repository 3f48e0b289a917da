#pragma once

// Trace validation: a run's envelopes are trusted only as a whole, after one pass that checks
// identity, gap-free sequences, event ids, tool-call pairing, the order of supervision events,
// the form of usage, images, compaction and verdict probabilities, and that nothing follows a
// terminal event. The first broken rule is the answer.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "runtime/runtime_event.h"

namespace tq::conversation_runtime {

Status validate_trace(std::span<const RuntimeEventEnvelope> trace);

// The probabilities of one supervisor verdict with their kind.
Status validate_verdict_probabilities(const std::optional<json::Value>& probabilities,
                                      const std::optional<std::string>& probability_kind);

// The text trimmed of white space, or "{label} must be a non-empty string".
Result<std::string_view> required(std::string_view text, std::string_view label);

// Exactly 64 characters, each a decimal digit or one of a to f.
bool is_sha256(std::string_view text);

}  // namespace tq::conversation_runtime
