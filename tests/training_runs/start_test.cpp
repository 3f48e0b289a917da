#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/files.h"
#include "core/process/process.h"
#include "store/db.h"
#include "training_fixture.h"
#include "training_runs/run_poll.h"
#include "training_runs/run_start.h"

namespace {

namespace fs = std::filesystem;
namespace rt = tq::remote_training;
using tq::json::Value;

struct Phase {
  std::string phase;
  std::uint64_t current, total;
  std::string message;
  bool operator==(const Phase&) const = default;
};

class RemoteStart : public tq::testing::TrainingService {
 protected:
  tq::Result<rt::RemoteTrainingRun> start(const rt::RemoteTrainingPlan& plan, rt::StartLimits limits = {},
                                          bool deploy = true) {
    rt::StartRequest request{plan.plan_path, true, true, deploy};
    return rt::start_remote_classification_training(
        request,
        [this](std::string_view phase, std::uint64_t current, std::uint64_t total, std::string_view message) {
          phases_.push_back({std::string(phase), current, total, std::string(message)});
        },
        nullptr, limits);
  }
  fs::path receipt(const rt::RemoteTrainingPlan& plan) { return fs::path(plan.plan_path).parent_path() / "run.json"; }
  Value deletions() { return state()["deletions"]; }

  std::vector<Phase> phases_;
};

TEST_F(RemoteStart, UploadsEverySplitThenCreatesTheRun) {
  auto plan = write_plan([](rt::RemoteTrainingPlan& p) { p.frontier_model = "frontier/x"; });
  // A member of the upload reference that the creation request has no place for stays out of it.
  control("config", {{"upload", {{"kept_by_service", "x"}}}});
  auto run = start(plan, {}, false);
  ASSERT_TRUE(run) << run.error();

  const std::vector<Phase> want{
      {"preparing", 0, 3, "Re-verifying the exact approved artifacts on this Mac."},
      {"uploading", 0, 3, "Uploading the approved train split."},
      {"uploading", 1, 3, "Uploaded the approved train split."},
      {"uploading", 1, 3, "Uploading the approved validation split."},
      {"uploading", 2, 3, "Uploaded the approved validation split."},
      {"uploading", 2, 3, "Uploading the approved heldout split."},
      {"uploading", 3, 3, "Uploaded the approved heldout split."},
      {"queued", 1, 1, "The durable remote training workflow is queued."},
  };
  EXPECT_EQ(phases_, want);

  Value s = state();
  // Each split arrived byte for byte, with its required header and no credentials.
  for (const auto& artifact : plan.artifacts) {
    const Value& upload = s["uploads"][fmt::format("uploads/{}-{}", &artifact - plan.artifacts.data() + 1,
                                                    artifact.file_name)];
    EXPECT_EQ(upload["received_sha256"], artifact.sha256);
    EXPECT_EQ(upload["headers"]["content-length"], std::to_string(artifact.size_bytes));
    EXPECT_FALSE(upload["headers"].contains("authorization"));
    EXPECT_FALSE(upload["headers"].contains("x-tarnquiver-train-run-token"));
    EXPECT_EQ(upload["headers"]["user-agent"], "Tarnquiver-Desktop/0.3.44");
    EXPECT_FALSE(upload["headers"].contains("accept")) << upload["headers"];
  }
  const Value& requests = s["requests"];
  EXPECT_EQ(requests[1]["body"], (Value{{"artifact_role", "train"},
                                        {"content_type", "application/x-ndjson"},
                                        {"file_name", "train.jsonl"},
                                        {"schema_version", "tarnquiver-train-v1"},
                                        {"sha256", plan.artifacts[0].sha256},
                                        {"size_bytes", plan.artifacts[0].size_bytes}}));
  EXPECT_EQ(requests[1]["headers"]["authorization"], "Bearer test-key");
  EXPECT_EQ(requests[1]["headers"]["accept"], "application/json");

  Value created = s["runs"]["run-1"]["request"];
  const Value consent = created["consent"];
  EXPECT_TRUE(consent["approved_at"].is_string());
  EXPECT_TRUE(created["request_id"].is_string());
  created.erase("request_id");
  created["consent"].erase("approved_at");
  Value uploads = Value::array();
  for (int i = 0; i < 3; ++i) {
    uploads.push_back(Value{{"pathname", fmt::format("uploads/{}-{}", i + 1, plan.artifacts[i].file_name)},
                            {"sha256", plan.artifacts[i].sha256},
                            {"size_bytes", plan.artifacts[i].size_bytes}});
  }
  const Value want_body{
      {"budget", {{"max_eval_examples", 200}, {"max_runtime_seconds", 3600}, {"max_usd", 25.0}}},
      {"consent",
       {{"approved_artifact_sha256", {plan.artifacts[0].sha256, plan.artifacts[1].sha256, plan.artifacts[2].sha256}},
        {"deploy_for_evaluation_confirmed", false},
        {"train_confirmed", true},
        {"upload_confirmed", true}}},
      {"model_profile", "tarnquiver/auto"},
      {"output_model_name", plan.output_model_name},
      {"promotion",
       {{"compare_to_frontier", true},
        {"frontier_model", "frontier/x"},
        {"minimum_accuracy", 0.8},
        {"minimum_improvement_over_base", 0.05}}},
      {"provider", "managed"},
      {"schema_version", "tarnquiver-train-v1"},
      {"split",
       {{"group_field", "group_id"},
        {"heldout_rows", 1},
        {"split_hash", plan.split_hash},
        {"train_rows", 2},
        {"validation_rows", 1}}},
      {"task",
       {{"input_field", "input"}, {"kind", "text_classification"}, {"labels", {"pos", "neg"}}, {"target_field", "target"}}},
      {"training", {{"epochs", 3}, {"lora_rank", 16}, {"max_context_length", 2048}}},
      {"uploads", uploads},
      {"workload_name", "Support tickets"}};
  EXPECT_EQ(created, want_body);

  // The receipt: owner-only, next to the plan, holding the token the service issued.
  struct stat st {};
  ASSERT_EQ(::stat(receipt(plan).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run->run_token, s["runs"]["run-1"]["token"]);
  EXPECT_EQ(run->next_after, -1);
  EXPECT_EQ(run->run_manifest_path, receipt(plan).string());
  EXPECT_TRUE(deletions().empty());
}

TEST_F(RemoteStart, RefusalsBeforeAnythingIsSent) {
  auto plan = write_plan();
  auto free_plan = write_plan([](rt::RemoteTrainingPlan& p) { p.maximum_spend_usd = 0; });
  rt::StartRequest unconfirmed{plan.plan_path, true, false, true};
  EXPECT_EQ(rt::start_remote_classification_training(unconfirmed, {}, nullptr).error(),
            "Confirm the exact upload and maximum spend before remote training.");
  EXPECT_EQ(start(free_plan).error(), "Select cloud training to fetch and approve the live spend limit.");
  std::ofstream(plan.artifacts[1].path, std::ios::app) << "{}\n";
  EXPECT_EQ(start(plan).error(), "The validation artifact changed after approval.");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(phases_.empty());
}

TEST_F(RemoteStart, FailedTransfersCleanUpWhatWasUploaded) {
  struct Case {
    const char* name;
    Value faults;
    Value config;
    std::string want;
    Value deleted;  // pathnames of the one DELETE, or null for none
  };
  const Value first_two = {"uploads/1-train.jsonl", "uploads/2-validation.jsonl"};
  const Value all_three = {"uploads/1-train.jsonl", "uploads/2-validation.jsonl", "uploads/3-heldout.jsonl"};
  const Case cases[] = {
      {"403 on the second upload", {{"storage", {{"status", 403}, {"skip", 1}, {"json", Value::object()}}}},
       Value::object(), "The validation artifact upload failed (403 Forbidden).", {"uploads/1-train.jsonl"}},
      {"first intent refused", {{"intents", {{"status", 429}, {"json", {{"message", "Slow down."}}}}}},
       Value::object(), "Slow down.", nullptr},
      {"third intent refused", {{"intents", {{"status", 500}, {"skip", 2}, {"json", Value::object()}}}},
       Value::object(), "The remote training request was rejected.", first_two},
      {"run request refused", {{"runs", {{"status", 402}, {"json", {{"error", {{"message", "Budget exhausted."}}}}}}}},
       Value::object(), "Budget exhausted.", all_three},
      {"run reply not queued", Value::object(), {{"run_reply", {{"status", "running"}}}},
       "The training service returned an invalid run receipt.", all_three},
      {"intent method in lower case", Value::object(), {{"intent", {{"method", "put"}}}},
       "The training service returned an invalid upload intent.", nullptr},
      {"upload size not the split's", Value::object(), {{"upload", {{"size_bytes", 1}}}},
       "The training service returned an invalid upload intent.", nullptr},
      {"upload name no receipt could hold", Value::object(), {{"upload", {{"pathname", std::string(2049, 'p')}}}},
       "The training service returned an invalid upload intent.", nullptr},
      {"plain-http storage elsewhere", Value::object(), {{"intent", {{"presigned_url", "http://storage.example/x"}}}},
       "The training service returned an unsafe upload URL.", nullptr},
      {"header value a number", Value::object(), {{"intent", {{"required_headers", {{"x-upload-token", 5}}}}}},
       "The upload intent contained an invalid header value.", nullptr},
      {"header may not set the host", Value::object(), {{"intent", {{"required_headers", {{"Host", "x"}}}}}},
       "The upload intent contained an invalid header name.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = write_plan();
    control("reset", Value::object());
    control("faults", c.faults);
    control("config", Value{{"intent", Value::object()}, {"upload", Value::object()}, {"run_reply", Value::object()}});
    if (!c.config.empty()) control("config", c.config);
    const std::size_t before = deletions().size();
    auto got = start(plan);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
    EXPECT_FALSE(fs::exists(receipt(plan)));
    Value all = deletions();
    if (c.deleted.is_null()) {
      EXPECT_EQ(all.size(), before);
    } else {
      ASSERT_EQ(all.size(), before + 1);
      EXPECT_EQ(all.back(), (Value{{"pathnames", c.deleted}, {"schema_version", "tarnquiver-train-v1"}}));
    }
  }
}

TEST_F(RemoteStart, AStalledUploadIsInterrupted) {
  auto plan = write_plan();
  control("faults", {{"storage", {{"stall", true}}}});
  auto got = start(plan, {.upload_stall = std::chrono::milliseconds(300)});
  EXPECT_EQ(got.error(), "The train artifact upload was interrupted.");
}

// The plan's files may change while the start talks to the service; what reaches the storage is
// still exactly what was approved, whatever the change.
TEST_F(RemoteStart, ASplitChangedDuringTheStartNeverLeaves) {
  struct Case {
    const char* name;
    bool same_size;
  };
  for (const Case& c : {Case{"same size", true}, Case{"grown", false}}) {
    SCOPED_TRACE(c.name);
    auto plan = write_plan();
    control("reset", Value::object());
    // The first intent waits until the file has been changed.
    control("faults", {{"intents", {{"hold", true}, {"times", 1}}}});
    auto started = std::async(std::launch::async, [&] { return start(plan); });
    auto intent_seen = [&] {
      auto all = calls();
      return std::find(all.begin(), all.end(), "POST upload-intents") != all.end();
    };
    for (int i = 0; i < 1000 && !intent_seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(intent_seen());
    std::string bytes = tq::testing::read_file(plan.artifacts[0].path);
    if (c.same_size) {
      bytes[2] = bytes[2] == 'x' ? 'y' : 'x';
    } else {
      bytes += "{}\n";
    }
    tq::testing::write_file(plan.artifacts[0].path, bytes, 0600);
    control("release", Value::object());
    auto got = started.get();
    ASSERT_TRUE(got) << got.error();
    const Value uploads = state()["uploads"];
    ASSERT_EQ(uploads.size(), 3u);
    for (const auto& artifact : plan.artifacts) {
      const Value& upload = uploads[fmt::format("uploads/{}-{}", &artifact - plan.artifacts.data() + 1,
                                                artifact.file_name)];
      EXPECT_EQ(upload["received_sha256"], artifact.sha256) << artifact.artifact_role;
      EXPECT_EQ(upload["received_bytes"], artifact.size_bytes);
    }
  }
}

// The creation answer is lost, though the service made the run. The failed start leaves its
// uploads in place, and the next start (after a fresh approval) asks for the same run again:
// the user gets the first run and no second one. The record left beside the plan proves no
// upload, so the splits go up again through fresh intents and only those are sent.
TEST_F(RemoteStart, ALostCreationAnswerIsFoundAgainNotCreatedTwice) {
  auto plan = write_plan();
  const fs::path pending = fs::path(plan.plan_path).parent_path() / "run-pending.json";
  control("faults", {{"runs", {{"lose_reply", true}, {"times", 1}}}});
  auto lost = start(plan);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "The remote training service could not be reached.");
  EXPECT_FALSE(fs::exists(receipt(plan)));
  EXPECT_TRUE(fs::exists(pending));
  EXPECT_TRUE(deletions().empty()) << "the run the service made needs its uploads";
  ASSERT_EQ(state()["runs"].size(), 1u);

  phases_.clear();
  auto again = start(plan);
  ASSERT_TRUE(again) << again.error();
  const Value s = state();
  EXPECT_EQ(s["runs"].size(), 1u);
  EXPECT_EQ(again->run_id, "run-1");
  EXPECT_EQ(again->run_token, s["runs"]["run-1"]["token"]);
  EXPECT_EQ(s["uploads"].size(), 6u);
  std::vector<Value> bodies;
  for (const auto& request : s["requests"]) {
    if (request["method"] == "POST" && request["path"] == "/api/train/v1/runs") bodies.push_back(request["body"]);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["request_id"], bodies[1]["request_id"]);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bodies[1]["uploads"][i]["pathname"], fmt::format("uploads/{}-{}", i + 4, plan.artifacts[i].file_name));
  }
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_TRUE(fs::exists(receipt(plan)));
  EXPECT_EQ(phases_.back().phase, "queued");
  EXPECT_TRUE(deletions().empty());
}

// The bodies of every creation request the service received, in order.
std::vector<Value> creation_bodies(const Value& state) {
  std::vector<Value> out;
  for (const auto& request : state["requests"]) {
    if (request["method"] == "POST" && request["path"] == "/api/train/v1/runs") out.push_back(request["body"]);
  }
  return out;
}

Value without_approval_time(Value body) {
  body["consent"].erase("approved_at");
  return body;
}

// What a resend carries as its uploads: its own, as the service named them to it in fresh
// intents (the first start's took uploads/1 to uploads/3).
Value fresh_uploads(const rt::RemoteTrainingPlan& plan) {
  Value out = Value::array();
  for (int i = 0; i < 3; ++i) {
    out.push_back(Value{{"pathname", fmt::format("uploads/{}-{}", i + 4, plan.artifacts[i].file_name)},
                        {"sha256", plan.artifacts[i].sha256},
                        {"size_bytes", plan.artifacts[i].size_bytes}});
  }
  return out;
}

Value without(Value body, const char* member) {
  body.erase(member);
  return body;
}

// A record left by a start whose answer was lost is only a hint that the run may exist:
// whatever it says, the resent request is the one the plan, this start's consent and this
// start's own uploads make, and a record that names another request is refused before anything
// is sent.
TEST_F(RemoteStart, AnEditedPendingRecordNeverChangesWhatIsSent) {
  struct Case {
    const char* name;
    std::function<void(Value& record)> edit;
    bool refused;
  };
  const std::string mismatch =
      "An earlier start of this plan is unresolved and its record does not match the approved plan, so nothing was "
      "sent. Remove run-pending.json beside the plan only once the service shows no run for it.";
  const Case cases[] = {
      {"budget", [](Value& r) { r["request"]["budget"]["max_usd"] = 999; }, false},
      {"epochs", [](Value& r) { r["request"]["training"]["epochs"] = 500; }, false},
      {"output name", [](Value& r) { r["request"]["output_model_name"] = "someone-else"; }, false},
      {"consent", [](Value& r) { r["request"]["consent"]["deploy_for_evaluation_confirmed"] = true; }, false},
      {"uploads swapped", [](Value& r) { std::swap(r["request"]["uploads"][0], r["request"]["uploads"][1]); }, false},
      {"upload dropped", [](Value& r) { r["request"]["uploads"].erase(2); }, false},
      {"another plan's request", [](Value& r) { r["request"]["request_id"] = "00000000-0000-4000-8000-000000000000"; },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = write_plan();
    const fs::path pending = fs::path(plan.plan_path).parent_path() / "run-pending.json";
    control("reset", Value::object());
    control("faults", {{"runs", {{"lose_reply", true}, {"times", 1}}}});
    ASSERT_FALSE(start(plan, {}, false));
    ASSERT_TRUE(fs::exists(pending));
    const Value first = creation_bodies(state()).at(0);

    // The record as an earlier build wrote it (the whole request), edited.
    Value record{{"schema_version", "tarnquiver.remote_training.pending_start.v1"},
                 {"pathnames", {"uploads/1-train.jsonl", "uploads/2-validation.jsonl", "uploads/3-heldout.jsonl"}},
                 {"request", first}};
    c.edit(record);
    tq::testing::write_file(pending, tq::json::write(record), 0600);

    auto again = start(plan, {}, false);
    const std::vector<Value> sent = creation_bodies(state());
    if (c.refused) {
      EXPECT_EQ(again.error(), mismatch);
      EXPECT_EQ(sent.size(), 1u);
      EXPECT_EQ(state()["uploads"].size(), 3u);
      EXPECT_TRUE(fs::exists(pending));
      EXPECT_FALSE(fs::exists(receipt(plan)));
    } else {
      ASSERT_TRUE(again) << again.error();
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1]["uploads"], fresh_uploads(plan));
      EXPECT_EQ(without(without_approval_time(sent[1]), "uploads"), without(without_approval_time(first), "uploads"));
      EXPECT_EQ(sent[1]["budget"]["max_usd"], 25.0);
      EXPECT_FALSE(fs::exists(pending));
    }
    EXPECT_TRUE(deletions().empty());
  }
}

