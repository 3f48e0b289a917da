// Running a stored custom evaluation with scripted turns: the answer, the stored rows, the live
// events, each outcome of a turn, and every check that ends a run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "chat/benchmark_slot.h"
#include "chat/local_slots.h"
#include "evals/custom_eval_run.h"
#include "evals/custom_evals.h"
#include "fusion/fusion_results.h"
#include "fusion/fusion_run_summary.h"
#include "platform/shell_headless.h"
#include "runtime/runtime_fixtures.h"
#include "store/db.h"

namespace tq {
namespace {

using custom_evals::RunCustomEvalRequest;
using Turn = Result<chat::BenchmarkChatResult>;

// Builds a slot as the slot list would report it. The port comes from the id, so slot 2 gets 9102,
// and the state defaults to running, which means a test only names a state when it wants a slot
// that cannot play.
chat::LocalSlot slot(std::uint32_t id, std::optional<std::string> model, double mem_gb, std::string state = "running") {
  chat::LocalSlot s;
  s.id = id;
  s.model_id = std::move(model);
  s.model_path = "/models/m";
  s.state = std::move(state);
  s.port = static_cast<std::uint16_t>(9100 + id);
  s.mem_gb = mem_gb;
  return s;
}

// Builds a finished turn with fixed figures: 42 ms, 120 prompt tokens and 30 completion tokens.
// Tests look for these same numbers in the result, the stored rows and the live events, so
// changing one here breaks those checks.
chat::BenchmarkChatResult answer(std::string content, std::string status = "ok") {
  chat::BenchmarkChatResult r;
  r.content = std::move(content);
  r.status = std::move(status);
  r.elapsed_ms = 42;
  r.prompt_tokens = 120;
  r.completion_tokens = 30;
  return r;
}

// What one turn was asked to do. The session and prompt reach the callback as string views, so
// they are kept here as owned strings that can still be read after the run has returned.
struct TurnCall {
  std::uint32_t slot_id;
  std::string session_id, prompt, capture_run_id;
};

class CustomEvalRunTest : public ::testing::Test {
 protected:
  // The app and the fixture share one BenchRuns object. That lets a test cancel a run from inside
  // a turn, or hold the slot before a run starts, and have the run under test notice it.
  CustomEvalRunTest() { f.app->manage<agent_ops::BenchRuns>(runs); }

  // Stores an evaluation directly, so rules and patterns the import refuses can be played too.
  void store_eval(std::string eval_id, std::string rule, std::vector<db::CustomEvalExampleInput> examples) {
    // The hash "h4sh" is a marker that GoldenRun expects back in each row's harness_sha256.
    db::CustomEvalInput in{eval_id, "Capitals", rule, std::move(examples), "h4sh", std::nullopt};
    // A failed ASSERT in a helper returns from the helper only, so the test body would still go on
    // after it.
    ASSERT_TRUE(f.db->insert_custom_eval(in));
  }
  void store_examples(std::string eval_id, std::string rule, std::size_t n) {
    std::vector<db::CustomEvalExampleInput> examples;
    // With n = 3 this stores t1 to t3 with prompts q1 to q3. Each expects "A", which is also what
    // a turn answers without a script, so such a run scores 1 on every row unless the test says
    // otherwise.
    for (std::size_t i = 0; i < n; ++i) examples.push_back({fmt::format("t{}", i + 1), fmt::format("q{}", i + 1), "A"});
    store_eval(std::move(eval_id), std::move(rule), std::move(examples));
  }

