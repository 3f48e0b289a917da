// The slot, status and benchmark commands and the default-model preparation through the
// dispatcher: replies, the events that follow each command, and the saved table.

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>

#include "models/models.h"
#include "models/residency_commands.h"
#include "models/residency_fixture.h"
#include "models/status.h"
#include "platform/shell_headless.h"
#include "shell/metrics.h"
#include "shell/tool_calls.h"
#include "support/wait_until.h"
#include "support/shell_test_support.h"
#include "support/wait_until.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using residency::SlotState;

// Fixed figures: two processors at 10 % and 30 %, 16 of 64 GiB in use.
class FixedReader final : public sysinfo::Reader {
 public:
  // The two loads average to 20 %, the cpu_pct the status test expects.
  FixedReader() : cores_{{"Test Core", 10}, {"Test Core", 30}} {}
  void refresh_memory() override {}
  void refresh_cpu() override {}
  std::uint64_t total_memory() const override { return 64ull << 30; }
  std::uint64_t used_memory() const override { return used; }
  const std::vector<sysinfo::Core>& cores() const override { return cores_; }

  // Public so that a test can change the figure through reader_ after the reader has been handed
  // over.
  std::uint64_t used = 16ull << 30;

 private:
  std::vector<sysinfo::Core> cores_;
};

// Runs commands the way the page does: call() sends one through the global dispatcher and waits
// for its reply, while the backend listener gathers the emitted events in events_. The database,
// metrics reader and machine are handed to the app as managed state, and install() adds the slot
// table, so it has to run before any slot command.
class ResidencyCommandsTest : public testing::ResidencyFixture {
 protected:
  void SetUp() override {
    ResidencyFixture::SetUp();
    harness_ = std::make_unique<testing::Harness>(&dispatcher::global());
    auto& app = *harness_->app;
    static_cast<shell::HeadlessBackend&>(app.backend()).add_event_listener(
        [this](const std::string& e, const std::string& p) { events_.add(e, p); });
    app.manage<Db>(db_);
    auto reader = std::make_unique<FixedReader>();
    // Taken before the move below, since ownership passes to the metrics reader and this plain
    // pointer is the remaining way to reach it.
    reader_ = reader.get();
    app.manage<MetricsReader>(std::make_shared<MetricsReader>(std::move(reader)));
    app.manage<Machine>(std::make_shared<Machine>(Machine{"Test Chip", 64}));
  }

  std::shared_ptr<residency::Residency> install(float budget, std::optional<residency::Options> opts = std::nullopt) {
    auto r = std::make_shared<residency::Residency>(budget, opts ? std::move(*opts) : options());
    // Attached before it is handed to the app, so the first change a command makes already has a
    // host to send its events through.
    r->attach(residency::app_host(harness_->app));
    harness_->app->manage<residency::Residency>(r);
    return r;
  }

  std::pair<bool, std::string> call(const std::string& name, json::Value args = json::Value::object()) {
    // The first part tells success from failure and the second is the JSON text of the reply. An
    // error is therefore a quoted JSON string, which is why tests wrap expected messages in
    // json_string().
    return harness_->reply(harness_->call(name, std::move(args)));
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& [e, p] : events_.all()) out.push_back(e);
    return out;
  }
  // The events once a change's "status-changed" has gone out: it follows the change once the
  // trace tool's state is known, which a change never waits for.
  std::vector<std::string> announced() {
    // The result of the wait is ignored on purpose: after ten seconds without the event the names
    // are returned all the same, and the caller's comparison fails showing what did arrive.
    testing::wait_until([&] {
      const auto names = event_names();
      return std::find(names.begin(), names.end(), "status-changed") != names.end();
    }, std::chrono::seconds(10));
    return event_names();
  }

  std::unique_ptr<testing::Harness> harness_;
  FixedReader* reader_ = nullptr;  // the metrics reader's, for as long as the harness lives
};

