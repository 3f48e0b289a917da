// The classifier registry: the canonical identity and its tint, the summary checks, and the
// listing and update steps against a scripted tool.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classifiers/classifier_records.h"
#include "classifiers/classifier_registry.h"
#include "classifiers/local_classifier_fixture.h"
#include "shell/dispatcher.h"
#include "support/shell_test_support.h"

namespace tq::workload_drop {
namespace {

namespace fs = std::filesystem;
using testing::completed_summary;
using testing::error_of;
using testing::failed_summary;

// The palette entry follows from the model id alone, so these values pin the hash. The rocket,
// U+1F680, is the pair D83D DE80 in UTF-16. The cyan of classifier.run-1 is also written into
// completed_summary, so a change to the hash or the palette would break that record as well.
TEST(ClassifierIdentity, TintIsFnv1aOverUtf16Units) {
  struct Case {
    std::string model_id;
    std::string_view palette;
  };
  // The rocket is hashed over its two surrogates: over its code point it would be mint, over
  // its UTF-8 bytes cyan.
  const Case cases[] = {{"classifier.abc", "mint"},
                        {"classifier.run-1", "cyan"},
                        {"classifier.run-2", "clay"},
                        {"classifier.\xF0\x9F\x9A\x80", "rose"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model_id);
    EXPECT_EQ(expected_model_identity_tint(c.model_id).palette_id, c.palette);
  }
  // Checks the colour behind the palette name. Comparing the three channels as one vector shows
  // all of them when one differs.
  const auto mint = expected_model_identity_tint("classifier.abc");
  EXPECT_EQ(std::vector<std::uint32_t>({mint.red, mint.green, mint.blue}), std::vector<std::uint32_t>({158, 219, 211}));
}

// An integer and a float of equal value must count as different, also deep inside arrays and
// objects. The summary case "size 5 against 5.0" expects the same distinction.
TEST(ClassifierIdentity, SameJsonTellsIntegersFromFloats) {
  EXPECT_FALSE(same_json(json::Value(5), json::Value(5.0)));
  EXPECT_TRUE(same_json(*json::parse("[1,{\"a\":2.5}]"), *json::parse("[1,{\"a\":2.5}]")));
  EXPECT_FALSE(same_json(*json::parse("{\"a\":[5]}"), *json::parse("{\"a\":[5.0]}")));
}

using Mutation = std::function<void(json::Value&)>;

// One row of the summary table: a valid record, the change made to it, and the exact message the
// check must then give.
struct SummaryCase {
  std::string_view name;
  json::Value base;
  Mutation mutate;
  std::string want;
};

TEST(RunSummary, ChecksEveryFieldInOrder) {
  // What error_of yields for a result without an error, so accepted and refused records share one
  // table.
  const std::string ok = "<ok>";
  // One character past the limit of 80. The lambda that uses it captures by reference, so the
  // string has to outlive the table. It is set in both the summary and the identity, so the
  // length, not a mismatch between the two, is what fails.
  auto text81 = std::string(81, 'x');
  // Each change is small enough to reach one particular check. For instance, 41 failures exceed
  // the 40 rows, and an empty failure object already counts as a failure. An accuracy written as
  // the integer 1 is accepted, though an integer in the tint may not be written as a float. Where
  // two fields mirror each other, the cases show whether changing one side or both is refused, and
  // with which message.
  const SummaryCase cases[] = {
      {"valid completed", completed_summary(), [](json::Value&) {}, ok},
      {"valid failed", failed_summary(), [](json::Value&) {}, ok},
      {"run still in progress", completed_summary(), [](json::Value& s) { s["run_status"] = "running"; },
       "The local classifier registry returned an invalid run summary."},
      {"not local", completed_summary(), [](json::Value& s) { s["local_only"] = false; },
       "The local classifier registry returned an invalid run summary."},
      {"no model id", completed_summary(), [](json::Value& s) { s.erase("model_id"); },
       "The local classifier registry omitted model_id."},
      {"blank updated_at", completed_summary(), [](json::Value& s) { s["updated_at"] = " \t"; },
       "The local classifier registry returned an invalid updated_at."},
      {"81-character name", completed_summary(),
       [&](json::Value& s) { s["display_name"] = text81; s["identity"]["display_name"] = text81; },
       "The local classifier registry returned an invalid display name."},
      {"numeric archive state", completed_summary(), [](json::Value& s) { s["archived_at"] = 5; },
       "The local classifier registry returned invalid archive state."},
      {"zero repeats", completed_summary(), [](json::Value& s) { s["repeat_validation"]["count"] = 0u; },
       "The local classifier registry returned invalid repeat-validation evidence."},
      {"repeat status from training", completed_summary(),
       [](json::Value& s) { s["repeat_validation"]["latest_status"] = "promising"; },
       "The local classifier registry returned invalid repeat-validation evidence."},
      {"one label", completed_summary(), [](json::Value& s) { s["model"]["label_count"] = 1u; },
       "The completed classifier returned invalid model evidence."},
      {"no holdout", completed_summary(), [](json::Value& s) { s["evaluation"]["row_count"] = 0u; },
       "The completed classifier returned an invalid holdout size."},
      {"accuracy written as 1", completed_summary(), [](json::Value& s) { s["evaluation"]["accuracy"] = 1u; }, ok},
      {"accuracy 1.5", completed_summary(), [](json::Value& s) { s["evaluation"]["accuracy"] = 1.5; },
       "The completed classifier returned an invalid accuracy."},
      {"macro_f1 missing", completed_summary(), [](json::Value& s) { s["evaluation"].erase("macro_f1"); },
       "The completed classifier returned an invalid macro_f1."},
      {"more failures than rows", completed_summary(), [](json::Value& s) { s["evaluation"]["failure_count"] = 41u; },
       "The completed classifier returned invalid evaluation evidence."},
      {"completed with a failure", completed_summary(), [](json::Value& s) { s["failure"] = json::Value::object(); },
       "The completed classifier returned invalid evaluation evidence."},
      {"failed run without a model key", failed_summary(), [](json::Value& s) { s.erase("model"); },
       "The terminal classifier returned contradictory evidence."},
      {"no identity", completed_summary(), [](json::Value& s) { s.erase("identity"); },
       "The local classifier registry omitted canonical identity."},
      {"model id joined with a hyphen", completed_summary(),
       [](json::Value& s) { s["model_id"] = "classifier-run-1"; s["identity"]["id"] = "classifier-run-1"; },
       "The local classifier registry returned inconsistent canonical identity."},
      {"css with commas", completed_summary(),
       [](json::Value& s) { s["identity"]["tint"]["css"] = "rgb(103, 232, 249)"; },
       "The local classifier identity returned a non-canonical tint."},
      {"rgb as a float", completed_summary(),
       [](json::Value& s) { s["identity"]["tint"]["rgb"] = *json::parse("[103.0,232,249]"); },
       "The local classifier identity returned a non-canonical tint."},
      {"another palette entry", completed_summary(),
       [](json::Value& s) { s["identity"]["tint"] = *json::parse(R"~({"palette_id":"mint","rgb":[158,219,211],
         "css":"rgb(158 219 211)"})~"); },
       "The local classifier identity returned a non-canonical tint."},
      {"lineage of another run", completed_summary(),
       [](json::Value& s) { s["identity"]["lineage"]["training_run_id"] = "run-2"; },
       "The local classifier identity returned inconsistent lineage."},
      {"remote certification", completed_summary(),
       [](json::Value& s) { s["identity"]["certification"]["local_only"] = false; },
       "The local classifier identity returned non-local certification."},
      {"size 5 against 5.0", completed_summary(),
       [](json::Value& s) { s["identity"]["artifact"]["size_bytes"] = 5.0; },
       "The local classifier identity returned contradictory completion evidence."},
      {"files gone, shown as gone", completed_summary(),
       [](json::Value& s) {
         // Missing files have to show in three places at once: the model, the artifact and the
         // certification status. Together they form a valid record.
         s["model"]["available"] = false;
         s["identity"]["artifact"]["available"] = false;
         s["identity"]["certification"]["status"] = "files_unavailable";
       },
       ok},
      {"files gone, still evaluated", completed_summary(),
       [](json::Value& s) {
         // The certification status stays "evaluated" here, which contradicts the two flags.
         s["model"]["available"] = false;
         s["identity"]["artifact"]["available"] = false;
       },
       "The local classifier identity returned contradictory completion evidence."},
      {"no requested id on either side", completed_summary(),
       [](json::Value& s) { s["model"].erase("requested_id"); s["identity"]["lineage"].erase("requested_base_model_id"); },
       "The completed classifier returned invalid model evidence."},
      {"requested id null in lineage only", completed_summary(),
       [](json::Value& s) { s["identity"]["lineage"]["requested_base_model_id"] = nullptr; },
       "The local classifier identity returned contradictory completion evidence."},
      {"failed run certified as evaluated", failed_summary(),
       [](json::Value& s) { s["identity"]["certification"]["status"] = "evaluated"; },
       "The terminal classifier identity returned contradictory evidence."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the table is const and the mutation works in place.
    json::Value summary = c.base;
    c.mutate(summary);
    // Comparing the full message, not just failure, also catches a check that fires earlier than
    // it should.
    EXPECT_EQ(error_of(validate_classification_run_summary(summary)), c.want);
  }
}

// Runs the registry steps against a scripted tool. A test sets the tool's next output, calls the
// step, then reads the arguments the tool received.
class Registry : public ::testing::Test {
 protected:
  // Builds one script step: the "out:" prefix followed by the JSON the tool is to print.
  static std::string line(const json::Value& v) { return "out:" + json::write(v); }
  testing::CaptureImportTool tool_;
};

TEST_F(Registry, ListingChecksItsLimitBeforeTheTool) {
  // The nearest values outside the accepted range of 1 to 1,000.
  for (std::uint32_t limit : {0u, 1001u}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(error_of(list_classification_runs(false, limit)), "Local classifier run limit must be between 1 and 1,000.");
    // An empty argument list means the tool was not started.
    EXPECT_EQ(tool_.last_args(), json::Value::array());
  }
  // The window's command lists 100 when no limit is given.
  tool_.script({"out:[]"});
  // Goes through the global dispatcher by command name, as a call with no arguments at all, so the
  // defaults apply: a limit of 100 and no --archived flag.
  testing::Harness harness(&dispatcher::global());
  auto [ok, text] = harness.reply(harness.call("list_local_classification_runs", json::Value::object()));
  EXPECT_TRUE(ok) << text;
  EXPECT_EQ(text, "[]");
  EXPECT_EQ(tool_.last_args(), *json::parse(R"(["capture-import","list-classification-runs","--limit","100","--json"])"));
}

TEST_F(Registry, ListingKeepsOneArchiveStateAndFailsWhole) {
  json::Value archived = completed_summary();
  // Setting archived_at is all it takes to make a summary archived; null means active.
  archived["archived_at"] = "2026-12-03T00:00:00Z";
  json::Value mixed = json::Value::array({completed_summary(), archived});
  tool_.script({line(mixed)});
  // The limit of 1000 is the upper edge and passes, so the refusal comes from the mixed answer.
  EXPECT_EQ(error_of(list_classification_runs(false, 1000)), "The local classifier registry mixed active and archived runs.");

  tool_.script({line(json::Value::array({archived}))});
  auto listed = list_classification_runs(true, 5);
  ASSERT_TRUE(listed) << listed.error();
  // The archive choice reaches the tool as a flag after the limit; an active listing sends no such
  // flag.
  EXPECT_EQ(tool_.last_args(),
            *json::parse(R"(["capture-import","list-classification-runs","--limit","5","--archived","--json"])"));

  // A valid summary comes first and a contradictory one second. The listing returns the error of
  // the bad one and does not fall back to a shorter list.
  json::Value broken = failed_summary();
  broken["identity"]["certification"]["status"] = "evaluated";
  tool_.script({line(json::Value::array({completed_summary(), broken}))});
  EXPECT_EQ(error_of(list_classification_runs(false, 10)),
            "The terminal classifier identity returned contradictory evidence.");
  // An empty object is valid JSON but no list, and gets the same "malformed" message.
  tool_.script({"out:{}"});
  EXPECT_EQ(error_of(list_classification_runs(false, 10)), "The local classifier registry returned malformed JSON.");
}

TEST_F(Registry, UpdateChecksItsArgumentsThenTheAnswer) {
  // Three files with the same record: the manifest, a copy beside it under another name, and one
  // in another directory. With equal content, name and location are what tell them apart.
  const fs::path manifest = testing::write_run_record(tool_.dir() / "run", testing::completed_run_record());
  const fs::path copy = testing::write_run_record(tool_.dir() / "run", testing::completed_run_record(),
                                                  "run-manifest.json.bak");
  const fs::path other = testing::write_run_record(tool_.dir() / "other", testing::completed_run_record());
  const std::string name81(81, 'n');
  // An empty display_name or archived means that this property is to be left unchanged.
  struct Case {
    std::string_view name;
    fs::path path;
    std::optional<std::string> display_name;
    std::optional<bool> archived;
    std::string want;
  };
  // The last case also asks for archiving, which would be a valid change by itself, so a bad name
  // is refused even when there is something else to do.
  const Case refused[] = {
      {"backup copy", copy, "x", std::nullopt, "Choose a local classifier run manifest."},
      {"nothing to change", manifest, std::nullopt, std::nullopt, "Choose a new name, archive state, or both."},
      {"81 characters", manifest, name81, std::nullopt,
       "Classifier display name must contain 1 to 80 printable characters."},
      {"a tab", manifest, "a\tb", std::nullopt, "Classifier display name must contain 1 to 80 printable characters."},
      {"blank", manifest, "   ", true, "Classifier display name must contain 1 to 80 printable characters."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier call left, so the empty list below proves that this call did not
    // start the tool.
    tool_.forget_args();
    EXPECT_EQ(error_of(update_classification_run(c.path.string(), c.display_name, c.archived)), c.want);
    EXPECT_EQ(tool_.last_args(), json::Value::array());
  }
  // The path does not end in run-manifest.json either, yet the message is about availability: the
  // file is looked up before its name is judged. What follows the colon varies, so the beginning
  // alone is compared.
  EXPECT_TRUE(error_of(update_classification_run((tool_.dir() / "missing").string(), "x", std::nullopt))
                  .starts_with("The local classifier run is unavailable: "));

  // 80 characters, multi-byte ones included, pass trimmed.
  std::string name80;
  // Each character takes two bytes in UTF-8, 160 in total, so the limit of 80 must count
  // characters and not bytes.
  for (int i = 0; i < 80; ++i) name80 += "\xC3\xA9";
  // The answer has to name the manifest that was passed in, or the update is refused as a
  // different run.
  json::Value answer = completed_summary(manifest.string());
  tool_.script({line(answer)});
  auto renamed = update_classification_run(manifest.string(), "  " + name80 + " ", std::nullopt);
  ASSERT_TRUE(renamed) << renamed.error();
  // Arguments 0 to 3 are the command, the verb, --run-manifest and its path, so the name is the
  // second one after them. It arrives without the surrounding spaces.
  EXPECT_EQ(tool_.last_args()[5], name80);

  tool_.script({line(answer)});
  // False means restore, not "no change". The scripted answer has a null archived_at, which is the
  // active state asked for.
  ASSERT_TRUE(update_classification_run(manifest.string(), std::nullopt, false));
  EXPECT_EQ(tool_.last_args(), json::Value({"capture-import", "classification-run", "--run-manifest",
                                            fs::canonical(manifest).string(), "--restore", "--json"}));
  // The tool still gives the active answer scripted above, so a request to archive sees a state it
  // did not ask for.
  EXPECT_EQ(error_of(update_classification_run(manifest.string(), std::nullopt, true)),
            "The local classifier registry returned the wrong archive state.");

  // The file named in this answer exists, so the refusal rests on its being another run's
  // manifest.
  tool_.script({line(completed_summary(other.string()))});
  EXPECT_EQ(error_of(update_classification_run(manifest.string(), "x", std::nullopt)),
            "The local classifier registry updated a different run.");
  // Here the named file does not exist, which gets a message of its own instead of "different
  // run".
  tool_.script({line(completed_summary((tool_.dir() / "gone" / "run-manifest.json").string()))});
  EXPECT_EQ(error_of(update_classification_run(manifest.string(), "x", std::nullopt)),
            "The local classifier registry returned an unavailable run.");
}

}  // namespace
}  // namespace tq::workload_drop