  // Starts from the app's real dependencies and replaces the slots, the turn, the capture ids and
  // the clock, while the store and the run slot stay real. It is called again for each run, so a
  // test may assign new slots between runs.
  custom_evals::RunDeps deps() {
    auto d = custom_evals::run_deps(f.app);
    d.slots = std::make_shared<chat::FixedSlots>(slots);
    d.turn = [this](std::uint32_t slot_id, std::string_view session, std::string_view prompt, std::string capture,
                    const custom_evals::EvalCancelled&) {
      // The call is recorded before the script is asked, so calls.size() - 1 is the zero-based
      // index of the current turn. The index carries on over later runs in the same test unless
      // calls is cleared.
      calls.push_back({slot_id, std::string(session), std::string(prompt), capture});
      return script ? script(calls.size() - 1) : Turn(answer("A"));
    };
    // The counter is not reset between runs, so every capture id within one test is different.
    d.new_run_id = [this] { return Result<std::string>(fmt::format("desktop-{}", ++captures)); };
    // A fixed clock makes the run id predictable when the request names none: "custom-", the
    // evaluation id, then 1700000000123.
    d.now_ms = [] { return std::int64_t{1700000000123}; };
    return d;
  }
  // Plays one request through freshly built dependencies. With live set to false the run gets no
  // channel, so the page records nothing.
  Result<custom_evals::CustomEvalRun> run(RunCustomEvalRequest req, bool live = true) {
    return custom_evals::run_custom_eval_inner(deps(), req,
                                               live ? std::optional<shell::Channel>(shell::Channel(page, 3)) : std::nullopt);
  }
  // Returns the raw JSON of each event in the order it was sent, for tests that compare the exact
  // text, key order included.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& r : page->channel_records()) out.push_back(r.json);
    return out;
  }
  std::vector<json::Value> event_values() const {
    std::vector<json::Value> out;
    for (const auto& e : events()) out.push_back(json::parse(e).value());
    return out;
  }
  // Reverses the store's listing so that rows come back in the order they were played. Rows of
  // earlier runs in the same test are still there, so a test with several runs must filter by run
  // id or look at the end.
  std::vector<db::FusionBenchmarkRow> stored() {
    auto rows = f.db->list_fusion_benchmarks(500);
    // An ASSERT cannot be used in a function that returns a value, so a failed read is reported
    // here and the caller then gets an empty list.
    EXPECT_TRUE(rows) << rows.error();
    return rows ? std::vector<db::FusionBenchmarkRow>(rows->rbegin(), rows->rend()) : std::vector<db::FusionBenchmarkRow>{};
  }

