// Prediction, repeat evaluation and export: the run record checked before the tool runs, the
// text handed over on standard input only, and each answer's checks as tables of mutations.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "classifiers/classifier_records.h"
#include "classifiers/classifier_use.h"
#include "classifiers/local_classifier_fixture.h"
#include "shell/dispatcher.h"
#include "support/shell_test_support.h"

namespace tq::workload_drop {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

using Mutation = std::function<void(json::Value&)>;
// One row of a mutation table: mutate edits a copy of a valid answer, and want is either the exact
// error message or "<ok>" when the edited answer should still pass. name is a view, so rows give
// it string literals that outlive the table.
struct Case {
  std::string_view name;
  Mutation mutate;
  std::string want;
};

// The ids here must agree with the "run-1" and "cpu" that PredictionChecks hands to the validator,
// or even the unedited row would fail. The extra member is one the checks have no rule for; since
// check_table compares the result with the input, the valid row also shows that unknown members
// survive. The parse result is dereferenced unchecked, so the literal has to stay well-formed
// JSON.
json::Value valid_prediction() {
  return *json::parse(R"({"schema_version":"tarnquiver.capture_import.classification_prediction.v1","run_id":"run-1",
    "local_only":true,"label":"billing","text_sha256":"ab","model_id":"classifier.run-1","base_model_id":"cpu",
    "scores":[{"label":"billing","score":0.9},{"label":"access","score":0.1}],"extra":{"kept":true}})");
}

// Holds the members that RepeatEvaluationChecks edits or erases one at a time, so each must start
// out acceptable for a row to fail for its own reason.
json::Value valid_repeat() {
  return *json::parse(R"({"schema_version":"tarnquiver.local_classifier.repeat_evaluation.v1","local_only":true,
    "data_boundary":{"dataset_uploaded":false,"telemetry_sent":false},"verdict":{"status":"reproduced"},
    "run_id":"run-1","model_id":"classifier.run-1","generated_at":"2026-12-01T00:00:00Z","artifact_path":"/r/a.json",
    "repeat":{"accuracy":0.9,"macro_f1":0.8}})");
}

// The counts have to add up, 8 predicted plus 2 skipped making 10 rows, because the export is
// refused when they do not.
json::Value valid_export() {
  return *json::parse(R"({"schema_version":"tarnquiver.local_classifier.prediction_export.v1","local_only":true,
    "data_boundary":{"dataset_uploaded":false,"telemetry_sent":false},"row_count":10,"predicted_row_count":8,
    "skipped_row_count":2,"run_id":"run-1","model_id":"classifier.run-1","source_path":"/s.csv",
    "output_path":"/r/p.csv","manifest_path":"/r/run-manifest.json"})");
}

// Builds n entries labelled l0, l1 and so on, each scored 0.01. The scores are in range on
// purpose, so a row using this list can fail on its length alone. With n = 0 the loop does not run
// and an empty list, not null, comes back.
json::Value scores(int n) {
  json::Value list = json::Value::array();
  for (int i = 0; i < n; ++i) list.push_back({{"label", "l" + std::to_string(i)}, {"score", 0.01}});
  return list;
}

// Runs each row against one validator. The checks are EXPECT, not ASSERT, so a failing row is
// reported under its traced name and the remaining rows still run.
void check_table(const json::Value& valid, const std::vector<Case>& cases,
                 const std::function<Result<json::Value>(json::Value)>& validate) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one mutation from leaking into the next.
    json::Value v = valid;
    c.mutate(v);
    // The validator takes its argument by value, so v stays intact here for the comparison with
    // the returned value below.
    auto r = validate(v);
    EXPECT_EQ(error_of(r), c.want);
    if (r) EXPECT_EQ(*r, v);  // passed on unchanged
  }
}

