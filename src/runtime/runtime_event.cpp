/*
 * Turns runtime event envelopes into single lines of JSON and back. A payload's position in the
 * variant links everything: it picks the `event` name on writing, and on reading the name is
 * looked up to get the position, which picks the payload type to read. Writing goes straight
 * through one writer. Reading walks the line once, stores the envelope's own fields as they come,
 * and keeps the event's two values as spans to be read afterwards by readers of their own. Faults
 * found in those spans are given a position in the whole line again.
 */
#include "runtime/runtime_event.h"

#include <array>
#include <limits>
#include <vector>

namespace tq {

namespace runtime_events {

// Field tables of the thirteen payloads, in declaration order. Payloads are objects only, and
// name themselves as struct variants in type errors.
#define TQ_EVENT_RECORD(Kind, ...)                                                     \
  [[maybe_unused]] static auto tq_json_record(const RuntimeEvent::Kind*) {             \
    using Self [[maybe_unused]] = RuntimeEvent::Kind;                                  \
    return json::record<Self>(#Kind, __VA_ARGS__)                                      \
        .described_as("struct variant RuntimeEvent::" #Kind)                           \
        .object_only();                                                                \
  }

TQ_EVENT_RECORD(Message, TQ_JSON_FIELD(role), TQ_JSON_FIELD(text), TQ_JSON_FIELD(model),
                TQ_JSON_FIELD(logical_context_window_tokens),
                TQ_JSON_FIELD(provider_context_window_tokens))
TQ_EVENT_RECORD(Delta, TQ_JSON_FIELD(role), TQ_JSON_FIELD(text), TQ_JSON_FIELD(model))
TQ_EVENT_RECORD(ReasoningDelta, TQ_JSON_FIELD(role), TQ_JSON_FIELD(text), TQ_JSON_FIELD(model))
TQ_EVENT_RECORD(ToolCall, TQ_JSON_FIELD(call_id), TQ_JSON_FIELD(name), TQ_JSON_FIELD(raw_arguments),
                TQ_JSON_FIELD(parsed_arguments), TQ_JSON_FIELD(parse_error))
TQ_EVENT_RECORD(ToolResult, TQ_JSON_FIELD(call_id), TQ_JSON_FIELD(name), TQ_JSON_FIELD(ok),
                TQ_JSON_FIELD(result))
TQ_EVENT_RECORD(Usage, TQ_JSON_FIELD(role), TQ_JSON_FIELD(model), TQ_JSON_FIELD(input_tokens),
                TQ_JSON_FIELD(output_tokens), TQ_JSON_FIELD(reasoning_tokens).or_default(0),
                TQ_JSON_FIELD(cached_input_tokens).or_default(0), TQ_JSON_FIELD(total_tokens),
                TQ_JSON_FIELD(source), TQ_JSON_FIELD(complete))
TQ_EVENT_RECORD(SupervisorVerdict, TQ_JSON_FIELD(verdict), TQ_JSON_FIELD(source),
                TQ_JSON_FIELD(supervisor_model).or_default(), TQ_JSON_FIELD(marker_id),
                TQ_JSON_FIELD(reason), TQ_JSON_FIELD(probabilities),
                TQ_JSON_FIELD(probability_kind),
                TQ_JSON_FIELD(boundary_ordinal).omitted_when_absent(),
                TQ_JSON_FIELD(after_chars).omitted_when_absent(),
                TQ_JSON_FIELD(decision_phase).omitted_when_absent(),
                TQ_JSON_FIELD(raw).omitted_when_absent(),
                TQ_JSON_FIELD(error).omitted_when_absent(),
                TQ_JSON_FIELD(failure_kind).omitted_when_absent(),
                TQ_JSON_FIELD(handoff_target).omitted_when_absent())
TQ_EVENT_RECORD(StudentInterruption, TQ_JSON_FIELD(marker_id), TQ_JSON_FIELD(reason),
                TQ_JSON_FIELD(partial_text), TQ_JSON_FIELD(after_chars))
TQ_EVENT_RECORD(TeacherContinuation, TQ_JSON_FIELD(marker_id), TQ_JSON_FIELD(reason),
                TQ_JSON_FIELD(teacher_model), TQ_JSON_FIELD(from_partial_chars),
                TQ_JSON_FIELD(output_mode).or_default(TeacherOutputMode::Append))
TQ_EVENT_RECORD(Cancellation, TQ_JSON_FIELD(stage), TQ_JSON_FIELD(reason))
TQ_EVENT_RECORD(Error, TQ_JSON_FIELD(stage), TQ_JSON_FIELD(code), TQ_JSON_FIELD(message),
                TQ_JSON_FIELD(recoverable))
TQ_EVENT_RECORD(ImageAttachment, TQ_JSON_FIELD(attachment_id), TQ_JSON_FIELD(filename),
                TQ_JSON_FIELD(media_type), TQ_JSON_FIELD(byte_count))
TQ_EVENT_RECORD(CompactionBoundary, TQ_JSON_FIELD(source_message_count),
                TQ_JSON_FIELD(retained_message_count), TQ_JSON_FIELD(estimated_tokens_before),
                TQ_JSON_FIELD(estimated_tokens_after), TQ_JSON_FIELD(summary_sha256))

#undef TQ_EVENT_RECORD

}  // namespace runtime_events

namespace {

// The `event` names, in the order of the variant's alternatives.
constexpr std::array<std::string_view, 13> kKindNames = {
    "message",      "delta",        "reasoning_delta",      "tool_call",
    "tool_result",  "usage",        "supervisor_verdict",   "student_interruption",
    "teacher_continuation", "cancellation", "error", "image_attachment",
    "compaction_boundary"};
// This checks the count alone. Two names swapped in the table would still compile, and events
// would then be written and read under each other's names.
static_assert(kKindNames.size() == std::variant_size_v<RuntimeEvent::Kind>);

// Positions matter here: `seen` and `text_fields` in the envelope's deserialize use the same
// indices, so a key added or moved must be matched there.
constexpr std::array<std::string_view, 7> kEnvelopeKeys = {
    "schema_version", "event_id", "run_id", "session_id", "runtime_id", "sequence", "emitted_at"};

// Turns an index known at run time into a payload type known at compile time, trying one
// alternative per instantiation. For "tool_call" the index is 3: I = 0, 1 and 2 pass it on, and I
// = 3 reads a ToolCall.
template <std::size_t I = 0>
Result<RuntimeEvent> read_kind(std::size_t index, json::TextReader& reader) {
  if constexpr (I == std::variant_size_v<RuntimeEvent::Kind>) {
    // Ends the recursion. An index from `kind_index` is below the variant's size, so it stops
    // earlier.
    return fail("internal error: unknown runtime event kind");
  } else {
    if (index == I) {
      using Payload = std::variant_alternative_t<I, RuntimeEvent::Kind>;
      return RuntimeEvent{TQ_TRY(json::Codec<Payload>::read(reader))};
    }
    return read_kind<I + 1>(index, reader);
  }
}

// The position found in the name table is also the variant's alternative index, which is what
// `read_kind` expects.
Result<std::size_t> kind_index(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return i;
  }
  return fail(json::unknown_variant(name, {kKindNames.begin(), kKindNames.end()}));
}

// The text of a value whose span began right after its key: the colon and blanks dropped.
std::string_view value_text(std::string_view span) {
  // For `"event": "delta"` the span is `: "delta"`, and what comes back is `"delta"`. No JSON
  // value starts with a colon or a blank, so nothing of the value is lost. A span of nothing else
  // gives an empty view.
  std::size_t i = 0;
  while (i < span.size() && (span[i] == ' ' || span[i] == '\t' || span[i] == '\n' ||
                             span[i] == '\r' || span[i] == ':')) {
    ++i;
  }
  return span.substr(i);
}

// A message of a reader over part of the line, placed where reading of the line stopped.
std::unexpected<std::string> relocate(const json::TextReader& line, const std::string& message) {
  // The position is a suffix, so the last match is the one to cut; it counts from the start of the
  // span and would mislead beside the line's own. A message without one is passed on whole.
  auto at = message.rfind(" at line ");
  return line.error(at == std::string::npos ? message : message.substr(0, at));
}

// Values kept for the event are parsed with the whole line's nesting limit: the envelope is
// the first level, and the 128th opening bracket fails as the reader's own would.
Status check_depth(std::string_view line, std::size_t begin, std::size_t end) {
  // Depth starts at 1 for the envelope's brace. Inside the value, 126 nested brackets raise it to
  // 127, and the next one is refused.
  constexpr std::size_t kMaxDepth = 127;
  std::size_t depth = 1;
  bool in_string = false;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (depth >= kMaxDepth) {
        std::size_t line_no = 1, line_start = 0;
        for (std::size_t k = 0; k <= i; ++k) {
          if (line[k] == '\n') {
            ++line_no;
            line_start = k + 1;
          }
        }
        return fail(fmt::format("recursion limit exceeded at line {} column {}", line_no,
                                i + 1 - line_start));
      }
      ++depth;
    } else if (c == ']' || c == '}') {
      // Relies on a span whose brackets match, since the count is unsigned and surplus closing
      // brackets would wrap it.
      --depth;
    }
  }
  return {};
}

}  // namespace

