/*
 * Follows remote training runs from start to end, by direct calls and through the server's HTTP
 * routes, against the test service of the fixture. A started run leaves a receipt on disk, and
 * each poll reads its addresses and event cursor from there, asks the service for events and then
 * for the status, and saves the cursor back. Once the status is terminal, the poll also writes the
 * result and records the run in the runs index. The tests steer the service with `control` and
 * read its request log through `state`, so a fault has to be set before the call that should meet
 * it.
 */
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "server/api_server.h"
#include "support/wait_until.h"
#include "training_fixture.h"
#include "training_runs/run_poll.h"
#include "training_runs/run_start.h"

namespace {

namespace fs = std::filesystem;
namespace rt = tq::remote_training;
using tq::json::Value;

class Polling : public tq::testing::TrainingService {
 protected:
  // Writes a new plan and starts it, which leaves the receipt that `run_manifest_path` names.
  // Later calls take only that path, so a test can change the run's saved state by editing the
  // file.
  rt::RemoteTrainingRun started() {
    auto plan = write_plan();
    rt::StartRequest request{plan.plan_path, true, true, true};
    auto run = rt::start_remote_classification_training(request, {}, nullptr);
    EXPECT_TRUE(run) << run.error();
    return *run;
  }
  // Parses the receipt anew at each call, so it shows what the last pass saved and not the value
  // in the caller's `run`.
  std::int64_t cursor(const rt::RemoteTrainingRun& run) {
    return tq::json::parse(tq::testing::read_file(run.run_manifest_path)).value()["next_after"].get<std::int64_t>();
  }
  // The `after` values the service was asked for, in order.
  std::vector<std::string> afters() {
    std::vector<std::string> out;
    // The loop walks a reference into this value, so it needs a name: before C++23 a temporary
    // inside the range expression is gone before the first step.
    const Value all = state();
    for (const auto& request : all["requests"]) {
      // The suffix leaves out status calls and cancel posts. Query values are text, so the first
      // cursor shows up as "-1".
      if (request["path"].get<std::string>().ends_with("/events")) out.push_back(request["query"]["after"]);
    }
    return out;
  }
};

// The first pass asks for events after -1, gets two and saves cursor 1. The second asks after 1,
// gets step 2 first and ends at cursor 3, so no event is delivered twice or skipped.
TEST_F(Polling, ARunIsWatchedToItsEnd) {
  const auto run = started();
  auto first = rt::remote_training_poll(run.run_manifest_path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["schema_version"], "tarnquiver.remote_training.poll.v1");
  EXPECT_EQ((*first)["run_id"], run.run_id);
  EXPECT_EQ((*first)["status"]["workflow_status"], "running");
  // Lineage stays null while the run is going and becomes an object on a terminal pass.
  EXPECT_EQ((*first)["lineage"], nullptr);
  ASSERT_EQ((*first)["events"].size(), 2u);
  EXPECT_EQ((*first)["events"][1]["step"], 1);
  EXPECT_TRUE((*first)["events"][1]["loss"].is_number());
  // Pins the exact number of members, so adding one to the poll's answer means changing this line
  // too.
  EXPECT_EQ(first->size(), 6u);
  const fs::path result = fs::path(run.run_manifest_path).parent_path() / "result.json";
  EXPECT_FALSE(fs::exists(result));

  auto second = rt::remote_training_poll(run.run_manifest_path);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["status"]["workflow_status"], "completed");
  EXPECT_EQ((*second)["events"][0]["step"], 2);
  EXPECT_EQ(tq::json::parse(tq::testing::read_file(result)).value(), (*second)["status"]["result"]);
  ASSERT_TRUE((*second)["lineage"].is_object());
  EXPECT_EQ((*second)["lineage"]["appended"], true) << (*second)["lineage"];
  EXPECT_EQ(afters(), (std::vector<std::string>{"-1", "1"}));
  EXPECT_EQ(cursor(run), 3);

  // A later terminal pass writes the result again and records the same run without a second
  // entry.
  tq::testing::write_file(result, "{\"stale\":true}", 0600);
  // The stale text shows that this pass writes the file: with the second pass's result left in
  // place, the comparison below would hold even if nothing were written.
  auto third = rt::remote_training_poll(run.run_manifest_path);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ((*third)["status"]["workflow_status"], "completed");
  EXPECT_EQ((*third)["lineage"]["appended"], false) << (*third)["lineage"];
  EXPECT_EQ(tq::json::parse(tq::testing::read_file(result)).value(), (*third)["status"]["result"]);
  const std::string index_path = (*third)["lineage"]["runs_index_path"];
  const Value index = tq::json::parse(tq::testing::read_file(index_path)).value();
  EXPECT_EQ(index["runs"].size(), 1u);
}

