// The benchmark-run slot, fan-out planning and fan-out runs over fake turns: batches, failures,
// a time-out cancelled at the runtime, and a cancel through the slot.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chat/benchmark_slot.h"
#include "chat/fanout_plan.h"
#include "chat/fanout_run.h"
#include "chat/routing_recommendation.h"
#include "core/time.h"
#include "platform/shell_headless.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using agent_ops::BenchRuns;

// Checks the chain behind a fan-out run: the slot that admits one run at a time, the planner that
// clamps a request into quests, the driver that runs the quests in batches and then a reduce turn,
// and the live entry point that joins them. The driver gets its turns, clock limits, cancel check
// and event sink through its options, so scripted turns replace a model and each emitted event is
// recorded. Cancelling goes through the slot's flag, which the driver polls by run id. The guard
// returned by begin holds the slot until it is destroyed.
TEST(BenchmarkSlot, OneRunAtATimeWithItsOwnCancelFlag) {
  BenchRuns runs;
  EXPECT_FALSE(runs.cancel());
  auto first = runs.begin("A");
  ASSERT_TRUE(first);
  // Kept as a copy so that the start time can be compared after the refused second begin, which
  // must leave the running entry as it was.
  const auto view = *runs.active();
  EXPECT_EQ(view.run_id, "A");
  EXPECT_TRUE(view.started_at.ends_with("Z"));
  EXPECT_EQ(view.started_at.size(), 20u);  // no fraction
  EXPECT_EQ(json::write(json::to_value(view)),
            fmt::format(R"({{"cancel_requested":false,"run_id":"A","started_at":"{}"}})",
                        view.started_at));

  auto second = runs.begin("B");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "benchmark run already in progress: A");
  EXPECT_EQ(runs.active()->started_at, view.started_at);

  // Before a cancel no id counts as cancelled, not even that of the active run.
  for (auto id : {"A", "A-1", "A-x-y", "A1", "Ab", "", "B"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(runs.cancelled(id));
  }
  // Cancelling returns the id of the active run, and a second cancel gives the same answer, so
  // callers may repeat it.
  EXPECT_EQ(runs.cancel(), "A");
  EXPECT_EQ(runs.cancel(), "A");
  EXPECT_TRUE(runs.active()->cancel_requested);
  // An id matches when it equals the run's id or continues it after a hyphen. With run "A", "A-1"
  // is a part of the run and is cancelled with it, while "A1" and "Ab" are other runs that happen
  // to share the first letter.
  struct Case {
    std::string id;
    bool want;
  } cases[] = {{"A", true}, {"A-", true}, {"A-1", true}, {"A1", false}, {"Ab", false},
               {"", false}, {"-A", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(runs.cancelled(c.id), c.want);
  }

  { auto done = std::move(*first); }
  // The guard was moved into a scope that has just ended, and its destruction freed the slot. The
  // cancel flag went with it, so "A" no longer reads as cancelled.
  EXPECT_FALSE(runs.active());
  EXPECT_FALSE(runs.cancelled("A"));
  auto again = runs.begin("A");
  ASSERT_TRUE(again);
  // A new run under the same id starts with a clear flag; a leftover one would stop it at once.
  EXPECT_FALSE(runs.active()->cancel_requested);
  auto empty_id = BenchRuns().begin("");
  EXPECT_TRUE(empty_id);
}

TEST(BenchmarkSlot, InertWithoutRegisteredState) {
  auto guard = agent_ops::begin_benchmark_run(nullptr, "x");
  ASSERT_TRUE(guard);
  // The call succeeds but carries no guard. Callers have to tell this case, where there is no slot
  // to hold, from a refusal because another run is active.
  EXPECT_FALSE(guard->has_value());
  EXPECT_FALSE(agent_ops::benchmark_run_cancelled(nullptr, "x"));
}

TEST(FanoutPlan, ClampsCountsConcurrencyAndBudgets) {
  // The request's fields are task id, quest count, concurrency, quest tokens and reduce tokens.
  // Out-of-range numbers are clamped, not refused: for "fermi", 9 quests become 6 and both 1 and 0
  // become 2, while leaving the count out gives the task's default of 4. Concurrency stays within
  // 1 to 4, and token budgets within 64 to 2048, so 10 becomes 64 and 5000 becomes 2048.
  struct Case {
    rlm::RlmPlanRequest req;
    std::uint32_t quests, concurrency, quest_tokens, reduce_tokens;
  } cases[] = {
      {{"fermi"}, 4, 2, 512, 1024},
      {{"fermi", 9}, 6, 2, 512, 1024},
      {{"fermi", 1}, 2, 2, 512, 1024},
      {{"fermi", 0}, 2, 2, 512, 1024},
      {{"chunk-brief", 100}, 8, 2, 512, 1024},
      {{"perspectives"}, 5, 2, 512, 1024},
      {{"perspectives", std::nullopt, 0}, 5, 1, 512, 1024},
      {{"perspectives", std::nullopt, 9}, 5, 4, 512, 1024},
      {{"perspectives", 2, 4}, 2, 2, 512, 1024},
      {{"fermi", std::nullopt, std::nullopt, 10, 5000}, 4, 2, 64, 2048},
      {{"fermi", std::nullopt, std::nullopt, 0, 1}, 4, 2, 64, 64},
      {{"fermi", std::nullopt, std::nullopt, 5000, 10}, 4, 2, 2048, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::write(c.req));
    auto plan = rlm::plan_rlm_run(c.req);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->quest_count, c.quests);
    EXPECT_EQ(plan->quests.size(), c.quests);
    EXPECT_EQ(plan->concurrency, c.concurrency);
    EXPECT_EQ(plan->quest_max_tokens, c.quest_tokens);
    EXPECT_EQ(plan->reduce_max_tokens, c.reduce_tokens);
  }
  // Task ids are compared as given, with case and spaces, and the error repeats the id unchanged.
  for (auto id : {"Fermi", " fermi", ""}) {
    auto plan = rlm::plan_rlm_run({id});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), fmt::format("unknown RLM demo task: {}", id));
  }
}

