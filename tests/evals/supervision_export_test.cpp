// The correction-pair export: pairs and their run usage, the reviewed-only filter, usage
// attribution by role, saturating sums and the packet's declared key order.

#include <limits>

#include <gtest/gtest.h>

#include "evals/supervision_export.h"
#include "evals/supervision_fixtures.h"

namespace tq {
namespace {

namespace se = supervision_export;
namespace sr = supervision_review;
using testing::RunTrace;

// The queue and the traces are taken from the same journals, so each item's run can be found again
// when the packet is built. A test that needs the two to disagree has to change the returned
// evidence afterwards.
sr::SupervisionEvidence evidence_of(const std::vector<RunTrace>& runs, const std::vector<db::SupervisorFeedbackRow>& rows = {}) {
  conversation_runtime::RecentRuntimeTraces journals;
  for (const auto& r : runs) journals.traces.push_back(r.trace());
  sr::SupervisionEvidence evidence;
  evidence.queue = sr::build_review_queue(journals, rows);
  evidence.traces = journals.traces;
  return evidence;
}

// Sets a marker but no run id, so a row made here can reach an item through its marker alone and
// not through the run and stage.
db::SupervisorFeedbackRow judged(std::uint64_t id, std::string marker, std::string stage, bool helpful) {
  db::SupervisorFeedbackRow r;
  r.id = id;
  r.session_id = "session-1";
  r.marker_id = std::move(marker);
  r.stage = std::move(stage);
  r.helpful = helpful;
  r.created_at = "2026-02-01T00:00:00Z";
  return r;
}

TEST(SupervisionExport, NoJournalsGiveNullRatesAndNotApplicableUsage) {
  testing::SupervisionApp env;
  auto packet = se::supervision_export_packet(*env.app, false);
  ASSERT_TRUE(packet) << packet.error();
  // With no journals the three roles have the same usage object, so one text serves for all of
  // them. Zero events here go with "not_applicable", not with "missing".
  const std::string none = R"({"event_count":0,"input_tokens":0,"output_tokens":0,"reasoning_tokens":0,)"
                           R"("cached_input_tokens":0,"total_tokens":0,"models":[],"attribution":"not_applicable"})";
  // Comparing the whole text pins the order of the keys as well as the values, and shows that a
  // rate over nothing is written as null and not as 0.
  EXPECT_EQ(json::write(*packet),
            R"({"schema_version":"tarnquiver.supervision.export_packet.v1","correction_pairs":[],"metrics":{)"
            R"("schema_version":"tarnquiver.supervision_metrics.v1",)"
            R"("objective":"maximize_correct_interventions_not_minimize_rejections","review_filter":"all",)"
            R"("exported_pair_count":0,"complete_pair_count":0,"reviewed_pair_count":0,"pending_pair_count":0,)"
            R"("incomplete_intervention_count":0,"truncated_intervention_count":0,"invalid_journal_count":0,)"
            R"("missing_journal_count":0,"truncated_journal_count":0,"supervised_run_count":0,"verdict_count":0,)"
            R"("continue_count":0,"interrupt_count":0,"nudge_count":0,"stop_count":0,"labeled_intervention_count":0,)"
            R"("correct_intervention_count":0,"intervention_precision":null,"labeled_nudge_count":0,)"
            R"("false_positive_nudge_count":0,"false_positive_nudge_rate":null,"usage":{"eligible_run_count":0,)"
            R"("excluded_run_count":0,"student":)" + none + R"(,"supervisor":)" + none + R"(,"teacher":)" + none +
            R"(,"small_model_output_share":null,"supervisor_token_overhead":null,)"
            R"("small_model_share_denominator":"student_output_tokens_plus_teacher_output_tokens",)"
            R"("supervisor_overhead_denominator":"student_total_tokens_plus_teacher_total_tokens"}}})");
}

// Runs a and b have a judged intervention and run c has none, so the filter should drop c's pair
// and nothing else.
TEST(SupervisionExport, ReviewedOnlyChangesOnlyThePairs) {
  RunTrace a("run-a", "2026-01-02T00:00:00Z");
  // The source "policy" matters: a verdict that did not come from a model asks for no supervisor
  // usage.
  a.user("q").usage(RuntimeRole::Student, 10, 30).verdict(RuntimeVerdict::Continue, std::nullopt, "policy");
  a.take_over("m-a").usage(RuntimeRole::Teacher, 5, 10).usage(RuntimeRole::Supervisor, 2, 2);
  RunTrace b("run-b", "2026-01-03T00:00:00Z");
  // The student's text after the nudge is what completes this pair; the Stop that follows adds a
  // verdict but no intervention.
  b.user("q").student("s").nudge("m-b").student("t").verdict(RuntimeVerdict::Stop, std::nullopt, "policy");
  b.usage(RuntimeRole::Student, 1, 1).usage(RuntimeRole::Supervisor, 1, 1);
  RunTrace c("run-c", "2026-01-01T00:00:00Z");
  c.user("q").take_over("m-c").usage(RuntimeRole::Student, 1, 1).usage(RuntimeRole::Teacher, 1, 1);
  c.usage(RuntimeRole::Supervisor, 1, 1);
  // The flags feed the rates below: m-a is a correct intervention and m-b a false positive nudge.
  // No row names m-c, so its pair stays pending.
  auto evidence = evidence_of({a, b, c}, {judged(1, "m-a", "take_over", true), judged(2, "m-b", "nudge", false)});

  auto all = se::build_export_packet(evidence, false);
  auto reviewed = se::build_export_packet(evidence, true);
  ASSERT_TRUE(all) << all.error();
  ASSERT_TRUE(reviewed) << reviewed.error();
  ASSERT_EQ(all->correction_pairs.size(), 3u);
  ASSERT_EQ(reviewed->correction_pairs.size(), 2u);
  EXPECT_EQ(reviewed->metrics.review_filter, "reviewed_only");
  EXPECT_EQ(reviewed->metrics.exported_pair_count, 2u);
  // Everything else in the metrics is the whole queue's and every run's.
  auto other = reviewed->metrics;
  // Copying over the two fields that the filter may change lets a single text comparison cover all
  // the others, including fields added to the metrics later.
  other.review_filter = all->metrics.review_filter;
  other.exported_pair_count = all->metrics.exported_pair_count;
  EXPECT_EQ(json::write(other), json::write(all->metrics));

  const auto& m = all->metrics;
  EXPECT_EQ(m.complete_pair_count, 3u);
  EXPECT_EQ(m.reviewed_pair_count, 2u);
  EXPECT_EQ(m.supervised_run_count, 3u);
  // Run a gives a continue and an interrupt, b a nudge and a stop, c an interrupt: 2 + 2 + 1 = 5.
  EXPECT_EQ(m.verdict_count, 5u);
  EXPECT_EQ(m.continue_count, 1u);
  EXPECT_EQ(m.interrupt_count, 2u);
  EXPECT_EQ(m.nudge_count, 1u);
  EXPECT_EQ(m.stop_count, 1u);
  EXPECT_EQ(m.labeled_intervention_count, 2u);
  EXPECT_EQ(m.correct_intervention_count, 1u);
  // Of the two labeled interventions only m-a was helpful, so 1 / 2. The unjudged m-c is left out
  // of the denominator.
  EXPECT_EQ(m.intervention_precision, 0.5);
  EXPECT_EQ(m.labeled_nudge_count, 1u);
  // m-b is the only labeled nudge and it was judged unhelpful, so 1 / 1.
  EXPECT_EQ(m.false_positive_nudge_rate, 1.0);
  // RunTrace b has a nudge but no teacher: eligible; a and c have exact usage for all three roles.
  EXPECT_EQ(m.usage.eligible_run_count, 3u);
  // Student output over the three runs is 30 + 1 + 1; the teacher's below is 10 from a and 1 from
  // c.
  EXPECT_EQ(m.usage.student.output_tokens, 32u);
  EXPECT_EQ(m.usage.teacher.output_tokens, 11u);
  // The denominator is student plus teacher output, 32 + 11 = 43; the supervisor's own output has
  // no part in it.
  EXPECT_EQ(m.usage.small_model_output_share, 32.0 / 43.0);
  // This ratio uses input and output together. The supervisor has 4 + 2 + 2 = 8, the student 40 +
  // 2 + 2 = 44 and the teacher 15 + 2 = 17.
  EXPECT_EQ(m.usage.supervisor_token_overhead, 8.0 / (44.0 + 17.0));

  // Newest first; the take-over's action is "interrupt".
  const auto& pairs = all->correction_pairs;
  // The order comes from the runs' times and not from the order they were passed in: b is of
  // January 3, a of January 2 and c of January 1.
  EXPECT_EQ(pairs[0].marker_id, "m-b");
  EXPECT_EQ(pairs[0].supervisor.action, "nudge");
  EXPECT_EQ(pairs[1].marker_id, "m-a");
  EXPECT_EQ(pairs[1].supervisor.action, "interrupt");
  EXPECT_EQ(pairs[1].continuation.authorship, "teacher_continuation");
  EXPECT_EQ(pairs[1].run_usage.teacher.attribution, "exact");
  ASSERT_TRUE(pairs[1].human_judgment);
  const std::string text = json::write(pairs[2]);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: the pair's schema version has to be its first key.
  EXPECT_EQ(text.rfind(R"({"schema_version":"tarnquiver.correction_pair.v1","event_schema":)", 0), 0u) << text;
  // Values the trace does not supply are written as null and keep their place; the keys are not
  // left out.
  EXPECT_NE(text.find(R"("boundary_ordinal":null,"decision_phase":null,"captured_at":"2026-01-01T00:00:00Z")"),
            std::string::npos)
      << text;
}

TEST(SupervisionExport, RunUsageAttributionByRole) {
  // The three strings are the attributions expected for each role, and the last flag says whether
  // the run as a whole counts as fully attributed.
  struct Case {
    const char* name;
    RunTrace run;
    const char* student;
    const char* supervisor;
    const char* teacher;
    bool complete;
  };
  // Student usage is expected in each of these runs, supervisor usage only after a model's
  // verdict, and teacher usage only after a continuation. A role that is not expected but did
  // report, like the teacher in the third case, is still "exact". One record that is estimated or
  // not complete turns its role to "incomplete", even between exact ones.
  std::vector<Case> cases = {
      {"policy verdicts without supervisor usage",
       RunTrace().usage(RuntimeRole::Student, 1, 1).verdict(RuntimeVerdict::Continue, std::nullopt, "policy"),
       "exact", "not_applicable", "not_applicable", true},
      {"one model verdict without supervisor usage",
       RunTrace().usage(RuntimeRole::Student, 1, 1).verdict(RuntimeVerdict::Continue, std::nullopt, "policy")
           .verdict(RuntimeVerdict::Continue),
       "exact", "missing", "not_applicable", false},
      {"teacher usage without a continuation",
       RunTrace().usage(RuntimeRole::Student, 1, 1).usage(RuntimeRole::Teacher, 1, 1)
           .verdict(RuntimeVerdict::Stop, std::nullopt, "human"),
       "exact", "not_applicable", "exact", true},
      {"one estimated student usage",
       RunTrace().usage(RuntimeRole::Student, 1, 1).usage(RuntimeRole::Student, 1, 1, "estimated")
           .usage(RuntimeRole::Student, 1, 1).verdict(RuntimeVerdict::Continue, std::nullopt, "policy"),
       "incomplete", "not_applicable", "not_applicable", false},
      {"a take-over without teacher usage or any student usage",
       RunTrace().take_over("m").usage(RuntimeRole::Supervisor, 1, 1, "provider", false),
       "missing", "incomplete", "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto usage = se::run_usage(c.run.trace());
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->student.attribution, c.student);
    EXPECT_EQ(usage->supervisor.attribution, c.supervisor);
    EXPECT_EQ(usage->teacher.attribution, c.teacher);
    EXPECT_EQ(usage->attribution_complete, c.complete);
    // The flag and the list state the same fact twice, so they are checked against each other in
    // every case.
    EXPECT_EQ(usage->attribution_complete, usage->incomplete_roles.empty());
  }
  // A trace without any verdict is not a supervised run and gives no usage at all, although the
  // student did report some.
  EXPECT_FALSE(se::run_usage(RunTrace().usage(RuntimeRole::Student, 1, 1).student("no verdict").trace()));
  auto roles = se::run_usage(RunTrace().take_over("m").trace());
  ASSERT_TRUE(roles);
  // The take-over brings a model verdict and a continuation but no usage, so all three roles are
  // named, and in this fixed order.
  EXPECT_EQ(roles->incomplete_roles, (std::vector<std::string>{"student", "supervisor", "teacher"}));
}

TEST(SupervisionExport, ModelVerdictWithoutSupervisorUsageIsExcludedButStillExported) {
  RunTrace run;
  // The fixture's nudge has the source "model" by default, which makes the absent supervisor usage
  // a gap and not merely inapplicable.
  run.user("q").usage(RuntimeRole::Student, 4, 4).student("s").nudge("m").student("t");
  auto packet = se::build_export_packet(evidence_of({run}), false);
  ASSERT_TRUE(packet) << packet.error();
  ASSERT_EQ(packet->correction_pairs.size(), 1u);
  EXPECT_EQ(packet->correction_pairs[0].run_usage.supervisor.attribution, "missing");
  // Exclusion concerns the totals only. The student did report 4 and 4 tokens, yet the sums below
  // stay at zero events because the run is left out as a whole, for every role.
  EXPECT_EQ(packet->metrics.usage.excluded_run_count, 1u);
  EXPECT_EQ(packet->metrics.usage.eligible_run_count, 0u);
  EXPECT_EQ(packet->metrics.usage.student.event_count, 0u);
  EXPECT_EQ(packet->metrics.usage.student.attribution, "not_applicable");
}

// Two places add counters: run_usage sums the events of one run, and add_usage merges one set of
// totals into another. Both have to stop at the maximum and not wrap.
TEST(SupervisionExport, CountersSaturateAtTheirMaxima) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
  RunTrace run;
  // The sum passes the maximum by 4, so plain unsigned addition would wrap round and report 3
  // input tokens.
  run.usage(RuntimeRole::Student, u64max - 1, 0).usage(RuntimeRole::Student, 5, 0);
  run.verdict(RuntimeVerdict::Continue, std::nullopt, "policy");
  auto usage = se::run_usage(run.trace());
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->student.input_tokens, u64max);
  EXPECT_EQ(usage->student.event_count, 2u);

