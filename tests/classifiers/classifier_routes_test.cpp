// What outside agents reach: the classifier list without local paths, prediction by model id
// over HTTP and MCP with each failure's status, and one road from a real training to both.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "classifiers/classifier_records.h"
#include "classifiers/classifier_registry.h"
#include "classifiers/classifier_routes.h"
#include "classifiers/classifier_use.h"
#include "classifiers/frontier_comparison.h"
#include "classifiers/local_classifier_fixture.h"
#include "classifiers/local_training.h"
#include "classifiers/workload_drop.h"
#include "core/http/http_client.h"
#include "server/api_server.h"
#include "support/fake_service.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// The summary of another run, its identity recomputed.
json::Value summary_of(json::Value s, std::string_view run_id) {
  // The model id is always "classifier." plus the run id, and the registry check refuses any other
  // joining.
  const std::string model_id = fmt::format("classifier.{}", run_id);
  // The tint depends on the model id, so keeping the old one would make the copy non-canonical for
  // most new ids.
  const auto tint = workload_drop::expected_model_identity_tint(model_id);
  s["run_id"] = run_id;
  s["model_id"] = model_id;
  s["identity"]["id"] = model_id;
  // Lineage must name the same run as the summary, or the identity is refused as inconsistent.
  s["identity"]["lineage"]["training_run_id"] = run_id;
  // The css form separates the channels with spaces; the registry check refuses commas.
  s["identity"]["tint"] = {{"palette_id", tint.palette_id},
                           {"rgb", {tint.red, tint.green, tint.blue}},
                           {"css", fmt::format("rgb({} {} {})", tint.red, tint.green, tint.blue)}};
  return s;
}

// The whole answer of the predict verb for one run. Run id and model id are built from the same
// argument so they agree, and the tests compare the served answer with this value in full.
json::Value prediction(std::string_view run_id) {
  return {{"schema_version", "tarnquiver.capture_import.classification_prediction.v1"},
          {"run_id", run_id},
          {"local_only", true},
          {"label", "billing"},
          {"text_sha256", "ab"},
          {"model_id", fmt::format("classifier.{}", run_id)},
          {"base_model_id", "cpu"},
          {"scores", {{{"label", "billing"}, {"score", 1.0}}}}};
}

TEST(ClassifierRegistryView, PublicListDropsEveryPathAndNoEntry) {
  // The failed summary holds a null artifact path, so the list is tried with real paths as well as
  // with an empty one.
  json::Value registry = json::Value::array({testing::completed_summary(), testing::failed_summary()});
  auto listed = server::public_classifier_registry(registry);
  ASSERT_TRUE(listed) << listed.error();
  // Stops here on a wrong count, because the lines below index both entries.
  ASSERT_EQ(listed->size(), 2u);
  const std::string text = json::write(*listed);
  // Searching the written text finds a path at any depth: the manifest, the model file, which the
  // summary names twice, and the repeat evidence.
  for (std::string_view path : {"/r/run-manifest.json", "/r/model.json", "/r/repeat.json"}) {
    EXPECT_EQ(text.find(path), std::string::npos) << path;
  }
  EXPECT_EQ((*listed)[0]["model"]["resolved_id"], "cpu");
  // The key itself is gone, even where its value was null.
  EXPECT_FALSE((*listed)[1]["identity"]["artifact"].contains("path"));
  EXPECT_EQ((*listed)[1]["run_status"], "failed");
  // An entry that is no object fails the whole list, whereas the manifest lookup tested next
  // passes over such an entry.
  EXPECT_EQ(error_of(server::public_classifier_registry(json::Value::array({1}))),
            "The local classifier registry returned malformed JSON.");
}

