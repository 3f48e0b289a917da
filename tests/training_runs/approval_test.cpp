/*
 * Tests the two approvals that stand between a plan and a paid run, and the rule for upload
 * addresses. The provider gate reads experiments.jsonl in a lineage directory and judges the
 * latest record of an experiment, optionally against one plan. The agent approval is a setting in
 * the database that consume_agent_start_approval checks and uses up, and it also depends on that
 * gate. The helpers record and approval build lines that pass, so each table can spoil one thing
 * at a time and compare the resulting error text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/time.h"
#include "core/http/url.h"
#include "store/db.h"
#include "support/helper_env.h"
#include "support/temp_dir.h"
#include "training_runs/spend_approval.h"

namespace {

namespace fs = std::filesystem;
namespace lineage = tq::experiment_lineage;
namespace rt = tq::remote_training;
using tq::json::Value;

// This text means no line carries the experiment's id; kNoGate below means a line was found but
// its approvals do not qualify.
const std::string kNoRecord = "This dataset is not approved for provider upload: no experiment record exists yet.";
const std::string kNoGate =
    "This dataset is not approved for provider upload: the experiment record has no cleared provider_training_spend "
    "gate.";

// Produces one complete line with its newline, so that joining two results gives a file with an
// earlier and a later record.
std::string record(const std::string& id, const Value& approvals, const Value& selection = nullptr) {
  Value r{{"schema_version", "tarnquiver.experiment.v1"}, {"experiment_id", id}, {"training", {{"approvals", approvals}}}};
  // A null selection leaves the key out altogether, which is how the case without a data selection
  // is made.
  if (!selection.is_null()) r["data_selection"] = selection;
  return tq::json::write(r) + "\n";
}

// The defaults qualify; a test overrides one argument to get an entry that fails for exactly that
// reason.
Value approval(const std::string& gate = "provider_training_spend", const std::string& by = "desktop-app:key:abcd") {
  return Value{{"gate", gate}, {"approved_by", by}, {"at", "2026-01-01T00:00:00Z"}};
}

TEST(ProviderSpendGate, OnlyTheLatestRecordCounts) {
  tq::testing::TempDir dir;
  const fs::path lineage_dir = dir.path();
  struct Case {
    const char* name;
    std::string file;  // experiments.jsonl; empty: no file
    std::string id;
    std::string want;
  };
  // With two lines for exp-1, the second one's empty approvals win over the first one's approval.
  // An unreadable line is skipped rather than taken as the latest. The last three cases hold a
  // good record, so only the id can be refused, and unlike the directory it is not trimmed.
  const Case cases[] = {
      {"approved", record("exp-1", Value::array({approval()})), "exp-1", ""},
      {"no file", "", "exp-1", kNoRecord},
      {"other experiment", record("exp-2", Value::array({approval()})), "exp-1", kNoRecord},
      {"approval only in an earlier line", record("exp-1", Value::array({approval()})) + record("exp-1", Value::array()), "exp-1",
       kNoGate},
      {"bad line after the approval", record("exp-1", Value::array({approval()})) + "{not json\n\n", "exp-1", ""},
      {"blank approver", record("exp-1", Value::array({approval("provider_training_spend", "   ")})), "exp-1", kNoGate},
      {"gate in another letter case", record("exp-1", Value::array({approval("Provider_Training_Spend")})), "exp-1", kNoGate},
      {"second entry qualifies", record("exp-1", Value::array({approval("other"), approval()})), "exp-1", ""},
      {"id with a slash", record("exp-1", Value::array({approval()})), "exp/1", "The experiment id is invalid."},
      {"id with a leading space", record("exp-1", Value::array({approval()})), " exp-1", "The experiment id is invalid."},
      {"id of 129 characters", record("exp-1", Value::array({approval()})), std::string(129, 'e'), "The experiment id is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, or the case without a file would read its record.
    // Removing an absent file is not an error.
    fs::remove(lineage_dir / "experiments.jsonl");
    if (!c.file.empty()) tq::testing::write_file(lineage_dir / "experiments.jsonl", c.file);
    auto got = lineage::verify_provider_training_spend_approval(lineage_dir.string(), c.id);
    EXPECT_EQ(got ? std::string() : got.error(), c.want);
  }
  // rfind with position 0 tests for a prefix, so the rest of the message is left open. A missing
  // directory is told apart from a missing file, which gives kNoRecord.
  EXPECT_EQ(lineage::verify_provider_training_spend_approval((lineage_dir / "missing").string(), "exp-1")
                .error()
                .rfind("The experiment lineage directory is unavailable: ", 0),
            0u);
  // The directory is trimmed like every other lineage directory.
  tq::testing::write_file(lineage_dir / "experiments.jsonl", record("exp-1", Value::array({approval()})));
  auto padded = lineage::verify_provider_training_spend_approval("  " + lineage_dir.string() + "\n", "exp-1");
  EXPECT_TRUE(padded) << padded.error();
}

TEST(AgentStartApproval, ServesOneMatchingStartWithinFifteenMinutes) {
  tq::testing::TempDir dir;
  auto db = tq::Db::open(dir.path() / "app").value();
  const fs::path lineage_dir = dir.path() / "lineage";
  rt::RemoteTrainingPlan plan;
  plan.plan_id = "0f0e0d0c-plan";
  plan.split_hash = std::string(64, 'c');
  plan.file_sha256 = std::string(64, 'f');
  plan.maximum_spend_usd = 25;
  // The record names this plan's split hash and file hash, so the provider gate passes and the
  // stored agent approval decides the cases below, except where the experiment id is changed.
  tq::testing::write_file(lineage_dir / "experiments.jsonl",
                          record("exp-1", Value::array({approval()}),
                                 Value{{"selection_hash", plan.split_hash}, {"plan_sha256", plan.file_sha256}}));
  const std::string key = tq::db::agent_start_approval_key(plan.plan_id);
  EXPECT_TRUE(tq::db::is_window_only_setting(key));

  // Called anew for each case, so approved_at is always one minute before now and does not age
  // while the table runs.
  auto fresh = [&] {
    return Value{{"plan_id", plan.plan_id},
                 {"split_hash", plan.split_hash},
                 {"maximum_spend_usd", 25},
                 {"lineage_dir", lineage_dir.string()},
                 {"experiment_id", "exp-1"},
                 {"approved_by", "desktop-app:key:abcd"},
                 {"approved_at", tq::time::rfc3339_millis(tq::time::now() - std::chrono::minutes(1))},
                 {"nonce", "n-1"}};
  };
  const std::string refused =
      "Approve plan 0f0e0d0c-plan in the Tarnquiver Desktop window before an agent starts this paid run (an "
      "approval serves one start within 15 minutes).";
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;  // null: no approval stored
    bool approved;
  };
  // Each edit changes one field of a valid approval. Sixteen minutes is just past the fifteen
  // allowed. An approval for 30 is refused for a plan of 25, so the amounts have to match and a
  // larger one does not cover a smaller. With exp-2 the provider gate finds no record, and the
  // caller still sees the common refusal text.
  const Case cases[] = {
      {"none", nullptr, false},
      {"fresh", [](Value&) {}, true},
      {"16 minutes old",
       [](Value& a) { a["approved_at"] = tq::time::rfc3339_millis(tq::time::now() - std::chrono::minutes(16)); },
       false},
      {"already used", [](Value& a) { a["used_at"] = "2026-01-01T00:00:00Z"; }, false},
      {"another split hash", [](Value& a) { a["split_hash"] = std::string(64, 'd'); }, false},
      {"larger spend", [](Value& a) { a["maximum_spend_usd"] = 30; }, false},
      {"blank approver", [](Value& a) { a["approved_by"] = " "; }, false},
      {"gate refusing", [](Value& a) { a["experiment_id"] = "exp-2"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.edit) {
      Value stored = fresh();
      c.edit(stored);
      // Overwrites the slot each time, which also replaces an approval that an earlier case has
      // used up.
      ASSERT_TRUE(db->setting_set(key, tq::json::write(stored)));
    } else {
      ASSERT_TRUE(db->setting_set(key, ""));
    }
    auto got = rt::consume_agent_start_approval(*db, plan);
    EXPECT_EQ(got ? std::string() : got.error(), c.approved ? "" : refused);
    if (c.approved) {
      // Single use: the same approval does not serve a second start.
      EXPECT_EQ(rt::consume_agent_start_approval(*db, plan).error(), refused);
    }
  }
  // A plan.json edited after the approval (same id, split hash and spend) is not covered.
  ASSERT_TRUE(db->setting_set(key, tq::json::write(fresh())));
  // The stored approval has no field for the file hash; the difference is caught through
  // plan_sha256 in the experiment record, which still names the f hash while the edited plan
  // carries e.
  rt::RemoteTrainingPlan edited = plan;
  edited.file_sha256 = std::string(64, 'e');
  EXPECT_EQ(rt::consume_agent_start_approval(*db, edited).error(), refused);
}

TEST(ProviderSpendGate, CoversOnlyThePlanItsExperimentNames) {
  tq::testing::TempDir dir;
  rt::RemoteTrainingPlan plan;
  plan.split_hash = std::string(64, 'c');
  plan.file_sha256 = std::string(64, 'f');
  const std::string other = std::string(64, '0');
  const std::string refused =
      "This plan is not approved for provider upload: the approved experiment names another version of it. Record "
      "the plan's lineage again and approve that.";
  struct Case {
    const char* name;
    Value selection;
    std::string want;
  };
  // Both hashes must match. A dataset's selection has the right split hash but splits_sha256 in
  // place of plan_sha256, and that is refused like a wrong value.
  const Case cases[] = {
      {"this plan", Value{{"selection_hash", plan.split_hash}, {"plan_sha256", plan.file_sha256}}, ""},
      {"no data selection", nullptr, refused},
      {"a dataset's selection", Value{{"selection_hash", plan.split_hash}, {"splits_sha256", other}}, refused},
      {"another version of the plan", Value{{"selection_hash", plan.split_hash}, {"plan_sha256", other}}, refused},
      {"other splits", Value{{"selection_hash", other}, {"plan_sha256", plan.file_sha256}}, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::write_file(dir.path() / "experiments.jsonl", record("exp-1", Value::array({approval()}), c.selection));
    auto got = lineage::verify_provider_training_spend_approval(dir.path().string(), "exp-1", plan);
    EXPECT_EQ(got ? std::string() : got.error(), c.want);
  }
  // This record lacks both the approval and the selection, and the answer is kNoGate: the gate is
  // judged before the plan is compared.
  tq::testing::write_file(dir.path() / "experiments.jsonl", record("exp-1", Value::array()));
  EXPECT_EQ(lineage::verify_provider_training_spend_approval(dir.path().string(), "exp-1", plan).error(), kNoGate);
}

TEST(UploadAddress, HttpsOrLoopbackOnly) {
  struct Case {
    const char* url;
    bool safe;
  };
  // Plain http passes only for a loopback host, whatever the port. The name 127.0.0.1.example.com
  // merely begins like one, so comparing prefixes would get it wrong, and a user and password in
  // the address rule out even https.
  const Case cases[] = {
      {"https://storage.example.com/put?sig=1", true},  {"http://127.0.0.1:9/storage/a", true},
      {"http://[::1]:9/storage/a", true},               {"http://localhost/storage/a", true},
      {"http://storage.example.com/put", false},        {"http://127.0.0.1.example.com/put", false},
      {"https://u:p@storage.example.com/put", false},   {"ftp://storage.example.com/put", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(tq::url::is_safe_remote_address(c.url), c.safe);
  }
}

}  // namespace
