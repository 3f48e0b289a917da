// Routing telemetry: canonical rows and group order of the chat-route metrics, the sidekick
// metrics, and the feedback rules with their store effects.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/routing_telemetry.h"
#include "store/db.h"
#include "support/store_fixture.h"

namespace tq {
namespace {

using routing::chat_route_metrics_for_rows;

// Pins down the figures that routing telemetry reports and the rules for storing feedback. The
// metrics tests pass rows, newest first, to pure functions and check which rows count, how groups
// are ordered and what each mean divides by. The RoutingCommands tests go through the store and
// check clamped limits, refused values and what a repeated verdict does to an existing row. Rows
// built here count only while both version strings equal the version the metrics report, so a
// version change has to reach this helper as well.
db::ChatRunRow canonical(std::string backend, std::string route = "local",
                         std::string model = "m") {
  db::ChatRunRow row;
  row.run_id = "run";
  row.app_version = "0.3.44";
  row.runtime_version = "0.3.44";
  row.runtime_backend = std::move(backend);
  row.route = std::move(route);
  row.model = std::move(model);
  row.status = "ok";
  return row;
}

// Each row breaks one condition: app version, runtime version or run id. Failing a single one is
// enough to keep a row out of every counter and group.
TEST(ChatRouteMetrics, OnlyCanonicalRowsCount) {
  auto other_app = canonical("vesk");
  other_app.app_version = "0.3.43";
  auto other_runtime = canonical("vesk");
  other_runtime.runtime_version = "legacy";
  auto no_run_id = canonical("vesk");
  no_run_id.run_id.reset();
  auto m = chat_route_metrics_for_rows({other_app, other_runtime, no_run_id}, 250);
  EXPECT_EQ(m.observed_row_limit, 250u);
  EXPECT_EQ(m.canonical_runtime_rows, 0u);
  EXPECT_EQ(m.remaining_canonical_runtime_rows, 100u);
  EXPECT_EQ(m.vesk_runtime_rows, 0u);
  EXPECT_EQ(m.compatibility_fallback_rows, 0u);
  EXPECT_EQ(m.consecutive_vesk_rows, 0u);
  EXPECT_EQ(m.remaining_consecutive_vesk_rows, 100u);
  // With no rows to divide by, the share is absent rather than 0.
  EXPECT_FALSE(m.vesk_runtime_share);
  EXPECT_FALSE(m.compatibility_engine_delete_ready);
  EXPECT_TRUE(m.groups.empty());
  EXPECT_TRUE(json::write(m).starts_with(
      R"({"schema_version":"tarnquiver.chat_route_metrics.v1","app_version":"0.3.44",)"
      R"("runtime_version":"0.3.44","observed_row_limit":250,"required_canonical_runtime_rows":100,)"));
}

// The counters look at the newest hundred canonical rows at most. The compatibility engine counts
// as ready to delete only when that window is full and every row in it ran on vesk.
TEST(ChatRouteMetrics, VeskCountersOverTheNewestHundred) {
  // The streak starts at the newest row and stops at the first other backend, so it is 2 although
  // three of the four rows are vesk. That leaves 98 to reach a hundred.
  auto m = chat_route_metrics_for_rows(
      {canonical("vesk"), canonical("vesk"), canonical("other"), canonical("vesk")}, 4);
  EXPECT_EQ(m.consecutive_vesk_rows, 2u);
  EXPECT_EQ(m.vesk_runtime_rows, 3u);
  EXPECT_EQ(m.compatibility_fallback_rows, 1u);
  EXPECT_EQ(m.vesk_runtime_share, 0.75);
  EXPECT_EQ(m.remaining_consecutive_vesk_rows, 98u);

  struct Case {
    const char* name;
    std::vector<db::ChatRunRow> rows;
    bool ready;
    std::uint64_t consecutive;
  };
  // 130 rows overfill the window, so a streak reported as 100 shows that the cap is applied.
  std::vector<db::ChatRunRow> all_vesk(130, canonical("vesk"));
  std::vector<db::ChatRunRow> newest_other = all_vesk;
  // One foreign row in the newest place resets the streak to 0, even with 129 vesk rows behind it.
  newest_other[0].runtime_backend = "other";
  std::vector<db::ChatRunRow> other_past_100 = all_vesk;
  other_past_100[120].runtime_backend = "other";  // beyond the newest hundred
  std::vector<db::ChatRunRow> ninety_nine(99, canonical("vesk"));
  Case cases[] = {
      {"130 vesk", all_vesk, true, 100},
      {"newest other", newest_other, false, 0},
      {"other past the window", other_past_100, true, 100},
      {"99 rows", ninety_nine, false, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = chat_route_metrics_for_rows(c.rows, 500);
    EXPECT_EQ(got.canonical_runtime_rows, std::min<std::size_t>(c.rows.size(), 100));
    EXPECT_EQ(got.compatibility_engine_delete_ready, c.ready);
    EXPECT_EQ(got.consecutive_vesk_rows, c.consecutive);
    // The shortfall stops at zero for longer histories; only the 99-row case has one row to go.
    EXPECT_EQ(got.remaining_canonical_runtime_rows, c.rows.size() >= 100 ? 0u : 1u);
  }
}

// Groups are sorted by row count, largest first, and ties by route and then model. The rows are
// added in a different order, so insertion order can't pass by chance.
TEST(ChatRouteMetrics, GroupsLargestFirstThenRouteAndModel) {
  std::vector<db::ChatRunRow> rows;
  auto add = [&](int n, const std::string& route, const std::string& model) {
    for (int i = 0; i < n; ++i) rows.push_back(canonical("vesk", route, model));
  };
  add(5, "local", "b");
  add(7, "zeta", "a");
  add(5, "cloud", "z");
  add(5, "local", "a");
  // The first five rows are the local/b group, so these edits all land in the group that sorts
  // last.
  rows[0].status = "error";
  rows[0].elapsed_ms = 100;
  rows[1].elapsed_ms = 200;
  rows[0].tool_calls = 3;
  rows[0].local_mem_gb = 7.5;
  rows[0].sidekick_spawned = rows[0].gateway_used = rows[0].gateway_available = true;
  rows[1].gateway_avoided = rows[1].compacted = true;
  auto m = chat_route_metrics_for_rows(rows, 500);
  ASSERT_EQ(m.groups.size(), 4u);
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& g : m.groups) order.emplace_back(g.route, g.model);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"zeta", "a"}, {"cloud", "z"}, {"local", "a"}, {"local", "b"}}));
  const auto& lb = m.groups[3];
  EXPECT_EQ(lb.rows, 5u);
  EXPECT_EQ(lb.ok_rows, 4u);
  EXPECT_EQ(lb.error_rows, 1u);
  EXPECT_EQ(lb.sidekick_rows, 1u);
  EXPECT_EQ(lb.gateway_rows, 1u);
  EXPECT_EQ(lb.gateway_available_rows, 1u);
  EXPECT_EQ(lb.gateway_avoidance_rows, 1u);
  EXPECT_EQ(lb.compacted_rows, 1u);
  // Only the two rows with an elapsed time count: (100 + 200) / 2. Dividing by all five would give
  // 60.
  EXPECT_EQ(lb.avg_elapsed_ms, 150.0);
  // Tool calls are a plain count, not an optional, so rows without any count as zero: 3 / 5 = 0.6.
  // The memory mean below uses its single measured row.
  EXPECT_EQ(lb.avg_tool_calls, 0.6);
  EXPECT_EQ(lb.avg_local_mem_gb, 7.5);
  EXPECT_FALSE(lb.avg_prompt_tokens);
  const auto& zeta = m.groups[0];
  EXPECT_FALSE(zeta.avg_elapsed_ms);
  // Fixes the field order as well as the difference between null for a mean with no values and 0.0
  // for tool calls that really average zero.
  EXPECT_EQ(json::write(zeta),
            R"({"route":"zeta","model":"a","rows":7,"ok_rows":7,"error_rows":0,"sidekick_rows":0,)"
            R"("gateway_rows":0,"gateway_available_rows":0,"gateway_avoidance_rows":0,)"
            R"("compacted_rows":0,"avg_elapsed_ms":null,"avg_prompt_tokens":null,)"
            R"("avg_completion_tokens":null,"avg_tool_calls":0.0,"avg_local_mem_gb":null})");
}