// Looks up one model id in registries of different shapes. An entry that is not ready ends the
// search even if a ready one with the same id follows.
TEST(ClassifierRegistryView, TheFirstEntryOfAnIdDecides) {
  json::Value ready = testing::completed_summary("/r/a/run-manifest.json");
  json::Value gone = ready;
  gone["model"]["available"] = false;
  json::Value no_path = ready;
  no_path.erase("manifest_path");
  struct Case {
    std::string_view name;
    json::Value registry;
    std::string want;
  };
  // In "failed before ready" both entries carry classifier.run-1, and the ready second one must
  // not be used. "Unknown" holds a valid entry for run-9 alone, so its message differs from "not
  // ready".
  const Case cases[] = {
      {"ready", json::Value::array({"skipped", ready}), "/r/a/run-manifest.json"},
      {"failed before ready", json::Value::array({testing::failed_summary(), ready}),
       "local classifier is not ready: classifier.run-1"},
      {"files gone", json::Value::array({gone}), "local classifier is not ready: classifier.run-1"},
      {"no manifest path", json::Value::array({no_path}), "The local classifier registry omitted its manifest path."},
      {"unknown", json::Value::array({summary_of(ready, "run-9")}), "unknown local classifier: classifier.run-1"},
      {"not a list", json::Value::object(), "The local classifier registry returned malformed JSON."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = server::classifier_manifest_for_model(c.registry, "classifier.run-1");
    // Folds the path and the error into one string, so a single column can hold either outcome.
    EXPECT_EQ(found ? *found : found.error(), c.want);
  }
}

// Puts a real server in front of a scripted tool. Requests travel through HTTP or MCP to the
// tool's answer, so the tests see both the reply an agent gets and the arguments the tool was
// given.
class ClassifierRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Of the listed runs, run-3 is the one whose manifest the fixture writes to disk, so
    // predictions that should succeed use it.
    manifest_ = testing::write_run_record(tool_.dir() / "run", testing::completed_run_record("run-3"));
    // Both first entries have the id classifier.run-1, the failed one leading. That makes
    // classifier.run-1 "not ready" in every test that keeps this registry.
    registry_ = json::Value::array({testing::failed_summary(), summary_of(testing::completed_summary(), "run-1"),
                                    summary_of(testing::completed_summary(manifest_.string()), "run-3")});
    // A prediction by id needs two runs of the tool, first the listing and then the prediction, so
    // answers are chosen by verb and not by order.
    tool_.script_by_verb({{"list-classification-runs", {"out:" + json::write(registry_)}},
                          {"predict-classification", {"out:" + json::write(prediction("run-3"))}}});
  }

  // The id goes into the path as it stands; a test that needs a space or a slash passes it
  // percent-encoded.
  http_client::Response predict(std::string_view id, const json::Value& body) {
    return server_.post(fmt::format("/v1/classifiers/{}/predict", id), body);
  }
  // Calls one MCP tool and folds the outcomes into one value: the message of a protocol error, the
  // text of a tool error, or the structured result. Tests can then compare it directly with a
  // string or a record.
  json::Value mcp(const std::string& name, const json::Value& args) {
    auto response = server_.post("/mcp", json::Value{{"id", 1},
                                                     {"jsonrpc", "2.0"},
                                                     {"method", "tools/call"},
                                                     {"params", {{"name", name}, {"arguments", args}}}});
    auto reply = json::parse(response.body).value_or(nullptr);
    if (reply.contains("error")) return reply["error"]["message"];
    const auto& result = reply["result"];
    if (result.value("isError", false)) return result["content"][0]["text"];
    return result["structuredContent"];
  }

  // Declared before the server, so the scripted tool is in place when the server starts and
  // outlives it at the end.
  testing::CaptureImportTool tool_;
  testing::ApiServer server_;
  fs::path manifest_;
  json::Value registry_;
};

