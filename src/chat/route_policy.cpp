// The route policy: keyword classes of a prompt, the decision tree and the policy classes.

#include "chat/route_policy.h"

#include <array>

namespace tq::route_policy {

namespace {

// Matched as substrings, so "architecture" in a prompt hits "architect" here as well as its own
// entry in kComplex, and the prompt is both judgment and complex. Word boundaries do not count:
// "plan" is also found in "planet".
constexpr std::array<std::string_view, 8> kJudgment = {
    "decide", "should we", "what should", "strategy", "plan", "architect", "tradeoff", "judgment"};
constexpr std::array<std::string_view, 9> kComplex = {
    "full automationbench", "benchmark", "multi-file", "race condition", "architecture",
    "frontier", "hard", "complex", "production"};
// Order matters: the first keyword found is the one reported.
constexpr std::array<std::string_view, 18> kMechanical = {
    "check", "review", "inspect", "search", "summarize", "open", "ground", "read", "locate",
    "verify", "compare", "find", "trace", "status", "models", "what's left", "whats left",
    "reminder"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

constexpr std::string_view kLocal = "local";
constexpr std::string_view kGateway = "gateway";

}  // namespace

std::string lower_for_keywords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works on bytes. A substr that reaches past the end is just shorter and fails the comparison,
  // so a cut-off character at the end is copied as it is. The extra steps of i skip the bytes
  // already replaced.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN lowers to "k"
      out.push_back('k');
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {  // capital I with dot lowers to "i" + U+0307
      out += "i\xCC\x87";
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

PromptClass classify_prompt(std::string_view prompt) {
  const std::string text = lower_for_keywords(prompt);
  PromptClass out;
  out.judgment = contains_any(text, kJudgment);
  out.complex = contains_any(text, kComplex);
  for (auto w : kMechanical) {
    if (contains(text, w)) {
      out.mechanical = std::string(w);
      break;
    }
  }
  return out;
}

// The first matching rule wins, so the order of the rules is the policy. Each rule that answers
// the gateway requires gateway_ready, and escalate is true for exactly those answers.
RouteDecision recommend_route(const RoutePolicyInput& in) {
  const bool j = in.prompt_class.judgment;
  const bool c = in.prompt_class.complex;
  const bool gw = in.gateway_ready;
  const bool local = in.local_ready;
  const bool mechanical = in.prompt_class.mechanical.has_value();
  const bool on_gateway = in.current_route == kGateway || in.current_route == "cloud";
  const bool on_local = in.current_route == kLocal;

  // A mechanical keyword is what lets a turn leave a ready gateway: "summarize this" falls through
  // to the rules below, while a prompt without one stays.
  if (on_gateway && !mechanical && gw) {
    return RouteDecision::make(kGateway, true, "keep_current_gateway");
  }
  // Must precede the long-prompt rule: the recommendation code sets long_prompt whenever the
  // session was compacted, so the stored reason would otherwise be lost.
  if (in.session_compaction_boundary && gw && (j || c)) {
    return RouteDecision::make(
        kGateway, true, in.compaction_reason.value_or("session_compaction_boundary_gateway"));
  }
  if (in.long_prompt && gw && (j || c)) {
    return RouteDecision::make(kGateway, true, "long_prompt_compaction_gateway");
  }
  if (in.local_unhealthy && gw && (c || on_local)) {
    return RouteDecision::make(kGateway, true, "local_error_rate_high");
  }
  if (in.local_tool_depth_high && gw && (j || c || on_local)) {
    return RouteDecision::make(kGateway, true, "local_tool_depth_high");
  }
  if (j || c) {
    // Judgment alone stays on a ready local model even with the gateway ready; only a complex
    // prompt goes up here. The last answer names local with nothing ready, so callers must look at
    // the readiness and not only at the route.
    if (c && gw) return RouteDecision::make(kGateway, true, "complex_or_frontier_task");
    if (local) return RouteDecision::make(kLocal, false, "main_keeps_judgment");
    if (gw) return RouteDecision::make(kGateway, true, "local_unavailable");
    return RouteDecision::make(kLocal, false, "no_ready_route");
  }
  if (local && mechanical) return RouteDecision::make(kLocal, false, "mechanical_local");
  if (local) return RouteDecision::make(kLocal, false, "local_default");
  if (gw) return RouteDecision::make(kGateway, true, "local_unavailable");
  return RouteDecision::make(kLocal, false, "no_ready_route");
}

std::string_view fusion_policy_class(std::string_view route, bool escalate,
                                     std::string_view reason) {
  // The class is read from words inside the reason: "long_prompt_compaction_gateway" gives
  // compaction_gateway, "local_tool_depth_high" gives health_gateway and "keep_current_gateway"
  // gives frontier_gateway. Rewording a reason in recommend_route can therefore change its class.
  if (escalate || route == kGateway) {
    if (contains(reason, "compaction") || contains(reason, "long_context")) {
      return "compaction_gateway";
    }
    if (contains(reason, "error") || contains(reason, "tool_depth")) return "health_gateway";
    return "frontier_gateway";
  }
  if (contains(reason, "judgment") || contains(reason, "complex")) return "main_owns_judgment";
  return "local_default";
}

}  // namespace tq::route_policy
