// What a trained classifier was measured on stays true, through the window's steps and the real
// command-line tool: preparing the workload again, reusing a run id, leaking the label.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "classifiers/classifier_registry.h"
#include "classifiers/classifier_use.h"
#include "classifiers/frontier_comparison.h"
#include "classifiers/local_classifier_fixture.h"
#include "classifiers/local_training.h"
#include "classifiers/workload_drop.h"

namespace tq::workload_drop {
namespace {

namespace fs = std::filesystem;

// A compiled and inspected workload of `rows` tickets with two candidate inputs (body, note),
// run by the real tool with a private home.
class PreparedDatasetRoad : public ::testing::Test {
 protected:
  // Leaves table_ and root_ ready for prepare(). It returns void because the ASSERT macros need
  // that.
  void make(int rows, const std::function<std::string(int)>& body) {
    const fs::path bundle = fs::path(TQ_SOURCE_DIR) / "resources" / "tarnquiver-cli" / "bundle";
    // Both variables must be set before the first compile, so that the tool under test is the one
    // from the source tree and its home is the temporary folder.
    env_.set("HOME", home_.path().string());
    env_.set("TARNQUIVER_BIN", (bundle / "tarnquiver.js").string());
    std::string csv = "id,body,note,label\n";
    const char* labels[] = {"billing", "access", "shipping"};
    // Labels repeat every three rows, so 300 rows give 100 of each. The id is the row number, so
    // each row is a leakage group of its own. The body stands in quotes, so a quote inside it must
    // come already doubled.
    for (int i = 0; i < rows; ++i) csv += fmt::format("{},\"{}\",note {},{}\n", i, body(i), i, labels[i % 3]);
    table_ = testing::write_file(home_.path() / "tickets.csv", csv).string();
    auto compiled = compile(table_, {});
    ASSERT_TRUE(compiled) << compiled.error();
    // The folder that holds the workload card is the artifact root that inspecting and preparing
    // ask for.
    root_ = fs::path((*compiled)["workload_card_path"].get<std::string>()).parent_path().string();
    auto inspected = inspect_csv(table_, root_);
    ASSERT_TRUE(inspected) << inspected.error();
  }
  // Uses the same i % 3 as the labels, so the words predict the label: row 4 gets the login topic
  // and the label access.
  static std::string topic(int i) {
    const char* topics[] = {"invoice payment refund", "login password account", "parcel delivery courier"};
    return fmt::format("customer {} asks about {}", i, topics[i % 3]);
  }
  // Label and group stay fixed, so the chosen input columns are the only thing that differs
  // between two preparations.
  Result<json::Value> prepare(const std::vector<std::string>& inputs) {
    return prepare_classification(table_, root_, inputs, "label", "id");
  }