TEST_F(ClassifierRoutes, ListsEveryActiveRunWithoutPaths) {
  auto listed = server_.get("/v1/classifiers");
  // Three entries: the failed run is listed as well, and the repeated model id is not merged.
  EXPECT_EQ(server_.json_of(listed).size(), 3u);
  EXPECT_EQ(listed.body.find(manifest_.string()), std::string::npos);
  EXPECT_EQ(listed.body.find("/r/"), std::string::npos);
  // The route asks for 1,000 runs, the most the listing step accepts, and leaves out --archived.
  EXPECT_EQ(tool_.last_args(), *json::parse(R"(["capture-import","list-classification-runs","--limit","1000","--json"])"));
  // Both ways in must give an agent the same list.
  EXPECT_EQ(mcp("list_task_models", json::Value::object()), server_.json_of(listed));

  // A changed script shows in the next reply, so the list is read from the tool on each request
  // and not kept from the last one.
  tool_.script_by_verb({{"list-classification-runs", {"out:[]"}}});
  EXPECT_EQ(server_.get("/v1/classifiers").body, "[]");
  // The tool's stderr is appended to the back end's own sentence, and the listing route answers
  // 400.
  tool_.script_by_verb({{"list-classification-runs", {"err:registry locked", "exit:1"}}});
  auto failed = server_.get("/v1/classifiers");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "The Tarnquiver CLI could not read local classifiers. registry locked");
}

