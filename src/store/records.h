#pragma once

// Row and input records of the store. Row records serialise with their field names as keys, in
// field order, every key present and absent values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tq {

// One model slot as persisted across restarts.
struct PersistedSlot {
  std::uint32_t slot_id = 0;
  std::optional<std::string> model_id;
  std::optional<std::string> model_path;
  bool warm = false;
  bool thinking = false;
  std::optional<std::uint16_t> port;
  float mem_gb = 0;
  std::uint32_t ordinal = 0;
  bool operator==(const PersistedSlot&) const = default;
};

namespace db {

struct BenchRow {
  std::string model;
  std::optional<double> tok_per_sec;
  std::optional<double> mem_gb;
  std::optional<std::uint64_t> load_ms;
  std::string run_at;
};

struct TrainingThreadRow {
  std::string thread_id;
  std::string title;
  std::string artifact_root;
  std::string workload_json;
  std::string flow_json;
  std::string status;
  std::string created_at;
  std::string updated_at;
};

struct TrainingThreadSummaryRow {
  std::string thread_id;
  std::string title;
  std::string status;
  std::string created_at;
  std::string updated_at;
};

struct ChatRunInput {
  std::string run_id;
  std::string runtime_backend;
  std::string session_id;
  std::string route;
  std::string model;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::uint64_t tool_calls = 0;
  bool sidekick_spawned = false;
  bool gateway_used = false;
  bool compacted = false;
  std::optional<std::string> compaction_reason;
  std::optional<std::uint64_t> context_tokens_before;
  std::optional<double> local_mem_gb;
  bool gateway_available = false;
  bool gateway_avoided = false;
  std::string status;
  std::optional<std::string> error;
};

struct ChatRunRow {
  std::uint64_t id = 0;
  std::optional<std::string> run_id;
  std::string runtime_backend;
  std::string app_version;
  std::string runtime_version;
  std::string session_id;
  std::string route;
  std::string model;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::uint64_t tool_calls = 0;
  bool sidekick_spawned = false;
  bool gateway_used = false;
  bool compacted = false;
  std::optional<std::string> compaction_reason;
  std::optional<std::uint64_t> context_tokens_before;
  std::optional<double> local_mem_gb;
  bool gateway_available = false;
  bool gateway_avoided = false;
  std::string status;
  std::optional<std::string> error;
  std::string run_at;
};

struct FusionBenchmarkInput {
  std::string run_id;
  std::string task_id;
  std::string mode;
  std::string model;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::uint64_t sidekick_runs = 0;
  std::uint64_t sidekick_tool_calls = 0;
  bool gateway_used = false;
  bool compacted = false;
  std::optional<std::uint64_t> context_tokens_before;
  std::optional<double> local_mem_gb;
  std::optional<double> score;
  std::string status;
  std::optional<std::string> notes;
  std::optional<double> cost_usd;
  std::optional<std::string> cost_basis;
  std::optional<std::string> split;
  std::optional<std::string> harness_sha256;
  std::optional<std::string> split_sha256;
  std::optional<std::string> capture_run_id;
  std::string runtime_backend;
};

struct FusionBenchmarkRow {
  std::uint64_t id = 0;
  std::string run_id;
  std::optional<std::string> capture_run_id;
  std::string runtime_backend;
  std::string task_id;
  std::string mode;
  std::string model;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::uint64_t sidekick_runs = 0;
  std::uint64_t sidekick_tool_calls = 0;
  bool gateway_used = false;
  bool compacted = false;
  std::optional<std::uint64_t> context_tokens_before;
  std::optional<double> local_mem_gb;
  std::optional<double> score;
  std::string status;
  std::optional<std::string> notes;
  std::string run_at;
  std::optional<double> cost_usd;
  std::optional<std::string> cost_basis;
  std::optional<std::string> split;
  std::optional<std::string> harness_sha256;
  std::optional<std::string> split_sha256;
};

struct FusionRouteDecisionInput {
  std::string prompt_excerpt;
  std::optional<std::string> current_route;
  std::string recommended_route;
  bool use_sidekick = false;
  bool escalate_gateway = false;
  bool upgrade_sidekick = false;
  std::string reason;
  std::string policy_class;
  std::optional<std::string> signals;
  std::optional<std::string> main_model;
  std::optional<std::string> sidekick_model;
  std::optional<std::string> gateway_model;
  bool local_ready = false;
  bool sidekick_ready = false;
  bool gateway_ready = false;
  std::uint64_t prompt_tokens = 0;
  std::optional<double> local_mem_gb;
};

struct FusionRouteDecisionRow {
  std::uint64_t id = 0;
  std::string prompt_excerpt;
  std::optional<std::string> current_route;
  std::string recommended_route;
  bool use_sidekick = false;
  bool escalate_gateway = false;
  bool upgrade_sidekick = false;
  std::string reason;
  std::string policy_class;
  std::optional<std::string> signals;
  std::optional<std::string> main_model;
  std::optional<std::string> sidekick_model;
  std::optional<std::string> gateway_model;
  bool local_ready = false;
  bool sidekick_ready = false;
  bool gateway_ready = false;
  std::uint64_t prompt_tokens = 0;
  std::optional<double> local_mem_gb;
  std::string created_at;
};

struct SidekickEventRow {
  std::uint64_t id = 0;
  std::string session_id;
  std::string mode;
  std::string stage;
  std::string detail;
  std::string created_at;
};

struct SidekickRunRow {
  std::uint64_t id = 0;
  std::string session_id;
  std::string mode;
  std::string task;
  std::optional<std::string> model;
  std::optional<std::string> content;
  std::optional<std::uint64_t> elapsed_ms;
  std::uint64_t tool_calls = 0;
  std::uint64_t session_messages = 0;
  bool escalated = false;
  std::optional<bool> accepted;
  bool consumed = false;
  std::string run_at;
};

struct SidekickDecisionRow {
  std::uint64_t id = 0;
  std::string session_id;
  std::string route;
  std::string prompt_excerpt;
  bool eligible = false;
  std::string reason;
  std::string created_at;
};

struct SidekickSessionSummaryRow {
  std::string session_key;
  std::string session_id;
  std::string model;
  std::uint64_t message_count = 0;
  std::uint64_t compacted_count = 0;
  bool has_memory = false;
  std::optional<std::string> memory_preview;
  std::string updated_at;
};

struct SupervisorFeedbackInput {
  std::string session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> marker_id;
  std::optional<std::uint64_t> intervention_at;
  std::string stage;
  bool helpful = false;
  std::optional<std::string> correct_action;
  std::optional<std::string> justification;
};

struct SupervisorFeedbackRow {
  std::uint64_t id = 0;
  std::string session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> marker_id;
  std::optional<std::uint64_t> intervention_at;
  std::string stage;
  bool helpful = false;
  std::optional<std::string> correct_action;
  std::optional<std::string> justification;
  std::string created_at;
};

struct CustomEvalExampleInput {
  std::string task_id;
  std::string prompt;
  std::string expected;
};

struct CustomEvalInput {
  std::string eval_id;
  std::string name;
  std::string scoring_rule;
  std::vector<CustomEvalExampleInput> examples;
  std::optional<std::string> harness_sha256;
  std::optional<std::string> source_file;
};

struct CustomEvalRow {
  std::string eval_id;
  std::string name;
  std::string scoring_rule;
  std::uint64_t example_count = 0;
  std::optional<std::string> harness_sha256;
  std::optional<std::string> source_file;
  std::string created_at;
};

// Used inside the system only; it has no JSON form.
struct CustomEvalExampleRow {
  std::string eval_id;
  std::string task_id;
  std::string prompt;
  std::string expected;
  std::uint64_t ordinal = 0;
};

struct ChatSessionRow {
  std::string session_id;
  std::string schema;
  std::string messages;
  std::string updated_at;
};

struct ChatSessionSummaryRow {
  std::string session_id;
  std::string title;
  std::uint64_t message_count = 0;
  std::string updated_at;
  std::optional<std::string> archived_at;
};

// JSON forms, keys in field order.
json::Ordered to_json(const BenchRow& row);
json::Ordered to_json(const TrainingThreadSummaryRow& row);
json::Ordered to_json(const ChatRunRow& row);
json::Ordered to_json(const FusionBenchmarkRow& row);
json::Ordered to_json(const FusionRouteDecisionRow& row);
json::Ordered to_json(const SidekickEventRow& row);
json::Ordered to_json(const SidekickRunRow& row);
json::Ordered to_json(const SidekickDecisionRow& row);
json::Ordered to_json(const SidekickSessionSummaryRow& row);
json::Ordered to_json(const SupervisorFeedbackRow& row);
json::Ordered to_json(const CustomEvalRow& row);
json::Ordered to_json(const ChatSessionSummaryRow& row);

// A list of rows as a JSON array.
template <class Row>
json::Ordered to_json(const std::vector<Row>& rows) {
  json::Ordered out = json::Ordered::array();
  for (const auto& row : rows) out.push_back(to_json(row));
  return out;
}

}  // namespace db
}  // namespace tq
