/*
 * Carries a run from the choice of a demo task to its result. A request names a task and may set
 * four numbers; plan_rlm_run turns it into an RlmPlan with one prompt per quest, and drive_rlm_run
 * works through that plan in batches. The quests' titles and outputs then go through
 * build_reduce_prompt into one last prompt, and an RlmRunSummary tells how the run ended. The JSON
 * records own their strings, while the task table holds only views.
 */
#pragma once

// Fan-out run planning: the built-in demo tasks, the plan of one run (which quests, how many at
// once, which token budgets), the reduce prompt, and the records of the front-end interface.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::rlm {

struct DemoUnit {
  std::string_view title;
  std::string_view body;
};

// Views and a span own nothing, so the text and the unit array behind a task must outlive the task
// and its copies.
struct DemoTask {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::string_view quest_verb;
  std::string_view quest_template;
  std::string_view reduce_instruction;
  std::span<const DemoUnit> units;
  std::uint32_t min_quests;
  std::uint32_t max_quests;
  std::uint32_t default_quests;
};

// The three tasks, in catalogue order.
std::span<const DemoTask> demo_tasks();

inline constexpr std::uint32_t kDefaultConcurrency = 2;
inline constexpr std::uint32_t kMaxConcurrency = 4;
inline constexpr std::uint32_t kQuestMaxTokens = 512;
inline constexpr std::uint32_t kReduceMaxTokens = 1024;
inline constexpr std::uint32_t kMinTokens = 64;
inline constexpr std::uint32_t kMaxTokens = 2048;
// Default of DriveOptions::quest_timeout. It bounds a single turn, not the run: three batches that
// all time out take at least 720 seconds.
inline constexpr std::uint64_t kQuestTimeoutSecs = 240;
inline constexpr std::uint64_t kReduceTimeoutSecs = 360;

// run_rlm_live fills this by position, and the four numbers share one type. Reordering them would
// still compile but swap their values, so change both places together.
struct RlmPlanRequest {
  std::string task_id;
  std::optional<std::uint32_t> quest_count;
  std::optional<std::uint32_t> concurrency;
  std::optional<std::uint32_t> quest_max_tokens;
  std::optional<std::uint32_t> reduce_max_tokens;
};
TQ_JSON_RECORD(RlmPlanRequest,
               TQ_JSON_FIELD(task_id),
               TQ_JSON_FIELD(quest_count),
               TQ_JSON_FIELD(concurrency),
               TQ_JSON_FIELD(quest_max_tokens),
               TQ_JSON_FIELD(reduce_max_tokens))

struct RlmRunRequest {
  // When absent, run_rlm_live makes an id from the current time in milliseconds. An id that is
  // given but blank is refused.
  std::optional<std::string> run_id;
  std::string task_id;
  std::optional<std::uint32_t> quest_count;
  std::optional<std::uint32_t> concurrency;
  std::optional<std::uint32_t> quest_max_tokens;
  std::optional<std::uint32_t> reduce_max_tokens;
};
TQ_JSON_RECORD(RlmRunRequest,
               TQ_JSON_FIELD(run_id),
               TQ_JSON_FIELD(task_id),
               TQ_JSON_FIELD(quest_count),
               TQ_JSON_FIELD(concurrency),
               TQ_JSON_FIELD(quest_max_tokens),
               TQ_JSON_FIELD(reduce_max_tokens))

struct RlmQuestSpec {
  // Must equal the quest's position in RlmPlan::quests: drive_rlm_run looks up a model by this
  // index but takes slots by position. It also ends the quest's session id.
  std::uint32_t index = 0;
  std::string title;
  std::string prompt;
};
TQ_JSON_RECORD(RlmQuestSpec, TQ_JSON_FIELD(index), TQ_JSON_FIELD(title), TQ_JSON_FIELD(prompt))