TEST_F(ClassifierRoutes, PredictMapsEachFailureToItsStatus) {
  // Blanks around the text do not count against it; text made of nothing but blanks is refused in
  // the table below.
  auto ok = predict("classifier.run-3", {{"text", "  refund my invoice "}});
  EXPECT_EQ(server_.json_of(ok), prediction("run-3"));

  // "classifier." has 11 characters and 189 more make 200, the longest id allowed.
  const std::string id200 = "classifier." + std::string(189, 'x');
  struct Case {
    std::string_view name;
    std::string id;
    json::Value body;
    unsigned status;
    std::string want;
  };
  const std::string bad_id = "model_id must be 1-200 ASCII letters, digits, dots, colons, underscores, or hyphens";
  // A malformed id is 400, while a well-formed one that is absent or not ready is 404. The encoded
  // slash reaches the id check and gets its message, so it does not split the route. The case for
  // run-7 sends empty text and still gets 404, which shows that the id is looked up before the
  // text is judged.
  const Case cases[] = {
      {"200-byte id", id200, {{"text", "a"}}, 404, "unknown local classifier: " + id200},
      {"201-byte id", id200 + "x", {{"text", "a"}}, 400, bad_id},
      {"a space", "classifier.run%201", {{"text", "a"}}, 400, bad_id},
      {"a slash", "classifier%2Frun-1", {{"text", "a"}}, 400, bad_id},
      {"archived, so not listed", "classifier.run-7", {{"text", ""}}, 404, "unknown local classifier: classifier.run-7"},
      {"duplicate id, first not ready", "classifier.run-1", {{"text", "a"}}, 404,
       "local classifier is not ready: classifier.run-1"},
      {"only spaces", "classifier.run-3", {{"text", "   "}}, 400,
       "Enter a new expense between 1 and 4,000 characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = predict(c.id, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.want);
  }
  // A registry that could not be read says nothing about the classifier: not a 404.
  tool_.script_by_verb({{"list-classification-runs", {"err:registry locked", "exit:1"}}});
  auto unread = predict("classifier.run-3", {{"text", "a"}});
  EXPECT_EQ(unread.status, 502);
  EXPECT_EQ(unread.body, "The Tarnquiver CLI could not read local classifiers. registry locked");
  // The tool is still scripted to fail, so 422 instead of 502 shows that a body without "text" is
  // refused before the registry is read.
  EXPECT_EQ(predict("classifier.run-3", json::Value::object()).status, 422);
  // Sent with the second argument false, the request gets 401, again not the 502 of the failing
  // registry: access is decided first.
  EXPECT_EQ(server_.send(http_client::Request::post_json(server_.url("/v1/classifiers/classifier.run-3/predict"),
                                                         json::Value{{"text", "a"}}),
                         false)
                .status,
            401);
}

TEST_F(ClassifierRoutes, ClassifyToolChecksTheIdBeforeAnyChild) {
  // One id for each way to break the rule: a slash, a space, and one byte more than 200.
  for (const std::string& id : {std::string("a/b"), std::string("a b"), std::string(201, 'a')}) {
    SCOPED_TRACE(id);
    // Forgets earlier arguments, so the empty list below proves that no child process was started
    // for this id.
    tool_.forget_args();
    EXPECT_EQ(mcp("classify_with_model", {{"model_id", id}, {"text", "a"}}),
              "model_id must be 1-200 ASCII letters, digits, dots, colons, underscores, or hyphens");
    EXPECT_EQ(tool_.last_args(), json::Value::array());
  }
  EXPECT_EQ(mcp("classify_with_model", {{"model_id", "classifier.run-1"}, {"text", "a"}}),
            "local classifier is not ready: classifier.run-1");
  // Equal to what the HTTP route returns for the same run, this time taken from the structured
  // part of the MCP reply.
  EXPECT_EQ(mcp("classify_with_model", {{"model_id", "classifier.run-3"}, {"text", "a"}}), prediction("run-3"));
}

// Training through the real command-line tool, then listing and prediction as an agent sees them.
TEST(ClassifierRoad, ATrainedClassifierIsListedAndAnsweredOverHttpAndMcp) {
  // The tool comes from the source tree, so the test exercises the command line as it lies there
  // and not a scripted one.
  const fs::path bundle = fs::path(TQ_SOURCE_DIR) / "resources" / "tarnquiver-cli" / "bundle";
  testing::TempDir home;
  testing::ScopedEnv env;
  // The tool keeps its registry under HOME, so a temporary home gives an empty registry and leaves
  // the user's own alone.
  env.set("HOME", home.path().string());
  env.set("TARNQUIVER_BIN", (bundle / "tarnquiver.js").string());
  std::string csv = "text,label,group\n";
  const char* topics[] = {"invoice payment refund", "login password account", "parcel delivery courier"};
  const char* labels[] = {"billing", "access", "shipping"};
  // Topic and label change together every row, 100 rows to a label. The group is i / 2, so rows 0
  // and 1 share g0 and there are 150 groups of two, which gives the group-aware split something to
  // keep together.
  for (int i = 0; i < 300; ++i) {
    csv += fmt::format("\"customer {} asks about {} today\",{},g{}\n", i, topics[i % 3], labels[i % 3], i / 2);
  }
  const auto table = testing::write_file(home.path() / "tickets.csv", csv);
  auto compiled = workload_drop::compile(table.string(), {});
  ASSERT_TRUE(compiled) << compiled.error();
  // The steps share one working directory, the one holding the workload card that compile wrote.
  // Inspection and preparation are pointed at it.
  const std::string root = fs::path((*compiled)["workload_card_path"].get<std::string>()).parent_path().string();
  ASSERT_TRUE(workload_drop::inspect_csv(table.string(), root));
  auto prepared = workload_drop::prepare_classification(table.string(), root, {"text"}, "label", "group");
  ASSERT_TRUE(prepared) << prepared.error();
  // Training starts from the manifest that preparation returned. The run id "road-1" is what makes
  // the model id classifier.road-1 below.
  auto trained = workload_drop::start_local_classification_training((*prepared)["manifest_path"].get<std::string>(),
                                                                    "road-1", workload_drop::kLocalClassifierModel, {});
  ASSERT_TRUE(trained) << trained.error();

  testing::ApiServer server;
  auto listed = server.json_of(server.get("/v1/classifiers"));
  // The fresh home holds one trained run, and the next lines index it.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["model_id"], "classifier.road-1");
  EXPECT_FALSE(listed[0].contains("manifest_path"));

  // This sentence is not in the table, but "parcel" occurs there in shipping rows alone.
  auto predicted = server.post("/v1/classifiers/classifier.road-1/predict", {{"text", "my parcel never arrived"}});
  EXPECT_EQ(server.json_of(predicted)["label"], "shipping");
  auto tool = server.post("/mcp", {{"id", 1},
                                   {"jsonrpc", "2.0"},
                                   {"method", "tools/call"},
                                   {"params",
                                    {{"name", "classify_with_model"},
                                     {"arguments", {{"model_id", "classifier.road-1"}, {"text", "reset my password"}}}}}});
  auto reply = json::parse(tool.body).value_or(nullptr);
  EXPECT_EQ(reply["result"]["structuredContent"]["label"], "access") << tool.body;

  // The window's steps on the same run: every answer of the real tool passes the back end's checks.
  const std::string manifest = (*trained)["manifest_path"].get<std::string>();
  // Name and archive state change in one call; the archived run must then vanish from the public
  // list.
  auto renamed = workload_drop::update_classification_run(manifest, "Tickets", true);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(server.get("/v1/classifiers").body, "[]");
  auto archived = workload_drop::list_classification_runs(true, 10);
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ((*archived)[0]["display_name"], "Tickets");
  // Puts the run back among the active ones before the remaining steps.
  ASSERT_TRUE(workload_drop::update_classification_run(manifest, std::nullopt, false));

  auto repeated = workload_drop::repeat_classification_evaluation(manifest);
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ((*repeated)["verdict"]["status"], "reproduced");
  auto exported = workload_drop::export_classification_predictions(manifest);
  ASSERT_TRUE(exported) << exported.error();
  // The export covers all 300 rows of the table, while the comparison further down covers the
  // holdout rows.
  EXPECT_EQ((*exported)["row_count"], 300);

  // A local service plays the provider. It is scripted to require the key set below and to answer
  // with a label and a token usage.
  auto provider = testing::FakeService::start(
      "provider_openai.mjs",
      {.args = {"--script-json", R"({"require_key":"sk-road","turns":[{"text":"billing","usage":{"input":30,"output":1}}]})"}});
  ASSERT_TRUE(provider) << provider.error();
  env.set("TARNQUIVER_API_KEY", "sk-road");
  // The address is known only once the service has started, so the environment is set after it.
  env.set("TARNQUIVER_GATEWAY_URL", provider->base_url());
  std::vector<std::string> phases;
  // The callback collects the phase of each progress event, so the order of the steps can be
  // checked afterwards.
  auto compared = workload_drop::compare_with_frontier(manifest, "glm-5.2", true, true, 5,
                                                       [&](const json::Ordered& e) { phases.push_back(e["phase"]); });
  ASSERT_TRUE(compared) << compared.error();
  EXPECT_EQ((*compared)["row_count"], (*trained)["dataset"]["row_counts"]["holdout"]);
  // Calling back() on an empty vector is undefined, so this has to stop the test first.
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "saving");
  // The same comparison with the limit of 5 cut to 0.0000001 must fail. It also passes an empty
  // callback, so progress reporting is optional.
  auto over = workload_drop::compare_with_frontier(manifest, "glm-5.2", true, true, 0.0000001, {});
  EXPECT_TRUE(error_of(over).starts_with("Frontier comparison failed. ")) << error_of(over);
  // The error text may reach a user or a log, so the key must not appear in it.
  EXPECT_EQ(error_of(over).find("sk-road"), std::string::npos);
}