TEST(FanoutPlan, QuestsPromptsAndRecords) {
  auto plan = *rlm::plan_rlm_run({"fermi"});
  std::vector<std::string> titles;
  for (const auto& q : plan.quests) titles.push_back(q.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Coding sessions per day", "Model calls per session",
                                              "Output tokens per call", "Background calls"}));
  // Quest indexes count from zero, so the fourth title belongs to index 3.
  EXPECT_EQ(plan.quests[3].index, 3u);
  // A quest's prompt closes with its own part after the shared instructions. The bytes E2 80 94
  // are an em dash in UTF-8.
  EXPECT_TRUE(plan.quests[0].prompt.ends_with(
      "'ESTIMATE: <number> <unit>'.\n\nYour sub-estimate \xE2\x80\x94 Coding sessions per day: "
      "Estimate how many distinct coding-agent sessions a busy developer runs in one workday."));

  auto brief = *rlm::plan_rlm_run({"chunk-brief"});
  EXPECT_TRUE(brief.quests[0].prompt.ends_with(
      "cannot see.\n\nSection \"Rollout timeline\":\nWeek 1: two workstations"
      " received a 4-bit 12B model and served the internal summarize queue. Week 2: five more "
      "machines joined; the queue drained 3.1x faster. Week 3: one machine was rolled back after "
      "thermal throttling under sustained batch load."));

  // The head and the tail of the text are checked because the fields must keep their declared
  // order.
  const std::string text = json::write(plan);
  EXPECT_TRUE(text.starts_with(R"({"schema_version":"tarnquiver.rlm_plan.v1","task_id":"fermi",)"
                               R"("task_label":"Fermi estimate, decomposed",)"));
  EXPECT_TRUE(text.ends_with(R"(biggest source of uncertainty."})"));

  auto catalog = rlm::demo_catalog();
  std::vector<std::pair<std::string, std::uint32_t>> tasks;
  for (const auto& t : catalog.tasks) tasks.emplace_back(t.id, t.max_quests);
  // Tasks are listed in a fixed order with their own upper limits, which is why 100 quests were
  // cut to 8 for "chunk-brief" but 9 to 6 for "fermi".
  EXPECT_EQ(tasks, (std::vector<std::pair<std::string, std::uint32_t>>{
                       {"chunk-brief", 8}, {"perspectives", 8}, {"fermi", 6}}));
  EXPECT_TRUE(json::write(catalog).ends_with(
      R"(],"default_concurrency":2,"max_concurrency":4,"quest_max_tokens":512,)"
      R"("reduce_max_tokens":1024,"quest_timeout_secs":240})"));
  EXPECT_EQ(catalog.tasks[1].description,
            "Fan one question out to N quests, each arguing a different angle of \"what's "
            "smarter: one big model or many small ones?\", then reduce to a verdict.");
}