// An absent accepted value means that nobody has judged the run yet, which is different from
// false.
db::SidekickRunRow sidekick(std::string mode, std::optional<bool> accepted, bool consumed,
                            std::optional<std::string> content) {
  db::SidekickRunRow r;
  r.mode = std::move(mode);
  r.accepted = accepted;
  r.consumed = consumed;
  r.content = std::move(content);
  return r;
}

TEST(SidekickMetrics, CountsRatesAndPendingHandoffs) {
  // Session figures come from the second argument alone, so one session row yields them even when
  // there are no runs, while the run averages and rates stay absent.
  auto none = routing::sidekick_metrics_for_rows({}, {{"k", "s", "m", 1, 4, true, "x", "t"}});
  EXPECT_EQ(none.rows, 0u);
  EXPECT_FALSE(none.avg_tool_calls);
  EXPECT_FALSE(none.avg_session_messages);
  EXPECT_FALSE(none.handoff_rate);
  EXPECT_FALSE(none.useful_rate);
  EXPECT_EQ(none.session_rows, 1u);
  EXPECT_EQ(none.memory_session_rows, 1u);
  EXPECT_EQ(none.avg_compacted_entries, 4.0);

  std::vector<db::SidekickRunRow> runs = {
      sidekick("parallel", true, false, "handoff"),  // pending hand-off
      sidekick("parallel", true, false, ""),         // empty content: not pending
      sidekick("parallel", false, true, "done"),
      sidekick("serial", true, false, std::nullopt),
      sidekick("serial", std::nullopt, false, "x"),  // pending hand-off, pending feedback
  };
  runs[0].escalated = true;
  runs[0].elapsed_ms = 10;
  runs[1].tool_calls = 5;
  runs[2].session_messages = 10;
  // A hand-off is pending when the run has non-empty content and wasn't consumed, judged or not.
  // Runs 0 and 4 qualify, which gives 2 / 5 = 0.4, and only run 0 of them is parallel.
  auto m = routing::sidekick_metrics_for_rows(runs, {});
  EXPECT_EQ(m.rows, 5u);
  EXPECT_EQ(m.parallel_rows, 3u);
  EXPECT_EQ(m.useful_rows, 3u);
  EXPECT_EQ(m.miss_rows, 1u);
  EXPECT_EQ(m.pending_feedback_rows, 1u);
  // Unjudged runs stay out of the divisor: three useful of four judged, not of five.
  EXPECT_EQ(m.useful_rate, 0.75);
  EXPECT_EQ(m.consumed_rows, 1u);
  EXPECT_EQ(m.parallel_pending_handoff_rows, 1u);
  EXPECT_EQ(m.pending_handoff_rate, 0.4);
  EXPECT_EQ(m.parallel_escalated_rows, 1u);
  // The same rule within parallel mode: two useful out of three judged.
  EXPECT_EQ(m.parallel_useful_rate, 2.0 / 3.0);
  EXPECT_EQ(m.avg_elapsed_ms, 10.0);
  // Tool calls and session messages are averaged over all five runs, 5 / 5 and 10 / 5, whereas
  // elapsed time uses only the one run that has it.
  EXPECT_EQ(m.avg_tool_calls, 1.0);
  EXPECT_EQ(m.avg_session_messages, 2.0);
  EXPECT_FALSE(m.avg_compacted_entries);
  EXPECT_EQ(m.session_rows, 0u);
}

