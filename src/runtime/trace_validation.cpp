/*
 * Checks a run's envelopes one by one and answers with the first rule they break. TraceCheck
 * handles what envelopes share: it fixes the ids from the first one, expects each sequence to
 * equal its running count, then passes the envelope to TraceRules, which picks a check by payload
 * type. The state in TraceRules links events over time: open tool calls, supervision markers and
 * the terminal flag that TraceCheck reads before accepting another envelope. Calls must come in
 * stream order, with finish last, because only finish can tell that a trace is empty or a call
 * still open. validate_trace runs the same pass over a whole span.
 */
#include "runtime/trace_validation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace tq::conversation_runtime {

namespace {

// What a message about calls left without results names of them.
constexpr std::size_t kOrphansShown = 5;
// Counted in bytes, not characters, and before quoting.
constexpr std::size_t kOrphanIdBytes = 64;

constexpr std::array<std::string_view, 3> kUsageSources = {"provider", "estimated", "unavailable"};
constexpr std::array<std::string_view, 3> kVerdictSources = {"policy", "model", "human"};
constexpr std::array<std::string_view, 2> kHandoffTargets = {"local", "remote"};
constexpr std::array<std::string_view, 3> kFailureKinds = {"unavailable", "policy_degrade",
                                                           "invalid_response"};
constexpr std::array<std::string_view, 4> kProbabilityKeys = {"continue", "interrupt", "stop",
                                                              "nudge"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, std::string_view v) {
  // The match is exact, so "Provider" or "provider " is refused where "provider" is listed.
  return std::find(values.begin(), values.end(), v) != values.end();
}

// An absent value and a blank one count the same.
bool non_empty(const std::optional<std::string>& v) { return v && !text::is_blank(*v); }

// The subtraction cannot wrap, so the overflow test is sound for every pair; a sum past the
// largest value becomes that value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

}  // namespace

// The rules' state over one trace. It owns the ids and markers it keeps, so a run's envelopes can
// be let go as soon as each is checked.
class TraceRules {
 public:
  Status event(const RuntimeEventEnvelope& e) {
    // Overload resolution picks the check, so a new kind of payload needs its own overload or a
    // place in the list of kinds without rules.
    return std::visit([&](const auto& payload) { return check(e, payload); }, e.event.kind);
  }

  // Set by a cancellation or an unrecoverable error. The event that sets it is itself accepted;
  // the next one is refused.
  bool terminal = false;