  // Members are destroyed in reverse order, so env_ goes before the directory that HOME points
  // into.
  testing::TempDir home_;
  testing::ScopedEnv env_;
  std::string table_;
  std::string root_;
};

TEST_F(PreparedDatasetRoad, PreparingAgainLeavesATrainedClassifiersEvidenceAlone) {
  // Row 0 holds a spreadsheet formula, with its quotes doubled for CSV, to be followed through
  // training into the exported file.
  make(300, [](int i) { return i == 0 ? std::string("=HYPERLINK(\"\"http://x.test\"\")") : topic(i); });
  auto first = prepare({"body"});
  ASSERT_TRUE(first) << first.error();
  auto trained = start_local_classification_training((*first)["manifest_path"].get<std::string>(), "pin-1", "tarnquiver-cpu-ngram-logreg-v1", {});
  ASSERT_TRUE(trained) << trained.error();
  const std::string run = (*trained)["manifest_path"].get<std::string>();

  // The second preparation uses the same table and root but another input column. It must get its
  // own id and manifest path, or it would replace the data the classifier was trained on.
  auto other = prepare({"note"});
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE((*other)["dataset_id"], (*first)["dataset_id"]);
  EXPECT_NE((*other)["manifest_path"], (*first)["manifest_path"]);

  auto repeated = repeat_classification_evaluation(run);
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ((*repeated)["verdict"]["status"], "reproduced");

  auto exported = export_classification_predictions(run);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ((*exported)["omitted_row_count"], 0);
  const std::string csv = testing::read_file((*exported)["output_path"].get<std::string>());
  // The leading apostrophe makes a spreadsheet show the formula as text instead of running it. Row
  // numbers count from 1 while the ids start at 0, hence "1,0". The check stops before the label
  // and score, which depend on the training.
  EXPECT_TRUE(csv.starts_with("row_number,id,body,predicted_label,score\n1,0,\"'=HYPERLINK(\"\"http://x.test\"\")\",")) << csv.substr(0, 200);

  // The pinned held-out bytes changed: repeat evaluation and the comparison refuse and say why;
  // nothing is sent (the gateway address is a closed port).
  const std::string holdout = (*first)["splits"]["holdout"]["path"].get<std::string>();
  // An extra newline leaves each row as it was, so a refusal shows that the bytes are compared and
  // not just the rows.
  testing::write_file(holdout, testing::read_file(holdout) + "\n");
  env_.set("TARNQUIVER_API_KEY", "sk-test").set("TARNQUIVER_GATEWAY_URL", "http://127.0.0.1:9");
  const std::string changed = "the holdout split this classifier used changed since it was trained";
  auto again = repeat_classification_evaluation(run);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("The repeat evaluation failed. ")) << again.error();
  EXPECT_NE(again.error().find(changed), std::string::npos) << again.error();
  auto compared = compare_with_frontier(run, "glm-5.2", true, true, 5, {});
  ASSERT_FALSE(compared);
  EXPECT_TRUE(compared.error().starts_with("Frontier comparison failed. ")) << compared.error();
  EXPECT_NE(compared.error().find(changed), std::string::npos) << compared.error();
}

TEST_F(PreparedDatasetRoad, ARunIdNamesOneClassifier) {
  make(300, topic);
  auto first = prepare({"body"});
  auto second = prepare({"note"});
  ASSERT_TRUE(first && second);
  auto trained = start_local_classification_training((*first)["manifest_path"].get<std::string>(), "once", "tarnquiver-cpu-ngram-logreg-v1", {});
  ASSERT_TRUE(trained) << trained.error();

  // The id is tried again with its own dataset and with another one: neither may train over the
  // existing run.
  for (const auto* dataset : {&*first, &*second}) {
    auto reused = start_local_classification_training((*dataset)["manifest_path"].get<std::string>(), "once", "tarnquiver-cpu-ngram-logreg-v1", {});
    ASSERT_FALSE(reused);
    EXPECT_TRUE(reused.error().starts_with("Local training failed. ")) << reused.error();
    EXPECT_NE(reused.error().find("the run id \"once\" is already used"), std::string::npos) << reused.error();
    auto cancelled = cancel_local_classification_training("once");
    ASSERT_TRUE(cancelled) << cancelled.error();
    // A refused start must not stay registered as active, so the cancel finds nothing to stop.
    EXPECT_EQ((*cancelled)["status"], "idle");
  }
  auto listed = list_classification_runs(false, 10);
  ASSERT_TRUE(listed) << listed.error();
  // The refused attempts add no run to the list, and the first run is still completed.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["run_status"], "completed");
  auto predicted = predict_classification((*trained)["manifest_path"].get<std::string>(), "my parcel never came");
  ASSERT_TRUE(predicted) << predicted.error();
  // "parcel" occurs only in the shipping topic, so this answer shows that the classifier still
  // works after the refusals.
  EXPECT_EQ((*predicted)["label"], "shipping");
}

TEST_F(PreparedDatasetRoad, LeakageAndThinLabelsAreSaidPlainly) {
  // Every tenth body is the same text under another id; "rare" stands under two ids only.
  make(300, [](int i) { return i % 10 == 0 ? std::string("same words") : topic(i); });
  testing::write_file(table_, testing::read_file(table_) + "900,rare one,note,rare\n901,rare two,note,rare\n");
  // The table has just grown by two rows, so it is inspected again before anything is prepared
  // from it.
  ASSERT_TRUE(inspect_csv(table_, root_));

  auto leaking = prepare({"body", "label"});
  ASSERT_FALSE(leaking);
  EXPECT_TRUE(leaking.error().starts_with("The Tarnquiver CLI could not prepare this dataset. ")) << leaking.error();
  EXPECT_NE(leaking.error().find("cannot also be an input column"), std::string::npos) << leaking.error();

  auto prepared = prepare({"body"});
  ASSERT_TRUE(prepared) << prepared.error();
  // Two groups cannot fill three splits, so the label is reported as unevaluated instead of the
  // preparation failing.
  EXPECT_EQ((*prepared)["unevaluated_labels"], json::Value::array({"rare"}));
  EXPECT_GE((*prepared)["duplicate_inputs_dropped"].get<int>(), 1);
  std::vector<std::string> seen_in;
  for (const char* split : {"train", "dev", "holdout"}) {
    const std::string rows = testing::read_file((*prepared)["splits"][split]["path"].get<std::string>());
    if (rows.find("\"text\":\"same words\"") != std::string::npos) seen_in.push_back(split);
  }
  // The copies have different ids, so keeping groups apart would not hold them together. The text
  // must still end up in exactly one split, or the classifier would be measured on something it
  // was trained on.
  EXPECT_EQ(seen_in.size(), 1u);
}

}  // namespace
}  // namespace tq::workload_drop
