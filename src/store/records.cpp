/*
 * Turns row records into JSON objects by assigning one key after another to an ordered object. The
 * order of the assignments is the order of the keys in the output, and it matches the
 * TQ_JSON_FIELD lists in the header, so a field added or moved there has to be added or moved here
 * too. Optional fields pass through one helper that writes null when they are empty, which keeps
 * the set of keys the same for each row of a type. The functions share no state and leave the row
 * unchanged.
 */
#include "store/records.h"

namespace tq::db {

namespace {

// Maps an empty optional to JSON null. The test is for presence, not for truth: an optional
// holding 0, false or an empty string keeps that value.
template <class T>
json::Ordered opt(const std::optional<T>& value) {
  // Both branches name json::Ordered because a conditional expression needs one common type, and
  // nullptr and T have none in general.
  return value ? json::Ordered(*value) : json::Ordered(nullptr);
}

}  // namespace

// A benchmark without a measured speed still gets its tok_per_sec key, with null, so a reader can
// tell "not measured" from 0.
json::Ordered to_json(const BenchRow& r) {
  json::Ordered o = json::Ordered::object();
  o["model"] = r.model;
  o["tok_per_sec"] = opt(r.tok_per_sec);
  o["mem_gb"] = opt(r.mem_gb);
  o["load_ms"] = opt(r.load_ms);
  o["run_at"] = r.run_at;
  return o;
}

// Carries no workload, flow or artifact root, since the summary record has none of them.
json::Ordered to_json(const TrainingThreadSummaryRow& r) {
  json::Ordered o = json::Ordered::object();
  o["thread_id"] = r.thread_id;
  o["title"] = r.title;
  o["status"] = r.status;
  o["created_at"] = r.created_at;
  o["updated_at"] = r.updated_at;
  return o;
}

// The token counts and elapsed time can be null, but tool_calls is a plain count and comes out as
// 0 when nothing was set.
json::Ordered to_json(const ChatRunRow& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.id;
  // run_id is optional in the row although the input record requires one, so readers must accept
  // null here.
  o["run_id"] = opt(r.run_id);
  o["runtime_backend"] = r.runtime_backend;
  o["app_version"] = r.app_version;
  o["runtime_version"] = r.runtime_version;
  o["session_id"] = r.session_id;
  o["route"] = r.route;
  o["model"] = r.model;
  o["elapsed_ms"] = opt(r.elapsed_ms);
  o["prompt_tokens"] = opt(r.prompt_tokens);
  o["completion_tokens"] = opt(r.completion_tokens);
  o["tool_calls"] = r.tool_calls;
  o["sidekick_spawned"] = r.sidekick_spawned;
  o["gateway_used"] = r.gateway_used;
  o["compacted"] = r.compacted;
  o["compaction_reason"] = opt(r.compaction_reason);
  o["context_tokens_before"] = opt(r.context_tokens_before);
  o["local_mem_gb"] = opt(r.local_mem_gb);
  o["gateway_available"] = r.gateway_available;
  o["gateway_avoided"] = r.gateway_avoided;
  o["status"] = r.status;
  o["error"] = opt(r.error);
  o["run_at"] = r.run_at;
  return o;
}

// capture_run_id and runtime_backend come right after run_id, as in the struct, not at the end as
// in the SQL column list.
json::Ordered to_json(const FusionBenchmarkRow& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.id;
  o["run_id"] = r.run_id;
  o["capture_run_id"] = opt(r.capture_run_id);
  o["runtime_backend"] = r.runtime_backend;
  o["task_id"] = r.task_id;
  o["mode"] = r.mode;
  o["model"] = r.model;
  o["elapsed_ms"] = opt(r.elapsed_ms);
  o["prompt_tokens"] = opt(r.prompt_tokens);
  o["completion_tokens"] = opt(r.completion_tokens);
  o["sidekick_runs"] = r.sidekick_runs;
  o["sidekick_tool_calls"] = r.sidekick_tool_calls;
  o["gateway_used"] = r.gateway_used;
  o["compacted"] = r.compacted;
  o["context_tokens_before"] = opt(r.context_tokens_before);
  o["local_mem_gb"] = opt(r.local_mem_gb);
  o["score"] = opt(r.score);
  // Written without the helper: the listing query supplies a status even for rows that stored
  // none.
  o["status"] = r.status;
  o["notes"] = opt(r.notes);
  o["run_at"] = r.run_at;
  o["cost_usd"] = opt(r.cost_usd);
  o["cost_basis"] = opt(r.cost_basis);
  o["split"] = opt(r.split);
  o["harness_sha256"] = opt(r.harness_sha256);
  o["split_sha256"] = opt(r.split_sha256);
  return o;
}

// The three readiness flags are plain booleans, whereas the model names beside them may be null.
json::Ordered to_json(const FusionRouteDecisionRow& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.id;
  o["prompt_excerpt"] = r.prompt_excerpt;
  o["current_route"] = opt(r.current_route);
  o["recommended_route"] = r.recommended_route;
  o["use_sidekick"] = r.use_sidekick;
  o["escalate_gateway"] = r.escalate_gateway;
  o["upgrade_sidekick"] = r.upgrade_sidekick;
  o["reason"] = r.reason;
  o["policy_class"] = r.policy_class;
  o["signals"] = opt(r.signals);
  o["main_model"] = opt(r.main_model);
  o["sidekick_model"] = opt(r.sidekick_model);
  o["gateway_model"] = opt(r.gateway_model);
  o["local_ready"] = r.local_ready;
  o["sidekick_ready"] = r.sidekick_ready;
  o["gateway_ready"] = r.gateway_ready;
  o["prompt_tokens"] = r.prompt_tokens;
  o["local_mem_gb"] = opt(r.local_mem_gb);
  o["created_at"] = r.created_at;
  return o;
}

json::Ordered to_json(const SidekickEventRow& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.id;
  o["session_id"] = r.session_id;
  o["mode"] = r.mode;
  o["stage"] = r.stage;
  o["detail"] = r.detail;
  o["created_at"] = r.created_at;
  return o;
}

// model, content and elapsed_ms are null when the row has none.
json::Ordered to_json(const SidekickRunRow& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.id;
  o["session_id"] = r.session_id;
  o["mode"] = r.mode;
  o["task"] = r.task;
  o["model"] = opt(r.model);
  o["content"] = opt(r.content);
  o["elapsed_ms"] = opt(r.elapsed_ms);
  o["tool_calls"] = r.tool_calls;
  o["session_messages"] = r.session_messages;
  o["escalated"] = r.escalated;
  // Three states reach the reader: null for no verdict, true for accepted and false for rejected.
  // Writing a plain boolean would merge the first and the last.
  o["accepted"] = opt(r.accepted);
  o["consumed"] = r.consumed;
  o["run_at"] = r.run_at;
  return o;
}

json::Ordered to_json(const SidekickDecisionRow& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.id;
  o["session_id"] = r.session_id;
  o["route"] = r.route;
  o["prompt_excerpt"] = r.prompt_excerpt;
  o["eligible"] = r.eligible;
  o["reason"] = r.reason;
  o["created_at"] = r.created_at;
  return o;
}

// has_memory is written apart from memory_preview, so a null preview alone does not say that there
// is no memory.
json::Ordered to_json(const SidekickSessionSummaryRow& r) {
  json::Ordered o = json::Ordered::object();
  o["session_key"] = r.session_key;
  o["session_id"] = r.session_id;
  o["model"] = r.model;
  o["message_count"] = r.message_count;
  o["compacted_count"] = r.compacted_count;
  o["has_memory"] = r.has_memory;
  o["memory_preview"] = opt(r.memory_preview);
  o["updated_at"] = r.updated_at;
  return o;
}

// run_id and marker_id may each be null; session_id is the one link that is a plain string.
json::Ordered to_json(const SupervisorFeedbackRow& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.id;
  o["session_id"] = r.session_id;
  o["run_id"] = opt(r.run_id);
  o["marker_id"] = opt(r.marker_id);
  o["intervention_at"] = opt(r.intervention_at);
  o["stage"] = r.stage;
  o["helpful"] = r.helpful;
  o["correct_action"] = opt(r.correct_action);
  o["justification"] = opt(r.justification);
  o["created_at"] = r.created_at;
  return o;
}

// Gives the number of examples only, not their prompts or expected answers.
json::Ordered to_json(const CustomEvalRow& r) {
  json::Ordered o = json::Ordered::object();
  o["eval_id"] = r.eval_id;
  o["name"] = r.name;
  o["scoring_rule"] = r.scoring_rule;
  o["example_count"] = r.example_count;
  o["harness_sha256"] = opt(r.harness_sha256);
  o["source_file"] = opt(r.source_file);
  o["created_at"] = r.created_at;
  return o;
}

// The message text is left out; archived_at is null when the row has no such time.
json::Ordered to_json(const ChatSessionSummaryRow& r) {
  json::Ordered o = json::Ordered::object();
  o["session_id"] = r.session_id;
  o["title"] = r.title;
  o["message_count"] = r.message_count;
  o["updated_at"] = r.updated_at;
  o["archived_at"] = opt(r.archived_at);
  return o;
}

}  // namespace tq::db
