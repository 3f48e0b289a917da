// Local training against a scripted trainer: the one-at-a-time registry, cancel, how the
// trainer's lines, exit and diagnostics become the answer, and that no child outlives it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classifiers/classifier_records.h"
#include "classifiers/local_classifier_fixture.h"
#include "classifiers/local_training.h"
#include "shell/dispatcher.h"
#include "support/shell_test_support.h"

namespace tq::workload_drop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::error_of;
using testing::write_file;

// The doubled braces are how fmt writes a literal brace. The phase is pasted in without JSON
// escaping, so pass plain words only.
std::string phase_line(std::string_view phase, int current, int total) {
  return fmt::format(R"({{"type":"phase","run_id":"run-1","phase":"{}","current":{},"total":{}}})", phase, current,
                     total);
}

// The run id can be set so that a case can send a complete, valid record that belongs to another
// run.
std::string result_line(std::string_view run_id = "run-1") {
  return json::write(json::Value{{"result", testing::completed_run_record(run_id)}, {"type", "result"}});
}

// The trainer's output is read line by line, so a newline inside a record would split it into two
// broken events. JSON strings hold newlines in escaped form, so removing the raw ones changes only
// the layout.
std::string one_line(std::string text) {
  std::erase(text, '\n');
  return text;
}

class LocalTraining : public ::testing::Test {
 protected:
  // A start checks this manifest's boundary and policy fields but accepts the empty splits and the
  // manifest_path "m", so these tests need no split files on disk.
  void SetUp() override {
    manifest_ = tool_.dir() / "ds" / "dataset-manifest.json";
    write_file(manifest_, R"({"schema_version":"tarnquiver.capture_import.classification_dataset.v2",
      "dataset_id":"ds-1","source_sha256":"a","mapping_sha256":"b","local_only":true,"network_required":false,
      "mapping_confirmation":"caller-provided","source_rows_persisted_as_transformed_examples":true,
      "splits":{},"manifest_path":"m","split_policy":{"name":"deterministic-stratified-group-aware-v2",
      "group_key":"g","group_normalization":"casefold-reference-stripping-v1","no_group_overlap":true}})");
  }

  // Blocks until the run has ended. The script is replaced first, and a null events pointer simply
  // drops the events.
  Result<json::Value> train(const std::vector<std::string>& steps, std::vector<std::string>* events = nullptr,
                            std::string_view run_id = "run-1") {
    tool_.script(steps);
    return start_local_classification_training(manifest_.string(), run_id, kLocalClassifierModel,
                                               [events](const json::Ordered& e) {
                                                 if (events) events->push_back(json::write(e));
                                               });
  }

  // Starts a training in the background on a trainer that signals `ready` and then runs `steps`.
  std::future<Result<json::Value>> train_in_background(std::vector<std::string> steps) {
    const fs::path ready = tool_.dir() / "ready";
    // A file left by an earlier call would end the wait below before the new trainer had started.
    fs::remove(ready);
    // The touch goes in front of the caller's steps, so once the file exists the trainer is
    // running and its run can be cancelled.
    steps.insert(steps.begin(), "touch:" + ready.string());
    tool_.script(steps);
    // The destructor of a future from std::async waits for its thread. A test that scripts "hang"
    // must therefore cancel the run before it lets go of the future.
    auto future = std::async(std::launch::async, [this] {
      return start_local_classification_training(manifest_.string(), "run-1", kLocalClassifierModel, {});
    });
    for (int i = 0; i < 1200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(25ms);  // up to 30 s
    // An ASSERT cannot be used here, because it returns without a value and this function has to
    // return the future.
    EXPECT_TRUE(fs::exists(ready));
    return future;
  }

  testing::CaptureImportTool tool_;
  fs::path manifest_;
};

// The script mixes a blank line, an unknown field and a late result: the first is skipped, the
// second is dropped, and the third becomes the reply.
TEST_F(LocalTraining, ForwardsPhasesAndRepliesWithTheLateResult) {
  std::vector<std::string> events;
  // The result arrives after a quiet spell, just before the exit: it must not be lost.
  auto got = train({"out:" + phase_line("preparing", 0, 3), "out:   ",
                    R"(out:{"type":"phase","run_id":"run-1","phase":"training","epoch":2,"message":"fit","extra":1})",
                    "sleep:300", "out:" + one_line(result_line())},
                   &events);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["run_id"], "run-1");
  // Forwarded phases lose run_id and the unknown "extra", and keep only the progress fields they
  // came with. The result is the return value and is not sent as an event.
  EXPECT_EQ(events, (std::vector<std::string>{R"({"type":"phase","phase":"preparing","current":0,"total":3})",
                                              R"({"type":"phase","phase":"training","epoch":2,"message":"fit"})"}));
  EXPECT_EQ(tool_.last_args(), json::Value({"capture-import", "train-classification", "--manifest",
                                            fs::canonical(manifest_).string(), "--run-id", "run-1", "--model",
                                            std::string(kLocalClassifierModel), "--jsonl"}));
}

