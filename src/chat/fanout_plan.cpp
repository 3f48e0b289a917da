// Fan-out run planning: the built-in demo tasks, plan clamps, quest prompts and the reduce
// prompt.

#include "chat/fanout_plan.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace tq::rlm {

namespace {

// Order matters in the unit tables: a plan takes units from the front, so a run with 4 quests
// covers "Rollout timeline" to "Quality spot-checks" and leaves out the rest. Title and body are
// pasted into the quest template as they stand.
constexpr std::array<DemoUnit, 8> kChunkBriefUnits = {{
    {"Rollout timeline",
     "Week 1: two workstations received a 4-bit 12B model and served the internal summarize "
     "queue. Week 2: five more machines joined; the queue drained 3.1x faster. Week 3: one "
     "machine was rolled back after thermal throttling under sustained batch load."},
    {"Latency observations",
     "Median time-to-first-token stayed under 400ms on every warm slot. P95 full-response "
     "latency was 9.8s for 512-token answers. Cold starts cost 21-64 seconds depending on model "
     "size, so slots were kept warm during business hours."},
    {"Memory pressure",
     "Each warm 12B slot held 7.4GB of unified memory. Machines with 16GB could hold one slot "
     "comfortably; 32GB machines held two plus headroom. Swapping was only observed when a "
     "browser with 60+ tabs competed with the second slot."},
    {"Quality spot-checks",
     "Reviewers accepted 87% of local summaries without edits, versus 93% for the frontier "
     "baseline. Most rejections were missing citations, not wrong facts. A stricter output "
     "template recovered roughly half of the gap."},
    {"Cost accounting",
     "The summarize queue previously cost about $410/month in API fees. Local serving moved 78% "
     "of that volume at zero marginal cost; the remainder still routes to the frontier for long "
     "documents over 30 pages."},
    {"Failure modes",
     "Three incidents: one wedged server process after a laptop slept mid-generation, one "
     "out-of-memory kill when two loads raced, and one silent quality drop when a quantization "
     "mismatch shipped. All three now have preflight checks."},
    {"Operator feedback",
     "Operators liked the offline capability and the fixed cost. The top complaint was fan noise "
     "during long batches. Two operators asked for a visible per-slot queue so they can tell "
     "'busy' from 'stuck'."},
    {"Next-quarter plan",
     "Plan: promote the 12B model to the default route for summaries under 30 pages, add a "
     "nightly eval against a frozen 40-case split, and trial a 2B sidekick for classification so "
     "the 12B slot stays free for generation."},
}};

// The bodies here are angles to argue rather than source material. The escaped bytes are an em
// dash in UTF-8; a hex escape runs on through any hex digit after it, so the character that
// follows must not be one, or the literal must be split.
constexpr std::array<DemoUnit, 8> kPerspectivesUnits = {{
    {"Task decomposability",
     "Whether the workload splits into independent bounded sub-tasks, or is one long chain of "
     "dependent reasoning."},
    {"Latency",
     "Wall-clock time: parallel small models versus one big model generating sequentially."},
    {"Memory footprint",
     "Fitting one 31B model in unified memory versus scheduling fifteen 2B models across the "
     "same budget."},
    {"Quality ceiling",
     "Capabilities that emerge with scale versus what an ensemble of small models can recover "
     "through voting and reduction."},
    {"Failure isolation",
     "One bad generation poisoning the whole answer versus a reduce step that can discard a bad "
     "worker's output."},
    {"Orchestration overhead",
     "The cost of planning, dispatching, and combining sub-results \xE2\x80\x94 tokens and code "
     "that the single big model does not pay."},
    {"Cost shape",
     "Marginal cost per token, hardware utilization, and where the spend concentrates in each "
     "design."},
    {"Trainability",
     "Which design improves faster: fine-tuning one generalist or hill-climbing many small "
     "specialists on narrow steps."},
}};

// Six units, so this task cannot go above six quests. Raising the task's maximum without adding
// units here changes nothing, because upper_bound takes the smaller of the two.
constexpr std::array<DemoUnit, 6> kFermiUnits = {{
    {"Coding sessions per day",
     "Estimate how many distinct coding-agent sessions a busy developer runs in one workday."},
    {"Model calls per session",
     "Estimate how many model calls (turns, tool loops, retries) one coding-agent session "
     "makes."},
    {"Output tokens per call",
     "Estimate the average completion length in tokens for one coding-agent model call, "
     "counting code and prose."},
    {"Background calls",
     "Estimate the extra model calls from background work: summarization, embeddings-adjacent "
     "rewriting, commit messages, and lint fixes."},
    {"Retry and error overhead",
     "Estimate what fraction of calls are retried or regenerated because of truncation, tool "
     "errors, or bad formats."},
    {"Working days and duty cycle",
     "Estimate the effective active hours in a workday during which the agent is actually "
     "generating."},
}};

// Each entry ends with its minimum, maximum and default quest count, such as 2, 8, 4. The
// templates are filled by plain text replacement, so {title} and {body} must be spelled exactly
// so, and other braces need no escaping. Ids have to be unique, since the lookup stops at the
// first match.
constexpr std::array<DemoTask, 3> kTasks = {{
    {"chunk-brief", "Map-reduce a field report",
     "Split a synthetic 8-section deployment report across N analyst quests; each extracts key "
     "facts from one section, then a reduce step writes the brief.",
     "extract key facts from one section",
     "You are one of several parallel analyst agents. You see exactly one section of a larger "
     "field report; other agents handle the other sections. Extract the 2-3 most "
     "decision-relevant facts from your section as short bullet points. Do not speculate about "
     "sections you cannot see.\n\nSection \"{title}\":\n{body}",
     "You are the reduce step of a map-reduce analysis. Below are fact bullets extracted by "
     "parallel analyst agents, one per report section. Combine them into a single briefing of at "
     "most 6 bullet points for an engineering lead deciding whether to expand a local-model "
     "rollout. Merge duplicates; keep numbers.",
     kChunkBriefUnits, 2, 8, 4},
    {"perspectives", "One 31B vs fifteen 2Bs",
     "Fan one question out to N quests, each arguing a different angle of \"what's smarter: one "
     "big model or many small ones?\", then reduce to a verdict.",
     "argue one angle of the question",
     "Question under debate: for agentic workloads, what is smarter \xE2\x80\x94 one large 31B "
     "model, or fifteen 2B models fanned out in parallel with an orchestrator?\n\nYou are one of "
     "several parallel debater agents. Argue ONLY from this angle, in at most 4 sentences, and "
     "end with a one-line verdict for your angle.\n\nYour angle \xE2\x80\x94 {title}: {body}",
     "You are the reduce step of a parallel debate. Below are per-angle verdicts from parallel "
     "debater agents on the question: one large 31B model versus fifteen 2B models fanned out in "
     "parallel. Synthesize them into a balanced final answer of at most 5 sentences: state when "
     "the fan-out wins, when the single big model wins, and the single most decision-relevant "
     "factor.",
     kPerspectivesUnits, 2, 8, 5},
    {"fermi", "Fermi estimate, decomposed",
     "Decompose \"how many tokens does a busy coding agent generate per day?\" into N "
     "independent sub-estimates, then reduce them into one estimate.",
     "produce one sub-estimate",
     "You are one of several parallel estimator agents working on the Fermi question: how many "
     "output tokens does one busy developer's coding agent generate in a single workday? Produce "
     "ONLY your assigned sub-estimate. Give a single number with brief reasoning (at most 3 "
     "sentences), then the line 'ESTIMATE: <number> <unit>'.\n\nYour sub-estimate \xE2\x80\x94 "
     "{title}: {body}",
     "You are the reduce step of a decomposed Fermi estimate for: how many output tokens does "
     "one busy developer's coding agent generate in a single workday? Below are independent "
     "sub-estimates from parallel estimator agents. Combine them arithmetically into one final "
     "estimate; show the multiplication in one line, state the final number, and note the "
     "biggest source of uncertainty.",
     kFermiUnits, 2, 6, 4},
}};

// The largest quest count that can be planned. Limiting it by the number of units keeps the
// indexing in plan_rlm_run in range even if a task's maximum is set above the size of its table.
std::uint32_t upper_bound(const DemoTask& task) {
  return std::min<std::uint32_t>(task.max_quests, static_cast<std::uint32_t>(task.units.size()));
}

// Replaces each occurrence from left to right. The pattern must not be empty: an empty one matches
// at every position, and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Steps over the inserted text so that it is not searched again. Replacing "a" with "aa" in
    // "ba" gives "baa" and stops; without the step the new "a" would match forever.
    at += to.size();
  }
  return text;
}

