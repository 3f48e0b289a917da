/*
 * Calls the training commands by name through the global dispatcher and reads each reply as a
 * success flag with JSON text. Many calls name paths that do not exist on purpose: the error that
 * comes back shows how far the call got. Arguments are decoded first and files are looked at
 * later, so a complaint about a missing root or manifest means that decoding had already passed.
 */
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
  // The temporary stream closes at the end of the statement, so the rows are on disk before the
  // command reads them.
  std::ofstream(csv) << "text,label\ngood movie,pos\nbad film,neg\n";
  tq::testing::Harness h(&tq::dispatcher::global());

  auto [ok, reply] = h.reply(h.call("inspect_remote_training_recipe", Value{{"path", csv.string()}}));
  ASSERT_TRUE(ok) << reply;
  Value inspection = tq::json::parse(reply).value();
  EXPECT_EQ(inspection["recipe_id"], "text_classification_exact_label_v1");
  EXPECT_EQ(inspection["field_names"], Value({"text", "label"}));

  // An error reply is a JSON string, so the expected text is quoted the same way before it is
  // compared.
  auto missing = h.reply(h.call("inspect_remote_training_recipe", Value{{"path", (dir.path() / "none.csv").string()}}));
  EXPECT_EQ(missing, std::make_pair(false, tq::testing::json_string("The dropped training dataset is unavailable.")));

  // The budget may come as an integer; the profile is checked before any file is read.
  auto prepared = h.reply(h.call("prepare_remote_classification_training",
                                 Value{{"manifestPath", "/nonexistent/dataset-manifest.json"},
                                       {"modelProfile", "tarnquiver/none"},
                                       {"maximumSpendUsd", 0}}));
  EXPECT_EQ(prepared, std::make_pair(false, tq::testing::json_string("Choose an available Tarnquiver training profile.")));
  // The same missing manifest with an accepted profile now gets past the profile check and fails
  // on the file.
  auto unavailable = h.reply(h.call("prepare_remote_classification_training",
                                    Value{{"manifestPath", "/nonexistent/dataset-manifest.json"},
                                          {"modelProfile", "tarnquiver/auto"},
                                          {"maximumSpendUsd", 0}}));
  EXPECT_FALSE(unavailable.first);
  // Only the start of the message is pinned, as the detail after the colon is left open.
  EXPECT_NE(unavailable.second.find("The prepared dataset is unavailable: "), std::string::npos);
  // The budget is left out, and a missing required argument fails the call.
  auto bad_args = h.reply(h.call("prepare_remote_classification_training",
                                 Value{{"manifestPath", "m"}, {"modelProfile", "tarnquiver/auto"}}));
  EXPECT_FALSE(bad_args.first);
}

// The compile command's optional arguments: absent and null mean none; a mapping of the wrong
// shape is refused while decoding, before any file is read; the channel is required.
TEST(TrainingCommands, CompileDecodesItsArgumentsFirst) {
  tq::testing::Harness h(&tq::dispatcher::global());
  // Neither path exists, so a call whose arguments decode well stops at the workload root, and
  // that message marks successful decoding.
  const Value base{{"artifactRoot", "/nonexistent"}, {"sourcePath", "/nonexistent.csv"},
                   {"modelProfile", "tarnquiver/auto"}, {"onEvent", {{"__tq_channel", 1}}}};
  struct Case {
    std::string name;
    Value extra;
    std::string want_start;
  };
  // The short mapping has two of the three elements. Its expected start is just the opening quote
  // of a JSON string, because the loop looks for the real message separately.
  const std::vector<Case> cases = {
      {"absent mapping and name", Value::object(), "\"The local workload root is unavailable.\""},
      {"null mapping and name", Value{{"mapping", nullptr}, {"outputModelName", nullptr}},
       "\"The local workload root is unavailable.\""},
      {"short mapping", Value{{"mapping", Value::array({Value::array({"a"}), "b"})}}, "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value args = base;
    // The extras are merged into a copy, so the base stays unchanged for the other cases and for
    // the call without a channel.
    args.update(c.extra);
    auto [ok, reply] = h.reply(h.call("compile_custom_training_plan", args));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(reply.starts_with(c.want_start)) << reply;
    if (c.name == "short mapping") {
      EXPECT_NE(reply.find("invalid length 2, expected struct CustomColumnMapping with 3 elements"), std::string::npos)
          << reply;
    }
  }
  Value no_channel = base;
  no_channel.erase("onEvent");
  auto [ok, reply] = h.reply(h.call("compile_custom_training_plan", no_channel));
  EXPECT_FALSE(ok);
  // The root's message must not appear: its absence shows that the missing channel stopped the
  // call before the root was examined.
  EXPECT_EQ(reply.find("The local workload root is unavailable."), std::string::npos) << reply;
}

}  // namespace
