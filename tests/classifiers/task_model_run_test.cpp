// Task-model runs against a scripted runner interpreter (tests/fakes/task_model_runner): the
// row checks, the runner's command, the order of failures, the review CSV and the benchmark rows
// of an evaluation run.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "classifiers/task_model_runtime.h"
#include "classifiers/task_models.h"
#include "shell/bin.h"
#include "store/db.h"
#include "support/temp_dir.h"
#include "task_model_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace task_model_runtime;

// Ids count from 1 and texts from 0, so the first row is id "1" with text "row 0", and the last id
// equals n. The large runs use that to check that the final row came through.
std::vector<TaskModelInput> rows_of(std::size_t n) {
  std::vector<TaskModelInput> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) rows.push_back({std::to_string(i + 1), "row " + std::to_string(i)});
  return rows;
}

// Newlines are dropped, and a file that cannot be opened gives no lines.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives each test its own model home with acme-intent 1.0.0 installed, and a launcher whose
// interpreter is the scripted runner. TQ_FAKE_* variables choose how that runner behaves, so a
// test sets them before it starts a run. The file and evaluation fixtures below build on this one.
class TaskModelRun : public ::testing::Test {
 protected:
  TaskModelRun() {
    models_ = tmp_.path() / "models";
    log_ = tmp_.path() / "runner.log";
    const fs::path launcher = tmp_.path() / "mlx_vlm.server";
    // The interpreter is read from the first line; the second is only there to be ignored.
    tq::testing::write_file(launcher, "#!" + tq::testing::fake("task_model_runner").string() + "\nrest\n");
    // The unset calls matter as much as the set ones: a value left in the surrounding environment
    // would change how the scripted runner answers.
    env_.set("HOME", (tmp_.path() / "home").string())
        .set("TARNQUIVER_MODEL_HOME", models_.string())
        .set("TARNQUIVER_MLX_VLM_SERVER", launcher.string())
        .set("TQ_FAKE_RUNNER_LOG", log_.string())
        .unset("TQ_FAKE_RUNNER")
        .unset("TQ_FAKE_L3")
        .unset("TQ_FAKE_TOPK")
        .unset("TQ_FAKE_SLEEP_MS")
        .unset("TQ_FAKE_TERSE")
        .unset("TQ_FAKE_DONE");
    // Put on disk before the install, whose callbacks would supply no base model.
    tq::testing::write_base_model(models_, "base-vlm");
    install("acme-intent");
  }

  void install(const std::string& id) {
    tq::testing::PackageSpec spec;
    spec.id = id;
    const fs::path package = tmp_.path() / "src" / (id + ".tarnquiver-model");
    tq::testing::write_package(package, spec);
    // Callbacks that list nothing and refuse every request, so an install here relies on what is
    // already on disk.
    task_models::BaseModelDownloads none{[] { return std::vector<models::SnapshotInfo>{}; },
                                         [](std::string_view) -> Result<std::string> { return fail("no"); },
                                         [] { return std::vector<agent_ops::DownloadProgress>{}; }};
    auto installed = task_models::install_task_model(none, package.string());
    ASSERT_TRUE(installed) << installed.error();
  }

  // Names the package that the constructor installed.
  RunTaskModelRequest request(std::vector<TaskModelInput> rows) { return {"acme-intent", "1.0.0", std::move(rows)}; }
  // The scripted runner logs one line per start and the file appears with the first, so a missing
  // log means that nothing was started.
  std::size_t runner_starts() const { return fs::exists(log_) ? lines_of(log_).size() : 0; }

  // The directory is declared first and so destroyed last, after the environment that points into
  // it.
  tq::testing::TempDir tmp_;
  tq::testing::ScopedEnv env_;
  fs::path models_, log_;
};