// A fault in the lines ends the run at once; otherwise the exit status decides, and only then does
// a missing result count.
TEST_F(LocalTraining, AnswersWithTheFirstFailureOfARun) {
  const std::string head(1024, 'H');
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::string want;
  };
  // In the first case a valid result does not outweigh exit 1, and the diagnostic is the end of
  // stderr: after 1024 H and 8192 T, the last 800 characters are all T. The cases with "hang" use
  // a trainer that does not exit by itself, so an answer shows that the bad line alone stops the
  // run. A valid result does not protect a run from a bad line after it, and progress of 5 out of
  // 4 is refused.
  const std::vector<Case> cases{
      {"result then exit 1 with 9 KiB of stderr",
       {"out:" + one_line(result_line()), "errfill:1024:H", "errfill:8192:T", "exit:1"},
       "Local training failed. " + std::string(800, 'T')},
      {"exit 0 without a result", {"out:" + phase_line("training", 1, 2)},
       "Local training finished without a validated result."},
      {"exit 137 with a padded diagnostic", {"err:  out of memory ", "exit:137"}, "Local training failed. out of memory"},
      {"not JSON", {"out:{", "hang"}, "The trainer returned malformed progress JSON."},
      {"unknown event", {R"(out:{"type":"log"})", "hang"}, "The trainer returned an unknown event."},
      {"result without record", {R"(out:{"type":"result"})", "hang"}, "The trainer omitted its result."},
      {"result of another run", {"out:" + one_line(result_line("run-2")), "hang"},
       "The trainer did not return a completed, local-only classification run."},
      {"valid result then a bad line", {"out:" + one_line(result_line()), "out:[1]", "hang"},
       "The trainer returned an unknown event."},
      {"inconsistent progress", {"out:" + phase_line("training", 5, 4), "hang"},
       "The trainer returned invalid measured progress."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses the id run-1 again, so the failed run before it must already have given up
    // the single training slot.
    EXPECT_EQ(error_of(train(c.steps)), c.want);
  }
}

// The ids are checked first, then the model, then the manifest's path, its JSON and its boundary
// fields. Each call gets past the earlier checks and fails at the next.
TEST_F(LocalTraining, RefusesBadInputBeforeTheTrainerRuns) {
  EXPECT_EQ(error_of(start_local_classification_training(manifest_.string(), " ", kLocalClassifierModel, {})),
            "The training run id is invalid.");
  // With its leading dash this id could be taken for an option on the trainer's command line.
  EXPECT_EQ(error_of(start_local_classification_training(manifest_.string(), "r", "-m", {})),
            "The model id is invalid.");
  // A base model the trainer cannot fit is refused, never swapped for the built-in one.
  EXPECT_EQ(error_of(start_local_classification_training(manifest_.string(), "r", "org/large-transformer", {})),
            "The local trainer cannot train org/large-transformer: it trains only its built-in CPU classifier "
            "tarnquiver-cpu-ngram-logreg-v1 (n-grams of the text columns and the numeric columns as numbers, under a "
            "logistic regression). Choose that base model.");
  EXPECT_EQ(error_of(start_local_classification_training((tool_.dir() / "none").string(), "r", kLocalClassifierModel, {})),
            "The prepared dataset manifest is unavailable: No such file or directory");
  // The directory exists, so the answer is that it is not the manifest, rather than that it is
  // unavailable.
  EXPECT_EQ(error_of(start_local_classification_training(tool_.dir().string(), "r", kLocalClassifierModel, {})),
            "Train from the current prepared dataset manifest.");
  write_file(manifest_, "{");
  EXPECT_EQ(error_of(start_local_classification_training(manifest_.string(), "r", kLocalClassifierModel, {})),
            "The prepared dataset manifest is malformed.");
  // An empty object parses, so it gets past the malformed check and fails on the missing boundary
  // fields.
  write_file(manifest_, "{}");
  EXPECT_EQ(error_of(start_local_classification_training(manifest_.string(), "r", kLocalClassifierModel, {})),
            "The classification dataset did not preserve its explicit local-only boundary.");
  EXPECT_EQ(tool_.last_args(), json::Value::array());
  EXPECT_TRUE(fs::exists(manifest_));
}

