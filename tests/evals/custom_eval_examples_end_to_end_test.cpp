// Custom-evaluation examples from end to end, as the window runs them, through the real
// conversation runtime and a recording stand-in model server: each example reaches the model
// with exactly its own prompt, in one run and in a run again under the same id; run ids of any
// form; a run in which no example was answered; a cancel that stops the example in flight.
#include <thread>

#include <gtest/gtest.h>

#include "fusion/standalone_turns_fixture.h"
#include "shell/dispatcher.h"
#include "store/db.h"

namespace tq {
namespace {

using Strings = std::vector<std::string>;

const Strings kPrompts = {"First question: name a colour.", "Second question: hold on, please.",
                          "Third question: name a month."};

// Runs evaluations through the dispatcher and compares three views of them: the reply to the
// command, the rows left in the store, and the requests the model server recorded.
class CustomEvalExamples : public testing::StandaloneTurnsFixture {
 protected:
  std::pair<bool, json::Value> command(const std::string& name, json::Value args) {
    const std::uint64_t id = next_id_++;
    shell::Call call;
    call.name = name;
    call.payload = std::move(args);
    call.page = page_;
    call.app = server_.app();
    call.reply = shell::Reply(page_, id);
    EXPECT_TRUE(dispatcher::dispatch(std::move(call))) << name;
    // A run replies when it has ended, after its examples went through the model, hence the
    // generous wait.
    auto reply = page_->wait_reply(id, std::chrono::seconds(90));
    if (!reply) return {false, "no reply"};
    return {reply->ok, json::parse(reply->json).value()};
  }

  // Three examples whose expected text the echoing stand-in always contains.
  std::string import_three() {
    // Builds one JSON object per line, with the ids ex1 to ex3. The JSON writer does the escaping,
    // so the prompts can hold any text.
    std::string content;
    for (std::size_t i = 0; i < kPrompts.size(); ++i) {
      content += json::write(json::Value{{"id", "ex" + std::to_string(i + 1)}, {"prompt", kPrompts[i]},
                                         {"expected", "answer: "}}) + "\n";
    }
    auto [ok, imported] = command("import_custom_eval", {{"request", {{"name", "Three"},
                                                                      {"scoring_rule", "contains"},
                                                                      {"format", "jsonl"},
                                                                      {"content", content}}}});
    EXPECT_TRUE(ok) << imported;
    return imported.value("eval_id", std::string());
  }

  // Asserts nothing about the outcome, so that tests can also use it for runs that are meant to
  // fail or be cancelled.
  std::pair<bool, json::Value> run(const std::string& eval_id, const std::string& run_id) {
    return command("run_custom_eval", {{"request", {{"eval_id", eval_id}, {"run_id", run_id}}}});
  }

  std::vector<db::FusionBenchmarkRow> stored(const std::string& run_id) {
    std::vector<db::FusionBenchmarkRow> out;
    auto all = server_.db()->list_fusion_benchmarks(500);
    EXPECT_TRUE(all) << all.error();
    // If listing failed, the expectation above has reported it and the loop runs over an empty
    // list.
    for (auto& r : all.value_or(std::vector<db::FusionBenchmarkRow>{})) {
      if (r.run_id == run_id) out.push_back(std::move(r));
    }
    // The store lists the latest rows first; turned round, they stand in the order they were run,
    // which lets the tests index them by example.
    std::reverse(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<shell::RecordingPage> page_ = std::make_shared<shell::RecordingPage>();
  std::uint64_t next_id_ = 1;
};

TEST_F(CustomEvalExamples, EachExampleHoldsOnlyItsOwnPromptRunAfterRunAndUnderAnyRunId) {
  ASSERT_NE(warm_recording_slot("eval-model-4bit"), 0u);
  const std::string eval_id = import_three();
  // The repeated id checks that a second run does not pick up the first one's conversation. The
  // others have spaces, non-ASCII letters and a length of 201 characters, and must come back
  // unchanged in the reply.
  const Strings ids = {"same-id", "same-id", "eval run with spaces", "\xC3\xA9valuation-caf\xC3\xA9",
                       std::string(201, 'e')};
  Strings prompts;
  for (const auto& id : ids) {
    SCOPED_TRACE(id.substr(0, 24));
    auto [ok, answer] = run(eval_id, id);
    ASSERT_TRUE(ok) << answer;
    EXPECT_EQ(answer["run_id"], id);
    EXPECT_EQ(answer["ok_rows"], 3);
    EXPECT_EQ(answer["avg_score"], 1.0);
    prompts.insert(prompts.end(), kPrompts.begin(), kPrompts.end());
  }
  // Compared once at the end: five runs of three examples give fifteen prompts, so a turn left
  // over from an earlier run would show here.
  expect_standalone_turns(prompts);

  // A second run under the same id adds rows instead of replacing them: 0 to 2 belong to the first
  // run and 3 to 5 to the second. Equal token counts per example mean that no history was added to
  // the later prompts.
  const auto twice = stored("same-id");
  ASSERT_EQ(twice.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(twice[i + 3].prompt_tokens, twice[i].prompt_tokens) << twice[i].task_id;
    EXPECT_EQ(twice[i + 3].completion_tokens, twice[i].completion_tokens) << twice[i].task_id;
  }
  for (const auto& id : ids) EXPECT_EQ(stored(id).size(), id == "same-id" ? 6u : 3u);
}

// An unreadable answer is an error of its example. When none succeeds the run fails as a whole and
// quotes the first error, yet a row per example is still stored, without completion tokens.
TEST_F(CustomEvalExamples, ARunWithNoAnsweredExampleFailsAndSaysWhatCameBack) {
  ASSERT_NE(warm_recording_slot("eval-model-4bit", {{"answer", "garbage"}}), 0u);
  const std::string eval_id = import_three();
  auto [ok, answer] = run(eval_id, "all-garbage");
  ASSERT_FALSE(ok);
  const std::string message = answer.get<std::string>();
  EXPECT_TRUE(message.starts_with("custom eval run all-garbage failed: no example was answered; first: ex1: error="))
      << message;
  EXPECT_NE(message.find("neither an event stream nor a chat completion"), std::string::npos) << message;
  const auto rows = stored("all-garbage");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(r.completion_tokens.has_value());
  }
}

TEST_F(CustomEvalExamples, ACancelStopsTheExampleInFlight) {
  ASSERT_NE(warm_recording_slot("eval-model-4bit", {{"stall_on", "hold on"}}), 0u);
  const std::string eval_id = import_three();
  std::pair<bool, json::Value> answer;
  // The command blocks until the run ends, so it needs its own thread while this one sends the
  // cancel.
  std::thread runner([&] { answer = run(eval_id, "cancel-eval"); });
  // A second request means that the first example is done and the second is stalled at the server;
  // cancelling sooner could hit the wrong example.
  const bool stalled = wait_for_requests(2);
  auto cancelled = server_.post("/api/fusion/run-cancel", json::Value::object());
  // Joined before any assertion that can leave the test: destroying a joinable thread ends the
  // process, and the answer may be read only once the thread has finished.
  runner.join();
  ASSERT_TRUE(stalled);
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_FALSE(answer.first);
  EXPECT_EQ(answer.second, "custom eval run cancelled: cancel-eval");
  EXPECT_TRUE(active_run().is_null());
  const auto rows = stored("cancel-eval");
  // The finished example keeps its ok row and the interrupted one is stored as cancelled. The
  // third leaves no row and sends no request.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "ok");
  EXPECT_EQ(rows[1].status, "cancelled");
  EXPECT_EQ(requests().size(), 2u);
}

}  // namespace
}  // namespace tq