struct RlmPlan {
  std::string schema_version = "tarnquiver.rlm_plan.v1";
  std::string task_id;
  std::string task_label;
  std::string quest_verb;
  // Must equal quests.size(), because the summary subtracts the successful quests from it in
  // unsigned arithmetic.
  std::uint32_t quest_count = 0;
  // An upper limit only; a live run lowers it to the number of warm slots.
  std::uint32_t concurrency = 0;
  std::uint32_t quest_max_tokens = 0;
  std::uint32_t reduce_max_tokens = 0;
  std::vector<RlmQuestSpec> quests;
  std::string reduce_instruction;
};
TQ_JSON_RECORD(RlmPlan,
               TQ_JSON_FIELD(schema_version),
               TQ_JSON_FIELD(task_id),
               TQ_JSON_FIELD(task_label),
               TQ_JSON_FIELD(quest_verb),
               TQ_JSON_FIELD(quest_count),
               TQ_JSON_FIELD(concurrency),
               TQ_JSON_FIELD(quest_max_tokens),
               TQ_JSON_FIELD(reduce_max_tokens),
               TQ_JSON_FIELD(quests),
               TQ_JSON_FIELD(reduce_instruction))

struct RlmTaskView {
  // Owned strings, unlike DemoTask. The units, the quest template and the reduce instruction are
  // left out.
  std::string id;
  std::string label;
  std::string description;
  std::string quest_verb;
  std::uint32_t min_quests = 0;
  std::uint32_t max_quests = 0;
  std::uint32_t default_quests = 0;
};
TQ_JSON_RECORD(RlmTaskView,
               TQ_JSON_FIELD(id),
               TQ_JSON_FIELD(label),
               TQ_JSON_FIELD(description),
               TQ_JSON_FIELD(quest_verb),
               TQ_JSON_FIELD(min_quests),
               TQ_JSON_FIELD(max_quests),
               TQ_JSON_FIELD(default_quests))

struct RlmCatalog {
  std::string schema_version = "tarnquiver.rlm_catalog.v1";
  std::vector<RlmTaskView> tasks;
  std::uint32_t default_concurrency = kDefaultConcurrency;
  std::uint32_t max_concurrency = kMaxConcurrency;
  std::uint32_t quest_max_tokens = kQuestMaxTokens;
  std::uint32_t reduce_max_tokens = kReduceMaxTokens;
  std::uint64_t quest_timeout_secs = kQuestTimeoutSecs;
};
TQ_JSON_RECORD(RlmCatalog,
               TQ_JSON_FIELD(schema_version),
               TQ_JSON_FIELD(tasks),
               TQ_JSON_FIELD(default_concurrency),
               TQ_JSON_FIELD(max_concurrency),
               TQ_JSON_FIELD(quest_max_tokens),
               TQ_JSON_FIELD(reduce_max_tokens),
               TQ_JSON_FIELD(quest_timeout_secs))

struct RlmRunSummary {
  std::string schema_version = "tarnquiver.rlm_run.v1";
  std::string run_id;
  std::string task_id;
  // One of "ok", "partial" (reduced, but some quests failed), "error" (no quest succeeded or the
  // reduce turn failed) or "cancelled".
  std::string status;
  std::uint32_t quests_ok = 0;
  // Counts each quest that did not end "ok", including those a cancel kept from starting.
  std::uint32_t quests_failed = 0;
  // This and reduce_output stay unset when no reduce turn ran, that is after a cancel or when no
  // quest succeeded.
  std::optional<std::string> reduce_status;
  // The full text, not the shortened one of the progress record; if the reduce turn failed, its
  // error message.
  std::optional<std::string> reduce_output;
  std::uint64_t total_elapsed_ms = 0;
};
TQ_JSON_RECORD(RlmRunSummary,
               TQ_JSON_FIELD(schema_version),
               TQ_JSON_FIELD(run_id),
               TQ_JSON_FIELD(task_id),
               TQ_JSON_FIELD(status),
               TQ_JSON_FIELD(quests_ok),
               TQ_JSON_FIELD(quests_failed),
               TQ_JSON_FIELD(reduce_status),
               TQ_JSON_FIELD(reduce_output),
               TQ_JSON_FIELD(total_elapsed_ms))

RlmCatalog demo_catalog();
// Fails only with "unknown RLM demo task: {}"; out-of-range numbers are clamped.
Result<RlmPlan> plan_rlm_run(const RlmPlanRequest& request);
// Pairs of quest title and output; no output for a quest that did not end "ok".
std::string build_reduce_prompt(
    std::string_view instruction,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs);

}  // namespace tq::rlm
