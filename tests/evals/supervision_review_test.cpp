// The review queue: which interventions become items, what each item carries, how judgments are
// matched, the order and the cap, and the journals and feedback it reads from the application.

#include <gtest/gtest.h>

#include "chat/routing_telemetry.h"
#include "evals/supervision_review.h"
#include "evals/supervision_fixtures.h"
#include "support/helper_env.h"

namespace tq {
namespace {

namespace sr = supervision_review;
namespace cr = conversation_runtime;
using testing::RunTrace;
using testing::SupervisionApp;

// Fills in nothing but the traces, so the counts of invalid, missing and truncated journals keep
// their initial values.
sr::SupervisionReviewQueue queue_of(std::vector<RunTrace> runs, std::vector<db::SupervisorFeedbackRow> rows = {}) {
  cr::RecentRuntimeTraces journals;
  for (const auto& r : runs) journals.traces.push_back(r.trace());
  return sr::build_review_queue(journals, rows);
}

// Marker and run are both optional here, so a test can make rows that match by marker, by run and
// stage, or not at all.
db::SupervisorFeedbackRow row(std::uint64_t id, std::optional<std::string> marker, std::optional<std::string> run,
                              std::string stage, bool helpful) {
  db::SupervisorFeedbackRow r;
  r.id = id;
  r.session_id = "session-1";
  r.marker_id = std::move(marker);
  r.run_id = std::move(run);
  r.stage = std::move(stage);
  r.helpful = helpful;
  // The id becomes the day, so row 3 is of 2026-02-03 and a judgment's date tells which row it
  // came from. The pattern has room for one digit, so ids should stay between 1 and 9.
  r.created_at = fmt::format("2026-02-0{}T00:00:00Z", id);
  return r;
}

// These verdicts let the student go on or end the run; they are not interventions, so they must
// not be counted as incomplete ones either.
TEST(SupervisionReview, OnlyContinueAndStopYieldNoItemAndNothingIncomplete) {
  auto queue = queue_of({RunTrace().user("hi").student("a").verdict(RuntimeVerdict::Continue).student("b").verdict(
      RuntimeVerdict::Stop)});
  EXPECT_TRUE(queue.items.empty());
  EXPECT_EQ(queue.incomplete, 0u);
}

TEST(SupervisionReview, InterventionsWithMissingOrBlankEvidenceCountAsIncomplete) {
  struct Case {
    const char* name;
    RunTrace run;
  };
  // Each run has one intervention that lacks usable text before or after it. Text of spaces and
  // line breaks counts as none, and teacher text counts only after a continuation with the same
  // marker. For a nudge, a user message or another verdict ends the search, so the "more" written
  // after "next" does not complete it.
  std::vector<Case> cases = {
      {"take-over as the last event", RunTrace().student("half").interrupt("m")},
      {"take-over without its continuation", RunTrace().student("half").interrupt("m").interruption("m", "half").teacher("x")},
      {"take-over with blank teacher deltas", RunTrace().take_over("m", "half", " \n\t")},
      {"take-over with a blank partial", RunTrace().take_over("m", "   ", "more")},
      {"continuation of another marker", RunTrace().student("half").interrupt("m").continuation("other").teacher("x")},
      {"nudge met at once by a user message", RunTrace().student("half").nudge("n").user("next").student("more")},
      {"nudge met at once by another verdict", RunTrace().student("half").nudge("n").verdict(RuntimeVerdict::Stop)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = queue_of({c.run});
    EXPECT_TRUE(queue.items.empty());
    EXPECT_EQ(queue.incomplete, 1u);
    // An incomplete intervention is counted apart and is not part of the total.
    EXPECT_EQ(queue.total, 0u);
  }
}

TEST(SupervisionReview, TakeOverItemCarriesItsEvidenceInDeclaredOrder) {
  // The values differ wherever two sources could supply the same field, so each check shows which
  // one was used. Counting the events from 0 puts the interrupt at 5, which gives the sequence and
  // the event id below.
  RunTrace run("run-7", "2026-03-04T05:06:07Z");
  run.user("first question").student("old answer").user("What is six times seven?");
  run.usage(RuntimeRole::Student, 3, 4, "provider", true, "qwen-usage");
  // The delta ends in "is" but the interruption's partial does not, and its position is 15 while
  // the verdict's is 5. The item must take both from the interruption.
  run.student("Six times seven is", std::nullopt).interrupt("mk-1").interruption("mk-1", "Six times seven", 15);
  // The usage record between the two teacher deltas does not end the teacher's answer, so both
  // parts are joined.
  run.continuation("mk-1", "teacher-x").teacher(" is").usage(RuntimeRole::Teacher, 1, 1).teacher(" 42.");
  // A student delta does end it: the teacher text that follows is left out of the item.
  run.student("late student text").teacher(" ignored");

  auto queue = queue_of({run});
  ASSERT_EQ(queue.items.size(), 1u);
  const auto& item = queue.items[0];
  EXPECT_EQ(item.stage, "take_over");
  EXPECT_EQ(item.marker_id, "mk-1");
  EXPECT_FALSE(item.legacy_marker);
  // The request is the latest user message before the verdict, not the first one of the run.
  EXPECT_EQ(item.user_request, "What is six times seven?");
  // The nearest student event naming a model, walking back: the usage before the model-less delta.
  EXPECT_EQ(item.small_model, "qwen-usage");
  EXPECT_EQ(item.small_status, "interrupted");
  EXPECT_EQ(item.small_output, "Six times seven");
  EXPECT_EQ(item.intervention_at, 15u);
  EXPECT_EQ(item.after_model, "teacher-x");
  EXPECT_EQ(item.after_authorship, "teacher_continuation");
  EXPECT_EQ(item.after_output, " is 42.");
  EXPECT_EQ(item.reason, "drifting off topic");
  EXPECT_EQ(item.reason_source, "model");
  EXPECT_EQ(item.verdict_sequence, 5u);
  EXPECT_EQ(item.verdict_event_id, "run-7:5");
  EXPECT_EQ(item.created_at, "2026-03-04T05:06:07Z");
  EXPECT_EQ(item.tool_rounds_before_decision, 0u);

  std::string text = json::write(queue);
  EXPECT_EQ(text.rfind(R"({"schema":"tarnquiver.supervision.review_queue.v2","total":1,"reviewed":0,"pending":1,)"
                       R"("incomplete":0,"truncated_interventions":0,"invalid_journals":0,"missing_journals":0,)"
                       R"("truncated_journals":0,"items":[{"event_schema":)",
                       0),
            0u)
      << text;
  // Fields without a value are written as null and the list of tool results as an empty list, so a
  // reader finds the same keys in every item.
  EXPECT_NE(text.find(R"("supervisor_raw":null,"boundary_ordinal":null,"decision_phase":null,"verdict_logprobs":null,)"
                      R"("verdict_probability_kind":null,"intervention_at":15,"tool_rounds_before_decision":0,)"
                      R"("tool_results":[],"judgment":null})"),
            std::string::npos)
      << text;
}

TEST(SupervisionReview, NudgeTakesTheStudentSegmentAndWhatItWroteNext) {
  RunTrace run;
  // The segment starts after the last user message, so this first text is not part of the output.
  // It is still the source of the model name, since the deltas next to the nudge name none.
  run.student("before the question").user("Tell me about tides");
  run.student("Tides are caused", std::nullopt).student(" by wind", std::nullopt);
  run.nudge("n-1");
  // A teacher message between the nudge and the student's next words does not end the search for
  // them.
  run.add(RuntimeEvent::Message{RuntimeRole::Teacher, "a teacher message", "t", {}, {}});
  // The two deltas are joined, and the model is that of the second because the first names none.
  // The user's "thanks" closes the text, so "after" is left out.
  run.student(" ... by the moon", std::nullopt).student(" and the sun.", "qwen-b").user("thanks").student("after");
  auto queue = queue_of({run});
  ASSERT_EQ(queue.items.size(), 1u);
  const auto& item = queue.items[0];
  EXPECT_EQ(item.small_output, "Tides are caused by wind");
  EXPECT_EQ(item.intervention_at, 5u);  // the verdict's own offset
  EXPECT_EQ(item.after_output, " ... by the moon and the sun.");
  EXPECT_EQ(item.after_model, "qwen-b");
  EXPECT_EQ(item.after_authorship, "small");
  EXPECT_EQ(item.small_status, "nudged");
  EXPECT_EQ(item.small_model, "qwen-small");  // walking back past the user message
}

TEST(SupervisionReview, MarkersDerivedEmptyAndMismatched) {
  RunTrace derived;
  // The verdict has no marker, so one is made from the run id, the stage and the verdict's
  // sequence: it is event 1 of run-1, hence "run-1:take_over:1". The continuation has to use that
  // same name to be matched.
  derived.student("partial").verdict(RuntimeVerdict::Interrupt).continuation("run-1:take_over:1").teacher("rest");
  RunTrace empty("run-2");
  // An empty marker is not replaced by a derived one: the item keeps the empty text but is flagged
  // as legacy all the same.
  empty.student("partial").verdict(RuntimeVerdict::Nudge, std::string()).student("more");
  // An interruption of another marker is ignored: the output falls back to the student segment.
  RunTrace mismatched("run-3");
  mismatched.student("own segment").interrupt("m").interruption("other", "foreign partial", 99);
  mismatched.continuation("m").teacher("done");

  // The three runs have the same time, so the indexes below rely on items of equal time staying in
  // the order of their runs.
  auto queue = queue_of({derived, empty, mismatched});
  ASSERT_EQ(queue.items.size(), 3u);
  EXPECT_EQ(queue.items[0].marker_id, "run-1:take_over:1");
  EXPECT_TRUE(queue.items[0].legacy_marker);
  EXPECT_EQ(queue.items[0].small_output, "partial");
  EXPECT_EQ(queue.items[1].marker_id, "");
  EXPECT_TRUE(queue.items[1].legacy_marker);
  EXPECT_EQ(queue.items[2].small_output, "own segment");
  // The position falls back together with the text: it is the verdict's 5, not the 99 of the
  // interruption that belongs to another marker.
  EXPECT_EQ(queue.items[2].intervention_at, 5u);
}

// A row with the item's marker decides first. Only without one does an unmarked row of the same
// run and stage apply, and among several candidates the newest is taken.
TEST(SupervisionReview, JudgmentByMarkerThenByRunAndStageNewestRowFirst) {
  RunTrace run;
  run.user("q").take_over("m-a").user("q2").take_over("m-b").user("q3").student("s").nudge("m-c").student("t");
  std::vector<db::SupervisorFeedbackRow> rows = {
      row(1, "m-a", "run-1", "take_over", true),
      row(2, std::nullopt, "run-1", "take_over", true),
      row(3, "m-a", "run-1", "take_over", false),
      row(4, std::nullopt, "run-1", "take_over", false),
      row(5, "elsewhere", "run-1", "nudge", true),  // has a marker: never matched by run
      row(6, std::nullopt, "run-9", "nudge", true),
  };
  auto queue = queue_of({run}, rows);
  ASSERT_EQ(queue.items.size(), 3u);
  // The items all have the same time, so they are looked up by marker instead of by index. The
  // size check above matters here, because reading an absent marker from the map would look like
  // an item without a judgment.
  std::map<std::string, std::optional<sr::ReviewJudgment>> by_marker;
  for (const auto& item : queue.items) by_marker[item.marker_id] = item.judgment;
  ASSERT_TRUE(by_marker["m-a"]);
  EXPECT_FALSE(by_marker["m-a"]->helpful);
  // Rows 1 and 3 both name m-a; the date shows that row 3 was used, and with it the unhelpful
  // verdict.
  EXPECT_EQ(by_marker["m-a"]->created_at, "2026-02-03T00:00:00Z");
  ASSERT_TRUE(by_marker["m-b"]);
  // No row names m-b, so it takes the newer of the two unmarked take-over rows of its run, row 4
  // and not row 2.
  EXPECT_EQ(by_marker["m-b"]->created_at, "2026-02-04T00:00:00Z");
  EXPECT_FALSE(by_marker["m-c"]);
  EXPECT_EQ(queue.reviewed, 2u);
  EXPECT_EQ(queue.pending, 1u);
}

TEST(SupervisionReview, ToolResultsOfTheSegment) {
  RunTrace run;
  // This call and its result come before the user message and so belong to an earlier segment;
  // they must not appear in the item.
  run.tool_call("early", "search").tool_result("early", "search", "before the segment");
  run.user("look it up");
  // Both calls use the id c1. The result is paired with the later one, so its broken arguments and
  // parse error are reported and the earlier, valid arguments are not.
  run.tool_call("c1", "search", R"({"q":"old"})").tool_call("c1", "search", "{bad", "expected value");
  run.tool_result("c1", "search", json::Value{{"b", 1}, {"a", "x"}}, false);
  // A result whose call is not in the trace is still listed, with empty arguments, not parsed, and
  // no validation error.
  run.tool_result("orphan", "clock", "noon");
  // A call that got no result adds no entry to the list.
  run.tool_call("never", "read_file");
  run.student("partial").nudge("n").student("more");
  auto queue = queue_of({run});
  ASSERT_EQ(queue.items.size(), 1u);
  const auto& tools = queue.items[0].tool_results;
  ASSERT_EQ(tools.size(), 2u);
  // The segment has three calls but two results, and the count follows the results.
  EXPECT_EQ(queue.items[0].tool_rounds_before_decision, 2u);
  EXPECT_EQ(tools[0].name, "search");
  EXPECT_EQ(tools[0].raw_args, "{bad");
  EXPECT_FALSE(tools[0].parsed_ok);
  EXPECT_EQ(tools[0].validation_error, "expected value");
  // The result is written as indented JSON with its keys sorted, so "a" comes first although "b"
  // was given first. A plain string, as in the second result, keeps its quotes.
  EXPECT_EQ(tools[0].result, "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
  EXPECT_FALSE(tools[0].result_ok);
  EXPECT_EQ(tools[1].name, "clock");
  EXPECT_EQ(tools[1].raw_args, "");
  EXPECT_FALSE(tools[1].parsed_ok);
  EXPECT_EQ(tools[1].validation_error, std::nullopt);
  EXPECT_EQ(tools[1].result, "\"noon\"");
  // In this generic form the keys come out in alphabetical order.
  EXPECT_EQ(json::write(sr::to_generic(tools[1])),
            R"({"name":"clock","parsed_ok":false,"raw_args":"","result":"\"noon\"","result_ok":true,"validation_error":null})");
}

TEST(SupervisionReview, KeepsTheNewest500ByCreatedAtText) {
  std::vector<RunTrace> runs;
  for (int i = 0; i < 501; ++i) {
    // Minutes and seconds spread over 501 distinct times, produced oldest first.
    runs.push_back(RunTrace(fmt::format("run-{}", i), fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60)));
    runs.back().take_over(fmt::format("m-{}", i));
  }
  // The runs go in oldest first, so both the order and the choice of what to drop must come from
  // the times. Their text has a fixed width with leading zeros, which makes comparing it as text
  // the same as comparing times.
  auto queue = queue_of(runs);
  EXPECT_EQ(queue.items.size(), 500u);
  // The total counts the items kept, not the 501 found; the one dropped shows only in
  // truncated_interventions.
  EXPECT_EQ(queue.total, 500u);
  EXPECT_EQ(queue.pending, 500u);
  EXPECT_EQ(queue.truncated_interventions, 1u);
  EXPECT_EQ(queue.items.front().marker_id, "m-500");
  // Run 0 is the oldest and the one that is dropped, so the list ends with run 1.
  EXPECT_EQ(queue.items.back().marker_id, "m-1");
}

TEST(SupervisionReview, ReadsJournalsAndStoredFeedbackOfTheApplication) {
  SupervisionApp env;
  // An application without journals gives a full queue with zero counts, not an error.
  auto empty = sr::supervision_review_queue(*env.app);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(json::write(*empty),
            R"({"schema":"tarnquiver.supervision.review_queue.v2","total":0,"reviewed":0,"pending":0,"incomplete":0,)"
            R"("truncated_interventions":0,"invalid_journals":0,"missing_journals":0,"truncated_journals":0,"items":[]})");

  env.journal(RunTrace("run-a", "2026-01-02T00:00:00Z").user("q").take_over("m-a"));
  env.journal(RunTrace("run-b", "2026-01-03T00:00:00Z", "session-2").user("q").student("s").nudge("m-b").student("t"));
  // A journal that no longer reads as a trace.
  testing::write_file(env.db->data_dir() / "runtime-events" / "junk" / "x.jsonl", "not json\n");
  // The judgment goes in through the command that records feedback, so this also covers the path
  // from the request to the stored row and back into the queue.
  SupervisorFeedbackRequest feedback;
  feedback.session_id = "session-1";
  feedback.run_id = "run-a";
  feedback.marker_id = "m-a";
  feedback.stage = "take_over";
  feedback.helpful = true;
  ASSERT_TRUE(commands::record_supervisor_feedback(*env.db, feedback));

  auto evidence = sr::load_supervision_evidence(*env.app);
  ASSERT_TRUE(evidence) << evidence.error();
  // The unreadable journal is skipped and shows up in invalid_journals below; it does not keep the
  // two good ones from being read.
  EXPECT_EQ(evidence->traces.size(), 2u);
  const auto& queue = evidence->queue;
  ASSERT_EQ(queue.items.size(), 2u);
  // The two runs belong to different sessions, and the newer one comes first whatever its session.
  EXPECT_EQ(queue.items[0].marker_id, "m-b");
  EXPECT_EQ(queue.items[1].marker_id, "m-a");
  ASSERT_TRUE(queue.items[1].judgment);
  EXPECT_TRUE(queue.items[1].judgment->helpful);
  EXPECT_EQ(queue.reviewed, 1u);
  EXPECT_EQ(queue.invalid_journals, 1u);
}

TEST(SupervisionReview, StoreFailureFailsTheWholeCall) {
  SupervisionApp env;
  {
    // Held in a block of its own so that the connection object is gone before the queue is read.
    auto locked = env.db->conn();
    ASSERT_TRUE(locked.conn.exec("DROP TABLE supervisor_feedback"));
  }
  auto queue = sr::supervision_review_queue(*env.app);
  ASSERT_FALSE(queue);
  // Only the start of the message is fixed by the test; what follows it may change with the cause.
  EXPECT_EQ(queue.error().rfind("cannot list supervision feedback: ", 0), 0u) << queue.error();
}

// Only rows that can judge an item are read: a row damaged from outside the application (the
// sqlite3 shell) under a marker and run no item names changes no answer and fails nothing; one
// that an item needs fails the call as a store error.
TEST(SupervisionReview, ADamagedFeedbackRowFailsTheCallOnlyWhenAnItemNeedsIt) {
  SupervisionApp env;
  env.journal(RunTrace("run-a", "2026-01-02T00:00:00Z").user("q").take_over("m-a"));
  for (const char* marker : {"m-a", "m-gone"}) {
    SupervisorFeedbackRequest feedback;
    feedback.session_id = "session-1";
    // Comparing with a std::string compares the characters; two plain pointers would compare
    // addresses.
    feedback.run_id = marker == std::string("m-a") ? "run-a" : "run-gone";
    feedback.marker_id = marker;
    feedback.stage = "take_over";
    feedback.helpful = true;
    ASSERT_TRUE(commands::record_supervisor_feedback(*env.db, feedback));
  }
  // The order matters because damage is not undone between cases. The row that no item needs comes
  // first; once the row of m-a is damaged, the call fails whatever else is in the table.
  struct Case {
    const char* damaged;
    bool fails;
  } cases[] = {{"m-gone", false}, {"m-a", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damaged);
    {
      auto locked = env.db->conn();
      // SQLite's loose column typing is what lets a text stand where the flag is expected, so the
      // trouble appears when the row is read and not at this update.
      ASSERT_TRUE(locked.conn.exec(fmt::format("UPDATE supervisor_feedback SET helpful = 'maybe' WHERE marker_id = '{}'", c.damaged)));
    }
    auto queue = sr::supervision_review_queue(*env.app);
    ASSERT_EQ(queue.has_value(), !c.fails) << (queue ? "" : queue.error());
    if (queue) {
      ASSERT_EQ(queue->items.size(), 1u);
      // The row of m-a is still intact in this case, so its judgment must arrive in full despite
      // the damaged neighbour.
      ASSERT_TRUE(queue->items[0].judgment);
      EXPECT_EQ(queue->reviewed, 1u);
    } else {
      EXPECT_EQ(queue.error().rfind("cannot list supervision feedback: ", 0), 0u) << queue.error();
    }
  }
}

TEST(SupervisionReview, TraceLoaderStopsAtItsByteBudget) {
  SupervisionApp env;
  for (int i = 0; i < 3; ++i) env.journal(RunTrace(fmt::format("run-{}", i)).user(std::string(1000, 'x')));
  auto dir = env.db->data_dir();
  // Without an explicit budget all three journals fit, which shows that the limit in the second
  // call is what leaves one out.
  auto all = cr::load_recent_persisted_traces(dir, 500);
  EXPECT_EQ(all.traces.size(), 3u);
  EXPECT_EQ(all.truncated_journals, 0u);
  // Room for two journals of about 1.3 kB each, not three.
  auto budgeted = cr::load_recent_persisted_traces(dir, 500, 3000);
  EXPECT_EQ(budgeted.traces.size(), 2u);
  // Two journals take about 2.6 kB of the 3,000 bytes and a third would bring them to about 3.9
  // kB. The one left out is counted, so a reader can tell that the answer is partial.
  EXPECT_EQ(budgeted.truncated_journals, 1u);
}

}  // namespace
}  // namespace tq
