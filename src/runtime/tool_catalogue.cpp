/*
 * Builds the tool list as JSON function schemas and reshapes such a list into flat definitions.
 * The small helpers nest: an argument schema is made first, then wrapped with its tool's name and
 * description, and the catalogue is a literal list of these results. The flattening step takes any
 * catalogue of that shape and relies only on the keys it finds, not on the builders. No state is
 * shared, so each call builds its values anew.
 */
#include "runtime/tool_catalogue.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace tq::chat {

namespace {

using json::Value;

// Two texts describe the same argument name, artifact_root, because the tools expect different
// directories: the run readers one with runs-index.json, the backlog and proposal tools one with
// dataset-manifest.json.
constexpr const char* kArtifactRootRuns =
    "Absolute path to the workload artifact root that contains runs-index.json.";
constexpr const char* kArtifactRootDataset =
    "Absolute path to the dataset root or capture artifact root that holds dataset-manifest.json.";

// With a null description the key is left out, not set to null: prop("string") gives {"type":
// "string"}.
Value prop(const char* type, const char* description = nullptr) {
  Value p = {{"type", type}};
  if (description) p["description"] = description;
  return p;
}

// A string limited to the given values: {"version", "doctor"} gives {"type": "string", "enum":
// ["version", "doctor"]}. The array is set before the loop, so an empty list still yields an
// array.
Value enum_prop(std::initializer_list<const char*> values) {
  Value p = prop("string");
  p["enum"] = Value::array();
  for (const char* v : values) p["enum"].push_back(v);
  return p;
}

// A name in `required` must be spelled as in `properties`, since the two lists are not compared
// here. Leaving both out describes a tool that takes no arguments.
Value tool(const char* name, const char* description,
           std::initializer_list<std::pair<const char*, Value>> properties = {},
           std::initializer_list<const char*> required = {}) {
  // Under JSON Schema, additionalProperties false makes an argument that is not listed invalid, so
  // a new argument has to be added to the tool's properties.
  Value params = {{"type", "object"}, {"properties", Value::object()}, {"additionalProperties", false}};
  for (const auto& [key, schema] : properties) params["properties"][key] = schema;
  // The key is left out when nothing is required, as JSON Schema draft 4 does not allow an empty
  // `required` array.
  if (required.size() > 0) {
    params["required"] = Value::array();
    for (const char* r : required) params["required"].push_back(r);
  }
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", description}, {"parameters", std::move(params)}}}};
}

}  // namespace

std::vector<Value> tool_schemas() {
  // Both bounds are inclusive, so 1 and 50 are valid. list_traces does not require the argument,
  // so a call may omit it.
  Value limit = prop("integer");
  limit["minimum"] = 1;
  limit["maximum"] = 50;
  // Some descriptions name other tools: training_outcome points to training_runs, and
  // propose_training_target to training_target_backlog. Renaming a tool means changing those texts
  // too. For tarnquiver_agent_tools only `command` is required; the schema does not say which
  // commands go with query, name or model_id.
  return {
      tool("status", "Read local Tarnquiver runtime status, warm slots, machine metrics, and service state."),
      tool("residency",
           "Read local warm-model residency: loaded models, ports, memory use, and thinking flags."),
      tool("list_models", "List locally cached MLX-loadable models."),
      tool("list_snapshot_models", "List the bundled Tarnquiver local model snapshot catalog."),
      tool("list_traces", "List recent Scarvane trace sessions.", {{"limit", limit}}),
      tool("search_traces", "Search local Scarvane traces with a keyword query.", {{"q", prop("string")}},
           {"q"}),
      tool("open_trace", "Open a Scarvane trace session, turn, or event by id.", {{"id", prop("string")}},
           {"id"}),
      tool("tarnquiver_mcp_tool", "Call the local Tarnquiver Desktop MCP tool surface.",
           {{"tool_name", enum_prop({"knowledge_dossiers", "local_benchmarks", "ui_focus"})},
            {"arguments", prop("object")}},
           {"tool_name"}),
      tool("tarnquiver_agent_tools", "Run a safe, read-only Tarnquiver agent-tools CLI command.",
           {{"command", enum_prop({"version", "spine", "platforms", "skills_list", "skills_search",
                                   "skills_inspect", "doctor", "models_pull_plan"})},
            {"query", prop("string")},
            {"name", prop("string")},
            {"model_id", prop("string")}},
           {"command"}),
      tool("training_runs",
           "Read the local training runs index for a workload artifact root: run ids, plans, statuses, "
           "accuracy, and whether each run already has an outcome.json summary. Use this first when the "
           "user asks about past or current training runs.",
           {{"artifact_root", prop("string", kArtifactRootRuns)}}, {"artifact_root"}),
      tool("training_outcome",
           "Read the outcome.json summary (gates, failure clusters, next steps) for one training run, or "
           "the latest run when run_id is omitted. Use after training_runs to explain how a run went. "
           "Aggregate data only; never contains dataset rows.",
           {{"artifact_root", prop("string", kArtifactRootRuns)},
            {"run_id", prop("string", "Optional run id from training_runs; defaults to the latest run.")}},
           {"artifact_root"}),
      tool("training_target_backlog",
           "Read the dataset manifest's target_backlog and the CSV inspection's trainable_targets "
           "(statistics only) for a workload artifact root. Use when discussing what to train next.",
           {{"artifact_root", prop("string", kArtifactRootDataset)}}, {"artifact_root"}),
      tool("propose_training_target",
           "Propose the next training target by writing one small proposal artifact under "
           "training-proposals/. The target_name must already be in the dataset's target_backlog (use "
           "training_target_backlog first) or the call fails. This never trains or spends anything; the "
           "user reviews and acts on the proposal through the normal training flow.",
           {{"artifact_root", prop("string", kArtifactRootDataset)},
            {"target_name", prop("string", "A column name that appears in the manifest's target_backlog.")},
            {"rationale", prop("string",
                               "Why this target is next, grounded in outcomes and backlog statistics. "
                               "At most 2000 characters.")}},
           {"artifact_root", "target_name", "rationale"}),
  };
}

// Taken by value so that parameter schemas can be moved out of the function's own copy. Order is
// kept, but skipped entries leave no gap, so positions in the result may not match those in the
// catalogue.
std::vector<Value> sidecar_tool_definitions(std::vector<Value> catalogue) {
  std::vector<Value> out;
  for (Value& entry : catalogue) {
    // The object test comes first, so a key is looked up only in an object; an entry that fails is
    // dropped without an error.
    if (!entry.is_object() || !entry.contains("function")) continue;
    Value& function = entry["function"];
    if (!function.is_object() || !function.contains("name")) continue;
    Value def = {{"name", function["name"]}};
    // A description that is missing or not a string is left out, and the definition is still
    // emitted.
    if (function.contains("description") && function["description"].is_string()) {
      def["description"] = function["description"];
    }
    // The move empties the schema in `entry`, which is not read again; the loop's reference is
    // non-const for this.
    def["input_schema"] = function.contains("parameters") ? std::move(function["parameters"])
                                                          : Value{{"type", "object"}};
    out.push_back(std::move(def));
  }
  return out;
}

}  // namespace tq::chat
