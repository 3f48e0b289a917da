/*
 * Checks validate_trace by feeding it small event traces and comparing its answer, down to the
 * exact error text. A test is a table of Case rows handed to run_cases, which gives a row a fresh
 * TraceBuilder, lets the row's lambda add events or alter them, and then validates the finished
 * trace. The helpers verdict, call and result fill in acceptable default fields, so a row states
 * just what it is about. Rows that expect an error try to break a single rule and keep related
 * fields consistent, because the validator answers with one message and another broken rule could
 * be the one reported.
 */
#include <functional>
#include <limits>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "runtime/trace_validation.h"
#include "runtime_fixtures.h"

namespace tq {
namespace {

using conversation_runtime::validate_trace;
using testing::TraceBuilder;
using testing::delta;
using testing::usage;
using E = RuntimeEvent;

// Used for token counts whose sum does not fit in 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Sixty-four lowercase hex digits, the shape of a SHA-256 in text. The parentheses matter: with
// braces the string would be built from a list of two characters instead of a count and a fill
// character.
const std::string kSha(64, 'a');

// Marker and reason stay unset by default, which a Stop or Continue verdict may do. Rows with
// Nudge or Interrupt have to pass both to be accepted, and leave one out to reach the matching
// error.
E::SupervisorVerdict verdict(RuntimeVerdict v, std::optional<std::string> marker = std::nullopt,
                             std::optional<std::string> reason = std::nullopt) {
  E::SupervisorVerdict s;
  s.verdict = v;
  s.source = "model";
  s.supervisor_model = "big";
  s.marker_id = std::move(marker);
  s.reason = std::move(reason);
  return s;
}

// Shares its default tool name with result, so a call and a result with the same id pair up unless
// a row passes another name on purpose.
E::ToolCall call(std::string id, std::string name = "status") {
  return E::ToolCall{std::move(id), std::move(name), "{}", std::nullopt, std::nullopt};
}
E::ToolResult result(std::string id, std::string name = "status") {
  return E::ToolResult{std::move(id), std::move(name), true, nullptr};
}

// One table row. The builder it receives is empty, so build has to add whatever events the row
// needs.
struct Case {
  std::string name;
  // A std::function, so a row can hold a plain lambda or one that captures a test's local helpers
  // by reference. Such references stay valid because run_cases runs before the test body returns.
  std::function<void(TraceBuilder&)> build;
  std::string want;  // empty: valid
};

// Runs the rows in order. A row that is wrongly accepted ends the whole table, while a wrong
// message or a wrongly refused valid row is recorded and the next row still runs.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The assertions below are shared by the rows, so the row's name has to be added to a failure
    // for it to be traceable.
    SCOPED_TRACE(c.name);
    TraceBuilder b;
    c.build(b);
    auto got = validate_trace(b.trace());
    if (c.want.empty()) {
      // The streamed error is evaluated only when the check fails, which is also the only time the
      // result holds an error to read.
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      // Has to be an ASSERT: reading the error on the next line needs a result that holds one. It
      // returns from run_cases, which works because the function returns void.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

// The builder numbers events from zero and derives ids such as run-1:0 and run-1:1, so the "plain"
// row passes untouched. The other rows alter one property afterwards through trace(). Blank means
// whitespace as well as empty: a run id of two spaces is refused.
TEST(TraceValidation, IdentitySequenceAndEventIds) {
  run_cases({
      {"empty", [](TraceBuilder&) {}, "runtime trace must contain at least one event"},
      {"starts at one",
       [](TraceBuilder& b) {
         // Sequences 0 and 1 become 1 and 2, and the event ids are rewritten to match, so the
         // starting number is the only thing wrong.
         b.add(delta("a")).add(delta("b"));
         for (auto& e : b.trace()) {
           ++e.sequence;
           e.event_id = fmt::format("run-1:{}", e.sequence);
         }
       },
       "runtime trace sequence must start at zero"},
      {"blank run id", [](TraceBuilder& b) { b.add(delta("a")).trace()[0].run_id = "  "; }, "run_id must be a non-empty string"},
      {"blank runtime id", [](TraceBuilder& b) { b.add(delta("a")).trace()[0].runtime_id = ""; },
       "runtime_id must be a non-empty string"},
      {"gap",
       [](TraceBuilder& b) {
         // The events carry 0, 1 and 2, and the last is moved to 3 along with its id. Position 2
         // then holds sequence 3, which gives the two numbers in the message.
         b.add(delta("a")).add(delta("b")).add(delta("c"));
         b.trace()[2].sequence = 3;
         b.trace()[2].event_id = "run-1:3";
       },
       "expected sequence 2, got 3"},
      {"other schema", [](TraceBuilder& b) { b.add(delta("a")).trace()[0].schema_version = "v0"; },
       "unsupported runtime schema v0; expected tarnquiver-conversation-runtime-event-v1"},
      // A changed run id is caught as identity before its event id is looked at.
      {"run changes",
       [](TraceBuilder& b) {
         // The id run-2:1 agrees with the second event's new run and its sequence, so the change
         // of run is what remains to be reported.
         b.add(delta("a")).add(delta("b"));
         b.trace()[1].run_id = "run-2";
         b.trace()[1].event_id = "run-2:1";
       },
       "run_id and session_id must remain stable"},
      {"runtime changes", [](TraceBuilder& b) { b.add(delta("a")).add(delta("b")).trace()[1].runtime_id = "x"; },
       "runtime_id must remain stable within one trace"},
      {"padded event id", [](TraceBuilder& b) { b.add(delta("a")).add(delta("b")).trace()[1].event_id = "run-1:01"; },
       "event_id run-1:01 does not match its run and sequence"},
      {"blank emitted_at", [](TraceBuilder& b) { b.add(delta("a")).trace()[0].emitted_at = " "; },
       "emitted_at must be a non-empty string"},
      {"plain", [](TraceBuilder& b) { b.add(delta("a")).add(delta("b")); }, ""},
  });
}

// A call is pending from its own event until a result with its id arrives. The id may then be used
// again, but not while the first call is still open. Calls left open at the end are reported
// together, sorted by id and quoted as JSON: "b" is added before a"q, yet the message lists a"q
// first with its quote escaped.
TEST(TraceValidation, ToolCallsPairWithOneResultOfTheSameTool) {
  run_cases({
      {"pending twice", [](TraceBuilder& b) { b.add(call("c1")).add(call("c1")); }, "duplicate pending tool call c1"},
      {"reused after its result", [](TraceBuilder& b) { b.add(call("c1")).add(result("c1")).add(call("c1")).add(result("c1")); }, ""},
      {"result without call", [](TraceBuilder& b) { b.add(result("c9")); }, "orphaned tool result c9"},
      {"renamed", [](TraceBuilder& b) { b.add(call("c1")).add(result("c1", "other")); },
       "tool result c1 changed name from status to other"},
      {"orphans sorted and quoted", [](TraceBuilder& b) { b.add(call("b")).add(call("a\"q")); },
       R"(orphaned tool calls without results: ["a\"q", "b"])"},
      // Many, or long: their count and the first few, each cut, whatever the number or length.
      {"orphans past the few named",
       [](TraceBuilder& b) {
         // Ids are added from c100000 down to c000001, so the five named in the message are the
         // last five added. Padding to six digits makes text order agree with numeric order;
         // without it, c10 would sort before c2.
         for (int i = 100000; i > 0; --i) b.add(call(fmt::format("c{:06}", i)));
       },
       R"(orphaned tool calls without results: 100000 calls, the first 5 by id: ["c000001", "c000002", "c000003", "c000004", "c000005"])"},
      {"a long id cut", [](TraceBuilder& b) { b.add(call(std::string(1 << 20, 'x'))); },
       "orphaned tool calls without results: [\"" + std::string(64, 'x') + "\u2026\"]"},
      {"blank call id", [](TraceBuilder& b) { b.add(call(" ")); }, "tool_call.call_id must be a non-empty string"},
  });
}

// The total may not be below input plus output: for 10 and 5, a total of 15 passes and 14 fails.
// With all three counts at the 64-bit maximum, the sum is too large to represent and the row must
// still pass. An "unavailable" source is accepted only when the usage is marked incomplete, the
// last argument being false.
TEST(TraceValidation, UsageRules) {
  run_cases({
      {"exact total", [](TraceBuilder& b) { b.add(usage(10, 5, 15)); }, ""},
      {"short total", [](TraceBuilder& b) { b.add(usage(10, 5, 14)); }, "usage total cannot be less than input plus output"},
      {"saturating sum", [](TraceBuilder& b) { b.add(usage(kMax, kMax, kMax)); }, ""},
      {"unavailable and incomplete", [](TraceBuilder& b) { b.add(usage(0, 0, 0, "unavailable", false)); }, ""},
      {"unavailable but complete", [](TraceBuilder& b) { b.add(usage(0, 0, 0, "unavailable", true)); },
       "complete usage cannot have unavailable source"},
      {"unknown source", [](TraceBuilder& b) { b.add(usage(0, 0, 0, "guess")); }, "unknown usage source guess"},
      {"no model",
       [](TraceBuilder& b) {
         // The counts add up, 1 + 1 = 2, so the blank model name is the only reason to refuse the
         // event.
         auto u = usage(1, 1, 2);
         u.model = " ";
         b.add(u);
       },
       "usage requires model attribution"},
  });
}

// The events are tied together by marker: an Interrupt verdict, then the student interruption,
// then the teacher continuation. A Continue verdict does not open the way for an interruption even
// when it carries the same marker and a reason, and a continuation may not skip the interruption
// between.
TEST(TraceValidation, SupervisionFollowsItsCausalOrder) {
  // The marker is the only field the rows vary, since it is what links an interruption to its
  // verdict.
  auto interruption = [](std::string marker) {
    return E::StudentInterruption{std::move(marker), "off topic", "partial", 7};
  };
  auto continuation = [](std::string marker) {
    return E::TeacherContinuation{std::move(marker), "off topic", "big", 0, TeacherOutputMode::Replace};
  };
  run_cases({
      {"stop needs nothing", [](TraceBuilder& b) { b.add(verdict(RuntimeVerdict::Stop)); }, ""},
      {"nudge without marker", [](TraceBuilder& b) { b.add(verdict(RuntimeVerdict::Nudge, std::nullopt, "r")); },
       "interrupt/nudge verdict requires marker_id"},
      {"interrupt without reason", [](TraceBuilder& b) { b.add(verdict(RuntimeVerdict::Interrupt, "m")); },
       "interrupt/nudge verdict requires a reason"},
      {"full chain",
       [&](TraceBuilder& b) {
         // All three events name m1. Without the middle one this is the "continuation first" row,
         // which is refused.
         b.add(verdict(RuntimeVerdict::Interrupt, "m1", "r")).add(interruption("m1")).add(continuation("m1"));
       },
       ""},
      {"interruption after continue",
       [&](TraceBuilder& b) { b.add(verdict(RuntimeVerdict::Continue, "m1", "r")).add(interruption("m1")); },
       "student interruption m1 has no supervisor verdict"},
      {"continuation first",
       [&](TraceBuilder& b) { b.add(verdict(RuntimeVerdict::Interrupt, "m1", "r")).add(continuation("m1")); },
       "teacher continuation m1 has no student interruption"},
      {"unknown source",
       [](TraceBuilder& b) {
         // Stop needs neither marker nor reason, so nothing but the source can be refused here.
         auto v = verdict(RuntimeVerdict::Stop);
         v.source = "oracle";
         b.add(v);
       },
       "unknown supervisor verdict source oracle"},
  });
}

// Covers the optional parts of a verdict. Probabilities are examined only once probability_kind is
// set: a bare string passes without a kind, while under "logprob" the value must be a non-empty
// object with known keys and finite numbers no greater than zero.
TEST(TraceValidation, VerdictFailureKindsAndProbabilities) {
  // Turns an edit of a verdict into a row's build function. The returned lambda copies edit and v
  // because it runs later, inside run_cases, when the parameters of this call are gone.
  auto with = [](std::function<void(E::SupervisorVerdict&)> edit, RuntimeVerdict v = RuntimeVerdict::Continue) {
    return [edit, v](TraceBuilder& b) {
      auto s = verdict(v);
      edit(s);
      b.add(s);
    };
  };
  // The full set of fields an unavailable supervisor needs. It passes with Continue, and the
  // neighbouring rows either change the verdict or take one field away.
  auto unavailable = [](E::SupervisorVerdict& v) {
    v.failure_kind = "unavailable";
    v.error = "timeout";
    v.handoff_target = "local";
  };
  // Sets the kind together with the value, since the value's contents are not checked without it.
  auto logprobs = [](json::Value p) {
    return [p](E::SupervisorVerdict& v) {
      v.probabilities = p;
      v.probability_kind = "logprob";
    };
  };
  // An integer 0 and a negative zero both count as at most zero. In the "unknown key" row the
  // value -1 would be fine, so the key is what fails. An empty array is reported as not being an
  // object, not as empty.
  run_cases({
      {"unavailable degrades", with(unavailable), ""},
      {"unavailable but stops", with(unavailable, RuntimeVerdict::Stop), "an unavailable supervisor must degrade to continue"},
      {"unavailable without target",
       with([&](E::SupervisorVerdict& v) {
         // Fills in the complete set first and then clears one field; in the other order the
         // target would be set again.
         unavailable(v);
         v.handoff_target.reset();
       }),
       "an unavailable supervisor requires handoff_target"},
      {"failure without error",
       with([](E::SupervisorVerdict& v) { v.failure_kind = "invalid_response"; }),
       "supervisor verdict failure_kind requires error"},
      {"unknown failure kind", with([](E::SupervisorVerdict& v) { v.failure_kind = "melted"; }),
       "unknown supervisor verdict failure_kind melted"},
      {"unknown handoff", with([](E::SupervisorVerdict& v) { v.handoff_target = "moon"; }),
       "unknown supervisor verdict handoff_target moon"},
      {"logprobs", with(logprobs({{"stop", -0.1}, {"continue", -2.3}, {"nudge", 0}, {"interrupt", -0.0}})), ""},
      {"positive", with(logprobs({{"stop", 0.5}})), "supervisor verdict logprob stop must be finite and at most zero"},
      {"text value", with(logprobs({{"stop", "low"}})), "supervisor verdict probability stop must be finite"},
      {"unknown key", with(logprobs({{"maybe", -1}})), "unknown supervisor verdict probability key maybe"},
      {"empty", with(logprobs(json::Value::object())), "supervisor verdict probabilities cannot be empty"},
      {"not an object", with(logprobs(json::Value::array())), "supervisor verdict probabilities must be an object"},
      {"kind alone", with([](E::SupervisorVerdict& v) { v.probability_kind = "logprob"; }),
       "supervisor verdict probability_kind requires probabilities"},
      {"probabilities alone", with([](E::SupervisorVerdict& v) { v.probabilities = json::Value("anything"); }), ""},
      {"other kind",
       with([](E::SupervisorVerdict& v) {
         // An empty object would be refused under "logprob". Here the message is about the kind,
         // so the kind is judged before the contents.
         v.probabilities = json::Value::object();
         v.probability_kind = "softmax";
       }),
       "unknown supervisor verdict probability_kind softmax"},
  });
}

// A fatal error or a cancellation must be the last event, while a recoverable error, whose flag is
// true, lets the trace go on. An image type needs the lowercase prefix image/ but nothing after
// it, and its size must be above zero. A compaction may keep its first pair of numbers equal, 3
// and 3, but may not grow from 3 to 4.
TEST(TraceValidation, TerminalEventsImagesAndCompaction) {
  // The file name is fixed, and the rows vary the id, media type and size, which are the fields
  // the checks look at.
  auto image = [](std::string id, std::string type, std::uint64_t bytes) {
    return E::ImageAttachment{std::move(id), "cat.png", std::move(type), bytes};
  };
  run_cases({
      {"recoverable error continues", [](TraceBuilder& b) { b.add(E::Error{"s", "c", "m", true}).add(delta("a")); }, ""},
      {"fatal error ends",
       [](TraceBuilder& b) { b.add(E::Error{"s", "c", "m", false}).add(delta("a")); },
       "events cannot follow a terminal cancellation/error"},
      {"cancellation ends",
       [](TraceBuilder& b) { b.add(E::Cancellation{"provider", "user"}).add(delta("a")); },
       "events cannot follow a terminal cancellation/error"},
      {"blank error code", [](TraceBuilder& b) { b.add(E::Error{"s", " ", "m", true}); }, "error.code must be a non-empty string"},
      {"bare image type", [&](TraceBuilder& b) { b.add(image(kSha, "image/", 1)); }, ""},
      {"capital image type", [&](TraceBuilder& b) { b.add(image(kSha, "Image/png", 1)); },
       "image attachment must have image/* media type and bytes"},
      {"empty image", [&](TraceBuilder& b) { b.add(image(kSha, "image/png", 0)); },
       "image attachment must have image/* media type and bytes"},
      {"upper-case id", [&](TraceBuilder& b) { b.add(image(std::string(64, 'A'), "image/png", 1)); },
       "image attachment id must be a lowercase SHA-256"},
      {"even compaction", [&](TraceBuilder& b) { b.add(E::CompactionBoundary{3, 3, 10, 10, kSha}); }, ""},
      {"growing compaction", [&](TraceBuilder& b) { b.add(E::CompactionBoundary{3, 4, 10, 10, kSha}); },
       "invalid compaction boundary"},
  });
}

}  // namespace
}  // namespace tq