// A runs index that cannot be read when the run ends costs that pass its recording, not the
// run's place in the lineage: the next terminal pass records it.
TEST_F(Polling, AnUnreadableIndexAtTheEndIsMendedByTheNextPass) {
  const auto run = started();
  // Three steps up from `<root>/remote-training/<plan>/run.json` give the artifact root, where the
  // runs index lies.
  const fs::path root = fs::path(run.run_manifest_path).parent_path().parent_path().parent_path();
  const fs::path index = root / "runs-index.json";
  tq::testing::write_file(index, "{\"runs\": [", 0600);  // caught half-written
  // This pass still finds the run going and has no use for the index; the next one is terminal and
  // meets the broken file.
  ASSERT_TRUE(rt::remote_training_poll(run.run_manifest_path));
  auto ended = rt::remote_training_poll(run.run_manifest_path);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ((*ended)["status"]["workflow_status"], "completed");
  // The failure is reported inside `lineage`, and the poll itself still succeeds with the final
  // status.
  EXPECT_TRUE((*ended)["lineage"].contains("error")) << (*ended)["lineage"];

  // With the file gone, the next pass starts a new index that holds this run alone.
  fs::remove(index);
  auto again = rt::remote_training_poll(run.run_manifest_path);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["lineage"]["appended"], true) << (*again)["lineage"];
  const Value written = tq::json::parse(tq::testing::read_file(index)).value();
  ASSERT_EQ(written["runs"].size(), 1u);
  EXPECT_EQ(written["runs"][0]["run_id"], run.run_id);
}