TEST_F(ResidencyCommandsTest, SlotChangesCommitAndAnnounceFailuresDoNot) {
  auto r = install(40);
  // The order counts: the slot change is announced first and the status after it.
  const std::vector<std::string> both = {"residency-changed", "status-changed"};

  EXPECT_EQ(call("add_slot"), std::make_pair(true, std::string("1")));
  EXPECT_EQ(announced(), both);
  EXPECT_EQ(db_->load_residency()->size(), 1u);

  struct Case {
    const char* command;
    json::Value args;
    std::pair<bool, std::string> reply;
    bool commits;
  };
  // The order of the cases matters. Slot 1 has no model until the last one, so warming it must
  // come earlier, and thinking is turned on just before the assignment so that there is something
  // for it to turn off. For the unknown slot 9, assigning and setting fail, while cooling and
  // removing succeed and announce, since the wanted end state already holds.
  const std::vector<Case> cases = {
      {"assign_slot", {{"slotId", 1}, {"modelId", "absent"}}, {false, "model not found: absent"}, false},
      {"assign_slot", {{"slotId", 9}, {"modelId", "m"}}, {false, "slot not found: 9"}, false},
      {"warm_slot", {{"slotId", 1}}, {false, "slot has no model assigned"}, false},
      {"set_slot_thinking", {{"slotId", 9}, {"thinking", true}}, {false, "slot not found: 9"}, false},
      {"cool_slot", {{"slotId", 9}}, {true, "null"}, true},
      {"remove_slot", {{"slotId", 9}}, {true, "null"}, true},
      {"set_slot_thinking", {{"slotId", 1}, {"thinking", true}}, {true, "null"}, true},
      {"assign_slot", {{"slotId", 1}, {"modelId", "m"}}, {true, "null"}, true},
  };
  add_model("m", 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // Cleared for each case, or announced() would return at once on the status event of the case
    // before.
    events_.clear();
    auto reply = call(c.command, c.args);
    EXPECT_EQ(reply.first, c.reply.first);
    EXPECT_EQ(reply.second, c.reply.first ? c.reply.second : testing::json_string(c.reply.second));
    // A failing command has no event to wait for, so its names are read as they stand.
    EXPECT_EQ(c.commits ? announced() : event_names(), c.commits ? both : std::vector<std::string>{});
  }
  // Read from the database and not from the live table, which shows that a commit reaches the
  // saved rows. The earlier failures left no trace: one row, with the model of the last case.
  auto rows = db_->load_residency();
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].model_id, "m");
  EXPECT_FALSE((*rows)[0].thinking);  // assigning turns thinking off

  events_.clear();
  EXPECT_EQ(call("remove_slot", {{"slotId", 1}}), std::make_pair(true, std::string("null")));
  EXPECT_EQ(announced(), both);
  EXPECT_TRUE(db_->load_residency()->empty());
  EXPECT_EQ(call("get_residency").second, R"({"slots":[],"used_gb":0.0,"usable_gb":40.0})");
}

TEST_F(ResidencyCommandsTest, WarmAnswersWhileLoadingAndThinkingRestartsARunningSlot) {
  auto r = install(40);
  add_model("m", 4);
  ASSERT_TRUE(call("add_slot").first);
  ASSERT_TRUE(call("assign_slot", {{"slotId", 1}, {"modelId", "m"}}).first);
  events_.clear();
  EXPECT_EQ(call("warm_slot", {{"slotId", 1}}), std::make_pair(true, std::string("null")));
  // The reply came before the model was ready. Loading is seen here first, and the wait below
  // follows it to Running.
  EXPECT_EQ(slot(*r, 1)->state, SlotState::Loading);
  ASSERT_TRUE(wait_state(*r, 1, SlotState::Running));
  EXPECT_TRUE(events_.wait_for("residency-changed", 1));  // from the readiness watch

  EXPECT_EQ(call("set_slot_thinking", {{"slotId", 1}, {"thinking", true}}), std::make_pair(true, std::string("null")));
  EXPECT_TRUE(slot(*r, 1)->thinking);
  // The restart may have finished by the time the state is read, so both states are correct.
  EXPECT_TRUE(slot(*r, 1)->state == SlotState::Loading || slot(*r, 1)->state == SlotState::Running);
  // The new setting is a start argument of the model process, so it takes a second start to apply
  // it. The flag is looked for in that start's arguments.
  ASSERT_NE(wait_start(2), 0);
  const auto second = starts()[1].second;
  EXPECT_NE(std::find(second.begin(), second.end(), "--enable-thinking"), second.end());
  ASSERT_TRUE(wait_state(*r, 1, SlotState::Running));
  r->shutdown();
}

