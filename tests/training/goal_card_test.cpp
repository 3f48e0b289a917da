/*
 * Checks the goal card compiler and the example stream against plans written to a temporary-style
 * workload root. Each plan goes through the real plan writer, and its returned path is what the
 * code under test receives. The scripted tool is never passed to that code, so it has to be
 * constructed before the call that should reach it. Its canned replies stand in for the command's
 * output, and its call record shows whether a request was refused before the tool ran.
 */
#include "training/goal_card.h"

#include <gtest/gtest.h>

#include "support/shell_test_support.h"
#include "training/plan.h"
#include "training_fixtures.h"

namespace {

namespace fs = std::filesystem;
using tq::json::Value;
using namespace tq::remote_training;
using tq::testing::ScriptedTool;
using tq::testing::Workload;

// A verified chat plan whose train split holds the given lines.
std::string plan_with_train(const Workload& w, std::vector<std::string> train) {
  PlanDraft draft;
  draft.started = std::chrono::steady_clock::now();
  draft.dataset_segment = "demo";
  draft.plan.schema_version = std::string(kPlanSchema);
  draft.plan.recipe_id = "chat_sft_exact_response_v1";
  draft.plan.task_kind = "chat_sft";
  draft.plan.evaluator = "exact_response";
  draft.plan.model_profile = "tarnquiver/auto";
  // Only the first split varies between tests; the other two each hold one empty object.
  draft.rows = {std::move(train), {"{}"}, {"{}"}};
  return write_plan(w.root, std::move(draft)).value().plan_path;
}

// The held-out flag is a Value rather than a bool so that a test can supply a wrong type, such as
// the string "false".
std::string card(const Value& preview, const Value& heldout_visible = false) {
  return tq::json::write(Value{{"schema_version", "tarnquiver.training.goal_card.v1"},
                               {"privacy", {{"heldout_targets_visible", heldout_visible}}},
                               {"training_preview", preview}});
}

TEST(GoalCard, RunsTheToolAndHoldsItToTheTrainOnlyContract) {
  Workload w;
  const std::string plan = plan_with_train(w, {"{}"});
  const Value train = Value::array({Value{{"source_split", "train"}}});
  // Replies are keyed by the full command line, so the preview limit also selects which card comes
  // back.
  ScriptedTool tool(Value{
      {"training goal-card --plan " + plan + " --preview 1 --json", Value{{"out", card(train)}}},
      {"training goal-card --plan " + plan + " --preview 0 --json", Value{{"out", card(train)}}},
      {"training goal-card --plan " + plan + " --preview 2 --json",
       Value{{"out", card(Value::array({Value{{"source_split", "validation"}}}))}}},
      {"training goal-card --plan " + plan + " --preview 3 --json", Value{{"out", card(train, "false")}}},
  });
  // The scripted command contains the bare path, so the padding must be trimmed before the command
  // is built.
  auto got = compile_goal_card("  " + plan + " ", 1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["training_preview"], train);
  const std::string broken = "The Goal Card violated its TRAIN-only preview contract.";
  // The card carries one train row, and one exceeds a limit of 0.
  EXPECT_EQ(compile_goal_card(plan, 0).error(), broken);  // more previews than allowed
  EXPECT_EQ(compile_goal_card(plan, 2).error(), broken);  // a validation row
  EXPECT_EQ(compile_goal_card(plan, 3).error(), broken);  // "false" is not false
  EXPECT_EQ(compile_goal_card(w.root.string() + "/none.json", 1).error(),
            "The immutable training plan is unavailable.");
  // Limits 1, 0, 2 and 3 each reach the tool once; the absent plan is refused without a fifth
  // call.
  EXPECT_EQ(tool.calls().size(), 4u);
}

TEST(GoalCard, CommandRefusesALimitAboveThreeBeforeTheToolRuns) {
  Workload w;
  ScriptedTool tool(Value::object());
  tq::testing::Harness h(&tq::dispatcher::global());
  auto reply = h.reply(h.call("automatic_training_goal_card", Value{{"planPath", "/p"}, {"previewLimit", 4}}));
  EXPECT_EQ(reply, std::make_pair(false, tq::testing::json_string("Training preview is bounded to 3 examples.")));
  EXPECT_TRUE(tool.calls().empty());
}

TEST(ExampleStream, PreviewsRowsOfEveryShape) {
  struct Case {
    std::string row;
    // An empty outer optional means the row gives no preview; an empty inner one means a preview
    // without a target.
    std::optional<std::pair<std::string, std::optional<std::string>>> want;
  };
  // In the first chat the last user turn, "u2", is the input, while the target is "a" although it
  // comes earlier. Plain text is trimmed, and non-string fields appear as JSON text, so 5 becomes
  // "5".
  const std::vector<Case> cases = {
      {R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":"u1"},)"
       R"({"role":"assistant","content":"a"},{"role":"user","content":"u2"}]})",
       std::pair<std::string, std::optional<std::string>>{"u2", "a"}},
      {R"({"messages":[{"role":"assistant","content":"a"}]})", std::nullopt},
      {R"({"text":" only "})", std::pair<std::string, std::optional<std::string>>{"only", std::nullopt}},
      {R"({"input":5,"target":["a"]})", std::pair<std::string, std::optional<std::string>>{"5", "[\"a\"]"}},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto got = remote_training_example_preview(tq::json::parse(c.row).value());
    // This has to be fatal: the comparisons below dereference the expected pair whenever a preview
    // exists.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->input, c.want->first);
      EXPECT_EQ(got->target, c.want->second);
    }
  }
}

TEST(ExampleStream, CapsAtFiftyThousandAndNumbersEveryLine) {
  Workload w;
  // Of 60,000 valid rows, 50,000 are returned, yet the total still counts them all.
  auto big = remote_training_examples(plan_with_train(w, std::vector<std::string>(60'000, R"({"text":"t"})")));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ((*big)["examples"].size(), 50'000u);
  EXPECT_EQ((*big)["total"], 60'000);
  EXPECT_EQ((*big)["truncated"], true);

  // The second row parses but has no previewable shape, which sets the truncated flag even with
  // two rows, far below the cap.
  auto skipped = remote_training_examples(plan_with_train(w, {R"({"text":"t"})", R"({"other":1})"}));
  EXPECT_EQ((*skipped)["truncated"], true);
  // The blank second line keeps its number.
  EXPECT_EQ(remote_training_examples(plan_with_train(w, {R"({"text":"t"})", "", "nope"})).error(),
            "Training example 3 is malformed.");
}

}  // namespace