std::string_view RuntimeEvent::name() const { return kKindNames[kind.index()]; }

// The name and the payload both come from `kind`, so they cannot disagree. The caller opens and
// closes the object.
void RuntimeEvent::serialize(json::Writer& w) const {
  w.key("event");
  w.string(name());
  w.key("data");
  std::visit([&](const auto& payload) { json::write_to(w, payload); }, kind);
}

// The name is settled first, so an unknown kind is reported without looking at the data.
Result<RuntimeEvent> RuntimeEvent::deserialize(std::string_view name, std::string_view data) {
  const std::size_t index = TQ_TRY(kind_index(name));
  json::TextReader reader(data);
  return read_kind(index, reader);
}

std::string RuntimeEventEnvelope::serialize() const {
  json::Writer w;
  w.begin_object();
  w.key("schema_version");
  w.string(schema_version);
  w.key("event_id");
  w.string(event_id);
  w.key("run_id");
  w.string(run_id);
  w.key("session_id");
  w.string(session_id);
  w.key("runtime_id");
  w.string(runtime_id);
  w.key("sequence");
  w.number(sequence);
  w.key("emitted_at");
  w.string(emitted_at);
  // Adds its two keys to this same object, so the event sits beside the envelope's fields and not
  // in an object of its own.
  event.serialize(w);
  w.end_object();
  return w.take();
}