  testing::AppWithStore f;
  std::shared_ptr<agent_ops::BenchRuns> runs = std::make_shared<agent_ops::BenchRuns>();
  std::shared_ptr<shell::RecordingPage> page = std::make_shared<shell::RecordingPage>();
  // The stopped slot comes first on purpose for the checks: picking the first listed slot would
  // give 1, while picking the first running one gives 2. The running slots add up to 4.5 + 1.5 =
  // 6.0 GB, and counting the stopped one would give 9.0.
  std::vector<chat::LocalSlot> slots = {slot(1, "cold-model", 3.0, "stopped"), slot(2, "gemma-4b", 4.5),
                                        slot(3, "other", 1.5)};
  // Receives the turn's index and decides its outcome. While it is empty, every turn answers "A".
  std::function<Turn(std::size_t)> script;
  std::vector<TurnCall> calls;
  int captures = 0;
};

TEST_F(CustomEvalRunTest, GoldenRun) {
  // The expected text has spaces around it and the answer ends in a newline, yet the pair scores
  // 1, so the exact rule ignores surrounding whitespace on both sides.
  store_eval("capitals-1", "exact", {{"fr", "Capital of France?", " Paris "}, {"es", "Capital of Spain?", "Madrid"}});
  script = [](std::size_t i) { return Turn(answer(i == 0 ? "Paris\n" : "Rome")); };
  auto got = run({"capitals-1", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(got) << got.error();
  // Both rows count as ok although "Rome" is wrong: ok means the turn was answered and scored, not
  // that it scored well. The average is (1 + 0) / 2 = 0.5. Comparing the written JSON also fixes
  // the key order and the form of the numbers.
  EXPECT_EQ(json::write(*got),
            R"({"schema_version":"tarnquiver.custom_eval_run.v1","run_id":"custom-capitals-1-1700000000123",)"
            R"("eval_id":"capitals-1","name":"Capitals","model":"gemma-4b","rows":2,"ok_rows":2,"error_rows":0,)"
            R"("avg_score":0.5,"results":[{"task_id":"fr","status":"ok","score":1.0,"elapsed_ms":42},)"
            R"({"task_id":"es","status":"ok","score":0.0,"elapsed_ms":42}]})");

  const std::string run_id = "custom-capitals-1-1700000000123";
  // Each example sends RowStarted before its turn's RowFinished, and one example is finished
  // before the next starts. The expected text and the output appear untrimmed, although scoring
  // ignores the outer whitespace.
  const std::vector<std::string> want = {
      R"({"type":"RunStarted","run_id":"custom-capitals-1-1700000000123","suite":"capitals-1","candidates":["capitals-1"],"rows":2})",
      R"({"type":"RowStarted","run_id":"custom-capitals-1-1700000000123","candidate":"capitals-1","task_id":"fr","mode":"custom-eval","route":"local","model":"gemma-4b","prompt":"Capital of France?","expected_signal":"exact:  Paris "})",
      R"({"type":"RowFinished","run_id":"custom-capitals-1-1700000000123","candidate":"capitals-1","task_id":"fr","mode":"custom-eval","route":"local","model":"gemma-4b","status":"ok","score":1.0,"elapsed_ms":42,"sidekick_runs":0,"sidekick_tool_calls":0,"output":"Paris\n","reason":"rule=exact; expected= Paris "})",
      R"({"type":"RowStarted","run_id":"custom-capitals-1-1700000000123","candidate":"capitals-1","task_id":"es","mode":"custom-eval","route":"local","model":"gemma-4b","prompt":"Capital of Spain?","expected_signal":"exact: Madrid"})",
      R"({"type":"RowFinished","run_id":"custom-capitals-1-1700000000123","candidate":"capitals-1","task_id":"es","mode":"custom-eval","route":"local","model":"gemma-4b","status":"ok","score":0.0,"elapsed_ms":42,"sidekick_runs":0,"sidekick_tool_calls":0,"output":"Rome","reason":"rule=exact; expected=Madrid"})",
      R"({"type":"RunFinished","run_id":"custom-capitals-1-1700000000123","suite":"capitals-1","rows":2,"recorded_skips":0,"avg_score":0.5})",
  };
  EXPECT_EQ(events(), want);

  // The first running slot plays every turn, in the run's own session, each with a new capture id.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].slot_id, 2u);
  EXPECT_EQ(calls[0].session_id, run_id);
  EXPECT_EQ(calls[0].prompt, "Capital of France?");
  EXPECT_EQ(calls[0].capture_run_id, "desktop-1");
  EXPECT_EQ(calls[1].capture_run_id, "desktop-2");

  const auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  const auto& r = rows[0];
  EXPECT_EQ(r.run_id, run_id);
  EXPECT_EQ(r.task_id, "fr");
  EXPECT_EQ(r.mode, "custom-eval");
  EXPECT_EQ(r.model, "gemma-4b");
  EXPECT_EQ(r.elapsed_ms, 42u);
  EXPECT_EQ(r.prompt_tokens, 120u);
  EXPECT_EQ(r.completion_tokens, 30u);
  // This is the memory of all running slots, 4.5 + 1.5, not only of the slot that played. The
  // stopped slot's 3.0 is left out.
  EXPECT_EQ(r.local_mem_gb, 6.0);
  EXPECT_EQ(r.score, 1.0);
  EXPECT_EQ(r.status, "ok");
  // The count of 6 includes the newline of "Paris\n", so it is taken from the raw output and not
  // from the trimmed text used for scoring.
  EXPECT_EQ(r.notes, "custom-eval:capitals-1; rule=exact; score=1; output_chars=6");
  EXPECT_EQ(rows[1].notes, "custom-eval:capitals-1; rule=exact; score=0; output_chars=4");
  EXPECT_EQ(r.split, "none");
  EXPECT_EQ(r.harness_sha256, "h4sh");
  EXPECT_EQ(r.capture_run_id, "desktop-1");
  EXPECT_EQ(r.runtime_backend, "vesk");
  // A local run has no gateway, compaction, cost or context figures to report, so none of these
  // may be set.
  EXPECT_FALSE(r.gateway_used || r.compacted || r.cost_usd || r.context_tokens_before);
  // The slot is free again.
  EXPECT_FALSE(runs->active());
}

TEST_F(CustomEvalRunTest, EachTurnOutcomeBecomesOneRow) {
  // The last character takes two bytes in UTF-8, so this is 3998 + 2 bytes but only 3999
  // characters. The expected output_chars=4000 further down therefore shows that the count is in
  // bytes.
  const std::string at_limit = std::string(3998, 'A') + "\xC3\xA9";    // 4000 bytes
  const std::string past_limit = std::string(3999, 'A') + "\xC3\xA9";  // 4001, a character across byte 4000
  store_examples("mixed", "contains", 5);
  // One script covers five outcomes in a row: an empty final answer, a failed turn, an output
  // exactly at the live limit, one just past it, and a plain wrong answer. None of them may stop
  // the examples that follow.
  script = [&](std::size_t i) -> Turn {
    switch (i) {
      case 0: return answer("", "empty_final");
      case 1: return fail("conversation runtime stopped after the headless turn began:\nexit 1\n");
      case 2: return answer(at_limit);
      case 3: return answer(past_limit);
      default: return answer("none here");
    }
  };
  auto got = run({"mixed", "mixed-run", std::nullopt, std::nullopt});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->rows, 5u);
  EXPECT_EQ(got->ok_rows, 3u);
  EXPECT_EQ(got->error_rows, 2u);
  // Only the two long outputs contain "A". The empty and the failed turn stay in the divisor as
  // zeros, giving 2 / 5 instead of 2 / 3.
  EXPECT_EQ(got->avg_score, 2.0 / 5.0);

  const auto rows = stored();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].status, "empty_final");
  // A turn that came back without a usable answer keeps its own status in the store, and its note
  // carries that status in place of a score. The turn did run, so its 42 ms are kept.
  EXPECT_EQ(rows[0].notes, "custom-eval:mixed; rule=contains; status=empty_final");
  EXPECT_EQ(rows[0].elapsed_ms, 42u);
  EXPECT_EQ(rows[1].status, "error");
  EXPECT_EQ(rows[1].score, 0.0);
  // Newlines in the error become spaces so that the note stays on one line. The final newline
  // turns into the trailing space in the expected text.
  EXPECT_EQ(rows[1].notes,
            "custom-eval:mixed; rule=contains; error=conversation runtime stopped after the headless turn began: exit 1 ");
  // A failed turn returns no result, so there is no backend, timing or token count to copy from
  // it.
  EXPECT_EQ(rows[1].runtime_backend, "unknown");
  EXPECT_FALSE(rows[1].elapsed_ms || rows[1].prompt_tokens || rows[1].completion_tokens);
  EXPECT_EQ(rows[2].notes, "custom-eval:mixed; rule=contains; score=1; output_chars=4000");
  // The note counts the full 4001 bytes. Only the live event shortens the output.
  EXPECT_EQ(rows[3].notes, "custom-eval:mixed; rule=contains; score=1; output_chars=4001");
  EXPECT_EQ(rows[4].notes, "custom-eval:mixed; rule=contains; score=0; output_chars=9");