// A warm waiting for its place among the model runtime's checks (both places held by warms whose
// checks hang) holds up only the commands on its own slot: reads, a setting and another slot's
// cool answer at once, the status read answers "checking" before any check has answered, and the
// slot's own cool runs once its warm has answered, so the slot ends cool.
TEST_F(ResidencyCommandsTest, AWarmWaitingForItsPlaceHoldsUpOnlyItsOwnSlot) {
  // A status remembered from an earlier test would be given as the answer, and the read below
  // could not show "checking".
  models::testing::forget_runtime_status();
  auto checking = std::make_shared<std::promise<void>>();
  // Shared, because both checks wait on the same promise and one set_value() has to release them
  // together.
  std::shared_future<void> released = checking->get_future().share();
  std::atomic<int> checks{0};
  auto o = options();
  // The counter is taken by reference so the test can see how many checks have begun, and it is
  // atomic because they run on other threads.
  o.runtime_status = [&checks, released] {
    ++checks;
    released.wait();
    models::MlxRuntimeStatus s;
    s.available = true;
    return s;
  };
  auto r = install(40, std::move(o));
  add_model("m", 4);
  for (std::uint32_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(call("add_slot").first);
    ASSERT_TRUE(call("assign_slot", {{"slotId", id}, {"modelId", "m"}}).first);
  }
  const auto& lane = bin::tool_lane(bin::ToolKind::model_runtime);
  auto& h = *harness_;
  std::vector<std::uint64_t> warms;
  // The slot numbers below depend on this limit: slots 1 and 2 fill the lane, slot 3 waits and
  // slot 4 is left alone.
  ASSERT_EQ(lane.limit(), 2u) << "four slots: two warming, one waiting, one apart";
  for (std::uint32_t id = 1; id <= 2; ++id) warms.push_back(h.call("warm_slot", json::Value{{"slotId", id}}));
  // Both places must be taken before the third warm is sent, or that one could get a place itself
  // and nothing would wait.
  ASSERT_TRUE(testing::wait_until([&] { return checks.load() == 2; }, 20s));
  const std::uint32_t waiting = 3;
  warms.push_back(h.call("warm_slot", json::Value{{"slotId", waiting}}));
  // Two running and one waiting add up to 3, which proves that the third warm is queued before its
  // slot's cool is sent.
  ASSERT_TRUE(testing::wait_until([&] { return lane.running() + lane.waiting() == 3; }, 20s));
  const auto cool_waiting = h.call("cool_slot", json::Value{{"slotId", waiting}});

  struct Prompt {
    const char* name;
    json::Value args;
    std::string begins;
  };
  // One command of each kind that must not wait: reading the slot table, reading a setting,
  // reading the runtime status, and cooling a slot outside the queue.
  const Prompt prompt[] = {
      {"get_residency", json::Value::object(), R"({"slots":[{"id":1,)"},
      {"get_setting", {{"key", "server_port"}}, "null"},
      {"mlx_runtime_status", json::Value::object(), R"({"available":false,)"},
      {"cool_slot", {{"slotId", 4}}, "null"},
  };
  for (const auto& p : prompt) {
    SCOPED_TRACE(p.name);
    const auto asked = std::chrono::steady_clock::now();
    const auto [ok, text] = call(p.name, p.args);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_TRUE(ok) << text;
    EXPECT_TRUE(text.starts_with(p.begins)) << text;
    // The checks are released after this loop, so a command that waited for them could not finish
    // in this time.
    EXPECT_LT(took, 2.0);
    std::cout << fmt::format("  {} beside a warm waiting for its place: answered in {:.3f} s\n", p.name, took);
    if (std::string_view(p.name) == "mlx_runtime_status") {
      EXPECT_NE(text.find(R"("detail":"checking: tarnquiver (model runtime checks) is busy: )"), std::string::npos)
          << text;
    }
  }
  // Shows that something did not happen, so it has to wait out its 300 ms. It must come before the
  // release below, after which the cool may answer.
  EXPECT_FALSE(h.page->wait_reply(cool_waiting, 300ms)) << "the cool ran before the warm sent before it answered";
  checking->set_value();
  for (auto id : warms) EXPECT_EQ(h.reply(id), std::make_pair(true, std::string("null")));
  EXPECT_EQ(h.reply(cool_waiting), std::make_pair(true, std::string("null")));
  // Had the cool run first, the warm after it would have left the slot loading or running.
  EXPECT_EQ(slot(*r, waiting)->state, SlotState::Stopped);
  r->shutdown();
}

TEST_F(ResidencyCommandsTest, StatusSnapshotFieldsAndNumberForms) {
  auto r = install(40);
  auto [ok, text] = call("get_status");
  ASSERT_TRUE(ok) << text;
  // Parsed into the ordered type because the test compares the order of the keys, which the plain
  // one does not keep.
  auto status = json::Ordered::parse(text);
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "services", "machine", "metrics", "residency", "local_base_url"}));
  EXPECT_EQ(status["machine"].dump(), R"({"chip":"Test Chip","memory_gb":64})");
  // The floats are written with a decimal part even when whole, 20.0 and not 20, unlike the
  // integer memory_gb above. The processor figure is the mean of 10 and 30.
  EXPECT_EQ(json::write(status["metrics"]), R"({"cpu_pct":20.0,"mem_used_gb":16.0,"mem_total_gb":64.0})");
  EXPECT_EQ(json::write(status["residency"]), R"({"slots":[],"used_gb":0.0,"usable_gb":40.0})");
  EXPECT_EQ(status["local_base_url"], "http://127.0.0.1:8089/v1");
  bool service_running = false;
  for (const auto& s : status["services"]) service_running = service_running || s["state"] == "running";
  // Services on the test machine may or may not be running, so `connected` is compared with what
  // the same snapshot lists and not with a fixed value.
  EXPECT_EQ(status["connected"], service_running);

  add_model("m", 10);
  const auto id = r->add_slot();
  ASSERT_TRUE(r->assign(id, "m"));
  ASSERT_TRUE(r->warm(id));
  ASSERT_TRUE(wait_state(*r, id, SlotState::Running));
  auto snap = commands::status_snapshot(*harness_->app);
  EXPECT_TRUE(snap.connected);
  // The slot is charged more than the model's own 10, so the use of a warm slot is not simply the
  // size given to add_model().
  EXPECT_EQ(snap.residency.used_gb, 15.0f);
  // Once a slot is warm the address names that slot's port, where the empty table gave 8089.
  EXPECT_EQ(snap.local_base_url, fmt::format("http://127.0.0.1:{}/v1", first_port_));
  r->shutdown();
}