// The uploads the record names may have been edited to name any object: a resend sends and
// removes only what it uploaded itself, whether the service takes the request or refuses it.
TEST_F(RemoteStart, AResendSendsAndRemovesOnlyItsOwnUploads) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused resend" : "resend");
    auto plan = write_plan();
    const fs::path pending = fs::path(plan.plan_path).parent_path() / "run-pending.json";
    control("reset", Value::object());
    control("faults", {{"runs", {{"lose_reply", true}, {"times", 1}}}});
    ASSERT_FALSE(start(plan));
    Value record = tq::json::parse(tq::testing::read_file(pending)).value();
    EXPECT_FALSE(record.contains("request"));
    ASSERT_EQ(record["uploads"].size(), 3u);
    record["uploads"][0]["pathname"] = "uploads/victim-object";
    record["uploads"][1]["size_bytes"] = 1;
    record["uploads"][2]["injected"] = "x";
    record["uploads"][2]["sha256"] = plan.artifacts[0].sha256;
    tq::testing::write_file(pending, tq::json::write(record), 0600);
    if (refused) control("faults", {{"runs", {{"status", 400}, {"json", {{"error", {{"message", "Bad request."}}}}}}}});

    auto again = start(plan);
    const Value s = state();
    ASSERT_EQ(creation_bodies(s).size(), 2u);
    EXPECT_EQ(creation_bodies(s)[1]["uploads"], fresh_uploads(plan));
    const std::string sent = tq::json::write(s["requests"]);
    EXPECT_EQ(sent.find("victim-object"), std::string::npos);
    EXPECT_EQ(sent.find("injected"), std::string::npos);
    if (refused) {
      EXPECT_EQ(again.error(), "Bad request.");
      Value own = Value::array();
      for (const auto& upload : fresh_uploads(plan)) own.push_back(upload["pathname"]);
      EXPECT_EQ(s["deletions"], Value::array({Value{{"pathnames", own}, {"schema_version", "tarnquiver-train-v1"}}}));
      EXPECT_FALSE(fs::exists(pending));
    } else {
      ASSERT_TRUE(again) << again.error();
      EXPECT_TRUE(s["deletions"].empty());
      EXPECT_TRUE(fs::exists(receipt(plan)));
    }
  }
}