  // The ids left pending, sorted; past a few, their count and the first few, each cut short, so
  // the message stays a few hundred bytes however many calls and however long their ids.
  Status finish() const {
    if (pending_.empty()) return {};
    std::vector<std::string_view> ids;
    ids.reserve(pending_.size());
    // The views point at the map's own keys, which stay put because nothing changes the map while
    // the message is built.
    for (const auto& [id, name] : pending_) ids.push_back(id);
    const std::size_t shown = std::min(ids.size(), kOrphansShown);
    // The map has no fixed order, so sorting keeps the message the same for the same ids. Only the
    // places shown are put in order; the rest stay unsorted.
    std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(shown), ids.end());
    std::string list = "[";
    for (std::size_t i = 0; i < shown; ++i) {
      if (i) list += ", ";
      const std::string_view cut = text::truncate_bytes(ids[i], kOrphanIdBytes);
      // The ellipsis marks an id that was cut, so it cannot be mistaken for a whole id.
      list += text::debug_quote(cut.size() < ids[i].size() ? std::string(cut) + "\u2026" : std::string(cut));
    }
    list += "]";
    // With 5 open calls the list is complete and stands alone; with 7 the message gives the count
    // 7 and the first 5.
    if (shown == ids.size()) return fail(fmt::format("orphaned tool calls without results: {}", list));
    return fail(fmt::format("orphaned tool calls without results: {} calls, the first {} by id: {}", ids.size(), shown, list));
  }

 private:
  template <class P>
    requires(std::is_same_v<P, RuntimeEvent::Message> || std::is_same_v<P, RuntimeEvent::Delta> ||
             std::is_same_v<P, RuntimeEvent::ReasoningDelta>)
  Status check(const RuntimeEventEnvelope&, const P&) {
    return {};
  }

  Status check(const RuntimeEventEnvelope&, const RuntimeEvent::ToolCall& c) {
    TQ_CHECK(required(c.call_id, "tool_call.call_id"));
    TQ_CHECK(required(c.name, "tool_call.name"));
    // emplace leaves an existing entry untouched and reports it, so a second call with an open id
    // fails. Once its result has arrived the id may be used again.
    if (!pending_.emplace(c.call_id, c.name).second) {
      return fail(fmt::format("duplicate pending tool call {}", c.call_id));
    }
    return {};
  }

  Status check(const RuntimeEventEnvelope&, const RuntimeEvent::ToolResult& r) {
    auto it = pending_.find(r.call_id);
    if (it == pending_.end()) return fail(fmt::format("orphaned tool result {}", r.call_id));
    // The name is moved out before the erase, which destroys the entry it lives in.
    const std::string called = std::move(it->second);
    pending_.erase(it);
    if (called != r.name) {
      return fail(fmt::format("tool result {} changed name from {} to {}", r.call_id, called, r.name));
    }
    return {};
  }

  Status check(const RuntimeEventEnvelope&, const RuntimeEvent::Usage& u) {
    if (!non_empty(u.model)) return fail("usage requires model attribution");
    if (!one_of(kUsageSources, u.source)) return fail(fmt::format("unknown usage source {}", u.source));
    if (u.source == "unavailable" && u.complete) {
      return fail("complete usage cannot have unavailable source");
    }
    // The total may exceed the sum: 100 in and 20 out accept 120 or 150, but not 119. A plain sum
    // could wrap to a small number and let a far too low total pass.
    if (u.total_tokens < saturating_add(u.input_tokens, u.output_tokens)) {
      return fail("usage total cannot be less than input plus output");
    }
    return {};
  }

  Status check(const RuntimeEventEnvelope&, const RuntimeEvent::SupervisorVerdict& v) {
    TQ_CHECK(required(v.supervisor_model, "supervisor_verdict.supervisor_model"));
    if (!one_of(kVerdictSources, v.source)) {
      return fail(fmt::format("unknown supervisor verdict source {}", v.source));
    }
    // These two verdicts alone record a marker, which a later student interruption must cite.
    if (v.verdict == RuntimeVerdict::Interrupt || v.verdict == RuntimeVerdict::Nudge) {
      if (!non_empty(v.reason)) return fail("interrupt/nudge verdict requires a reason");
      if (!non_empty(v.marker_id)) return fail("interrupt/nudge verdict requires marker_id");
      verdict_markers_.insert(*v.marker_id);
    }
    if (v.handoff_target && !one_of(kHandoffTargets, *v.handoff_target)) {
      return fail(fmt::format("unknown supervisor verdict handoff_target {}", *v.handoff_target));
    }
    if (v.failure_kind) {
      if (!one_of(kFailureKinds, *v.failure_kind)) {
        return fail(fmt::format("unknown supervisor verdict failure_kind {}", *v.failure_kind));
      }
      if (!non_empty(v.error)) return fail("supervisor verdict failure_kind requires error");
      // The run goes on without the supervisor's judgement here, so the verdict has to be continue
      // and say where the work goes, besides carrying the error required above.
      if (*v.failure_kind == "unavailable") {
        if (v.verdict != RuntimeVerdict::Continue) {
          return fail("an unavailable supervisor must degrade to continue");
        }
        if (!v.handoff_target) return fail("an unavailable supervisor requires handoff_target");
      }
    }
    return validate_verdict_probabilities(v.probabilities, v.probability_kind);
  }

  Status check(const RuntimeEventEnvelope&, const RuntimeEvent::StudentInterruption& s) {
    TQ_CHECK(required(s.reason, "student_interruption.reason"));
    // Markers are looked up, not used up, so several interruptions may cite one verdict. The
    // verdict must come earlier in the trace.
    if (!verdict_markers_.contains(s.marker_id)) {
      return fail(fmt::format("student interruption {} has no supervisor verdict", s.marker_id));
    }
    interruption_markers_.insert(s.marker_id);
    return {};
  }

  Status check(const RuntimeEventEnvelope&, const RuntimeEvent::TeacherContinuation& t) {
    TQ_CHECK(required(t.reason, "teacher_continuation.reason"));
    TQ_CHECK(required(t.teacher_model, "teacher_continuation.teacher_model"));
    // Last link of the chain: a verdict's marker alone is not enough, an interruption must have
    // carried it first.
    if (!interruption_markers_.contains(t.marker_id)) {
      return fail(fmt::format("teacher continuation {} has no student interruption", t.marker_id));
    }
    return {};
  }

  Status check(const RuntimeEventEnvelope&, const RuntimeEvent::Cancellation& c) {
    TQ_CHECK(required(c.stage, "cancellation.stage"));
    TQ_CHECK(required(c.reason, "cancellation.reason"));
    terminal = true;
    return {};
  }

  Status check(const RuntimeEventEnvelope&, const RuntimeEvent::Error& e) {
    TQ_CHECK(required(e.stage, "error.stage"));
    TQ_CHECK(required(e.code, "error.code"));
    TQ_CHECK(required(e.message, "error.message"));
    // A recoverable error leaves the trace open for more events.
    if (!e.recoverable) terminal = true;
    return {};
  }

  Status check(const RuntimeEventEnvelope&, const RuntimeEvent::ImageAttachment& i) {
    if (!is_sha256(i.attachment_id)) return fail("image attachment id must be a lowercase SHA-256");
    TQ_CHECK(required(i.filename, "image_attachment.filename"));
    if (!i.media_type.starts_with("image/") || i.byte_count == 0) {
      return fail("image attachment must have image/* media type and bytes");
    }
    return {};
  }

  Status check(const RuntimeEventEnvelope&, const RuntimeEvent::CompactionBoundary& c) {
    // Equal values pass, so a compaction that drops or saves nothing is still valid.
    if (c.source_message_count < c.retained_message_count ||
        c.estimated_tokens_before < c.estimated_tokens_after || !is_sha256(c.summary_sha256)) {
      return fail("invalid compaction boundary");
    }
    return {};
  }

  // Open calls, from call id to tool name; a result must repeat the name and removes the entry.
  std::unordered_map<std::string, std::string> pending_;
  // Marker ids of interrupt and nudge verdicts seen so far.
  std::unordered_set<std::string> verdict_markers_;
  // The markers above that an interruption has cited.
  std::unordered_set<std::string> interruption_markers_;
};

