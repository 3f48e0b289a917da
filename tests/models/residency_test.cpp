// Residency: slot bookkeeping, the memory budget and eviction order, warming real stand-in model
// servers to readiness and stopping them, readiness failures and the readiness race, saving and
// restoring across a restart of the object, and the reconciliation of left-over servers.

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process/process_proof.h"
#include "models/residency_fixture.h"
#include "support/exec_settled.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using residency::SlotState;
using testing::ResidencyFixture;

using ResidencyTest = ResidencyFixture;

// Ids come from a counter that removal does not turn back. With slots 1 and 2 made and 2 removed,
// the next id is 3, so an id still held by a caller can't come to mean another slot. Removing an
// unknown id is silent, while assign and set_thinking report it.
TEST_F(ResidencyTest, SlotIdsAreNeverReusedAndLookupsNameWhatIsMissing) {
  auto r = make(40);
  add_model("m", 4);
  EXPECT_EQ(r->add_slot(), 1u);
  EXPECT_EQ(r->add_slot(), 2u);
  r->remove(2);
  r->remove(77);  // no such slot: nothing happens
  EXPECT_EQ(r->add_slot(), 3u);
  EXPECT_EQ(r->assign(9, "absent").error(), "model not found: absent");  // the model is checked first
  EXPECT_EQ(r->assign(9, "m").error(), "slot not found: 9");
  EXPECT_EQ(r->set_thinking(9, true).error(), "slot not found: 9");
  ASSERT_TRUE(r->assign(3, "m"));
  auto snap = r->snapshot();
  ASSERT_EQ(snap.slots.size(), 2u);
  // The whole text is compared, so a renamed, reordered or added field fails here. The assigned
  // but unwarmed slot reports its model's 4.0 GB in mem_gb, yet used_gb stays 0.0: a stopped slot
  // takes nothing from the budget.
  EXPECT_EQ(json::write(snap),
            fmt::format(R"({{"slots":[{{"id":1,"model_id":null,"model_path":null,"state":"stopped","port":null,)"
                        R"("mem_gb":0.0,"load_ms":null,"thinking":false}},{{"id":3,"model_id":"m","model_path":"{}",)"
                        R"("state":"stopped","port":null,"mem_gb":4.0,"load_ms":null,"thinking":false}}],)"
                        R"("used_gb":0.0,"usable_gb":40.0}})",
                        (tmp_.path() / "models" / "m").string()));
  // With no slot running, the base URL falls back to port 8089 instead of coming back empty.
  EXPECT_EQ(residency::local_base_url(r->snapshot()), "http://127.0.0.1:8089/v1");
}

TEST_F(ResidencyTest, WarmReachesReadyRecordsAndCoolReapsTheServer) {
  auto r = make(40);
  const auto m = add_model("gemma-e2b", 10);
  const auto id = r->add_slot();
  ASSERT_TRUE(r->assign(id, m.id));
  ASSERT_TRUE(r->set_thinking(id, true));

  ASSERT_TRUE(r->warm(id));
  // The state and the port are set before warm returns, so a caller sees Loading at once and need
  // not wait for the watch.
  EXPECT_EQ(slot(*r, id)->state, SlotState::Loading);
  EXPECT_EQ(slot(*r, id)->port, first_port_);
  ASSERT_TRUE(wait_state(*r, id, SlotState::Running));

  const pid_t pid = wait_start(1);
  // The exact argument list is checked, order included. The thinking flag is there because
  // set_thinking was called before the warm.
  EXPECT_EQ(starts()[0].second,
            (std::vector<std::string>{"--model", m.path, "--host", "127.0.0.1", "--port", std::to_string(first_port_),
                                      "--enable-thinking", "--vision-cache-size", "4"}));
  auto view = *slot(*r, id);
  EXPECT_TRUE(view.load_ms.has_value());
  // The budget is charged with the estimated runtime need, not the model's size: a 10 GB model
  // counts as 15 GB.
  EXPECT_EQ(r->snapshot().used_gb, 15.0f);
  EXPECT_EQ(r->endpoint(id), std::make_pair(first_port_, m.path));
  // Once a slot is running, the base URL names its port and no longer the fallback.
  EXPECT_EQ(residency::local_base_url(r->snapshot()), fmt::format("http://127.0.0.1:{}/v1", first_port_));
  EXPECT_TRUE(r->warm(id));  // already running: nothing more happens
  EXPECT_EQ(starts().size(), 1u);

  // Saved as warm, published in the agent card, one load measurement (the watch's last step).
  for (int i = 0; i < 2000 && db_->list_benchmarks()->empty(); ++i) std::this_thread::sleep_for(10ms);
  auto rows = db_->load_residency();
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_TRUE((*rows)[0].warm);
  {
    // The fixture's mutex_ guards warm_records_, which the residency object can add to while the
    // test body runs. The braces release it again before the calls below.
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(warm_records_.empty());
    ASSERT_EQ(warm_records_.back().size(), 1u);
    EXPECT_EQ(warm_records_.back()[0].id, m.id);
    EXPECT_EQ(warm_records_.back()[0].port, first_port_);
  }
  auto bench = db_->list_benchmarks();
  ASSERT_TRUE(bench && bench->size() == 1u);
  EXPECT_EQ((*bench)[0].model, m.id);
  // Warming measures the load time and no generation speed, so the token rate stays unset.
  EXPECT_FALSE((*bench)[0].tok_per_sec);
  // The saved measurement must be the same number the slot shows, not a second timing.
  EXPECT_EQ((*bench)[0].load_ms, view.load_ms);
  auto changed = events_.payloads("residency-changed");
  ASSERT_FALSE(changed.empty());
  // The last event is the one that counts, since earlier ones may describe the slot while it was
  // loading.
  EXPECT_NE(changed.back().find(R"("state":"running")"), std::string::npos);

  r->cool(id);
  // There is no waiting after cool: the state, the dead process and the freed budget are checked
  // at once, so cool must not return before the server is gone.
  EXPECT_EQ(slot(*r, id)->state, SlotState::Stopped);
  EXPECT_EQ(slot(*r, id)->port, first_port_);  // kept for the slot's life
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_EQ(r->snapshot().used_gb, 0.0f);
}

