/*
 * Tests how the chat tools gather runs from a workload folder. Runs are recorded into a
 * runs-index.json, either in the workload itself or in a dataset folder under classification, and
 * the tools merge those indexes by the time they were written. training_runs lists the merged runs
 * up to a limit, while training_outcome picks the latest or looks one up by id. The helpers record
 * runs and then set the index times, so the expected order is exact.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "support/helper_env.h"
#include "support/temp_dir.h"
#include "training_runs/training_chat_tools.h"
#include "training_runs/training_outcome.h"

namespace {

namespace fs = std::filesystem;
namespace tools = tq::training_chat_tools;
namespace to = tq::training_outcome;
using tq::json::Value;
using tq::testing::write_file;

// Records a finished run the way the poll does: the index lands in the folder above the plan's
// remote-training, and the outcome beside the plan.
void record(const fs::path& folder, const std::string& plan_id, const std::string& run_id, bool with_outcome = true) {
  // The run folder sits two levels below folder, and folder/runs-index.json is the index that gets
  // written. The assertions leave only this helper when they fail, so the calling test goes on.
  const fs::path run_dir = folder / "remote-training" / plan_id;
  fs::create_directories(run_dir);
  const Value plan{{"plan_id", plan_id}, {"recipe_id", "text_classification_exact_label_v1"}, {"split_hash", "s"}};
  const Value result{{"outcome", "promoted"}, {"metrics", Value::array({Value{{"id", "correct_answers"}, {"value", 0.9}}})}};
  ASSERT_TRUE(to::record_run_lineage(plan, result, run_id, "completed", run_dir));
  if (with_outcome) {
    write_file(run_dir / "outcome.json",
               tq::json::write(Value{{"schema_version", to::kOutcomeSchema}, {"run_id", run_id}}));
  }
}

// Makes `folder`'s index look written `age` ago, so the order does not hang on the clock's grain.
void age(const fs::path& folder, int minutes) {
  // The index must already exist, since last_write_time throws otherwise. Recording another run
  // writes the index again, so call this after the last record for a folder.
  fs::last_write_time(folder / "runs-index.json",
                      fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
}

std::vector<std::string> ids(const Value& answer) {
  std::vector<std::string> out;
  for (const auto& run : answer["runs"]) out.push_back(run["run_id"].get<std::string>());
  return out;
}

// Takes extra by value, so adding the root never changes the caller's arguments.
Value at(const fs::path& root, Value extra = Value::object()) {
  extra["artifact_root"] = root.string();
  return extra;
}

TEST(TrainingChatTools, AWorkloadFindsTheRunsAndOutcomesOfItsPreparedDatasetsNewestFirst) {
  tq::testing::TempDir tmp;
  const fs::path workload = tmp.path() / "w";
  const fs::path older = workload / "classification" / "tickets-aaaa";
  const fs::path newer = workload / "classification" / "tickets-0000";
  record(older, "p-old", "run-old-1");
  record(older, "p-old2", "run-old-2", false);
  record(newer, "p-new", "run-new-1");
  age(older, 30);
  age(newer, 5);
  // A folder with no runs yet and a stray file do not count.
  fs::create_directories(workload / "classification" / "empty");
  write_file(workload / "classification" / "notes.txt", "x");

  auto runs = tools::training_runs(at(workload));
  ASSERT_TRUE(runs) << runs.error();
  // Indexes go newest first, and so do the runs inside each one: run-old-2 was recorded after
  // run-old-1 and therefore comes before it.
  EXPECT_EQ(ids(*runs), (std::vector<std::string>{"run-new-1", "run-old-2", "run-old-1"}));
  EXPECT_EQ((*runs)["runs_total"], 3);
  EXPECT_EQ((*runs)["truncated"], false);
  EXPECT_EQ((*runs)["runs"][0]["outcome_exists"], true);
  EXPECT_EQ((*runs)["runs"][1]["outcome_exists"], false);
  EXPECT_EQ((*runs)["runs"][2]["outcome_exists"], true);

  // The latest run is the newest index's last one; an older run is found by its id.
  auto latest = tools::training_outcome(at(workload));
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ((*latest)["run_id"], "run-new-1");
  EXPECT_EQ((*latest)["outcome_path"], (newer / "remote-training" / "p-new" / "outcome.json").string());
  // The blanks around the id are deliberate: it is trimmed before the lookup.
  auto old = tools::training_outcome(at(workload, {{"run_id", " run-old-1 "}}));
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ((*old)["outcome"]["run_id"], "run-old-1");
  EXPECT_EQ((*old)["outcome_path"], (older / "remote-training" / "p-old" / "outcome.json").string());
  EXPECT_EQ(tools::training_outcome(at(workload, {{"run_id", "run-old-2"}})).error(),
            "Run run-old-2 has no outcome.json yet. Summarize the training outcome first.");
  // An unknown id gets a different answer from run-old-2, which is indexed but has no outcome
  // file.
  EXPECT_EQ(tools::training_outcome(at(workload, {{"run_id", "run-gone"}})).error(),
            "Run run-gone is not in the runs-index.");

  // Writing an older dataset's index again moves its runs to the front.
  age(older, 1);
  // The older index is now 1 minute old against 5 for the other. By name tickets-0000 comes before
  // tickets-aaaa, which agreed with the first order, so this reversal is what shows that time
  // decides.
  EXPECT_EQ(ids(*tools::training_runs(at(workload))),
            (std::vector<std::string>{"run-old-2", "run-old-1", "run-new-1"}));

  // A dataset folder given directly answers its own runs only.
  auto own = tools::training_runs(at(newer));
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(ids(*own), (std::vector<std::string>{"run-new-1"}));
  EXPECT_EQ((*own)["runs_total"], 1);
  // The run exists in the neighbouring dataset, but a search that starts in one dataset folder
  // does not reach across.
  EXPECT_EQ(tools::training_outcome(at(newer, {{"run_id", "run-old-1"}})).error(),
            "Run run-old-1 is not in the runs-index.");
}

TEST(TrainingChatTools, AWorkloadsOwnIndexStandsBesideItsDatasetsAndTheFirstFiftyAreShown) {
  tq::testing::TempDir tmp;
  const fs::path workload = tmp.path() / "w";
  const fs::path dataset = workload / "classification" / "d";
  // Thirty runs in each of two indexes make 60, more than the 50 that are shown.
  for (int i = 0; i < 30; ++i) record(workload, "top-" + std::to_string(i), "top-" + std::to_string(i), false);
  for (int i = 0; i < 30; ++i) record(dataset, "ds-" + std::to_string(i), "ds-" + std::to_string(i), false);
  age(workload, 20);
  age(dataset, 10);

  auto runs = tools::training_runs(at(workload));
  ASSERT_TRUE(runs) << runs.error();
  const auto shown = ids(*runs);
  // The dataset's index is newer, so its runs fill places 0 to 29, from ds-29 down to ds-0. The
  // remaining 20 places hold top-29 down to top-10, and runs_total still counts all 60.
  ASSERT_EQ(shown.size(), 50u);
  EXPECT_EQ(shown.front(), "ds-29");
  EXPECT_EQ(shown[29], "ds-0");
  EXPECT_EQ(shown[30], "top-29");
  EXPECT_EQ(shown.back(), "top-10");
  EXPECT_EQ((*runs)["runs_total"], 60);
  EXPECT_EQ((*runs)["truncated"], true);
  // top-3 falls outside the fifty shown, yet it is found by id: the limit applies to the listing
  // and not to the lookup.
  EXPECT_EQ(tools::training_outcome(at(workload, {{"run_id", "top-3"}})).error(),
            "Run top-3 has no outcome.json yet. Summarize the training outcome first.");
  const fs::path top_outcome = workload / "remote-training" / "top-3" / "outcome.json";
  write_file(top_outcome, tq::json::write(Value{{"schema_version", to::kOutcomeSchema}}));
  auto found = tools::training_outcome(at(workload, {{"run_id", "top-3"}}));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["outcome_path"], top_outcome.string());
}

TEST(TrainingChatTools, OnlyIndexesReachedWithoutALinkCountAndABrokenOneIsReported) {
  tq::testing::TempDir tmp;
  const fs::path workload = tmp.path() / "w";
  const fs::path outside = tmp.path() / "outside";
  // Gives the links below a valid index to point at. If a link were followed, run-out would be
  // listed instead of the expected error.
  record(outside, "p-out", "run-out");
  fs::create_directories(workload / "classification" / "real");
  const std::string none = "No runs-index.json under " + workload.string() + ". Run and summarize a training run first.";

  struct Case {
    const char* name;
    std::function<void()> place;
    std::string want;
  };
  // A link or a folder in place of an index counts as no index at all. A regular file with the
  // wrong content is different: it produces its own error and is not passed over.
  const Case cases[] = {
      {"no dataset has run", [] {}, none},
      {"a dataset folder that is a link", [&] { fs::create_directory_symlink(outside, workload / "classification" / "linked"); },
       none},
      {"an index that is a link",
       [&] { fs::create_symlink(outside / "runs-index.json", workload / "classification" / "real" / "runs-index.json"); },
       none},
      {"an index that is a folder", [&] { fs::create_directories(workload / "classification" / "real" / "runs-index.json"); },
       none},
      {"an index of another schema",
       [&] { write_file(workload / "classification" / "real" / "runs-index.json", R"({"schema_version":"x","runs":[]})"); },
       "The runs-index has an unexpected schema."},
      {"an index without runs",
       [&] {
         write_file(workload / "classification" / "real" / "runs-index.json",
                    tq::json::write(Value{{"schema_version", to::kRunsIndexSchema}}));
       },
       "The runs-index is missing its runs list."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the previous case. remove_all deletes a link without following it, so the index in
    // outside survives for the next case.
    fs::remove_all(workload / "classification", ec);
    fs::create_directories(workload / "classification" / "real");
    c.place();
    EXPECT_EQ(tools::training_runs(at(workload)).error(), c.want);
    // Both tools must give the same error, as they depend on the same indexes.
    EXPECT_EQ(tools::training_outcome(at(workload)).error(), c.want);
  }
}

}  // namespace