  std::vector<json::Value> finished;
  for (auto& e : event_values()) {
    if (e["type"] == "RowFinished") finished.push_back(e);
  }
  ASSERT_EQ(finished.size(), 5u);
  // The live event reports "error" where the stored row says "empty_final", so a reader of the
  // events cannot tell the two apart by status.
  EXPECT_EQ(finished[0]["status"], "error");
  EXPECT_EQ(finished[0]["elapsed_ms"], 42);
  EXPECT_EQ(finished[1]["status"], "error");
  EXPECT_EQ(finished[1]["output"], "");
  EXPECT_TRUE(finished[1]["elapsed_ms"].is_null());
  EXPECT_EQ(finished[2]["output"], at_limit);
  // Cutting at byte 4000 would split the two-byte character, so the cut moves back to 3999 and an
  // ellipsis is added. The output of exactly 4000 bytes above passes unchanged.
  EXPECT_EQ(finished[3]["output"], std::string(3999, 'A') + "\u2026");
  EXPECT_EQ(finished[4]["status"], "ok");
  EXPECT_EQ(finished[4]["score"], 0.0);
}

TEST_F(CustomEvalRunTest, ARunWithNoAnsweredExampleFailsInsteadOfScoring) {
  store_eval("unanswered", "exact", {{"a", "q", "A"}, {"b", "q", "A"}});
  // Neither turn gives an answer to score: the first fails outright and the second ends empty. An
  // average of 0 here would look like a poor model rather than a run that measured nothing.
  script = [](std::size_t i) -> Turn {
    return i == 0 ? Turn(fail("slot 2 is not warm; warm it first")) : Turn(answer("", "empty_final"));
  };
  auto got = run({"unanswered", "na", std::nullopt, std::nullopt});
  ASSERT_FALSE(got);
  // The message quotes the first unanswered example by its task id, here "a", together with the
  // cause its row recorded.
  EXPECT_EQ(got.error(), "custom eval run na failed: no example was answered; first: a: error=slot 2 is not warm; "
                         "warm it first");
  std::vector<std::string> types;
  for (auto& e : event_values()) types.push_back(e["type"]);
  EXPECT_EQ(types.back(), "RowFinished") << "no RunFinished with a score";
  const auto rows = stored();
  // The rows are written as the run goes and are not taken back when it fails, so the cause of
  // each can still be looked up.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_EQ(rows[1].status, "empty_final");
}