using RoutingCommands = testing::StoreTest;

// The answer reports the limit after clamping to 1 through 500, with 250 when none is given, so a
// caller can see which window was really used.
TEST_F(RoutingCommands, MetricsLimitIsClampedAndReported) {
  struct Case {
    std::optional<std::uint32_t> limit;
    std::uint32_t want;
  } cases[] = {{std::nullopt, 250}, {0, 1}, {1000, 500}, {500, 500}, {7, 7}};
  for (const auto& c : cases) {
    auto m = commands::chat_route_metrics(*db_, c.limit);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->observed_row_limit, c.want);
  }
}

TEST_F(RoutingCommands, SidekickFeedbackSetsClearsAndRefusesOutOfRange) {
  // The insert leaves the verdict unset. It is the first row in a fresh table, hence id 1 below.
  exec("INSERT INTO sidekick_runs (session_id, mode, task, run_at) VALUES ('s', 'parallel', 't', 'now')");
  ASSERT_TRUE(commands::set_sidekick_run_feedback(*db_, 1, true));
  EXPECT_EQ((*commands::sidekick_metrics(*db_, std::nullopt)).useful_rows, 1u);
  // Passing no value clears the verdict, and the run goes back to pending instead of counting as a
  // miss.
  ASSERT_TRUE(commands::set_sidekick_run_feedback(*db_, 1, std::nullopt));
  EXPECT_EQ((*commands::sidekick_metrics(*db_, std::nullopt)).pending_feedback_rows, 1u);
  // An id within range that matches no run is a success that changes nothing; only ids the store
  // can't hold are errors.
  EXPECT_TRUE(commands::set_sidekick_run_feedback(*db_, 42, false));  // no such run

  // 2^64 - 1 would bind as -1 and 2^63 + 1 as another negative id; neither may touch a row.
  for (std::uint64_t id : {std::uint64_t{9223372036854775808u}, ~std::uint64_t{0}}) {
    // The first id is 2^63, one above the largest signed 64-bit integer, so the pair covers both
    // ends of the refused range.
    auto got = commands::set_sidekick_run_feedback(*db_, id, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), fmt::format("runId {} is out of range: the largest value the store "
                                       "keeps is 9223372036854775807",
                                       id));
  }
  // The largest permitted id passes the range check and, like 42 above, matches no run.
  EXPECT_TRUE(commands::set_sidekick_run_feedback(*db_, 9223372036854775807u, true));
}

