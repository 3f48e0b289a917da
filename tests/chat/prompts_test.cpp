// System prompts chosen from the built-in model cards, and when a window turn is supervised.
#include <gtest/gtest.h>

#include "chat/route_binding.h"
#include "chat/sidecar_request.h"
#include "chat/system_prompts.h"
#include "chat_fixtures.h"

namespace tq {
namespace {

std::string card_prompt(std::string_view model) {
  const std::string full = chat::system_prompt_for(model);
  const std::string tail = "\n\n" + std::string(chat::kDesktopAgentPrompt);
  EXPECT_TRUE(full.ends_with(tail)) << full;
  return full.substr(0, full.size() - tail.size());
}

TEST(SystemPrompts, CardsAreFoundByDirectoryNameAndAlias) {
  const std::string e2b = "You are a Gemma 4 E2B local model running in the Tarnquiver desktop app. The checkpoint";
  const std::string e4b = "You are a Gemma 4 E4B local model";
  const std::string def = "You are an AI assistant in the Tarnquiver desktop app. Be direct, accurate, and useful. "
                          "Do not claim to be an Tarnquiver-trained model unless the selected model card explicitly says so.";
  struct Case {
    std::string model;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"/Users/a/.tarnquiver/models/gemma-4-e4b-it-qat-mlx-vlm-4-bit-tarnquiver", e4b},
      {"gemma-4-e2b-it-qat-mlx-vlm-4bit-tarnquiver", e2b},
      {"gemma-4-e2b-it-qat-mlx-vlm-4-bit-tarnquiver", e2b},
      {"gemma-4-e2b-it-qat-mlx-vlm-tarnquiver", e2b},
      {"glm-5.2", "You are an AI assistant routed through the Tarnquiver gateway."},
      {"claude-sonnet-5", def},
      {"models/", def},
      {"", def},
      {"gemma-4-26b-a4b-it-mlx-vlm-4bit", "You are a Gemma 4 26B-A4B local model running in the Tarnquiver desktop app. Do not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_TRUE(card_prompt(c.model).starts_with(c.want_prefix)) << card_prompt(c.model);
  }
  EXPECT_EQ(card_prompt("claude-sonnet-5"), def);
}

TEST(SystemPrompts, TheDesktopPromptHasItsFixedShape) {
  const std::string_view p = chat::kDesktopAgentPrompt;
  EXPECT_EQ(p.size(), 1576u);
  EXPECT_TRUE(p.starts_with("You are the Tarnquiver Desktop agent for Tarnquiver Labs, founded by "));
  EXPECT_FALSE(p.ends_with("\n"));
  std::size_t breaks = 0;
  for (auto at = p.find("\n\n"); at != std::string_view::npos; at = p.find("\n\n", at + 2)) ++breaks;
  EXPECT_EQ(breaks, 2u);
  EXPECT_NE(p.find("`tarnquiver_agent_tools` tool with command `skills_inspect` and name `tarnquiver`"), std::string_view::npos);
}

TEST(SystemPrompts, BrokenCardDocumentsFallBack) {
  const std::string tail = "\n\n" + std::string(chat::kDesktopAgentPrompt);
  const std::string fixed = "You are an AI assistant in the Tarnquiver desktop app.";
  struct Case {
    std::string cards;
    std::string model;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not json", "glm-5.2", fixed},
      {R"([{"system_prompt":"no id"}])", "x", fixed},
      {R"([{"id":"default"}])", "x", fixed},
      {R"([{"id":"a","alias_for":"b"},{"id":"b","alias_for":"c","system_prompt":"B"},{"id":"c","system_prompt":"C"}])", "a", "B"},
      {R"([{"id":"a","alias_for":"missing"},{"id":"default","system_prompt":"D"}])", "a", "D"},
      {R"([{"id":"a","extra":{"x":1},"system_prompt":"A"},{"id":"a","system_prompt":"A2"}])", "org/a", "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cards);
    EXPECT_EQ(chat::system_prompt_from(c.cards, c.model), c.want + tail);
  }
}

class Supervision : public ::testing::Test {
 protected:
  std::optional<json::Value> decide(std::optional<std::string> setting, const chat::RouteBinding& binding,
                                    std::optional<std::uint32_t> slot) {
    if (setting) {
      EXPECT_TRUE(app.db->setting_set(chat::kSupervisionSetting, *setting));
    }
    return chat::automatic_supervision_config(app.app, *app.slots, binding, slot);
  }
  testing::ChatApp app;
};

TEST_F(Supervision, TheSettingRouteAndModelSizesDecide) {
  const chat::RouteBinding local4b{"local", "http://127.0.0.1:9001/v1/chat/completions", "/m/gemma-4-e4b-it", std::nullopt};
  const chat::RouteBinding local2b{"local", "http://127.0.0.1:9001/v1/chat/completions", "/m/gemma-4-e2b-it", std::nullopt};
  const chat::RouteBinding unsized{"local", "http://127.0.0.1:9001/v1/chat/completions", "/m/mystery", std::nullopt};
  const chat::RouteBinding named{"local-x", "http://127.0.0.1:9001/v1/chat/completions", "/m/gemma-4-e2b-it", std::nullopt};
  const chat::RouteBinding cloud{"cloud", "https://gw.example/v1/chat/completions", "glm-5.2", "k"};
  const chat::RouteBinding anthropic{"anthropic", "https://a.example/v1/messages", "claude-opus-4-8", "k"};
  const auto turn = testing::running_slot(1, "/m/gemma-4-e4b-it", 9001);
  const auto sidekick2b = testing::running_slot(2, "/m/gemma-4-e2b-it", 9002);
  const auto sidekick4b = testing::running_slot(3, "/m/other-4b", 9003);
  struct Case {
    std::string name;
    std::optional<std::string> setting;
    std::vector<chat::LocalSlot> slots;
    chat::RouteBinding binding;
    bool supervised;
  };
  const std::vector<Case> cases = {
      {"no setting", std::nullopt, {turn, sidekick2b}, local4b, false},
      {"upper case", "Enabled", {turn, sidekick2b}, local4b, false},
      {"spaces", " on", {turn, sidekick2b}, local4b, false},
      {"yes", "yes", {turn, sidekick2b}, local4b, false},
      {"one", "1", {turn, sidekick2b}, local4b, false},
      {"4b over 2b", "enabled", {turn, sidekick2b}, local4b, true},
      {"true", "true", {turn, sidekick2b}, local4b, true},
      {"on", "on", {turn, sidekick2b}, local4b, true},
      {"2b over 2b", "on", {turn, sidekick2b}, local2b, false},
      {"2b over 4b", "on", {turn, sidekick4b}, local2b, false},
      {"no size", "on", {turn, sidekick2b}, unsized, false},
      {"only the turn's slot", "on", {turn}, local4b, false},
      {"sidekick loading", "on", {turn, testing::slot_in_state(2, "loading", "/m/x-1b")}, local4b, false},
      {"another route name has no size rule", "on", {turn, sidekick4b}, named, true},
      {"cloud with any sidekick", "on", {turn, sidekick4b}, cloud, true},
      {"anthropic never", "on", {turn, sidekick2b}, anthropic, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.db->setting_set(chat::kSupervisionSetting, "");
    app.slots->set(c.slots);
    EXPECT_EQ(decide(c.setting, c.binding, 1).has_value(), c.supervised);
  }

  // A cloud turn: the sidekick answers, the gateway supervises and teaches; e2b is preferred.
  app.slots->set({turn, sidekick4b, sidekick2b});
  auto object = decide("on", cloud, 1);
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, chat::supervision_object("http://127.0.0.1:9002/v1", "/m/gemma-4-e2b-it", "https://gw.example/v1", "glm-5.2"));
}

TEST(ModelSize, ReadsTheFirstBillionsFigure) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"gemma-4-e2b-it", 2.0},
      {"gemma-4-26b-a4b-it", 26.0},
      {"qwen3-0.6B", 0.6},
      {"/m/Model-7B/", 7.0},
      {"/tmp/tq-x3b/gemma-4-e2b-it", 2.0},
      {"/data/run-9b/mystery", std::nullopt},
      {"llama-7bit", std::nullopt},
      {"gemma-4-E4B-it", 4.0},
      {"1b", 1.0},
      {"x12bz", std::nullopt},
      {"mystery", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(chat::model_size_billions(name), want);
  }
}

}  // namespace
}  // namespace tq
