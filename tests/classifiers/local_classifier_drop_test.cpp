// The whole drop road with the real command-line tool: a generated CSV compiled, inspected,
// prepared, previewed and trained. It needs the tool's dataset verbs, and is skipped without them.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "classifiers/local_classifier_fixture.h"
#include "classifiers/local_training.h"
#include "classifiers/workload_drop.h"

namespace tq::workload_drop {
namespace {

namespace fs = std::filesystem;

// Each step feeds the next: the folder of the compiled workload card becomes the root for
// inspection and preparation, and the prepared manifest's path drives both the preview and the
// training. Every step is asserted before its value is read, so the first failure ends the test
// with that step's own message.
TEST(DropRoad, TrainsAGeneratedTableEndToEnd) {
  const fs::path bundle = fs::path(TQ_SOURCE_DIR) / "resources" / "tarnquiver-cli" / "bundle";
  if (!fs::exists(bundle / "tool" / "capture-import-dataset.js")) GTEST_SKIP() << "the tool's dataset verbs are not here yet";
  testing::TempDir home;
  testing::ScopedEnv env;
  // Set before the first call, so whatever is kept under the home folder lands in the temporary
  // one.
  env.set("HOME", home.path().string());
  env.set("TARNQUIVER_BIN", (bundle / "tarnquiver.js").string());

  const char* topics[] = {"invoice payment refund", "login password account", "shipping parcel delivery"};
  const char* labels[] = {"billing", "access", "shipping"};
  std::string csv = "text,label,group\n";
  // Topic and label both follow i % 3, giving 200 rows per label and a text that settles its
  // class. Dividing by 2 pairs neighbours into 300 groups: rows 0 and 1 share g0 though their
  // labels differ.
  for (int i = 0; i < 600; ++i) {
    csv += fmt::format("\"customer {} asks about {} today\",{},g{}\n", i, topics[i % 3], labels[i % 3], i / 2);
  }
  const auto table = testing::write_file(home.path() / "tickets.csv", csv);

  auto compiled = compile(table.string(), {});
  ASSERT_TRUE(compiled) << compiled.error();
  const fs::path root = fs::path((*compiled)["workload_card_path"].get<std::string>()).parent_path();
  auto inspected = inspect_csv(table.string(), root.string());
  ASSERT_TRUE(inspected) << inspected.error();
  auto prepared = prepare_classification(table.string(), root.string(), {"text"}, "label", "group");
  ASSERT_TRUE(prepared) << prepared.error();
  const std::string manifest = (*prepared)["manifest_path"].get<std::string>();
  auto preview = classification_training_examples(manifest);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["examples"].size(), 8u);

  std::vector<std::string> phases;
  auto record = start_local_classification_training(
      manifest, "drop-road-1", kLocalClassifierModel, [&](const json::Ordered& e) { phases.push_back(e["phase"]); });
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ((*record)["status"], "completed");
  // Three equal classes put guessing near 0.33, so 0.9 needs real learning.
  EXPECT_GT((*record)["heldout"]["accuracy"].get<double>(), 0.9);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "preparing");
  EXPECT_EQ(phases.back(), "saving");
}

}  // namespace
}  // namespace tq::workload_drop
