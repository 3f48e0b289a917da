// The download registry: ids, the one-download-per-model rule, folding progress records,
// cancelling, pruning and listing; then the four commands driving real downloads.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "core/time.h"
#include "models/download_fixture.h"
#include "models/downloads.h"
#include "models/transfer.h"
#include "platform/shell_headless.h"
#include "shell/bin.h"
#include "support/shell_test_support.h"

namespace tq::agent_ops {
namespace {

using namespace std::chrono_literals;

// A download that runs until released (or cancelled) and then ends with `result`.
struct Held {
  // Must stay above `release`, whose initializer calls get_future() on it; members are built in
  // the order they are declared.
  std::promise<void> release_promise;
  // A shared future, so that each runner made from one Held gets its own copy and a single open()
  // ends them together.
  std::shared_future<void> release = release_promise.get_future().share();
  // The runner holds copies of the future and the result, not a pointer to this struct. If a Held
  // is destroyed unopened, its broken promise also makes the future ready; the runner never calls
  // get(), so it then returns `result` without throwing.
  DownloadRunner runner(Status result = {}) {
    return [release = release, result](const bootstrap::ProgressChannel&, const tasks::CancelToken& cancel) -> Status {
      // Waiting in 5 ms slices lets the runner notice a cancel within about that time. The release
      // is looked at first, so a runner that is both released and cancelled ends with `result`.
      while (release.wait_for(5ms) != std::future_status::ready) {
        if (cancel.cancelled()) return fail(std::string(bootstrap::kCancelled));
      }
      return result;
    };
  }
  // May be called once per Held: a second set_value() throws std::future_error.
  void open() { release_promise.set_value(); }
};

// Reads neither the progress channel nor the token, so it sends no records and a cancel cannot
// change its result.
DownloadRunner instant(Status result = {}) {
  return [result](const bootstrap::ProgressChannel&, const tasks::CancelToken&) { return result; };
}

// Polls until the record leaves "running" (or 20 s pass).
DownloadProgress settled(const Downloads& d, const std::string& id) {
  // The limit turns a stuck task into a failed assertion in the caller instead of a test run that
  // hangs.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto p = d.get(id);
    // On timeout the record comes back still "running", and an unknown id gives a default-built
    // record, so callers have to check the status they get.
    if (!p || p->status != "running" || std::chrono::steady_clock::now() > deadline) return p.value_or(DownloadProgress{});
    std::this_thread::sleep_for(5ms);
  }
}

// The parse result is dereferenced unchecked, so the text must be valid JSON.
json::Value ev(const std::string& text) { return *json::parse(text); }

// The held runner keeps "m" busy while the other starts are tried, so the refusal does not depend
// on timing.
TEST(Registry, OneRunningDownloadPerModel) {
  auto d = std::make_shared<Downloads>();
  Held held;
  auto first = d->start("m", held.runner());
  ASSERT_TRUE(first) << first.error();
  // An id is "dl-", a number, and a counter that begins at 0 for a new registry.
  EXPECT_TRUE(std::regex_match(*first, std::regex("dl-[0-9]+-0"))) << *first;
  auto second = d->start("m", instant());
  ASSERT_FALSE(second);
  // The refusal carries the id of the running download, which lets a caller go on to follow or
  // cancel that one.
  EXPECT_EQ(second.error(), "download already in progress for m: " + *first);
  auto other = d->start("other", instant());
  ASSERT_TRUE(other);
  // This is the third call to start() but gets number 1: the refused one used up no number.
  EXPECT_TRUE(other->ends_with("-1"));

  auto p = d->get(*first);
  ASSERT_TRUE(p);
  // Only the text before "started_at" is compared, because the time differs from run to run.
  // Comparing text rather than parsed values also fixes the order of the first keys.
  EXPECT_EQ(json::write(to_ordered(*p)).substr(0, json::write(to_ordered(*p)).find("\"started_at\"")),
            R"({"id":")" + *first + R"(","model_id":"m","status":"running",)");
  EXPECT_TRUE(std::regex_match(p->started_at, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
  held.open();
  EXPECT_EQ(settled(*d, *first).status, "done");
  // The same model was refused above; what changed is that its first record is no longer
  // "running".
  EXPECT_TRUE(d->start("m", instant())) << "a finished download frees its model";
}

// The held runner sends nothing itself, so what each record holds comes only from the apply()
// calls here. Each part uses its own model and therefore its own record.
TEST(Registry, FoldsProgressRecords) {
  auto d = std::make_shared<Downloads>();
  Held held;
  auto start = [&](const std::string& model) { return *d->start(model, held.runner()); };

  const std::string planned = start("planned");
  // "downloaded" is a file's running total, not an increment. File a goes 50, then 100, and b
  // stands at 10, so the sum is 100 + 10 = 110, not 160.
  for (auto e : {R"({"type":"Plan","files":3,"total":300})", R"({"type":"File","name":"a","downloaded":50,"total":100})",
                 R"({"type":"File","name":"a","downloaded":100,"total":100})", R"({"type":"File","name":"b","downloaded":10,"total":100})"}) {
    d->apply(planned, ev(e));
  }
  auto p = *d->get(planned);
  EXPECT_EQ(p.planned_files, 3u);
  // The planned total wins over the files seen so far, whose own totals add up to only 200.
  EXPECT_EQ(p.total_bytes, 300u);
  EXPECT_EQ(p.downloaded_bytes, 110u);
  EXPECT_EQ(json::write(to_ordered(p)["files"]), R"({"a":{"downloaded":100,"total":100},"b":{"downloaded":10,"total":100}})");

  const std::string unplanned = start("unplanned");
  d->apply(unplanned, ev(R"({"type":"File","name":"a","downloaded":10,"total":100})"));
  // With no Plan, the total is the sum of the totals of the files seen, here just 100.
  EXPECT_EQ(d->get(unplanned)->total_bytes, 100u);
  d->apply(unplanned, ev(R"({"type":"File","name":"b","downloaded":5,"total":null})"));
  // One file of unknown size makes the whole total unknown; a sum of only the known sizes would be
  // too small.
  EXPECT_EQ(d->get(unplanned)->total_bytes, std::nullopt);

  const std::string resumed = start("resumed");
  d->apply(resumed, ev(R"({"type":"Resume","name":"a","bytes":40,"total":100})"));
  // The 60 already includes the 40 resumed bytes, so downloaded_bytes is 60 and not 100, while
  // resumed_bytes stays at 40.
  d->apply(resumed, ev(R"({"type":"File","name":"a","downloaded":60,"total":100})"));
  p = *d->get(resumed);
  EXPECT_EQ(p.resumed_bytes, 40u);
  EXPECT_EQ(p.downloaded_bytes, 60u);
  EXPECT_TRUE(p.resumable);

  const std::string chatty = start("chatty");
  // Messages "0" to "24" go in and the newest 20 are kept, so the first five drop off and "5"
  // becomes the front.
  for (int i = 0; i < 25; ++i) d->apply(chatty, json::Value{{"type", "Log"}, {"message", std::to_string(i)}});
  p = *d->get(chatty);
  ASSERT_EQ(p.logs.size(), 20u);
  EXPECT_EQ(p.logs.front(), "5");
  EXPECT_EQ(p.logs.back(), "24");

  // Malformed records change nothing.
  const auto before = json::write(to_ordered(*d->get(chatty)));
  // In turn: not an object, no type, an unknown type, a File without a name, a Resume whose name
  // is a number, and a Log whose message is a number.
  for (auto e : {R"([1])", R"({"message":"x"})", R"({"type":"Nope"})", R"({"type":"File","downloaded":5})",
                 R"({"type":"Resume","name":7,"bytes":5})", R"({"type":"Log","message":3})"}) {
    d->apply(chatty, ev(e));
  }
  // A record for an unknown id has to be dropped without disturbing the records that do exist.
  d->apply("dl-unknown", ev(R"({"type":"Done","dest":"/x"})"));
  EXPECT_EQ(json::write(to_ordered(*d->get(chatty))), before);
  held.open();
}

// A download can end through an "Error" or "Done" record or through the Status its task returns.
// This test sets the two against each other, then ends downloads by the task alone.
TEST(Registry, EndsByRecordOrByTheTaskResult) {
  auto d = std::make_shared<Downloads>();
  Held held;
  // The task's own error differs from the record's, so the text kept shows which of the two won.
  const std::string id = *d->start("m", held.runner(fail("second")));
  d->apply(id, ev(R"({"type":"Error","message":"first"})"));
  held.open();
  auto p = settled(*d, id);
  std::this_thread::sleep_for(50ms);  // the task's own end comes after the record
  p = *d->get(id);
  EXPECT_EQ(p.status, "error");
  // The task has returned "second" by now, but a record that already ended in an error keeps its
  // first message.
  EXPECT_EQ(p.error, "first");
  EXPECT_TRUE(p.resumable);

  // A "Done" after the "Error" still switches; only "cancelled" freezes a record.
  d->apply(id, ev(R"({"type":"Done","dest":"/models/m"})"));
  p = *d->get(id);
  EXPECT_EQ(p.status, "done");
  EXPECT_EQ(p.dest, "/models/m");
  // "Done" also takes back the resumable flag that the error had set.
  EXPECT_FALSE(p.resumable);

  auto failed = *d->start("failing", instant(fail("session request failed: boom")));
  p = settled(*d, failed);
  EXPECT_EQ(p.status, "error");
  EXPECT_EQ(p.error, "session request failed: boom");

  // An exception leaving the runner must end up in the record, with "internal error: " before its
  // text, and not escape from the task.
  auto thrown = *d->start("throwing", [](const bootstrap::ProgressChannel&, const tasks::CancelToken&) -> Status {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(settled(*d, thrown).error, "internal error: boom");
}

// Cancelling changes the record right away, while the task may need longer to stop. The test
// stretches that gap and starts the same model again inside it.
TEST(Registry, CancelFreezesTheRecordAndFreesTheModelOnceItsTaskHasEnded) {
  auto d = std::make_shared<Downloads>();
  // The first task ignores cancellation for a while, as one inside a file write would.
  std::atomic<bool> first_running{false};
  // Zero means "not reached yet". They are atomic because the tasks write them while the test
  // thread reads.
  std::atomic<std::int64_t> first_ended{0}, second_began{0};
  const auto now_ns = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
  const std::string first = *d->start("m", [&](const bootstrap::ProgressChannel&, const tasks::CancelToken& cancel) -> Status {
    // The test waits for this flag before cancelling, so the cancel lands while the body is
    // running; otherwise first_ended might never be set.
    first_running = true;
    while (!cancel.cancelled()) std::this_thread::sleep_for(2ms);
    // Keeps the task alive after its record says "cancelled", which gives a second task the chance
    // to overlap if nothing held it back.
    std::this_thread::sleep_for(200ms);
    first_ended = now_ns();
    return fail(std::string(bootstrap::kCancelled));
  });
  while (!first_running) std::this_thread::sleep_for(2ms);

  auto cancelled = d->cancel(first);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_TRUE(cancelled->resumable);
  d->apply(first, ev(R"({"type":"File","name":"a","downloaded":5,"total":10})"));
  // Progress that arrives after the cancel is dropped, so the record stays as the cancel left it.
  EXPECT_TRUE(d->get(first)->files.empty());
  EXPECT_EQ(d->cancel(first).error(), "download " + first + " is not running (status: cancelled)");
  EXPECT_EQ(d->cancel("dl-0-99").error(), "unknown download id: dl-0-99");

  // A new download of the model is accepted at once but runs only after the first has ended.
  auto second = d->start("m", [&](const bootstrap::ProgressChannel&, const tasks::CancelToken&) -> Status {
    second_began = now_ns();
    return {};
  });
  ASSERT_TRUE(second) << second.error();
  // The second task runs only after the first has ended, so once it settles neither task still
  // uses this test's local variables.
  EXPECT_EQ(settled(*d, *second).status, "done");
  // Without this check the next comparison would also pass if the first task had never ended,
  // since any clock value is at least 0.
  ASSERT_NE(first_ended.load(), 0);
  EXPECT_GE(second_began.load(), first_ended.load());
  // The first task did return an error, kCancelled, yet its record must not turn into "error".
  EXPECT_EQ(d->get(first)->status, "cancelled");
}

// A fixed clock, moved by hand, gives each start a known second, so neither pruning nor list order
// depends on how fast the test runs.
TEST(Registry, KeepsSixteenFinishedRecordsAndListsNewestFirst) {
  auto clock = std::make_shared<time::FixedClock>(time::from_unix_seconds(1767323045));
  time::ScopedClock scoped(clock);
  auto d = std::make_shared<Downloads>();
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    clock->set(time::from_unix_seconds(1767323045 + i));
    ids.push_back(*d->start("m" + std::to_string(i), instant()));
    // Each download finishes before the next one starts, so the records age in the order of `ids`.
    settled(*d, ids.back());
  }
  // Later than the last start in the loop (1767323060), so the two downloads below are the newest,
  // and they share one second.
  clock->set(time::from_unix_seconds(1767324000));
  Held held;
  const std::string running = *d->start("running", held.runner());
  // Sixteen finished plus one running: the running record does not count towards the limit.
  EXPECT_EQ(d->list().size(), 17u);
  const std::string next = *d->start("next", instant());
  settled(*d, next);
  auto listed = d->list();
  // "next" is the seventeenth to finish, so one finished record goes, leaving 16 finished and 1
  // running.
  ASSERT_EQ(listed.size(), 17u);
  EXPECT_FALSE(d->get(ids[0])) << "the oldest finished record went first";
  EXPECT_TRUE(d->get(ids[1]));
  EXPECT_TRUE(d->get(running));
  // Same second: descending id order; otherwise newest first.
  EXPECT_EQ(listed[0].id, std::max(running, next));
  // std::max and std::min compare the ids as text, so the test need not know which of the two
  // comes first.
  EXPECT_EQ(listed[1].id, std::min(running, next));
  EXPECT_EQ(listed[2].id, ids[15]);
  EXPECT_EQ(listed.back().id, ids[1]);
  held.open();
}

// ---------------------------------------------------------------------------------------------
// The commands, over real downloads from the file host.

class DownloadCommands : public tq::testing::FileHostTest {
 protected:
  // The base SetUp comes first because dir_, env_ and harness_ are used right after it.
  void SetUp() override {
    FileHostTest::SetUp();
    // The test program stands where the application would, so the catalogue fetcher linked
    // beside it is found; no build tree supplies the command-line tool.
    bin::set_layout(bin::Layout{std::filesystem::read_symlink("/proc/self/exe"), dir_.path() / "no-build-tree"});
    // Both lead to folders under the test's own directory, so tools and settings of the user
    // running the tests are not picked up.
    env_.set("HOME", (dir_.path() / "home").string()).set("PATH", (dir_.path() / "empty-path").string());
    env_.unset("TARNQUIVER_BIN").unset("TARNQUIVER_MLX_VLM_SERVER").unset("TARNQUIVER_API_KEY");
    // The app and the fixture share one registry, so the commands act on a fresh one for each
    // test.
    harness_.app->manage<Downloads>(downloads_);
    static_cast<shell::HeadlessBackend&>(harness_.app->backend())
        .add_event_listener([this](const std::string& event, const std::string& payload) {
          // Events arrive from a download's task, not from the test thread, so events_ is touched
          // only under the lock.
          std::lock_guard lock(events_mutex_);
          events_.emplace_back(event, payload);
        });
  }
  void TearDown() override {
    // The layout is process-wide; left set, it would point later tests at this test's directory.
    bin::set_layout(std::nullopt);
    FileHostTest::TearDown();
  }

  // Returns the success flag and the parsed reply. Error replies are JSON too, so a failure text
  // can be compared like any value; a reply that does not parse fails the test and yields null.
  std::pair<bool, json::Value> call(const std::string& name, json::Value args = json::Value::object()) {
    auto [ok, text] = harness_.reply(harness_.call(name, std::move(args)));
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return {ok, value.value_or(nullptr)};
  }
  json::Value status(const std::string& id) { return call("snapshot_download_status", {{"downloadId", id}}).second; }
  // Polls the status command until `done` accepts the reply. After 30 s it returns the last reply
  // anyway, so the caller's own checks must tell success from timeout.
  json::Value until(const std::string& id, const std::function<bool(const json::Value&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      json::Value s = status(id);
      if (done(s) || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(10ms);
    }
  }
  json::Value settled(const std::string& id) {
    return until(id, [](const json::Value& s) { return s["status"] != "running"; });
  }
  std::string start(const std::string& model) {
    auto [ok, id] = call("start_snapshot_download", {{"modelId", model}});
    EXPECT_TRUE(ok) << id;
    // A refusal is also a string, so only the EXPECT above tells it apart from an id.
    return id.is_string() ? id.get<std::string>() : "";
  }

  std::shared_ptr<Downloads> downloads_ = std::make_shared<Downloads>();
  tq::testing::Harness harness_{&dispatcher::global()};
  std::mutex events_mutex_;  // guards events_
  std::vector<std::pair<std::string, std::string>> events_;
};

json::Value model_with(json::Value files) {
  return json::Value::array({{{"id", "tiny"}, {"files", std::move(files)}}});
}

TEST_F(DownloadCommands, DownloadsAModelAndTellsTheViews) {
  host(model_with(json::Value::array({{{"name", "config.json"}, {"content", "{}"}}, {{"name", "weights.bin"}, {"size", 300000}}})));
  use_host_catalog();
  const std::string id = start("tiny");
  json::Value s = settled(id);
  EXPECT_EQ(s["status"], "done") << s;
  EXPECT_EQ(s["model_id"], "tiny");
  EXPECT_EQ(s["planned_files"], 2);
  // Two bytes of "{}" plus 300000 for the weights.
  EXPECT_EQ(s["total_bytes"], 300002);
  EXPECT_EQ(s["downloaded_bytes"], 300002);
  EXPECT_EQ(s["dest"], (models_dir_ / "tiny").string());
  EXPECT_TRUE(s["error"].is_null());
  EXPECT_FALSE(s["resumable"]);
  EXPECT_EQ(s["logs"][0], "requesting signed session for tiny");
  std::vector<std::string> keys;
  // Asked for again and parsed as json::Ordered, since the order of the reply's keys is what is
  // being checked.
  const auto ordered = json::Ordered::parse(harness_.reply(harness_.call("snapshot_download_status", json::Value{{"downloadId", id}})).second);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "model_id", "status", "started_at", "planned_files", "files",
                                            "downloaded_bytes", "resumed_bytes", "total_bytes", "dest", "error",
                                            "resumable", "logs"}));

  auto [listed_ok, listed] = call("list_snapshot_downloads");
  ASSERT_TRUE(listed_ok);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);

  // "bootstrap-changed" follows the download, from inside its task.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    {
      // The lock ends with this inner block, so the listener can add events while the test thread
      // sleeps.
      std::lock_guard lock(events_mutex_);
      for (const auto& [event, payload] : events_) heard |= event == "bootstrap-changed";
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(heard);
}

TEST_F(DownloadCommands, CancelDuringTransferThenDownloadAgain) {
  host(model_with(json::Value::array({{{"name", "config.json"}, {"content", "{}"}},
                                      {{"name", "weights.bin"}, {"size", 400000}, {"fault", "stall"}, {"after", 100000}, {"fault_times", 1}}})));
  use_host_catalog();
  const std::string first = start("tiny");
  // Waits for exactly 100000 bytes, the point of the stall, so the cancel comes in mid-file. The
  // entry is missing until the file's transfer begins, hence contains() before the lookup.
  until(first, [](const json::Value& s) {
    return s["files"].contains("weights.bin") && s["files"]["weights.bin"]["downloaded"] == 100000;
  });
  auto [ok, cancelled] = call("cancel_snapshot_download", {{"downloadId", first}});
  ASSERT_TRUE(ok) << cancelled;
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_TRUE(cancelled["resumable"]);

  // Started right away; it goes on from the partial file once the cancelled task is gone.
  const std::string second = start("tiny");
  ASSERT_NE(second, first);
  json::Value s = settled(second);
  EXPECT_EQ(s["status"], "done") << s;
  // The second download takes over the 100000 bytes left by the first and fetches the other
  // 300000. Comparing the whole file then shows that the two parts join correctly.
  EXPECT_EQ(s["resumed_bytes"], 100000);
  EXPECT_EQ(tq::testing::read_file(models_dir_ / "tiny/weights.bin"), pattern(400000));
  EXPECT_EQ(status(first)["status"], "cancelled");

  auto [again_ok, again] = call("cancel_snapshot_download", {{"downloadId", first}});
  EXPECT_FALSE(again_ok);
  EXPECT_EQ(again, "download " + first + " is not running (status: cancelled)");
}

// Failures inside a download show up in its record, while bad arguments and unknown ids make the
// command itself fail.
TEST_F(DownloadCommands, FailuresAndUnknownIds) {
  host(model_with(json::Value::array({{{"name", "weights.bin"}, {"size", 1000}, {"fault", "flip"}}})));
  use_host_catalog();
  json::Value corrupted = settled(start("tiny"));
  EXPECT_EQ(corrupted["status"], "error");
  EXPECT_EQ(corrupted["error"], "sha256 mismatch for weights.bin");
  EXPECT_TRUE(corrupted["resumable"]);

  // start_snapshot_download still hands out an id here; the unknown model is only found by the
  // task, so the error must be read from the status.
  json::Value unknown = settled(start("no-such-model"));
  EXPECT_EQ(unknown["status"], "error");
  EXPECT_EQ(unknown["error"], "unknown snapshot model id: no-such-model");

  auto [status_ok, missing] = call("snapshot_download_status", {{"downloadId", "dl-1-1"}});
  EXPECT_FALSE(status_ok);
  EXPECT_EQ(missing, "unknown download id: dl-1-1");
  auto [cancel_ok, gone] = call("cancel_snapshot_download", {{"downloadId", "dl-1-1"}});
  EXPECT_FALSE(cancel_ok);
  EXPECT_EQ(gone, "unknown download id: dl-1-1");
  // A number where a string is wanted is refused by the command; only the failure is checked, not
  // its wording.
  auto [bad_ok, bad] = call("start_snapshot_download", {{"modelId", 7}});
  EXPECT_FALSE(bad_ok);
}

TEST(DownloadCommandTable, EveryCommandIsRegistered) {
  auto& registry = dispatcher::global();
  for (const char* name : {"start_snapshot_download", "snapshot_download_status", "list_snapshot_downloads",
                           "cancel_snapshot_download"}) {
    EXPECT_TRUE(registry.has(name)) << name;
  }
  // Reports each registration problem as its own failure, so one run shows them all.
  for (const auto& error : registry.errors()) ADD_FAILURE() << error;
}

}  // namespace
}  // namespace tq::agent_ops