// Each start sends the consent its user gave and the time it was given, a resend included.
TEST_F(RemoteStart, AResendCarriesItsOwnConsent) {
  for (const bool first_deploy : {true, false}) {
    SCOPED_TRACE(first_deploy);
    auto plan = write_plan();
    control("reset", Value::object());
    control("faults", {{"runs", {{"lose_reply", true}, {"times", 1}}}});
    ASSERT_FALSE(start(plan, {}, first_deploy));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto again = start(plan, {}, !first_deploy);
    ASSERT_TRUE(again) << again.error();
    const std::vector<Value> sent = creation_bodies(state());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["consent"]["deploy_for_evaluation_confirmed"], first_deploy);
    EXPECT_EQ(sent[1]["consent"]["deploy_for_evaluation_confirmed"], !first_deploy);
    EXPECT_GT(sent[1]["consent"]["approved_at"].get<std::string>(), sent[0]["consent"]["approved_at"].get<std::string>());
    EXPECT_EQ(sent[0]["request_id"], sent[1]["request_id"]);
  }
}

// "request_id already used" means the run exists: it is adopted (receipt written, uploads kept)
// when the service names it and its status shows this start's request, and kept pending,
// uploads and all, when the service does not name it.
TEST_F(RemoteStart, AConflictOnTheResendKeepsTheRunThatExists) {
  auto plan = write_plan();
  const fs::path pending = fs::path(plan.plan_path).parent_path() / "run-pending.json";
  control("faults", {{"runs", {{"lose_reply", true}, {"times", 1}}}});
  ASSERT_FALSE(start(plan));
  ASSERT_EQ(state()["runs"].size(), 1u);

  control("config", {{"repeat_request_id", "conflict_bare"}});
  auto unnamed = start(plan);
  EXPECT_EQ(unnamed.error(),
            "The training service already made the run of this start but did not hand it back. Its uploads and "
            "run-pending.json are kept; start again once the service can name the run.");
  EXPECT_TRUE(deletions().empty());
  EXPECT_TRUE(fs::exists(pending));
  EXPECT_FALSE(fs::exists(receipt(plan)));

  control("config", {{"repeat_request_id", "conflict"}});
  auto adopted = start(plan);
  ASSERT_TRUE(adopted) << adopted.error();
  const Value s = state();
  EXPECT_EQ(adopted->run_id, "run-1");
  EXPECT_EQ(adopted->run_token, s["runs"]["run-1"]["token"]);
  EXPECT_EQ(s["runs"].size(), 1u);
  EXPECT_TRUE(deletions().empty());
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_TRUE(fs::exists(receipt(plan)));
  EXPECT_EQ(creation_bodies(s).size(), 3u);
  // The adopted run is watched like any other.
  auto polled = rt::remote_training_poll(adopted->run_manifest_path);
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ((*polled)["run_id"], "run-1");
}