// A thread keeps the status text it wrote and writes it again when anything it is written from
// changes: every text is what its writer writes from a fresh snapshot, each writer's apart.
TEST_F(ResidencyCommandsTest, AKeptStatusTextFollowsEveryPartItIsWrittenFrom) {
  auto r = install(40);
  auto& app = *harness_->app;
  auto& cache = sidecar::scarvane_cache();
  // Gives the trace tool a known state up front, so the fresh snapshots below can read it from the
  // cache.
  cache.store("stopped", cache.generation());
  const commands::StatusWriter declared = [](const status::StatusSnapshot& s) { return json::write(s); };
  // The same snapshot passed through a plain JSON value, which gives a different text from the
  // same data. A kept text handed to the wrong writer would therefore be noticed.
  const commands::StatusWriter sorted = [](const status::StatusSnapshot& s) {
    return json::write(json::parse(json::write(s)).value());
  };
  auto expect_fresh = [&](std::string_view after) {
    // The first writer comes again at the end to show that the second one's text has not taken its
    // place.
    for (auto writer : {declared, sorted, declared}) {
      auto kept = commands::status_text_at_hand(app, writer);
      ASSERT_TRUE(kept) << after;
      // Read without a hold that moves the trace tool state's count.
      EXPECT_EQ(*kept, writer(commands::status_snapshot(app, Services::with_state(*cache.cached_state())))) << after;
    }
  };
  expect_fresh("the first call");
  // Called again with nothing changed, so this is the case where a kept text may be given back.
  expect_fresh("nothing");
  add_model("m", 10);
  const auto id = r->add_slot();
  expect_fresh("a slot added");
  ASSERT_TRUE(r->assign(id, "m"));
  expect_fresh("a model assigned");
  ASSERT_TRUE(r->set_thinking(id, true));
  expect_fresh("thinking turned on");

  // The slot table is copied again only once something may have changed it; readers move nothing,
  // and another table is never taken for this one.
  residency::Residency::Seen seen;
  // The first call with an empty Seen returns a copy and records the change count. The second
  // finds the same count and returns nothing.
  ASSERT_TRUE(r->snapshot_since(seen));
  EXPECT_FALSE(r->snapshot_since(seen));
  EXPECT_FALSE(r->endpoint(id));
  EXPECT_EQ(r->is_warm(id), false);
  // Announcing a change is not a change itself, so the count stays where it was.
  r->emit_changed();
  EXPECT_FALSE(r->snapshot_since(seen));
  ASSERT_TRUE(r->set_thinking(id, false));
  auto after = r->snapshot_since(seen);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->slots.at(0).thinking);
  // Another table, changed as many times as this one was: only which table it is tells them
  // apart, and its own slots come back.
  residency::Residency other(40, options());
  other.add_slot();
  const auto changes_of = [&other] {
    residency::Residency::Seen probe;
    (void)other.snapshot_since(probe);
    // The probe starts empty on each call, so a snapshot comes back and fills in the table's
    // current count.
    return probe.changes;
  };
  // Each a hold that changes nothing, counted all the same.
  while (changes_of() < seen.changes) other.remove(999);
  // Makes sure the loop landed on the same count and did not begin above it. Otherwise the next
  // step would prove nothing about telling the tables apart.
  ASSERT_EQ(changes_of(), seen.changes);
  // A copy that still refers to the first table while its count now matches the second, so a
  // comparison of counts alone would wrongly return nothing.
  residency::Residency::Seen theirs = seen;
  auto others = other.snapshot_since(theirs);
  ASSERT_TRUE(others);
  EXPECT_EQ(others->slots.size(), 1u);
  // The first table's slot holds "m", so a slot without a model can only have come from the other
  // table.
  EXPECT_FALSE(others->slots.at(0).model_id);
  reader_->used = 20ull << 30;
  expect_fresh("more memory in use");
  cache.store("running", cache.generation());
  expect_fresh("the trace tool running");
  app.state<Machine>()->chip = "Other Chip";
  expect_fresh("another machine");
  // Looks for the changed name itself, so the last step does not rest on comparing two texts that
  // could both be out of date.
  EXPECT_NE(commands::status_text_at_hand(app, declared)->find(R"("chip":"Other Chip")"), std::string_view::npos);
  r->shutdown();
}