// The accepted model id follows from the run id: with "run-1" passed in, "classifier.run-1" passes
// and "classifier.run-2" does not. The list must hold 1 to 100 scores, tested at 0, 100 and 101.
// The 100-score row passes although its labels l0 to l99 do not include the answer's own label,
// "billing". The score rows touch both index 0 and index 1, so checking just the first entry would
// not be enough.
TEST(ClassifierAnswers, PredictionChecks) {
  const std::string ok = "<ok>";
  check_table(valid_prediction(),
              {
                  {"valid", [](json::Value&) {}, ok},
                  {"another run's model id", [](json::Value& v) { v["model_id"] = "classifier.run-2"; },
                   "The local classifier returned an invalid prediction."},
                  {"another base model", [](json::Value& v) { v["base_model_id"] = "gpu"; },
                   "The local classifier returned an invalid prediction."},
                  {"no label", [](json::Value& v) { v.erase("label"); },
                   "The local classifier returned an invalid prediction."},
                  {"scores not a list", [](json::Value& v) { v["scores"] = json::Value::object(); },
                   "The local classifier omitted bounded scores."},
                  {"no scores", [](json::Value& v) { v["scores"] = scores(0); },
                   "The local classifier returned invalid bounded scores."},
                  {"100 scores", [](json::Value& v) { v["scores"] = scores(100); }, ok},
                  {"101 scores", [](json::Value& v) { v["scores"] = scores(101); },
                   "The local classifier returned invalid bounded scores."},
                  {"score above 1", [](json::Value& v) { v["scores"][1]["score"] = 1.0001; },
                   "The local classifier returned an invalid score."},
                  {"negative score", [](json::Value& v) { v["scores"][0]["score"] = -0.1; },
                   "The local classifier returned an invalid score."},
                  {"score as text", [](json::Value& v) { v["scores"][0]["score"] = "0.5"; },
                   "The local classifier returned an invalid score."},
              },
              [](json::Value v) { return validate_classification_prediction(std::move(v), "run-1", "cpu"); });
}

// An absent repeat object and a bad number inside it have separate messages, while an absent
// macro_f1 shares its message with an out-of-range one. An empty and an overlong generated_at are
// both reported as omitted.
TEST(ClassifierAnswers, RepeatEvaluationChecks) {
  const std::string ok = "<ok>";
  check_table(valid_repeat(),
              {
                  {"valid", [](json::Value&) {}, ok},
                  {"training verdict", [](json::Value& v) { v["verdict"]["status"] = "promising"; },
                   "The repeat evaluation returned invalid local evidence."},
                  {"telemetry sent", [](json::Value& v) { v["data_boundary"]["telemetry_sent"] = true; },
                   "The repeat evaluation returned invalid local evidence."},
                  {"empty generated_at", [](json::Value& v) { v["generated_at"] = ""; },
                   "The repeat evaluation omitted generated_at."},
                  {"4,097-byte generated_at", [](json::Value& v) { v["generated_at"] = std::string(4097, 'x'); },
                   "The repeat evaluation omitted generated_at."},
                  {"no measured result", [](json::Value& v) { v.erase("repeat"); },
                   "The repeat evaluation omitted its measured result."},
                  {"accuracy 1.5", [](json::Value& v) { v["repeat"]["accuracy"] = 1.5; },
                   "The repeat evaluation returned invalid accuracy."},
                  {"macro_f1 missing", [](json::Value& v) { v["repeat"].erase("macro_f1"); },
                   "The repeat evaluation returned invalid macro_f1."},
              },
              [](json::Value v) { return validate_repeat_classification_evaluation(std::move(v)); });
}