// A conflict naming a run the service does not show as made for this start (another plan's run,
// or one it does not know) writes no receipt, keeps the record and the uploads, and names the
// run (never spelling the user's key); once the service answers properly, the plan gets a run
// of its own.
TEST_F(RemoteStart, AConflictAdoptsOnlyARunMadeForThisStart) {
  auto other = write_plan();
  auto theirs = start(other);
  ASSERT_TRUE(theirs) << theirs.error();
  ASSERT_EQ(theirs->run_id, "run-1");
  const std::string their_receipt = tq::testing::read_file(receipt(other));

  const std::pair<const char*, const char*> names[] = {
      {"run-1", "run-1"}, {"someone-elses-run", "someone-elses-run"}, {"echo-test-key", "echo-[redacted]"}};
  for (const auto& [named, shown] : names) {
    SCOPED_TRACE(named);
    auto plan = write_plan();
    const fs::path pending = fs::path(plan.plan_path).parent_path() / "run-pending.json";
    control("config", {{"conflict_with", named}});
    auto got = start(plan);
    EXPECT_EQ(got.error(),
              fmt::format("The training service answered that this start's request was already used by run \"{}\", "
                          "but does not show that run as made for this start, so no receipt was written. Its "
                          "uploads and run-pending.json are kept.",
                          shown));
    EXPECT_FALSE(fs::exists(receipt(plan)));
    EXPECT_TRUE(fs::exists(pending));
    EXPECT_TRUE(deletions().empty());

    control("config", {{"conflict_with", nullptr}});
    auto own = start(plan);
    ASSERT_TRUE(own) << own.error();
    EXPECT_NE(own->run_id, "run-1");
    const Value s = state();
    EXPECT_EQ(s["runs"][own->run_id]["request"]["request_id"], creation_bodies(s).back()["request_id"]);
    EXPECT_NE(s["runs"][own->run_id]["request"]["request_id"], s["runs"]["run-1"]["request"]["request_id"]);
  }
  EXPECT_EQ(tq::testing::read_file(receipt(other)), their_receipt);
}

