/*
 * Defines the plain data that passes between the store's accessors and their callers. Input
 * records carry what a caller supplies, and row records carry what a query returns, usually with
 * an id or timestamp that the input lacks. A std::optional field stands for a value that may be
 * absent, while a plain field with a default cannot show that it was never set. Rows meant for
 * replies are followed by a TQ_JSON_RECORD list, which the to_json templates at the end use
 * through json::write. The structs hold their own strings and vectors, so a row stays valid after
 * the statement and the connection lock are gone.
 */
#pragma once

// Row and input records of the store. Row records serialise with their field names as keys, in
// field order, every key present and absent values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace tq {

// One model slot as persisted across restarts.
struct PersistedSlot {
  // The plain members have initialisers, so a default-built slot is fully defined: number 0, not
  // warm, no model and no port.
  std::uint32_t slot_id = 0;
  std::optional<std::string> model_id;
  std::optional<std::string> model_path;
  bool warm = false;
  bool thinking = false;
  // Absent is distinct from 0, and the type limits a port to 0 to 65535.
  std::optional<std::uint16_t> port;
  float mem_gb = 0;
  std::uint32_t ordinal = 0;
  // Compares member by member, so an empty optional differs from one holding a default value: no
  // port is not equal to port 0. mem_gb is compared exactly, without a tolerance, and a NaN there
  // would make a slot unequal even to itself.
  bool operator==(const PersistedSlot&) const = default;
};

