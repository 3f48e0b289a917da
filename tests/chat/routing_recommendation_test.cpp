// The route recommendation: signals from fixture rows (decay, windows, deep tool rows), slot
// choice, the record's forms and the recorded decision.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/routing_recommendation.h"
#include "store/db.h"
#include "support/store_fixture.h"

namespace tq {
namespace {

using routing::route_telemetry_from_rows;
using routing::SlotInfo;

// Checks how a route recommendation is made, first the signals alone and then the whole answer.
// The RouteSignals tests hand in-memory rows, newest first, to route_telemetry_from_rows and
// compare the rates, windows and averages it derives. The RouteRecommendation tests run the
// command against the fixture's store, so chat runs recorded earlier shape the reason, and a
// persisting call leaves a decision that is read back newest first. Row builders such as this one
// set only the fields a case varies and leave the others at their defaults.
db::ChatRunRow run(std::string route, std::string status = "ok", std::uint64_t tool_calls = 0) {
  db::ChatRunRow row;
  row.route = std::move(route);
  row.status = std::move(status);
  row.tool_calls = tool_calls;
  return row;
}

// Each step back in age multiplies a row's weight by 0.9, and the rate is the failed weight over
// the total weight. Five rows weigh 1 + 0.9 + 0.81 + 0.729 + 0.6561 = 4.0951, and a sixth adds
// 0.59049 to make 4.68559. Two failures among the newest rows give 1.9 / 4.0951, about 0.46, and
// count as unhealthy; the same two as the oldest of six give about 0.27 and do not. A tool_limit
// row counts as a failure.
TEST(RouteSignals, DecayedErrorRateNeedsMoreThanFourLocalRows) {
  struct Case {
    std::vector<std::string> statuses;  // local rows, newest first
    double rate;
    bool unhealthy;
  } cases[] = {
      {{"error", "ok", "ok", "ok", "ok"}, 1 / 4.0951, false},
      {{"error", "error", "error", "error"}, 1.0, false},
      {{"error", "error", "ok", "ok", "ok"}, 1.9 / 4.0951, true},
      {{"ok", "ok", "ok", "ok", "error", "error"}, (0.6561 + 0.59049) / 4.68559, false},
      {{"tool_limit", "ok", "ok", "ok", "ok", "ok"}, 1 / 4.68559, false},
  };
  for (const auto& c : cases) {
    std::vector<db::ChatRunRow> rows;
    rows.push_back(run("gateway", "error"));  // other routes take no part
    for (const auto& s : c.statuses) rows.push_back(run("local", s));
    SCOPED_TRACE(rows.size());
    auto t = route_telemetry_from_rows(rows, std::nullopt, {});
    ASSERT_TRUE(t.local_error_rate);
    EXPECT_NEAR(*t.local_error_rate, c.rate, 1e-12);
    EXPECT_EQ(t.local_rows, c.statuses.size());
    // Four failures in a row give a rate of 1.0 and still leave the flag false, because the flag
    // needs a fifth local row as well as a high rate.
    EXPECT_EQ(t.local_unhealthy, c.unhealthy);
  }
  // Without local rows the rate is absent rather than zero, so no evidence can't be mistaken for a
  // clean record.
  auto none = route_telemetry_from_rows({run("gateway", "error")}, std::nullopt, {});
  EXPECT_FALSE(none.local_error_rate);
  EXPECT_FALSE(none.local_unhealthy);
}

TEST(RouteSignals, DeepToolRows) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::string>> rows;  // tool calls, status
    std::uint64_t deep;
    bool high;
  } cases[] = {
      {{{3, "ok"}, {3, "ok"}}, 2, true},
      {{{9, "ok"}, {9, "ok"}}, 2, true},
      {{{2, "ok"}, {3, "ok"}, {2, "ok"}}, 1, false},
      {{{2, "ok"}, {3, "ok"}, {3, "ok"}}, 2, true},
      {{{2, "ok"}, {2, "ok"}, {4, "ok"}}, 1, true},  // mean 2.67
      {{{2, "ok"}, {2, "ok"}, {3, "ok"}}, 1, false},
      {{{0, "tool_limit"}, {1, "tool_limit"}}, 2, true},
      {{{3, "ok"}}, 1, false},
  };
  for (const auto& c : cases) {
    std::vector<db::ChatRunRow> rows;
    for (const auto& [calls, status] : c.rows) rows.push_back(run("local", status, calls));
    SCOPED_TRACE(rows.size());
    auto t = route_telemetry_from_rows(rows, std::nullopt, {});
    EXPECT_EQ(t.local_tool_depth_rows, c.deep);
    EXPECT_EQ(t.tool_depth_high, c.high);
  }
}