// Leaves the run and marker unset, so a verdict built here stands alone until a test adds them.
SupervisorFeedbackRequest feedback(std::string stage, bool helpful,
                                   std::optional<std::string> correct = std::nullopt) {
  SupervisorFeedbackRequest f;
  f.session_id = "s1";
  f.stage = std::move(stage);
  f.helpful = helpful;
  f.correct_action = std::move(correct);
  return f;
}

// The checks run in a fixed order: stage, marker for a run, name of the correct action, then
// agreement with the verdict. The bogus stage with an empty marker breaks two rules and must
// report the stage.
TEST_F(RoutingCommands, FeedbackRulesInOrder) {
  // The run id is set but empty. Its presence alone makes the feedback run-attributed, while an
  // empty marker counts as missing.
  auto with_run = [](SupervisorFeedbackRequest f, std::optional<std::string> marker) {
    f.run_id = "";
    f.marker_id = std::move(marker);
    return f;
  };
  // Stage and action names differ in one place: the stage take_over corresponds to the action
  // interrupt, and neither name is accepted in the other's role. A helpful verdict may name only
  // the stage's own action, and an unhelpful one must name a different action. Leaving the action
  // out is accepted with either verdict.
  struct Case {
    SupervisorFeedbackRequest f;
    std::string want;  // empty: stored
  } cases[] = {
      {feedback("Stop", true), "unknown supervisor stage: Stop"},
      {feedback("interrupt", true), "unknown supervisor stage: interrupt"},
      {with_run(feedback("bogus", true), ""), "unknown supervisor stage: bogus"},
      {with_run(feedback("stop", true), ""), "run-attributed supervisor feedback requires marker_id"},
      {with_run(feedback("stop", true), std::nullopt), "run-attributed supervisor feedback requires marker_id"},
      {with_run(feedback("stop", true), "m1"), ""},
      {feedback("nudge", true, "take_over"), "unknown correct supervisor action: take_over"},
      {feedback("take_over", true, "interrupt"), ""},
      {feedback("take_over", true, "stop"), "correct_action stop is inconsistent with helpful=true for interrupt"},
      {feedback("take_over", false, "stop"), ""},
      {feedback("nudge", false, "nudge"), "correct_action nudge is inconsistent with helpful=false for nudge"},
      {feedback("nudge", false, "continue"), ""},
      {feedback("continue", false), ""},
  };
  // Counts the accepted cases, five in this table, so the final size also shows that refused
  // feedback left no row.
  std::size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f.stage + " " + c.f.correct_action.value_or("-"));
    auto got = commands::record_supervisor_feedback(*db_, c.f);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error();
      ++stored;
    } else {
      // Must stop the test here, because error() may be read only when the call failed.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
  EXPECT_EQ(commands::supervisor_feedback_for_session(*db_, "s1")->size(), stored);
  EXPECT_TRUE(commands::supervisor_feedback_for_session(*db_, "s2")->empty());
}

