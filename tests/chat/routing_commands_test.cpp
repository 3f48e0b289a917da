// The routing commands answer through the dispatcher: replies in declared order and argument
// errors in the dispatcher's form.

#include <string>

#include <gtest/gtest.h>

#include "chat/benchmark_slot.h"
#include "store/db.h"
#include "support/shell_test_support.h"
#include "support/store_fixture.h"

namespace tq {
namespace {

// Runs the routing commands by name through the global dispatcher against the fixture's database
// and checks the exact JSON that comes back. The fixture registers the database and a
// benchmark-run slot as app state before a command is called, and each test sends its payloads
// through the one call helper. Some commands read what earlier ones in the same test wrote, so
// their order matters. A success is a pair of true and the reply text; a refusal is false and the
// error as a JSON string.
class RoutingDispatch : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    harness_.app->manage<Db>(db_);
    harness_.app->manage<agent_ops::BenchRuns>(std::make_shared<agent_ops::BenchRuns>());
  }
  // The payload must be valid JSON, because the parse result is dereferenced without a check.
  // Wrong arguments therefore have to be well-formed JSON of the wrong shape or type.
  std::pair<bool, std::string> call(std::string name, std::string payload) {
    return harness_.reply(harness_.call(std::move(name), *json::parse(payload)));
  }
  testing::Harness harness_{&dispatcher::global()};
};

TEST_F(RoutingDispatch, CommandsAnswer) {
  for (auto name : {"fusion_route_recommendation", "fusion_route_decisions", "chat_runs",
                    "chat_route_metrics", "sidekick_metrics", "sidekick_runs", "sidekick_events",
                    "sidekick_decisions", "sidekick_session_summaries", "set_sidekick_run_feedback",
                    "supervisor_feedback_for_session", "record_supervisor_feedback",
                    "rlm_demo_catalog", "rlm_plan", "run_rlm_live"}) {
    EXPECT_TRUE(dispatcher::global().has(name)) << name;
  }
  // Errors the dispatcher has collected are reported one by one without stopping the test, so a
  // single run shows them all.
  for (const auto& e : dispatcher::global().errors()) ADD_FAILURE() << e;

  auto rec = call("fusion_route_recommendation", R"({"request":{"prompt":"check status"}})");
  ASSERT_TRUE(rec.first) << rec.second;
  EXPECT_TRUE(rec.second.starts_with(
      R"({"schema_version":"tarnquiver.fusion_route_recommendation.v1","route":"local",)"))
      << rec.second;
  // Reads back the decision that the recommendation above left behind; without that call there
  // would be no "check status" excerpt to find.
  auto decisions = call("fusion_route_decisions", R"({"limit":5})");
  ASSERT_TRUE(decisions.first) << decisions.second;
  EXPECT_NE(decisions.second.find(R"("prompt_excerpt":"check status")"), std::string::npos);

  // A limit of 0 is raised to 1 instead of giving an empty window, and the reply shows the limit
  // in effect.
  auto metrics = call("chat_route_metrics", R"({"limit":0})");
  ASSERT_TRUE(metrics.first);
  EXPECT_NE(metrics.second.find(R"("observed_row_limit":1,)"), std::string::npos);

  // The request may also be given as an array, with the fields by position and null for the
  // optional ones. The object form below fails for its value, not its shape: task ids are matched
  // with case, so "Fermi" is not "fermi".
  auto plan = call("rlm_plan", R"({"request":["fermi",null,null,null,null]})");
  ASSERT_TRUE(plan.first) << plan.second;
  EXPECT_TRUE(plan.second.starts_with(R"({"schema_version":"tarnquiver.rlm_plan.v1")"));
  EXPECT_EQ(call("rlm_plan", R"({"request":{"task_id":"Fermi"}})"),
            std::make_pair(false, testing::json_string("unknown RLM demo task: Fermi")));

  EXPECT_EQ(call("record_supervisor_feedback",
                 R"({"feedback":{"sessionId":"s","stage":"stop","helpful":true}})"),
            std::make_pair(true, std::string("null")));
  auto listed = call("supervisor_feedback_for_session", R"({"sessionId":"s"})");
  EXPECT_NE(listed.second.find(R"("stage":"stop")"), std::string::npos);
  // Nothing in this test creates run 3, yet the command answers null as it does on success, so the
  // reply does not tell whether a run was found.
  EXPECT_EQ(call("set_sidekick_run_feedback", R"({"runId":3,"accepted":null})"),
            std::make_pair(true, std::string("null")));
}

TEST_F(RoutingDispatch, ArgumentErrors) {
  // Each message names the argument and the command first, then the cause. In the array case
  // "stage" has a value at position 5, but the array is refused for its length, 5 against 8
  // fields. The value -1 fails as a u32 and 1.5 as a u64; neither is rounded or wrapped.
  struct Case {
    const char* name;
    const char* payload;
    const char* want;
  } cases[] = {
      {"record_supervisor_feedback", R"({"feedback":{"sessionId":"s","helpful":true}})",
       "invalid args `feedback` for command `record_supervisor_feedback`: missing field `stage`"},
      {"record_supervisor_feedback", R"({"feedback":["s",null,null,null,"stop"]})",
       "invalid args `feedback` for command `record_supervisor_feedback`: invalid length 5, "
       "expected struct SupervisorFeedbackRequest with 8 elements"},
      {"fusion_route_recommendation", R"({"request":{"prompt":"x","active_slot_id":-1}})",
       "invalid args `request` for command `fusion_route_recommendation`: invalid value: "
       "integer `-1`, expected u32"},
      {"fusion_route_recommendation", R"({"request":"x"})",
       "invalid args `request` for command `fusion_route_recommendation`: invalid type: string "
       "\"x\", expected struct FusionRouteRecommendationRequest"},
      {"set_sidekick_run_feedback", R"({"runId":1.5})",
       "invalid args `runId` for command `set_sidekick_run_feedback`: invalid type: floating "
       "point `1.5`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = call(c.name, c.payload);
    EXPECT_FALSE(got.first);
    EXPECT_EQ(got.second, testing::json_string(c.want));
  }
}

}  // namespace
}  // namespace tq
