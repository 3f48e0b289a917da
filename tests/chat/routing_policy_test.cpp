// The route policy: keyword classes, every branch of the decision tree and the policy classes.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "chat/route_policy.h"

namespace tq {
namespace {

using route_policy::classify_prompt;
using route_policy::fusion_policy_class;
using route_policy::recommend_route;
using route_policy::RoutePolicyInput;

// Covers the route policy in three steps: a prompt is sorted into keyword classes, those classes
// and the readiness and health flags select a route with a reason, and route, escalation flag and
// reason together give the policy class. The first step is tested alone, the second feeds its
// result into the third, and the last test calls the third with made-up reasons. Reason strings
// are therefore more than text for display: changing a word in one can move a decision to another
// policy class.
TEST(RoutePolicy, ClassifiesByPlainSubstrings) {
  // The mechanical field holds the first keyword of the policy's list that occurs anywhere in the
  // lower-cased prompt, while judgment and complex are independent flags that may both be set.
  // Matching ignores word borders, so "thread" counts as "read", and "planet hardware" sets both
  // flags through "plan" and "hard".
  struct Case {
    std::string prompt;
    std::optional<std::string> mechanical;
    bool judgment;
    bool complex;
  } cases[] = {
      {"", std::nullopt, false, false},
      {"Decide the ARCHITECTURE", std::nullopt, true, true},
      {"summarize the thread", "summarize", false, false},  // "read" in "thread" comes later
      {"grounding", "ground", false, false},
      {"the planet hardware", std::nullopt, true, true},     // "plan", "hard"
      {"thread", "read", false, false},
      {"what's left? whats left", "what's left", false, false},
      {"find and check", "check", false, false},             // list order, not text order
      {"models status", "status", false, false},
      {"Should we run the benchmark?", std::nullopt, true, true},
      {"a race condition in production", std::nullopt, false, true},
      {"Tradeoff JUDGMENT strategy", std::nullopt, true, false},
      {"multi-file review", "review", false, true},
      {"\xE2\x84\xAA" "ERNEL CHEC\xE2\x84\xAA", "check", false, false},  // KELVIN SIGN lowers to k
      {"\xC4\xB0NSPECT", std::nullopt, false, false},  // İ lowers to i + U+0307, not plain "i"
      {"reminder", "reminder", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto got = classify_prompt(c.prompt);
    EXPECT_EQ(got.mechanical, c.mechanical);
    EXPECT_EQ(got.judgment, c.judgment);
    EXPECT_EQ(got.complex, c.complex);
  }
}

TEST(RoutePolicy, DecisionTreeTakesTheFirstRuleThatApplies) {
  // A case name says which rule is meant to win. Where several rules could apply, the expected
  // reason shows which comes first, so reordering the tree shows up as a changed reason even when
  // the route stays the same.
  struct Case {
    const char* name;
    RoutePolicyInput in;
    std::string route;
    std::string reason;
    std::string policy_class;
  };
  // Starts from a default input and applies the edit, so each case spells out just the fields that
  // matter to it.
  auto input = [](auto&& edit) {
    RoutePolicyInput in;
    edit(in);
    return in;
  };
  // Marks the prompt as mechanical; which keyword is used makes no difference to the cases here.
  // It is what lets a chat on "cloud" leave the gateway for a ready local model.
  auto mech = [](RoutePolicyInput& in) { in.prompt_class.mechanical = "check"; };
  // Two near pairs are easy to mix up. With an unhealthy local model, judgment alone keeps the
  // turn local, but with a high tool depth judgment is enough to send it to the gateway. A complex
  // prompt goes to the gateway when that is ready and otherwise stays local as
  // "main_keeps_judgment". With nothing ready, the answer is still "local", under the reason
  // "no_ready_route".
  Case cases[] = {
      {"keep gateway", input([](auto& in) { in.current_route = "gateway"; in.gateway_ready = true; }),
       "gateway", "keep_current_gateway", "frontier_gateway"},
      {"keep cloud", input([](auto& in) { in.current_route = "cloud"; in.gateway_ready = true; in.local_ready = true; }),
       "gateway", "keep_current_gateway", "frontier_gateway"},
      {"cloud but mechanical falls through",
       input([&](auto& in) { in.current_route = "cloud"; in.gateway_ready = true; in.local_ready = true; mech(in); }),
       "local", "mechanical_local", "local_default"},
      {"Cloud is not cloud", input([](auto& in) { in.current_route = "Cloud"; in.gateway_ready = true; }),
       "gateway", "local_unavailable", "frontier_gateway"},
      {"keep needs gateway ready", input([](auto& in) { in.current_route = "gateway"; in.local_ready = true; }),
       "local", "local_default", "local_default"},
      {"session compaction with reason",
       input([](auto& in) {
         // Compaction alone does not move the turn; the judgment flag set here, or the complex
         // one, is needed too. The caller's reason is passed on, and the word "compaction" in it
         // gives the class.
         in.session_compaction_boundary = true; in.gateway_ready = true; in.prompt_class.judgment = true;
         in.compaction_reason = "runtime_compaction_boundary";
       }),
       "gateway", "runtime_compaction_boundary", "compaction_gateway"},
      {"session compaction without reason",
       input([](auto& in) { in.session_compaction_boundary = true; in.gateway_ready = true; in.prompt_class.complex = true; }),
       "gateway", "session_compaction_boundary_gateway", "compaction_gateway"},
      {"compaction reason of another kind",
       input([](auto& in) {
         in.session_compaction_boundary = true; in.gateway_ready = true; in.prompt_class.judgment = true;
         // The route is chosen by the same rule as above, but this reason contains no word that
         // marks compaction, so the class falls back to "frontier_gateway".
         in.compaction_reason = "user_asked";
       }),
       "gateway", "user_asked", "frontier_gateway"},
      {"session compaction needs j or c",
       input([](auto& in) { in.session_compaction_boundary = true; in.gateway_ready = true; in.local_ready = true; }),
       "local", "local_default", "local_default"},
      {"long prompt", input([](auto& in) { in.long_prompt = true; in.gateway_ready = true; in.prompt_class.judgment = true; }),
       "gateway", "long_prompt_compaction_gateway", "compaction_gateway"},
      {"unhealthy complex", input([](auto& in) { in.local_unhealthy = true; in.gateway_ready = true; in.prompt_class.complex = true; }),
       "gateway", "local_error_rate_high", "health_gateway"},
      {"unhealthy on local", input([](auto& in) { in.local_unhealthy = true; in.gateway_ready = true; in.current_route = "local"; }),
       "gateway", "local_error_rate_high", "health_gateway"},
      {"unhealthy judgment alone keeps local",
       input([](auto& in) { in.local_unhealthy = true; in.gateway_ready = true; in.local_ready = true; in.prompt_class.judgment = true; }),
       "local", "main_keeps_judgment", "main_owns_judgment"},
      {"tool depth judgment", input([](auto& in) { in.local_tool_depth_high = true; in.gateway_ready = true; in.prompt_class.judgment = true; }),
       "gateway", "local_tool_depth_high", "health_gateway"},
      {"tool depth on local", input([](auto& in) { in.local_tool_depth_high = true; in.gateway_ready = true; in.current_route = "local"; }),
       "gateway", "local_tool_depth_high", "health_gateway"},
      {"tool depth alone", input([](auto& in) { in.local_tool_depth_high = true; in.gateway_ready = true; in.local_ready = true; }),
       "local", "local_default", "local_default"},
      {"complex with gateway", input([](auto& in) { in.prompt_class.complex = true; in.gateway_ready = true; in.local_ready = true; }),
       "gateway", "complex_or_frontier_task", "frontier_gateway"},
      {"complex without gateway", input([](auto& in) { in.prompt_class.complex = true; in.local_ready = true; }),
       "local", "main_keeps_judgment", "main_owns_judgment"},
      {"judgment, gateway only", input([](auto& in) { in.prompt_class.judgment = true; in.gateway_ready = true; }),
       "gateway", "local_unavailable", "frontier_gateway"},
      {"judgment, nothing ready", input([](auto& in) { in.prompt_class.judgment = true; }),
       "local", "no_ready_route", "local_default"},
      {"mechanical local", input([&](auto& in) { in.local_ready = true; mech(in); }),
       "local", "mechanical_local", "local_default"},
      {"plain local", input([](auto& in) { in.local_ready = true; }), "local", "local_default", "local_default"},
      {"plain gateway only", input([](auto& in) { in.gateway_ready = true; }), "gateway", "local_unavailable", "frontier_gateway"},
      {"nothing ready", input([](auto&) {}), "local", "no_ready_route", "local_default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = recommend_route(c.in);
    EXPECT_EQ(d.route, c.route);
    EXPECT_EQ(d.reason, c.reason);
    // In these cases the escalation flag and the route agree, so either one can be derived from
    // the other.
    EXPECT_EQ(d.escalate_gateway, c.route == "gateway");
    EXPECT_FALSE(d.use_sidekick);
    // The class is computed from the decision alone, without the input, which ties the reasons
    // written by the tree to the words this function looks for.
    EXPECT_EQ(fusion_policy_class(d.route, d.escalate_gateway, d.reason), c.policy_class);
  }
}

TEST(RoutePolicy, PolicyClassReadsTheReasonWords) {
  // A gateway route or the escalation flag, either one, opens the gateway classes, and there
  // compaction words are tested before error words: "compaction_and_error" gives
  // "compaction_gateway". Without both, "tool_depth" is no health matter and ends as
  // "local_default", while "complex_thing" gives "main_owns_judgment".
  struct Case {
    std::string route;
    bool escalate;
    std::string reason;
    std::string want;
  } cases[] = {
      {"local", true, "long_context_x", "compaction_gateway"},  // escalation alone is enough
      {"gateway", false, "some_error", "health_gateway"},
      {"gateway", true, "compaction_and_error", "compaction_gateway"},
      {"local", false, "complex_thing", "main_owns_judgment"},
      {"local", false, "tool_depth", "local_default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(fusion_policy_class(c.route, c.escalate, c.reason), c.want);
  }
}

}  // namespace
}  // namespace tq