// Each case warms some models, then warms one more and checks who had to stop. The estimates
// quoted in this file (9.8 for 6, 15.0 for 10, 54.0 for 40) fit size times 1.3 plus 2. On that
// line, 20 running and 10 warming need 28 + 15 = 43 GB, over a budget of 40, so the running model
// goes.
TEST_F(ResidencyTest, BudgetAndEvictionOrder) {
  struct Case {
    const char* name;
    float budget;
    // Sizes here are model sizes in GB, before the estimate is applied. In the second case, 9.8 +
    // 9.8 + 28 = 47.6 is over 40, and stopping the older one leaves 37.8, so the younger stays.
    std::vector<float> running;  // warmed in this order, so the first is the oldest
    // Size of the model warmed last. The cases place the heavy class between sizes: 20 still
    // shares the budget with a 6, while 24 runs alone even where the budget is 200.
    float warming;
    std::vector<bool> still_running;  // per entry of `running` after the warm
    // Empty means the warm must succeed; otherwise it is the full text of the refusal.
    std::string error;
  };
  // Built from the same estimate function as the code under test, so the boundary cases stay exact
  // if the formula changes. Here it is 9.8 + 15.0 = 24.8. std::nextafter then gives the next
  // smaller float, the least shortfall that can be expressed. That is why one refusal reads "15.0
  // GB, above the 15.0 GB": the difference vanishes at one decimal.
  const float exactly_both = residency::estimate_gb(6) + residency::estimate_gb(10);
  const std::vector<Case> cases = {
      {"one running model makes room", 40, {20}, 10, {false}, ""},
      {"the oldest goes first and only as many as needed", 40, {6, 6}, 20, {false, true}, ""},
      {"a heavy model runs alone even when all would fit", 200, {6}, 24, {false}, ""},
      {"a small model stops a running heavy one", 200, {24}, 6, {false}, ""},
      {"a model that can never fit stops nothing", 40, {6}, 40, {true},
       "model needs an estimated 54.0 GB runtime memory, above the 40.0 GB safe residency budget"},
      // The budget itself is usable; the next smaller one is not.
      {"filling the budget exactly stops nothing", exactly_both, {6}, 10, {true}, ""},
      {"a budget just short of both makes room", std::nextafter(exactly_both, 0.0f), {6}, 10, {false}, ""},
      {"a model that alone fills the budget warms", residency::estimate_gb(10), {}, 10, {}, ""},
      {"a budget just short of it refuses", std::nextafter(residency::estimate_gb(10), 0.0f), {}, 10, {},
       "model needs an estimated 15.0 GB runtime memory, above the 15.0 GB safe residency budget"},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    // A new object for each case, but on the same fixture. The model names therefore carry the
    // case number, so that one case's models are not mistaken for another's.
    auto r = make(c.budget);
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < c.running.size(); ++i) {
      add_model(fmt::format("run-{}-{}", n, i), c.running[i]);
      ids.push_back(r->add_slot());
      ASSERT_TRUE(r->assign(ids.back(), fmt::format("run-{}-{}", n, i)));
      ASSERT_TRUE(r->warm(ids.back()));
      // Each model must be running before the next is warmed. This fixes their ages, and it makes
      // the final warm meet running servers, not ones still loading.
      ASSERT_TRUE(wait_state(*r, ids.back(), SlotState::Running));
    }
    add_model(fmt::format("new-{}", n), c.warming);
    const auto target = r->add_slot();
    ASSERT_TRUE(r->assign(target, fmt::format("new-{}", n)));
    {
      std::lock_guard lock(mutex_);
      // Warming the earlier models may have recorded pauses of its own, as where a case runs
      // several. Clearing the list leaves just those of the warm under test.
      sleeps_.clear();
    }
    auto warmed = r->warm(target);
    if (c.error.empty()) {
      ASSERT_TRUE(warmed) << warmed.error();
      EXPECT_EQ(slot(*r, target)->state, SlotState::Loading);
      // Follows from the table: one false entry is enough to expect a pause. Stopping two models
      // would still mean one 2000 ms pause, since the list is compared whole.
      const bool evicted = std::ranges::count(c.still_running, false) > 0;
      // The pause after evicting, and none without.
      EXPECT_EQ(sleeps(), evicted ? std::vector<std::chrono::milliseconds>{2000ms} : std::vector<std::chrono::milliseconds>{});
    } else {
      EXPECT_EQ(warmed.error(), c.error);
      // A refusal must come before anything is evicted, so there is no pause either.
      EXPECT_TRUE(sleeps().empty());
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Checked without waiting, so evicted slots must already be Stopped when warm returns, even
      // though the new one is still loading.
      EXPECT_EQ(slot(*r, ids[i])->state, c.still_running[i] ? SlotState::Running : SlotState::Stopped) << i;
    }
    // Ends this case's residency object before the next case builds its own on the same fixture.
    r->shutdown();
  }
}

