/*
 * Checks how the receipt of a run is saved beside its plan, read back, and found again by plan or
 * by dataset manifest. A service reply goes through `persist_run` into `run.json`; `read_run` and
 * the two searches then accept or refuse that file by its content and its place. The tests edit
 * receipts, copy them and set their modification times between calls, so the steps within a test
 * depend on their order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/files.h"
#include "training_fixture.h"
#include "training_runs/existing_runs.h"
#include "training_runs/run_receipt.h"

namespace {

namespace fs = std::filesystem;
namespace rt = tq::remote_training;
using tq::json::Value;

class Receipts : public tq::testing::TrainingService {
 protected:
  // A complete reply that `persist_run` accepts, for tests to spoil one member at a time. Both
  // addresses begin with `api_base()` because addresses elsewhere are refused.
  Value reply(std::size_t token_bytes = 43) {
    return Value{{"schema_version", "tarnquiver-train-v1"},
                 {"status", "queued"},
                 {"run_id", "run-9"},
                 {"status_url", api_base() + "/runs/run-9"},
                 {"events_url", api_base() + "/runs/run-9/events"},
                 {"run_token", std::string(token_bytes, 't')}};
  }
  // A manifest that the dataset search accepts, naming the workload's artifact root.
  fs::path write_manifest() {
    const fs::path path = root_ / "manifest.json";
    // A SHA-256 in hex is 64 characters and `a` is a hex digit, so the value has the right form.
    const Value split{{"path", "x"}, {"row_count", 1}, {"sha256", std::string(64, 'a')}};
    // `artifact_root` leads the search to `remote-training/<plan>/run.json` below it, and
    // `manifest_path` has to name this very file, since plans are matched to the manifest by its
    // path.
    tq::testing::write_file(
        path, tq::json::write(Value{{"schema_version", "tarnquiver.capture_import.classification_dataset.v2"},
                                    {"dataset_id", "tickets"},
                                    {"source_sha256", std::string(64, 'a')},
                                    {"mapping_sha256", std::string(64, 'b')},
                                    {"local_only", true},
                                    {"network_required", false},
                                    {"mapping_confirmation", "caller-provided"},
                                    {"labels", {"pos", "neg"}},
                                    {"mapping", {{"group_column", "thread"}}},
                                    {"split_policy",
                                     {{"name", "deterministic-stratified-group-aware-v2"},
                                      {"group_normalization", "casefold-reference-stripping-v1"},
                                      {"no_group_overlap", true}}},
                                    {"splits", {{"train", split}, {"dev", split}, {"holdout", split}}},
                                    {"artifact_root", (root_ / "workload").string()},
                                    {"manifest_path", path.string()}}));
    return path;
  }
};

// A receipt holds its own path, and reading it succeeds only where that path and the file's actual
// place agree. A link or a detour through `..` leads to the same file and passes; a copy in
// another plan's folder does not.
TEST_F(Receipts, AReceiptIsTrustedOnlyWhereItWasWritten) {
  auto plan = write_plan();
  const fs::path receipt = fs::path(plan.plan_path).parent_path() / "run.json";

  // 32 bytes is the shortest token accepted; the 31-byte case below is refused.
  EXPECT_EQ(rt::persist_run(plan, reply(32)).value().run_manifest_path, receipt.string());
  // A plan's receipt is written once. This reply has a 43-byte token, so the 32 bytes read back
  // below prove that the first receipt was kept.
  auto again = rt::persist_run(plan, reply());
  EXPECT_FALSE(again);
  const std::string first = tq::testing::read_file(receipt);
  // A new receipt starts before the first event, so that the first poll asks from the beginning.
  EXPECT_NE(first.find("\"next_after\": -1"), std::string::npos);

  fs::create_symlink(receipt, root_ / "link.json");
  // Climbs out of the plan's folder and back in by its name, as in `<plan>/../<plan>/run.json`.
  const std::string via_dots = (fs::path(plan.plan_path).parent_path() / ".." /
                                fs::path(plan.plan_path).parent_path().filename() / "run.json").string();
  // The last path also has blanks and a newline around it, which are trimmed before the file is
  // opened.
  for (const std::string& path : {receipt.string(), (root_ / "link.json").string(), " \n" + via_dots + " "}) {
    SCOPED_TRACE(path);
    auto run = rt::read_run(path);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->run_token, std::string(32, 't'));
  }

  const std::string integrity = "The remote training run failed its local integrity checks.";
  auto other = write_plan();
  const fs::path copy = fs::path(other.plan_path).parent_path() / "run.json";
  fs::copy_file(receipt, copy);
  EXPECT_EQ(rt::read_run(copy.string()).error(), integrity);
  // The plan search tells a copied receipt apart from a moved one.
  EXPECT_EQ(rt::find_existing_run_for_plan(other.plan_path).error(), integrity);
  // Once the copy names its new place, the path check passes, but the receipt still belongs to the
  // first plan, so the search gives the other error.
  Value edited = tq::json::parse(first).value();
  edited["run_manifest_path"] = copy.string();
  tq::testing::write_file(copy, tq::json::write(edited), 0600);
  EXPECT_EQ(rt::find_existing_run_for_plan(other.plan_path).error(),
            "The saved remote run does not match this training plan.");

  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    // Empty means that the read must succeed.
    std::string want;
  };
  // Unknown members are tolerated, but the cursor has to be a JSON integer: 3.5 is not rounded and
  // "1" is not converted.
  const Case cases[] = {
      {"31-byte token", [](Value& r) { r["run_token"] = std::string(31, 't'); }, integrity},
      {"other schema", [](Value& r) { r["schema_version"] = "x"; }, integrity},
      {"extra member", [](Value& r) { r["note"] = 1; }, ""},
      {"cursor 3.5", [](Value& r) { r["next_after"] = 3.5; }, "The remote training run is malformed."},
      {"cursor as text", [](Value& r) { r["next_after"] = "1"; }, "The remote training run is malformed."},
      {"foreign status URL", [](Value& r) { r["status_url"] = "https://elsewhere.example/api/train/v1/runs/r"; },
       "The remote training service returned an unexpected control-plane URL."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the original text, so the edits do not add up.
    Value value = tq::json::parse(first).value();
    c.edit(value);
    tq::testing::write_file(receipt, tq::json::write(value), 0600);
    auto got = rt::read_run(receipt.string());
    // Turns success into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(got ? std::string() : got.error(), c.want);
  }
  EXPECT_EQ(rt::read_run((root_ / "missing.json").string()).error(), "The remote training run is unavailable.");
}

// Each case spoils one member of a good reply, so the error can be put down to that member. An
// empty token is treated like a missing one.
TEST_F(Receipts, PersistRefusesIncompleteReplies) {
  auto plan = write_plan();
  const fs::path receipt = fs::path(plan.plan_path).parent_path() / "run.json";
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"running", [](Value& r) { r["status"] = "running"; }, "The training service returned an invalid run receipt."},
      {"other tag", [](Value& r) { r["schema_version"] = "v2"; }, "The training service returned an invalid run receipt."},
      {"no token", [](Value& r) { r.erase("run_token"); }, "The training service omitted run_token."},
      {"empty token", [](Value& r) { r["run_token"] = ""; }, "The training service omitted run_token."},
      {"foreign events URL", [](Value& r) { r["events_url"] = "https://elsewhere.example/x"; },
       "The remote training service returned an unexpected control-plane URL."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value value = reply();
    c.edit(value);
    EXPECT_EQ(rt::persist_run(plan, value).error(), c.want);
    // A refusal must leave no file behind: an existing receipt is not replaced, so a leftover
    // would block the plan's next attempt.
    EXPECT_FALSE(fs::exists(receipt));
  }
}

// The search has three outcomes: null without a receipt, the run when it belongs to the plan, and
// an error when the file is corrupt. The dataset search differs on the last and skips such a file.
TEST_F(Receipts, ThePlanSearchAnswersItsOwnRunOrNull) {
  auto plan = write_plan();
  EXPECT_EQ(rt::find_existing_run_for_plan(plan.plan_path).value(), std::nullopt);
  const auto run = rt::persist_run(plan, reply()).value();
  auto found = rt::find_existing_run_for_plan(plan.plan_path).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, rt::run_value(run));
  // The answer carries the token in full, so whoever passes it on passes on a credential.
  EXPECT_EQ((*found)["run_token"], std::string(43, 't'));
  tq::testing::write_file(fs::path(plan.plan_path).parent_path() / "run.json", "{", 0600);
  EXPECT_EQ(rt::find_existing_run_for_plan(plan.plan_path).error(), "The remote training run is malformed.");
}

TEST_F(Receipts, TheDatasetSearchPrefersTheNewestMatchingRun) {
  const fs::path manifest = write_manifest();
  fs::create_directories(root_ / "workload");
  EXPECT_EQ(rt::find_existing_run(manifest.string()).value(), std::nullopt);  // no remote-training yet
  auto older = write_plan();
  auto newer = write_plan();
  // Differs only in its source manifest. It gets the latest time of the three valid receipts, so
  // it would win if the manifest were not compared.
  auto foreign = write_plan([](rt::RemoteTrainingPlan& p) { p.source_manifest_path = "/elsewhere/manifest.json"; });
  const auto older_run = rt::persist_run(older, reply()).value();
  const auto newer_run = rt::persist_run(newer, reply()).value();
  rt::persist_run(foreign, reply()).value();
  // The times are set by hand from one base, because files written in quick succession may carry
  // equal ones.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(older_run.run_manifest_path, now - std::chrono::hours(2));
  fs::last_write_time(newer_run.run_manifest_path, now - std::chrono::hours(1));
  fs::last_write_time(fs::path(foreign.plan_path).parent_path() / "run.json", now);
  // A corrupt receipt, newest of all, is passed over without a word; so are a folder and a pipe
  // where a receipt belongs.
  tq::testing::write_file(root_ / "workload/remote-training/broken/run.json", "{");
  fs::create_directories(root_ / "workload/remote-training/stray/run.json");
  fs::create_directories(root_ / "workload/remote-training/piped");
  // Opening a pipe for reading blocks until a writer appears, so the search has to see that this
  // is no regular file before opening it, or the test would hang.
  ASSERT_EQ(::mkfifo((root_ / "workload/remote-training/piped/run.json").c_str(), 0600), 0);

  auto found = rt::find_existing_run("  " + manifest.string() + "\n");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((**found)["run_manifest_path"], newer_run.run_manifest_path);

  // Only the time changes here, which shows that it decides the order and not the creation of the
  // plans.
  fs::last_write_time(older_run.run_manifest_path, now + std::chrono::hours(1));
  EXPECT_EQ((*rt::find_existing_run(manifest.string()).value())["run_manifest_path"], older_run.run_manifest_path);

  // Only the newest 500 receipts are looked at.
  for (int i = 0; i < 500; ++i) {
    const fs::path junk = root_ / fmt::format("workload/remote-training/junk-{}/run.json", i);
    tq::testing::write_file(junk, "{}");
    // Later than the time of each valid receipt, so the junk fills the front of the search.
    fs::last_write_time(junk, now + std::chrono::hours(3));
  }
  // Leaves a known count: 500 junk receipts and the three valid ones.
  for (const char* gone : {"broken", "stray", "piped"}) fs::remove_all(root_ / "workload/remote-training" / gone);
  fs::last_write_time(older_run.run_manifest_path, now - std::chrono::hours(9));
  fs::last_write_time(newer_run.run_manifest_path, now - std::chrono::hours(9));
  fs::last_write_time(fs::path(foreign.plan_path).parent_path() / "run.json", now - std::chrono::hours(9));
  // All 500 places go to junk, so the valid receipts, now nine hours old, are not reached.
  EXPECT_EQ(rt::find_existing_run(manifest.string()).value(), std::nullopt);
  // Three have to go, not one: 497 junk and 3 valid make exactly 500. The valid ones share the
  // same age, so with fewer removed it would be open which of them fell inside the limit.
  fs::remove_all(root_ / "workload/remote-training/junk-0");
  fs::remove_all(root_ / "workload/remote-training/junk-1");
  fs::remove_all(root_ / "workload/remote-training/junk-2");
  // The two matching runs are equally old now, so the check asks only that one is found, not
  // which.
  EXPECT_TRUE(rt::find_existing_run(manifest.string()).value());
}

}  // namespace