namespace db {

struct BenchRow {
  std::string model;
  std::optional<double> tok_per_sec;
  std::optional<double> mem_gb;
  // Unsigned here, while record_benchmark accepts a signed 64-bit value.
  std::optional<std::uint64_t> load_ms;
  std::string run_at;
};
// The list is kept apart from the struct and sets the order of the JSON keys. Keep it in step with
// the members, and with the hand-written function for the same row in records.cpp.
TQ_JSON_RECORD(BenchRow,
               TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(tok_per_sec),
               TQ_JSON_FIELD(mem_gb),
               TQ_JSON_FIELD(load_ms),
               TQ_JSON_FIELD(run_at))

struct TrainingThreadRow {
  // The full thread, with its workload and flow as text. It has no JSON field list, so the to_json
  // template is not meant for it; the summary below is the form for replies.
  std::string thread_id;
  std::string title;
  std::string artifact_root;
  // Held as a string of JSON, not as a parsed value, so whoever reads it has to parse it and deal
  // with a parse failure.
  std::string workload_json;
  std::string flow_json;
  std::string status;
  std::string created_at;
  std::string updated_at;
};

// Leaves out artifact_root, workload_json and flow_json, so a listing does not carry the large
// texts of each thread.
struct TrainingThreadSummaryRow {
  std::string thread_id;
  std::string title;
  std::string status;
  std::string created_at;
  std::string updated_at;
};
TQ_JSON_RECORD(TrainingThreadSummaryRow,
               TQ_JSON_FIELD(thread_id),
               TQ_JSON_FIELD(title),
               TQ_JSON_FIELD(status),
               TQ_JSON_FIELD(created_at),
               TQ_JSON_FIELD(updated_at))

// A run's failure text is kept in at most this many bytes (its start and how long it was), and a
// listing reads no more of any row's, so neither grows with what failed.
inline constexpr std::size_t kChatRunErrorBytes = 4096;

// What a caller reports about a finished run. It has no id, app_version, runtime_version or
// run_at, which appear only in the row.
struct ChatRunInput {
  std::string run_id;
  std::string runtime_backend;
  std::string session_id;
  std::string route;
  std::string model;
  // The measurements are optional so that a run which failed before reporting usage can leave them
  // empty instead of claiming 0 tokens.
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

// The input's fields plus the id, the two versions and the time. run_id is optional here, unlike
// in the input, so code that matches runs by it must handle a row that has none.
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
  // Independent of status as far as the type goes: nothing here forces a failed run to carry a
  // text, so test for presence before use.
  std::optional<std::string> error;
  std::string run_at;
};
TQ_JSON_RECORD(ChatRunRow,
               TQ_JSON_FIELD(id),
               TQ_JSON_FIELD(run_id),
               TQ_JSON_FIELD(runtime_backend),
               TQ_JSON_FIELD(app_version),
               TQ_JSON_FIELD(runtime_version),
               TQ_JSON_FIELD(session_id),
               TQ_JSON_FIELD(route),
               TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(elapsed_ms),
               TQ_JSON_FIELD(prompt_tokens),
               TQ_JSON_FIELD(completion_tokens),
               TQ_JSON_FIELD(tool_calls),
               TQ_JSON_FIELD(sidekick_spawned),
               TQ_JSON_FIELD(gateway_used),
               TQ_JSON_FIELD(compacted),
               TQ_JSON_FIELD(compaction_reason),
               TQ_JSON_FIELD(context_tokens_before),
               TQ_JSON_FIELD(local_mem_gb),
               TQ_JSON_FIELD(gateway_available),
               TQ_JSON_FIELD(gateway_avoided),
               TQ_JSON_FIELD(status),
               TQ_JSON_FIELD(error),
               TQ_JSON_FIELD(run_at))

struct FusionBenchmarkInput {
  // Filled by the caller for record_fusion_benchmark, which binds each member by number. A new
  // member has no effect until the INSERT, its bind, the SELECT and the row reader handle it as
  // well.
  std::string run_id;
  std::string task_id;
  std::string mode;
  std::string model;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  // Plain counts default to 0, so a caller that leaves them alone records "no sidekick runs", not
  // "unknown".
  std::uint64_t sidekick_runs = 0;
  std::uint64_t sidekick_tool_calls = 0;
  bool gateway_used = false;
  bool compacted = false;
  std::optional<std::uint64_t> context_tokens_before;
  std::optional<double> local_mem_gb;
  std::optional<double> score;
  // Required text with no default, so a caller that forgets it stores an empty string. The listing
  // fills in a status only for NULL, and an empty string is not NULL: it would be read back as it
  // is.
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

// The member order matters twice: the listing's designated initialisers must follow it, and the
// JSON keys do. Moving a member means moving its initialiser too, or the listing no longer
// compiles.
struct FusionBenchmarkRow {
  std::uint64_t id = 0;
  std::string run_id;
  // Third in the struct but column 23 of the listing's SELECT; the two orders are independent and
  // tied together only by the index in the reader.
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
  // Not optional, because the query derives a value from the notes when the column is NULL.
  std::string status;
  std::optional<std::string> notes;
  // UTC text such as 2025-01-31T08:05:09Z, set by the store. The fixed width makes plain string
  // order the same as time order, to the second.
  std::string run_at;
  std::optional<double> cost_usd;
  std::optional<std::string> cost_basis;
  std::optional<std::string> split;
  std::optional<std::string> harness_sha256;
  std::optional<std::string> split_sha256;
};
// Names each member of the row, with runtime_backend right after capture_run_id as in the struct.
TQ_JSON_RECORD(FusionBenchmarkRow,
               TQ_JSON_FIELD(id),
               TQ_JSON_FIELD(run_id),
               TQ_JSON_FIELD(capture_run_id),
               TQ_JSON_FIELD(runtime_backend),
               TQ_JSON_FIELD(task_id),
               TQ_JSON_FIELD(mode),
               TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(elapsed_ms),
               TQ_JSON_FIELD(prompt_tokens),
               TQ_JSON_FIELD(completion_tokens),
               TQ_JSON_FIELD(sidekick_runs),
               TQ_JSON_FIELD(sidekick_tool_calls),
               TQ_JSON_FIELD(gateway_used),
               TQ_JSON_FIELD(compacted),
               TQ_JSON_FIELD(context_tokens_before),
               TQ_JSON_FIELD(local_mem_gb),
               TQ_JSON_FIELD(score),
               TQ_JSON_FIELD(status),
               TQ_JSON_FIELD(notes),
               TQ_JSON_FIELD(run_at),
               TQ_JSON_FIELD(cost_usd),
               TQ_JSON_FIELD(cost_basis),
               TQ_JSON_FIELD(split),
               TQ_JSON_FIELD(harness_sha256),
               TQ_JSON_FIELD(split_sha256))

struct FusionRouteDecisionInput {
  // The question a routing decision answered, the route in use, the one recommended and the state
  // it was based on. The store adds id and created_at.
  std::string prompt_excerpt;
  // The route before the decision may be unknown, but the recommended one below is always stored
  // as text.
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
  // Plain, unlike the token counts of a benchmark, so a count that was never set is stored as 0
  // and cannot be told from a real 0.
  std::uint64_t prompt_tokens = 0;
  std::optional<double> local_mem_gb;
};

// Has the same members in the same order as the input, between id and created_at. The listing
// relies on that order for its initialisers.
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
  // Stamped by the store when the decision is inserted, not when it was made by the caller.
  std::string created_at;
};
TQ_JSON_RECORD(FusionRouteDecisionRow,
               TQ_JSON_FIELD(id),
               TQ_JSON_FIELD(prompt_excerpt),
               TQ_JSON_FIELD(current_route),
               TQ_JSON_FIELD(recommended_route),
               TQ_JSON_FIELD(use_sidekick),
               TQ_JSON_FIELD(escalate_gateway),
               TQ_JSON_FIELD(upgrade_sidekick),
               TQ_JSON_FIELD(reason),
               TQ_JSON_FIELD(policy_class),
               TQ_JSON_FIELD(signals),
               TQ_JSON_FIELD(main_model),
               TQ_JSON_FIELD(sidekick_model),
               TQ_JSON_FIELD(gateway_model),
               TQ_JSON_FIELD(local_ready),
               TQ_JSON_FIELD(sidekick_ready),
               TQ_JSON_FIELD(gateway_ready),
               TQ_JSON_FIELD(prompt_tokens),
               TQ_JSON_FIELD(local_mem_gb),
               TQ_JSON_FIELD(created_at))

struct SidekickEventRow {
  // One telemetry entry. Apart from id and created_at, its members are the four strings that
  // record_sidekick_event takes.
  std::uint64_t id = 0;
  std::string session_id;
  std::string mode;
  std::string stage;
  std::string detail;
  std::string created_at;
};
TQ_JSON_RECORD(SidekickEventRow,
               TQ_JSON_FIELD(id),
               TQ_JSON_FIELD(session_id),
               TQ_JSON_FIELD(mode),
               TQ_JSON_FIELD(stage),
               TQ_JSON_FIELD(detail),
               TQ_JSON_FIELD(created_at))

struct SidekickRunRow {
  std::uint64_t id = 0;
  std::string session_id;
  std::string mode;
  std::string task;
  // May be absent, as may content and elapsed_ms, so check each before use; the counts further
  // down are plain and fall back to 0.
  std::optional<std::string> model;
  std::optional<std::string> content;
  std::optional<std::uint64_t> elapsed_ms;
  std::uint64_t tool_calls = 0;
  std::uint64_t session_messages = 0;
  bool escalated = false;
  // Empty until there is a verdict. set_sidekick_run_feedback also takes an optional, so test
  // has_value() first: in a condition, the optional itself is true even when it holds false.
  std::optional<bool> accepted;
  bool consumed = false;
  std::string run_at;
};
TQ_JSON_RECORD(SidekickRunRow,
               TQ_JSON_FIELD(id),
               TQ_JSON_FIELD(session_id),
               TQ_JSON_FIELD(mode),
               TQ_JSON_FIELD(task),
               TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(content),
               TQ_JSON_FIELD(elapsed_ms),
               TQ_JSON_FIELD(tool_calls),
               TQ_JSON_FIELD(session_messages),
               TQ_JSON_FIELD(escalated),
               TQ_JSON_FIELD(accepted),
               TQ_JSON_FIELD(consumed),
               TQ_JSON_FIELD(run_at))

struct SidekickDecisionRow {
  // Records whether a prompt was eligible and why, with an excerpt of the prompt instead of its
  // whole text.
  std::uint64_t id = 0;
  std::string session_id;
  std::string route;
  std::string prompt_excerpt;
  bool eligible = false;
  std::string reason;
  std::string created_at;
};
TQ_JSON_RECORD(SidekickDecisionRow,
               TQ_JSON_FIELD(id),
               TQ_JSON_FIELD(session_id),
               TQ_JSON_FIELD(route),
               TQ_JSON_FIELD(prompt_excerpt),
               TQ_JSON_FIELD(eligible),
               TQ_JSON_FIELD(reason),
               TQ_JSON_FIELD(created_at))

struct SidekickSessionSummaryRow {
  // Kept apart from session_id, so do not assume that the two strings are equal or use one in
  // place of the other.
  std::string session_key;
  std::string session_id;
  std::string model;
  std::uint64_t message_count = 0;
  std::uint64_t compacted_count = 0;
  // A flag of its own, so a row can say that memory exists while memory_preview is empty.
  bool has_memory = false;
  std::optional<std::string> memory_preview;
  std::string updated_at;
};
TQ_JSON_RECORD(SidekickSessionSummaryRow,
               TQ_JSON_FIELD(session_key),
               TQ_JSON_FIELD(session_id),
               TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(message_count),
               TQ_JSON_FIELD(compacted_count),
               TQ_JSON_FIELD(has_memory),
               TQ_JSON_FIELD(memory_preview),
               TQ_JSON_FIELD(updated_at))

struct SupervisorFeedbackInput {
  // Feedback as the caller gives it; id and created_at exist only in the row.
  std::string session_id;
  std::optional<std::string> run_id;
  // Decides how supervisor_feedback_named finds the row. With a marker it is matched by marker
  // only; without one it is matched by run_id, and only the newest row of each run and stage
  // counts. If rows 4 and 9 have no marker and share run and stage, only 9 is returned. A row with
  // neither marker nor run is not found by that lookup.
  std::optional<std::string> marker_id;
  std::optional<std::uint64_t> intervention_at;
  std::string stage;
  bool helpful = false;
  std::optional<std::string> correct_action;
  std::optional<std::string> justification;
};

// The highest id is what makes a row the newest in the lookup by run, so compare ids and not
// created_at to decide which judgment holds.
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
TQ_JSON_RECORD(SupervisorFeedbackRow,
               TQ_JSON_FIELD(id),
               TQ_JSON_FIELD(session_id),
               TQ_JSON_FIELD(run_id),
               TQ_JSON_FIELD(marker_id),
               TQ_JSON_FIELD(intervention_at),
               TQ_JSON_FIELD(stage),
               TQ_JSON_FIELD(helpful),
               TQ_JSON_FIELD(correct_action),
               TQ_JSON_FIELD(justification),
               TQ_JSON_FIELD(created_at))

struct CustomEvalExampleInput {
  // One example without the id of its evaluation or a position; those are members of the stored
  // example row.
  std::string task_id;
  std::string prompt;
  std::string expected;
};

// Carries the evaluation together with its examples, so both reach insert_custom_eval in a single
// call. The caller chooses eval_id, which the other custom evaluation calls use as the key.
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
  // Stands in for the examples themselves, which have to be fetched with
  // list_custom_eval_examples.
  std::uint64_t example_count = 0;
  std::optional<std::string> harness_sha256;
  std::optional<std::string> source_file;
  std::string created_at;
};
TQ_JSON_RECORD(CustomEvalRow,
               TQ_JSON_FIELD(eval_id),
               TQ_JSON_FIELD(name),
               TQ_JSON_FIELD(scoring_rule),
               TQ_JSON_FIELD(example_count),
               TQ_JSON_FIELD(harness_sha256),
               TQ_JSON_FIELD(source_file),
               TQ_JSON_FIELD(created_at))

