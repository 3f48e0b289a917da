// The architect's one model turn through the real headless turn and the scripted runtime.
#include <gtest/gtest.h>

#include "chat/chat_fixtures.h"
#include "chat/headless_turns.h"
#include "core/files.h"
#include "core/http/http_client.h"
#include "runtime/runtime_cli.h"
#include "support/fake_service.h"
#include "training/architect.h"

namespace tq {
namespace {

// The same token goes to the fake service and into the file that the status names, so both sides
// agree on it.
const std::string kRuntimeToken(64, '7');

TEST(EnvironmentArchitectTurn, RunsOneToolLessTurnOnTheChosenSlot) {
  testing::ScriptedCli cli;
  testing::ChatApp app;
  cli.sign_server(app);
  auto runtime = testing::FakeService::start("conversation_runtime.mjs", {.args = {"--token", kRuntimeToken}});
  ASSERT_TRUE(runtime) << runtime.error();
  // The status reply is how the turn learns the service's address and the token files, so it must
  // be scripted before the run.
  cli.status("status", testing::ready_status(cli.file("tool-token", testing::kServerToken),
                                             cli.file("runtime-token", kRuntimeToken), runtime->base_url()));
  // The scenario is set before the turn because the service answers by it. The search for the
  // turn's request below looks for POST, which this PUT is not.
  auto config = http_client::Request::post_json(runtime->base_url() + "/__config", json::Value{{"scenario", "ok"}})
                    .with_method("PUT");
  ASSERT_TRUE(http_client::Client().send(config));
  const chat::FixedSlots slots({testing::running_slot(1, testing::model_dir(app.dir.path(), "gemma-4-e2b-it", std::nullopt), 8089)});

  testing::TempDir dir;
  const auto root = dir.path() / "root";
  // The card has to exist as a file or the run is refused before any turn; an empty object is
  // enough content here.
  testing::write_file(root / "workload-card.json", "{}");
  const auto source = testing::write_file(dir.path() / "d.csv", "text,label\nhi,a\n");
  remote_training::ArchitectRequest request{source.string(), root.string(),
                                            files::sha256_bytes(testing::read_file(source)), "local", std::nullopt, 1,
                                            "classification", "text_classification", std::nullopt, 1, "csv", "table",
                                            {"text", "label"}};
  auto page = std::make_shared<shell::RecordingPage>();
  // No hooks are passed, so the turn takes the real path through the app and the service set up
  // above.
  auto got = remote_training::propose_training_environment_with_vesk(app.app, slots, request, shell::Channel(page, 2));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["runtime_backend"], "vesk");
  EXPECT_EQ((*got)["plan_check"]["status"], "warnings");  // the scripted answer is no JSON

  auto requests = http_client::Client().send(http_client::Request::get(runtime->base_url() + "/__requests"));
  const json::Value all = requests.value().json().value();
  // The last POST wins. If none was recorded, the body stays null and the checks below fail.
  json::Value body;
  for (const auto& r : all) {
    if (r["method"] == "POST") body = r["body"];
  }
  EXPECT_EQ(body["tools"], json::Value::array());
  EXPECT_EQ(body["max_output_tokens"], 500);
  EXPECT_TRUE(body["session_id"].get<std::string>().starts_with("environment-architect-"));
  // The dataset must follow the opening marker directly, starting with its header.
  EXPECT_NE(body.dump().find("<DATA>text,label"), std::string::npos);
}

}  // namespace
}  // namespace tq