// Only a given value is clamped; the fallback is returned as it is, so the default constants have
// to be sensible by themselves. A given 0 counts as given: it goes through the clamp and does not
// select the fallback.
std::uint32_t clamp_tokens(std::optional<std::uint32_t> given, std::uint32_t fallback) {
  return given ? std::clamp(*given, kMinTokens, kMaxTokens) : fallback;
}

}  // namespace

// The span refers to a constant table with static storage, so it stays valid for the whole life of
// the program.
std::span<const DemoTask> demo_tasks() { return kTasks; }

RlmCatalog demo_catalog() {
  RlmCatalog catalog;
  for (const auto& task : kTasks) {
    // Shows the effective maximum from upper_bound instead of the raw field, so the range offered
    // to the user is the one plan_rlm_run enforces.
    catalog.tasks.push_back(RlmTaskView{std::string(task.id), std::string(task.label),
                                        std::string(task.description),
                                        std::string(task.quest_verb), task.min_quests,
                                        upper_bound(task), task.default_quests});
  }
  return catalog;
}

// Turns a request into a complete plan. An unknown task id is the only error reported; numbers out
// of range are pulled into range without notice, so callers should read the counts from the plan
// and not from their request.
Result<RlmPlan> plan_rlm_run(const RlmPlanRequest& request) {
  const auto* task = std::find_if(kTasks.begin(), kTasks.end(),
                                  [&](const DemoTask& t) { return t.id == request.task_id; });
  if (task == kTasks.end()) {
    return fail(fmt::format("unknown RLM demo task: {}", request.task_id));
  }
  RlmPlan plan;
  plan.task_id = std::string(task->id);
  plan.task_label = std::string(task->label);
  plan.quest_verb = std::string(task->quest_verb);
  plan.reduce_instruction = std::string(task->reduce_instruction);
  // For "perspectives" a missing count gives 5, 0 gives 2 and 20 gives 8. std::clamp needs its
  // lower limit to be no greater than its upper one, so a task must have at least min_quests
  // units.
  plan.quest_count = std::clamp(request.quest_count.value_or(task->default_quests),
                                task->min_quests, upper_bound(*task));
  // The lower limit of 1 turns a requested 0 into one quest at a time.
  plan.concurrency = std::clamp<std::uint32_t>(request.concurrency.value_or(kDefaultConcurrency),
                                               1, kMaxConcurrency);
  // Needs the final quest count, so it comes after that clamp. A concurrency of 6 left by the line
  // above drops to 2 when only 2 quests are planned, and no worker is planned without a quest.
  plan.concurrency = std::min(plan.concurrency, plan.quest_count);
  plan.quest_max_tokens = clamp_tokens(request.quest_max_tokens, kQuestMaxTokens);
  plan.reduce_max_tokens = clamp_tokens(request.reduce_max_tokens, kReduceMaxTokens);
  for (std::uint32_t i = 0; i < plan.quest_count; ++i) {
    const DemoUnit& unit = task->units[i];
    // The title goes in first, and the second pass then scans the whole prompt, title included. A
    // "{title}" inside a body would therefore stay as text, but a "{body}" inside a title would be
    // filled in.
    std::string prompt = replace_all(std::string(task->quest_template), "{title}", unit.title);
    prompt = replace_all(std::move(prompt), "{body}", unit.body);
    // The index is the unit's position in the task's table, and quests are appended in that same
    // order.
    plan.quests.push_back(RlmQuestSpec{i, std::string(unit.title), std::move(prompt)});
  }
  return plan;
}

// Builds the reduce prompt from the instruction and one section for each pair, in the order given.
// The instruction is passed as an argument and not as the format string, so braces in it are
// harmless.
std::string build_reduce_prompt(
    std::string_view instruction,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
  std::string out = fmt::format("{}\n\n", instruction);
  for (const auto& [title, output] : pairs) {
    // A missing output means the quest failed, while an empty string is a result: it keeps its
    // heading with nothing beneath. The pairs ("Latency", " fast ") and ("Cost", none) give "##
    // Latency" followed by "fast", then "## Cost" followed by the failure note.
    if (output) {
      out += fmt::format("## {}\n{}\n\n", title, text::trim(*output));
    } else {
      // A failed quest keeps its section, so the reducing model sees that a part is absent and is
      // told not to invent it. Dropping the section would hide the gap.
      out += fmt::format("## {}\n(no result \xE2\x80\x94 this quest failed; do not guess its "
                         "content)\n\n",
                         title);
    }
  }
  // Each section ends with a blank line, and this cuts the last one by shortening the string to
  // its trimmed length. With no pairs at all, the prompt is just the instruction without trailing
  // whitespace.
  out.resize(text::trim_end(out).size());
  return out;
}

}  // namespace tq::rlm