Result<std::string_view> required(std::string_view value, std::string_view label) {
  std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return fail(fmt::format("{} must be a non-empty string", label));
  // The view points into the caller's text and lives no longer than it does.
  return trimmed;
}

// Tests the form alone; no digest is calculated.
bool is_sha256(std::string_view value) {
  return value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Status validate_verdict_probabilities(const std::optional<json::Value>& probabilities,
                                      const std::optional<std::string>& probability_kind) {
  // A JSON null counts as no probabilities at all.
  const bool present = probabilities && !probabilities->is_null();
  if (!present) {
    if (probability_kind) return fail("supervisor verdict probability_kind requires probabilities");
    return {};
  }
  // Probabilities without a kind are accepted without looking at their content.
  if (!probability_kind) return {};
  if (*probability_kind != "logprob") {
    return fail(fmt::format("unknown supervisor verdict probability_kind {}", *probability_kind));
  }
  if (!probabilities->is_object()) return fail("supervisor verdict probabilities must be an object");
  if (probabilities->empty()) return fail("supervisor verdict probabilities cannot be empty");
  for (auto it = probabilities->begin(); it != probabilities->end(); ++it) {
    const std::string& key = it.key();
    const json::Value& value = it.value();
    if (!one_of(kProbabilityKeys, key)) {
      return fail(fmt::format("unknown supervisor verdict probability key {}", key));
    }
    if (!value.is_number()) return fail(fmt::format("supervisor verdict probability {} must be finite", key));
    const double p = value.get<double>();
    // The logarithm of a probability is at most 0: 0 (certain) and -0.7 pass, 0.2 does not. Not
    // every key has to be present.
    if (!std::isfinite(p) || p > 0.0) {
      return fail(fmt::format("supervisor verdict logprob {} must be finite and at most zero", key));
    }
  }
  return {};
}

// These members are defined here because unique_ptr needs the complete TraceRules to destroy it,
// and the header only declares that class. A moved-from TraceCheck has no rules object, so it must
// be assigned to before it takes envelopes again.
TraceCheck::TraceCheck() : pass_(std::make_unique<TraceRules>()) {}
TraceCheck::~TraceCheck() = default;
TraceCheck::TraceCheck(TraceCheck&&) noexcept = default;
TraceCheck& TraceCheck::operator=(TraceCheck&&) noexcept = default;

Status TraceCheck::take(const RuntimeEventEnvelope& e) {
  if (failure_) return fail(*failure_);
  auto checked = check(e);
  if (!checked) failure_ = checked.error();
  // Counted after the check, which uses the old count as the expected sequence. The envelope that
  // breaks a rule is counted, later ones are not: if the third fails, the count stays 3.
  ++count_;
  return checked;
}

Status TraceCheck::check(const RuntimeEventEnvelope& e) {
  const std::uint64_t i = count_;
  if (i == 0) {
    if (e.sequence != 0) return fail("runtime trace sequence must start at zero");
    TQ_CHECK(required(e.run_id, "run_id"));
    TQ_CHECK(required(e.session_id, "session_id"));
    TQ_CHECK(required(e.runtime_id, "runtime_id"));
    // Copied, since the envelope may be gone by the next call. Later envelopes are compared with
    // these exact strings, untrimmed.
    run_id_ = e.run_id;
    session_id_ = e.session_id;
    runtime_id_ = e.runtime_id;
  }
  // Tested before the other rules, so anything after a terminal event gets this answer, even if it
  // is malformed too.
  if (pass_->terminal) return fail("events cannot follow a terminal cancellation/error");
  if (e.schema_version != kRuntimeEventSchema) {
    return fail(fmt::format("unsupported runtime schema {}; expected {}", e.schema_version, kRuntimeEventSchema));
  }
  if (e.run_id != run_id_ || e.session_id != session_id_) return fail("run_id and session_id must remain stable");
  if (e.runtime_id != runtime_id_) return fail("runtime_id must remain stable within one trace");
  if (e.sequence != i) return fail(fmt::format("expected sequence {}, got {}", i, e.sequence));
  TQ_CHECK(required(e.event_id, "event_id"));
  TQ_CHECK(required(e.emitted_at, "emitted_at"));
  // With the run fixed and each sequence one more than the last, an event id that matches its
  // run and sequence can never repeat: no set of ids seen is kept.
  if (e.event_id != fmt::format("{}:{}", e.run_id, e.sequence)) {
    return fail(fmt::format("event_id {} does not match its run and sequence", e.event_id));
  }
  // Payload rules come last, so only an envelope with the right identity and place can change
  // their state.
  return pass_->event(e);
}

Status TraceCheck::finish() const {
  if (failure_) return fail(*failure_);
  if (count_ == 0) return fail("runtime trace must contain at least one event");
  // No terminal event is required, and a cancellation does not close open calls: a trace cancelled
  // while a call awaits its result fails here.
  return pass_->finish();
}

Status validate_trace(std::span<const RuntimeEventEnvelope> trace) {
  TraceCheck check;
  for (const auto& e : trace) TQ_CHECK(check.take(e));
  return check.finish();
}

}  // namespace tq::conversation_runtime
