// The capability document against the router's own table, the agent card and A2A bytes, and
// the "server-focus" event.

#include <gtest/gtest.h>

#include <set>

#include "server/api_agent.h"
#include "server/api_server.h"

namespace tq::server {
namespace {

using http_client::Request;
using tq::testing::ApiServer;

// "/v1/downloads/:id/cancel" and "/v1/downloads/{download_id}/cancel" both become
// "/v1/downloads/{}/cancel": the two tables name parameters differently.
std::string shape(std::string_view path) {
  std::string out;
  // Here i stands on the slash that opens the current segment, so the slash is part of seg. This
  // relies on paths that begin with a slash.
  std::size_t i = 0;
  while (i < path.size()) {
    // Searching from i + 1 steps over the current slash. Searching from i would find that slash
    // again and the loop would never advance.
    std::size_t next = path.find('/', i + 1);
    std::string_view seg = path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    // seg[0] is the slash, so a parameter shows in seg[1]. The size check keeps that index in
    // range for a trailing slash: "/:id" becomes "/{}" and "/" stays as it is.
    bool param = seg.size() > 1 && (seg[1] == ':' || seg[1] == '{');
    out += param ? std::string("/{}") : std::string(seg);
    if (next == std::string_view::npos) break;
    i = next;
  }
  return out;
}

// Compares the two tables in both directions, so a route missing from the document fails just as
// an endpoint without a route does.
TEST(Capabilities, EndpointsAreExactlyTheRoutersV1Paths) {
  std::set<std::string> routed;
  for (const RouteSpec& spec : route_table()) {
    // The document is not expected to list its own path, so that route is left out. Routes that
    // differ only in method fall together in the set.
    if (spec.path.starts_with("/v1/") && spec.path != "/v1/capabilities") routed.insert(shape(spec.path));
  }
  std::set<std::string> listed;
  // Held in a named value so that it outlives the loop walking over its endpoints.
  const json::Value doc = agent_capabilities_value();
  for (const auto& [key, path] : doc["endpoints"].items()) {
    // Two keys with the same path would vanish in the set and the comparison below would still
    // pass, so repeats are caught at insertion.
    EXPECT_TRUE(listed.insert(shape(path.get<std::string>())).second) << key << " repeats a path";
  }
  EXPECT_EQ(listed, routed);
  // Adding or removing a /v1 endpoint means changing this number as well as both tables.
  EXPECT_EQ(doc["endpoints"].size(), 29u);
}

// Pins the bytes at the start, at the seam between endpoints and features, and at the end, so that
// key order and versions cannot drift unnoticed. A new feature has to be true and raises the count
// of 14.
TEST(Capabilities, ServedAsOneFixedDocument) {
  ApiServer server;
  auto first = server.get("/v1/capabilities");
  auto again = server.get("/v1/capabilities");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.get("content-type"), "application/json");
  EXPECT_EQ(first.body, again.body);
  EXPECT_TRUE(first.body.starts_with(R"({"api_version":"2.4.0","endpoints":{"cancel_run":"/v1/runs/{run_id}/cancel",)"))
      << first.body;
  EXPECT_NE(first.body.find(R"("training_target_backlog":"/v1/training/workloads/{artifact_root_b64}/backlog"},)"
                            R"("event_schema":"tarnquiver-conversation-runtime-event-v1","features":{)"),
            std::string::npos);
  EXPECT_TRUE(first.body.ends_with(
      R"("training_harness":true},"runtime":{"id":"tarnquiver-conversation-runtime","required_version":"0.3.44"},)"
      R"("schema_version":"tarnquiver.desktop_api.v2"})"))
      << first.body;
  auto doc = server.json_of(first);
  EXPECT_EQ(doc["features"].size(), 14u);
  for (const auto& [name, on] : doc["features"].items()) EXPECT_EQ(on, true) << name;

  // Passing false keeps the helper from adding the token, so the request must be refused.
  auto refused = server.send(Request::get(server.url("/v1/capabilities")), false);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "unauthorized");
}

TEST(AgentCard, ConstantBytesBehindTheToken) {
  ApiServer server;
  const std::string want =
      R"({"capabilities":{"streaming":false,"tools":true},"defaultInputModes":["text"],)"
      R"("defaultOutputModes":["text"],"description":"Local Tarnquiver control plane: models, routes, traces, and runtime.",)"
      R"("name":"tarnquiver-desktop","skills":[],"url":"/a2a","version":"0.3.44"})";
  // Two rounds, so that a value changing from one request to the next would show.
  for (int i = 0; i < 2; ++i) {
    auto card = server.get("/.well-known/agent.json");
    EXPECT_EQ(card.status, 200);
    EXPECT_EQ(card.headers.get("content-type"), "application/json");
    EXPECT_EQ(card.body, want);
  }
  auto refused = server.send(Request::get(server.url("/.well-known/agent.json")), false);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "unauthorized");
  // This request has the token, so it gets as far as the method check: the path exists but does
  // not take POST.
  EXPECT_EQ(server.post("/.well-known/agent.json", json::Value::object()).status, 405);
}