TEST(FanoutPlan, ReducePrompt) {
  EXPECT_EQ(rlm::build_reduce_prompt("Combine.", {}), "Combine.");
  // Answers are trimmed at both ends before they go under their heading. A quest without an answer
  // keeps its heading and gets a note in place of the text, so the reduce turn sees the gap and is
  // told not to fill it.
  EXPECT_EQ(rlm::build_reduce_prompt("Combine.", {{"A", "\n\n  fact one \n\n"}, {"B", std::nullopt}}),
            "Combine.\n\n## A\nfact one\n\n## B\n(no result \xE2\x80\x94 this quest failed; do not "
            "guess its content)");
}

// Fake turns, scripted by the session they run under.
struct FakeTurns {
  // Guards seen and cancelled_sessions, which change while turns run at the same time. The script
  // is filled in before the drive starts.
  std::mutex mutex;
  std::map<std::string, std::string> script;  // session -> "ok", "error", "hang", "empty"
  std::vector<rlm::TurnRequest> seen;
  std::vector<std::string> cancelled_sessions;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::function<void(const rlm::TurnRequest&)> on_start;

  // Looks up the mode by session id, with "ok" for sessions not in the script, and plays it. The
  // request is recorded first, so failing and hanging turns count as seen too.
  Result<rlm::TurnResult> run(const rlm::TurnRequest& req, const tasks::CancelToken& cancel) {
    std::string mode;
    {
      std::lock_guard lock(mutex);
      seen.push_back(req);
      auto it = script.find(req.session_id);
      mode = it == script.end() ? "ok" : it->second;
    }
    // Called after the lock is released, so the hook can take locks of its own or call back into
    // this object.
    if (on_start) on_start(req);
    int now = ++in_flight;
    int prev = max_in_flight.load();
    // Raises the recorded maximum to this turn's count. When another thread changes it first, the
    // failed exchange reloads prev and the loop tries again only while this count is still higher,
    // so a larger value is not overwritten.
    while (now > prev && !max_in_flight.compare_exchange_weak(prev, now)) {}
    // Keeps the turn open for a moment so that turns of one batch overlap and the maximum shows
    // it.
    std::this_thread::sleep_for(20ms);
    --in_flight;
    if (mode == "error") return fail("runtime refused the run");
    if (mode == "hang") {
      // Returns as soon as the token is cancelled. The 10 seconds are only a backstop, far beyond
      // the 300 ms limits set in options_for.
      cancel.wait_for(10s);
      return fail("cancelled");
    }
    // The 7000 characters exceed the 6000 that a QuestFinished event carries, so this mode shows
    // the cut.
    if (mode == "big") return rlm::TurnResult{"ok", std::string(7000, 'x'), 5, 9};
    if (mode == "empty") return rlm::TurnResult{"empty_final", "", 5, 0};
    return rlm::TurnResult{"ok", "answer of " + req.session_id, 12, 34};
  }
};