  // The target starts with two counters already at their maxima, one of 32 and one of 64 bits,
  // while total_tokens starts at zero and shows that ordinary addition still works.
  se::RoleUsageTotals target;
  target.event_count = u32max;
  target.output_tokens = u64max;
  target.models = {"b", "d"};
  se::RoleUsageTotals source;
  source.event_count = 3;
  source.output_tokens = 9;
  source.total_tokens = 9;
  source.models = {"a", "b"};
  source.attribution = "incomplete";
  se::add_usage(target, source);
  EXPECT_EQ(target.event_count, u32max);
  EXPECT_EQ(target.output_tokens, u64max);
  EXPECT_EQ(target.total_tokens, 9u);
  // The model lists are merged in sorted order without repeats: "b" is in both and appears once.
  EXPECT_EQ(target.models, (std::vector<std::string>{"a", "b", "d"}));
  // The source said "incomplete", so this shows that add_usage does not carry the source's
  // attribution over to the target.
  EXPECT_EQ(target.attribution, "exact");
}

// One item whose run has no trace is an error for the whole packet, not a pair silently left out.
// The filter is applied before the run is looked up, so the same evidence succeeds when only
// reviewed pairs are wanted, as this item has no judgment.
TEST(SupervisionExport, ItemWithoutItsRunsProjectionFailsTheWholeExport) {
  RunTrace run("run-x");
  run.user("q").take_over("m");
  auto evidence = evidence_of({run});
  evidence.traces.clear();  // the item stays, its run's journal is gone
  auto packet = se::build_export_packet(evidence, false);
  ASSERT_FALSE(packet);
  EXPECT_EQ(packet.error(), "missing canonical run usage projection for run-x");
  // Filtered out, the item needs no projection.
  EXPECT_TRUE(se::build_export_packet(evidence, true));
}

}  // namespace
}  // namespace tq
