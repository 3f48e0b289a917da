/*
 * Builds the list of tools a client sees and answers which names belong to it. A constant table
 * pairs each tool name with its description and a function that makes the JSON Schema of its
 * arguments; `Prop` builds the schema of one argument, `props` gathers them by name, and
 * `obj_schema` wraps them as an object. `tools` runs those functions and `tools_list_text` keeps
 * the written result, so no schema is built before the list is asked for. Lookups by name need
 * just the table, whose row index is also the position under which `ToolRegistry` keeps a tool's
 * function. Nothing here checks a call's arguments against its schema: the schemas inform the
 * client.
 */
#include "server/mcp_catalog.h"

#include <string>

#include "store/db.h"

namespace tq::server::mcp_catalog {

// Starts as an object holding just "type", so the setters below can add their keys in any order.
// The type text goes in as given; nothing checks that later setters suit it.
Prop::Prop(std::string_view type) : value_(json::Value::object()) { value_["type"] = type; }

// Each setter writes one schema key and returns the same object, which allows chaining on a
// temporary. Calling a setter twice keeps the last value. The returned reference is good only as
// long as that temporary, so a chain has to be turned into a `json::Value` within the same
// expression.
Prop& Prop::description(std::string_view text) {
  value_["description"] = text;
  return *this;
}

// Inclusive lower bound. The parameter is unsigned, so a negative or fractional bound can't be
// expressed: a literal -1 would convert to 18446744073709551615.
Prop& Prop::minimum(std::uint64_t bound) {
  value_["minimum"] = bound;
  return *this;
}

// Inclusive upper bound, with the same unsigned limits as `minimum`.
Prop& Prop::maximum(std::uint64_t bound) {
  value_["maximum"] = bound;
  return *this;
}

// Lengths in JSON Schema count characters, not bytes, so text outside ASCII may take more bytes
// than the bound says. A minimum of 1 is how the schemas below rule out the empty string.
Prop& Prop::min_length(std::uint64_t bound) {
  value_["minLength"] = bound;
  return *this;
}

Prop& Prop::max_length(std::uint64_t bound) {
  value_["maxLength"] = bound;
  return *this;
}

// Writes the allowed values as an "enum" array in the order given. The type stays what the
// constructor set, so the values must agree with it; here they are strings.
Prop& Prop::one_of(std::initializer_list<std::string_view> allowed) {
  json::Value list = json::Value::array();
  for (std::string_view value : allowed) list.push_back(value);
  value_["enum"] = std::move(list);
  return *this;
}

// Schema shared by all elements of an array. `element` is taken by value, so a chained argument,
// which arrives as a reference, is copied first and the move below empties just that copy.
Prop& Prop::items(Prop element) {
  value_["items"] = std::move(element);
  return *this;
}

// Gives a nested object its members. The "type" is not touched, so the `Prop` must have been made
// with "object"; a description set before or after this call stays as well.
Prop& Prop::object(json::Value properties, std::initializer_list<std::string_view> required) {
  // Going through `obj_schema` keeps one rule for both nested and top-level objects: an empty
  // required list leaves the key out. Its "type" is dropped, and the other parts are moved over.
  json::Value schema = obj_schema(std::move(properties), required);
  value_["properties"] = std::move(schema["properties"]);
  // The check keeps an absent list absent, rather than giving the nested schema a "required"
  // member without names.
  if (schema.contains("required")) value_["required"] = std::move(schema["required"]);
  return *this;
}

// Turns name and schema pairs into one JSON object. A name given twice keeps its last schema.
json::Value props(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value out = json::Value::object();
  // Elements of an initializer list are const, so each schema is copied here even when the caller
  // moved it into the list.
  for (const auto& [name, schema] : members) out[std::string(name)] = schema;
  return out;
}

// Schema of an arguments object. Names in `required` are not compared with `properties`, so a name
// misspelt there would still be listed. With properties {"q": ...} and required {"q"} the result
// is {"type":"object","properties":{"q":...},"required":["q"]}.
json::Value obj_schema(json::Value properties, std::initializer_list<std::string_view> required) {
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // "required" is written only when it has names, so a tool whose arguments are all optional has
  // no such key.
  if (required.size() > 0) {
    json::Value names = json::Value::array();
    for (std::string_view name : required) names.push_back(name);
    schema["required"] = std::move(names);
  }
  return schema;
}

// Shared by the tools that act on one existing slot: `warm_slot`, `cool_slot` and `remove_slot`. A
// change here alters all three. Ids start at 1, so 0 does not fit the schema.
json::Value slot_schema() {
  return obj_schema(
      props({{"slot_id", Prop("integer").minimum(1).description("Residency slot id (see the residency tool).")}}),
      {"slot_id"});
}

// Shared by the listing and summary tools. The limit is optional and has no upper bound in the
// schema; a limit of 0 does not fit it.
json::Value limit_schema() {
  return obj_schema(props({{"limit", Prop("integer").minimum(1).description("Max rows to return.")}}));
}

// Shared by the tools that follow or cancel one download; the id is the one `start_model_download`
// returned, not a model id.
json::Value download_id_schema() {
  return obj_schema(
      props({{"download_id", Prop("string").description("Download id returned by start_model_download.")}}),
      {"download_id"});
}

// Shared by the training tools that need only the root directory. `training_outcome_schema`
// repeats this argument because it adds an optional run id.
json::Value training_artifact_root_schema() {
  return obj_schema(
      props({{"artifact_root", Prop("string").description("Local capture-import artifact root directory.")}}),
      {"artifact_root"});
}

// Arguments common to both benchmark tools, plus those that depend on `matrix`: true adds the
// array "candidates", false adds the single "candidate" with "route" and "model". It returns bare
// properties, and the callers wrap them without a required list, so an empty arguments object fits
// both schemas.
json::Value run_benchmark_properties(bool matrix) {
  json::Value properties = props({
      {"run_id", Prop("string").description("Run id; generated when omitted.")},
      {"suite", Prop("string").one_of({"routing-smoke", "local-comparison", "full-matrix", "automationbench-proxy"})},
      {"modes", Prop("array").items(
                    Prop("string")
                        .one_of({"main-only"})
                        .description("Canonical Vesk runtime. Legacy sidekick modes remain readable in historical "
                                     "evidence but cannot be scheduled."))},
      {"task_ids", Prop("array").items(Prop("string"))},
      {"dry_run", Prop("boolean").description("Default true: plan without spending tokens.")},
      {"record_skips", Prop("boolean")},
  });
  // The matrix form has no "route" or "model", since one override would have to cover several
  // candidates. The candidate names are spelled out in both branches, so a new one has to be added
  // to each, and to the default named in the description.
  if (matrix) {
    properties["candidates"] = Prop("array")
                                   .items(Prop("string").one_of({"gateway-glm", "local-main", "local-fast"}))
                                   .description("Defaults to gateway-glm, local-main, local-fast.");
  } else {
    properties["candidate"] = Prop("string").one_of({"gateway-glm", "local-main", "local-fast"});
    properties["route"] = Prop("string").one_of({"local", "gateway"});
    properties["model"] = Prop("string").description("Override the model id/path.");
  }
  return properties;
}

// One element of the tool list. The keys, including the camel case of "inputSchema", are the ones
// the MCP protocol uses, so clients depend on their spelling.
json::Value entry(std::string_view name, std::string_view description, json::Value input_schema) {
  json::Value tool = json::Value::object();
  tool["name"] = name;
  tool["description"] = description;
  tool["inputSchema"] = std::move(input_schema);
  return tool;
}

namespace {

// A tool without arguments still gets a full object schema, {"type":"object","properties":{}}, so
// each entry in the list has an "inputSchema" of the same shape.
json::Value no_args() { return obj_schema(json::Value::object()); }

// Both arguments are required, and the text must have 1 to 4000 characters: an empty text or one
// of 4001 does not fit.
json::Value classify_with_model_schema() {
  return obj_schema(
      props({
          {"model_id",
           Prop("string").description("Canonical classifier id from list_task_models, such as classifier.my-run.")},
          {"text", Prop("string").min_length(1).max_length(4000)},
      }),
      {"model_id", "text"});
}

// Unlike `slot_schema`, this needs a model as well, so a call naming just the slot does not fit.
json::Value assign_slot_schema() {
  return obj_schema(props({
                        {"slot_id", Prop("integer").minimum(1)},
                        {"model_id", Prop("string").description("Model id from list_models.")},
                    }),
                    {"slot_id", "model_id"});
}

json::Value start_model_download_schema() {
  return obj_schema(props({{"model_id", Prop("string").description("Snapshot id from list_snapshot_models.")}}),
                    {"model_id"});
}

// Only the prompt is required; the route, slot and session are optional context for the
// recommendation.
json::Value fusion_route_recommendation_schema() {
  return obj_schema(props({
                        {"prompt", Prop("string")},
                        {"current_route", Prop("string").one_of({"local", "gateway"})},
                        {"active_slot_id", Prop("integer").minimum(1)},
                        {"session_id", Prop("string")},
                    }),
                    {"prompt"});
}

// Both arguments are optional, so the tool can be called with an empty object.
json::Value export_fusion_benchmark_comparison_schema() {
  return obj_schema(props({
      {"limit", Prop("integer").minimum(1)},
      {"output_path", Prop("string")},
  }));
}

// Here "candidates" takes any strings, while the benchmark schemas restrict theirs to a fixed set
// of names.
json::Value export_automationbench_handoff_schema() {
  return obj_schema(props({
      {"run_id", Prop("string")},
      {"candidates", Prop("array").items(Prop("string"))},
      {"domains", Prop("array").items(Prop("string"))},
      {"num_examples", Prop("integer").minimum(1)},
      {"output_path", Prop("string")},
  }));
}

// The description is put together at run time so that it names the store's own constant and can't
// drift from it. `description` takes a view, so the text is held in a named string that lives
// until the schema has been built.
json::Value record_fusion_benchmark_schema() {
  // Rows written before the runtime recorded its back end read back with the store's default.
  const std::string backend_description =
      "Runtime that executed the attempt, such as vesk or external. Historical rows may contain " +
      std::string(db::kLegacyBackend) + ".";
  // Four of the arguments are required: run, task, mode and model. Counts and times may be 0 but
  // not negative. "local_mem_gb" is a number, so fractions fit, and "score" has no bounds at all,
  // so a negative score fits too.
  return obj_schema(props({
                        {"run_id", Prop("string")},
                        {"capture_run_id",
                         Prop("string").description("Per-attempt id joining this row to canonical runtime evidence.")},
                        {"runtime_backend", Prop("string").description(backend_description)},
                        {"task_id", Prop("string")},
                        {"mode", Prop("string")},
                        {"model", Prop("string")},
                        {"elapsed_ms", Prop("integer").minimum(0)},
                        {"prompt_tokens", Prop("integer").minimum(0)},
                        {"completion_tokens", Prop("integer").minimum(0)},
                        {"sidekick_runs", Prop("integer").minimum(0)},
                        {"sidekick_tool_calls", Prop("integer").minimum(0)},
                        {"gateway_used", Prop("boolean")},
                        {"compacted", Prop("boolean")},
                        {"context_tokens_before", Prop("integer").minimum(0)},
                        {"local_mem_gb", Prop("number").minimum(0)},
                        {"score", Prop("number")},
                        {"status", Prop("string")},
                        {"notes", Prop("string")},
                    }),
                    {"run_id", "task_id", "mode", "model"});
}

// These two differ only in the flag, because a table row holds a plain function pointer and can't
// carry an argument of its own.
json::Value run_fusion_benchmark_schema() { return obj_schema(run_benchmark_properties(false)); }
json::Value run_fusion_benchmark_matrix_schema() { return obj_schema(run_benchmark_properties(true)); }

// Slot and prompt are required. "max_tokens" runs from 1 to 8192, so 0 and 8193 are both outside
// it. "capture_run_id" has the same 1 to 200 length as `validate_agent_id` accepts, though the
// schema says nothing about which characters are allowed. The default of 2048 is told to the
// client in words only, so it must be kept in step with the code that applies it.
json::Value chat_completion_schema() {
  return obj_schema(
      props({
          {"slot_id", Prop("integer").minimum(1).description("A warm slot from residency.")},
          {"prompt", Prop("string")},
          {"session_id", Prop("string")},
          {"capture_run_id",
           Prop("string").min_length(1).max_length(200).description(
               "Optional caller-owned per-attempt evidence id; generated when omitted.")},
          {"max_tokens", Prop("integer").minimum(1).maximum(8192).description("Completion cap; default 2048.")},
      }),
      {"slot_id", "prompt"});
}

json::Value search_traces_schema() {
  return obj_schema(props({{"q", Prop("string").description("Search query.")}}), {"q"});
}

json::Value open_trace_schema() {
  return obj_schema(props({{"id", Prop("string").description("Session/turn/event id.")}}), {"id"});
}

// No argument is required, not even the pane. Only "view" is held to fixed values; pane, model and
// session are free strings.
json::Value ui_focus_schema() {
  return obj_schema(props({
      {"pane", Prop("string")},
      {"model", Prop("string")},
      {"view", Prop("string").one_of({"timeline", "tasks"}).description("Explore list view to land on.")},
      {"session", Prop("string").description("Scarvane session id to open in the explore transcript view.")},
  }));
}

// The run id is optional, and its description tells the client that leaving it out means the
// latest run.
json::Value training_outcome_schema() {
  return obj_schema(
      props({
          {"artifact_root", Prop("string").description("Local capture-import artifact root directory.")},
          {"run_id", Prop("string").description("Optional run id from training_runs; defaults to the latest run.")},
      }),
      {"artifact_root"});
}

// The mapping is optional as a whole but not in part: a client that sends one must give all three
// columns. Sending just "label_column" does not fit, while leaving out "mapping" does.
json::Value compile_training_plan_schema() {
  json::Value mapping = Prop("object")
                            .description("Confirmed tabular column mapping; omit to use the inspection's recommendation.")
                            .object(props({
                                        {"input_columns", Prop("array").items(Prop("string"))},
                                        {"label_column", Prop("string")},
                                        {"group_column", Prop("string")},
                                    }),
                                    {"input_columns", "label_column", "group_column"});
  return obj_schema(
      props({
          {"artifact_root", Prop("string").description("Local workload root containing workload-card.json.")},
          {"source_path", Prop("string").description("One local source file (jsonl/json/ndjson/csv/xlsx).")},
          {"mapping", std::move(mapping)},
          {"model_profile", Prop("string").description("Model profile; defaults to tarnquiver/auto.")},
          {"output_model_name", Prop("string")},
      }),
      {"artifact_root", "source_path"});
}

json::Value explore_query_schema() {
  return obj_schema(props({{"sql", Prop("string").description("Read-only SQL against the scarvane database.")}}),
                    {"sql"});
}

json::Value explore_scan_start_schema() {
  return obj_schema(props({{"limit", Prop("integer").minimum(1).description("Optional cap on sessions to scan.")}}));
}

// Row order is the order clients see, and a row's index is the tool's position in the registry's
// arrays. Both sides get the index from `position`, so rows may be moved freely between builds. A
// name must be unique: a second row with the same name would be listed, but a lookup would stop at
// the first. The last field is a function, not a schema, because a `json::Value` is made at run
// time while the table is a compile-time constant.
constexpr Row kRows[] = {
    // Status, models, slots and downloads.
    {"status", "Local runtime status: services, warm slots, metrics.", no_args},
    {"list_models", "List locally cached models.", no_args},
    {"list_snapshot_models", "Bundled local MLX snapshot catalog.", no_args},
    {"list_task_models", "List completed local task classifiers without exposing filesystem paths.", no_args},
    {"classify_with_model",
     "Classify one text example with a completed local task model. Input stays on this Mac and is not retained.",
     classify_with_model_schema},
    {"residency", "Warm-slot residency (which models are loaded).", no_args},
    {"knowledge_dossiers", "Bundled public per-model dossiers.", no_args},
    {"local_benchmarks", "Local live benchmark rows.", no_args},
    {"fusion_benchmark_matrix", "Fusion benchmark modes and fixed local task set.", no_args},
    {"aa_models", "Artificial Analysis external pricing/speed/quality.", no_args},
    {"add_slot", "Add an empty residency slot; returns its slot_id.", no_args},
    {"assign_slot", "Assign a locally cached model to a residency slot (cools the slot first if warm).",
     assign_slot_schema},
    {"warm_slot",
     "Warm a residency slot: evicts LRU slots to fit the memory budget, spawns the model server, then loads in the "
     "background. Poll residency until the slot state is 'running'.",
     slot_schema},
    {"cool_slot", "Cool a residency slot (stops its model server).", slot_schema},
    {"remove_slot", "Remove a residency slot entirely.", slot_schema},
    {"start_model_download",
     "Start a snapshot model download in the background; returns a download_id to poll with model_download_status. "
     "One running download per model id.",
     start_model_download_schema},
    {"model_download_status",
     "Per-file progress, status (running|done|error|cancelled), and recent logs for one download.",
     download_id_schema},
    {"list_model_downloads", "All tracked model downloads with progress.", no_args},
    {"cancel_model_download", "Cancel a running model download.", download_id_schema},

    // Fusion routing and benchmarks.
    {"fusion_route_recommendation", "Recommend local, local+sidekick, or gateway for a prompt.",
     fusion_route_recommendation_schema},
    {"fusion_route_decisions",
     "Recent persisted Fusion route policy decisions with sidekick, gateway, token, and memory accounting.",
     limit_schema},
    {"fusion_benchmark_results", "Recent Fusion benchmark result rows.", limit_schema},
    {"fusion_benchmark_summary", "Aggregate Fusion benchmark results by route, mode, and model.", limit_schema},
    {"fusion_benchmark_run_summary", "Compare Fusion benchmark modes within each run.", limit_schema},
    {"export_fusion_benchmark_comparison", "Write a local Fusion comparison packet for external eval tooling.",
     export_fusion_benchmark_comparison_schema},
    {"export_automationbench_handoff",
     "Write a local AutomationBench handoff packet with candidates, runner hints, and desktop callback mapping.",
     export_automationbench_handoff_schema},
    {"record_fusion_benchmark", "Record one Fusion benchmark result row.", record_fusion_benchmark_schema},
    {"run_fusion_benchmark",
     "Plan or run a Fusion benchmark for one candidate. Single-flight: fails with a conflict while another run is "
     "active; cancel via cancel_fusion_benchmark_run.",
     run_fusion_benchmark_schema},
    {"run_fusion_benchmark_matrix",
     "Plan or run a Fusion benchmark across candidates. Single-flight: fails with a conflict while another run is "
     "active.",
     run_fusion_benchmark_matrix_schema},
    {"fusion_benchmark_run_status", "The active benchmark run (run_id, started_at, cancel_requested), or null.",
     no_args},
    {"cancel_fusion_benchmark_run",
     "Request cancellation of the active benchmark run; the run loop stops between rows.", no_args},

    // Chat, traces, window focus, training and exploration.
    {"chat_completion",
     "Non-streaming canonical-runtime chat completion against a warm residency slot. Returns capture_run_id for "
     "immutable evidence correlation; warm a slot first.",
     chat_completion_schema},
    {"chat_runs", "Recent desktop chat route accounting rows.", limit_schema},
    {"chat_route_metrics", "Aggregate desktop chat route latency, token, tool, sidekick, and gateway usage.",
     limit_schema},
    {"sidekick_metrics", "Aggregate recent sidekick usage, handoff, escalation, and feedback metrics.", limit_schema},
    {"sidekick_session_summaries", "Inspect persisted sidekick session memory and compacted summaries.",
     limit_schema},
    {"list_traces", "List recent Scarvane sessions.", limit_schema},
    {"search_traces", "Search Scarvane traces.", search_traces_schema},
    {"open_trace", "Open a session/turn/event.", open_trace_schema},
    {"ui_focus",
     "Drive the GUI to a pane. For the explore pane, optional view (timeline|tasks) and session (session id) "
     "deep-link to a list view or one transcript.",
     ui_focus_schema},
    {"training_chain",
     "Doctor-style state of one workload's training chain (workload card -> dataset manifest -> plan -> environment "
     "-> run -> live service): first broken link plus per-link checks. Statistics and statuses only.",
     training_artifact_root_schema},
    {"training_runs",
     "The workload's training runs index, newest first, with per-run outcome availability. Aggregate data only.",
     training_artifact_root_schema},
    {"training_outcome",
     "The outcome.json summary (gates, failure clusters, next steps) for one training run, or the latest when "
     "run_id is omitted.",
     training_outcome_schema},
    {"training_target_backlog", "The dataset manifest's remaining trainable target columns with coverage statistics.",
     training_artifact_root_schema},
    {"compile_training_plan",
     "Compile a dropped source file into an executable local training plan. Local-only: no uploads, no provider "
     "calls, and the plan is pinned to a $0 budget; pricing and run dispatch happen later through the consented "
     "HTTP flow.",
     compile_training_plan_schema},
    {"explore_status",
     "Availability of the user's local agent-trace warehouse (Scarvane ClickHouse + explore artifacts): services "
     "up, data dir, which side tables exist.",
     no_args},
    {"explore_query",
     "Query the user's local agent-trace warehouse (Scarvane ClickHouse, read-only). SELECT/SHOW/DESCRIBE/WITH "
     "only; returns JSONEachRow text.",
     explore_query_schema},
    {"explore_scan_start",
     "Start the explore scan pipeline (scan, cluster, languages, commits) against the resident local model. Fails "
     "if already running or no local model is serving; poll with explore_status / GET /api/explore/scan.",
     explore_scan_start_schema},
};

// `kToolCount` sizes the registry's arrays, which are indexed by row. With fewer slots than rows
// the last tools would index past the end, so adding or removing a row without changing the count
// stops the build.
static_assert(std::size(kRows) == kToolCount);

}  // namespace

// The view covers a table with static lifetime, so callers may keep it.
std::span<const Row> rows() { return kRows; }

// Builds the whole array anew on each call, running every row's schema function. `tools_list_text`
// is the way to get the list without paying for that again.
json::Value tools() {
  json::Value catalogue = json::Value::array();
  for (const Row& row : kRows) catalogue.push_back(entry(row.name, row.description, row.input_schema()));
  return catalogue;
}

// The finished {"tools":[...]} object as text, written on the first call and returned by reference
// from then on. The language makes the initialisation of a local static safe across threads:
// callers that arrive during the first build wait for it. If building throws, the next call tries
// again. The text never changes afterwards, so the reference stays good while the server runs.
const std::string& tools_list_text() {
  static const std::string text = [] {
    json::Value result = json::Value::object();
    result["tools"] = tools();
    return json::write(result);
  }();
  return text;
}

// Says only that the name is in the catalogue; whether a function was registered for it is the
// registry's matter.
bool is_listed(std::string_view name) { return position(name).has_value(); }

// Row index of a name, by an exact, case-sensitive match. "status" gives 0, "list_models" gives 1,
// and "Status" or an empty name gives none. A plain scan over a few dozen short names needs no
// index to build or lock, so it can run on several threads at once.
std::optional<std::size_t> position(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (kRows[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace tq::server::mcp_catalog