// Used inside the system only; it has no JSON form.
struct CustomEvalExampleRow {
  // Ties the example to its evaluation; task_id alone does not name the evaluation.
  std::string eval_id;
  std::string task_id;
  std::string prompt;
  std::string expected;
  // A number for the example's place, defaulting to 0.
  std::uint64_t ordinal = 0;
};

// The full session with its messages as one string. Look-ups take the schema along with the
// session id, so a caller gets only sessions in the schema it asks for.
struct ChatSessionRow {
  std::string session_id;
  std::string schema;
  std::string messages;
  std::string updated_at;
};

// For listings: a title and a message count in place of the messages text, which can be long.
struct ChatSessionSummaryRow {
  std::string session_id;
  std::string title;
  std::uint64_t message_count = 0;
  std::string updated_at;
  // Optional, so a session without an archive time gives null in JSON rather than an empty string.
  std::optional<std::string> archived_at;
};
TQ_JSON_RECORD(ChatSessionSummaryRow,
               TQ_JSON_FIELD(session_id),
               TQ_JSON_FIELD(title),
               TQ_JSON_FIELD(message_count),
               TQ_JSON_FIELD(updated_at),
               TQ_JSON_FIELD(archived_at))

// The JSON form of a row record (or a list of them) as a value that keeps the declared key
// order, for replies written as they are.
template <class Row>
json::Ordered to_json(const Row& row) {
  // Writes the row as JSON text and parses that text again, so the keys come from the row's field
  // list and stay in its order. The cost is one extra pass over the text for each row.
  return json::Ordered::parse(json::write(row));
}

// Being the more specialised template, this one is chosen for a vector over the general form
// above.
template <class Row>
json::Ordered to_json(const std::vector<Row>& rows) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json::Ordered out = json::Ordered::array();
  // Each element goes through the to_json for its own type, and the array keeps the order of the
  // vector, so rows listed newest first stay that way.
  for (const auto& row : rows) out.push_back(to_json(row));
  return out;
}

}  // namespace db
}  // namespace tq