// The refusals are taken in the order warm meets them: unknown slot, no model, runtime
// unavailable, too little free memory. None of them may start a server or give the slot a port.
TEST_F(ResidencyTest, WarmRefusalsBeforeAnyStart) {
  auto r = make(40);
  const auto empty = r->add_slot();
  EXPECT_EQ(r->warm(99).error(), "slot not found: 99");
  EXPECT_EQ(r->warm(empty).error(), "slot has no model assigned");

  add_model("m6", 6);
  const auto id = r->add_slot();
  ASSERT_TRUE(r->assign(id, "m6"));
  {
    std::lock_guard lock(mutex_);
    runtime_ok_ = false;
  }
  // Drops the events of the set-up, so the checks below see just what this warm sends. The same is
  // done before each later attempt.
  events_.clear();
  // The reason given by the runtime check is wrapped for the caller, while the event carries the
  // bare reason with the repair command beside it.
  EXPECT_EQ(r->warm(id).error(),
            "mlx-vlm is required to run local models but is unavailable: mlx-vlm runtime is not installed");
  EXPECT_EQ(events_.payloads("runtime-repair-needed"),
            std::vector<std::string>{R"({"command":"tarnquiver models runtime repair","reason":"mlx-vlm runtime is )"
                                     R"(not installed","runtime":"mlx-vlm"})"});
  // A runtime status refused for want of a place says nothing of the runtime: the warm is told
  // "busy" as it is, with no repair advice and no repair event.
  const std::string busy = "tarnquiver (model runtime checks) is busy: 2 calls are running and 8 are waiting";
  {
    std::lock_guard lock(mutex_);
    runtime_detail_ = busy;
  }
  events_.clear();
  // The busy text comes back unwrapped, which lets a caller tell "try again" from "repair the
  // runtime".
  EXPECT_EQ(r->warm(id).error(), busy);
  EXPECT_TRUE(events_.payloads("runtime-repair-needed").empty());
  {
    std::lock_guard lock(mutex_);
    runtime_ok_ = true;
    // The memory free at this moment is checked apart from the budget. The model's 9.8 GB is well
    // inside the budget of 40, but 9.8 + 16 of headroom is 25.8 GB, more than the 20 available.
    available_gb_ = 20;
  }
  events_.clear();
  EXPECT_EQ(r->warm(id).error(),
            "refusing to warm m6: estimated runtime 9.8 GB plus 16 GB dynamic headroom exceeds 20.0 GB currently "
            "available; cool other workloads and retry");
  EXPECT_EQ(events_.payloads("residency-changed").size(), 1u);
  auto rows = db_->load_residency();
  ASSERT_TRUE(rows);
  // Both slots are saved, the empty one too.
  EXPECT_EQ(rows->size(), 2u);  // saved with the refusal
  EXPECT_EQ(slot(*r, id)->state, SlotState::Stopped);
  // The port is handed out after the checks, so a refused slot has none. Compare the missing
  // launcher below, where the warm got far enough to keep one.
  EXPECT_FALSE(slot(*r, id)->port);
  EXPECT_TRUE(starts().empty());
}

TEST_F(ResidencyTest, MissingLauncherLeavesTheSlotInErrorWithItsPort) {
  // The configured launcher does not exist, PATH points at a folder with no programs, and HOME is
  // moved to the temporary folder, so that a launcher installed on the machine can't be picked up
  // and make the warm succeed.
  env_.set("TARNQUIVER_MLX_VLM_SERVER", (tmp_.path() / "nowhere" / "server").string());
  env_.set("PATH", (tmp_.path() / "empty").string());
  env_.set("HOME", tmp_.path().string());
  auto r = make(40);
  add_model("m", 4);
  const auto id = r->add_slot();
  ASSERT_TRUE(r->assign(id, "m"));
  auto warmed = r->warm(id);
  ASSERT_FALSE(warmed);
  // Matched by its beginning, since the rest of the text is the reason why the start failed.
  EXPECT_TRUE(warmed.error().starts_with("failed to start local model server: ")) << warmed.error();
  // A start that fails is reported twice: as warm's error and as the slot's state. The refusals
  // above leave the slot Stopped, because no start was tried.
  EXPECT_EQ(slot(*r, id)->state, SlotState::Error);
  EXPECT_EQ(slot(*r, id)->port, first_port_);
  EXPECT_EQ(events_.payloads("runtime-repair-needed").size(), 1u);
  EXPECT_NE(events_.payloads("residency-changed").back().find(R"("state":"error")"), std::string::npos);
  auto rows = db_->load_residency();
  ASSERT_TRUE(rows && rows->size() == 1u);
  // The port is saved despite the error, so the slot keeps it over a restart as well.
  EXPECT_EQ((*rows)[0].port, first_port_);
}

