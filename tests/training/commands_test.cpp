#include <gtest/gtest.h>

#include <fstream>

#include "support/shell_test_support.h"
#include "support/temp_dir.h"

namespace {

using tq::json::Value;

// The two commands as the window calls them: named arguments in, one reply out.
TEST(TrainingCommands, InspectAndPrepareAnswerOnce) {
  tq::testing::TempDir dir;
  const auto csv = dir.path() / "reviews.csv";
  std::ofstream(csv) << "text,label\ngood movie,pos\nbad film,neg\n";
  tq::testing::Harness h(&tq::dispatcher::global());

  auto [ok, reply] = h.reply(h.call("inspect_remote_training_recipe", Value{{"path", csv.string()}}));
  ASSERT_TRUE(ok) << reply;
  Value inspection = tq::json::parse(reply).value();
  EXPECT_EQ(inspection["recipe_id"], "text_classification_exact_label_v1");
  EXPECT_EQ(inspection["field_names"], Value({"text", "label"}));

  auto missing = h.reply(h.call("inspect_remote_training_recipe", Value{{"path", (dir.path() / "none.csv").string()}}));
  EXPECT_EQ(missing, std::make_pair(false, tq::testing::json_string("The dropped training dataset is unavailable.")));

  // The budget may come as an integer; the profile is checked before any file is read.
  auto prepared = h.reply(h.call("prepare_remote_classification_training",
                                 Value{{"manifestPath", "/nonexistent/dataset-manifest.json"},
                                       {"modelProfile", "tarnquiver/none"},
                                       {"maximumSpendUsd", 0}}));
  EXPECT_EQ(prepared, std::make_pair(false, tq::testing::json_string("Choose an available Tarnquiver training profile.")));
  auto unavailable = h.reply(h.call("prepare_remote_classification_training",
                                    Value{{"manifestPath", "/nonexistent/dataset-manifest.json"},
                                          {"modelProfile", "tarnquiver/auto"},
                                          {"maximumSpendUsd", 0}}));
  EXPECT_FALSE(unavailable.first);
  EXPECT_NE(unavailable.second.find("The prepared dataset is unavailable: "), std::string::npos);
  auto bad_args = h.reply(h.call("prepare_remote_classification_training",
                                 Value{{"manifestPath", "m"}, {"modelProfile", "tarnquiver/auto"}}));
  EXPECT_FALSE(bad_args.first);
}

}  // namespace