// Tool use is read from the session's rows whenever a session is given, while local_rows still
// counts the recent ones. The two recent rows of nine calls would make the depth high, so any leak
// from the wrong window shows.
TEST(RouteSignals, SessionWindowReplacesRecentRowsForToolUse) {
  std::vector<db::ChatRunRow> recent = {run("local", "ok", 9), run("local", "ok", 9)};
  // An empty session differs from no session: it still replaces the recent rows, leaving no tool
  // rows and no average.
  auto empty_session = route_telemetry_from_rows(recent, std::vector<db::ChatRunRow>{}, {});
  EXPECT_EQ(empty_session.local_tool_rows, 0u);
  EXPECT_FALSE(empty_session.avg_local_tool_calls);
  EXPECT_FALSE(empty_session.tool_depth_high);
  EXPECT_EQ(empty_session.local_rows, 2u);

  auto compacted = [](std::optional<std::string> reason, std::string route = "gateway") {
    auto row = run(std::move(route));
    row.compacted = true;
    row.compaction_reason = std::move(reason);
    return row;
  };
  // Only the newest compacted row names the reason, even when it has none.
  std::vector<db::ChatRunRow> session = {run("local", "ok", 1), compacted(std::nullopt),
                                         compacted("older_reason", "local")};
  // Tool figures take the session's local rows only, here one call and none, so the average is
  // 0.5. Compaction counts rows of every route, so the gateway row is included and the total is
  // two.
  auto t = route_telemetry_from_rows(recent, session, {});
  EXPECT_EQ(t.local_tool_rows, 2u);
  EXPECT_EQ(t.avg_local_tool_calls, 0.5);
  EXPECT_EQ(t.session_compacted_rows, 2u);
  EXPECT_TRUE(t.session_compaction);
  EXPECT_FALSE(t.session_last_compaction_reason);

  // With the newer, reasonless compacted row gone, the older one becomes the newest and its reason
  // shows.
  session.erase(session.begin() + 1);
  EXPECT_EQ(route_telemetry_from_rows(recent, session, {}).session_last_compaction_reason,
            "older_reason");
}

TEST(RouteSignals, AveragesAndBenchmarkScores) {
  auto row = [](std::optional<std::uint64_t> elapsed, bool sidekick) {
    auto r = run("local");
    r.elapsed_ms = elapsed;
    r.sidekick_spawned = sidekick;
    return r;
  };
  // Each average divides by the rows that carry a value. The local mean is (100 + 300) / 2 = 200,
  // and the sidekick mean is 100 from one row, although two rows spawned a sidekick.
  std::vector<db::ChatRunRow> recent = {row(100, true), row(std::nullopt, true), row(300, false)};
  recent[0].compacted = true;
  auto bench = [](std::string mode, std::optional<double> score) {
    db::FusionBenchmarkRow b;
    b.mode = std::move(mode);
    b.score = score;
    return b;
  };
  // Only sidekick-parallel rows with a score count: 0.5 and 1.0 make two rows and a mean of 0.75.
  // The unscored row must not act as a zero, which would pull the mean down to 0.5.
  auto t = route_telemetry_from_rows(
      recent, std::nullopt,
      {bench("sidekick-parallel", 0.5), bench("sidekick-parallel", std::nullopt),
       bench("single", 1.0), bench("sidekick-parallel", 1.0)});
  EXPECT_EQ(t.avg_local_elapsed_ms, 200.0);
  EXPECT_EQ(t.avg_sidekick_elapsed_ms, 100.0);
  EXPECT_EQ(t.sidekick_rows, 2u);
  EXPECT_EQ(t.compacted_rows, 1u);
  EXPECT_EQ(t.sidekick_benchmark_rows, 2u);
  EXPECT_EQ(t.sidekick_benchmark_score, 0.75);
}