// The model answered; only the stored pattern could not score it. That is a score of 0, not a
// run that measured nothing.
TEST_F(CustomEvalRunTest, AStoredPatternThatDoesNotCompileScoresZero) {
  // The pattern "(" opens a group and never closes it. The note names the compile error, followed
  // by the pattern itself.
  const std::string bad = "custom-eval:bad-pattern; rule=regex; error=invalid regex pattern: missing ): (";
  struct Case {
    std::string label;
    std::function<Turn(std::size_t)> script;
    std::uint64_t ok_rows;
    double avg;
    std::vector<std::string> statuses;
  };
  // In both cases at least one turn was answered, which is enough for the run to succeed with an
  // average of 0. Had every turn failed, the run itself would have failed, as in the test before.
  // The ok count is 0 because no answer could be scored.
  const std::vector<Case> cases = {
      {"every answer unscorable", [](std::size_t) { return Turn(answer("(")); }, 0, 0.0, {"error", "error"}},
      {"one unscorable, one turn failed",
       [](std::size_t i) { return i == 0 ? Turn(answer("(")) : Turn(fail("runtime gone")); }, 0, 0.0,
       {"error", "error"}},
  };
  store_eval("bad-pattern", "regex", {{"a", "q", "("}, {"b", "q", "("}});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    script = c.script;
    // Restarts the turn index. Without this the second case would begin at index 2, its script
    // would fail both turns, and the run would end in an error instead of scoring 0.
    calls.clear();
    // A fresh page keeps the events of the previous case out of this one.
    page = std::make_shared<shell::RecordingPage>();
    // Both cases play the same stored evaluation, so a run id of its own is what lets the loop
    // below pick out each case's rows.
    const std::string run_id = fmt::format("bp-{}", ++n);
    auto got = run({"bad-pattern", run_id, std::nullopt, std::nullopt});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->rows, 2u);
    EXPECT_EQ(got->ok_rows, c.ok_rows);
    EXPECT_EQ(got->error_rows, 2u);
    EXPECT_EQ(got->avg_score, c.avg);
    const auto values = event_values();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back()["type"], "RunFinished");
    EXPECT_EQ(values.back()["avg_score"], c.avg);
    std::vector<std::string> statuses;
    for (const auto& row : stored()) {
      if (row.run_id == run_id) statuses.push_back(row.status);
    }
    EXPECT_EQ(statuses, c.statuses);
  }
  // The first stored row belongs to the first case, where the model answered and the pattern was
  // at fault.
  EXPECT_EQ(stored()[0].notes, bad);
}

TEST_F(CustomEvalRunTest, ExampleCountsSlotsAndLabels) {
  store_examples("three", "exact", 3);
  struct Case {
    std::string label;
    RunCustomEvalRequest req;
    std::vector<chat::LocalSlot> slots;
    std::size_t rows;
    std::uint32_t slot_used;
    std::string model;
    std::optional<double> mem;
  };
  // The request fields are evaluation id, run id, slot id and maximum number of examples. A
  // maximum of 0 is raised to 1 and one of 10 is lowered to the 3 stored. Naming slot 3 still
  // reports 6.0 GB, since the figure covers all running slots. A total of 0.0 is stored as no
  // value. The slots are copied into the cases here, before the loop reassigns the member.
  const std::vector<Case> cases = {
      {"max 0 plays one", {"three", "r1", std::nullopt, 0}, slots, 1, 2, "gemma-4b", 6.0},
      {"max above the count plays all", {"three", "r2", std::nullopt, 10}, slots, 3, 2, "gemma-4b", 6.0},
      {"a named running slot", {"three", "r3", 3, 2}, slots, 2, 3, "other", 6.0},
      {"a slot without a model, no memory", {"three", "r4", std::nullopt, 1}, {slot(5, std::nullopt, 0.0)}, 1, 5,
       "unassigned", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    slots = c.slots;
    // Makes the call count and the first call below belong to this case alone.
    calls.clear();
    auto got = run(c.req, false);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->rows, c.rows);
    EXPECT_EQ(got->model, c.model);
    ASSERT_EQ(calls.size(), c.rows);
    EXPECT_EQ(calls.front().slot_id, c.slot_used);
    const auto rows = stored();
    ASSERT_FALSE(rows.empty());
    // Rows pile up over the cases, and the last one is the newest, so it must carry this case's
    // run id.
    EXPECT_EQ(rows.back().run_id, *c.req.run_id);
    EXPECT_EQ(rows.back().model, c.model);
    EXPECT_EQ(rows.back().local_mem_gb, c.mem);
  }
  // None of the runs above had a channel, so the page must still be empty.
  EXPECT_TRUE(events().empty());
}