struct Recorded {
  std::mutex mutex;
  std::vector<json::Ordered> events;
  // Copies the type of each event under the lock, in the order in which they were emitted.
  std::vector<std::string> types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
  }
};

// Builds driver options around the two fakes. The callbacks hold them by reference, so both must
// outlive the run. Without a cancel check the run is treated as never cancelled.
rlm::DriveOptions options_for(FakeTurns& fake, Recorded& rec, std::function<bool()> cancelled = {}) {
  rlm::DriveOptions o;
  o.quest_timeout = 300ms;
  o.reduce_timeout = 300ms;
  // Long enough for a hanging fake turn to notice its cancelled token and return before the driver
  // gives up waiting for it.
  o.cancel_grace = 2s;
  o.run_turn = [&fake](const rlm::TurnRequest& r, const tasks::CancelToken& c) { return fake.run(r, c); };
  o.cancel_session = [&fake](const std::string& s) {
    std::lock_guard lock(fake.mutex);
    fake.cancelled_sessions.push_back(s);
  };
  o.cancelled = cancelled ? cancelled : [] { return false; };
  o.emit = [&rec](const json::Ordered& e) {
    std::lock_guard lock(rec.mutex);
    rec.events.push_back(e);
  };
  // A fixed id, so that a test can find it again in the reduce request.
  o.new_capture_id = [] { return std::optional<std::string>("cap"); };
  return o;
}

// Deals quests out to slots in turn, with slot ids from 1. For 4 quests on 3 slots, quest 3 gives
// 3 % 3 = 0 and so returns to "model-A" on slot 1.
std::vector<rlm::QuestAssignment> round_robin(std::size_t quests, std::size_t slots) {
  std::vector<rlm::QuestAssignment> out;
  for (std::size_t i = 0; i < quests; ++i) {
    out.push_back({"model-" + std::string(1, static_cast<char>('A' + i % slots)),
                   static_cast<std::uint32_t>(i % slots + 1)});
  }
  return out;
}

