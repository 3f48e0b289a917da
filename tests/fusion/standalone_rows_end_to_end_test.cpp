// Live benchmark rows and matrix cells from end to end, through the HTTP API, the real
// conversation runtime and a recording stand-in model server: each row reaches the model with
// exactly its own two messages, whatever ran before in the run or in an earlier run with the same
// id; run ids of any form; whole JSON answers and bodies that are no answer; a cancel that stops
// the row in flight.
#include <map>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "standalone_turns_fixture.h"
#include "store/db.h"
#include "support/checked.h"

namespace tq {
namespace {

using Strings = std::vector<std::string>;

const Strings kTasks = {"repo-search-summary", "verification-review", "runtime-status-check"};

class FusionStandaloneRows : public testing::StandaloneTurnsFixture {
 protected:
  json::Value run(const std::string& run_id, const Strings& tasks) {
    return server_.json_of(
        server_.post("/api/fusion/run", {{"run_id", run_id}, {"task_ids", tasks}, {"dry_run", false}}));
  }

  static Strings prompts_of(const json::Value& run) {
    Strings out;
    for (const auto& row : testing::member(run, "rows")) out.push_back(testing::member(row, "prompt").get<std::string>());
    return out;
  }

  std::vector<db::FusionBenchmarkRow> stored(const std::string& run_id) {
    std::vector<db::FusionBenchmarkRow> out;
    auto all = server_.db()->list_fusion_benchmarks(500);
    EXPECT_TRUE(all) << all.error();
    for (auto& r : all.value_or(std::vector<db::FusionBenchmarkRow>{})) {
      if (r.run_id == run_id) out.push_back(std::move(r));
    }
    std::reverse(out.begin(), out.end());  // oldest first: run order
    return out;
  }

  // What a row measured, without what differs from one execution to the next (times, ids).
  using Measured = std::tuple<std::string, std::optional<std::uint64_t>, std::optional<std::uint64_t>,
                              std::optional<std::string>, std::optional<double>>;
  std::map<std::string, Measured> measured(const std::string& run_id) {
    std::map<std::string, Measured> out;
    for (const auto& r : stored(run_id)) out[r.task_id] = {r.status, r.prompt_tokens, r.completion_tokens, r.notes, r.score};
    return out;
  }
};

TEST_F(FusionStandaloneRows, EachRowHoldsOnlyItsOwnMessagesInARunAndInARunAgainUnderTheSameId) {
  ASSERT_NE(warm_recording_slot("bench-model-4bit"), 0u);
  Strings prompts;
  for (int pass = 0; pass < 2; ++pass) {
    auto answer = run("same-id", kTasks);
    ASSERT_EQ(answer["rows"].size(), 3u) << answer;
    for (auto& p : prompts_of(answer)) prompts.push_back(p);
  }
  expect_standalone_turns(prompts);

  const auto rows = stored("same-id");
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].task_id);
    EXPECT_EQ(rows[i].status, "ok") << rows[i].notes.value_or("");
    // The second run's row measured the same request as the first run's.
    EXPECT_EQ(rows[i + 3].prompt_tokens, rows[i].prompt_tokens);
    EXPECT_EQ(rows[i + 3].completion_tokens, rows[i].completion_tokens);
  }
}

TEST_F(FusionStandaloneRows, StoredRowsDoNotDependOnTheOrderTheRowsRunIn) {
  ASSERT_NE(warm_recording_slot("bench-model-4bit"), 0u);
  run("order-forward", kTasks);
  run("order-backward", Strings(kTasks.rbegin(), kTasks.rend()));
  const auto forward = measured("order-forward");
  ASSERT_EQ(forward.size(), 3u);
  EXPECT_EQ(measured("order-backward"), forward);
}

TEST_F(FusionStandaloneRows, MatrixCellsHoldOnlyTheirOwnMessagesRunAfterRun) {
  ASSERT_NE(warm_recording_slot("bench-model-4bit"), 0u);
  Strings prompts;
  for (int pass = 0; pass < 2; ++pass) {
    auto answer = server_.json_of(server_.post("/api/fusion/run-matrix", {{"run_id", "matrix-id"},
                                                                          {"candidates", {"local-main", "local-fast"}},
                                                                          {"task_ids", kTasks},
                                                                          {"dry_run", false}}));
    ASSERT_EQ(answer["rows"], 6) << answer;
    for (const auto& candidate : answer["candidates"]) {
      for (auto& p : prompts_of(testing::member(candidate, "run"))) prompts.push_back(p);
    }
  }
  expect_standalone_turns(prompts);
  for (const char* id : {"matrix-id-local-main", "matrix-id-local-fast"}) {
    const auto rows = stored(id);
    ASSERT_EQ(rows.size(), 6u) << id;
    for (const auto& r : rows) EXPECT_EQ(r.status, "ok") << id << ": " << r.notes.value_or("");
  }
}