Result<RuntimeEventEnvelope> RuntimeEventEnvelope::deserialize(std::string_view line) {
  json::TextReader r(line);
  TQ_CHECK(r.begin_record("struct RuntimeEventEnvelope", false));

  // The event's two keys may come anywhere, `data` before `event` included, so their values
  // are kept as spans of the line and read once the envelope itself is complete.
  struct Taken {
    // Offsets into the line; `begin` lies just after the key, so the colon is still inside the
    // span.
    bool is_event;
    std::size_t begin, end;
  };
  std::vector<Taken> taken;
  RuntimeEventEnvelope out;
  std::array<bool, kEnvelopeKeys.size()> seen{};
  // Same order as `kEnvelopeKeys`; the null entry stands for `sequence`, the one field read as a
  // number.
  std::string* text_fields[] = {&out.schema_version, &out.event_id, &out.run_id,
                                &out.session_id, &out.runtime_id, nullptr, &out.emitted_at};
  while (auto key = TQ_TRY(r.next_key())) {
    std::size_t index = 0;
    while (index < kEnvelopeKeys.size() && kEnvelopeKeys[index] != *key) ++index;
    if (index < kEnvelopeKeys.size()) {
      // A repeated key is refused before its value is read, so the first value is not overwritten.
      if (seen[index]) return r.data_error(fmt::format("duplicate field `{}`", kEnvelopeKeys[index]));
      seen[index] = true;
      if (text_fields[index]) {
        *text_fields[index] = TQ_TRY(r.read_string());
      } else {
        out.sequence = TQ_TRY(r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"));
      }
      continue;
    }
    const bool is_event = *key == "event";
    const bool is_data = *key == "data";
    const std::size_t begin = r.offset();
    // Skipping moves the reader past the value, which gives the span its end. Unknown keys take
    // this path too: their depth is checked, then they are dropped, even when repeated.
    TQ_CHECK(r.skip_value());
    TQ_CHECK(check_depth(line, begin, r.offset()));
    if (is_event || is_data) taken.push_back({is_event, begin, r.offset()});
  }
  // Envelope faults come before event faults: a line with an unknown event name and no `run_id` is
  // reported as missing `run_id`. Of several missing keys, the first in the table is named.
  for (std::size_t i = 0; i < kEnvelopeKeys.size(); ++i) {
    if (!seen[i]) return r.data_error(fmt::format("missing field `{}`", kEnvelopeKeys[i]));
  }

  auto span = [&](const Taken& t) { return value_text(line.substr(t.begin, t.end - t.begin)); };
  auto kind = [&](const Taken& t) -> Result<std::size_t> {
    json::TextReader sub(span(t));
    auto name = sub.read_string("string or map");
    if (!name) return relocate(r, name.error());
    auto index = kind_index(*name);
    if (!index) return relocate(r, index.error());
    return *index;
  };
  // Needs the index from `kind`, which is why `data` cannot be read on its own.
  auto payload = [&](std::size_t index, const Taken& t) -> Result<RuntimeEvent> {
    json::TextReader sub(span(t));
    auto event = read_kind(index, sub);
    if (!event) return relocate(r, event.error());
    return std::move(*event);
  };
  auto duplicate = [&](const Taken& t) {
    return r.data_error(fmt::format("duplicate field `{}`", t.is_event ? "event" : "data"));
  };

  // The first of the two keys decides: the kind is named when `event` is taken, and the payload
  // is read once both are there; a repeated key is reported when it is reached.
  if (taken.empty()) return r.data_error("missing field `event`");
  if (taken[0].is_event) {
    // Naming the kind comes before looking at the second key, so an unknown name is reported even
    // if `data` is missing or `event` is repeated.
    const std::size_t index = TQ_TRY(kind(taken[0]));
    if (taken.size() == 1) return r.data_error("missing field `data`");
    if (taken[1].is_event) return duplicate(taken[1]);
    out.event = TQ_TRY(payload(index, taken[1]));
  } else {
    if (taken.size() == 1) return r.data_error("missing field `event`");
    // With `data` twice and `event` after them, the repeat is reported and the kind is never
    // looked up.
    if (!taken[1].is_event) return duplicate(taken[1]);
    const std::size_t index = TQ_TRY(kind(taken[1]));
    out.event = TQ_TRY(payload(index, taken[0]));
  }
  // The first two entries are one of each key by now, so a third must repeat one of them. It is
  // reported only once the payload has been read without fault.
  if (taken.size() > 2) return duplicate(taken[2]);
  TQ_CHECK(r.finish());
  return out;
}

// The receiver is held by reference, so it must outlive the wait.
boost::asio::awaitable<std::optional<RuntimeEventEnvelope>> recv_runtime_event(
    RuntimeEventReceiver& receiver) {
  co_return co_await receiver.next();
}

}  // namespace tq
