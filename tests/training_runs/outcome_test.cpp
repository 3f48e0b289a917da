/*
 * Checks how a finished training run is read, judged and recorded. Summarizing starts from a run
 * receipt, reads the plan and the result, writes outcome.json and then records the run as a line
 * in an append-only log and an entry in an index, both kept in the artifact root above
 * remote-training. A run id gets one log line however often it is recorded, while its index entry
 * is replaced. The log is written before the index, so a failed append leaves the run unindexed
 * and a later attempt still writes its line. Other tests cover the readers, gate thresholds,
 * failure clusters and recordings from several threads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "core/json/json.h"
#include "support/helper_env.h"
#include "support/temp_dir.h"
#include "training_runs/training_outcome.h"

namespace {

namespace fs = std::filesystem;
namespace to = tq::training_outcome;
using tq::json::Value;
using tq::testing::read_file;
using tq::testing::write_file;

Value parse(const std::string& text) { return tq::json::parse(text).value(); }

// Counts line feeds, so a last line without one would not be counted; a complete record ends with
// one.
std::size_t line_count(const fs::path& p) {
  const std::string text = read_file(p);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Takes a list of pairs and not a map, because the order and repeated ids matter to the reader
// under test.
Value metrics(std::initializer_list<std::pair<const char*, Value>> values) {
  Value out = Value::array();
  for (const auto& [id, value] : values) out.push_back(Value{{"id", id}, {"value", value}});
  return out;
}

TEST(TrainingResultReaders, TheFirstElementWithAnIdDecidesItsMetric) {
  struct Case {
    const char* name;
    Value result;
    std::optional<double> want;
  };
  // The first element with the id decides even when its value is unusable: "0.9" as a string gives
  // nothing, and the number behind it is not tried. Elements that are not objects, or whose id is
  // not a string, are passed over, so the third case still finds 0.5.
  const Case cases[] = {
      {"string then number", {{"metrics", metrics({{"correct_answers", "0.9"}, {"correct_answers", 0.9}})}}, {}},
      {"integral", {{"metrics", metrics({{"correct_answers", 1}})}}, 1.0},
      {"after other ids", {{"metrics", Value::array({1, Value{{"id", 3}}, Value{{"id", "correct_answers"}, {"value", 0.5}}})}}, 0.5},
      {"no metrics", Value::object(), {}},
      {"metrics object", {{"metrics", {{"correct_answers", 1}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to::metric_value(c.result, "correct_answers"), c.want);
  }
}

TEST(TrainingResultReaders, ReadJsonNamesThePath) {
  tq::testing::TempDir dir;
  // The array is cut off after its comma, so the file can be read but not parsed.
  const fs::path broken = write_file(dir.path() / "r.json", "[1,");
  EXPECT_EQ(to::read_json(broken).error(), broken.string() + " is not valid JSON.");
  // The system's reason follows the path, so only the beginning is compared.
  EXPECT_TRUE(to::read_json(dir.path() / "none.json").error().starts_with("Could not read " +
                                                                         (dir.path() / "none.json").string() + ": "));
}

TEST(TrainingResultReaders, LocalDatasetContextReadsWhatIsThere) {
  tq::testing::TempDir dir;
  const fs::path manifest = write_file(
      dir.path() / "dataset-manifest.json",
      R"({"source_sha256":"abc","mapping":{"group_column":"account"},"split_policy":{"name":"deterministic-stratified-group-aware-v2"}})");
  // The first held-out artifact decides. Neither the 9 training rows nor the second held-out
  // entry's 7 may appear in the answer, not even when the first entry's row count is unusable.
  const auto plan_with = [&](Value row_count, const std::string& manifest_path) {
    return Value{{"source_manifest_path", manifest_path},
                 {"artifacts", Value::array({Value{{"artifact_role", "train"}, {"path", "x"}, {"row_count", 9}},
                                             Value{{"artifact_role", "heldout"}, {"path", "/gone/heldout.jsonl"},
                                                   {"row_count", row_count}},
                                             Value{{"artifact_role", "heldout"}, {"row_count", 7}}})}};
  };
  // Only the run directory's heldout.jsonl stands in for the moved held-out file.
  auto none = to::local_dataset_context(plan_with(120, manifest.string()), dir.path());
  // The plan states 120 rows, but the held-out file is neither at its recorded path nor in the run
  // directory, so no count is reported.
  EXPECT_FALSE(none.heldout_rows);
  write_file(dir.path() / "heldout.jsonl", "{}\n");

  auto full = to::local_dataset_context(plan_with(120, manifest.string()), dir.path());
  // The file written above has a single line, so 120 comes from the plan: the file has to exist,
  // but its lines are not counted.
  EXPECT_EQ(full.heldout_rows, 120u);
  EXPECT_EQ(full.source_sha256, "abc");
  EXPECT_EQ(full.group_column, "account");
  EXPECT_TRUE(full.stratified);
  // A row count must be a non-negative integer: a negative number, a floating-point 120.0 and a
  // string are all dropped.
  for (const Value& bad : {Value(-1), Value(120.0), Value("120")}) {
    EXPECT_FALSE(to::local_dataset_context(plan_with(bad, manifest.string()), dir.path()).heldout_rows) << bad;
  }
  write_file(dir.path() / "bad.json", "{");
  // A missing manifest and a malformed one are treated alike: the fields it would supply stay
  // empty and no error is raised.
  for (const std::string& path : {(dir.path() / "missing.json").string(), (dir.path() / "bad.json").string()}) {
    auto empty = to::local_dataset_context(plan_with(1, path), dir.path());
    EXPECT_FALSE(empty.source_sha256 || empty.group_column || empty.stratified) << path;
  }
}

// Lays out an artifact root W with one run directory at W/remote-training/p1. The index and the
// log belong directly in W, so runs in sibling directories would share them.
class RunLineage : public ::testing::Test {
 protected:
  fs::path run_dir() const { return dir_.path() / "W" / "remote-training" / "p1"; }
  fs::path index_path() const { return dir_.path() / "W" / "runs-index.json"; }
  fs::path log_path() const { return dir_.path() / "W" / "eval-results.v1.jsonl"; }
  Value index() const { return parse(read_file(index_path())); }
  // Only the run directory is created; the first recording has to create the index and the log
  // itself.
  void SetUp() override { fs::create_directories(run_dir()); }

  Value plan_{{"plan_id", "p1"}, {"recipe_id", "r1"}, {"split_hash", "h1"}, {"plan_path", "/w/plan.json"},
              {"output_model_name", "mine"}};
  // There is no output_model here, so the recorded model name has to come from the plan.
  Value result_{{"outcome", "promoted"}, {"spend_usd", 3.5}, {"metrics", metrics({{"correct_answers", 0.9}})}};
  tq::testing::TempDir dir_;
};

TEST_F(RunLineage, ARunIsRecordedOnceAndItsEntryReplacedAfter) {
  auto first = to::record_run_lineage(plan_, result_, "run-1", "completed", run_dir());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (Value{{"appended", true},
                           {"eval_results_path", log_path().string()},
                           {"runs_index_path", index_path().string()}}));
  struct stat st{};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  // The log is readable and writable by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Value line = parse(read_file(log_path()));
  // The score is the value of the correct_answers metric.
  EXPECT_EQ(line["score"], 0.9);
  EXPECT_EQ(line["status"], "ok");
  EXPECT_EQ(line["model"], "mine");
  EXPECT_EQ(line["provenance"]["artifact_refs"], Value::array({"/w/plan.json"}));
  EXPECT_FALSE(line.contains("mode"));

  // A second run gives the replacement below a neighbour that it must neither move nor drop.
  ASSERT_TRUE(to::record_run_lineage(plan_, result_, "run-2", "failed", run_dir()));
  Value before = index();
  const Value created = before["runs"][0]["created_at"];

  // With the metrics emptied, an entry merged with its old version would keep the accuracy of 0.9;
  // a replaced one has null.
  result_["metrics"] = Value::array();
  auto again = to::record_run_lineage(plan_, result_, "run-1", "cancelled", run_dir());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["appended"], false);
  // One line for run-1 and one for run-2: recording run-1 again added none.
  EXPECT_EQ(line_count(log_path()), 2u);
  Value after = index();
  ASSERT_EQ(after["runs"].size(), 2u);
  // The replaced entry keeps its position and its creation time, while the status and accuracy are
  // new.
  EXPECT_EQ(after["runs"][0]["run_id"], "run-1");
  EXPECT_EQ(after["runs"][0]["created_at"], created);
  EXPECT_EQ(after["runs"][0]["status"], "cancelled");
  EXPECT_EQ(after["runs"][0]["accuracy"], nullptr);
}

TEST_F(RunLineage, TheLineCopiesWhatThePlanAndResultHold) {
  // The numeric split_hash is not a usable hash and must come out as null, not as 7. The missing
  // plan_path leaves a null in the artifact list instead of an empty list.
  Value plan{{"split_hash", 7}, {"output_model_name", "mine"}};
  Value result{{"outcome", "rejected"}, {"output_model", nullptr}};
  const Value line = to::lineage_record(plan, result, "r", std::nullopt);
  EXPECT_EQ(line["split_hash"], nullptr);
  EXPECT_EQ(line["provenance"]["split_sha256"], nullptr);
  EXPECT_EQ(line["provenance"]["artifact_refs"], Value::array({nullptr}));
  // An output_model that is present but null is copied as null. Only when the key is absent does
  // the plan's output_model_name take its place, as the last check shows.
  EXPECT_EQ(line["model"], nullptr);
  EXPECT_EQ(line["score"], nullptr);
  // Without a score the line says unscored, whatever the training outcome was.
  EXPECT_EQ(line["status"], "unscored");
  EXPECT_EQ(line["training_outcome"], "rejected");
  result.erase("output_model");
  EXPECT_EQ(to::lineage_record(plan, result, "r", "s")["model"], "mine");
}

TEST_F(RunLineage, TheArtifactRootIsAboveRemoteTrainingOnly) {
  EXPECT_EQ(to::artifact_root_of("/a/W/remote-training/p1"), fs::path("/a/W"));
  // Without a remote-training parent the run directory is its own root.
  EXPECT_EQ(to::artifact_root_of("/a/W/runs/p1"), fs::path("/a/W/runs/p1"));
  // A trailing slash gives the path an empty last component, so taking the parent twice without
  // dropping it first would stop at remote-training.
  EXPECT_EQ(to::artifact_root_of("/a/W/remote-training/p1/"), fs::path("/a/W"));
}

TEST_F(RunLineage, ABadIndexIsLeftAsItWas) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The first three cases have a schema version that is missing, not a string, or a different one.
  // The last two have the right version but no runs array.
  const Case cases[] = {
      {R"({"runs":[]})", "The existing runs-index has an unexpected schema."},
      {R"({"schema_version":1,"runs":[]})", "The existing runs-index has an unexpected schema."},
      {R"({"schema_version":"tarnquiver.training.runs_index.v2","runs":[]})",
       "The existing runs-index has an unexpected schema."},
      {R"({"schema_version":"tarnquiver.training.runs_index.v1"})", "The runs-index is missing its runs list."},
      {R"({"schema_version":"tarnquiver.training.runs_index.v1","runs":{}})", "The runs-index is missing its runs list."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(index_path(), c.text, 0600);
    EXPECT_EQ(to::record_run_lineage(plan_, result_, "run-1", "completed", run_dir()).error(), c.want);
    // The index must stay the same byte for byte, since rewriting it could destroy data this code
    // does not understand.
    EXPECT_EQ(read_file(index_path()), c.text);
    // No line was logged either, so the index is checked before the append.
    EXPECT_FALSE(fs::exists(log_path()));
  }
  // The extra owner key stands for data from elsewhere; it has to survive the rewrite of the
  // index.
  write_file(index_path(), R"({"schema_version":"tarnquiver.training.runs_index.v1","runs":[],"owner":"me"})", 0600);
  EXPECT_EQ(to::record_run_lineage(plan_, result_, "", "completed", run_dir()).error(),
            "A runs-index entry needs a run_id.");
  ASSERT_TRUE(to::record_run_lineage(plan_, result_, "run-1", "completed", run_dir()));
  EXPECT_EQ(index()["owner"], "me");
}

TEST_F(RunLineage, AnUnopenableLogLeavesTheRunUnrecorded) {
  // A directory in the log's place makes opening it for writing fail, whatever rights the test
  // runs with.
  fs::create_directories(log_path());
  const auto failed = to::record_run_lineage(plan_, result_, "run-1", "completed", run_dir());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not open the eval lineage log: ")) << failed.error();
  // The line goes first, so the next recording still writes it.
  EXPECT_FALSE(fs::exists(index_path()));
  fs::remove(log_path());
  // The earlier failure left no index entry, so this attempt counts as the first one and appends.
  EXPECT_EQ(to::record_run_lineage(plan_, result_, "run-1", "completed", run_dir()).value()["appended"], true);
  EXPECT_EQ(line_count(log_path()), 1u);

  // A link planted where the log stands is never followed.
  fs::remove(log_path());
  // The link's target does not exist, so an open that followed the link and created files would
  // make it appear. The last check looks for exactly that.
  fs::create_symlink(dir_.path() / "elsewhere", log_path());
  EXPECT_FALSE(to::record_run_lineage(plan_, result_, "run-2", "completed", run_dir()));
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
}

TEST_F(RunLineage, ConcurrentRecordingsKeepEveryRun) {
  std::vector<std::thread> threads;
  // Eight threads record three times each, 24 calls for eight run ids. Each call reads the index,
  // changes it and writes it back, so without a lock one thread could overwrite another's entry or
  // append a line twice.
  for (int i = 0; i < 8; ++i) {
    // i is captured by value, because the loop changes it while the threads are running.
    threads.emplace_back([this, i] {
      for (int repeat = 0; repeat < 3; ++repeat) {
        auto done = to::record_run_lineage(plan_, result_, "run-" + std::to_string(i), "completed", run_dir());
        EXPECT_TRUE(done) << done.error();
      }
    });
  }
  // The threads must all be finished before the files are read and the fixture goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(index()["runs"].size(), 8u);
  EXPECT_EQ(line_count(log_path()), 8u);
}

TEST(TrainingOutcome, GatesPassAtTheirThresholdAndAdviseBelowIt) {
  // 0.0625 is a power of two and exact in binary, so the tie below is a true tie.
  const Value plan{{"minimum_accuracy", 0.85}, {"minimum_improvement_over_base", 0.0625}};
  const auto next = [&](double accuracy, double improvement) {
    Value result{{"outcome", "rejected"},
                 {"metrics", metrics({{"correct_answers", accuracy}, {"improvement_over_base", improvement}})}};
    return to::build_outcome(plan, result, "r", {}).value();
  };
  const Value tie = next(0.85, 0.0625);
  EXPECT_EQ(tie["gates"]["minimum_accuracy"], (Value{{"observed", 0.85}, {"pass", true}, {"threshold", 0.85}}));
  // With both gates met, the advice about missed gates is absent and just the note on aggregate
  // metrics is left.
  ASSERT_EQ(tie["next_steps"].size(), 1u);
  EXPECT_TRUE(tie["next_steps"][0].get<std::string>().starts_with("The server returned aggregate metrics only"));

  const Value missed = next(0.8, 0.0);
  EXPECT_EQ(missed["gates"]["minimum_accuracy"]["pass"], false);
  EXPECT_EQ(missed["next_steps"][0],
            "The run missed the minimum-accuracy gate (0.800 < 0.850). Inspect the failure clusters below, add "
            "training coverage for the dominant expected answers, and re-run.");
  // The threshold 0.0625 lies exactly halfway between 0.062 and 0.063 and is printed with the even
  // last digit, so the text says 0.062.
  EXPECT_EQ(missed["next_steps"][1],
            "Improvement over the base model missed its gate (0.000 < 0.062); the base model may already cover this "
            "workload.");

  // A threshold given as a string is no threshold. The gate then reports null for pass, which
  // keeps "not judged" apart from "failed".
  const Value ungated = to::build_outcome(Value{{"minimum_accuracy", "0.9"}}, Value{{"outcome", "x"}}, "r", {}).value();
  EXPECT_EQ(ungated["gates"]["minimum_accuracy"], (Value{{"observed", nullptr}, {"pass", nullptr}, {"threshold", nullptr}}));
  EXPECT_EQ(ungated["metrics"], Value::array());
  EXPECT_EQ(to::build_outcome(plan, Value{{"metrics", Value::array()}}, "r", {}).error(),
            "The training result omitted its outcome.");
}

TEST(TrainingOutcome, FailuresClusterByExpectedAnswerFromTheFirst25) {
  Value failures = Value::array();
  for (int i = 0; i < 30; ++i) {
    // The first ten alternate between "a" and "B", five each; the rest are "x" until single
    // entries are replaced.
    std::string expected = i < 10 ? (i % 2 ? "B" : "a") : "x";
    if (i == 20) expected = "abc";
    if (i == 21) expected = "ab";
    // Past the first 25: would put "B" ahead of "a" if they were counted.
    if (i >= 25) expected = "B";
    failures.push_back(Value{{"expected", expected}, {"input_summary", std::to_string(i)}, {"actual", "z"}});
  }
  // Entry 3 was a "B" and entry 4 an "a", so both letters drop to four. A number as the expected
  // answer is grouped as (unknown), while an empty string keeps a cluster of its own.
  failures[3] = Value{{"expected", 5}, {"input_summary", "n"}};
  failures[4] = Value{{"expected", ""}};
  const Value outcome =
      to::build_outcome(Value::object(), Value{{"outcome", "x"}, {"failures", failures}}, "r", {}).value();
  // The reported total is all 30 failures, although the clusters are built from 25.
  EXPECT_EQ(outcome["data_completeness"]["failure_examples_returned"], 30);
  const Value& clusters = outcome["failure_clusters"];
  std::vector<std::pair<std::string, int>> got;
  for (const auto& c : clusters) got.emplace_back(c["expected"], c["count"]);
  // Of entries 10 to 24, two became "abc" and "ab", which leaves 13 for "x". Clusters of equal
  // size are sorted by byte value, so "B" precedes "a" and the empty string comes first among the
  // single ones.
  const std::vector<std::pair<std::string, int>> want{{"x", 13}, {"B", 4}, {"a", 4},  {"", 1},
                                                      {"(unknown)", 1}, {"ab", 1}, {"abc", 1}};
  EXPECT_EQ(got, want);
  // A cluster keeps its first three failures as examples, in input order.
  EXPECT_EQ(clusters[0]["examples"],
            Value::array({Value{{"actual", "z"}, {"input_summary", "10"}}, Value{{"actual", "z"}, {"input_summary", "11"}},
                          Value{{"actual", "z"}, {"input_summary", "12"}}}));
  // This failure had no actual answer, so its example holds a null there and the key is still
  // present.
  EXPECT_EQ(clusters[4]["examples"][0], (Value{{"actual", nullptr}, {"input_summary", "n"}}));
}

class OutcomeSummary : public RunLineage {
 protected:
  // Writes the plan and the result next to the receipt, where they are looked for when the receipt
  // names no other place, and returns the receipt's path.
  fs::path write_run(const Value& receipt) {
    write_file(run_dir() / "plan.json", tq::json::write(plan_), 0600);
    write_file(run_dir() / "result.json", tq::json::write(result_), 0600);
    return write_file(run_dir() / "run.json", tq::json::write(receipt), 0600);
  }
};

TEST_F(OutcomeSummary, WritesTheOutcomeThenRecordsTheRun) {
  plan_["minimum_accuracy"] = 0.85;
  // The receipt below has no status, so the status in the index has to follow the result's
  // outcome.
  result_["outcome"] = "cancelled";
  const fs::path receipt = write_run(Value{{"run_id", "run-1"}});
  // The spaces and the line feed around the receipt path are trimmed.
  auto summary = to::summarize_outcome("  " + receipt.string() + "\n");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["outcome_path"], (run_dir() / "outcome.json").string());
  // What is written to disk and what is returned must be the same document.
  EXPECT_EQ(parse(read_file(run_dir() / "outcome.json")), (*summary)["outcome"]);
  EXPECT_EQ((*summary)["outcome"]["output_model"], "mine");
  EXPECT_EQ((*summary)["lineage"]["appended"], true);
  EXPECT_EQ(index()["runs"][0]["status"], "cancelled");
  // Summarizing again is allowed and does not add a second log line.
  EXPECT_EQ(to::summarize_outcome(receipt.string()).value()["lineage"]["appended"], false);
}

TEST_F(OutcomeSummary, RefusesBeforeWritingAnything) {
  const fs::path receipt = write_run(Value{{"run_id", ""}});
  EXPECT_EQ(to::summarize_outcome(receipt.string()).error(), "The remote training run omitted its run_id.");
  EXPECT_EQ(to::summarize_outcome((dir_.path() / "none.json").string()).error(), "The remote training run is unavailable.");
  // A plan_path in the receipt takes precedence: a good plan.json lies beside the receipt, yet the
  // missing file it names causes the failure.
  write_run(Value{{"run_id", "run-1"}, {"plan_path", (dir_.path() / "gone.json").string()}});
  EXPECT_TRUE(to::summarize_outcome(receipt.string()).error().starts_with("Could not read "));
  // The receipt still names the missing plan, but the message is now about the result, so the
  // result is checked before the plan is read.
  fs::remove(run_dir() / "result.json");
  EXPECT_EQ(to::summarize_outcome(receipt.string()).error(),
            "This run has no result.json yet. Poll the run until it reaches a terminal status, then summarize.");
  // After all these refusals there must be neither an outcome file nor an index.
  EXPECT_FALSE(fs::exists(run_dir() / "outcome.json"));
  EXPECT_FALSE(fs::exists(index_path()));
}

}  // namespace