// A marker owns one row, and later feedback on it updates that row rather than adding another.
TEST_F(RoutingCommands, FeedbackPerMarkerFollowsItsLatestSession) {
  auto marked = [](std::string session, bool helpful, std::optional<std::string> correct) {
    auto f = feedback("stop", helpful, std::move(correct));
    f.session_id = std::move(session);
    f.marker_id = "m1";
    return f;
  };
  ASSERT_TRUE(commands::record_supervisor_feedback(*db_, marked("s1", false, "nudge")));
  // Repeating the same verdict without an action keeps the earlier correction, so a bare resend
  // loses nothing.
  ASSERT_TRUE(commands::record_supervisor_feedback(*db_, marked("s1", false, std::nullopt)));
  auto rows = *commands::supervisor_feedback_for_session(*db_, "s1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].correct_action, "nudge");
  // Turning the verdict to helpful drops the old correction. A kept "nudge" would contradict
  // helpful=true for a stop, a pairing the rules refuse on input.
  ASSERT_TRUE(commands::record_supervisor_feedback(*db_, marked("s1", true, std::nullopt)));
  EXPECT_FALSE((*commands::supervisor_feedback_for_session(*db_, "s1"))[0].correct_action);

  // Another session's verdict on the same marker moves the row over to that session.
  ASSERT_TRUE(commands::record_supervisor_feedback(*db_, marked("s2", false, "continue")));
  EXPECT_TRUE(commands::supervisor_feedback_for_session(*db_, "s1")->empty());
  rows = *commands::supervisor_feedback_for_session(*db_, "s2");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].helpful);
  // The action sent with the newer verdict replaces whatever the row held before.
  EXPECT_EQ(rows[0].correct_action, "continue");

  // Without a marker rows never collide.
  ASSERT_TRUE(commands::record_supervisor_feedback(*db_, feedback("stop", true)));
  ASSERT_TRUE(commands::record_supervisor_feedback(*db_, feedback("stop", true)));
  EXPECT_EQ(commands::supervisor_feedback_for_session(*db_, "s1")->size(), 2u);
}

// Unlike a run id, this value isn't refused above 2^63 - 1. A value such as 2^64 - 1 has all bits
// set, is held as -1 and must convert back to the same unsigned number.
TEST_F(RoutingCommands, InterventionAtKeepsAllSixtyFourBits) {
  // The store keeps the value's 64 bits in its signed integer and reads them back unchanged.
  for (std::uint64_t at : {std::uint64_t{9223372036854775808u}, ~std::uint64_t{0}}) {
    SCOPED_TRACE(at);
    auto f = feedback("stop", true);
    // Each value gets its own session; rows without a marker add up, so a shared one would hold
    // two rows on the second pass.
    f.session_id = "wide-" + std::to_string(at);
    f.intervention_at = at;
    ASSERT_TRUE(commands::record_supervisor_feedback(*db_, f));
    auto rows = *commands::supervisor_feedback_for_session(*db_, f.session_id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].intervention_at, at);
  }
}

}  // namespace
}  // namespace tq
