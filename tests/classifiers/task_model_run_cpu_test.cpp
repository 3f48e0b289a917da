// The real runner script on the bundled CPU runtime, with packages made by
// tools/task_model_pack.py: what it asks of the model (seen through a probe in front of the
// loader), what it prints, and a whole run from the window.
#include <gtest/gtest.h>

#include <fstream>

#include "classifiers/task_model_runtime.h"
#include "classifiers/task_models.h"
#include "core/process/process.h"
#include "store/db.h"
#include "support/shell_test_support.h"
#include "support/temp_dir.h"
#include "task_model_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace task_model_runtime;

// Root of the source tree, set at build time. The packing script and the bundled interpreter are
// both found under it.
const fs::path kSource(TQ_SOURCE_DIR);

// One leaf of the training taxonomy: its three label levels and the phrases that stand for it in a
// row's text.
struct Leaf {
  const char* l1;
  const char* l2;
  const char* l3;
  std::vector<const char*> phrases;
};

const std::vector<Leaf>& leaves() {
  // Built once and shared by the training and held-out rows. The list order isn't the id order:
  // the window test expects Account, listed last here, as l1_id 0. Keep commas and quotes out of
  // labels and phrases, since labelled_csv writes them unquoted.
  static const std::vector<Leaf> all = {
      {"Billing", "Payments", "Refund", {"refund", "money back", "reimburse me", "return my payment"}},
      {"Billing", "Payments", "Double charge", {"charged twice", "double charge", "billed two times", "duplicate charge"}},
      {"Billing", "Invoices", "Missing invoice", {"invoice missing", "no invoice", "receipt not received", "where is my invoice"}},
      {"Shipping", "Delivery", "Late", {"package late", "delivery delayed", "still not arrived", "shipping slow"}},
      {"Shipping", "Delivery", "Damaged", {"box damaged", "item broken", "arrived crushed", "damaged parcel"}},
      {"Account", "Access", "Password", {"reset password", "forgot password", "cannot log in", "login fails"}},
  };
  return all;
}