TEST_F(TaskModelRun, SendsRowsToTheRunnerAndKeepsTheirOrder) {
  // The middle row has no id. It must come back without one, in its place, and not be given a row
  // number as file rows are.
  auto predictions = run_blocking(request({{"a", "first"}, {std::nullopt, "second"}, {"c", "third"}}));
  ASSERT_TRUE(predictions) << predictions.error();
  ASSERT_EQ(predictions->size(), 3u);
  EXPECT_EQ((*predictions)[0].task_id, "a");
  EXPECT_EQ((*predictions)[1].task_id, std::nullopt);
  EXPECT_EQ((*predictions)[2].task_id, "c");
  EXPECT_EQ((*predictions)[0].prediction.l3_id, 7);
  EXPECT_EQ((*predictions)[0].top_k.size(), 3u);

  // The first log line holds the arguments after the interpreter's own name, which is why they
  // begin with -c. The script travels as an argument, and the package path is the installed copy,
  // not the source it was installed from.
  auto started = json::parse(lines_of(log_).at(0));
  ASSERT_TRUE(started);
  const auto& argv = (*started)["argv"];
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], "-c");
  EXPECT_EQ(argv[1], std::string(runner_script()));
  EXPECT_EQ(argv[2], "--bundle");
  EXPECT_EQ(argv[3], (models_ / "task-models" / "acme-intent" / "1.0.0.tarnquiver-model").string());
  EXPECT_EQ(argv[4], "--base-model");
  EXPECT_EQ(argv[5], (models_ / "base-vlm").string());
  EXPECT_EQ((*started)["path"], bin::runtime_path());
}

