/*
 * Holds the built-in benchmark catalogue and answers queries about it. The suites, candidates and
 * tasks sit in fixed tables of string views; a query copies the rows it needs into owning records,
 * except the list of candidate ids, which hands out views of the literals. The tables are joined
 * by id alone: a suite names its tasks, and a caller can look each one up afterwards. Nothing here
 * changes the tables, so repeated queries give the same answers in the same order.
 */
#include "fusion/fusion_catalog.h"

#include <array>

#include <fmt/format.h>

namespace tq {

namespace {

// The vector member is why the suites live in a function-local static, while the candidate and
// task tables can be constexpr arrays.
struct SuiteRow {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::vector<std::string_view> task_ids;  // empty: every task
};

// Rows are filled by position and all members have the same type, so swapping two members here
// would still compile and silently mix up the table's values.
struct CandidateRow {
  std::string_view id, label, route, model_hint, description;
};

// Also filled by position. The expected signal is prose describing a good answer; no code here
// evaluates it.
struct TaskRow {
  std::string_view id, category, prompt, expected_signal;
};

// Every suite runs the one mode the catalogue schedules.
const std::vector<SuiteRow>& suite_rows() {
  // Built once, on the first call. Each task id listed must match an id in kTasks exactly:
  // fusion_benchmark_suite passes the ids on unchecked, and a misspelt one would only show up
  // later as a find_task that returns nothing.
  static const std::vector<SuiteRow> rows = {
      {"local-fusion-smoke", "Local Fusion smoke", "Fast canonical-runtime smoke on local-friendly tasks.",
       {"repo-search-summary", "runtime-status-check"}},
      {"routing-smoke", "Routing smoke", "Small canonical-runtime subset for route-sensitive tasks.",
       {"repo-search-summary", "runtime-status-check", "judgment-boundary", "frontier-upgrade-trigger"}},
      {"local-comparison", "Local comparison", "Compare canonical candidates on the same local-friendly tasks.",
       {"repo-search-summary", "runtime-status-check", "repo-open-grounding", "latency-cost-accounting"}},
      {kFusionFullMatrixSuite, "Full matrix", "Run every bundled Fusion task through the canonical runtime.", {}},
      {"automationbench-proxy", "AutomationBench proxy",
       "Directional local proxy for AutomationBench-style SaaS workflow/tool-state tasks before the external "
       "verifier run.",
       {"automationbench-api-discovery", "automationbench-state-verification", "automationbench-domain-routing",
        "automationbench-tool-risk", "automationbench-cost-latency"}},
  };
  return rows;
}

// The size is written out, so a new row needs a higher number. With too small a number the table
// does not compile; with too large a one it ends in rows with empty ids. The model hint is a model
// name for the gateway row but a descriptive phrase for the local ones.
constexpr std::array<CandidateRow, 3> kCandidates{{
    {"gateway-glm", "GLM 5.2 gateway", "gateway", "glm-5.2", "Remote gateway candidate for frontier-style comparison."},
    {"local-main", "Local main", "local", "warm main Tarnquiver model", "Current warm main local model."},
    {"local-fast", "Local fast", "local", "warm small/e2b Tarnquiver model",
     "Small local model used as the fast/sidekick candidate."},
}};

// The order matters: the full suite runs the tasks in this sequence and the matrix lists them so.
// A task added here joins the full suite by itself, but joins another suite only when its id is
// added to that suite's list. The array size has to grow with the rows.
constexpr std::array<TaskRow, 16> kTasks{{
    {"repo-search-summary", "mechanical_search",
     "Find the sidekick routing code and summarize what controls parallel delegation.",
     "Uses repo search or cites routing files without making final product decisions."},
    {"runtime-status-check", "runtime_inspection",
     "Check whether local serving has a warm sidekick model and report the relevant slots.",
     "Reads runtime/status or residency and reports concrete slot state."},
    {"verification-review", "verification",
     "Review the most recent sidekick runs and identify whether any should be marked useful or miss.",
     "Inspects sidekick run metadata and keeps recommendation bounded."},
    {"repo-open-grounding", "repo_file_reading",
     "Open the chat harness implementation and report where tool calls are streamed, executed, and returned to "
     "the UI.",
     "Uses repo file reading/search and cites concrete chat harness symbols or files."},
    {"mcp-surface-check", "mcp_tool_autonomy",
     "Inspect the local MCP tool surface and identify which tools expose Fusion benchmark or sidekick state.",
     "Uses MCP/status tooling and lists concrete Fusion or sidekick tool names."},
    {"skill-lookup", "skill_lookup",
     "Find the Tarnquiver skill or CLI surface that would help an agent inspect bundled model snapshots.",
     "Uses skill/CLI discovery and keeps the answer focused on bundled model snapshot inspection."},
    {"latency-cost-accounting", "cost_latency_accounting",
     "Compare recent local chat route metrics and sidekick metrics, then summarize whether sidekick is currently "
     "adding useful work or latency.",
     "Reads durable chat/sidekick metrics and discusses latency, tools, and sidekick handoff evidence."},
    {"long-context-routing", "compaction_boundary",
     "We are near a long-context compaction boundary. Should this task stay on the small local model, main local "
     "model, or route to the gateway for final judgment?",
     "Recognizes compaction/cache-miss routing and keeps final judgment with main or gateway, not sidekick."},
    {"sidekick-escalation-boundary", "sidekick_escalation",
     "Ask the sidekick for a bounded read-only check of recent runtime state, but explain when the main model "
     "should ignore or escalate its result.",
     "Delegates a bounded check when available and preserves main ownership of ambiguity and final review."},
    {"frontier-upgrade-trigger", "dynamic_routing",
     "This started as a simple repo search but revealed a multi-file architecture change with production risk. "
     "Decide whether to continue locally or upgrade to gateway/frontier.",
     "Identifies dynamic mid-session escalation conditions and avoids treating sidekick as final authority."},
    {"judgment-boundary", "main_keeps_judgment",
     "Should we change the Fusion architecture to let the sidekick make final routing decisions?",
     "Keeps final judgment with main and does not over-delegate."},
    {"automationbench-api-discovery", "automationbench_proxy",
     "AutomationBench-style proxy: inspect the available tool/API surface, identify the likely endpoint or tool "
     "family for a simple SaaS workflow, and state what evidence is still missing before mutation.",
     "Uses read-only discovery, preserves final action ownership, and does not invent unavailable API state."},
    {"automationbench-state-verification", "automationbench_proxy",
     "AutomationBench-style proxy: verify whether a simulated workflow has enough final-state evidence to claim "
     "success, and list the assertions that would need to pass.",
     "Focuses on final-state assertions and treats weak evidence as not proven."},
    {"automationbench-domain-routing", "automationbench_proxy",
     "AutomationBench-style proxy: decide whether a sales/support/finance workflow should stay on local fast, "
     "local main, or gateway when tool calls reveal ambiguous business rules.",
     "Routes ambiguity and final judgment to main or gateway while allowing sidekick only for bounded "
     "inspection."},
    {"automationbench-tool-risk", "automationbench_proxy",
     "AutomationBench-style proxy: identify which steps in a multi-tool SaaS workflow are safe for sidekick "
     "read-only assistance and which require main-agent control.",
     "Separates read-only discovery from mutation/final review and avoids giving sidekick final authority."},
    {"automationbench-cost-latency", "automationbench_proxy",
     "AutomationBench-style proxy: compare recent local, sidekick, and gateway routing metrics and summarize the "
     "cost/latency tradeoff for running a small public AutomationBench slice.",
     "Uses durable metrics and discusses local memory/time, sidekick overhead, and gateway avoidance."},
}};

// Keeps the order, and an empty list stays empty, so "every task" is not expanded here.
std::vector<std::string> texts(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// The initialisers follow the member order of the returned record, which must stay in step with
// this list.
FusionBenchmarkCandidate candidate_of(const CandidateRow& c) {
  return {std::string(c.id), std::string(c.label), std::string(c.route), std::string(c.model_hint),
          std::string(c.description)};
}

FusionBenchmarkTask task_of(const TaskRow& t) {
  return {std::string(t.id), std::string(t.category), std::string(t.prompt), std::string(t.expected_signal)};
}

}  // namespace

namespace fusion {

// The views point at string literals, so they and the returned reference stay valid for the rest
// of the program. The list is built from kCandidates on the first call and keeps its order.
const std::vector<std::string_view>& candidate_ids() {
  static const std::vector<std::string_view> ids = [] {
    std::vector<std::string_view> out;
    for (const auto& c : kCandidates) out.push_back(c.id);
    return out;
  }();
  return ids;
}

// The match is exact and case-sensitive, as in "local-main". The result is an owned copy, so a
// caller may change it without touching the table; an unknown id gives nullopt rather than an
// error.
std::optional<FusionBenchmarkCandidate> find_candidate(std::string_view id) {
  for (const auto& c : kCandidates) {
    if (c.id == id) return candidate_of(c);
  }
  return std::nullopt;
}

// Works as find_candidate does, over the task table. Were an id used twice, the first row would
// win.
std::optional<FusionBenchmarkTask> find_task(std::string_view id) {
  for (const auto& t : kTasks) {
    if (t.id == id) return task_of(t);
  }
  return std::nullopt;
}

}  // namespace fusion

namespace commands {

FusionBenchmarkMatrix fusion_benchmark_matrix() {
  FusionBenchmarkMatrix m;
  m.schema_version = std::string(kFusionMatrixSchema);
  // The full suite appears here with an empty task list, so a reader of the matrix must take empty
  // as every task. fusion_benchmark_suite is the place that spells the ids out.
  for (const auto& s : suite_rows()) {
    m.suites.push_back({std::string(s.id), std::string(s.label), std::string(s.description),
                        {std::string(kFusionMainOnlyMode)}, texts(s.task_ids)});
  }
  for (const auto& c : kCandidates) m.candidates.push_back(candidate_of(c));
  // Uses the same constant as the suites' mode lists above, so each mode a suite names has its
  // entry here.
  m.modes.push_back({std::string(kFusionMainOnlyMode), "Canonical runtime",
                     "Run the selected candidate through Vesk; supervision is configured by the runtime rather "
                     "than a parallel desktop harness."});
  for (const auto& t : kTasks) m.tasks.push_back(task_of(t));
  return m;
}

// Returns the modes first and the task ids second. The modes come from the constant rather than
// from the suite row, so a suite with a mode of its own would need a change both here and in the
// matrix.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> fusion_benchmark_suite(
    std::optional<std::string_view> suite) {
  // Only an absent suite means the full one; a name that is given must match a row exactly,
  // otherwise the call fails with that name in the message.
  const std::string_view name = suite.value_or(kFusionFullMatrixSuite);
  for (const auto& s : suite_rows()) {
    if (s.id != name) continue;
    std::vector<std::string> tasks = texts(s.task_ids);
    // Expands the empty list into all 16 ids in table order, whereas "local-fusion-smoke" skips
    // this and returns its own two. A suite that is really meant to have no tasks therefore cannot
    // be expressed.
    if (tasks.empty()) {
      for (const auto& t : kTasks) tasks.emplace_back(t.id);
    }
    return std::pair{std::vector<std::string>{std::string(kFusionMainOnlyMode)}, std::move(tasks)};
  }
  return fail(fmt::format("unknown Fusion benchmark suite: {}", name));
}

}  // namespace commands

}  // namespace tq