TEST_F(Polling, TheCursorMovesOnAnIntegerRightAfterTheEventsCall) {
  const auto run = started();
  struct Case {
    const char* name;
    Value events;
    std::int64_t want;
  };
  // The cases share one receipt, so their order matters. "zero" moves the cursor from -1 to 0, the
  // next four must leave it at 0, and "negative" comes last because it moves it to -7.
  // 9223372036854775808 is 2^63, one more than std::int64_t can hold.
  const Case cases[] = {
      {"zero", {{"events", Value::array()}, {"next_after", 0}}, 0},
      {"absent", {{"events", Value::array()}}, 0},
      {"fraction", {{"next_after", 2.5}}, 0},
      {"text", {{"next_after", "4"}}, 0},
      {"above i64", tq::json::parse(R"({"next_after": 9223372036854775808})").value(), 0},
      {"negative", {{"next_after", -7}}, -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("faults", {{"events", {{"status", 200}, {"json", c.events}}}});
    const auto before = fs::last_write_time(run.run_manifest_path);
    auto polled = rt::remote_training_poll(run.run_manifest_path);
    ASSERT_TRUE(polled) << polled.error();
    EXPECT_EQ(cursor(run), c.want);
    // A reply without an integer cursor must not cause the receipt to be rewritten, which the
    // modification time shows. `contains` goes first so that the missing key of "absent" is not
    // looked up.
    if (!c.events.contains("next_after") || !c.events["next_after"].is_number_integer()) {
      EXPECT_EQ(fs::last_write_time(run.run_manifest_path), before);
    }
    // Holds even for the replies that have no `events` member.
    EXPECT_TRUE((*polled)["events"].is_array());
  }

  // The cursor is saved right after the events call: a status call that then fails does not
  // make the next pass ask for the same events again.
  control("faults", {{"events", {{"status", 200}, {"json", {{"events", {1}}, {"next_after", 40}}}}},
                     {"status", {{"status", 503}, {"json", {{"error", {{"message", "Status is down."}}}}}}}});
  EXPECT_EQ(rt::remote_training_poll(run.run_manifest_path).error(), "Status is down.");
  EXPECT_EQ(cursor(run), 40);
  control("faults", Value::object());
  ASSERT_TRUE(rt::remote_training_poll(run.run_manifest_path));
  EXPECT_EQ(afters().back(), "40");
}

TEST_F(Polling, CancelUsesTheActionsAddressOfTheStatus) {
  const auto run = started();
  Value receipt = tq::json::parse(tq::testing::read_file(run.run_manifest_path)).value();
  // The trailing slashes must be dropped before `/actions` is added: `.../runs/<id>//` has to give
  // `.../runs/<id>/actions`, as checked below.
  receipt["status_url"] = run.status_url + "//";
  tq::testing::write_file(run.run_manifest_path, tq::json::write(receipt), 0600);

  auto cancelled = rt::cancel_remote_training(run.run_manifest_path);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ((*cancelled)["workflow_status"], "cancelled");
  Value last = state()["requests"].back();
  EXPECT_EQ(last["method"], "POST");
  EXPECT_EQ(last["path"], "/api/train/v1/runs/" + run.run_id + "/actions");
  EXPECT_EQ(last["body"], (Value{{"action", "cancel"}}));
  EXPECT_EQ(last["headers"]["x-tarnquiver-train-run-token"], run.run_token);

  // `receipt` was read before the cancel, so this puts back the whole file as it was then, with
  // the address that the start wrote.
  receipt["status_url"] = run.status_url;
  tq::testing::write_file(run.run_manifest_path, tq::json::write(receipt), 0600);
  auto polled = rt::remote_training_poll(run.run_manifest_path);
  ASSERT_TRUE(polled) << polled.error();
  // A cancelled run counts as ended too, so its first poll already records it in the lineage.
  EXPECT_EQ((*polled)["status"]["workflow_status"], "cancelled");
  EXPECT_EQ((*polled)["lineage"]["appended"], true) << (*polled)["lineage"];

  // The run token in the receipt does not replace the account's key: without the key, cancel is
  // refused.
  env_.unset("TARNQUIVER_API_KEY");
  EXPECT_EQ(rt::cancel_remote_training(run.run_manifest_path).error(),
            "Sign in to Tarnquiver before starting private remote training.");
}


// An outside agent follows and stops a run over HTTP, naming it by its receipt's encoded path.
TEST_F(Polling, TheRoutesPollAndCancelByTheEncodedReceipt) {
  const auto run = started();
  tq::testing::ApiServer server;
  ASSERT_TRUE(server.db()->save_training_thread("t1", "T", (root_ / "workload").string(), "{}", "{}", "active"));
  const std::string encoded = tq::crypto::base64url_encode(run.run_manifest_path);
  const auto call = [&](const std::string& name, const std::string& action) {
    return server.post("/v1/training/runs/" + name + "/" + action, Value::object());
  };

  // The name is accepted with `=` padding as well as in the encoder's own form, used for the
  // cancel below.
  auto polled = call(encoded + "=", "poll");
  ASSERT_EQ(polled.status, 200) << polled.body;
  const Value answer = tq::json::parse(polled.body).value();
  EXPECT_EQ(answer["run_id"], run.run_id);
  EXPECT_EQ(answer["status"]["workflow_status"], "running");
  // Searching the raw body finds the token at whatever depth it might appear.
  EXPECT_EQ(polled.body.find(run.run_token), std::string::npos);
  EXPECT_EQ(cursor(run), 1);

  auto cancelled = call(encoded, "cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(tq::json::parse(cancelled.body).value()["workflow_status"], "cancelled");

  // Names that lead to no usable path get 400: one has a dot, which is outside the base64url
  // alphabet, the other encodes a path outside the workload. A receipt inside the workload with
  // unusable content gets 502.
  EXPECT_EQ(call("not.base64", "poll").status, 400);
  EXPECT_EQ(call(tq::crypto::base64url_encode("/nowhere/run.json"), "cancel").status, 400);
  const auto broken = tq::testing::write_file(root_ / "workload" / "broken" / "run.json", "{}", 0600);
  const auto invalid = call(tq::crypto::base64url_encode(broken.string()), "cancel");
  EXPECT_EQ(invalid.status, 502) << invalid.body;
}

// A cancel stops the spending: it never waits behind polls of the run, even when every poll's
// place is held by a service that does not answer its status call.
TEST_F(Polling, ACancelNeverWaitsBehindHeldPolls) {
  const auto run = started();
  tq::testing::ApiServer server;
  ASSERT_TRUE(server.db()->save_training_thread("t1", "T", (root_ / "workload").string(), "{}", "{}", "active"));
  const std::string encoded = tq::crypto::base64url_encode(run.run_manifest_path);
  control("faults", {{"status", {{"hold", true}}}});
  // Declared after `server` and `encoded`, which the tasks capture by reference. The vector is
  // destroyed first, and a std::async future waits for its task, so the tasks cannot outlive what
  // they use.
  std::vector<std::future<tq::http_client::Response>> polls;
  // The count has to stay above the number of poll places, or the cancel would be tested with a
  // place still free.
  for (int i = 0; i < 12; ++i) {
    // std::launch::async starts each poll on its own thread; the default policy may put the call
    // off until `get`.
    polls.push_back(std::async(std::launch::async, [&] {
      return server.post("/v1/training/runs/" + encoded + "/poll", Value::object());
    }));
  }
  // One poll is held in the service's status call; the polls of the same run wait behind it (on
  // its receipt), holding every poll's place, and the rest wait for one.
  ASSERT_TRUE(tq::testing::wait_until(
      [&] {
        const Value all = state();
        for (const auto& request : all["requests"]) {
          // `status_url` is a full address and the log keeps only the path, hence the comparison
          // by suffix.
          if (request["method"] == "GET" && run.status_url.ends_with(request["path"].get<std::string>())) return true;
        }
        return false;
      },
      std::chrono::seconds(30)));
  // Polls that wait inside the server leave no trace in the service's log, so a pause gives them
  // time to queue up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto asked = std::chrono::steady_clock::now();
  auto cancelled = server.post("/v1/training/runs/" + encoded + "/cancel", Value::object());
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_LT(took, std::chrono::seconds(2));
  // Clear the fault before the release, so that the waiting polls are not held in turn when they
  // reach their status calls.
  control("faults", Value::object());
  control("release", Value::object());
  // The polls that waited for a place were served, none refused as busy.
  for (auto& poll : polls) EXPECT_EQ(poll.get().status, 200);
}

}  // namespace