TEST_F(TaskModelRun, RefusesBadRowsBeforeAnythingStarts) {
  // One row too many and a blank one among them: the size message must win, so the count is
  // checked before the texts.
  auto too_many = rows_of(kMaxRows + 1);
  too_many[5].text = " ";
  // The first two cases name a model that isn't installed. Getting the row error shows that the
  // rows are checked before the package is looked up.
  struct Case {
    std::string name;
    std::vector<TaskModelInput> rows;
    std::string model;
    std::string want;
  } cases[] = {
      {"no rows", {}, "missing-model", "at least one row is required"},
      {"blank text", {{"1", "ok"}, {"2", " \t\n"}}, "missing-model", "task-model inputs cannot be empty"},
      {"size before blanks", too_many, "acme-intent", "a task-model run is limited to 100,000 rows"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves the rows out of the case, so the loop variable cannot be const and a case can run only
    // once.
    auto result = run_blocking({c.model, "1.0.0", std::move(c.rows)});
    EXPECT_FALSE(result) << "the run passed";
    if (result) continue;
    EXPECT_EQ(result.error(), c.want);
  }
  // Checked once at the end, since no case above may have started a runner.
  EXPECT_EQ(runner_starts(), 0u);
}

TEST_F(TaskModelRun, ReportsRunnerFailuresInTheirOrder) {
  RunLimits short_lines;
  short_lines.line_limit = 100;
  // Long enough for the runner's first answer on a loaded machine.
  RunLimits short_silence;
  short_silence.silence = std::chrono::seconds(2);
  // Each line is under the line limit; together they pass the whole bound.
  RunLimits short_output;
  short_output.output_limit = 1000;
  // Empty limits mean the defaults. The echo mode appears twice with the same output and a
  // different limit, to tell the bound on one line from the bound on all output. The two silent
  // modes differ in how many rows were answered before the runner fell quiet, which the message
  // must count.
  struct Case {
    std::string mode;
    RunLimits limits;
    std::string want;
  } cases[] = {
      {"short", {}, "task-model runtime returned 2 predictions for 3 rows"},
      {"fail", {}, "task-model runtime exited with exit status: 1: word"},
      {"badutf8", {}, "task-model runtime returned invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"partial", {}, "invalid task-model output: missing field `prediction` at line 1 column 16"},
      {"garbage", {}, "task-model runtime returned invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 12"},
      {"echo", short_lines, "invalid task-model output: a line longer than 100 bytes"},
      {"echo", short_output, "task-model runtime returned more than 1000 bytes of predictions: run fewer rows at a time"},
      // Ended at once, not at the deadline: one huge line, or predictions without end.
      {"hugeline", {}, "invalid task-model output: a line longer than 16777216 bytes"},
      {"flood", {}, "task-model runtime returned more than 3 predictions for 3 rows"},
      {"hang", short_silence,
       "task-model runtime exited with signal: 9 (SIGKILL): timed out after 2 s without a prediction (0 of 3 rows done)"},
      {"silent", short_silence,
       "task-model runtime exited with signal: 9 (SIGKILL): timed out after 2 s without a prediction (1 of 3 rows done)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    env_.set("TQ_FAKE_RUNNER", c.mode);
    // Thirty seconds leaves ample room over the two-second silence limit on a busy machine, yet
    // fails a run that is not ended when its bound is passed.
    const auto started = std::chrono::steady_clock::now();
    auto result = run_blocking(request(rows_of(3)), c.limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // Each case reports on its own: one that passes by mistake hides none after it.
    EXPECT_FALSE(result) << "the run passed";
    if (result) continue;
    EXPECT_EQ(result.error(), c.want);
  }
}

// The predictions are held until the runner ends, so the whole bound counts what the runner
// writes and what its parsed predictions occupy, and a runner past either is stopped there, not
// after its last row. Terse choices (empty labels, no blanks) take more room parsed than written.
TEST_F(TaskModelRun, ARunPastTheOutputBoundIsStoppedThere) {
  constexpr std::size_t kRows = 3000;
  // The runner leaves this file when it has answered every row, with the number of bytes it wrote.
  // Its absence therefore shows that the runner was stopped midway.
  const fs::path done = tmp_.path() / "runner-done";
  env_.set("TQ_FAKE_RUNNER", "slow")
      .set("TQ_FAKE_SLEEP_MS", "0")
      .set("TQ_FAKE_TOPK", "20")
      .set("TQ_FAKE_TERSE", "1")
      .set("TQ_FAKE_DONE", done.string());
  // A run under the default limits comes first, to measure the output. The bounds below are
  // fractions of that figure, so they stay right if the runner's format changes.
  auto honest = run_blocking(request(rows_of(kRows)));
  ASSERT_TRUE(honest) << honest.error();
  ASSERT_EQ(honest->size(), kRows);
  const std::size_t written = std::stoull(tq::testing::read_file(done));

  // With an eighth as the bound, the written bytes alone pass it after about 375 of the 3000 rows.
  // At five quarters the written bytes never reach it, so only the room taken by the parsed
  // predictions can end the run.
  struct Case {
    std::string name;
    std::size_t bound;
  } cases[] = {
      {"what it writes passes the bound an eighth of the way", written / 8},
      {"only what the predictions occupy passes the bound", written + written / 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left over from the measuring run. Without this, the check below would find the old file and
    // report that the runner had finished.
    fs::remove(done);
    RunLimits limits;
    limits.output_limit = c.bound;
    auto result = run_blocking(request(rows_of(kRows)), limits);
    EXPECT_FALSE(fs::exists(done)) << "the runner answered every row";
    EXPECT_FALSE(result) << "the run passed";
    if (result) continue;
    EXPECT_EQ(result.error(),
              fmt::format("task-model runtime returned more than {} bytes of predictions: run fewer rows at a time",
                          c.bound));
  }
}

// Only silence ends a runner: one that answers every row later than the silence limit allows for
// the whole run, but steadily, completes.
TEST_F(TaskModelRun, ASlowButSteadyRunnerCompletes) {
  RunLimits limits;
  // Twelve rows at 100 ms take at least 1.2 s, more than twice this limit, while each gap stays
  // well under it. A limit on the whole run would fail here.
  limits.silence = std::chrono::milliseconds(500);
  env_.set("TQ_FAKE_RUNNER", "slow").set("TQ_FAKE_SLEEP_MS", "100");
  auto predictions = run_blocking(request(rows_of(12)), limits);
  ASSERT_TRUE(predictions) << predictions.error();
  EXPECT_EQ(predictions->size(), 12u);
}

TEST_F(TaskModelRun, AFailureKeepsTheHeadAndTheTailOfStandardError) {
  RunLimits limits;
  // Thirteen bytes is exactly the length of "loading model", so the cut falls right after it and
  // the expected start can be written out in full.
  limits.stderr_head = 13;
  limits.stderr_tail = 64;
  env_.set("TQ_FAKE_RUNNER", "traceback");
  auto result = run_blocking(request(rows_of(3)), limits);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("task-model runtime exited with exit status: 1: loading model\n[... "))
      << result.error();
  EXPECT_NE(result.error().find(" bytes left out ...]\n"), std::string::npos) << result.error();
  EXPECT_TRUE(result.error().ends_with("line 1\nValueError: boom")) << result.error();
  // The message prefix takes 47 bytes, the head 13 and the tail 64, so 124 are fixed and the note
  // about the bytes left out must fit in the remainder. A larger total would mean that the middle
  // was kept.
  EXPECT_LT(result.error().size(), 200u);
}

TEST_F(TaskModelRun, SkipsBlankLinesAndExtraKeys) {
  env_.set("TQ_FAKE_RUNNER", "noisy");
  auto predictions = run_blocking(request(rows_of(3)));
  ASSERT_TRUE(predictions) << predictions.error();
  // Blank lines must not count as predictions, since a run fails when their number differs from
  // the number of rows.
  EXPECT_EQ(predictions->size(), 3u);
  EXPECT_EQ(predictions->back().task_id, "3");
}

TEST_F(TaskModelRun, AWriterErrorOutranksTheExitStatus) {
  // The runner leaves without reading; more rows than a pipe holds make the writer fail.
  env_.set("TQ_FAKE_RUNNER", "early");
  // At roughly 30 bytes a row this is over half a megabyte, far more than a Linux pipe holds by
  // default. The broken pipe can surface while rows are still being encoded or when the rest is
  // written, so either message is accepted.
  auto result = run_blocking(request(rows_of(20'000)));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error() == "cannot encode task-model input: Broken pipe" ||
              result.error() == "cannot write task-model input: Broken pipe")
      << result.error();
}

// Rows of twenty choices add up to more than any fixed output cap would hold.
TEST_F(TaskModelRun, WideRowsAreReadAsTheyCome) {
  env_.set("TQ_FAKE_TOPK", "20");
  // 40,000 rows of 20 choices make 800,000 choices. The last row's last label is checked as well,
  // so output cut short at the end would show.
  auto predictions = run_blocking(request(rows_of(40'000)));
  ASSERT_TRUE(predictions) << predictions.error();
  ASSERT_EQ(predictions->size(), 40'000u);
  EXPECT_EQ(predictions->back().task_id, "40000");
  EXPECT_EQ(predictions->back().top_k.size(), 20u);
  EXPECT_EQ(predictions->back().top_k.back().l3, "Leaf 16 of the learned taxonomy");
}

TEST_F(TaskModelRun, RunsTheLargestAllowedRequest) {
  // Exactly the limit passes here, while RefusesBadRowsBeforeAnythingStarts covers one row more.
  auto predictions = run_blocking(request(rows_of(kMaxRows)));
  ASSERT_TRUE(predictions) << predictions.error();
  ASSERT_EQ(predictions->size(), kMaxRows);
  EXPECT_EQ(predictions->back().task_id, "100000");
}

TEST(TaskModelLabelMatch, MatchesLeafIdOrFoldedLabel) {
  // The blanks around the label and its lower case are deliberate: the label is trimmed and its
  // case folded before the comparison.
  const TaxonomyChoice billing{1, "Money", 2, "Payments", 12, " billing ", 0.5};
  // A label that looks like a number, with an id that differs from it, so a match on one cannot be
  // mistaken for a match on the other.
  const TaxonomyChoice padded{1, "Money", 2, "Payments", 4, "012", 0.5};
  // The id is compared as text: "12" matches leaf 12 but "012" does not, unless the label itself
  // is "012". The expected value is folded but not trimmed, so " Billing" fails even against the
  // label " billing ". Callers trim it first, as the evaluation test with " billing " shows. An
  // empty expected value matches nothing here.
  struct Case {
    std::string expected;
    const TaxonomyChoice& choice;
    bool want;
  } cases[] = {
      {"Billing", billing, true}, {"BILLING", billing, true}, {"12", billing, true},
      {"012", billing, false},    {"12 ", billing, false},    {" Billing", billing, false},
      {"012", padded, true},      {"4", padded, true},        {"", billing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(expected_label_matches(c.expected, c.choice), c.want);
  }
}

TEST(TaskModelPython, FallsBackToTheBundledRuntime) {
  tq::testing::ToolHome home;
  tq::testing::TempDir empty;
  // The layout is global to the process, so it has to be put back before the test ends.
  bin::set_layout(bin::Layout{std::nullopt, fs::path(TQ_SOURCE_DIR)});
  auto found = bin::mlx_python();
  ASSERT_TRUE(found) << found.error();
  // The interpreter is reported with symbolic links resolved, so the expected path is made
  // canonical too.
  EXPECT_EQ(fs::path(*found), fs::canonical(fs::path(TQ_SOURCE_DIR) / "resources/task-model-runtime/bin/python3"));

  bin::set_layout(bin::Layout{std::nullopt, empty.path()});
  auto missing = bin::mlx_python();
  // Reset before the assertion below, which leaves the test when it fails and would carry this
  // layout into later tests.
  bin::set_layout(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot inspect MLX-VLM runtime at mlx_vlm.server: No such file or directory");
}

// ---- Test-data files.

class TaskModelFileRows : public ::testing::Test {
 protected:
  // Writes into the test's own directory and returns the path, ready to pass to a reader. The
  // loops reuse one name, so each case replaces the file before it.
  fs::path file(const std::string& name, const std::string& content) {
    return tq::testing::write_file(tmp_.path() / name, content);
  }
  tq::testing::TempDir tmp_;
};

// Puts rows on one line as [id|text|expected], with "-" for no expected label. An empty id stays
// visible as nothing before the first bar, which the JSON cases rely on.
std::string describe(const std::vector<ReviewRow>& rows) {
  std::string out;
  for (const auto& r : rows) out += fmt::format("[{}|{}|{}]", r.task_id, r.input, r.expected.value_or("-"));
  return out;
}

TEST_F(TaskModelFileRows, ReadsDelimitedFilesByHeader) {
  // Header names match without regard to case or surrounding blanks. With no known text column the
  // first one is used, as with "name". Texts and labels are trimmed and an empty label means none.
  // A blank id is replaced by the row's number among the data rows, but an id with content keeps
  // its blanks, as " b " does.
  struct Case {
    std::string content;
    char delimiter;
    std::string want;
  } cases[] = {
      {"Body,ID\nhello,a1\n", ',', "[a1|hello|-]"},
      {"message,text\nfirst,second\n", ',', "[1|first|-]"},
      {"name,score\n x ,1\ny,2\n", ',', "[1|x|-][2|y|-]"},
      {"TEXT, Label \nhi, Billing \r\nyo,\n", ',', "[1|hi|Billing][2|yo|-]"},
      {"text,id\nhi,  \nho, b \n", ',', "[1|hi|-][ b |ho|-]"},
      {"text\tcategory\n\"a, \"\"b\"\"\"\t3\n", '\t', "[1|a, \"b\"|3]"},
      // A byte-order mark before the first name keeps that column found.
      {"\xEF\xBB\xBFid,text\na1,hello\n", ',', "[a1|hello|-]"},
      {"\xEF\xBB\xBFtext\tid\nhi\tb2\n", '\t', "[b2|hi|-]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto rows = read_review_rows(file("data.csv", c.content), c.delimiter);
    EXPECT_TRUE(rows) << rows.error();
    if (!rows) continue;
    EXPECT_EQ(describe(*rows), c.want);
  }
}

TEST_F(TaskModelFileRows, RefusesBadDelimitedFiles) {
  // Row numbers in these messages count the header as row 1, so the second data row is row 3. That
  // differs from the ids given to rows without one, which start at 1 with the first data row.
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"", "test data has no columns"},
      {"text,id\na,1\nb,2,3\n", "invalid row 3: found record with 3 fields, but the header has 2 fields"},
      {"text,id\na,1\n ,2\n", "row 3 has no text"},
      {"text\n\xff\n", "invalid row 2: invalid UTF-8 in field 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto rows = read_review_rows(file("data.csv", c.content), ',');
    EXPECT_FALSE(rows) << "the file was read";
    if (rows) continue;
    EXPECT_EQ(rows.error(), c.want);
  }
}

TEST_F(TaskModelFileRows, ReadsJsonLinesByKey) {
  // Unlike the delimited reader, this one keeps the blanks around a text and keeps an empty id as
  // it is. Only strings count: a numeric label is no label, and a numeric text is passed over for
  // the next key that holds a string, here "prompt". A null "expected" likewise gives way to "l3".
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {R"({"input":"a","id":"x","label":3})" "\n", "[x|a|-]"},
      {R"({"text":" t ","label":""})" "\n\n" R"({"message":"m","body":"b","row_id":""})", "[1| t |][|m|-]"},
      {R"({"prompt":"p","text":5,"l3":"leaf","expected":null})" "\r\n", "[1|p|leaf]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto rows = read_json_lines_rows(file("data.jsonl", c.content));
    EXPECT_TRUE(rows) << rows.error();
    if (!rows) continue;
    EXPECT_EQ(describe(*rows), c.want);
  }
  struct Bad {
    std::string content;
    std::string want;
  } bad[] = {
      {R"({"body":"b"})", "line 1 has no text or input field"},
      {"{\"text\":\"a\"}\n{\"text\":\"b\"}\n\n{\"x\":1}\n", "line 4 has no text or input field"},
      {"[\"text\"]\n", "line 1 has no text or input field"},
      {"{\"text\":\"a\"}\n{bad\n", "invalid JSON on line 2: key must be a string at line 1 column 2"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.content);
    auto rows = read_json_lines_rows(file("data.jsonl", c.content));
    EXPECT_FALSE(rows) << "the file was read";
    if (rows) continue;
    EXPECT_EQ(rows.error(), c.want);
  }
}

class TaskModelFileRuns : public TaskModelRun {
 protected:
  // Not created in advance: the refusal test takes its absence as proof that nothing was written.
  fs::path reviews() const { return tmp_.path() / "data" / "task-model-reviews"; }
  fs::path file(const std::string& name, const std::string& content) {
    return tq::testing::write_file(tmp_.path() / "in" / name, content);
  }
};

TEST_F(TaskModelFileRuns, WritesAGuardedReviewCsv) {
  // The predicted label starts with @, so the guard is tested on the runner's output as well as on
  // the input cells.
  env_.set("TQ_FAKE_RUNNER", "echo").set("TQ_FAKE_L3", "@Billing");
  const fs::path data = file("data.CSV",
                             "id,text,label\n"
                             "-x,=1+1,7\n"
                             ",\"plain, quoted\",@billing\n"
                             "r3,\ttabbed,Refund\n"
                             "r4,+unlabeled,\n");
  // The path is given with blanks around it and an upper-case extension, and both must be
  // accepted.
  auto run = run_file_blocking({"acme-intent", "1.0.0", "  " + data.string() + " "}, reviews());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->rows, 4u);
  EXPECT_EQ(run->labeled_rows, 3u);
  // The scripted leaf is id 7 with the label "@Billing". The first row matches by id, the second
  // by label without regard to case, and the third is wrong. The fourth has no label and is left
  // out of the count, which gives 2 of 3.
  EXPECT_EQ(run->right, 2u);
  ASSERT_TRUE(run->accuracy);
  EXPECT_DOUBLE_EQ(*run->accuracy, 2.0 / 3.0);
  const fs::path out(run->output_path);
  EXPECT_EQ(out.parent_path(), reviews());
  EXPECT_TRUE(out.filename().string().starts_with("acme-intent-review-")) << out;
  // A cell that starts with =, +, - or @ gets a leading apostrophe, which makes spreadsheets show
  // it as text and not run it as a formula. The tab before "tabbed" is gone because the delimited
  // reader trims texts. The row without an id is numbered 2, and an unlabeled row leaves both
  // "expected" and "correct" empty.
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                               "task_id,input,expected,predicted,correct,confidence,choice_1,choice_2,choice_3,elapsed_ms",
                               "'-x,'=1+1,7,'@Billing,true,0.625000,'@Billing (62.5%),Refund (25.0%),Invoice (12.5%),4",
                               "2,\"plain, quoted\",'@billing,'@Billing,true,0.625000,'@Billing (62.5%),Refund (25.0%),Invoice (12.5%),4",
                               "r3,tabbed,Refund,'@Billing,false,0.625000,'@Billing (62.5%),Refund (25.0%),Invoice (12.5%),4",
                               "r4,'+unlabeled,,'@Billing,,0.625000,'@Billing (62.5%),Refund (25.0%),Invoice (12.5%),4",
                           }));
}

TEST_F(TaskModelFileRuns, UnlabeledJsonLinesWithADottedModelId) {
  // The dot and the underscore in the id must both become hyphens in the review's file name.
  install("acme.intent_v2");
  env_.set("TQ_FAKE_TOPK", "2");
  const fs::path data = file("data.NdJson", "{\"text\":\"\\tlead\",\"label\":3,\"id\":\"q\"}\n");
  auto run = run_file_blocking({"acme.intent_v2", "1.0.0", data.string()}, reviews());
  ASSERT_TRUE(run) << run.error();
  // The label 3 is a number and not a string, so the row counts as unlabeled and there is no
  // accuracy to report.
  EXPECT_EQ(run->labeled_rows, 0u);
  EXPECT_EQ(run->accuracy, std::nullopt);
  const fs::path out(run->output_path);
  EXPECT_TRUE(out.filename().string().starts_with("acme-intent-v2-review-")) << out;
  // JSON texts are not trimmed, so the leading tab reaches the CSV and is guarded with an
  // apostrophe. With two choices returned, the third column is present but empty.
  EXPECT_EQ(lines_of(out).at(1), "q,'\tlead,,Billing,,0.625000,Billing (62.5%),Refund (25.0%),,4");
}

TEST_F(TaskModelFileRuns, RefusesBadFilesAndWritesNothing) {
  std::string rows_over = "text\n";
  // The loop includes kMaxRows, which makes one data row more than the limit.
  for (std::size_t i = 0; i <= kMaxRows; ++i) rows_over += "r\n";
  // A directory with an accepted extension, so the refusal can only come from it not being a file.
  fs::create_directories(tmp_.path() / "in" / "dir.csv");
  // An empty CSV has no header and so no columns, while a header alone, or an empty JSON Lines
  // file, has no rows. Blank JSON text passes the reader and is caught by the check on the run's
  // rows, hence the different wording. The size message is the file run's own too, not the one
  // that run_blocking gives.
  struct Case {
    fs::path path;
    std::string want;
  } cases[] = {
      {tmp_.path() / "in" / "dir.csv", "test data must be one file"},
      {tmp_.path() / "in" / "missing.csv", "cannot open test data: No such file or directory"},
      {file("data.txt", "text\na\n"), "test data must be CSV, TSV, JSONL, or NDJSON"},
      {file("noext", "text\na\n"), "test data must be CSV, TSV, JSONL, or NDJSON"},
      {file("header.csv", "text,label\n"), "test data has no rows"},
      {file("empty.jsonl", ""), "test data has no rows"},
      {file("empty.csv", ""), "test data has no columns"},
      {file("blank.jsonl", "{\"text\":\"  \"}\n"), "task-model inputs cannot be empty"},
      {file("over.csv", rows_over), "a task-model file run is limited to 100,000 rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    auto run = run_file_blocking({"acme-intent", "1.0.0", c.path.string()}, reviews());
    EXPECT_FALSE(run) << "the run passed";
    if (run) continue;
    EXPECT_EQ(run.error(), c.want);
  }
  // Checked before the failing run below, which does start the runner.
  EXPECT_FALSE(fs::exists(reviews()));
  EXPECT_EQ(runner_starts(), 0u);

  env_.set("TQ_FAKE_RUNNER", "fail");
  auto failed = run_file_blocking({"acme-intent", "1.0.0", file("ok.csv", "text\na\n").string()}, reviews());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "task-model runtime exited with exit status: 1: word");
  // The rows were valid here and the runner failed, yet the directory still doesn't exist: it is
  // created only once there are predictions to write.
  EXPECT_FALSE(fs::exists(reviews()));
}

// The boundary from the accepted side, as the refusal test covers one row more. A tab-separated
// file with a single column needs no tabs.
TEST_F(TaskModelFileRuns, AcceptsTheLargestAllowedFile) {
  std::string content = "text\n";
  for (std::size_t i = 0; i < kMaxRows; ++i) content += "r\n";
  auto run = run_file_blocking({"acme-intent", "1.0.0", file("max.tsv", content).string()}, reviews());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->rows, kMaxRows);
  EXPECT_EQ(lines_of(run->output_path).size(), kMaxRows + 1);
}

// ---- Stored custom evaluations.

class TaskModelEvalRuns : public TaskModelRun {
 protected:
  // Done in SetUp and not in a constructor because ASSERT_TRUE returns from the function, which
  // GoogleTest doesn't support in constructors.
  void SetUp() override {
    auto opened = Db::open(tmp_.path() / "app");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
  }
  void add_eval(const std::string& id, std::vector<std::pair<std::string, std::string>> examples) {
    db::CustomEvalInput in;
    in.eval_id = id;
    in.name = "n";
    in.scoring_rule = "exact";
    // Derived from the id, so a recorded row can be traced to its evaluation: "ev1" gives "hev1".
    in.harness_sha256 = "h" + id;
    int i = 0;
    // Task ids follow the order of the examples, from t1, and the tests look up recorded rows by
    // them.
    for (auto& [prompt, expected] : examples) in.examples.push_back({"t" + std::to_string(++i), prompt, expected});
    ASSERT_TRUE(db_->insert_custom_eval(in));
  }
  std::vector<db::FusionBenchmarkRow> recorded() {
    // The limit is far above what these tests record, so the size of the result is the true count.
    auto rows = db_->list_fusion_benchmarks(1000);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<db::FusionBenchmarkRow>{};
  }
  std::shared_ptr<Db> db_;
};

TEST_F(TaskModelEvalRuns, RecordsOneBenchmarkRowPerExample) {
  // The scripted runner answers leaf 7, "Billing", for each prompt. The first example matches by
  // id and the second by label once its blanks are trimmed. The third expects 12, which is among
  // the choices but not the first, and only the first is scored.
  add_eval("ev1", {{"p1", "7"}, {"p2", " billing "}, {"p3", "12"}});
  auto run = run_task_model_eval(*db_, {"ev1", "acme-intent", "1.0.0", std::nullopt});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->run_id.starts_with("task-model-ev1-")) << run->run_id;
  EXPECT_EQ(run->model, "acme-intent@1.0.0");
  EXPECT_EQ(run->rows, 3u);
  EXPECT_EQ(run->right, 2u);
  EXPECT_DOUBLE_EQ(run->accuracy, 2.0 / 3.0);

  auto rows = recorded();
  ASSERT_EQ(rows.size(), 3u);
  // Keyed by task so that the checks don't depend on the order in which the store lists rows.
  std::map<std::string, db::FusionBenchmarkRow> by_task;
  for (const auto& r : rows) by_task[r.task_id] = r;
  for (const auto& [task, r] : by_task) {
    SCOPED_TRACE(task);
    EXPECT_EQ(r.run_id, run->run_id);
    EXPECT_EQ(r.mode, "custom-eval");
    EXPECT_EQ(r.model, "acme-intent@1.0.0");
    EXPECT_EQ(r.split, "none");
    EXPECT_EQ(r.runtime_backend, "local");
    EXPECT_EQ(r.harness_sha256, "hev1");
    EXPECT_EQ(r.elapsed_ms, 4u);
    EXPECT_EQ(r.status, "ok");
  }
  // The notes name leaves by id and hold the expected value after trimming, which is why the next
  // line reads "billing" without its blanks.
  EXPECT_EQ(by_task["t1"].notes, "task-model:ev1; expected=7; predicted=7; top_k=7,3,12");
  EXPECT_EQ(by_task["t2"].notes, "task-model:ev1; expected=billing; predicted=7; top_k=7,3,12");
  EXPECT_EQ(by_task["t1"].score, 1.0);
  EXPECT_EQ(by_task["t2"].score, 1.0);
  EXPECT_EQ(by_task["t3"].score, 0.0);
}

TEST_F(TaskModelEvalRuns, LimitsAndRefusals) {
  add_eval("ev1", {{"p1", "7"}, {"p2", "x"}, {"p3", "y"}});
  add_eval("blank", {{"p1", "7"}, {"  ", "x"}});
  // The maximum is raised to at least one row, so 0 runs one example, and a maximum above the
  // number of examples runs them all.
  struct Case {
    std::string eval;
    std::optional<std::uint32_t> max;
    std::string want;  // rows run, or the error
  } cases[] = {
      {"nope", std::nullopt, "unknown custom eval: nope"},
      {"blank", std::nullopt, "task-model inputs cannot be empty"},
      {"ev1", 0u, "1"},
      {"ev1", 2u, "2"},
      {"ev1", 50u, "3"},
  };
  // Grows only with runs that succeed. Comparing it with the store after each case shows that a
  // refused run records nothing and that earlier rows are kept.
  std::size_t written = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eval);
    auto run = run_task_model_eval(*db_, {c.eval, "acme-intent", "1.0.0", c.max});
    EXPECT_EQ(run ? std::to_string(run->rows) : run.error(), c.want);
    if (run) written += run->rows;
    EXPECT_EQ(recorded().size(), written);
    // Only checked for the first case, because the later ones do start the runner and its log is
    // never cleared.
    if (c.eval == "nope") {
      EXPECT_EQ(runner_starts(), 0u);
    }
  }
}

}  // namespace
}  // namespace tq