// The rows pin the order of checks as well as the limits. Counts of 10, 11 and 0 do not add up
// either, yet the labelled count is the error expected, so each count is checked before the sum.
// 10,001 = 10,001 + 0 does reconcile, which leaves the row limit as the one reason to refuse it. A
// row count of 10.0 is refused for its type, although its value equals 10.
TEST(ClassifierAnswers, ExportChecks) {
  const std::string ok = "<ok>";
  // The inner lambda captures by value because it is stored in the table and runs after this call
  // has returned, when the parameters are gone.
  auto counts = [](int rows, int predicted, int skipped) {
    // As parsed from the tool's text, where a non-negative integer is unsigned.
    return [=](json::Value& v) {
      v["row_count"] = *json::parse(std::to_string(rows));
      v["predicted_row_count"] = *json::parse(std::to_string(predicted));
      v["skipped_row_count"] = *json::parse(std::to_string(skipped));
    };
  };
  check_table(valid_export(),
              {
                  {"valid", [](json::Value&) {}, ok},
                  {"10,000 rows", counts(10000, 9999, 1), ok},
                  {"10,001 rows", counts(10001, 10001, 0), "The prediction export returned an invalid row count."},
                  {"row count as a float", [](json::Value& v) { v["row_count"] = 10.0; },
                   "The prediction export returned an invalid row count."},
                  {"uploaded", [](json::Value& v) { v["data_boundary"]["dataset_uploaded"] = true; },
                   "The prediction export returned invalid local evidence."},
                  {"more labelled than rows", counts(10, 11, 0), "The prediction export returned an invalid labeled count."},
                  {"negative skipped", counts(10, 10, -1), "The prediction export returned an invalid skipped count."},
                  {"7 and 2 of 10", counts(10, 7, 2), "The prediction export row counts do not reconcile."},
                  {"no output path", [](json::Value& v) { v.erase("output_path"); },
                   "The prediction export omitted output_path."},
              },
              [](json::Value v) { return validate_classification_prediction_export(std::move(v)); });
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own scripted
// tool and a completed run record written under the tool's folder.
class ClassifierUse : public ::testing::Test {
 protected:
  void SetUp() override { manifest_ = testing::write_run_record(tool_.dir() / "run", testing::completed_run_record()); }

  testing::CaptureImportTool tool_;
  fs::path manifest_;
};

// Follows one prediction from the arguments to the child process and back, then covers a tool that
// fails and one that prints bad output.
TEST_F(ClassifierUse, PredictionSendsTheTrimmedTextOnStdinOnly) {
  const fs::path received = tool_.dir() / "stdin.txt";
  std::string text;
  // This makes 12,000 bytes but 4,000 characters, the most that is allowed, so a limit counted in
  // bytes would wrongly refuse it.
  for (int i = 0; i < 4000; ++i) text += "\xE2\x82\xAC";  // 4,000 three-byte characters
  tool_.script({"stdin:" + received.string(), "out:" + json::write(valid_prediction())});
  // Both arguments carry white space to be trimmed. Untrimmed, the text would be 4,003 characters,
  // so its acceptance also shows that the limit applies after trimming.
  auto answer = predict_classification("  " + manifest_.string() + " ", "\n " + text + "\t");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(testing::read_file(received), text);
  // The whole argument list is compared, so the text cannot slip onto the command line unnoticed.
  // The path is expected in canonical form, with symbolic links resolved, not as it was typed.
  EXPECT_EQ(tool_.last_args(), json::Value({"capture-import", "predict-classification", "--run-manifest",
                                            fs::canonical(manifest_).string(), "--text-stdin", "--json"}));

  // Any file name will do for a prediction, as long as the record inside is a completed run.
  const fs::path renamed = testing::write_run_record(tool_.dir() / "run", testing::completed_run_record(), "copy.json");
  tool_.script({"out:" + json::write(valid_prediction())});
  EXPECT_TRUE(predict_classification(renamed.string(), "a"));

  // What the tool writes to standard error is appended to the fixed message.
  tool_.script({"err:model weights unreadable", "exit:3"});
  EXPECT_EQ(error_of(predict_classification(manifest_.string(), "a")),
            "The local classifier failed. model weights unreadable");
  // Two JSON values in a row must count as malformed; reading the first and ignoring the rest
  // would fail here.
  tool_.script({"out:{} {}"});
  EXPECT_EQ(error_of(predict_classification(manifest_.string(), "a")), "The local classifier returned malformed JSON.");
}

TEST_F(ClassifierUse, PredictionRefusesBeforeAnyChild) {
  json::Value failed = testing::completed_run_record();
  failed["status"] = "failed";
  const fs::path failed_run = testing::write_run_record(tool_.dir() / "failed", failed);
  std::string long_text;
  // 4,001 two-byte characters are 8,002 bytes, fewer than the 12,000 accepted in the test above,
  // so the refusal can come only from the character count.
  for (int i = 0; i < 4001; ++i) long_text += "\xC3\xA9";
  struct Refusal {
    std::string_view name;
    std::string path;
    std::string text;
    std::string want;
  };
  // White space alone trims to nothing and shares its message with text that is too long. The
  // folder fails as a path, whereas the failed run is a readable record whose status rules it out.
  const Refusal cases[] = {
      {"4,001 characters", manifest_.string(), long_text, "Enter a new expense between 1 and 4,000 characters."},
      {"only white space", manifest_.string(), " \n\t ", "Enter a new expense between 1 and 4,000 characters."},
      {"a folder", (tool_.dir() / "run").string(), "a", "Choose a completed local training run."},
      {"a failed run", failed_run.string(), "a",
       "The trainer did not return a completed, local-only classification run."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the recorded arguments first ties the empty array checked below to this row.
    tool_.forget_args();
    EXPECT_EQ(error_of(predict_classification(c.path, c.text)), c.want);
    EXPECT_EQ(tool_.last_args(), json::Value::array());
  }
  // Kept out of the table because only the start of the message is compared, not the detail after
  // the colon.
  EXPECT_TRUE(error_of(predict_classification((tool_.dir() / "none.json").string(), "a"))
                  .starts_with("The local training run is unavailable: "));
}

// Unlike prediction, these two operations also insist on the manifest's file name.
TEST_F(ClassifierUse, RepeatAndExportNeedACompletedRunManifest) {
  // The content is the same completed record as in manifest_, so the name alone causes the
  // refusal.
  const fs::path dataset = testing::write_run_record(tool_.dir() / "run", testing::completed_run_record(),
                                                     "dataset-manifest.json");
  EXPECT_EQ(error_of(repeat_classification_evaluation(dataset.string())),
            "Choose a completed local classifier run manifest.");
  // Here the name is right and the content is cut short, which takes the check past the name and
  // on to parsing.
  testing::write_file(tool_.dir() / "bad" / "run-manifest.json", "{");
  EXPECT_EQ(error_of(export_classification_predictions((tool_.dir() / "bad" / "run-manifest.json").string())),
            "The local classifier run is malformed.");
  // Covers both refusals above, so it has to stay ahead of the first successful call, which
  // records arguments.
  EXPECT_EQ(tool_.last_args(), json::Value::array());

  tool_.script({"out:" + json::write(valid_repeat())});
  auto repeated = repeat_classification_evaluation(manifest_.string());
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(tool_.last_args(), json::Value({"capture-import", "repeat-classification-evaluation", "--run-manifest",
                                            fs::canonical(manifest_).string(), "--json"}));
  tool_.script({"err:holdout changed", "exit:1"});
  EXPECT_EQ(error_of(repeat_classification_evaluation(manifest_.string())),
            "The repeat evaluation failed. holdout changed");

  tool_.script({"out:" + json::write(valid_export())});
  ASSERT_TRUE(export_classification_predictions(manifest_.string()));
  // Index 0 is "capture-import"; index 1 is the subcommand that tells the operations apart.
  EXPECT_EQ(tool_.last_args()[1], "export-classification-predictions");
}

}  // namespace
}  // namespace tq::workload_drop