// A conflict naming a run whose status the service then does not give (the connection drops, or
// the service fails) says that the service did not answer, not that it denied the run; an
// answer that does not show the run as this start's still says so.
TEST_F(RemoteStart, AConflictWhoseRunStatusGoesUnansweredSaysSo) {
  auto theirs = start(write_plan());
  ASSERT_TRUE(theirs) << theirs.error();
  const std::string unanswered =
      "The training service answered that this start's request was already used by run \"run-1\", but did not "
      "answer when asked for that run's status, so whether it was made for this start is unknown and no receipt "
      "was written. Its uploads and run-pending.json are kept; start again to ask once more.";
  const std::string denied =
      "The training service answered that this start's request was already used by run \"run-1\", but does not "
      "show that run as made for this start, so no receipt was written. Its uploads and run-pending.json are kept.";
  const std::pair<Value, std::string> cases[] = {
      {{{"status", {{"drop", true}}}}, unanswered},
      {{{"status", {{"status", 503}, {"json", {{"error", {{"message", "Try later."}}}}}}}}, unanswered},
      {{{"status", {{"status", 404}, {"json", {{"error", {{"message", "No such run."}}}}}}}}, denied},
      {Value::object(), denied},
  };
  control("config", {{"conflict_with", "run-1"}});
  for (const auto& [faults, message] : cases) {
    SCOPED_TRACE(tq::json::write(faults));
    auto plan = write_plan();
    control("faults", faults);
    auto got = start(plan);
    EXPECT_EQ(got.error(), message);
    EXPECT_FALSE(fs::exists(receipt(plan)));
    EXPECT_TRUE(fs::exists(fs::path(plan.plan_path).parent_path() / "run-pending.json"));
  }

  // A status address that is not the service's is never asked, and the start says so.
  control("faults", Value::object());
  control("config", {{"run_reply", {{"status_url", api_base() + "/../../../evil/collect"}}}});
  auto plan = write_plan();
  auto got = start(plan);
  EXPECT_EQ(got.error(),
            "The training service answered that this start's request was already used by run \"run-1\", but that "
            "run's status was not asked: The remote training service returned an unexpected control-plane URL. "
            "Whether it was made for this start is unknown and no receipt was written. Its uploads and "
            "run-pending.json are kept.");
  EXPECT_FALSE(fs::exists(receipt(plan)));
  EXPECT_TRUE(fs::exists(fs::path(plan.plan_path).parent_path() / "run-pending.json"));
}

