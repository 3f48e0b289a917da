// A few-line builder for supervised run traces and a headless application whose store and data
// directory hold them as journals, shared by the supervision tests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/runtime_fixtures.h"
#include "platform/shell_headless.h"
#include "runtime/runtime_event.h"
#include "runtime/trace_store.h"
#include "store/db.h"
#include "support/temp_dir.h"

namespace tq::testing {

// Envelopes of one run that pass trace validation unless a case breaks it on purpose.
class RunTrace {
 public:
  // The defaults give every trace the same run id and time. A test that puts several runs in one
  // store or needs a certain order has to pass its own.
  explicit RunTrace(std::string run = "run-1", std::string at = "2026-01-01T00:00:00Z", std::string session = "session-1")
      : run_(std::move(run)), session_(std::move(session)), at_(std::move(at)) {}

  // The other builder methods all append through here, so the numbering and the run's identity are
  // set in one place. Returning the object itself is what lets calls be chained.
  RunTrace& add(RuntimeEvent::Kind kind) {
    RuntimeEventEnvelope e;
    e.schema_version = std::string(kRuntimeEventSchema);
    // The position in the trace, counted from 0 without gaps. It is also part of the event id: the
    // sixth event of run-7 is "run-7:5".
    e.sequence = trace_.size();
    e.event_id = fmt::format("{}:{}", run_, e.sequence);
    e.run_id = run_;
    e.session_id = session_;
    e.runtime_id = "runtime-a";
    e.emitted_at = at_;
    e.event.kind = std::move(kind);
    trace_.push_back(std::move(e));
    return *this;
  }
  // Changes the time of the events added after this call; those already in the trace keep theirs.
  RunTrace& at(std::string when) {
    at_ = std::move(when);
    return *this;
  }

  RunTrace& user(std::string text) { return add(RuntimeEvent::Message{RuntimeRole::User, std::move(text), {}, {}, {}}); }
  // Passing nullopt makes a delta that names no model, for tests of how the model is then found
  // from other events.
  RunTrace& student(std::string text, std::optional<std::string> model = "qwen-small") {
    return add(RuntimeEvent::Delta{RuntimeRole::Student, std::move(text), std::move(model)});
  }
  RunTrace& teacher(std::string text) { return add(RuntimeEvent::Delta{RuntimeRole::Teacher, std::move(text), "big-teacher"}); }
  // The default source "model" makes a run expect supervisor usage; tests pass "policy" or "human"
  // to avoid that. Without a marker the verdict is stored without one and none is invented here.
  RunTrace& verdict(RuntimeVerdict kind, std::optional<std::string> marker = std::nullopt, std::string source = "model") {
    RuntimeEvent::SupervisorVerdict v;
    v.verdict = kind;
    v.source = std::move(source);
    v.supervisor_model = "judge";
    v.marker_id = std::move(marker);
    // Continue and Stop are given no reason, as they do not intervene.
    if (kind == RuntimeVerdict::Interrupt || kind == RuntimeVerdict::Nudge) v.reason = "drifting off topic";
    // A fixed offset that has nothing to do with the text written so far. Tests recognise by the 5
    // that a position came from the verdict.
    v.after_chars = 5;
    return add(std::move(v));
  }
  RunTrace& interrupt(std::string marker) { return verdict(RuntimeVerdict::Interrupt, std::move(marker)); }
  RunTrace& nudge(std::string marker) { return verdict(RuntimeVerdict::Nudge, std::move(marker)); }
  // The character count is not taken from the partial text: the default 7 stays even for a longer
  // one, so a test that checks the position should pass its own.
  RunTrace& interruption(std::string marker, std::string partial, std::uint64_t chars = 7) {
    return add(RuntimeEvent::StudentInterruption{std::move(marker), "supervisor", std::move(partial), chars});
  }
  RunTrace& continuation(std::string marker, std::string model = "big-teacher") {
    return add(RuntimeEvent::TeacherContinuation{std::move(marker), "take over", std::move(model), 0,
                                                 TeacherOutputMode::Append});
  }
  // A complete take-over: the student writes, the supervisor interrupts, the teacher continues.
  RunTrace& take_over(std::string marker, std::string partial = "The answer is", std::string after = " 42.") {
    // Adds the first three of five events. The marker must be the same in the verdict, the
    // interruption and the continuation, so it is copied here and not moved.
    student(partial).interrupt(marker).interruption(marker, partial);
    return continuation(marker).teacher(std::move(after));
  }
  RunTrace& tool_call(std::string id, std::string name, std::string args = "{}",
                 std::optional<std::string> parse_error = std::nullopt) {
    return add(RuntimeEvent::ToolCall{std::move(id), std::move(name), std::move(args), {}, std::move(parse_error)});
  }
  RunTrace& tool_result(std::string id, std::string name, json::Value result, bool ok = true) {
    return add(RuntimeEvent::ToolResult{std::move(id), std::move(name), ok, std::move(result)});
  }
  // A record from "provider" that is complete counts as exact; another source, such as
  // "estimated", or complete set to false makes the role's usage incomplete. The total is a plain
  // sum, so the two counts together must fit in 64 bits.
  RunTrace& usage(RuntimeRole role, std::uint64_t in, std::uint64_t out, std::string source = "provider",
             bool complete = true, std::string model = "m") {
    RuntimeEvent::Usage u;
    u.role = role;
    u.model = std::move(model);
    u.input_tokens = in;
    u.output_tokens = out;
    u.total_tokens = in + out;
    u.source = std::move(source);
    u.complete = complete;
    return add(std::move(u));
  }

  const std::string& run_id() const { return run_; }
  const std::string& session_id() const { return session_; }
  const std::vector<RuntimeEventEnvelope>& trace() const { return trace_; }

 private:
  std::string run_, session_, at_;
  std::vector<RuntimeEventEnvelope> trace_;
};

// A headless application with a store; its data directory is where the journals go.
struct SupervisionApp : AppWithStore {
  // The trace is written under the store's own data directory, where the code under test looks for
  // journals. A failed write ends this helper and fails the test, but the caller goes on to its
  // next statement.
  void journal(const RunTrace& run) {
    auto written = conversation_runtime::persist_trace(db->data_dir(), run.session_id(), run.run_id(), run.trace());
    ASSERT_TRUE(written) << written.error();
  }
};

}  // namespace tq::testing