TEST_F(ResidencyCommandsTest, LocalBenchmarksNewestFirst) {
  install(40);
  EXPECT_EQ(call("local_benchmarks"), std::make_pair(true, std::string("[]")));
  ASSERT_TRUE(db_->record_benchmark("first", std::nullopt, 4.0f, 1200));
  ASSERT_TRUE(db_->record_benchmark("second", std::nullopt, 7.4f, 900));
  auto [ok, text] = call("local_benchmarks");
  ASSERT_TRUE(ok) << text;
  auto rows = json::parse(text);
  ASSERT_TRUE(rows && rows->size() == 2u);
  // The two are recorded one right after the other, and the later one has to come first.
  EXPECT_EQ((*rows)[0]["model"], "second");
  // The speed was not given, and it is read back as null and not as 0.
  EXPECT_TRUE((*rows)[0]["tok_per_sec"].is_null());
  // Stored from a 32-bit float, read back as a 64-bit one.
  EXPECT_NE(text.find(R"("mem_gb":7.400000095367432,"load_ms":900)"), std::string::npos) << text;
}

TEST_F(ResidencyCommandsTest, DefaultLocalModelIsWarmedOnceAndReusedAfterwards) {
  const std::string id = "gemma-4-e2b-it-qat-mlx-vlm-tarnquiver";
  env_.set("TARNQUIVER_MODEL_HOME", (tmp_.path() / "home-models").string());
  // Follows the new model home, so that a catalog gathered from another directory is not used.
  models::testing::reset_catalog();
  auto opts = options();
  // Takes the models from the real catalog instead of the fixture's list, because the command
  // looks for its model there.
  opts.list_models = [] { return models::list(); };
  auto r = install(40, std::move(opts));

  auto [ok, text] = call("prepare_default_local_model");
  EXPECT_FALSE(ok);
  // The model is known but has no files yet. The command reports that and does not start a
  // download.
  EXPECT_EQ(text, testing::json_string(id + " is not downloaded yet"));

  // A config.json alone is enough for the catalog to count the model as downloaded.
  testing::write_file(tmp_.path() / "home-models" / id / "config.json", "{}");
  events_.clear();
  auto first = call("prepare_default_local_model");
  ASSERT_TRUE(first.first) << first.second;
  // One call adds a slot, assigns the model and starts warming it, then answers while it is still
  // loading.
  EXPECT_EQ(first.second, R"({"model_id":")" + id + R"(","slot_id":1,"state":"loading"})");
  // Committed: both events (the readiness watch may add its own at any point after the first).
  auto names = announced();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "residency-changed");
  // Looked for anywhere after the first event, since a further "residency-changed" from the
  // readiness watch may come in between.
  EXPECT_NE(std::find(names.begin(), names.end(), "status-changed"), names.end());
  ASSERT_TRUE(wait_state(*r, 1, SlotState::Running));

  auto again = call("prepare_default_local_model");
  EXPECT_EQ(again.second, R"({"model_id":")" + id + R"(","slot_id":1,"state":"running"})");
  // The second call found the running slot and returned it. A second slot would mean the model had
  // been loaded twice.
  EXPECT_EQ(r->snapshot().slots.size(), 1u);
  r->shutdown();
}

}  // namespace
}  // namespace tq