// Runs the recommendation against a store opened by the fixture, so that the rows it reads and the
// decision it writes go through the database.
class RouteRecommendation : public testing::StoreTest {
 protected:
  // Records one run under a fixed run id; repeated calls still add separate rows, which the
  // six-failure test depends on. The ASSERT returns from this helper alone, so after a failed
  // write the calling test carries on with the failure noted.
  void add_run(const std::string& session, const std::string& route, const std::string& status,
               bool compacted = false) {
    db::ChatRunInput in;
    in.run_id = "r";
    in.runtime_backend = "vesk";
    in.session_id = session;
    in.route = route;
    in.model = "m";
    in.status = status;
    in.compacted = compacted;
    ASSERT_TRUE(db_->record_chat_run(in));
  }
  // Persists by default, so a test that counts or reads decisions must pass false for calls it
  // doesn't want stored.
  FusionRouteRecommendation recommend(const std::vector<SlotInfo>& slots, bool gateway,
                                      FusionRouteRecommendationRequest req, bool persist = true) {
    return commands::fusion_route_recommendation_from(slots, gateway, db_.get(), req, persist);
  }
};

// A known active slot wins even when it is stopped: its model is named but local_ready stays
// false. An unknown id such as 9, or no id, falls back to the running slot that has a model name.
// Slot 3 runs without a name, so choosing it gives a ready local route and no main model.
TEST_F(RouteRecommendation, ChoosesTheMainSlot) {
  const std::vector<SlotInfo> slots = {{1, "stopped-model", "stopped", 4.0f},
                                       {2, "warm-a", "running", 7.4f},
                                       {3, std::nullopt, "running", 2.0f}};
  struct Case {
    std::optional<std::uint32_t> active;
    std::vector<SlotInfo> slots;
    bool local_ready;
    std::optional<std::string> main_model;
  } cases[] = {
      {std::nullopt, {}, false, std::nullopt},
      {1, slots, false, "stopped-model"},
      {9, slots, true, "warm-a"},
      {3, slots, true, std::nullopt},
      {std::nullopt, slots, true, "warm-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active.value_or(0));
    auto rec = recommend(c.slots, false, {"hello", std::nullopt, c.active, std::nullopt}, false);
    EXPECT_EQ(rec.local_ready, c.local_ready);
    EXPECT_EQ(rec.main_model, c.main_model);
    EXPECT_FALSE(rec.gateway_ready);
    EXPECT_FALSE(rec.gateway_model);
  }
  // With neither route ready the answer still names a route, local, and leaves the cause to the
  // reason.
  auto none = recommend({}, false, {"  ", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(none.route, "local");
  EXPECT_EQ(none.reason, "no_ready_route");
  EXPECT_FALSE(none.escalate_gateway);
  EXPECT_EQ(none.policy_class, "local_default");
}

// The struct writes its fields in declared order while the keys inside signals are sorted, so the
// text is compared by its exact start and end. The upper-case word in the prompt also shows that
// matching ignores case.
TEST_F(RouteRecommendation, WritesDeclaredOrderWithSortedSignals) {
  auto rec = recommend({{2, "warm-a", "running", 7.4f}}, true,
                       {"Decide the ARCHITECTURE", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(rec.route, "gateway");
  EXPECT_EQ(rec.reason, "complex_or_frontier_task");
  EXPECT_EQ(rec.policy_class, "frontier_gateway");
  EXPECT_EQ(rec.gateway_model, "glm-5.2");
  const std::string text = json::write(rec);
  EXPECT_TRUE(text.starts_with(
      R"({"schema_version":"tarnquiver.fusion_route_recommendation.v1","route":"gateway",)"
      R"("use_sidekick":false,"escalate_gateway":true,"upgrade_sidekick":false,)"
      R"("reason":"complex_or_frontier_task","policy_class":"frontier_gateway",)"
      R"("signals":{"compaction_boundary":false,"complex":true,"gateway_ready":true,)"
      R"("high_escalation":false,"judgment":true,"local_ready":true,)"))
      << text;
  // With no recorded runs, counts are 0 while averages and rates are null, so a reader can tell an
  // empty history from a measured zero.
  EXPECT_NE(text.find(R"("route_metrics":{"avg_local_elapsed_ms":null,"avg_local_tool_calls":null,)"
                      R"("avg_sidekick_elapsed_ms":null,"compacted_rows":0,"local_error_rate":null,)"
                      R"("local_rows":0,)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(
      R"("main_model":"warm-a","sidekick_model":null,"gateway_model":"glm-5.2",)"
      R"("local_ready":true,"sidekick_ready":false,"gateway_ready":true})"))
      << text;
  // The value form (HTTP and MCP) sorts every key.
  EXPECT_EQ(json::to_value(rec).begin().key(), "escalate_gateway");
}

// The prompt and the ready local slot play no part in the reason here: a compacted run in the
// request's session sends the turn to the gateway and lends its own reason text.
TEST_F(RouteRecommendation, SessionCompactionEscalatesWithItsReason) {
  add_run("s1", "local", "ok");
  {
    // Written out by hand because add_run has no parameter for the compaction reason.
    db::ChatRunInput in;
    in.run_id = "r2";
    in.session_id = "s1";
    in.route = "local";
    in.model = "m";
    in.status = "ok";
    in.compacted = true;
    in.compaction_reason = "runtime_compaction_boundary";
    ASSERT_TRUE(db_->record_chat_run(in));
  }
  auto rec = recommend({{1, "m", "running", 1.0f}}, true,
                       {"what should we plan", "local", std::nullopt, "s1"});
  EXPECT_EQ(rec.reason, "runtime_compaction_boundary");
  EXPECT_EQ(rec.policy_class, "compaction_gateway");
  EXPECT_EQ(rec.signals["compaction_boundary"], true);
  EXPECT_EQ(rec.signals["session_compaction_boundary"], true);
  // Both rows belong to s1, but only the second was compacted.
  EXPECT_EQ(rec.signals["route_metrics"]["session_compacted_rows"], 1);
  EXPECT_EQ(rec.signals["route_metrics"]["session_last_compaction_reason"],
            "runtime_compaction_boundary");
}

TEST_F(RouteRecommendation, LongPromptBoundaryIsStrictlyAbove16000Bytes) {
  for (std::size_t n : {16000u, 16001u}) {
    // The prefix "plan " takes five bytes, so the prompt is exactly n bytes long. The blanks added
    // around it would bring 16000 up to 16003, so the lower case holds only if the prompt is
    // trimmed before it is measured.
    std::string prompt = "plan " + std::string(n - 5, 'x');
    auto rec = recommend({}, true, {"  " + prompt + "\n", std::nullopt, std::nullopt, std::nullopt}, false);
    SCOPED_TRACE(n);
    EXPECT_EQ(rec.reason, n > 16000 ? "long_prompt_compaction_gateway" : "local_unavailable");
  }
}

// The cut falls on a character boundary: a character stays only if its last byte is within the
// first 240. After 237 letters a three-byte dash ends on byte 240 and is kept; after 238 it would
// end on 241 and is dropped whole. The dots are added on top of the 240 bytes, and only when
// something was cut.
TEST_F(RouteRecommendation, RecordedExcerptKeepsTwoHundredFortyBytesAndCutsTheNext) {
  const std::string dash = "\xE2\x80\x94";  // three bytes
  struct Case {
    std::string prompt;
    std::string excerpt;
  } cases[] = {
      {std::string(240, 'a'), std::string(240, 'a')},
      {std::string(241, 'a'), std::string(240, 'a') + "..."},
      {std::string(237, 'a') + dash, std::string(237, 'a') + dash},  // the character ends on byte 240
      {std::string(237, 'a') + dash + "b", std::string(237, 'a') + dash + "..."},
      {std::string(238, 'a') + dash, std::string(238, 'a') + "..."},  // it would end on byte 241
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt.size());
    recommend({}, false, {" " + c.prompt + "\n", std::nullopt, std::nullopt, std::nullopt});
    // The limit of 1 returns the newest decision, which is the one just recorded, so the cases can
    // share one store.
    EXPECT_EQ(commands::fusion_route_decisions(*db_, 1)->front().prompt_excerpt, c.excerpt);
  }
}

TEST_F(RouteRecommendation, RecordsTheDecision) {
  // 239 ASCII bytes, then a 3-byte character straddling byte 240.
  const std::string long_prompt = std::string(239, 'a') + "\xE2\x80\x94" + " tail words";
  auto rec = recommend({{1, "m", "running", 7.4f}, {2, "n", "running", 2.0f}, {3, "o", "loading", 9.0f}},
                       false, {"  " + long_prompt + "  ", "local", std::nullopt, std::nullopt});
  // A prompt of blanks alone is still recorded, as an empty excerpt with zero tokens.
  recommend({}, false, {" \t ", std::nullopt, std::nullopt, std::nullopt});
  auto rows = *commands::fusion_route_decisions(*db_, std::nullopt);
  ASSERT_EQ(rows.size(), 2u);
  // Decisions come back newest first, so the later blank prompt is row 0.
  const auto& blank = rows[0];
  EXPECT_EQ(blank.prompt_excerpt, "");
  EXPECT_EQ(blank.prompt_tokens, 0u);
  EXPECT_FALSE(blank.local_mem_gb);
  EXPECT_FALSE(blank.current_route);

  const auto& first = rows[1];
  EXPECT_EQ(first.prompt_excerpt, std::string(239, 'a') + "...");
  // The token figure matches the blank-separated words: the long run with its dash, then "tail"
  // and "words".
  EXPECT_EQ(first.prompt_tokens, 3u);
  EXPECT_EQ(first.current_route, "local");
  EXPECT_EQ(first.recommended_route, rec.route);
  EXPECT_EQ(first.reason, rec.reason);
  EXPECT_EQ(first.policy_class, rec.policy_class);
  EXPECT_EQ(first.main_model, "m");
  ASSERT_TRUE(first.local_mem_gb);
  // Only running slots add up: 7.4 + 2.0, without the loading slot's 9.0. Widening 7.4f to double
  // gives about 7.4000001, far outside the tolerance of this check, so the sum must not carry that
  // float error.
  EXPECT_DOUBLE_EQ(*first.local_mem_gb, 9.4);
  EXPECT_EQ(first.signals, json::write(rec.signals));

  // A limit of 0 is raised to 1 rather than returning nothing.
  EXPECT_EQ(commands::fusion_route_decisions(*db_, 0)->size(), 1u);
}

TEST_F(RouteRecommendation, UnreadableRowsLeaveOnlyReadinessAndPrompt) {
  // Six rows pass the more-than-four rule, so the error rate is allowed to decide the first
  // recommendation.
  for (int i = 0; i < 6; ++i) add_run("s", "local", "error");
  auto with_rows = recommend({{1, "m", "running", 1.0f}}, true, {"hi", "local", std::nullopt, std::nullopt}, false);
  EXPECT_EQ(with_rows.reason, "local_error_rate_high");
  // With the table gone the run query fails. The recommendation must still answer, as if there
  // were no history, instead of passing the error on.
  exec("DROP TABLE chat_runs");
  auto without = recommend({{1, "m", "running", 1.0f}}, true, {"hi", "local", std::nullopt, std::nullopt});
  EXPECT_EQ(without.reason, "local_default");
  EXPECT_EQ(without.signals["route_metrics"]["local_rows"], 0);
  EXPECT_TRUE(without.signals["route_metrics"]["local_error_rate"].is_null());
}

}  // namespace
}  // namespace tq