TEST_F(CustomEvalRunTest, RefusalsEndTheRunBeforeAnyTurn) {
  // The second evaluation holds a rule that scoring does not know and the third holds no examples.
  // Both are written straight to the store so that the run's own checks have to catch them.
  store_examples("three", "exact", 3);
  store_examples("fuzzy", "fuzzy", 1);
  store_eval("hollow", "exact", {});
  struct Case {
    std::string label;
    RunCustomEvalRequest req;
    std::vector<chat::LocalSlot> slots;
    std::string want;
  };
  // Neither loading nor stopped counts as warm; only a running slot can play. A named slot that is
  // loading gets the same message as one that does not exist.
  const std::vector<chat::LocalSlot> cold = {slot(1, "m", 2.0, "loading"), slot(2, "m", 2.0, "stopped")};
  const std::vector<Case> cases = {
      {"unknown id", {"nope", std::nullopt, std::nullopt, std::nullopt}, slots, "unknown custom eval: nope"},
      {"stored rule unknown", {"fuzzy", std::nullopt, std::nullopt, std::nullopt}, slots,
       "unknown scoring rule: fuzzy (expected exact, contains, or regex)"},
      {"no examples", {"hollow", std::nullopt, std::nullopt, std::nullopt}, slots, "custom eval hollow has no examples"},
      {"blank run id", {"three", "   ", std::nullopt, std::nullopt}, slots, "run_id is required"},
      {"named slot loading", {"three", std::nullopt, 1, std::nullopt}, cold, "slot 1 is not warm; warm it first"},
      {"named slot missing", {"three", std::nullopt, 9, std::nullopt}, slots, "slot 9 is not warm; warm it first"},
      {"nothing running", {"three", std::nullopt, std::nullopt, std::nullopt}, cold,
       "no warm local slot; warm a model first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    slots = c.slots;
    auto got = run(c.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
    // A refused run must not leave the benchmark slot taken, or every later run would be told that
    // one is in progress.
    EXPECT_FALSE(runs->active());
  }
  // Checked once after the loop, so a turn, an event or a row from any of the refused cases would
  // show up here.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(stored().empty());

  // A fusion run holding the slot refuses the run, and its run id is used with its spaces.
  auto fusion = runs->begin("fusion-1700");
  ASSERT_TRUE(fusion);
  // A run id of spaces only is refused above, but one with spaces around a name passes that check
  // and gets as far as the busy slot.
  auto busy = run({"three", " spaced ", std::nullopt, std::nullopt});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "benchmark run already in progress: fusion-1700");
  EXPECT_TRUE(calls.empty());
}

TEST_F(CustomEvalRunTest, CancelDuringTheThirdExampleKeepsItsRow) {
  store_examples("five", "exact", 5);
  script = [this](std::size_t i) {
    // Index 2 is the third turn. cancel returns the id of the run it stops, and the turn still
    // answers normally afterwards, so its row is complete and is kept.
    if (i == 2) {
      EXPECT_EQ(runs->cancel(), "cancel-me");
    }
    return Turn(answer("A"));
  };
  auto got = run({"five", "cancel-me", std::nullopt, std::nullopt});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "custom eval run cancelled: cancel-me");
  // The fourth and fifth examples are never started: the cancel is noticed once the third row is
  // finished.
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(stored().size(), 3u);
  std::vector<std::string> types;
  for (auto& e : event_values()) types.push_back(e["type"]);
  // Three full pairs and no RunFinished, so a cancelled run never announces an average.
  EXPECT_EQ(types, (std::vector<std::string>{"RunStarted", "RowStarted", "RowFinished", "RowStarted", "RowFinished",
                                             "RowStarted", "RowFinished"}));
  // The slot is free, and the next run is not cancelled by the old request.
  EXPECT_FALSE(runs->active());
  // The calls are not cleared, so this turn has index 3 and the script does not cancel again.
  auto next = run({"five", "next", std::nullopt, 1});
  EXPECT_TRUE(next) << next.error();
}

