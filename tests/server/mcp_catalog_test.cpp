/*
 * Pins down the tool catalogue that the server offers to MCP clients: which tools there are, in
 * what order, and the exact JSON they serialise to. The tests take the catalogue from tools() as a
 * JSON array, probe is_listed() for single names, and compare tools_list_text(), the cached
 * answer, with a fresh build. Two recursive helpers walk the data, one checking that property
 * schemas use only an agreed set of keywords, the other that object keys come out sorted. An
 * intended change to the catalogue therefore usually needs matching edits here, in the name list,
 * the literal entries or the counts.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "server/mcp_catalog.h"

namespace tq::server {
namespace {

// Scans in order and returns a pointer into the caller's array, or null when no entry has that
// name. The array must outlive the pointer, so callers keep the catalogue in a local variable
// rather than passing a temporary.
const json::Value* find_tool(const json::Value& catalogue, std::string_view name) {
  for (const auto& tool : catalogue) {
    if (tool["name"] == name) return &tool;
  }
  return nullptr;
}

TEST(McpCatalog, HasTheFortyEightToolsInTheirFixedOrder) {
  // Adding, removing or moving a tool means editing this list in the same place, because the
  // comparison below is by position as well as by name.
  const std::vector<std::string> expected = {
      "status", "list_models", "list_snapshot_models", "list_task_models", "classify_with_model", "residency",
      "knowledge_dossiers", "local_benchmarks", "fusion_benchmark_matrix", "aa_models", "add_slot", "assign_slot",
      "warm_slot", "cool_slot", "remove_slot", "start_model_download", "model_download_status",
      "list_model_downloads", "cancel_model_download", "fusion_route_recommendation", "fusion_route_decisions",
      "fusion_benchmark_results", "fusion_benchmark_summary", "fusion_benchmark_run_summary",
      "export_fusion_benchmark_comparison", "export_automationbench_handoff", "record_fusion_benchmark",
      "run_fusion_benchmark", "run_fusion_benchmark_matrix", "fusion_benchmark_run_status",
      "cancel_fusion_benchmark_run", "chat_completion", "chat_runs", "chat_route_metrics", "sidekick_metrics",
      "sidekick_session_summaries", "list_traces", "search_traces", "open_trace", "ui_focus", "training_chain",
      "training_runs", "training_outcome", "training_target_backlog", "compile_training_plan", "explore_status",
      "explore_query", "explore_scan_start"};
  const json::Value catalogue = mcp_catalog::tools();
  std::vector<std::string> names;
  for (const auto& tool : catalogue) names.push_back(tool["name"].get<std::string>());
  EXPECT_EQ(names, expected);
  // A set drops repeats, so a duplicated name would give 47 or fewer here. The literal 48 also
  // catches a tool added to both the catalogue and the list without the count being changed.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 48u);
  for (const auto& name : expected) EXPECT_TRUE(mcp_catalog::is_listed(name)) << name;
  // The lookup must match whole names exactly. These probe the empty name, a different case, a
  // trailing space, a name that is not a tool, and list_model, which is list_models cut short by
  // one letter.
  for (std::string_view other : {"", "Status", "status ", "ping", "list_model"}) {
    EXPECT_FALSE(mcp_catalog::is_listed(other)) << other;
  }
}

// The exact bytes of a few entries of each family, written out from the descriptions.
TEST(McpCatalog, EntriesSerialiseByteForByte) {
  // Each text is one complete entry in compact form, with object keys sorted and lists in their
  // given order. In assign_slot, for example, the properties run model_id, slot_id while the
  // required list runs slot_id, model_id. Tools without required arguments, such as status, have
  // no required member.
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"status",
       R"({"description":"Local runtime status: services, warm slots, metrics.","inputSchema":{"properties":{},"type":"object"},"name":"status"})"},
      {"classify_with_model",
       R"({"description":"Classify one text example with a completed local task model. Input stays on this Mac and is not retained.","inputSchema":{"properties":{"model_id":{"description":"Canonical classifier id from list_task_models, such as classifier.my-run.","type":"string"},"text":{"maxLength":4000,"minLength":1,"type":"string"}},"required":["model_id","text"],"type":"object"},"name":"classify_with_model"})"},
      {"assign_slot",
       R"({"description":"Assign a locally cached model to a residency slot (cools the slot first if warm).","inputSchema":{"properties":{"model_id":{"description":"Model id from list_models.","type":"string"},"slot_id":{"minimum":1,"type":"integer"}},"required":["slot_id","model_id"],"type":"object"},"name":"assign_slot"})"},
      {"warm_slot",
       R"({"description":"Warm a residency slot: evicts LRU slots to fit the memory budget, spawns the model server, then loads in the background. Poll residency until the slot state is 'running'.","inputSchema":{"properties":{"slot_id":{"description":"Residency slot id (see the residency tool).","minimum":1,"type":"integer"}},"required":["slot_id"],"type":"object"},"name":"warm_slot"})"},
      {"model_download_status",
       R"({"description":"Per-file progress, status (running|done|error|cancelled), and recent logs for one download.","inputSchema":{"properties":{"download_id":{"description":"Download id returned by start_model_download.","type":"string"}},"required":["download_id"],"type":"object"},"name":"model_download_status"})"},
      {"fusion_route_recommendation",
       R"({"description":"Recommend local, local+sidekick, or gateway for a prompt.","inputSchema":{"properties":{"active_slot_id":{"minimum":1,"type":"integer"},"current_route":{"enum":["local","gateway"],"type":"string"},"prompt":{"type":"string"},"session_id":{"type":"string"}},"required":["prompt"],"type":"object"},"name":"fusion_route_recommendation"})"},
      {"fusion_benchmark_results",
       R"({"description":"Recent Fusion benchmark result rows.","inputSchema":{"properties":{"limit":{"description":"Max rows to return.","minimum":1,"type":"integer"}},"type":"object"},"name":"fusion_benchmark_results"})"},
      {"export_fusion_benchmark_comparison",
       R"({"description":"Write a local Fusion comparison packet for external eval tooling.","inputSchema":{"properties":{"limit":{"minimum":1,"type":"integer"},"output_path":{"type":"string"}},"type":"object"},"name":"export_fusion_benchmark_comparison"})"},
      {"record_fusion_benchmark",
       R"({"description":"Record one Fusion benchmark result row.","inputSchema":{"properties":{"capture_run_id":{"description":"Per-attempt id joining this row to canonical runtime evidence.","type":"string"},"compacted":{"type":"boolean"},"completion_tokens":{"minimum":0,"type":"integer"},"context_tokens_before":{"minimum":0,"type":"integer"},"elapsed_ms":{"minimum":0,"type":"integer"},"gateway_used":{"type":"boolean"},"local_mem_gb":{"minimum":0,"type":"number"},"mode":{"type":"string"},"model":{"type":"string"},"notes":{"type":"string"},"prompt_tokens":{"minimum":0,"type":"integer"},"run_id":{"type":"string"},"runtime_backend":{"description":"Runtime that executed the attempt, such as vesk or external. Historical rows may contain legacy-runner.","type":"string"},"score":{"type":"number"},"sidekick_runs":{"minimum":0,"type":"integer"},"sidekick_tool_calls":{"minimum":0,"type":"integer"},"status":{"type":"string"},"task_id":{"type":"string"}},"required":["run_id","task_id","mode","model"],"type":"object"},"name":"record_fusion_benchmark"})"},
      {"run_fusion_benchmark",
       R"({"description":"Plan or run a Fusion benchmark for one candidate. Single-flight: fails with a conflict while another run is active; cancel via cancel_fusion_benchmark_run.","inputSchema":{"properties":{"candidate":{"enum":["gateway-glm","local-main","local-fast"],"type":"string"},"dry_run":{"description":"Default true: plan without spending tokens.","type":"boolean"},"model":{"description":"Override the model id/path.","type":"string"},"modes":{"items":{"description":"Canonical Vesk runtime. Legacy sidekick modes remain readable in historical evidence but cannot be scheduled.","enum":["main-only"],"type":"string"},"type":"array"},"record_skips":{"type":"boolean"},"route":{"enum":["local","gateway"],"type":"string"},"run_id":{"description":"Run id; generated when omitted.","type":"string"},"suite":{"enum":["routing-smoke","local-comparison","full-matrix","automationbench-proxy"],"type":"string"},"task_ids":{"items":{"type":"string"},"type":"array"}},"type":"object"},"name":"run_fusion_benchmark"})"},
      {"run_fusion_benchmark_matrix",
       R"({"description":"Plan or run a Fusion benchmark across candidates. Single-flight: fails with a conflict while another run is active.","inputSchema":{"properties":{"candidates":{"description":"Defaults to gateway-glm, local-main, local-fast.","items":{"enum":["gateway-glm","local-main","local-fast"],"type":"string"},"type":"array"},"dry_run":{"description":"Default true: plan without spending tokens.","type":"boolean"},"modes":{"items":{"description":"Canonical Vesk runtime. Legacy sidekick modes remain readable in historical evidence but cannot be scheduled.","enum":["main-only"],"type":"string"},"type":"array"},"record_skips":{"type":"boolean"},"run_id":{"description":"Run id; generated when omitted.","type":"string"},"suite":{"enum":["routing-smoke","local-comparison","full-matrix","automationbench-proxy"],"type":"string"},"task_ids":{"items":{"type":"string"},"type":"array"}},"type":"object"},"name":"run_fusion_benchmark_matrix"})"},
      {"chat_completion",
       R"({"description":"Non-streaming canonical-runtime chat completion against a warm residency slot. Returns capture_run_id for immutable evidence correlation; warm a slot first.","inputSchema":{"properties":{"capture_run_id":{"description":"Optional caller-owned per-attempt evidence id; generated when omitted.","maxLength":200,"minLength":1,"type":"string"},"max_tokens":{"description":"Completion cap; default 2048.","maximum":8192,"minimum":1,"type":"integer"},"prompt":{"type":"string"},"session_id":{"type":"string"},"slot_id":{"description":"A warm slot from residency.","minimum":1,"type":"integer"}},"required":["slot_id","prompt"],"type":"object"},"name":"chat_completion"})"},
      {"ui_focus",
       R"({"description":"Drive the GUI to a pane. For the explore pane, optional view (timeline|tasks) and session (session id) deep-link to a list view or one transcript.","inputSchema":{"properties":{"model":{"type":"string"},"pane":{"type":"string"},"session":{"description":"Scarvane session id to open in the explore transcript view.","type":"string"},"view":{"description":"Explore list view to land on.","enum":["timeline","tasks"],"type":"string"}},"type":"object"},"name":"ui_focus"})"},
      {"training_outcome",
       R"({"description":"The outcome.json summary (gates, failure clusters, next steps) for one training run, or the latest when run_id is omitted.","inputSchema":{"properties":{"artifact_root":{"description":"Local capture-import artifact root directory.","type":"string"},"run_id":{"description":"Optional run id from training_runs; defaults to the latest run.","type":"string"}},"required":["artifact_root"],"type":"object"},"name":"training_outcome"})"},
      {"compile_training_plan",
       R"({"description":"Compile a dropped source file into an executable local training plan. Local-only: no uploads, no provider calls, and the plan is pinned to a $0 budget; pricing and run dispatch happen later through the consented HTTP flow.","inputSchema":{"properties":{"artifact_root":{"description":"Local workload root containing workload-card.json.","type":"string"},"mapping":{"description":"Confirmed tabular column mapping; omit to use the inspection's recommendation.","properties":{"group_column":{"type":"string"},"input_columns":{"items":{"type":"string"},"type":"array"},"label_column":{"type":"string"}},"required":["input_columns","label_column","group_column"],"type":"object"},"model_profile":{"description":"Model profile; defaults to tarnquiver/auto.","type":"string"},"output_model_name":{"type":"string"},"source_path":{"description":"One local source file (jsonl/json/ndjson/csv/xlsx).","type":"string"}},"required":["artifact_root","source_path"],"type":"object"},"name":"compile_training_plan"})"},
      {"explore_status",
       R"({"description":"Availability of the user's local agent-trace warehouse (Scarvane ClickHouse + explore artifacts): services up, data dir, which side tables exist.","inputSchema":{"properties":{},"type":"object"},"name":"explore_status"})"},
      {"explore_scan_start",
       R"({"description":"Start the explore scan pipeline (scan, cluster, languages, commits) against the resident local model. Fails if already running or no local model is serving; poll with explore_status / GET /api/explore/scan.","inputSchema":{"properties":{"limit":{"description":"Optional cap on sessions to scan.","minimum":1,"type":"integer"}},"type":"object"},"name":"explore_scan_start"})"},
  };
  const json::Value catalogue = mcp_catalog::tools();
  for (const auto& c : cases) {
    // Adds the tool's name to any failure below, since the loop reuses the same lines for each
    // case.
    SCOPED_TRACE(c.name);
    const json::Value* tool = find_tool(catalogue, c.name);
    // Must be an ASSERT: the next line dereferences the pointer, which is null if the tool is
    // gone. It ends the whole test, so later cases are not reached.
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(json::write(*tool), c.text);
  }
}

// The subset of JSON Schema that the catalogue may use, checked member by member.
void check_property(const json::Value& p, const std::string& where) {
  // The path built up by the callers, such as compile_training_plan.mapping.label_column, is
  // attached to each failure, including those from nested calls.
  SCOPED_TRACE(where);
  // A failed ASSERT in this helper returns from this call only. The caller carries on with its
  // next property, so one run can report several broken schemas.
  ASSERT_TRUE(p.is_object());
  // Six of the seven JSON Schema types; null is left out, so a property declared with it fails.
  static const std::set<std::string> kTypes = {"string", "integer", "number", "boolean", "array", "object"};
  ASSERT_TRUE(p.contains("type") && p["type"].is_string());
  const std::string type = p["type"];
  EXPECT_TRUE(kTypes.contains(type)) << type;
  // Checks how the number is stored as well as its size: -1 fails for its sign, and 0.0 fails
  // because it is held as floating point, which would also print with a fraction.
  auto bound = [&](const char* key) {
    if (!p.contains(key)) return;
    // Whole, non-negative and written without a fraction, also on "number" properties.
    EXPECT_TRUE(p[key].is_number_unsigned()) << key << " = " << p[key].dump();
  };
  // Goes through the members that are present instead of asking for expected ones, so an unknown
  // keyword cannot slip by unnoticed. Each branch also ties its keyword to the types it makes
  // sense for.
  for (const auto& [key, value] : p.items()) {
    if (key == "type") continue;
    if (key == "description") {
      EXPECT_TRUE(value.is_string() && !value.get<std::string>().empty());
    } else if (key == "minimum") {
      EXPECT_TRUE(type == "integer" || type == "number");
      bound("minimum");
      // Lower bounds are 0 for counts and amounts or 1 for ids and limits. A larger minimum would
      // fail here and need this line changed.
      EXPECT_LE(value.get<std::uint64_t>(), 1u);
    } else if (key == "maximum") {
      // Allowed on integers only, unlike minimum; max_tokens with its cap of 8192 is an example.
      EXPECT_EQ(type, "integer");
      bound("maximum");
    } else if (key == "minLength" || key == "maxLength") {
      EXPECT_EQ(type, "string");
      bound(key.c_str());
    } else if (key == "enum") {
      EXPECT_EQ(type, "string");
      // An empty list would allow no value at all. The ASSERT also keeps the loop below from
      // running on something that is not an array.
      ASSERT_TRUE(value.is_array() && !value.empty());
      for (const auto& v : value) EXPECT_TRUE(v.is_string());
    } else if (key == "items") {
      EXPECT_EQ(type, "array");
      // The element schema is held to the same rules as a property, so the modes argument of
      // run_fusion_benchmark is checked again as run_fusion_benchmark.modes.items, where its enum
      // sits.
      check_property(value, where + ".items");
    } else if (key == "properties") {
      EXPECT_EQ(type, "object");
      // Members of an object argument are checked like top-level arguments, to any depth.
      for (const auto& [name, nested] : value.items()) check_property(nested, where + "." + name);
    } else if (key == "required") {
      EXPECT_EQ(type, "object");
    } else {
      // A keyword with no branch above is a failure, so using a new one in the catalogue means
      // adding its rule here first.
      ADD_FAILURE() << "member " << key << " has no place in a property schema";
    }
  }
  // Runs after the loop because it needs both bounds, which have by then been checked one by one.
  // For capture_run_id of chat_completion it compares 1 with 200.
  if (p.contains("minLength") && p.contains("maxLength")) EXPECT_LE(p["minLength"], p["maxLength"]);
  if (p.contains("required")) {
    ASSERT_TRUE(p["required"].is_array() && !p["required"].empty());
    // A required name that is not declared could not be filled in from the schema. For mapping in
    // compile_training_plan this covers input_columns, label_column and group_column.
    for (const auto& name : p["required"]) EXPECT_TRUE(p["properties"].contains(name.get<std::string>()));
  }
}

TEST(McpCatalog, EveryEntryHasAWellFormedInputSchema) {
  const json::Value catalogue = mcp_catalog::tools();
  int without_arguments = 0;
  for (const auto& tool : catalogue) {
    const std::string name = tool["name"];
    SCOPED_TRACE(name);
    // Together with the lookups of name, description and inputSchema, a size of exactly 3 rules
    // out any further member.
    ASSERT_EQ(tool.size(), 3u);
    ASSERT_TRUE(tool["description"].is_string());
    EXPECT_FALSE(tool["description"].get<std::string>().empty());
    const json::Value& schema = tool["inputSchema"];
    ASSERT_TRUE(schema.is_object());
    EXPECT_EQ(schema["type"], "object");
    ASSERT_TRUE(schema.contains("properties") && schema["properties"].is_object());
    for (const auto& [key, value] : schema.items()) {
      // The top level of a schema is narrower than a property: not even a description is accepted
      // beside these three.
      EXPECT_TRUE(key == "type" || key == "properties" || key == "required") << key;
    }
    for (const auto& [arg, p] : schema["properties"].items()) check_property(p, name + "." + arg);
    // Counts tools whose properties object is present but empty; the total is checked after the
    // loop.
    if (schema["properties"].empty()) ++without_arguments;
    if (schema.contains("required")) {
      // Never an empty list: a tool without required arguments has no member at all.
      ASSERT_TRUE(schema["required"].is_array() && !schema["required"].empty());
      // insert() reports false for a name already in the set, which is how a repeated required
      // argument is caught.
      std::set<std::string> seen;
      for (const auto& r : schema["required"]) {
        ASSERT_TRUE(r.is_string());
        EXPECT_TRUE(schema["properties"].contains(r.get<std::string>())) << r;
        EXPECT_TRUE(seen.insert(r.get<std::string>()).second) << r;
      }
    }
  }
  // Changes whenever a tool without arguments is added or removed, or when such a tool gains its
  // first argument.
  EXPECT_EQ(without_arguments, 14);
}

// A generic map's members come out sorted at every level, whatever order the rows fill them in.
void check_sorted(const json::Ordered& value, const std::string& where) {
  // Takes the ordered JSON type, which keeps members as they stood in the text. A type that sorts
  // its own keys would pass this check whatever the text looked like.
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [key, nested] : value.items()) {
      // The first key has no predecessor and is skipped. The order is by bytes, so upper case
      // sorts before lower case.
      if (!first) EXPECT_LT(previous, key) << where;
      previous = key;
      first = false;
      check_sorted(nested, where + "." + key);
    }
  } else if (value.is_array()) {
    // The order of array elements is not judged, since lists such as required carry an order of
    // their own. Only the objects inside them are, under paths such as tools[3].inputSchema.
    for (std::size_t i = 0; i < value.size(); ++i) check_sorted(value[i], where + "[" + std::to_string(i) + "]");
  }
}

TEST(McpCatalog, SerialisedKeysAreSortedAndListsKeepTheirOrder) {
  const std::string text = json::write(mcp_catalog::tools());
  // Parsed back from the written text, so the check covers what a client receives and not how the
  // catalogue is held in memory.
  check_sorted(json::Ordered::parse(text), "tools");
  const json::Value catalogue = mcp_catalog::tools();
  // A reference into catalogue, so that local must stay alive while record is in use.
  const json::Value& record = find_tool(catalogue, "record_fusion_benchmark")->at("inputSchema");
  // Sorting would give mode, model, run_id, task_id, so this shows that the sorting of keys does
  // not reach into lists.
  EXPECT_EQ(json::write(record["required"]), R"(["run_id","task_id","mode","model"])");
  // Sorted order would put automationbench-proxy first; the choices must keep the order they were
  // written in.
  EXPECT_EQ(json::write(find_tool(catalogue, "run_fusion_benchmark")->at("inputSchema")["properties"]["suite"]["enum"]),
            R"(["routing-smoke","local-comparison","full-matrix","automationbench-proxy"])");
  // The catalogue is rebuilt for every request and always reads the same.
  EXPECT_EQ(json::write(mcp_catalog::tools()), text);
}

TEST(McpCatalog, TheCachedListTextIsAFreshBuildByteForByte) {
  // Requests on several workers may be first to ask; all must see the one finished text.
  std::vector<std::thread> askers;
  // Sized before any thread starts, so the vector does not reallocate, and each thread writes only
  // its own element. That is why no lock is needed.
  std::vector<const std::string*> seen(4);
  // The index is captured by value because the loop goes on changing it while earlier threads run;
  // the vector is captured by reference so that the results reach the test.
  for (std::size_t i = 0; i < seen.size(); ++i) askers.emplace_back([&, i] { seen[i] = &mcp_catalog::tools_list_text(); });
  // Joining before the reads below makes the threads' writes visible to this one.
  for (auto& t : askers) t.join();
  // Compares addresses, not characters: four equal copies would fail, because callers must share a
  // single string.
  for (const std::string* text : seen) EXPECT_EQ(text, seen.front());
  // The cached text is the array wrapped in an object with the one member tools. Comparing it with
  // a new build would expose a cache that differs from what tools() returns.
  EXPECT_EQ(*seen.front(), R"({"tools":)" + json::write(mcp_catalog::tools()) + "}");
}

TEST(McpCatalog, ToolsNamedInDescriptionsAreEntriesOfTheSameCatalogue) {
  // Gathers the descriptions of tools and of their top-level arguments. The newline after each one
  // keeps the end of one text and the start of the next from joining into a name that neither
  // contains.
  std::string prose;
  for (const auto& tool : mcp_catalog::tools()) {
    prose += tool["description"].get<std::string>() + "\n";
    // Descriptions deeper down, such as those inside items, are not collected, so a tool named
    // only there would not be found below.
    for (const auto& [arg, p] : tool["inputSchema"]["properties"].items()) {
      if (p.contains("description")) prose += p["description"].get<std::string>() + "\n";
    }
  }
  // Kept by hand: a tool newly mentioned in a description is not picked up from the prose and has
  // to be added here to be covered.
  for (std::string_view named : {"residency", "list_models", "list_snapshot_models", "list_task_models",
                                 "start_model_download", "model_download_status", "cancel_fusion_benchmark_run",
                                 "training_runs", "explore_status"}) {
    // The two checks catch different drift. This one fails when the descriptions stop mentioning
    // the name, the next when the tool is renamed or removed while the text still sends clients to
    // it. The search is for a substring, so a longer word containing the name would satisfy it
    // too.
    EXPECT_NE(prose.find(named), std::string::npos) << named;
    EXPECT_TRUE(mcp_catalog::is_listed(named)) << named;
  }
}

}  // namespace
}  // namespace tq::server