TEST_F(LocalTraining, RunsOneAtATimeAndCancelsOnlyItsOwnRun) {
  // Cancelling with nothing running is a normal answer and not an error. The id comes back
  // trimmed.
  EXPECT_EQ(json::write(*cancel_local_classification_training(" run-1 ")), R"({"run_id":"run-1","status":"idle"})");
  auto running = train_in_background({"hang"});
  EXPECT_EQ(error_of(start_local_classification_training(manifest_.string(), "run-1", kLocalClassifierModel, {})),
            "Another local training job is already active.");
  // The slot is shared by all run ids: a different id is refused just like the same one.
  EXPECT_EQ(error_of(start_local_classification_training(manifest_.string(), "run-2", kLocalClassifierModel, {})),
            "Another local training job is already active.");
  // A cancel for another id reports idle and leaves run-1 going, as the later "cancelling" for
  // run-1 proves.
  EXPECT_EQ(json::write(*cancel_local_classification_training("run-2")), R"({"run_id":"run-2","status":"idle"})");
  EXPECT_EQ(error_of(cancel_local_classification_training("../x")), "The training run id is invalid.");
  // "cancelling" only says that the stop was asked for. The outcome arrives through the start
  // call, which is why the future is read next.
  EXPECT_EQ(json::write(*cancel_local_classification_training("run-1")),
            R"({"run_id":"run-1","status":"cancelling"})");
  EXPECT_EQ(error_of(running.get()), "Local training was cancelled. The prepared dataset is still available.");
  EXPECT_TRUE(fs::exists(manifest_));

  // A new run under the same id succeeds, so the cancelled one has released the slot.
  auto again = train({"out:" + one_line(result_line())});
  EXPECT_TRUE(again) << again.error();
}

// Reads the state letter from the process's stat line. The name before it stands in brackets and
// may hold brackets itself, so the last ')' is searched for: in "42 (a) b) S 1" the letter two
// places after it is S. A file that cannot be read means the process no longer exists.
bool process_gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  return line.substr(line.rfind(')') + 2, 1) == "Z";  // a zombie left for its reaper runs nothing
}

// Cancelling has to go beyond a polite signal and has to reach the trainer's own child as well.
TEST_F(LocalTraining, KillsATrainerThatIgnoresTermAndWhatItStarted) {
  const fs::path pid_file = tool_.dir() / "grandchild.pid";
  auto running = train_in_background({"ignore-term", "grandchild:" + pid_file.string(), "hang"});
  // The pid file appears after the ignore-term step. Cancelling earlier could catch the trainer
  // while TERM still ends it, and the lower time limit below would fail.
  for (int i = 0; i < 1200 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(25ms);  // up to 30 s
  const std::string grandchild = testing::read_file(pid_file);
  // An empty pid would make process_gone read /proc//stat, which is the system-wide /proc/stat and
  // says nothing about one process.
  ASSERT_FALSE(grandchild.empty());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(cancel_local_classification_training("run-1")->at("status"), "cancelling");
  EXPECT_EQ(error_of(running.get()), "Local training was cancelled. The prepared dataset is still available.");
  const auto took = std::chrono::steady_clock::now() - started;
  // At least four seconds shows that the trainer was given time to end by itself before it was
  // killed; the upper limit shows that the wait is bounded.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 15s);
  // The grandchild may disappear slightly later than the start call returns, so its end is polled
  // for.
  for (int i = 0; i < 600 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(50ms);  // up to 30 s
  EXPECT_TRUE(process_gone(grandchild));
}

}  // namespace
}  // namespace tq::workload_drop

namespace tq::workload_drop {
namespace {

// The window's road: named arguments, the phase channel, and a cancel while the start waits.
TEST_F(LocalTraining, AnswersTheWindowsCommandsWithChannelEvents) {
  // Uses the global dispatcher, so the commands are reached by name as the window reaches them and
  // not through the C++ functions.
  testing::Harness harness(&dispatcher::global());
  const fs::path ready = tool_.dir() / "ready";
  // The phase line comes before the touch, so once the ready file exists the trainer has already
  // written its phase.
  tool_.script({"out:" + phase_line("preparing", 1, 3), "touch:" + ready.string(), "hang"});
  // The call returns before the training ends. Its reply is fetched only after the cancel, which
  // would be impossible if a waiting start held up other commands.
  const auto started = harness.call("start_local_classification_training",
                                    json::Value{{"manifestPath", manifest_.string()},
                                                {"runId", "run-1"},
                                                {"modelId", std::string(kLocalClassifierModel)},
                                                {"onEvent", {{"__tq_channel", 7}}}});
  for (int i = 0; i < 1200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(25ms);  // up to 30 s
  auto [cancel_ok, cancel] = harness.reply(harness.call("cancel_local_classification_training", json::Value{{"runId", "run-1"}}));
  EXPECT_TRUE(cancel_ok);
  EXPECT_EQ(cancel, R"({"run_id":"run-1","status":"cancelling"})");
  auto [ok, text] = harness.reply(started);
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, testing::json_string("Local training was cancelled. The prepared dataset is still available."));
  // Taken before the compile call below, which reports on its own channel 8, so the count covers
  // the training alone.
  const auto records = harness.page->channel_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].channel_id, 7u);
  EXPECT_EQ(records[0].json, R"({"type":"phase","phase":"preparing","current":1,"total":3})");

  // A refused step reaches the window as a failed reply whose text is a JSON string, the same form
  // as the cancelled training above.
  auto [compile_ok, compiled] = harness.reply(
      harness.call("compile_dropped_workload", json::Value{{"path", "  "}, {"onEvent", {{"__tq_channel", 8}}}}));
  EXPECT_FALSE(compile_ok);
  EXPECT_EQ(compiled, testing::json_string("Drop one local file or folder."));
}

}  // namespace
}  // namespace tq::workload_drop
