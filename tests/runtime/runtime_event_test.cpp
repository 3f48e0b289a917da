/*
 * Checks how one JSON line becomes a RuntimeEventEnvelope and how an envelope becomes a line
 * again, down to exact error texts and bytes. The helpers wrap an event tail in a fixed envelope
 * head, so a case spells out just the part it varies, and they work out the column a fault should
 * carry. Reader tests feed faulty, reordered, deeply nested or sparse lines to deserialize. Writer
 * tests rely on serialize giving back the text that was read, so their inputs must already be in
 * the writer's own form. The last test sends envelopes through a channel from two senders and
 * drains it in a coroutine.
 */
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/tasks.h"
#include "runtime/runtime_event.h"

namespace tq {
namespace {

// Stops after a comma with the object still open, so whatever follows must supply at least one
// member and the closing brace. The keys stand in the order the writer uses, which the round-trip
// comparisons depend on.
const std::string kHead =
    R"({"schema_version":"v1","event_id":"r:0","run_id":"r","session_id":"s","runtime_id":"rt","sequence":0,"emitted_at":"t",)";
// The null model is spelled out because the writer emits it; without it a line would still be read
// but would not come back byte for byte.
const std::string kDelta = R"("event":"delta","data":{"role":"primary","text":"Hi","model":null})";

// The brace added here is the last character, which is what lets at_end use the text's length as
// the fault's column.
std::string line(const std::string& tail = kDelta) { return kHead + tail + "}"; }

// Where a fault after the closing brace is reported.
std::string at_end(const std::string& message, const std::string& text) {
  // Columns count from 1, so the size of the text is the column of its last character: a fault at
  // the end of a seven-character line is at column 7.
  return fmt::format("{} at line 1 column {}", message, text.size());
}
// Where a fault found right after `needle` (its first occurrence from `from`) is reported.
std::string after(const std::string& message, const std::string& text, const std::string& needle,
                  std::size_t from = 0) {
  // A zero-based index plus the needle's length gives the one-based column of the needle's last
  // character. In {"sequence":-1} the needle -1 starts at index 12, so the fault is at column 14.
  // The needle must occur in the text, since npos would wrap round to a small, wrong column.
  return fmt::format("{} at line 1 column {}", message, text.find(needle, from) + needle.size());
}

TEST(RuntimeEventReader, ReportsTheFirstFaultWithItsPosition) {
  struct Case {
    std::string name, text, want;
  };
  // The unknown key is there to follow the head's trailing comma; the line has to be valid JSON
  // for the missing event to be the first fault.
  const std::string missing_event = kHead + R"("extra":1})";
  const std::string missing_data = line(R"("event":"usage")");
  const std::string capitalised = line(R"("event":"Delta","data":{})");
  const std::string array_data = line(R"("event":"delta","data":["primary","Hi",null])");
  const std::string null_text = line(R"("event":"delta","data":{"role":"primary","text":null})");
  const std::string no_total = line(
      R"("event":"usage","data":{"role":"primary","input_tokens":1,"output_tokens":1,"source":"provider","complete":true})");
  const std::string bad_role = line(R"("event":"delta","data":{"role":"Robot","text":"x"})");
  const std::string numeric_kind = line(R"("event":5,"data":{})");
  const std::string twice_event = line(R"("event":"delta","data":{"role":"user","text":"x"},"event":"delta")");
  // There is no event key here either, yet the repeated data is what gets reported: a duplicate
  // wins over a missing field.
  const std::string twice_data = line(R"("data":{},"data":{})");
  const std::string twice_text = line(R"("event":"delta","data":{"role":"user","text":"x","text":"y"})");
  // Nearly every envelope key is absent from this text. The bad number is still reported, at its
  // own place, because missing fields are looked for only once the object has been read.
  const std::string negative = R"({"sequence":-1})";
  const std::string fraction = R"({"sequence":1.5})";
  const std::string twice_run = R"({"run_id":"a","run_id":"b"})";
  // Four keys are absent: run_id, session_id, runtime_id and sequence. Only the first of them in
  // envelope order is named in the error.
  const std::string missing_some = R"({"schema_version":"v","event_id":"e","emitted_at":"t","event":"delta","data":{}})";
  // The count is 2^64, one more than a u64 holds. The reader falls back to floating point for it,
  // so the error speaks of a rounded 18446744073709552000.0 instead of an integer out of range.
  const std::string bytes = line(
      R"("event":"image_attachment","data":{"attachment_id":"a","filename":"f","media_type":"image/png","byte_count":18446744073709551616})");
  const std::string trailing = line() + " x";
  const std::string later_type = R"({"schema_version":"v1","event":"Nope","data":{},"runtime_id":7})";
  // Two kinds of position appear in the expected texts. Faults in the event or its data, and
  // missing keys, are reported at the closing brace, while a wrong type or a repeat among the
  // envelope's own keys is reported where it stands. The repeated run_id is searched for from
  // index 2 because its first occurrence begins at index 1.
  const std::vector<Case> cases = {
      {"missing event", missing_event, at_end("missing field `event`", missing_event)},
      {"event without data", missing_data, at_end("missing field `data`", missing_data)},
      {"capitalised kind", capitalised,
       at_end("unknown variant `Delta`, expected one of `message`, `delta`, `reasoning_delta`, "
              "`tool_call`, `tool_result`, `usage`, `supervisor_verdict`, `student_interruption`, "
              "`teacher_continuation`, `cancellation`, `error`, `image_attachment`, `compaction_boundary`",
              capitalised)},
      {"data as an array", array_data,
       at_end("invalid type: sequence, expected struct variant RuntimeEvent::Delta", array_data)},
      {"null text", null_text, at_end("invalid type: null, expected a string", null_text)},
      {"usage without total", no_total, at_end("missing field `total_tokens`", no_total)},
      {"unknown role", bad_role,
       at_end("unknown variant `Robot`, expected one of `user`, `student`, `teacher`, `primary`, "
              "`supervisor`, `tool`, `system`",
              bad_role)},
      {"kind not a string", numeric_kind,
       at_end("invalid type: integer `5`, expected string or map", numeric_kind)},
      {"event repeated", twice_event, at_end("duplicate field `event`", twice_event)},
      {"data repeated", twice_data, at_end("duplicate field `data`", twice_data)},
      {"payload key repeated", twice_text, at_end("duplicate field `text`", twice_text)},
      {"negative sequence", negative, after("invalid value: integer `-1`, expected u64", negative, "-1")},
      {"fractional sequence", fraction, after("invalid type: floating point `1.5`, expected u64", fraction, "1.5")},
      {"envelope key repeated", twice_run, after("duplicate field `run_id`", twice_run, R"("run_id")", 2)},
      {"envelope keys missing in order", missing_some, at_end("missing field `run_id`", missing_some)},
      {"count past u64", bytes,
       at_end("invalid type: floating point `18446744073709552000.0`, expected u64", bytes)},
      {"trailing characters", trailing, at_end("trailing characters", trailing)},
      // Envelope faults anywhere in the line come before the event is looked at.
      {"envelope type after an unknown kind", later_type,
       after("invalid type: integer `7`, expected a string", later_type, R"("runtime_id":7)")},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"array form", R"(["v1","r:0"])",
       "invalid type: sequence, expected struct RuntimeEventEnvelope at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RuntimeEventEnvelope::deserialize(c.text);
    // Has to stop the test here, as error() may only be asked of a result that holds no value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(RuntimeEventReader, ReadsKeysInAnyOrderAndIgnoresUnknownOnes) {
  const std::string written = line();
  const auto want = RuntimeEventEnvelope::deserialize(written).value().serialize();
  // Shows that the sample is already in the writer's form, so the variants below are compared with
  // known text and not merely with another output of the same writer.
  EXPECT_EQ(want, written);
  // The second variant leaves out model altogether and must still come back with "model":null, so
  // an absent optional and a null one are written alike.
  const std::vector<std::string> variants = {
      // data before event, envelope keys after the event, unknown keys at both levels
      R"({"data":{"model":null,"text":"Hi","role":"primary","extra":[1,{"a":2}]},"event":"delta","zzz":true,)"
      R"("schema_version":"v1","event_id":"r:0","run_id":"r","session_id":"s","runtime_id":"rt","sequence":0,"emitted_at":"t"})",
      R"({"event":"delta","data":{"role":"primary","text":"Hi"},"schema_version":"v1","event_id":"r:0",)"
      R"("run_id":"r","session_id":"s","runtime_id":"rt","sequence":0,"emitted_at":"t"})",
      " \t" + written + " \n",
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v);
    auto got = RuntimeEventEnvelope::deserialize(v);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->serialize(), want);
  }
}

TEST(RuntimeEventReader, NestsAsDeepAsTheLineReader) {
  // The brackets sit under an unknown key, which shows that a value the reader ignores still
  // counts towards the depth limit.
  auto nested = [](std::size_t depth) {
    return line(R"("x":)" + std::string(depth, '[') + std::string(depth, ']') + "," + kDelta);
  };
  // The envelope is the first level: 126 more fit, the next opening bracket fails.
  EXPECT_TRUE(RuntimeEventEnvelope::deserialize(nested(126)).has_value());
  const std::string deep = nested(127);
  auto got = RuntimeEventEnvelope::deserialize(deep);
  ASSERT_FALSE(got.has_value());
  // The search finds the zero-based index of the first bracket, and adding 127 gives the one-based
  // column of the 127th, the one that goes a level too deep.
  EXPECT_EQ(got.error(), fmt::format("recursion limit exceeded at line 1 column {}",
                                     deep.find(std::string(127, '[')) + 127));
}

TEST(RuntimeEventWriter, WritesDeclaredOrderNullsAndLeftOutVerdictFields) {
  struct Case {
    std::string name, tail;
  };
  // Each tail is both input and expected output, so its keys must be in declared order and free
  // JSON objects, such as the probabilities, in sorted order. The two verdicts mark a split:
  // marker_id, reason, probabilities and probability_kind are written as null when unset, whereas
  // boundary_ordinal and the fields after it are left out.
  const std::vector<Case> cases = {
      {"delta without model", R"("event":"delta","data":{"role":"student","text":"a","model":null})"},
      {"message without windows",
       R"("event":"message","data":{"role":"user","text":"q","model":null,"logical_context_window_tokens":null,"provider_context_window_tokens":null})"},
      {"bare verdict",
       R"("event":"supervisor_verdict","data":{"verdict":"stop","source":"policy","supervisor_model":"big","marker_id":null,"reason":null,"probabilities":null,"probability_kind":null})"},
      {"full verdict",
       R"("event":"supervisor_verdict","data":{"verdict":"interrupt","source":"model","supervisor_model":"big","marker_id":"m","reason":"r","probabilities":{"continue":-2.3,"stop":-0.1},"probability_kind":"logprob","boundary_ordinal":2,"after_chars":40,"decision_phase":"final","raw":"INTERRUPT","error":"e","failure_kind":"policy_degrade","handoff_target":"local"})"},
      {"tool call", R"("event":"tool_call","data":{"call_id":"c","name":"n","raw_arguments":"{}","parsed_arguments":{},"parse_error":null})"},
      {"tool result with null result", R"("event":"tool_result","data":{"call_id":"c","name":"n","ok":false,"result":null})"},
      {"usage", R"("event":"usage","data":{"role":"primary","model":"m","input_tokens":1,"output_tokens":2,"reasoning_tokens":3,"cached_input_tokens":4,"total_tokens":10,"source":"provider","complete":true})"},
      {"interruption", R"("event":"student_interruption","data":{"marker_id":"m","reason":"r","partial_text":"p","after_chars":1})"},
      {"continuation", R"("event":"teacher_continuation","data":{"marker_id":"m","reason":"r","teacher_model":"t","from_partial_chars":0,"output_mode":"replace"})"},
      {"cancellation", R"("event":"cancellation","data":{"stage":"provider","reason":"r"})"},
      {"error", R"("event":"error","data":{"stage":"s","code":"c","message":"m","recoverable":true})"},
      {"image", R"("event":"image_attachment","data":{"attachment_id":"a","filename":"f.png","media_type":"image/png","byte_count":3})"},
      {"compaction", R"("event":"compaction_boundary","data":{"source_message_count":4,"retained_message_count":2,"estimated_tokens_before":9,"estimated_tokens_after":3,"summary_sha256":"s"})"},
      {"reasoning", R"("event":"reasoning_delta","data":{"role":"teacher","text":"hm","model":"m"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RuntimeEventEnvelope::deserialize(line(c.tail));
    ASSERT_TRUE(got.has_value()) << got.error();
    // Compares whole lines, so a moved key, a dropped null or a number printed differently fails
    // the case.
    EXPECT_EQ(got->serialize(), line(c.tail));
  }
}

TEST(RuntimeEventReader, TakesDefaultsAndTellsNullFromAbsent) {
  auto verdict = RuntimeEventEnvelope::deserialize(
                     line(R"("event":"supervisor_verdict","data":{"verdict":"continue","source":"policy"})"))
                     .value();
  // std::get throws if the variant holds another alternative, so this also checks which kind was
  // read.
  EXPECT_EQ(std::get<RuntimeEvent::SupervisorVerdict>(verdict.event.kind).supervisor_model, "");
  auto teacher = RuntimeEventEnvelope::deserialize(
                     line(R"("event":"teacher_continuation","data":{"marker_id":"m","reason":"r","teacher_model":"t","from_partial_chars":1})"))
                     .value();
  EXPECT_EQ(std::get<RuntimeEvent::TeacherContinuation>(teacher.event.kind).output_mode, TeacherOutputMode::Append);
  // A default taken while reading is written out explicitly, so this line does not come back as it
  // was sent.
  EXPECT_NE(teacher.serialize().find(R"("output_mode":"append")"), std::string::npos);
  auto usage = RuntimeEventEnvelope::deserialize(
                   line(R"("event":"usage","data":{"role":"primary","input_tokens":1,"output_tokens":1,"total_tokens":2,"source":"estimated","complete":false})"))
                   .value();
  const auto& u = std::get<RuntimeEvent::Usage>(usage.event.kind);
  EXPECT_EQ(u.reasoning_tokens, 0u);
  EXPECT_EQ(u.cached_input_tokens, 0u);
  EXPECT_FALSE(u.model.has_value());
  auto result = RuntimeEventEnvelope::deserialize(
                    line(R"("event":"tool_result","data":{"call_id":"c","name":"n","ok":true,"result":null})"))
                    .value();
  // A tool result must carry its result key, but null is a legal value for it. The next case drops
  // the key and is refused, unlike optional fields, where absent and null mean the same.
  EXPECT_TRUE(std::get<RuntimeEvent::ToolResult>(result.event.kind).result.is_null());
  auto missing = RuntimeEventEnvelope::deserialize(line(R"("event":"tool_result","data":{"call_id":"c","name":"n","ok":true})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("missing field `result`"));
}

TEST(RuntimeEventWriter, EscapesControlsAndKeepsTextRawAndSortsJsonKeys) {
  RuntimeEventEnvelope e = RuntimeEventEnvelope::deserialize(line()).value();
  e.event.kind = RuntimeEvent::Delta{RuntimeRole::Primary, "a\tb\nc\x01 \"q\" \\ / \x7f caf\xC3\xA9", std::nullopt};
  EXPECT_NE(e.serialize().find(R"("text":"a\tb\nc\u0001 \"q\" \\ / )" "\x7f" " caf\xC3\xA9\""), std::string::npos);
  auto call = RuntimeEventEnvelope::deserialize(
                  line(R"("event":"tool_call","data":{"call_id":"c","name":"n","raw_arguments":"{\"b\":1,\"a\":2}","parsed_arguments":{"b":1,"a":2}})"))
                  .value();
  // The input has b before a; parsed arguments are written with sorted keys, so a comes first.
  EXPECT_NE(call.serialize().find(R"("parsed_arguments":{"a":2,"b":1})"), std::string::npos);
}

TEST(RuntimeEventChannel, DeliversEverythingSentBeforeTheLastSenderGoes) {
  auto channel = tasks::unbounded_channel<RuntimeEventEnvelope>();
  RuntimeEventEnvelope e = RuntimeEventEnvelope::deserialize(line()).value();
  {
    // This block ends the life of both senders. The receiving loop further down stops only when
    // none is left, so a sender that outlived the block would keep it waiting.
    RuntimeEventSender second = channel.sender;
    // The original sender moves into the thread and goes with it. The envelope is captured by
    // copy, so the numbering inside the thread does not touch the one used after the join.
    std::thread producer([s = std::move(channel.sender), e]() mutable {
      for (std::uint64_t i = 0; i < 3; ++i) {
        e.sequence = i;
        s.send(e);
      }
    });
    // Joining before the second sender is used fixes the order: 0, 1 and 2 are queued before 3.
    producer.join();
    e.sequence = 3;
    second.send(e);
  }
  // Receiving starts after every sender has gone, so all four envelopes must have been kept in the
  // channel.
  auto received = boost::asio::co_spawn(
      tasks::worker_executor(),
      [&]() -> boost::asio::awaitable<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> seen;
        while (auto next = co_await recv_runtime_event(channel.receiver)) seen.push_back(next->sequence);
        co_return seen;
      },
      boost::asio::use_future);
  // The bounded wait turns a channel that never reports its end into a failed test instead of a
  // hang.
  ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(received.get(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace tq
