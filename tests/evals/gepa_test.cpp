// The prompt-optimisation run viewer: strict reading of an exported result, the derived view
// (ids, best index, lineage, dominators), finding the file, and the built-in demonstration.
#include <gtest/gtest.h>

#include <fstream>

#include "evals/gepa.h"
#include "support/temp_dir.h"

namespace tq {
namespace {

using json::Value;

Value V(const char* text) { return Value::parse(text); }

// A valid document of `n` single-component candidates, each its own root, scored 0.1 * (i + 1).
Value doc(std::size_t n) {
  // No schema version is set, so the document is read by the legacy rules, where sub-scores and
  // fronts are lists. Optional fields are left out too, and each test adds the ones it needs.
  Value d = Value::object();
  d["candidates"] = Value::array();
  d["parents"] = Value::array();
  d["val_aggregate_scores"] = Value::array();
  for (std::size_t i = 0; i < n; ++i) {
    d["candidates"].push_back({{"system_prompt", "p" + std::to_string(i)}});
    // A parent list holding only null marks a root: the null is dropped and no parent remains.
    d["parents"].push_back(V("[null]"));
    // Scores rise with the index, so the last candidate is the best one unless a test changes
    // them.
    d["val_aggregate_scores"].push_back(0.1 * static_cast<double>(i + 1));
  }
  return d;
}

// Goes through JSON text instead of handing over the value, so the tests cover the same entry
// point that reads an exported file. The name "run.json" is passed on as the view's source.
Result<gepa::GepaRunView> parse(const Value& d) { return gepa::parse_run(json::write(d), "run.json", false); }

TEST(GepaParse, MalformedDocumentsNameTheirFault) {
  struct Case {
    std::string label;
    std::function<void(Value&)> edit;
    std::string want;
  };
  // Every case makes one change to a valid document of three candidates, so the message can only
  // come from that change. A version of 2.0 is refused although it equals 2, because the type must
  // be an integer. A parent has to come before its child, which rules out later candidates and the
  // candidate itself, and so makes cycles impossible.
  const std::vector<Case> cases = {
      {"schema as 2.0", [](Value& d) { d["validation_schema_version"] = 2.0; },
       "validation_schema_version must be a non-negative integer"},
      {"schema -1", [](Value& d) { d["validation_schema_version"] = -1; },
       "validation_schema_version must be a non-negative integer"},
      {"schema 3", [](Value& d) { d["validation_schema_version"] = 3; },
       "unsupported GEPAResult validation schema version 3; max supported is 2"},
      {"no candidates", [](Value& d) { d.erase("candidates"); }, "candidates must be an array of component maps"},
      {"empty candidates", [](Value& d) { d["candidates"] = Value::array(); }, "run has no candidates"},
      {"candidate not an object", [](Value& d) { d["candidates"][1] = "text"; }, "candidates[1] must be an object"},
      {"component not text", [](Value& d) { d["candidates"][0]["tools"] = V("[1,2]"); },
       "candidates[0].tools must be a string, got [1,2]"},
      {"parents too short", [](Value& d) { d["parents"].erase(2); }, "parents has 2 entries but there are 3 candidates"},
      {"parent entry not a list", [](Value& d) { d["parents"][1] = 0; }, "parents[1] must be a list"},
      {"a later parent", [](Value& d) { d["parents"][1] = V("[2]"); },
       "parents[1] references candidate 2, which is not an earlier candidate — lineage must be topological"},
      {"its own parent", [](Value& d) { d["parents"][0] = V("[0]"); },
       "parents[0] references candidate 0, which is not an earlier candidate — lineage must be topological"},
      {"negative parent", [](Value& d) { d["parents"][2] = V("[-1]"); }, "parents[2] contains a non-index -1"},
      {"text parent", [](Value& d) { d["parents"][2] = V("[\"0\"]"); }, "parents[2] contains \"0\", expected an index or null"},
      {"score not a number", [](Value& d) { d["val_aggregate_scores"][1] = "high"; },
       "val_aggregate_scores[1] is \"high\", expected a number"},
      {"no scored candidate", [](Value& d) { d["val_aggregate_scores"] = V("[null,null,null]"); },
       "run has no scored candidates"},
      {"legacy sub-scores as objects", [](Value& d) { d["val_subscores"] = V("[{},[],[]]"); },
       "val_subscores[0] must be a list (legacy schema)"},
      {"schema 2 sub-scores as lists",
       [](Value& d) {
         // The entry at index 0 is a proper object, so the message must point to index 1, the
         // first list among them.
         d["validation_schema_version"] = 2;
         d["val_subscores"] = V("[{},[],{}]");
       },
       "val_subscores[1] must be an object (schema v2)"},
      {"sub-score not a number", [](Value& d) { d["val_subscores"] = V("[[1,true],[],[]]"); },
       "val_subscores[0][1] is true, expected a number"},
      {"front out of range", [](Value& d) { d["per_val_instance_best_candidates"] = V("[[0],[3]]"); },
       "per_val_instance_best_candidates[1] references candidate 3, but there are only 3 candidates"},
      {"front member not an index", [](Value& d) { d["per_val_instance_best_candidates"] = V("[[0.5]]"); },
       "per_val_instance_best_candidates[0] contains 0.5, expected a candidate index"},
      {"schema 2 fronts as a list",
       [](Value& d) {
         // The same fronts value is valid under the legacy rules; only the version turns the list
         // into a fault.
         d["validation_schema_version"] = 2;
         d["per_val_instance_best_candidates"] = V("[[0]]");
       },
       "per_val_instance_best_candidates must be an object (schema v2)"},
      {"discovery counts too short", [](Value& d) { d["discovery_eval_counts"] = V("[1]"); },
       "discovery_eval_counts has 1 entries but there are 3 candidates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own document, so edits do not add up.
    Value d = doc(3);
    c.edit(d);
    auto got = parse(d);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
  auto not_json = gepa::parse_run("{\"candidates\":", "x", false);
  ASSERT_FALSE(not_json);
  // Only the start is compared, because the parser's message goes on after these words.
  EXPECT_TRUE(not_json.error().starts_with("not valid JSON: EOF while parsing")) << not_json.error();
  EXPECT_EQ(gepa::parse_run("[1]", "x", false).error(), "expected a JSON object (GEPAResult.to_dict())");
}

TEST(GepaParse, LegacyIdsFollowFirstSightingThenFrontsInTextOrder) {
  Value d = doc(2);
  // Legacy ids are list positions. The null in candidate 0 does not count as a sighting, so
  // position 1 is seen first, and position 0 only when candidate 1 is read.
  d["val_subscores"] = V("[[null,0.5],[0.25,1]]");
  Value fronts = Value::array();
  // Eleven fronts are needed to tell the orders apart: as text "10" sorts before "2", as a number
  // after "9". Ids 1 and 0 are already known from the sub-scores, so the fronts add 10, 2, 3 and
  // so on up to 9.
  for (int k = 0; k < 11; ++k) fronts.push_back(V("[1]"));
  d["per_val_instance_best_candidates"] = fronts;
  // A negative count is not an error; that candidate simply has no count.
  d["discovery_eval_counts"] = V("[3,-2]");
  d["best_idx"] = 0;
  // The seed is not an integer and run_dir below is not text. Such side details are dropped
  // without failing the run, unlike faults in candidates, parents or scores.
  d["seed"] = 9.5;
  d["total_metric_calls"] = 12;
  d["run_dir"] = 4;
  auto got = parse(d);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->val_ids, (std::vector<std::string>{"1", "0", "10", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(got->best_idx, 1u);  // the file's own best_idx is not taken
  EXPECT_TRUE(got->candidates[1].is_best);
  // Sub-scores follow the order of val_ids, not the order in the file: slot 0 stands for id "1",
  // which is 0.5, and slot 1 for id "0", which was null.
  EXPECT_EQ(got->candidates[0].subscores[0], 0.5);
  EXPECT_EQ(got->candidates[0].subscores[1], std::nullopt);
  EXPECT_EQ(got->candidates[0].discovery_evals, 3u);
  EXPECT_EQ(got->candidates[1].discovery_evals, std::nullopt);
  EXPECT_EQ(got->candidates[1].front_instance_ids.size(), 11u);
  EXPECT_TRUE(got->candidates[0].parents.empty());
  EXPECT_EQ(got->candidates[0].generation, 0u);
  EXPECT_EQ(got->seed, std::nullopt);
  EXPECT_EQ(got->total_metric_calls, 12u);
  EXPECT_EQ(got->run_dir, std::nullopt);
  EXPECT_EQ(got->source, "run.json");
  EXPECT_FALSE(got->is_demo);
}

TEST(GepaParse, SchemaTwoWalksKeysInAscendingOrder) {
  // The keys are written out of order and some values repeat, so the checks below can tell sorted
  // from file order and show which duplicates survive.
  const std::string text = R"({"validation_schema_version":2,
    "candidates":[{"z":"last","a":"first"},{"b":"x"}],"parents":[[],[0,0,null]],"val_aggregate_scores":[0.5,0.5],
    "val_subscores":[{"q":1,"b":0},{"a":1}],"per_val_instance_best_candidates":{"zz":[1],"b":[0,0]}})";
  auto got = gepa::parse_run(text, "r", false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->schema_version, 2u);
  // Keys are sorted within each object, but the objects are still read in turn: b and q from
  // candidate 0, a from candidate 1, and then zz, the only front not seen before.
  EXPECT_EQ(got->val_ids, (std::vector<std::string>{"b", "q", "a", "zz"}));
  EXPECT_EQ(json::write(got->candidates[0].components), R"({"a":"first","z":"last"})");
  // The null is dropped but the repeated parent is kept, and it does not raise the generation
  // above 1.
  EXPECT_EQ(got->candidates[1].parents, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(got->candidates[1].generation, 1u);
  EXPECT_EQ(got->best_idx, 0u);  // equal scores keep the lower index
  // Candidate 0 is listed twice in front b, yet the front appears once in its list.
  EXPECT_EQ(got->candidates[0].front_instance_ids, (std::vector<std::string>{"b"}));
  // Each candidate is the only holder of one front, 0 of b and 1 of zz, so neither can be removed.
  EXPECT_EQ(got->dominators, (std::vector<std::uint64_t>{0, 1}));
}

TEST(GepaParse, BestIndexGenerationsAndDominance) {
  // On a tie the lower index wins, and below a candidate without a score loses to any scored one.
  EXPECT_EQ(gepa::best_index({0.5, 0.7, 0.7}), 1u);
  EXPECT_EQ(gepa::best_index({std::nullopt, 0.1}), 1u);
  // A generation is one more than the highest among the parents. Candidate 5 has parents 3 and 4
  // with generations 2 and 0, so it gets 3; taking the lowest parent would give 1.
  EXPECT_EQ(gepa::compute_generations({{}, {0}, {0}, {1, 2}, {}, {3, 4}}),
            (std::vector<std::uint64_t>{0, 1, 1, 2, 0, 3}));

  // Despite its name this stands for a missing score, not for infinity.
  const auto inf = std::nullopt;
  // Candidates are tried for removal from the lowest score up, and one goes only if each front it
  // holds keeps another holder. In the first case candidate 1 scores lowest but alone holds b, so
  // it stays; candidate 0 is then covered in a by 1 and goes, although it scores 0.9.
  const struct {
    std::string label;
    gepa::Fronts fronts;
    std::vector<std::optional<double>> scores;
    std::vector<std::size_t> want;
  } cases[] = {
      {"the lone holder of a front stays", {{"a", {0, 1}}, {"b", {1}}}, {0.9, 0.4}, {1}},
      {"equal scores: the lower index goes", {{"a", {0, 1}}}, {0.5, 0.5}, {1}},
      {"no score is tried first", {{"a", {0, 1}}}, {inf, 0.1}, {1}},
      {"the lower score goes", {{"a", {0, 1}}}, {0.9, 0.4}, {0}},
      {"no fronts", {}, {0.5}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(gepa::find_dominators(c.fronts, c.scores), c.want);
  }
}

TEST(GepaLoad, FindsTheResultFile) {
  testing::TempDir tmp;
  const std::string body = json::write(doc(2));
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before anything loads it.
  auto write = [](const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; };
  const auto only_underscore = tmp.path() / "u";
  const auto both = tmp.path() / "b";
  const auto neither = tmp.path() / "n";
  // Writing a file does not create its directory, so the directories have to exist first.
  for (const auto& d : {only_underscore, both, neither}) std::filesystem::create_directories(d);
  write(only_underscore / "gepa_result.json", body);
  // This text is not valid JSON, so the load below succeeds only if the name with the hyphen is
  // preferred when both files exist.
  write(both / "gepa_result.json", "not read");
  write(both / "gepa-result.json", body);
  write(tmp.path() / "run.json", body);

  auto u = gepa::gepa_load_run(only_underscore.string());
  ASSERT_TRUE(u) << u.error();
  // The source names the file that was found, not the directory that was asked for.
  EXPECT_EQ(u->source, (only_underscore / "gepa_result.json").string());
  auto b = gepa::gepa_load_run(both.string());
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->source, (both / "gepa-result.json").string());
  auto file = gepa::gepa_load_run((tmp.path() / "run.json").string());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->source, (tmp.path() / "run.json").string());
  EXPECT_FALSE(file->is_demo);

  // A directory without a result gets its own message, which tells the user how to export one,
  // while a path that does not exist reports the system's error.
  EXPECT_EQ(gepa::gepa_load_run(neither.string()).error(),
            neither.string() +
                " is a directory without a gepa-result.json. Export one with `json.dump(result.to_dict(), f)` in "
                "Python — gepa_state.bin is a pickle and cannot be read here.");
  const auto missing = (tmp.path() / "missing.json").string();
  EXPECT_EQ(gepa::gepa_load_run(missing).error(), "could not read " + missing + ": No such file or directory");
}

TEST(GepaDemo, TheDemonstrationRun) {
  const std::string_view text = gepa::demo_document();
  // The size, the opening and the ending together pin the built-in text, so an edit to the
  // demonstration has to be matched here.
  EXPECT_EQ(text.size(), 8584u);
  EXPECT_TRUE(text.starts_with("{\n \"candidates\": [\n  {\n   \"system_prompt\": \"Choose the correct")) << text.substr(0, 60);
  EXPECT_TRUE(text.ends_with(",\n \"best_idx\": 8,\n \"validation_schema_version\": 2\n}"));

  // The built-in text yields the same derived view as a loaded file, with ids, generations and
  // dominators worked out from it.
  auto got = gepa::gepa_demo_run();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->source, "demo");
  EXPECT_TRUE(got->is_demo);
  EXPECT_EQ(got->schema_version, 2u);
  EXPECT_EQ(got->best_idx, 8u);
  EXPECT_EQ(got->dominators, (std::vector<std::uint64_t>{6, 8}));
  EXPECT_EQ(got->val_ids, (std::vector<std::string>{"exchange-011", "exchange-023", "exchange-031", "exchange-044",
                                                    "exchange-052", "exchange-057", "exchange-063", "exchange-078"}));
  EXPECT_EQ(got->total_metric_calls, 180u);
  EXPECT_EQ(got->num_full_val_evals, 10u);
  EXPECT_EQ(got->seed, 7);
  EXPECT_EQ(got->run_dir, std::nullopt);

  // Prompt sizes in bytes and generations, both listed by candidate index.
  const std::vector<std::size_t> lengths = {114, 244, 210, 407, 300, 610, 394, 840, 1144, 764};
  const std::vector<std::uint64_t> generations = {0, 1, 1, 2, 2, 3, 3, 4, 5, 4};
  ASSERT_EQ(got->candidates.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const auto& c = got->candidates[i];
    ASSERT_EQ(c.components.size(), 1u);
    const std::string prompt = c.components["system_prompt"];
    EXPECT_EQ(prompt.size(), lengths[i]);  // ASCII, so bytes are characters
    EXPECT_TRUE(prompt.starts_with("Choose the correct replacement item ids for a retail exchange request.\n"
                                   "Return a JSON list of replacement item ids."));
    EXPECT_EQ(c.generation, generations[i]);
    EXPECT_EQ(c.is_best, i == 8);
    // Must agree with the dominators list above, which holds 6 and 8.
    EXPECT_EQ(c.is_dominator, i == 6 || i == 8);
  }
  // The parents keep the file's order, 5 before 4. Their generations are 3 and 2, so candidate 7
  // gets 4, as in the table above.
  EXPECT_EQ(got->candidates[7].parents, (std::vector<std::uint64_t>{5, 4}));
  // Holding five of the eight fronts does not make candidate 5 a dominator, because the candidates
  // that are kept cover those fronts as well.
  EXPECT_EQ(got->candidates[5].front_instance_ids,
            (std::vector<std::string>{"exchange-011", "exchange-023", "exchange-044", "exchange-052", "exchange-063"}));
  EXPECT_EQ(got->candidates[8].discovery_evals, 152u);
  EXPECT_EQ(got->candidates[3].val_score, 0.625);
}

}  // namespace
}  // namespace tq