// A labelled CSV (text, l1, l2, l3) of `per_leaf` rows per leaf, the same for the same seed.
std::string labelled_csv(unsigned seed, int per_leaf) {
  // Seven entries, the same number that pick(7) draws from. Change both together.
  static const char* filler[] = {"please help", "this is frustrating", "hello team", "thanks", "asap",
                                 "I ordered last week", "my order"};
  // A linear congruential generator on 32 bits, where overflow simply wraps. The shift drops the
  // low bits, which repeat with short periods in such a generator. From seed 1 the first state is
  // 1015568748, shifted to 3967065, and modulo 7 that picks filler 4.
  std::uint32_t state = seed;
  auto pick = [&](std::size_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  std::string out = "text,l1,l2,l3\n";
  for (const auto& leaf : leaves()) {
    for (int i = 0; i < per_leaf; ++i) {
      // The text is filler, phrase, filler, so the phrase carries the label and the rest is noise.
      // With six leaves, 40 rows per leaf give 240 rows and 10 give 60.
      out += fmt::format("{} {} {},{},{},{}\n", filler[pick(7)], leaf.phrases[pick(leaf.phrases.size())],
                         filler[pick(7)], leaf.l1, leaf.l2, leaf.l3);
    }
  }
  return out;
}

// Drops the newlines. A missing file gives no lines rather than an error, so a probe that never
// ran shows up as a wrong count.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The package and base model are shared by the suite, while the environment, the probe log and the
// installed variants belong to one test. Tests install under their own version names into the
// shared models directory, and the destructor clears them.
class TaskModelCpu : public ::testing::Test {
 protected:
  // One package for the suite: packing fits a head, which takes a moment.
  static void SetUpTestSuite() {
    // Held by pointer so that its life ends in TearDownTestSuite and not at program exit.
    suite_ = new tq::testing::TempDir();
    tq::testing::write_file(suite_->path() / "train.csv", labelled_csv(1, 40));
    // The models directory given here is the one the tests later use as their model home, and
    // PrintsKeysInTheirOrder takes the base model's path from it.
    auto packed = process::run({"/usr/bin/python3", (kSource / "tools/task_model_pack.py").string(), "--csv",
                                (suite_->path() / "train.csv").string(), "--out", package().string(), "--id",
                                "acme-intent", "--model-home", models().string()},
                               {.timeout = std::chrono::minutes(2)});
    ASSERT_TRUE(packed) << packed.error();
    // The first check covers a process that could not be run, this one a script that ran and
    // failed. Its standard error is the message.
    ASSERT_TRUE(packed->status.success()) << packed->err;
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  // Both paths go through suite_, so they hold only between SetUpTestSuite and TearDownTestSuite.
  static fs::path package() { return suite_->path() / "acme.tarnquiver-model"; }
  static fs::path models() { return suite_->path() / "models"; }

  TaskModelCpu() {
    probe_log_ = tmp_.path() / "probe.log";
    // The runtime takes its interpreter from the launcher's first line, so naming the probe there
    // puts it in front of the real one.
    const fs::path launcher = tq::testing::write_file(
        tmp_.path() / "mlx_vlm.server", "#!" + tq::testing::fake("task_model_probe/python3").string() + "\n");
    env_.set("HOME", (tmp_.path() / "home").string())
        .set("TARNQUIVER_MODEL_HOME", models().string())
        .set("TARNQUIVER_MLX_VLM_SERVER", launcher.string())
        .set("TQ_PROBE_LOG", probe_log_.string())
        .unset("TQ_PROBE_IDS")
        .unset("TQ_PROBE_CLOCK");
  }
  ~TaskModelCpu() override {
    // The models directory outlives the test, so installed variants are removed here while the
    // base model beside them stays. The error_code overload keeps a failed removal from throwing
    // out of a destructor.
    std::error_code ec;
    fs::remove_all(models() / "task-models", ec);
  }

  // Installs the suite's package under another version, its manifest changed by `edit`.
  template <class F>
  void install_variant(const std::string& version, F edit) {
    // Edits go to a copy, which leaves the suite's package as it was packed for the next test.
    const fs::path copy = tmp_.path() / (version + ".tarnquiver-model");
    fs::copy(package(), copy, fs::copy_options::recursive);
    auto manifest = json::parse(tq::testing::read_file(copy / "manifest.json"));
    ASSERT_TRUE(manifest);
    (*manifest)["version"] = version;
    // Only the manifest is rewritten. The sizes and hashes in it still describe the copied files,
    // so an edit must not depend on changed file content.
    edit(*manifest);
    tq::testing::write_manifest(copy, *manifest);
    // Callbacks that list no snapshots, refuse every request and report no progress, so the
    // install gets no download from them.
    task_models::BaseModelDownloads none{[] { return std::vector<models::SnapshotInfo>{}; },
                                         [](std::string_view) -> Result<std::string> { return fail("no"); },
                                         [] { return std::vector<agent_ops::DownloadProgress>{}; }};
    auto installed = task_models::install_task_model(none, copy.string());
    ASSERT_TRUE(installed) << installed.error();
  }

  std::vector<json::Value> probe_records() {
    std::vector<json::Value> out;
    for (const auto& line : lines_of(probe_log_)) out.push_back(*json::parse(line));
    // Reading consumes the log: the next call sees only records of runs made since, which lets a
    // loop expect exactly one each time.
    fs::remove(probe_log_);
    return out;
  }

  static tq::testing::TempDir* suite_;
  // Members are destroyed in reverse order, so env_ goes before the directory its variables point
  // into.
  tq::testing::TempDir tmp_;
  tq::testing::ScopedEnv env_;
  fs::path probe_log_;
};

tq::testing::TempDir* TaskModelCpu::suite_ = nullptr;

TEST_F(TaskModelCpu, TemplateAndChoiceCountFollowTheManifest) {
  install_variant("absent", [](json::Value& m) {
    // Two ways of leaving a setting out: the template is present but null, the choice count has no
    // key at all. Both must lead to the defaults, which the first case below spells out, with
    // three choices.
    m["input"]["prompt_template"] = nullptr;
    m["scorer"].erase("top_k");
  });
  install_variant("custom", [](json::Value& m) {
    m["input"]["prompt_template"] = "Sort: {text}";
    m["scorer"]["top_k"] = 5;
  });
  struct Case {
    std::string version;
    std::string rendered;
    std::size_t choices;
  } cases[] = {
      {"absent",
       "<|user|>\nClassify this feedback into the learned issue taxonomy.\n\nmy box damaged\n<|assistant|>\n", 3},
      {"custom", "<|user|>\nSort: my box damaged\n<|assistant|>\n", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto predictions = run_blocking({"acme-intent", c.version, {{std::nullopt, "my box damaged"}}});
    ASSERT_TRUE(predictions) << predictions.error();
    const auto& p = predictions->at(0);
    EXPECT_EQ(p.task_id, std::nullopt);
    ASSERT_EQ(p.top_k.size(), c.choices);
    // Compared as JSON text, so every written field of the prediction must agree with the first
    // choice.
    EXPECT_EQ(json::write(p.prediction), json::write(p.top_k[0]));
    EXPECT_EQ(p.prediction.l3, "Damaged");
    EXPECT_EQ(p.prediction.l1, "Shipping");
    // Probabilities may tie but must not rise from one choice to the next.
    for (std::size_t i = 1; i < p.top_k.size(); ++i) EXPECT_GE(p.top_k[i - 1].probability, p.top_k[i].probability);

    auto records = probe_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["rendered"], c.rendered);
    // Comparing the whole object also catches a flag that was added, not just one that changed.
    EXPECT_EQ(json::write(records[0]["flags"]),
              R"({"add_generation_prompt":true,"enable_thinking":false,"tokenize":false})");
    EXPECT_EQ(records[0]["add_special_tokens"], false);
  }
}

TEST_F(TaskModelCpu, LongPromptsKeepTheirHeadAndTail) {
  // Half-open: range(0, 3) is 0, 1, 2.
  auto range = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
  };
  auto join = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The cases fit a tail of a quarter of the limit, at most 96 ids, with the head filling the
  // rest. A limit of 100 keeps 75 and 25, a limit of 1000 keeps 904 and 96, and a limit of 3 has
  // no tail. A prompt of exactly the limit is kept whole.
  struct Case {
    int max_length;
    int ids;
    std::vector<int> kept;
  } cases[] = {
      {100, 150, join(range(0, 75), range(125, 150))},
      {1000, 1100, join(range(0, 904), range(1004, 1100))},
      {3, 10, range(0, 3)},
      {100, 100, range(0, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {}", c.max_length, c.ids));
    const std::string version = fmt::format("len{}", c.max_length);
    // Two cases share the limit 100 and therefore the version len100, so the second one reuses the
    // installed package.
    if (!fs::exists(models() / "task-models" / "acme-intent" / (version + ".tarnquiver-model"))) {
      install_variant(version, [&](json::Value& m) { m["input"]["max_length"] = c.max_length; });
    }
    // Sets the prompt's length in ids. They count up from 0, so each kept id is also its position
    // in the full prompt.
    env_.set("TQ_PROBE_IDS", std::to_string(c.ids));
    auto predictions = run_blocking({"acme-intent", version, {{"1", "text"}}});
    ASSERT_TRUE(predictions) << predictions.error();
    auto records = probe_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["ids"].get<std::vector<int>>(), c.kept);
  }
}

TEST_F(TaskModelCpu, ElapsedTimeRoundsHalvesToEven) {
  install_variant("clock", [](json::Value&) {});
  // Readings in seconds, a start and an end for each row: 2.5, 3.5 and 4.5 ms. Rounding halves up
  // would give 3, 4 and 5. Each start is 0, so no subtraction error can move a value off its half.
  env_.set("TQ_PROBE_CLOCK", "0,0.0025,0,0.0035,0,0.0045");
  auto predictions = run_blocking({"acme-intent", "clock", {{"a", "x"}, {"b", "y"}, {"c", "z"}}});
  ASSERT_TRUE(predictions) << predictions.error();
  std::vector<std::uint64_t> elapsed;
  for (const auto& p : *predictions) elapsed.push_back(p.elapsed_ms);
  EXPECT_EQ(elapsed, (std::vector<std::uint64_t>{2, 4, 4}));
}

TEST_F(TaskModelCpu, PrintsKeysInTheirOrder) {
  install_variant("keys", [](json::Value&) {});
  // Runs the script directly, because run_blocking returns parsed predictions and the order of the
  // printed keys would be lost.
  auto out = process::run(
      {(kSource / "resources/task-model-runtime/bin/python3").string(), "-c", std::string(runner_script()),
       "--bundle", (models() / "task-models/acme-intent/keys.tarnquiver-model").string(), "--base-model",
       (models() / "tarnquiver-hash-encoder-128").string()},
      {.timeout = std::chrono::minutes(1), .stdin_data = std::string("{\"task_id\":\"r1\",\"text\":\"caf\xc3\xa9 refund\"}\n\n")});
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->status.success()) << out->err;
  const std::string& line = out->out;
  // The input ends with an empty line, which must produce no output of its own.
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_TRUE(line.starts_with(R"({"task_id": "r1", "prediction": {"l1_id": )")) << line;
  std::size_t at = 0;
  for (const char* key : {"\"l1\"", "\"l2_id\"", "\"l2\"", "\"l3_id\"", "\"l3\"", "\"probability\"", "\"top_k\"",
                          "\"elapsed_ms\""}) {
    // Each search starts at the previous key, so a key that comes too early is not found. The
    // quotes in the patterns keep "l1" from matching "l1_id".
    const auto found = line.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " after " << at << " in " << line;
    at = found;
  }
}

TEST_F(TaskModelCpu, RunsFromTheWindowOnTheBundledRuntime) {
  // No launcher: the interpreter is the bundled runtime's, found from the source tree.
  env_.unset("TARNQUIVER_MLX_VLM_SERVER").set("XDG_DATA_HOME", (tmp_.path() / "xdg").string());
  tq::testing::Harness harness(&dispatcher::global());
  auto opened = Db::open(tmp_.path() / "store");
  ASSERT_TRUE(opened) << opened.error();
  // The commands below work on this store, and its benchmark rows are counted after the
  // evaluation.
  ASSERT_TRUE(harness.app->manage(*opened));

  auto [installed_ok, installed] =
      harness.reply(harness.call("install_task_model", json::Value{{"path", package().string()}}));
  ASSERT_TRUE(installed_ok) << installed;

  // Another seed draws other combinations of the same phrases, 60 rows in all.
  const fs::path held_out = tq::testing::write_file(tmp_.path() / "held-out.csv", labelled_csv(2, 10));
  auto [file_ok, file_text] = harness.reply(harness.call(
      "run_task_model_file",
      json::Value{{"request", {{"model_id", "acme-intent"}, {"version", "1.0.0"}, {"path", held_out.string()}}}}));
  ASSERT_TRUE(file_ok) << file_text;
  auto file_run = json::read<TaskModelFileRun>(file_text);
  ASSERT_TRUE(file_run) << file_run.error();
  EXPECT_EQ(file_run->rows, 60u);
  EXPECT_EQ(file_run->labeled_rows, 60u);
  // The head is fitted, so a floor is checked and not an exact figure. A missing accuracy counts
  // as 0 and fails.
  EXPECT_GT(file_run->accuracy.value_or(0), 0.9);
  EXPECT_EQ(fs::path(file_run->output_path).parent_path(),
            tmp_.path() / "xdg" / "com.glimmerast.app" / "task-model-reviews");
  // One header line and 60 rows.
  EXPECT_EQ(lines_of(file_run->output_path).size(), 61u);

  // This request is an array in field order, while the refusal at the end names its fields in an
  // object. Both forms must be accepted.
  auto [rows_ok, rows_text] = harness.reply(harness.call(
      "run_task_model", json::Value{{"request", json::Value::array({"acme-intent", "1.0.0",
                                                                     {{{"text", "I forgot password again"}}}})}}));
  ASSERT_TRUE(rows_ok) << rows_text;
  EXPECT_TRUE(rows_text.starts_with(R"([{"task_id":null,"prediction":{"l1_id":0,"l1":"Account",)")) << rows_text;

  db::CustomEvalInput eval{"held", "Held out", "exact", {}, "sha", std::nullopt};
  // The second label is lower case on purpose: it must still match the leaf "Late".
  eval.examples = {{"a", "where is my invoice please", "Missing invoice"}, {"b", "package late asap", "late"}};
  ASSERT_TRUE((*opened)->insert_custom_eval(eval));
  auto [eval_ok, eval_text] = harness.reply(harness.call(
      "run_task_model_eval",
      json::Value{{"request", {{"eval_id", "held"}, {"model_id", "acme-intent"}, {"version", "1.0.0"}}}}));
  ASSERT_TRUE(eval_ok) << eval_text;
  auto eval_run = json::read<TaskModelEvalRun>(eval_text);
  ASSERT_TRUE(eval_run) << eval_run.error();
  EXPECT_EQ(eval_run->rows, 2u);
  EXPECT_EQ(eval_run->right, 2u);
  // Only the evaluation's two examples are recorded. The file run and the single-row run before it
  // add nothing.
  EXPECT_EQ((*opened)->list_fusion_benchmarks(10)->size(), 2u);

  auto [bad_ok, bad] = harness.reply(harness.call(
      "run_task_model", json::Value{{"request", {{"model_id", "acme-intent"}, {"version", "9"}, {"rows", {{{"text", "x"}}}}}}}));
  EXPECT_FALSE(bad_ok);
  EXPECT_EQ(bad, tq::testing::json_string("No such file or directory"));  // the catalogue's own error
}

}  // namespace
}  // namespace tq