// A classifier of several input columns answers only its typed form, over HTTP and MCP alike:
// each input of the table gets its label or a refusal that names every problem, and the list
// tells an agent which columns to name.
TEST(ClassifierRoad, ATableClassifierReadsItsTypedFormExactlyOrRefuses) {
  const fs::path bundle = fs::path(TQ_SOURCE_DIR) / "resources" / "tarnquiver-cli" / "bundle";
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  env.set("TARNQUIVER_BIN", (bundle / "tarnquiver.js").string());
  std::string csv = "id,note,amount,label\n";
  const char* notes[] = {"paid", "pending", "queried"};
  for (int i = 0; i < 240; ++i) {
    // Since 37 shares no factor with 100, every 100 rows run through each amount from 0 to 99
    // once: row 0 gives 0 and "low", row 2 gives 74 and "high". The note cycles separately, so the
    // label depends on the amount alone.
    const int amount = (i * 37) % 100;
    csv += fmt::format("r{},{},{},{}\n", i, notes[i % 3], amount, amount > 50 ? "high" : "low");
  }
  const auto table = testing::write_file(home.path() / "amounts.csv", csv);
  auto compiled = workload_drop::compile(table.string(), {});
  ASSERT_TRUE(compiled) << compiled.error();
  const std::string root = fs::path((*compiled)["workload_card_path"].get<std::string>()).parent_path().string();
  ASSERT_TRUE(workload_drop::inspect_csv(table.string(), root));
  // Two input columns make this a table classifier. The id differs in each row, so every group is
  // a single row.
  auto prepared = workload_drop::prepare_classification(table.string(), root, {"note", "amount"}, "label", "id");
  ASSERT_TRUE(prepared) << prepared.error();
  auto trained = workload_drop::start_local_classification_training((*prepared)["manifest_path"].get<std::string>(),
                                                                    "amounts-1", workload_drop::kLocalClassifierModel, {});
  ASSERT_TRUE(trained) << trained.error();

  testing::ApiServer server;
  auto listed = server.json_of(server.get("/v1/classifiers"));
  ASSERT_EQ(listed.size(), 1u);
  // The columns are listed in the order given to preparation, which is also the order the refusals
  // use.
  EXPECT_EQ(listed[0]["input_columns"], json::Value::array({"note", "amount"}));
  auto tools = server.post("/mcp", {{"id", 2}, {"jsonrpc", "2.0"}, {"method", "tools/call"},
                                    {"params", {{"name", "list_task_models"}, {"arguments", json::Value::object()}}}});
  // The backslashes are literal: the MCP reply carries the list as JSON text inside a JSON string,
  // so its quotes arrive escaped.
  EXPECT_NE(tools.body.find(R"(\"input_columns\":[\"note\",\"amount\"])"), std::string::npos) << tools.body;

  const std::string refused = "The local classifier failed. tarnquiver: capture-import predict-classification: ";
  // Puts one or more problems into the fixed sentence around them, so a case states just what is
  // particular to it.
  auto form = [](std::string_view problem) {
    return fmt::format("the text must give each of this classifier's input columns once, one \"column: value\" line "
                       "each: {}. The input columns are \"note\", \"amount\"",
                       problem);
  };
  struct Case {
    std::string text;
    std::string label;    // the answer, or
    std::string refusal;  // how the refusal starts after the tool's name
  };
  // Amounts 95 and 3 lie well on either side of the boundary at 50. Line order and CRLF endings
  // make no difference, and "$1,295.00" reads as a number. Unquoted, a note followed by a forged
  // amount line gives "amount" twice and is refused with both line numbers. The "sl" case shows
  // several problems reported in one refusal.
  const std::vector<Case> cases = {
      {"note: paid\namount: 95", "high", ""},
      {"amount: 3\nnote: paid", "low", ""},
      {"note: paid\r\namount: 95", "high", ""},
      // A line break inside a value travels as a JSON string: it cannot forge the amount.
      {"note: \"see attached\\namount: 3\"\namount: 95", "high", ""},
      {"note: paid\nAMOUNT: 95", "", form(R"(line 2: "AMOUNT" is not an input column (names are exact: "amount"))")},
      {"note: see attached\namount: 3\namount: 95", "", form(R"("amount" is given more than once (lines 2, 3))")},
      {"note: see attached\n  amount: 95", "", form(R"(line 2: "amount" is indented; a name starts its line)")},
      {"note: see attached\namount:95", "", form(R"(line 2: a blank must follow "amount:")")},
      {"amount: 95", "", form(R"(no line gives "note")")},
      {"note: see\nattached\namount: 3", "", form("line 2 names no input column")},
      {"sl: 6.7", "", form(R"(line 1: "sl" is not an input column; no line gives "note", "amount")")},
      {"note: \"see\namount: 3", "", form(R"(line 1: the value of "note" opens with a quotation mark but is not one JSON string)")},
      {"note: paid\namount: $1,295.00", "high", ""},
  };
  // Returns the whole reply, because an accepted text is read from "result" and a refused one from
  // "error".
  auto mcp = [&](const std::string& text) {
    auto reply = server.post("/mcp", {{"id", 1},
                                      {"jsonrpc", "2.0"},
                                      {"method", "tools/call"},
                                      {"params",
                                       {{"name", "classify_with_model"},
                                        {"arguments", {{"model_id", "classifier.amounts-1"}, {"text", text}}}}}});
    return json::parse(reply.body).value_or(nullptr);
  };
  for (const auto& c : cases) {
    auto http = server.post("/v1/classifiers/classifier.amounts-1/predict", {{"text", c.text}});
    const auto tool = mcp(c.text);
    // An empty label marks a case that must be refused.
    if (!c.label.empty()) {
      EXPECT_EQ(http.status, 200) << c.text << http.body;
      EXPECT_EQ(server.json_of(http)["label"], c.label) << c.text;
      EXPECT_EQ(tool["result"]["structuredContent"]["label"], c.label) << c.text << json::write(tool);
      continue;
    }
    EXPECT_EQ(http.status, 400) << c.text;
    const std::string expected = refused + c.refusal;
    EXPECT_TRUE(http.body.starts_with(expected)) << c.text << "\n" << http.body;
    // A refusal comes back as a protocol error, not as a result; without that key the next line
    // would have nothing to read.
    ASSERT_TRUE(tool.contains("error")) << json::write(tool);
    const std::string message = tool["error"].value("message", "");
    // Searched for anywhere in the message, as MCP may put words of its own before the tool's,
    // while the HTTP body must start with it.
    EXPECT_NE(message.find(expected), std::string::npos) << c.text << "\n" << message;
  }
  // What the number column cannot read is a missing value there, as in training: the same answer
  // as no value.
  auto unread = server.post("/v1/classifiers/classifier.amounts-1/predict", {{"text", "note: paid\namount: lots"}});
  auto empty = server.post("/v1/classifiers/classifier.amounts-1/predict", {{"text", "note: paid\namount:"}});
  ASSERT_EQ(unread.status, 200) << unread.body;
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Compares all scores and not the label, since two different readings could still end in the
  // same label.
  EXPECT_EQ(server.json_of(unread)["scores"], server.json_of(empty)["scores"]);
}