// A cancel that stops a turn: the row was never scored, so the store, the live event and every
// average over stored rows say so alike.
TEST_F(CustomEvalRunTest, ACancelledRowIsCancelledEverywhereAndNotAveraged) {
  store_examples("three", "exact", 3);
  script = [this](std::size_t i) -> Turn {
    if (i == 0) return answer("A");
    // Unlike the test above, this turn both cancels the run and fails, so there is no answer left
    // to score.
    EXPECT_EQ(runs->cancel(), "stopped-run");
    return fail("conversation runtime headless turn cancelled: stopped-run");
  };
  auto got = run({"three", "stopped-run", std::nullopt, std::nullopt});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "custom eval run cancelled: stopped-run");

  const auto rows = stored();
  // The first example and the stopped one have rows; the third was never played.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].status, "cancelled");
  EXPECT_FALSE(rows[1].score) << "a cancelled row was never scored";

  std::vector<json::Value> finished;
  for (auto& e : event_values()) {
    if (e["type"] == "RowFinished") finished.push_back(e);
  }
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0]["status"], "ok");
  EXPECT_EQ(finished[1]["status"], "cancelled");
  EXPECT_TRUE(finished[1]["score"].is_null());

  auto summary = commands::fusion_benchmark_run_summary(*f.db, 500);
  ASSERT_TRUE(summary) << summary.error();
  ASSERT_EQ(summary->runs.size(), 1u);
  EXPECT_EQ(summary->runs[0].rows, 2u);
  EXPECT_EQ(summary->runs[0].ok_rows, 1u);
  // The average is taken over the one scored row. Counting the cancelled row as 0 would give 0.5.
  EXPECT_EQ(summary->runs[0].avg_score, 1.0);
  auto totals = commands::fusion_benchmark_summary(*f.db, 500);
  ASSERT_TRUE(totals) << totals.error();
  for (const auto& group : totals->groups) EXPECT_EQ(group.avg_score, 1.0);
}

TEST_F(CustomEvalRunTest, StoreAndRunIdFailuresEndTheRun) {
  store_examples("two", "exact", 2);
  {
    // The block ends the life of lock and conn before the run needs the store.
    auto [lock, conn] = f.db->conn();
    // The trigger aborts each insert into the results table, so the evaluation can still be read
    // while no result can be written.
    ASSERT_TRUE(conn.exec("CREATE TRIGGER refuse_rows BEFORE INSERT ON fusion_benchmarks "
                          "BEGIN SELECT RAISE(ABORT, 'store refuses writes'); END"));
  }
  auto got = run({"two", "r", std::nullopt, std::nullopt});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("store refuses writes"), std::string::npos) << got.error();
  // The first turn is played, its row cannot be stored, and the run stops there without spending a
  // second turn.
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_FALSE(runs->active());

  // The trigger is still in place, but the two failures below happen before a row would be
  // written, so their own messages come through.
  auto d = deps();
  d.new_run_id = [] { return Result<std::string>(fail("create run id: no entropy")); };
  auto no_id = custom_evals::run_custom_eval_inner(d, {"two", "r2", std::nullopt, std::nullopt}, std::nullopt);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error(), "create run id: no entropy");

  d = deps();
  // An exception from a turn must come back as an error result, and the benchmark slot must be
  // released on that path too.
  d.turn = [](auto&&...) -> Turn { throw std::runtime_error("boom"); };
  auto thrown = custom_evals::run_custom_eval_inner(d, {"two", "r3", std::nullopt, std::nullopt}, std::nullopt);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "internal error: boom");
  EXPECT_FALSE(runs->active());
}

}  // namespace
}  // namespace tq