// A creation the service refused outright made no run: nothing is left pending and the uploads
// are removed; a later start begins afresh. A refusal while the answer is still unknown (the
// service failed) keeps the request for the next start.
TEST_F(RemoteStart, OnlyAnUnknownCreationAnswerStaysPending) {
  struct Case {
    const char* name;
    Value fault;
    bool pending;
  };
  const Case cases[] = {
      {"refused", {{"status", 402}, {"json", {{"error", {{"message", "Budget exhausted."}}}}}}, false},
      {"service failed", {{"status", 503}, {"json", {{"error", {{"message", "Try later."}}}}}}, true},
      {"unreadable answer", {{"status", 200}, {"body", "{\"run_id\""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = write_plan();
    control("reset", Value::object());
    control("faults", {{"runs", c.fault}});
    ASSERT_FALSE(start(plan));
    EXPECT_EQ(fs::exists(fs::path(plan.plan_path).parent_path() / "run-pending.json"), c.pending);
    EXPECT_EQ(deletions().size(), c.pending ? 0u : 1u);
  }
}

// Addresses the service hands back are judged after their dot segments go, escaped or not: a
// run whose status address climbs out of the service's path is refused, and neither the key
// nor the run's token is sent there.
TEST_F(RemoteStart, ControlAddressesThatClimbOutAreRefused) {
  for (const std::string climb : {"/../../../evil/collect", "/%2e%2e/%2E%2E/%2e%2e/evil/collect"}) {
    SCOPED_TRACE(climb);
    auto plan = write_plan();
    control("reset", Value::object());
    control("config", {{"run_reply", {{"status_url", api_base() + climb}}}});
    auto got = start(plan);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "The remote training service returned an unexpected control-plane URL.");
    EXPECT_FALSE(fs::exists(receipt(plan)));
    const Value s = state();
    for (const auto& request : s["requests"]) {
      const std::string path = request["path"];
      EXPECT_TRUE(path.starts_with("/api/train/v1/") || path.starts_with("/storage/")) << path;
    }
  }
}

// Runs only as the child of the test below: a start that stalls in its first upload until killed.
TEST(UploadChild, StartsAndStallsUntilKilled) {
  const char* plan = std::getenv("TQ_UPLOAD_CHILD_PLAN");
  if (!plan) GTEST_SKIP() << "run by KilledStartLeavesNoCopyAfterARestart";
  rt::StartRequest request{plan, true, true, true};
  static_cast<void>(rt::start_remote_classification_training(request, {}, nullptr));
}

std::vector<fs::path> upload_copies(const fs::path& temp) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(temp)) {
    if (entry.path().filename().string().starts_with("tarnquiver-upload-")) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A start killed in the middle of an upload leaves its private copy of the split; the next
// start-up removes it, and only it: copies a live start holds, other names and links stay.
TEST_F(RemoteStart, KilledStartLeavesNoCopyAfterARestart) {
  const fs::path temp = root_ / "tmp";
  fs::create_directories(temp);
  env_.set("TMPDIR", temp.string());
  auto plan = write_plan();
  control("faults", {{"storage", {{"stall", true}}}});

  tq::testing::ScopedEnv child_env;
  child_env.set("TQ_UPLOAD_CHILD_PLAN", plan.plan_path);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{self, "--gtest_filter=UploadChild.StartsAndStallsUntilKilled"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  auto storage_reached = [&] {
    const Value s = state();
    for (const auto& request : s["requests"]) {
      if (request["path"].get<std::string>().starts_with("/storage/")) return true;
    }
    return false;
  };
  for (int i = 0; i < 1500 && !storage_reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(storage_reached());
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const auto left = upload_copies(temp);
  ASSERT_EQ(left.size(), 1u) << "the killed start's copy";
  EXPECT_TRUE(fs::is_regular_file(left[0] / "split"));

  // What must survive the sweep: a copy a live start holds, a look-alike link, a look-alike
  // folder holding more than a copy, another name.
  const fs::path live = temp / "tarnquiver-upload-Live01";
  fs::create_directories(live);
  tq::testing::write_file(live / "split", "held");
  tq::process::Fd held(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  tq::testing::write_file(elsewhere / "split", "not ours to remove");
  fs::create_directory_symlink(elsewhere, temp / "tarnquiver-upload-Link01");
  fs::create_directories(temp / "tarnquiver-upload-other-name");
  const fs::path notes = temp / "tarnquiver-upload-Notes1";
  fs::create_directories(notes);
  tq::testing::write_file(notes / "split", "someone's data");
  tq::testing::write_file(notes / "notes.txt", "beside it");

  // The restart: what start-up runs, then a start that fails and one that succeeds.
  EXPECT_EQ(rt::remove_stale_upload_copies(), 1u);
  EXPECT_FALSE(fs::exists(left[0]));
  control("faults", {{"storage", {{"status", 403}, {"json", Value::object()}, {"times", 1}}}});
  EXPECT_EQ(start(write_plan()).error(), "The train artifact upload failed (403 Forbidden).");
  control("faults", Value::object());
  auto done = start(write_plan());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(upload_copies(temp), (std::vector<fs::path>{temp / "tarnquiver-upload-Link01",
                                                        temp / "tarnquiver-upload-Live01",
                                                        notes,
                                                        temp / "tarnquiver-upload-other-name"}));
  EXPECT_TRUE(fs::exists(live / "split"));
  EXPECT_EQ(tq::testing::read_file(notes / "split"), "someone's data");
  EXPECT_TRUE(fs::exists(elsewhere / "split"));
  held.reset();
  EXPECT_EQ(rt::remove_stale_upload_copies(), 1u) << "once released, the held copy is stale too";
}

TEST(UploadAddress, PlainHttpOnlyFromALoopbackService) {
  struct Case {
    const char* address;
    const char* base;
    bool allowed;
  };
  const Case cases[] = {
      {"https://storage.example.com/put?sig=1", "https://train.example.com/api/train/v1/", true},
      {"https://storage.example.com/put?sig=1", "http://127.0.0.1:9/api/train/v1/", true},
      {"http://127.0.0.1:9/storage/a", "http://127.0.0.1:9/api/train/v1/", true},
      {"http://localhost:9/storage/a", "http://localhost:7/api/train/v1/", true},
      {"http://127.0.0.1:9/storage/a", "https://train.example.com/api/train/v1/", false},
      {"HTTP://127.0.0.1:9/storage/a", "https://train.example.com/api/train/v1/", false},
      {"http://localhost/storage/a", "https://127.0.0.1.example.com/api/train/v1/", false},
      {"http://storage.example.com/put", "http://127.0.0.1:9/api/train/v1/", false},
      {"not a url", "http://127.0.0.1:9/api/train/v1/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " from " + c.base);
    EXPECT_EQ(rt::is_allowed_upload_address(c.address, c.base), c.allowed);
  }
}

TEST_F(RemoteStart, OneStartPerPlan) {
  auto plan = write_plan();
  control("faults", {{"intents", {{"stall", true}, {"times", 1}}}});
  // The first start hangs at its first intent while holding the plan; a second is refused.
  auto first = std::async(std::launch::async, [&] {
    rt::StartRequest request{plan.plan_path, true, true, true};
    return rt::start_remote_classification_training(request, {}, nullptr, {});
  });
  for (int i = 0; i < 200 && calls().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(start(plan).error(), "A remote training start for this plan is already running.");
  fake_.reset();  // the stalled intent ends with the service
  EXPECT_FALSE(first.get());

  // With a receipt in place nothing is uploaded again.
  auto done = write_plan();
  auto again = fs::path(done.plan_path).parent_path() / "run.json";
  tq::testing::write_file(again, "{}");
  EXPECT_EQ(start(done).error(),
            "This training plan already has a remote run. Open it from the existing runs instead of starting another.");
}

TEST_F(RemoteStart, AnAgentStartSpendsOneWindowApproval) {
  auto plan = write_plan();
  auto db = tq::Db::open(root_ / "app").value();
  rt::StartRequest request{plan.plan_path, true, true, true, rt::Initiator::agent};
  const std::string refused = fmt::format(
      "Approve plan {} in the Tarnquiver Desktop window before an agent starts this paid run (an approval serves one "
      "start within 15 minutes).",
      plan.plan_id);
  EXPECT_EQ(rt::start_remote_classification_training(request, {}, db.get()).error(), refused);
  EXPECT_EQ(calls(), std::vector<std::string>{"GET capabilities"});

  approve_agent_start(*db, plan, root_ / "lineage");
  control("faults", {{"storage", {{"status", 500}, {"json", Value::object()}, {"times", 1}}}});
  EXPECT_EQ(rt::start_remote_classification_training(request, {}, db.get()).error(),
            "The train artifact upload failed (500 Internal Server Error).");
  // Marked used before the first upload: the failed start consumed it.
  EXPECT_EQ(rt::start_remote_classification_training(request, {}, db.get()).error(), refused);
}

}  // namespace
