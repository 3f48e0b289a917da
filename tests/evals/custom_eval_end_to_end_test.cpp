// A custom evaluation from the window's side: imported, listed, run live on a slot warmed with
// the stand-in model server through the real conversation runtime, found among the benchmark
// results, and deleted; and the demonstration viewer.
#include <gtest/gtest.h>

#include "chat/benchmark_slot.h"
#include "server/runtime_slot_fixture.h"
#include "shell/dispatcher.h"

namespace tq {
namespace {

// One page serves a whole test, collecting the replies to commands and also the events that a live
// run sends over its channel.
class CustomEvalEndToEnd : public testing::RuntimeSlotFixture {
 protected:
  // Sends a call as the window does and waits for its one reply: {ok, reply text}.
  std::pair<bool, json::Value> command(const std::string& name, json::Value args) {
    // The reply is looked up by this number, so each call needs its own; a reused one could match
    // an earlier answer.
    const std::uint64_t id = next_id_++;
    shell::Call call;
    call.name = name;
    call.payload = std::move(args);
    call.page = page_;
    call.app = server_.app();
    call.reply = shell::Reply(page_, id);
    EXPECT_TRUE(dispatcher::dispatch(std::move(call))) << name;
    auto reply = page_->wait_reply(id);
    // A missing reply becomes a failed result with a readable text, which the caller's assertion
    // then prints.
    if (!reply) return {false, "no reply"};
    return {reply->ok, json::parse(reply->json).value()};
  }

  std::shared_ptr<shell::RecordingPage> page_ = std::make_shared<shell::RecordingPage>();
  std::uint64_t next_id_ = 1;
};

TEST_F(CustomEvalEndToEnd, ImportRunLiveListAndDelete) {
  use_bundled_runtime();
  server_.app()->manage<agent_ops::BenchRuns>(std::make_shared<agent_ops::BenchRuns>());
  add_model("eval-model-4bit", 4.0f);
  const std::uint32_t slot_id = warm_slot("eval-model-4bit");
  ASSERT_NE(slot_id, 0u);

  const std::string content =
      "{\"id\":\"greets\",\"prompt\":\"Say hello.\",\"expected\":\"fake reply\"}\n"
      "{\"id\":\"capital\",\"prompt\":\"Capital of France?\",\"expected\":\"Paris\"}\n";
  auto [imported_ok, imported] = command(
      "import_custom_eval",
      {{"request", {{"name", "Smoke"}, {"scoring_rule", "contains"}, {"format", "jsonl"}, {"content", content}}}});
  ASSERT_TRUE(imported_ok) << imported;
  EXPECT_EQ(imported["imported"], 2);
  const std::string eval_id = imported["eval_id"];

  auto [listed_ok, listed] = command("list_custom_evals", json::Value::object());
  ASSERT_TRUE(listed_ok) << listed;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["example_count"], 2);

  auto [run_ok, run] = command("run_custom_eval_live",
                               {{"request", {{"eval_id", eval_id}, {"run_id", "e2e-eval"}}}, {"onEvent", {{"__tq_channel", 5}}}});
  ASSERT_TRUE(run_ok) << run;
  EXPECT_EQ(run["model"], "eval-model-4bit");
  // A row is ok when it was answered, whatever its score: two ok rows with scores 1 and 0 average
  // 0.5.
  EXPECT_EQ(run["ok_rows"], 2);
  EXPECT_EQ(run["avg_score"], 0.5);
  EXPECT_EQ(run["results"][0]["score"], 1.0);
  // The events must show the examples running strictly one after the other, each finished before
  // the next starts, with the run's own events around them.
  std::vector<std::string> types;
  for (const auto& r : page_->channel_records()) types.push_back(json::parse(r.json).value()["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"RunStarted", "RowStarted", "RowFinished", "RowStarted", "RowFinished",
                                             "RunFinished"}));

  auto [results_ok, results] = command("fusion_benchmark_results", json::Value::object());
  ASSERT_TRUE(results_ok) << results;
  // Rows of other runs are passed over, so the matches are counted; without the count, finding
  // none would pass unnoticed.
  std::size_t ours = 0;
  for (const auto& row : results) {
    if (row["run_id"] != "e2e-eval") continue;
    ++ours;
    EXPECT_EQ(row["mode"], "custom-eval");
    EXPECT_EQ(row["runtime_backend"], "vesk");
    EXPECT_EQ(row["status"], "ok");
  }
  EXPECT_EQ(ours, 2u);

  auto [deleted_ok, deleted] = command("delete_custom_eval", {{"evalId", eval_id}});
  ASSERT_TRUE(deleted_ok);
  EXPECT_EQ(deleted, true);
  // Deleting an evaluation that is already gone answers false, which is how the caller tells it
  // from a real deletion.
  auto [again_ok, again] = command("delete_custom_eval", {{"evalId", eval_id}});
  EXPECT_EQ(again, false);

  // The request leaves out its content. The refusal arrives as a plain string that names the
  // argument, the command and the missing field, before the csv format or the rule matters.
  auto [bad_ok, bad] = command("import_custom_eval", {{"request", {{"name", "n"}, {"scoring_rule", "exact"},
                                                                   {"format", "csv"}}}});
  EXPECT_FALSE(bad_ok);
  EXPECT_EQ(bad, "invalid args `request` for command `import_custom_eval`: missing field `content`");

  auto [demo_ok, demo] = command("gepa_demo_run", json::Value::object());
  ASSERT_TRUE(demo_ok) << demo;
  EXPECT_EQ(demo["best_idx"], 8);
  EXPECT_EQ(demo["is_demo"], true);
}

}  // namespace
}  // namespace tq
