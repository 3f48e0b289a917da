#pragma once

// The route policy: pure functions that pick the local model or the cloud gateway for one
// prompt, with a reason word and a policy class.

#include <optional>
#include <string>
#include <string_view>

namespace tq::route_policy {

struct PromptClass {
  // The first mechanical keyword found, in list order.
  std::optional<std::string> mechanical;
  bool judgment = false;
  bool complex = false;
};

struct RoutePolicyInput {
  std::optional<std::string> current_route;
  std::optional<std::string> compaction_reason;
  PromptClass prompt_class;
  bool local_ready = false;
  bool gateway_ready = false;
  bool local_unhealthy = false;
  bool local_tool_depth_high = false;
  bool session_compaction_boundary = false;
  bool long_prompt = false;
};

struct RouteDecision {
  std::string reason;
  std::string_view route;  // "local" or "gateway"
  bool use_sidekick = false;
  bool escalate_gateway = false;

  static RouteDecision make(std::string_view route, bool escalate, std::string_view reason) {
    return RouteDecision{std::string(reason), route, false, escalate};
  }
};

// Plain substring tests on the lower-cased prompt; the caller trims it first.
PromptClass classify_prompt(std::string_view prompt);
RouteDecision recommend_route(const RoutePolicyInput& input);
std::string_view fusion_policy_class(std::string_view route, bool escalate,
                                     std::string_view reason);

// Lower-cases for the keyword tests: every character whose lower case can contain an ASCII
// letter is mapped fully; other characters cannot meet an ASCII keyword and keep their bytes.
std::string lower_for_keywords(std::string_view text);

}  // namespace tq::route_policy
