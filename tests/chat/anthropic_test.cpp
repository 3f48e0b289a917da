// The Anthropic key lookup and the three window commands, through the dispatcher.
#include <gtest/gtest.h>

#include "chat/anthropic.h"
#include "chat_fixtures.h"
#include "shell/dispatcher.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

class Anthropic : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("ANTHROPIC_API_KEY");
    h.app->manage<Db>(app.db);
  }
  std::string call(const std::string& name, json::Value args = json::Value::object()) {
    auto reply = h.reply(h.call(name, std::move(args)));
    EXPECT_TRUE(reply.first) << reply.second;
    return reply.second;
  }
  testing::ChatApp app;
  testing::ScopedEnv env;
  testing::Harness h{&dispatcher::global()};
};

TEST_F(Anthropic, TheStoredKeyWinsAndTheKeyNeverComesBack) {
  EXPECT_EQ(call("anthropic_status"), R"({"present":false,"source":null})");
  env.set("ANTHROPIC_API_KEY", "   ");
  EXPECT_EQ(call("anthropic_status"), R"({"present":false,"source":null})");
  env.set("ANTHROPIC_API_KEY", "sk-ant-env-key");
  EXPECT_EQ(call("anthropic_status"), R"({"present":true,"source":"env"})");

  const std::string set = call("anthropic_key_set", {{"key", "  sk-ant-stored-key\n"}});
  EXPECT_EQ(set, R"({"present":true,"source":"settings"})");
  EXPECT_EQ(app.db->setting_get("anthropic.api_key"), "sk-ant-stored-key");
  auto key = anthropic::api_key(h.app->handle());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, "sk-ant-stored-key");
  EXPECT_EQ(key->source, "settings");
  // The generic settings command does not hand the key out either.
  EXPECT_EQ(call("get_setting", {{"key", "anthropic.api_key"}}), "null");

  EXPECT_EQ(call("anthropic_key_set", {{"key", " \t "}}), R"({"present":true,"source":"env"})");
  env.unset("ANTHROPIC_API_KEY");
  EXPECT_EQ(call("anthropic_status"), R"({"present":false,"source":null})");
}

TEST_F(Anthropic, ModelsAreTheFixedFour) {
  EXPECT_EQ(call("anthropic_models"),
            R"([{"detail":"Anthropic · $5/$25 per MTok","id":"claude-opus-4-8","label":"Claude Opus 4.8"},)"
            R"({"detail":"Anthropic · $3/$15 per MTok","id":"claude-sonnet-5","label":"Claude Sonnet 5"},)"
            R"({"detail":"Anthropic · $1/$5 per MTok","id":"claude-haiku-4-5","label":"Claude Haiku 4.5"},)"
            R"({"detail":"Anthropic · $10/$50 per MTok","id":"claude-fable-5","label":"Claude Fable 5"}])");
}

TEST(AnthropicWithoutStore, SettingTheKeyNeedsTheStore) {
  testing::Harness h(&dispatcher::global());
  auto reply = h.reply(h.call("anthropic_key_set", json::Value{{"key", "k"}}));
  EXPECT_FALSE(reply.first);
  EXPECT_EQ(reply.second, R"("database unavailable")");
}

}  // namespace
}  // namespace tq