TEST(FanoutRun, FailedAndTimedOutQuestsLeaveAPartialRun) {
  FakeTurns fake;
  Recorded rec;
  auto plan = *rlm::plan_rlm_run({"chunk-brief", 4, 3});
  // Quest 0 is left out and answers "ok". With a concurrency of 3, quests 0 to 2 form the first
  // batch and quest 3 runs alone in the second.
  fake.script = {{rlm::quest_session_id("r1", 1), "error"}, {rlm::quest_session_id("r1", 2), "hang"}, {rlm::quest_session_id("r1", 3), "big"}};
  auto summary = rlm::drive_rlm_run(plan, "r1", round_robin(4, 3), 3, options_for(fake, rec));

  // Two quests with an answer are enough for the reduce turn to run, but the two failures keep the
  // run from being "ok".
  EXPECT_EQ(summary.status, "partial");
  EXPECT_EQ(summary.quests_ok, 2u);
  EXPECT_EQ(summary.quests_failed, 2u);
  EXPECT_EQ(summary.reduce_status, "ok");
  EXPECT_EQ(summary.reduce_output, "answer of " + rlm::reduce_session_id("r1"));
  // A batch starts together and its finishes are reported before the next batch starts. The fixed
  // positions used below follow from this: 0 is the run's start, 4 to 6 are the finishes of quests
  // 0 to 2, and 8 is that of quest 3.
  EXPECT_EQ(rec.types(), (std::vector<std::string>{
                             "RunStarted", "QuestStarted", "QuestStarted", "QuestStarted",
                             "QuestFinished", "QuestFinished", "QuestFinished", "QuestStarted",
                             "QuestFinished", "ReduceStarted", "ReduceFinished", "RunFinished"}));
  // The timed-out quest is cancelled at the runtime under its own session.
  EXPECT_EQ(fake.cancelled_sessions, std::vector<std::string>{rlm::quest_session_id("r1", 2)});
  EXPECT_LE(fake.max_in_flight.load(), 3);

  const auto& started = rec.events[0];
  EXPECT_EQ(json::write(started),
            R"({"type":"RunStarted","run_id":"r1","task_id":"chunk-brief",)"
            R"("task_label":"Map-reduce a field report","quest_count":4,"concurrency":3,)"
            R"("models":["model-A","model-B","model-C","model-A"]})");
  const auto& failed = rec.events[5];
  EXPECT_EQ(failed["status"], "error");
  // For a failed turn the error text takes the place of the answer.
  EXPECT_EQ(failed["output"], "runtime refused the run");
  EXPECT_EQ(failed["completion_tokens"], 0);
  const auto& timed_out = rec.events[6];
  EXPECT_EQ(timed_out["status"], "timeout");
  // The limit is printed in whole seconds, so 300 ms shows as 0; the elapsed time below has the
  // real figure.
  EXPECT_EQ(timed_out["output"], "no result within 0s");
  EXPECT_GE(timed_out["elapsed_ms"].get<std::uint64_t>(), 300u);
  const auto& big = rec.events[8];
  EXPECT_EQ(big["index"], 3);
  EXPECT_EQ(big["slot_id"], 1);
  // The event carries the first 6000 characters and an ellipsis. The cut applies to the event
  // alone: the reduce prompt checked below holds all 7000.
  EXPECT_EQ(big["output"].get<std::string>(), std::string(6000, 'x') + "\xE2\x80\xA6");
  EXPECT_TRUE(json::write(big).starts_with(
      R"({"type":"QuestFinished","run_id":"r1","index":3,"title":"Quality spot-checks","slot_id":1,)"
      R"("model":"model-A","status":"ok","output":")"));

  // The reduce turn runs on quest 0's slot and sees the full answers and the failed quests.
  rlm::TurnRequest reduce;
  for (const auto& r : fake.seen) {
    if (r.session_id == rlm::reduce_session_id("r1")) reduce = r;
  }
  EXPECT_EQ(reduce.slot_id, 1u);
  EXPECT_EQ(reduce.max_output_tokens, 1024u);
  EXPECT_EQ(reduce.capture_run_id, "cap");
  EXPECT_NE(reduce.prompt.find("## Latency observations\n(no result"), std::string::npos);
  EXPECT_NE(reduce.prompt.find("## Memory pressure\n(no result"), std::string::npos);
  EXPECT_NE(reduce.prompt.find("## Quality spot-checks\n" + std::string(7000, 'x')), std::string::npos);
  // Turns that ran together never shared a session.
  std::set<std::string> sessions;
  for (const auto& r : fake.seen) sessions.insert(r.session_id);
  // Five turns were seen, four quests and one reduce, and the set has to hold as many ids.
  EXPECT_EQ(sessions.size(), fake.seen.size());
  // The elapsed time differs from run to run, so it is taken from the summary itself while the
  // rest is compared literally.
  EXPECT_EQ(json::write(summary),
            R"({"schema_version":"tarnquiver.rlm_run.v1","run_id":"r1","task_id":"chunk-brief",)"
            R"("status":"partial","quests_ok":2,"quests_failed":2,"reduce_status":"ok",)"
            R"("reduce_output":"answer of )" + rlm::reduce_session_id("r1") + R"(","total_elapsed_ms":)" +
                std::to_string(summary.total_elapsed_ms) + "}");
}

TEST(FanoutRun, NoQuestOkOrReduceFailingIsAnError) {
  FakeTurns fake;
  Recorded rec;
  auto plan = *rlm::plan_rlm_run({"fermi", 2});
  // A turn that returns without an error but with status "empty_final" still counts as a failed
  // quest. With no answer left to combine, the reduce turn is skipped and its fields stay null.
  fake.script = {{rlm::quest_session_id("r2", 0), "error"}, {rlm::quest_session_id("r2", 1), "empty"}};
  auto summary = rlm::drive_rlm_run(plan, "r2", round_robin(2, 1), 1, options_for(fake, rec));
  EXPECT_EQ(summary.status, "error");
  EXPECT_EQ(summary.quests_failed, 2u);
  EXPECT_FALSE(summary.reduce_status);
  EXPECT_FALSE(summary.reduce_output);
  EXPECT_TRUE(json::write(summary).find(R"("reduce_status":null,"reduce_output":null)") != std::string::npos);
  const auto types = rec.types();
  EXPECT_EQ(types.back(), "RunFinished");
  EXPECT_EQ(std::count(types.begin(), types.end(), std::string("ReduceStarted")), 0);

  FakeTurns reduce_hangs;
  Recorded rec2;
  // Here both quests succeed and only the reduce turn hangs. The run is still an error, since its
  // final answer is missing, and the timed-out reduce is cancelled under its own session.
  reduce_hangs.script = {{rlm::reduce_session_id("r3"), "hang"}};
  auto s2 = rlm::drive_rlm_run(plan, "r3", round_robin(2, 1), 1, options_for(reduce_hangs, rec2));
  EXPECT_EQ(s2.status, "error");
  EXPECT_EQ(s2.reduce_status, "timeout");
  EXPECT_EQ(reduce_hangs.cancelled_sessions, std::vector<std::string>{rlm::reduce_session_id("r3")});
}

TEST(FanoutRun, CancelThroughTheSlotStopsLaterBatches) {
  BenchRuns runs;
  auto guard = runs.begin("r4");
  ASSERT_TRUE(guard);
  FakeTurns fake;
  Recorded rec;
  // Cancel while batch 2 of 3 runs: it finishes, batch 3 never starts.
  fake.on_start = [&](const rlm::TurnRequest& r) {
    // Five quests at a concurrency of 2 make the batches {0,1}, {2,3} and {4}, so quest 2 sets the
    // flag while the second batch is running.
    if (r.session_id == rlm::quest_session_id("r4", 2)) runs.cancel();
  };
  auto plan = *rlm::plan_rlm_run({"perspectives", 5, 2});
  auto summary = rlm::drive_rlm_run(plan, "r4", round_robin(5, 2), 2,
                                    options_for(fake, rec, [&] { return runs.cancelled("r4"); }));
  EXPECT_EQ(summary.status, "cancelled");
  EXPECT_EQ(summary.quests_ok, 4u);
  // Quest 4 never started but is counted as failed, so that the two counts add up to the five
  // planned quests. It gets no QuestFinished event, hence four of those below.
  EXPECT_EQ(summary.quests_failed, 1u);
  EXPECT_FALSE(summary.reduce_status);
  EXPECT_EQ(fake.seen.size(), 4u);
  auto types = rec.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), std::string("QuestFinished")), 4);
  EXPECT_EQ(types.back(), "RunFinished");
  EXPECT_EQ(rec.events.back()["status"], "cancelled");
}