TEST_F(ResidencyTest, ServerThatNeverAnswersIsKilledAtTheDeadline) {
  auto opts = options();
  opts.ready.deadline = 5s;  // long enough for node to start on a loaded machine
  auto r = make(40, std::move(opts));
  add_model("never", 4, R"({"mode":"never"})");
  const auto id = r->add_slot();
  ASSERT_TRUE(r->assign(id, "never"));
  ASSERT_TRUE(r->warm(id));
  const pid_t pid = wait_start(1);
  // A zero pid would mean that no start was seen, and the check for a dead process below would
  // then prove nothing.
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(wait_state(*r, id, SlotState::Error));
  // Checked as soon as Error is seen, so the server must be dead before the state changes.
  // Otherwise a new warm could meet the old server on the slot's port.
  EXPECT_FALSE(testing::process_alive(pid));
  // The event may follow the state change by a moment, so it is waited for and not read at once.
  ASSERT_TRUE(events_.wait_for("runtime-repair-needed", 1));
  EXPECT_EQ(events_.payloads("runtime-repair-needed"),
            std::vector<std::string>{R"({"command":"tarnquiver models runtime repair","reason":"local model server )"
                                     R"(did not become ready before the startup timeout","runtime":"mlx-vlm"})"});
  auto bench = db_->list_benchmarks();
  // A failed start must leave no load time among the measurements.
  EXPECT_TRUE(bench && bench->empty());
}