// The real tool behind `GET /v1/classifiers`, with something hostile where its registry stands: each
// answer comes at once, as a refusal that names the registry, and the list works again after.
TEST(ClassifierRoad, AHostileRegistryFileIsRefusedAtOnceThroughTheList) {
  const fs::path bundle = fs::path(TQ_SOURCE_DIR) / "resources" / "tarnquiver-cli" / "bundle";
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  env.set("TARNQUIVER_BIN", (bundle / "tarnquiver.js").string());
  const fs::path dir = home.path() / ".tarnquiver" / "classifiers";
  fs::create_directories(dir);
  const fs::path runs = dir / "runs.json";
  // Its content is a valid registry, so when the link to it is refused, the reason is the link and
  // not what it holds.
  const auto outside = testing::write_file(home.path() / "elsewhere.json", R"({"runs":[]})");
  testing::ApiServer server;
  // Opening a FIFO to read can wait forever for a writer, and /dev/zero never ends, so a plain
  // read of either could hang the request.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(runs.c_str(), 0600), 0); }},
      {"a link out", [&] { fs::create_symlink(outside, runs); }},
      {"/dev/zero", [&] { fs::create_symlink("/dev/zero", runs); }},
      {"an oversize file", [&] {
         testing::write_file(runs, R"({"runs":[]})");
         // Grows the file with zero bytes to 16,777,217, one more than 16 MiB.
         fs::resize_file(runs, 16 * 1024 * 1024 + 1);
       }},
  };
  for (const auto& [name, make] : cases) {
    make();
    // A steady clock, so a change of the system time cannot spoil the measurement.
    const auto started = std::chrono::steady_clock::now();
    auto listed = server.get("/v1/classifiers");
    // A generous bound: it is there to catch a hang, not to measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << name;
    EXPECT_EQ(listed.status, 400) << name;
    EXPECT_NE(listed.body.find("the classifier registry is unreadable"), std::string::npos) << name << ": " << listed.body;
    // Removes the link itself and not its target, and frees the name; creating the next FIFO or
    // link would fail if the path still existed.
    fs::remove(runs);
  }
  // The same server now finds a regular file, so none of the earlier refusals may have left it in
  // a failed state.
  testing::write_file(runs, R"({"runs":[]})");
  EXPECT_EQ(server.get("/v1/classifiers").body, "[]");
}

}  // namespace
}  // namespace tq