TEST_F(FusionStandaloneRows, RunIdsOfAnyFormRunAndAreStoredAsGiven) {
  // A memory figure a float cannot hold exactly is stored as the slot states it.
  ASSERT_NE(warm_recording_slot("bench-model-4bit", json::Value::object(), 1.518e-7f), 0u);
  const Strings ids = {"bench run with spaces", "\xC3\xA9valuation-caf\xC3\xA9", std::string(201, 'r')};
  Strings prompts;
  for (const auto& id : ids) {
    SCOPED_TRACE(id.substr(0, 24));
    auto answer = run(id, kTasks);
    EXPECT_EQ(answer["run_id"], id);
    for (auto& p : prompts_of(answer)) prompts.push_back(p);
    const auto rows = stored(id);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) {
      EXPECT_EQ(r.status, "ok") << r.notes.value_or("");
      EXPECT_EQ(r.local_mem_gb, 1.518e-7);
    }
  }
  expect_standalone_turns(prompts);
}

// A model server that answers a stream request with one whole JSON completion: the answer and its
// usage are read.
TEST_F(FusionStandaloneRows, AWholeJsonCompletionIsReadAsTheAnswer) {
  ASSERT_NE(warm_recording_slot("bench-model-4bit", {{"answer", "json"}}), 0u);
  auto answer = run("json-answers", kTasks);
  const auto rows = stored("json-answers");
  ASSERT_EQ(rows.size(), 3u);
  const auto sent_requests = requests();
  ASSERT_EQ(sent_requests.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].task_id);
    const std::string reply = "answer: " + answer["rows"][i]["prompt"].get<std::string>();
    EXPECT_EQ(rows[i].status, "ok");
    EXPECT_EQ(rows[i].completion_tokens, reply.size());
    EXPECT_EQ(rows[i].prompt_tokens, json::write(testing::member(sent_requests[i], "messages")).size());
    EXPECT_NE(rows[i].notes.value_or("").find("output_chars=" + std::to_string(reply.size()) + ";"), std::string::npos)
        << rows[i].notes.value_or("(none)");
  }
}

TEST_F(FusionStandaloneRows, ABodyThatIsNoAnswerIsAnErrorRowThatSaysWhatCameBack) {
  ASSERT_NE(warm_recording_slot("bench-model-4bit", {{"answer", "garbage"}}), 0u);
  // With no row answered the run fails, and its rows stay stored.
  auto answer =
      server_.post("/api/fusion/run", {{"run_id", "garbage-answers"}, {"task_ids", kTasks}, {"dry_run", false}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_TRUE(answer.body.starts_with(
      "benchmark run garbage-answers failed: no row was answered; first: repo-search-summary: "))
      << answer.body;
  const auto rows = stored("garbage-answers");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.task_id);
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(r.prompt_tokens.has_value());
    EXPECT_FALSE(r.completion_tokens.has_value());
    EXPECT_NE(r.notes->find("text/html with neither an event stream nor a chat completion: <html>upstream proxy error "
                            "page</html>"),
              std::string::npos)
        << *r.notes;
  }
}

// The second task's prompt never gets an answer: a cancel stops that row at the runtime, the row
// is stored as cancelled, the answer says so and the slot is free again; the third row never runs.
TEST_F(FusionStandaloneRows, ACancelStopsTheRowInFlightForARunAndAMatrixRun) {
  ASSERT_NE(warm_recording_slot("bench-model-4bit", {{"stall_on", "most recent sidekick runs"}}), 0u);
  struct Case {
    std::string path;
    json::Value body;
    std::string stored_run_id;
  } cases[] = {
      {"/api/fusion/run", {{"run_id", "cancel-run"}, {"task_ids", kTasks}, {"dry_run", false}}, "cancel-run"},
      {"/api/fusion/run-matrix",
       {{"run_id", "cancel-matrix"}, {"candidates", {"local-main"}}, {"task_ids", kTasks}, {"dry_run", false}},
       "cancel-matrix-local-main"},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http_client::Response answer;
    std::thread runner([&] { answer = server_.post(c.path, c.body); });
    asked += 2;
    const bool stalled = wait_for_requests(asked);
    auto cancelled = server_.post("/api/fusion/run-cancel", json::Value::object());
    runner.join();
    ASSERT_TRUE(stalled);
    EXPECT_EQ(cancelled.status, 200) << cancelled.body;
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "benchmark run cancelled: " + c.stored_run_id);
    EXPECT_TRUE(active_run().is_null());

    const auto rows = stored(c.stored_run_id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, "ok");
    EXPECT_EQ(rows[1].task_id, "verification-review");
    EXPECT_EQ(rows[1].status, "cancelled");
    EXPECT_TRUE(rows[1].notes.value_or("").starts_with("cancelled:local; status=cancelled; policy_reason=fixed_route; error="))
        << rows[1].notes.value_or("(none)");
    EXPECT_EQ(requests().size(), asked) << "no row after the cancelled one";
  }
}

}  // namespace
}  // namespace tq
