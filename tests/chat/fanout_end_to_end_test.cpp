// A fan-out run from end to end, through the real conversation runtime and a recording stand-in
// model server: each quest reaches the model with exactly its own prompt, in a run and in a run
// again under the same id, and the reduce turn is built from what the quests answered.
#include <algorithm>

#include <gtest/gtest.h>

#include "app/plugs.h"
#include "chat/fanout_plan.h"
#include "chat/fanout_run.h"
#include "chat/routing_recommendation.h"
#include "fusion/standalone_turns_fixture.h"

namespace tq {
namespace {

using Strings = std::vector<std::string>;

// Fan-out finds its slots and runs its turns through the application's own wiring.
class FanOutEndToEnd : public testing::StandaloneTurnsFixture {
 protected:
  void TearDown() override {
    routing::set_slot_source({});
    rlm::set_turn_runner({});
    StandaloneTurnsFixture::TearDown();
  }
};

TEST_F(FanOutEndToEnd, EachQuestHoldsOnlyItsOwnPromptAndTheReduceHearsEveryAnswerRunAfterRun) {
  ASSERT_NE(warm_recording_slot("fanout-model-4bit"), 0u);
  setup::connect_subsystems(*server_.app());
  auto plan = rlm::plan_rlm_run({"fermi", 3, 2, std::nullopt, std::nullopt});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->quests.size(), 3u);
  Strings quest_prompts;
  for (const auto& quest : plan->quests) quest_prompts.push_back(quest.prompt);
  std::sort(quest_prompts.begin(), quest_prompts.end());

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::size_t before = requests().size();
    auto summary = rlm::run_rlm_live(server_.app(), {"same fan-out", "fermi", 3, 2}, std::nullopt);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->status, "ok");
    EXPECT_EQ(summary->quests_ok, 3u);

    const auto all = sent();
    ASSERT_EQ(all.size(), before + 4);
    // The quests run two at a time, so their order within a group is free; the reduce comes last.
    Strings quests;
    for (std::size_t i = before; i < before + 3; ++i) {
      EXPECT_EQ(all[i].roles, (Strings{"system", "user"})) << i;
      ASSERT_EQ(all[i].user_texts.size(), 1u);
      quests.push_back(all[i].user_texts.front());
    }
    std::sort(quests.begin(), quests.end());
    EXPECT_EQ(quests, quest_prompts);

    const auto& reduce = all[before + 3];
    EXPECT_EQ(reduce.roles, (Strings{"system", "user"}));
    ASSERT_EQ(reduce.user_texts.size(), 1u);
    // The stand-in answers "answer: " and the prompt it was given: every quest's answer is in it.
    for (const auto& quest : plan->quests) {
      EXPECT_NE(reduce.user_texts.front().find(quest.title), std::string::npos) << quest.title;
      EXPECT_NE(reduce.user_texts.front().find("answer: " + quest.prompt.substr(0, 40)), std::string::npos)
          << quest.title;
    }
  }
}

}  // namespace
}  // namespace tq