// The reply repeats the request's id as JSON of any type, nested objects included. A body without
// an id, or one that is not an object at all, is still acknowledged, with a null id.
TEST(A2a, AcknowledgesWithTheRequestIdAndATimedTaskId) {
  ApiServer server;
  struct Case {
    std::string body;
    std::string id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tasks/send","params":{}})", "7"},
      {R"({"id":"abc"})", R"("abc")"},
      {R"({"id":{"n":[1,2]}})", R"({"n":[1,2]})"},
      {R"({"id":null})", "null"},
      {R"({"method":"x"})", "null"},
      {R"([1,2])", "null"},
      {R"(42)", "null"},
  };
  // Carried across the requests to show that the times in the task ids do not run backwards.
  std::int64_t last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The body is sent as written instead of being built from a JSON value, which also allows the
    // malformed body further down.
    auto response = server.send(Request::get(server.url("/a2a")).with_method("POST").text_body(c.body, "application/json"));
    ASSERT_EQ(response.status, 200) << response.body;
    const std::string prefix = R"({"id":)" + c.id + R"(,"jsonrpc":"2.0","result":{"id":"task-)";
    ASSERT_TRUE(response.body.starts_with(prefix)) << response.body;
    const std::string rest = response.body.substr(prefix.size());
    ASSERT_TRUE(rest.ends_with(R"(","state":"submitted"}})")) << rest;
    // What is left starts with the digits, and stoll stops at the first character that is not one:
    // 1234","state" gives 1234.
    std::int64_t millis = std::stoll(rest);
    // Equal times are allowed, since two requests can fall within the same millisecond.
    EXPECT_GE(millis, last);
    last = millis;
  }
  auto broken = server.send(Request::get(server.url("/a2a")).with_method("POST").text_body("{oops", "application/json"));
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with("Failed to parse the request body as JSON: ")) << broken.body;
}

// The event carries the same four keys in sorted order whatever the request held. Absent fields
// become null, an empty string stays an empty string, and unknown fields such as "extra" are
// dropped.
TEST(UiFocus, BroadcastsTheFourValuesAsData) {
  ApiServer server;
  struct Case {
    std::string body;
    std::string payload;
  } cases[] = {
      {"{}", R"({"model":null,"pane":null,"session":null,"view":null})"},
      {R"({"session":"s-1"})", R"({"model":null,"pane":null,"session":"s-1","view":null})"},
      {R"({"pane":"chat","view":null,"model":"m","extra":[1],"session":""})",
       R"({"model":"m","pane":"chat","session":"","view":null})"},
      // Markup stays text inside a JSON string; nothing is interpreted on the way.
      {R"({"view":"<img src=x onerror=alert(1)>\u2028"})",
       "{\"model\":null,\"pane\":null,\"session\":null,\"view\":\"<img src=x onerror=alert(1)>\u2028\"}"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = server.send(Request::get(server.url("/api/ui/focus")).with_method("POST").text_body(c.body, "application/json"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"ok":true})");
    auto events = server.events();
    // An accepted request must add exactly one event to those already recorded. It is an ASSERT
    // because back() below needs a list that is not empty.
    ASSERT_EQ(events.size(), seen + 1);
    EXPECT_EQ(events.back().first, "server-focus");
    EXPECT_EQ(events.back().second, c.payload);
    seen = events.size();
  }
  // The body is acceptable, so the wrong token is the only reason for the refusal. Passing false
  // again keeps the helper from supplying its own.
  Request wrong = Request::post_json(server.url("/api/ui/focus"), json::Value{{"pane", "x"}});
  wrong.bearer("not-the-token");
  EXPECT_EQ(server.send(std::move(wrong), false).status, 401);
  EXPECT_EQ(server.post("/api/ui/focus", json::Value{{"model", 3}}).status, 422);
  // The same "{}" was accepted above as application/json, so the refusal comes from the content
  // type alone.
  EXPECT_EQ(server.send(Request::get(server.url("/api/ui/focus")).with_method("POST").text_body("{}", "text/plain")).status, 415);
  EXPECT_EQ(server.events().size(), seen) << "refused requests broadcast nothing";
}

}  // namespace
}  // namespace tq::server
