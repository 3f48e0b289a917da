// The routing telemetry routes over the real router: limits, the shared metrics handler, the
// recommendation's sorted answer and its recorded decision, and the frame's refusals.

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "server/api_server.h"

namespace tq {
namespace {

using testing::ApiServer;

// Drives the routing endpoints through a running server, so parsing, method checks and the token
// check are covered along with the handlers. Each test starts its own ApiServer, which lets the
// decision count in the second test begin at zero. The metrics cases compare two paths for the
// same data, the recommendation is posted and then read back through the decisions list, and the
// last test sends a request that must be refused.
TEST(RoutingRoutes, MetricsLimitsAndBothPathsAnswerAlike) {
  ApiServer server;
  struct Case {
    const char* query;
    int observed;
  };
  // A missing limit means 250, and given limits are held between 1 and 500, so 0 becomes 1 and
  // 1000 becomes 500.
  for (const Case c : {Case{"", 250}, Case{"?limit=0", 1}, Case{"?limit=1000", 500}, Case{"?limit=7", 7}}) {
    auto v1 = server.get(std::string("/v1/metrics/chat-routes") + c.query);
    auto api = server.get(std::string("/api/chat/route-metrics") + c.query);
    auto doc = server.json_of(v1);
    EXPECT_EQ(doc["observed_row_limit"], c.observed) << c.query;
    EXPECT_EQ(v1.body, api.body) << c.query;
  }
  // A limit that isn't a number is refused, not replaced by the default.
  EXPECT_EQ(server.get("/v1/metrics/chat-routes?limit=x").status, 400);
  for (const char* path : {"/api/chat/runs", "/api/sidekick/metrics", "/api/sidekick/sessions",
                           "/api/fusion/route-decisions"}) {
    EXPECT_EQ(server.get(path).status, 200) << path;
    EXPECT_EQ(server.post(path, json::Value::object()).status, 405) << path;
  }
}

TEST(RoutingRoutes, RecommendationAnswersSortedAndRecordsOneDecision) {
  ApiServer server;
  // This refused request must leave no decision behind; the count of one further down covers that
  // too.
  auto missing = server.post("/api/fusion/route-recommendation", json::Value::object());
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `prompt`"), std::string::npos) << missing.body;
  EXPECT_EQ(server.get("/api/fusion/route-recommendation").status, 405);

  json::Value body = json::Value::object();
  body["prompt"] = "summarise this paragraph";
  auto answer = server.post("/api/fusion/route-recommendation", body);
  auto doc = server.json_of(answer);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(answer.body.rfind("{\"escalate_gateway\":", 0), 0u) << answer.body;
  // A failed find returns npos, which is larger than any body size, so this asserts that the key
  // is present.
  EXPECT_LT(answer.body.find("\"use_sidekick\""), answer.body.size());
  // In declared order upgrade_sidekick comes before signals; finding them the other way round
  // shows the keys were sorted.
  EXPECT_LT(answer.body.find("\"signals\""), answer.body.find("\"upgrade_sidekick\""));

  auto decisions = server.json_of(server.get("/api/fusion/route-decisions"));
  ASSERT_TRUE(decisions.is_array());
  ASSERT_EQ(decisions.size(), 1u);
  // The stored signals text, not an object.
  EXPECT_TRUE(decisions[0]["signals"].is_string());
  EXPECT_EQ(decisions[0]["recommended_route"], doc["route"]);
}

TEST(RoutingRoutes, RefusedWithoutTheToken) {
  ApiServer server;
  // The same path answers 200 through server.get in the first test; sent with false here, it must
  // give 401.
  auto answer = server.send(http_client::Request::get(server.url("/api/chat/runs")), false);
  EXPECT_EQ(answer.status, 401);
}

}  // namespace
}  // namespace tq
