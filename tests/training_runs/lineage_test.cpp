/*
 * Checks the experiment-lineage functions in two ways: the readers of plans, manifests and run
 * receipts work on files in a temporary directory, while recording, queueing and bridge calls go
 * to a scripted command-line tool. Environment variables select that tool and its canned answer,
 * so a test sets the answer first, makes the call, and then reads the argument list the tool
 * logged. Refusals are checked by their message and, where it matters, by a log that has not
 * grown, which shows that the input was judged before a process was started.
 */
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json/json.h"
#include "core/text.h"
#include "support/helper_env.h"
#include "support/temp_dir.h"
#include "training_runs/experiment_lineage.h"

namespace {

namespace fs = std::filesystem;
namespace el = tq::experiment_lineage;
using tq::json::Value;
using tq::testing::write_file;

TEST(LineageContexts, PlansAndManifestsNameTheirDataSelection) {
  tq::testing::TempDir dir;
  // Results are compared as path strings, so a temporary root that is itself a symlink must be
  // resolved before the expected values are built from it.
  const fs::path base = fs::canonical(dir.path());
  write_file(base / "p/plan.json", R"({"split_hash":"h","workload_name":"Tickets"})");
  // This plan differs from the first by a source_dataset_id that is present but null. An absent
  // key falls back to the workload name as the source; a null one is refused.
  write_file(base / "q/plan.json", R"({"split_hash":"h","workload_name":"Tickets","source_dataset_id":null})");
  // The space and the newline around the path must be trimmed, or the file would not be found.
  const Value plan = el::plan_lineage_context(" " + (base / "p/plan.json").string() + "\n").value();
  // The plan's own digest rides along, so an approval of this experiment covers these bytes only.
  const std::string digest = tq::files::sha256_bytes(R"({"split_hash":"h","workload_name":"Tickets"})");
  EXPECT_EQ(plan, (Value{{"data_selection", {{"plan_sha256", digest}, {"selection_hash", "h"}, {"source", "Tickets"}}},
                         {"lineage_dir", (base / "p").string()},
                         {"schema_version", "tarnquiver.desktop.lineage_context.v1"}}));
  EXPECT_EQ(el::plan_lineage_context((base / "q/plan.json").string()).error(),
            "The training plan omitted its source dataset.");
  // A directory is given where a file is needed. Just the start of the message is compared, since
  // the system's own reason follows it.
  EXPECT_TRUE(el::plan_lineage_context((base / "p").string()).error().starts_with("The training plan could not be read: "));

  const std::string splits = R"("splits":{"train":{"sha256":"a"},"dev":{"sha256":"b"},"holdout":{"sha256":"c"}})";
  write_file(base / "d/dataset-manifest.json", R"({"dataset_id":"t","artifact_root":"/gone",)" + splits + "}");
  const Value dataset = el::dataset_lineage_context((base / "d/dataset-manifest.json").string()).value();
  // The digest covers one name:hash line per split in the order train, dev, holdout, each ended by
  // a line feed, so a change to one split's hash or to the order changes it.
  EXPECT_EQ(dataset["data_selection"]["splits_sha256"], tq::files::sha256_bytes("train:a\ndev:b\nholdout:c\n"));
  // The selection hash is the train split's hash alone.
  EXPECT_EQ(dataset["data_selection"]["selection_hash"], "a");
  // The lineage directory is the folder holding the manifest, not the artifact_root written inside
  // it, which points at a path that does not exist.
  EXPECT_EQ(dataset["lineage_dir"], (base / "d").string());
  // Both dev and holdout are missing here; the message names dev, the first gap in split order.
  write_file(base / "e/dataset-manifest.json", R"({"dataset_id":"t","splits":{"train":{"sha256":"a"}}})");
  EXPECT_EQ(el::dataset_lineage_context((base / "e/dataset-manifest.json").string()).error(),
            "The dataset manifest omitted the dev split hash.");

  // This receipt has an adapter path but no hash for it, so the reference carries an empty sha256
  // instead of failing.
  write_file(base / "r/run.json", R"({"schema_version":"tarnquiver.local_sft.run.v1","model":{"adapter_path":"/a"}})");
  EXPECT_EQ(el::training_artifact_ref((base / "r/run.json").string()).value(),
            (Value{{"kind", "lora_adapter"}, {"ref", "/a"}, {"sha256", ""}}));
  write_file(base / "r/remote.json", R"({"schema_version":"tarnquiver.remote_training.run.v1"})");
  EXPECT_TRUE(el::training_artifact_ref((base / "r/remote.json").string()).error().starts_with(
      "This training run has no benchmark-servable artifact yet"));
}

// The command-line tool played by a scripted stand-in that logs every call.
class LineageTool : public ::testing::Test {
 protected:
  // The last two variables are unset so that values left in the surrounding shell cannot turn the
  // default answer into a failure.
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    env_.set("TARNQUIVER_BIN", tq::testing::fake("lineage-cli").string())
        .set("FAKE_CLI_LOG", (base_ / "calls.jsonl").string())
        .set("FAKE_CLI_OUT", R"({"schema_version":"tarnquiver.experiment.v1","experiment_id":"exp-1"})")
        .unset("FAKE_CLI_ERR")
        .unset("FAKE_CLI_EXIT");
    fs::create_directories(base_ / "lineage");
    // An empty object is enough, because the comparison tests need benchmark.json to be present,
    // not to hold anything.
    write_file(base_ / "bench/benchmark.json", "{}");
    write_file(base_ / "adapter/adapter.safetensors", "x");
  }
  // Reads the whole log again on each use and returns the argument lists oldest first, so back()
  // is the latest call.
  std::vector<Value> calls() const {
    std::vector<Value> out;
    std::istringstream in(tq::testing::read_file(base_ / "calls.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(tq::json::parse(line).value()["argv"]);
    return out;
  }
  // A request that is accepted as it stands; the tests below edit copies of it. The spaces around
  // the label are there to be trimmed.
  el::ComparisonRequest comparison() const {
    return {(base_ / "bench").string(), " local ", (base_ / "adapter").string(), "incumbent=v2", std::nullopt,
            std::nullopt};
  }

  // Members are destroyed in reverse order, so the environment object goes before the directory
  // its variables point into.
  tq::testing::TempDir dir_;
  tq::testing::ScopedEnv env_;
  fs::path base_;
};

TEST_F(LineageTool, RecordsGoThroughTheToolAndComeBackChecked) {
  const Value input{{"title", "first"}};
  ASSERT_TRUE(el::record_training_experiment((base_ / "lineage").string(), input));
  // The whole record travels as one JSON argument after --input.
  EXPECT_EQ(calls().back(), Value::array({"benchmarks", "experiment", "create", (base_ / "lineage").string(),
                                          "--plain-dir", "--input", R"({"title":"first"})"}));

  struct Case {
    const char* name;
    const char* out;
    const char* err;
    const char* exit;
    std::string want;
  };
  // The first two cases exit non-zero and are answered from standard error, with a fixed sentence
  // when it is empty. The last two exit 0, so their output itself is judged: the text is not JSON,
  // and the id contains a space.
  const Case cases[] = {
      {"no diagnostic", "", "", "2", "No diagnostic was returned."},
      {"diagnostic trimmed", "", "  the lineage is locked\n", "1", "the lineage is locked"},
      {"not json", "done", "", "0", "The Tarnquiver CLI returned malformed JSON."},
      {"invalid returned id", R"({"schema_version":"tarnquiver.experiment.v1","experiment_id":"exp 1"})", "", "0",
       "The Tarnquiver CLI returned an invalid experiment record."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("FAKE_CLI_OUT", c.out).set("FAKE_CLI_ERR", c.err).set("FAKE_CLI_EXIT", c.exit);
    EXPECT_EQ(el::record_training_experiment((base_ / "lineage").string(), input).error(), c.want);
  }

  // Counted after the table above, whose cases do reach the tool.
  const std::size_t before = calls().size();
  EXPECT_EQ(el::record_training_experiment((base_ / "lineage").string(), Value::array()).error(),
            "The experiment record must be a JSON object.");
  // An id starting with a dash could be read as an option on the command line.
  EXPECT_EQ(el::update_training_experiment((base_ / "lineage").string(), "-rf", Value::object()).error(),
            "The experiment id is invalid.");
  EXPECT_EQ(el::update_training_experiment((base_ / "lineage").string(), "exp-1", "x").error(),
            "The experiment patch must be a JSON object.");
  // 101 * 1024 is 103,424 bytes, already over the limit of 102,400 before the key and the quotes
  // are added.
  EXPECT_TRUE(el::record_training_experiment((base_ / "lineage").string(), Value{{"big", std::string(101 * 1024, 'x')}})
                  .error()
                  .starts_with("The experiment input is larger than 100 KiB"));
  // The fixed part of this message is 48 characters long; the rest depends on the system.
  EXPECT_EQ(el::record_training_experiment((base_ / "nowhere").string(), input).error().substr(0, 48),
            "The experiment lineage directory is unavailable:");
  EXPECT_EQ(calls().size(), before) << "no refused call reaches the tool";
}

TEST_F(LineageTool, AComparisonCopiesItsExperimentOnceThenQueues) {
  env_.set("FAKE_CLI_OUT", R"({"run_id":"run-7"})");
  ASSERT_TRUE(el::queue_benchmark_comparison_run(comparison()));
  // The trimmed label and the adapter path are joined as local=<path>. The incumbent is passed
  // twice, as a model and as the incumbent, and no --experiment appears without an experiment id.
  EXPECT_EQ(calls().back(),
            Value::array({"runs", "queue", "--benchmark", (base_ / "bench").string(), "--local-arm",
                          "local=" + (base_ / "adapter").string(), "--models", "incumbent=v2", "--incumbent",
                          "incumbent=v2", "--trivial-arms", "majority_class"}));

  auto with_experiment = comparison();
  with_experiment.experiment_id = "exp-1";
  // The benchmark folder has no experiments.jsonl yet, so without a lineage directory there is
  // nowhere to copy the record from.
  EXPECT_EQ(el::queue_benchmark_comparison_run(with_experiment).error(),
            "The experiment record is not in the benchmark yet and no lineage directory was provided.");
  with_experiment.lineage_dir = (base_ / "lineage").string();
  write_file(base_ / "lineage/experiments.jsonl", R"({"schema_version":"tarnquiver.experiment.v1","experiment_id":"exp-1"})" "\n");
  ASSERT_TRUE(el::queue_benchmark_comparison_run(with_experiment));
  const auto all = calls();
  // Stops the test before size() - 2 could wrap around on a shorter log.
  ASSERT_GE(all.size(), 2u);
  // The copy has to come before the queue call that names the experiment; index 2 is the word
  // after "benchmarks experiment".
  EXPECT_EQ(all[all.size() - 2][2], "create");
  EXPECT_EQ(all.back().back(), "exp-1");

  struct Case {
    const char* name;
    std::function<void(el::ComparisonRequest&)> edit;
    std::string want;
  };
  // An equals sign is refused in the label, which is joined to its path by one, but accepted in
  // the incumbent, whose default here is incumbent=v2. The last case names a directory that exists
  // but lacks benchmark.json.
  const Case cases[] = {
      {"label with =", [](auto& r) { r.local_arm_label = "a=b"; }, "The trained model arm label is invalid."},
      {"incumbent with a comma", [](auto& r) { r.incumbent_model = "a,b"; }, "The incumbent model id is invalid."},
      {"no benchmark", [this](auto& r) { r.benchmark_dir = (base_ / "lineage").string(); },
       "Compare on a real benchmark directory (benchmark.json missing)."},
  };
  const std::size_t before = calls().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = comparison();
    c.edit(request);
    EXPECT_EQ(el::queue_benchmark_comparison_run(request).error(), c.want);
  }
  EXPECT_EQ(calls().size(), before);
  // The tool succeeds with valid JSON, yet an answer without a run id still counts as a failure.
  env_.set("FAKE_CLI_OUT", "{}");
  EXPECT_EQ(el::queue_benchmark_comparison_run(comparison()).error(), "The Tarnquiver CLI queued a run without a run id.");
}

TEST_F(LineageTool, LabelsAndIdsThatLookLikeOptionsGoAsValues) {
  env_.set("FAKE_CLI_OUT", R"({"run_id":"run-8"})");
  // The record is already in the benchmark folder, so no lineage directory is needed for the
  // experiment named -m.
  write_file(base_ / "bench/experiments.jsonl", R"({"schema_version":"tarnquiver.experiment.v1","experiment_id":"-m"})" "\n");
  struct Case {
    std::string label, incumbent;
    std::optional<std::string> experiment;
  };
  // Outer spaces are trimmed and inner ones kept: " -x " is sent as -x=<path>, while the tab
  // inside the second label survives.
  const Case cases[] = {{"-x", "-m", std::nullopt}, {"a\tb", "--models", "-m"}, {" -x ", "--json", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + "|" + c.incumbent);
    auto request = comparison();
    request.local_arm_label = c.label;
    request.incumbent_model = c.incumbent;
    request.experiment_id = c.experiment;
    ASSERT_TRUE(el::queue_benchmark_comparison_run(request));
    const std::string label(tq::text::trim(c.label));
    Value want = Value::array({"runs", "queue", "--benchmark", (base_ / "bench").string(), "--local-arm",
                               label + "=" + (base_ / "adapter").string(), "--models", c.incumbent, "--incumbent",
                               c.incumbent, "--trivial-arms", "majority_class"});
    // The experiment comes last, as an option followed by its own separate argument, even when the
    // id itself looks like an option.
    if (c.experiment) {
      want.push_back("--experiment");
      want.push_back(*c.experiment);
    }
    EXPECT_EQ(calls().back(), want);
  }
}

TEST_F(LineageTool, TheBridgeAsksTheToolForItsVerb) {
  // The benchmark counts as existing once benchmark/manifest.json is there under the given root.
  write_file(base_ / "root/benchmark/manifest.json", "{}");
  env_.set("FAKE_CLI_HELP", "Verbs:\n  from-dataset   build a benchmark\n");
  const Value status = el::benchmark_bridge_status((base_ / "root").string()).value();
  EXPECT_EQ(status["benchmark_exists"], true);
  EXPECT_EQ(status["from_dataset_available"], true);

  // The verb's name inside a sentence must not count; in the help text above it stood at the head
  // of its own indented entry.
  env_.set("FAKE_CLI_HELP", "Use from-dataset to build one.\n");
  EXPECT_EQ(el::benchmark_bridge_status((base_ / "root").string()).value()["from_dataset_available"], false);
  EXPECT_EQ(el::create_benchmark_from_dataset((base_ / "root").string()).error(),
            "This Tarnquiver CLI cannot build a benchmark from a dataset yet (no `benchmarks from-dataset` verb).");
  // A tool that fails its help call offers no verb (a missing one falls back to the bundled tool).
  env_.set("TARNQUIVER_BIN", "/bin/false");
  EXPECT_EQ(el::benchmark_bridge_status((base_ / "root").string()).value()["from_dataset_available"], false);
}

}  // namespace