// Gives each test an app on a headless backend with its own registered slot for runs, and a way to
// set the model slots that the live run will see.
class LiveRun : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = shell::App::create(std::make_unique<shell::HeadlessBackend>(
                                  shell::HeadlessBackend::Options{.handle_signals = false}),
                              {});
    runs_ = std::make_shared<BenchRuns>();
    app_->manage<BenchRuns>(runs_);
  }
  // The slot source is set through a free function and not on the app, so it is emptied here to
  // keep one test's slots out of the next.
  void TearDown() override { routing::set_slot_source({}); }
  void slots(std::vector<routing::SlotInfo> s) {
    // The list is captured by value because the source is called after this function has returned.
    routing::set_slot_source([s](const shell::AppHandle&) { return s; });
  }

  std::shared_ptr<shell::App> app_;
  std::shared_ptr<BenchRuns> runs_;
};

TEST_F(LiveRun, RefusesBeforeDrivingAndReleasesTheSlot) {
  FakeTurns fake;
  Recorded rec;
  auto opts = options_for(fake, rec);
  // The task is checked before the run id: this request has neither a known task nor an id, and
  // the error is about the task.
  auto unknown = rlm::run_rlm_live(app_, {std::nullopt, "nope"}, std::nullopt, opts);
  EXPECT_EQ(unknown.error(), "unknown RLM demo task: nope");
  // An id made of spaces is refused like a missing one.
  auto blank = rlm::run_rlm_live(app_, {"   ", "fermi"}, std::nullopt, opts);
  EXPECT_EQ(blank.error(), "run_id is required");
  EXPECT_FALSE(runs_->active());

  auto busy_guard = runs_->begin("bench-7");
  auto busy = rlm::run_rlm_live(app_, {"x", "fermi"}, std::nullopt, opts);
  EXPECT_EQ(busy.error(), "benchmark run already in progress: bench-7");
  // None of the three refusals so far has emitted an event; each is reported through the return
  // value alone.
  EXPECT_TRUE(rec.events.empty());
  { auto drop = std::move(*busy_guard); }

  // A stopped slot does not count as warm. This refusal comes after the earlier checks have
  // passed, so it is emitted as an Error event as well as returned, and the run slot has to be
  // free again afterwards.
  slots({{1, "m", "stopped", 1.0f}});
  auto cold = rlm::run_rlm_live(app_, {"x", "fermi"}, std::nullopt, opts);
  const std::string no_slot =
      "no warm model slot; warm a slot (Status \xE2\x86\x92 Residency) or use the dry-run plan";
  EXPECT_EQ(cold.error(), no_slot);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(json::write(rec.events[0]),
            R"({"type":"Error","run_id":"x","message":")" + no_slot + "\"}");
  EXPECT_FALSE(runs_->active());
}