TEST_F(ResidencyTest, ServerThatExitsEarlyFailsWithoutWaitingForTheDeadline) {
  auto opts = options();
  // Far beyond the 15 s allowed below. A watch that looked only at the port, and not at whether
  // the process still lives, would overrun and fail the test.
  opts.ready.deadline = 60s;
  auto r = make(40, std::move(opts));
  add_model("quits", 4, R"({"mode":"exit","exit_code":3})");
  const auto id = r->add_slot();
  ASSERT_TRUE(r->assign(id, "quits"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(r->warm(id));
  ASSERT_TRUE(wait_state(*r, id, SlotState::Error, 15s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ASSERT_TRUE(events_.wait_for("runtime-repair-needed", 1));
  EXPECT_NE(events_.payloads("runtime-repair-needed")[0].find("exited before it became ready"), std::string::npos);
}

// Two starts on one slot share its port, so an answer on that port does not say whose server gave
// it. The watch of the first start must therefore check that its start is still the slot's current
// one before it changes anything.
TEST_F(ResidencyTest, LateReadinessOfAnOlderStartIsIgnored) {
  auto opts = options();
  opts.ready.deadline = 5s;  // long enough for node to start on a loaded machine
  auto r = make(40, std::move(opts));
  // Becomes ready 400 ms after it starts, which leaves time to cool it while its watch is still
  // waiting.
  add_model("a", 4, R"({"mode":"ready","ready_ms":400})");
  add_model("b", 4, R"({"mode":"never"})");
  const auto id = r->add_slot();
  ASSERT_TRUE(r->assign(id, "a"));
  ASSERT_TRUE(r->warm(id));
  // Makes sure the first server really started, so that there is an older start to be outlived.
  ASSERT_NE(wait_start(1), 0);
  r->cool(id);
  ASSERT_TRUE(r->assign(id, "b"));
  ASSERT_TRUE(r->warm(id));  // same slot, same port: A's watch must not claim B's server
  // The second model never becomes ready, so Error at its own 5 s deadline is the right end; 20 s
  // leaves room for a slow machine.
  ASSERT_TRUE(wait_state(*r, id, SlotState::Error, 20s));
  ASSERT_TRUE(events_.wait_for("runtime-repair-needed", 1));
  for (const auto& payload : events_.payloads("residency-changed")) {
    // The whole history is searched, not just the final state. A brief false Running would be
    // overwritten by the later Error and go unseen.
    EXPECT_EQ(payload.find(R"("state":"running")"), std::string::npos) << payload;
  }
  EXPECT_EQ(events_.payloads("runtime-repair-needed").size(), 1u);  // B's timeout only
}

// Cooling a slot before it is ready is a normal stop: the watch finds its server gone, and must
// not turn that into Error or advice to repair.
TEST_F(ResidencyTest, CoolWhileLoadingEndsStopped) {
  auto r = make(40);
  add_model("slow", 4, R"({"mode":"never"})");
  const auto id = r->add_slot();
  ASSERT_TRUE(r->assign(id, "slow"));
  ASSERT_TRUE(r->warm(id));
  const pid_t pid = wait_start(1);
  r->cool(id);
  EXPECT_FALSE(testing::process_alive(pid));
  std::this_thread::sleep_for(200ms);  // the watch notices and leaves the slot alone
  EXPECT_EQ(slot(*r, id)->state, SlotState::Stopped);
  EXPECT_TRUE(events_.payloads("runtime-repair-needed").empty());
}

// Three slots in three conditions are saved: empty, running and still loading. A row's ordinal
// follows the slot order, counted from 0.
TEST_F(ResidencyTest, PersistSavesOrderWarmFlagsAndWarmModels) {
  auto r = make(40);
  add_model("a", 2);
  add_model("b", 3);
  const auto s1 = r->add_slot(), s2 = r->add_slot(), s3 = r->add_slot();
  ASSERT_TRUE(r->assign(s2, "b"));
  ASSERT_TRUE(r->assign(s3, "a"));
  ASSERT_TRUE(r->warm(s2));
  ASSERT_TRUE(wait_state(*r, s2, SlotState::Running));
  add_model("slow", 2, R"({"mode":"never"})");
  // Gives the third slot another model in place of "a". The slot is stopped at this point.
  ASSERT_TRUE(r->assign(s3, "slow"));
  ASSERT_TRUE(r->warm(s3));  // loading: saved as not warm
  r->persist();
  auto rows = db_->load_residency();
  ASSERT_TRUE(rows && rows->size() == 3u);
  EXPECT_EQ((*rows)[0], (PersistedSlot{s1, std::nullopt, std::nullopt, false, false, std::nullopt, 0, 0}));
  EXPECT_EQ((*rows)[1].slot_id, s2);
  EXPECT_TRUE((*rows)[1].warm);
  EXPECT_EQ((*rows)[1].ordinal, 1u);
  EXPECT_FALSE((*rows)[2].warm);
  EXPECT_EQ((*rows)[2].ordinal, 2u);
  std::lock_guard lock(mutex_);
  // Warm models are those whose servers are ready. The loading one is left out here too, so nobody
  // is pointed at a port that does not answer yet.
  ASSERT_EQ(warm_records_.back().size(), 1u);
  EXPECT_EQ(warm_records_.back()[0].id, "b");
}

// The inner scope is the first run of the application and `after` is the second, both on the same
// database. The warming order b, c, a differs from the slot order, so a restore that dealt out
// ports afresh by slot would give the wrong ones.
TEST_F(ResidencyTest, RestartRestoresSlotsPortsAndWarmthBehindTheRestoreWindow) {
  add_model("small", 8);
  add_model("idle", 2);
  add_model("heavy", 30);
  std::uint16_t warm_port = 0;
  {
    auto before = make(200);
    const auto a = before->add_slot(), b = before->add_slot(), c = before->add_slot();
    ASSERT_TRUE(before->assign(a, "small"));
    ASSERT_TRUE(before->assign(b, "idle"));
    ASSERT_TRUE(before->assign(c, "heavy"));
    ASSERT_TRUE(before->warm(b));  // takes the first port, then is cooled
    ASSERT_TRUE(wait_state(*before, b, SlotState::Running));
    before->cool(b);
    ASSERT_TRUE(before->warm(c));
    ASSERT_TRUE(wait_state(*before, c, SlotState::Running));
    // Memory is not the reason for the stop: sizes 30 and 8 fit easily into 200. A heavy model
    // does not share, and the one being warmed wins.
    ASSERT_TRUE(before->warm(a));  // the heavy one stops for it
    ASSERT_TRUE(wait_state(*before, a, SlotState::Running));
    EXPECT_EQ(slot(*before, c)->state, SlotState::Stopped);
    // Copied out while the object lives, to be compared with the restored port further down.
    warm_port = *slot(*before, a)->port;
    before->persist();
    before->shutdown();
  }
  // The heavy slot saved warm too, as if it had been running when the application quit.
  auto rows = *db_->load_residency();
  ASSERT_EQ(rows.size(), 3u);
  rows[2].warm = true;
  ASSERT_TRUE(db_->save_residency(rows));
  // The largest port of all the rows, the stopped ones included, since a restored slot keeps its
  // port whether or not it runs.
  const std::uint16_t highest = std::max({*rows[0].port, *rows[1].port, *rows[2].port});

  // The runtime check of the re-warm is held, so the restore window stays open meanwhile.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  // Two flags for two directions: gate_reached tells the test that the restore has entered the
  // runtime check, and gate_open lets it go on. gate_open stays true, so the later warm of slot 4
  // passes through the same check without stopping.
  bool gate_open = false, gate_reached = false;
  auto opts = options();
  opts.restore_pending = true;
  // Captures the gate by reference. The gate's variables are declared before `after` and so
  // outlive it.
  opts.runtime_status = [&] {
    std::unique_lock lock(gate_mutex);
    gate_reached = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return gate_open; });
    models::MlxRuntimeStatus s;
    s.available = true;
    return s;
  };
  auto after = make(200, std::move(opts));
  // Already restoring before restore() is called, because of restore_pending. Callers in that gap
  // must not take the empty slot list for the real one.
  EXPECT_TRUE(after->restoring());
  std::thread restore([&] { after->restore(); });
  {
    std::unique_lock lock(gate_mutex);
    // Waits until the other thread is held inside the check, so the next line surely looks in the
    // middle of the restore.
    gate_cv.wait(lock, [&] { return gate_reached; });
  }
  EXPECT_TRUE(after->restoring());
  {
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_cv.notify_all();
  restore.join();
  EXPECT_FALSE(after->restoring());
  // Asked after the end, the wait must return at once with success and not hang for a signal that
  // has gone by.
  EXPECT_TRUE(after->wait_restored());

  auto snap = after->snapshot();
  ASSERT_EQ(snap.slots.size(), 3u);
  EXPECT_EQ(snap.slots[0].id, 1u);
  EXPECT_EQ(snap.slots[0].port, warm_port);
  EXPECT_EQ(snap.slots[0].state, SlotState::Loading);
  EXPECT_EQ(snap.slots[1].state, SlotState::Stopped);  // not warm when saved
  EXPECT_EQ(snap.slots[2].state, SlotState::Stopped);  // heavy: explicit warm required
  ASSERT_TRUE(wait_state(*after, 1, SlotState::Running));
  // Numbering goes on after the highest restored id, 3, so the rule that ids are not reused holds
  // across a restart.
  EXPECT_EQ(after->add_slot(), 4u);
  EXPECT_EQ(after->warm(4).error(), "slot has no model assigned");
  add_model("fresh", 1);
  ASSERT_TRUE(after->assign(4, "fresh"));
  ASSERT_TRUE(after->warm(4));
  // A new port is taken above the restored ones, the stopped slots' included. Reusing a stopped
  // slot's port would clash when that slot is warmed again.
  EXPECT_EQ(slot(*after, 4)->port, highest + 1);
  after->shutdown();
}

// A process table the test writes: only the processes it names as proved can be held, and
// signals end them unless they are told to hold on.
class FakeTable final : public residency::ProcessTable {
 public:
  std::vector<residency::ProcessInfo> list() override {
    std::lock_guard lock(mutex);
    return procs;
  }
  // Stands in for the proof of identity. It goes by the pid alone, so the checks of start time,
  // parent and arguments in the tests below are left to the reconciliation itself.
  Result<std::unique_ptr<residency::HeldProcess>> hold(const residency::ServerRecord& record) override {
    if (!proved.count(static_cast<pid_t>(record.pid))) return fail("its environment does not carry the recorded mark");
    return std::unique_ptr<residency::HeldProcess>(std::make_unique<Held>(*this, static_cast<pid_t>(record.pid)));
  }

  std::mutex mutex;
  std::vector<residency::ProcessInfo> procs;
  // Pids that outlast SIGTERM and SIGKILL. Listing one in both gives a process that can't be
  // ended.
  std::set<pid_t> proved, ignore_term, ignore_kill;
  std::vector<std::pair<pid_t, int>> signals;

 private:
  struct Held final : residency::HeldProcess {
    Held(FakeTable& table, pid_t pid) : table(table), id(pid) {}
    pid_t pid() const override { return id; }
    // The signal is noted before it is decided whether it works, so `signals` shows attempts that
    // had no effect as well.
    void signal(int sig) override {
      std::lock_guard lock(table.mutex);
      table.signals.emplace_back(id, sig);
      if ((sig == SIGTERM && table.ignore_term.count(id)) || (sig == SIGKILL && table.ignore_kill.count(id))) return;
      // Ending a process means taking it out of the list, which is also what alive() looks at.
      std::erase_if(table.procs, [&](const auto& p) { return p.pid == id; });
    }
    bool alive() override {
      std::lock_guard lock(table.mutex);
      return std::any_of(table.procs.begin(), table.procs.end(), [&](const auto& p) { return p.pid == id; });
    }
    // A reference, not a share in ownership: the table must outlive what it hands out.
    FakeTable& table;
    pid_t id;
  };
};

// Five records, of which one may be acted on. The other four each fail a different check, so
// dropping any one of those checks would add a pid to the signals.
TEST(ResidencyReconcile, StopsOnlyRecordedServersOfAnEndedRun) {
  const std::vector<std::string> argv = {"/opt/srv/model_server", "--model", "/m/a", "--port", "8089"};
  const std::vector<residency::ServerRecord> records = {
      {1, 100, 5, 42, argv},   // orphaned, run under an interpreter
      {2, 101, 6, 42, argv},   // pid reused by another process since
      {3, 102, 7, 42, argv},   // still the child of its live owner
      {4, 103, 8, 42, argv},   // same pid and start, other command line
      {5, 105, 4, 42, argv},   // pid, start and command line, but it does not prove to be ours
  };
  // Builds a new table each time, because signals change the process list.
  auto table = [&] {
    auto t = std::make_shared<FakeTable>();
    // The command line begins with the interpreter, and the recorded arguments follow it. It must
    // still count as the recorded server.
    t->procs = {{100, 1, 5, {"node", "/opt/srv/model_server", "--model", "/m/a", "--port", "8089"}},
                {101, 1, 9, argv},
                {102, 42, 7, argv},
                {103, 1, 8, {"/opt/srv/model_server", "--model", "/m/b", "--port", "8089"}},
                {104, 1, 3, argv},  // matches the pattern but was never recorded
                {105, 1, 4, argv}};
    // 101 to 104 could be proved, so if they are left alone it is the other checks that did it.
    // 105 is the one that fails on proof alone.
    t->proved = {100, 101, 102, 103, 104};
    return t;
  };
  struct Case {
    const char* name;
    std::set<pid_t> ignore_term, ignore_kill;
    std::vector<std::pair<pid_t, int>> signals;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ends on SIGTERM", {}, {}, {{100, SIGTERM}}, ""},
      {"needs SIGKILL", {100}, {}, {{100, SIGTERM}, {100, SIGKILL}}, ""},
      {"survives both", {100}, {100}, {{100, SIGTERM}, {100, SIGKILL}},
       "refusing to restore model residency because orphaned server pid(s) 100 did not exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = table();
    t->ignore_term = c.ignore_term;
    t->ignore_kill = c.ignore_kill;
    std::vector<std::chrono::milliseconds> slept;
    // The pauses are recorded and not slept, so the cases that wait for a stubborn process take no
    // real time.
    auto stopped = residency::reconcile_orphaned_servers(records, *t, [&](auto d) { slept.push_back(d); });
    EXPECT_EQ(t->signals, c.signals);
    if (c.error.empty()) {
      ASSERT_TRUE(stopped) << stopped.error();
      EXPECT_EQ(*stopped, 1u);
      // The last pause is the same 2000 ms that follows an eviction, taken after the server has
      // ended.
      EXPECT_EQ(slept.back(), 2000ms);
    } else {
      EXPECT_EQ(stopped.error(), c.error);
    }
  }
  std::vector<std::chrono::milliseconds> slept;
  // With no records nothing is looked for or waited for, although the table holds processes that
  // look like servers.
  EXPECT_EQ(residency::reconcile_orphaned_servers({}, *table(), [&](auto d) { slept.push_back(d); }), 0u);
  EXPECT_TRUE(slept.empty());
}

// Real processes named by model-server records with their true pid, start time and arguments:
// only the one that carries the mark it was started with is signalled; the others run on, each
// with a line saying why. The record a warm writes proves its own server.
TEST_F(ResidencyTest, ReconciliationSignalsOnlyAServerThatProvesItsMark) {
  const auto start = [](std::optional<std::string> mark) {
    process::Command cmd("sleep");
    cmd.arg("300");
    if (mark) cmd.set_env(std::string(process::kMarkVariable), *mark);
    auto child = process::Child::spawn(cmd);
    EXPECT_TRUE(child) << child.error();
    // Between fork and exec a child still shows its parent's arguments and environment. A record
    // compared too early would be checked against the test program.
    EXPECT_TRUE(testing::exec_settled(child->pid()));
    return std::make_unique<process::Child>(std::move(*child));
  };
  const auto record_of = [](const process::Child& child, std::optional<std::string> mark) {
    // The owner is left unset. These processes are children of this test, and a record naming a
    // live parent as owner would be passed over, like the third record in the test above.
    residency::ServerRecord r;
    r.pid = child.pid();
    r.start_time = process::start_ticks(child.pid()).value_or(0);
    r.argv = {"/usr/bin/sleep", "300"};
    r.mark = std::move(mark);
    return r;
  };
  struct Case {
    const char* name;
    std::optional<std::string> started_with;  // the mark in the process's environment
    std::optional<std::string> recorded;      // the mark in the record
    bool signalled;
    std::string why;
  };
  const std::string mark(32, 'a');
  const std::vector<Case> cases = {
      {"another program, named with its true start time and arguments", std::nullopt, std::nullopt, false,
       "its record carries no mark"},
      {"another program, the record given a mark", std::nullopt, mark, false,
       "its environment does not carry the recorded mark"},
      {"a process with another mark", std::string(32, 'b'), mark, false,
       "its environment does not carry the recorded mark"},
      {"the server started with the recorded mark", mark, mark, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start(c.started_with);
    ::testing::internal::CaptureStderr();
    // The short waits for a signalled process to end are real; the pause after it is not.
    const auto sleep = [](std::chrono::milliseconds d) {
      if (d < 1s) std::this_thread::sleep_for(d);
    };
    auto stopped =
        residency::reconcile_orphaned_servers({record_of(*child, c.recorded)}, *residency::system_process_table(), sleep);
    // Taken before the assertions, so that a failing one can't leave stderr captured.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, c.signalled ? 1u : 0u);
    // Looks without waiting, before the branch below reaps anything. For a process that should
    // have been left alone, any value here means that it ended.
    const auto ended = child->try_wait();
    if (c.signalled) {
      // Reconciliation only signals; the test is the parent, so it has to collect the child's exit
      // status itself.
      const auto status = child->wait_for(10s);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->describe(), "signal: 15 (SIGTERM)");
      EXPECT_EQ(log, "");
    } else {
      EXPECT_FALSE(ended.has_value());
      EXPECT_EQ(log, fmt::format("tarnquiver residency: left process {} alone: the model-server record names it, but {}\n",
                                 child->pid(), c.why));
    }
  }

  // A record whose start time is not the process's names whatever took the pid since: neither
  // the table nor the reconciliation acts on it, though its mark and arguments agree.
  {
    auto child = start(mark);
    auto record = record_of(*child, mark);
    // One tick off is enough to make it another process. The mark and the arguments still agree,
    // so the refusal can come only from the start time.
    record.start_time += 1;
    auto held = residency::system_process_table()->hold(record);
    ASSERT_FALSE(held) << "held a process that started at another time than recorded";
    EXPECT_EQ(held.error(), "it started at another time than recorded");
    ::testing::internal::CaptureStderr();
    auto stopped = residency::reconcile_orphaned_servers({record}, *residency::system_process_table(),
                                                         [](std::chrono::milliseconds) {});
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, 0u);
    EXPECT_FALSE(child->try_wait().has_value());
  }

  // The record a warm writes carries the mark its server was started with.
  add_model("small", 1);
  auto r = make(100);
  const auto id = r->add_slot();
  ASSERT_TRUE(r->assign(id, "small"));
  ASSERT_TRUE(r->warm(id));
  ASSERT_TRUE(wait_state(*r, id, SlotState::Running));
  const auto records = residency::read_server_records(tmp_.path() / "app" / "model-servers.json");
  ASSERT_EQ(records.size(), 1u);
  // Holding sends no signal. It shows that the record in the file and the environment of the
  // running server carry the same mark.
  auto held = residency::system_process_table()->hold(records[0]);
  EXPECT_TRUE(held) << held.error();
  r->shutdown();
}

// When an orphan can't be stopped, its memory and port are still taken, so nothing may be started
// beside it. The restore gives up as a whole.
TEST_F(ResidencyTest, FailedReconciliationRestoresNothingAndAsksForRepair) {
  PersistedSlot row{3, "a", "/m/a", true, false, 8090, 4, 0};
  ASSERT_TRUE(db_->save_residency(std::span<const PersistedSlot>(&row, 1)));
  // Recorded under owner 1234, while the table shows the process with parent 1, so it counts as
  // left over from an ended run.
  residency::ServerRecord stuck{3, 555, 1, 1234, {"/srv/x", "--model", "/m/a"}};
  // Put in place before the object is made, in the form the reconciliation reads: an object with a
  // "servers" array.
  testing::write_file(tmp_.path() / "app" / "model-servers.json",
                      json::write(json::Value{{"servers", json::Value::array({json::to_value(stuck)})}}));
  auto t = std::make_shared<FakeTable>();
  t->procs = {{555, 1, 1, {"/srv/x", "--model", "/m/a"}}};
  t->proved = {555};
  t->ignore_term = {555};
  t->ignore_kill = {555};
  auto opts = options();
  opts.processes = t;
  auto r = make(40, std::move(opts));
  r->restore();
  EXPECT_TRUE(r->snapshot().slots.empty());
  // The saved row must survive the failure, otherwise the user's slots would be lost for good
  // instead of coming back at a later restore.
  EXPECT_EQ(db_->load_residency()->size(), 1u);
  EXPECT_EQ(events_.payloads("runtime-repair-needed"),
            std::vector<std::string>{R"({"command":"tarnquiver models runtime repair","reason":"local model process )"
                                     R"(reconciliation failed: refusing to restore model residency because orphaned )"
                                     R"(server pid(s) 555 did not exit","runtime":"mlx-vlm"})"});
}

// Both models run at once in a budget of 100. The smaller one sits in the later slot, so picking
// the first running slot would give the wrong answer.
TEST_F(ResidencyTest, SidekickPrefersTheSmallModelAndSkipsTheExcludedSlot) {
  auto r = make(100);
  add_model("gemma-12b", 4);
  add_model("gemma-e2b-it", 2);
  const auto a = r->add_slot(), b = r->add_slot();
  ASSERT_TRUE(r->assign(a, "gemma-12b"));
  ASSERT_TRUE(r->assign(b, "gemma-e2b-it"));
  // Assigned is not enough: without a running server there is no endpoint to offer.
  EXPECT_FALSE(r->sidekick_endpoint(std::nullopt));
  ASSERT_TRUE(r->warm(a));
  ASSERT_TRUE(r->warm(b));
  ASSERT_TRUE(wait_state(*r, a, SlotState::Running));
  ASSERT_TRUE(wait_state(*r, b, SlotState::Running));
  EXPECT_EQ(r->sidekick_endpoint(std::nullopt)->slot_id, b);
  // Excluding the preferred slot falls back to the other running one, not to nothing.
  EXPECT_EQ(r->sidekick_endpoint(b)->slot_id, a);
  // The base URL does not follow the sidekick's preference: it names the first slot, although the
  // smaller model runs too.
  EXPECT_EQ(residency::local_base_url(r->snapshot()), fmt::format("http://127.0.0.1:{}/v1", *slot(*r, a)->port));
  r->shutdown();
}

}  // namespace
}  // namespace tq