namespace tq::workload_drop {
namespace {

// The window's commands reach each operation with their named arguments, and the refusals
// come back unchanged.
TEST(ClassifierCommands, WindowCommandsAnswerWithTheOperationsMessages) {
  testing::CaptureImportTool tool;
  // The harness runs against the global dispatcher, so a row passes only if its command is
  // registered there under exactly that name.
  testing::Harness harness(&dispatcher::global());
  // Nothing is created at this path. The comparison row uses it and still expects the confirmation
  // message, which shows that consent is checked before the record is reported missing.
  const std::string missing = (tool.dir() / "missing" / "run-manifest.json").string();
  struct Case {
    std::string_view command;
    json::Value args;
    std::string want;
  };
  // Each row is refused for a single reason where it can be: the limits fall on either side of 1
  // to 1,000, and the comparison row gives confirmSpend as true so that confirmRemote is what
  // stops it. The rows passing a folder expect different wording from each operation, which shows
  // that the command reached the right one.
  const Case cases[] = {
      {"list_local_classification_runs", {{"limit", 1001}}, "Local classifier run limit must be between 1 and 1,000."},
      {"list_local_classification_runs", {{"limit", -1}}, "Local classifier run limit must be between 1 and 1,000."},
      {"update_local_classification_run", {{"runManifestPath", (tool.dir()).string()}, {"archived", true}},
       "Choose a local classifier run manifest."},
      {"predict_local_classification", {{"runManifestPath", (tool.dir()).string()}, {"text", "a"}},
       "Choose a completed local training run."},
      {"repeat_local_classification_evaluation", {{"runManifestPath", (tool.dir()).string()}},
       "Choose a completed local classifier run manifest."},
      {"export_local_classification_predictions", {{"runManifestPath", (tool.dir()).string()}},
       "Choose a completed local classifier run manifest."},
      {"compare_local_classification_with_frontier",
       {{"runManifestPath", missing},
        {"modelId", "glm-5.2"},
        {"confirmRemote", false},
        {"confirmSpend", true},
        {"budgetUsd", 5},
        {"onEvent", {{"__tq_channel", 3}}}},
       "Confirm that held-out examples may be sent to GLM 5.2. Training examples stay on this Mac."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto [ok, text] = harness.reply(harness.call(std::string(c.command), c.args));
    EXPECT_FALSE(ok);
    // The reply text is JSON, so the expected message is encoded the same way before comparing.
    EXPECT_EQ(text, testing::json_string(c.want));
  }
  // One check after the loop is enough because the recorded arguments are not cleared between
  // rows: a row that started the tool would leave them behind.
  EXPECT_EQ(tool.last_args(), json::Value::array());
}

}  // namespace
}  // namespace tq::workload_drop