TEST_F(LiveRun, RoundRobinOverWarmSlotsAtTheirConcurrency) {
  // Slot 2 is still loading and is left out, while slot 3 runs without a model name and is kept.
  slots({{1, "a", "running", 1.0f}, {2, "b", "loading", 1.0f}, {3, std::nullopt, "running", 1.0f},
         {4, "c", "running", 1.0f}});
  FakeTurns fake;
  Recorded rec;
  auto opts = options_for(fake, rec);
  opts.cancelled = {};  // the live run polls the registered slot
  auto summary = rlm::run_rlm_live(app_, {"fan-1", "chunk-brief", 5, 4}, std::nullopt, opts);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->status, "ok");
  // Four at a time were asked for, but only three slots are running, so the smaller number holds.
  EXPECT_EQ(rec.events[0]["concurrency"], 3);
  // The five quests go round slots 1, 3 and 4 and begin again at slot 1; the nameless model is
  // shown as "unknown-model".
  EXPECT_EQ(json::write(rec.events[0]["models"]),
            R"(["a","unknown-model","c","a","unknown-model"])");
  EXPECT_LE(fake.max_in_flight.load(), 3);
  EXPECT_FALSE(runs_->active());

  slots({{7, "solo", "running", 1.0f}});
  Recorded rec2;
  FakeTurns fake2;
  auto opts2 = options_for(fake2, rec2);
  opts2.cancelled = {};
  // Three at a time on a single slot comes down to one, so the quests run one after another, and
  // the reduce turn uses slot 7 as well.
  auto one = rlm::run_rlm_live(app_, {"fan-2", "fermi", std::nullopt, 3}, std::nullopt, opts2);
  ASSERT_TRUE(one);
  EXPECT_EQ(rec2.events[0]["concurrency"], 1);
  EXPECT_EQ(fake2.max_in_flight.load(), 1);
  for (const auto& r : fake2.seen) EXPECT_EQ(r.slot_id, 7u);
}

}  // namespace
}  // namespace tq
