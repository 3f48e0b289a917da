/*
 * Runs local fine-tuning jobs against a scripted tool and checks what the job runner forwards,
 * accepts, refuses and cleans up. The fixture writes a plan and builds a result that meets the
 * contract; a test then scripts the tool's steps for that plan, starts the job and reads its
 * answer. A random marker in the environment is inherited by the processes the tool starts, so a
 * scan of /proc shows whether the job left something running. One test starts this same program
 * again as a host application and kills it, to check that the job ends with it.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "../training/training_fixtures.h"
#include "core/files.h"
#include "core/process/process.h"
#include "shell/bin.h"
#include "training/plan.h"
#include "training_runs/local_sft.h"

namespace {

namespace fs = std::filesystem;
namespace rt = tq::remote_training;
using tq::json::Value;

// Processes of this user whose environment carries the marker.
std::vector<pid_t> marked_processes(const std::string& marker) {
  std::vector<pid_t> found;
  // /proc/<pid>/environ shows the environment a process was started with. A marker set later
  // inside this test program therefore does not make the program match itself, while the processes
  // it starts afterwards do match.
  const std::string needle = "TQ_SFT_MARKER=" + marker;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // /proc also holds entries such as self and meminfo; names that are not all digits are skipped
    // before stoi could throw on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = tq::testing::read_file(entry.path() / "environ");
    if (env.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Holds one written plan, a receipt inside that plan's folder, the scripted tool and the marker.
// Tests call script() before start(), because the tool begins with an empty script.
class LocalSft : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::PlanDraft draft;
    draft.started = std::chrono::steady_clock::now();
    draft.dataset_segment = "demo";
    draft.plan.schema_version = std::string(rt::kPlanSchema);
    draft.plan.recipe_id = "chat_sft_exact_response_v1";
    draft.plan.task_kind = "chat_sft";
    draft.plan.evaluator = "exact_response";
    draft.plan.model_profile = "tarnquiver/auto";
    // One empty JSON object in each of the three row lists is enough to get a plan written.
    draft.rows = {std::vector<std::string>{"{}"}, std::vector<std::string>{"{}"}, std::vector<std::string>{"{}"}};
    plan_ = rt::write_plan(workload_.root, std::move(draft)).value();
    // This path becomes part of the script key and of the expected result, so symlinks in the
    // temporary root are resolved first.
    plan_path_ = fs::canonical(plan_.plan_path);
    // The receipt lies below the plan's own folder, which the runner requires; a result pointing
    // elsewhere is refused in a later test.
    receipt_ = tq::testing::write_file(plan_path_.parent_path() / "local-runs" / "r1" / "run.json", "{}");
    // A fresh value for each test keeps processes left by another test or another run from being
    // counted here.
    marker_ = tq::files::random_uuid().value();
    tool_.env().set("TQ_SFT_MARKER", marker_);
  }

  // Returns an empty string if the plan has no held-out artifact.
  std::string heldout_sha() const {
    for (const auto& a : plan_.artifacts) {
      if (a.artifact_role == "heldout") return a.sha256;
    }
    return "";
  }
  // A result the runner accepts unchanged. Tests for refusals alter one field of a copy, so a
  // failure can be traced to that field.
  Value result() const {
    // The same held-out hash goes into the baseline, heldout and dataset sections, tying all three
    // to the plan's own split.
    const std::string sha = heldout_sha();
    return Value{{"schema_version", "tarnquiver.local_sft.run.v1"},
                 {"run_id", "r1"},
                 {"status", "completed"},
                 {"plan_id", plan_.plan_id},
                 {"recipe_id", plan_.recipe_id},
                 {"evaluator", "exact_response"},
                 {"backend", "mlx-local"},
                 {"baseline", {{"heldout_sha256", sha}}},
                 {"heldout", {{"heldout_sha256", sha}}},
                 {"dataset", {{"heldout_sha256", sha}}},
                 {"cost", {{"actual_usd", 0}, {"provider_spend_incurred", false}}},
                 {"privacy",
                  {{"local_process_only", true},
                   {"provider_upload_performed", false},
                   {"remote_job_created", false},
                   {"telemetry_sent", false}}},
                 {"runtime", {{"network_policy", "offline"}, {"within_runtime_limit", true}, {"elapsed_seconds", 900}}},
                 {"plan_path", plan_path_.string()},
                 {"manifest_path", receipt_.string()},
                 {"model", {{"adapter_path", "/a"}}}};
  }
  // Builds one progress line for the tool to print. Fields in extra replace the defaults, so
  // {"current", 1.5} overrides the 1 and leaves the total of 2.
  static std::string phase(const char* name, const Value& extra = Value::object()) {
    Value record{{"type", "phase"}, {"run_id", "r1"}, {"phase", name}, {"message", "working"}, {"current", 1}, {"total", 2}};
    for (auto& [k, v] : extra.items()) record[k] = v;
    return "out:" + tq::json::write(record);
  }
  std::string result_line(const Value& result) const {
    return "out:" + tq::json::write(Value{{"type", "result"}, {"result", result}});
  }
  // Scripts the tool's answer for run r1 of the plan as child.mjs steps.
  void script(const std::vector<std::string>& steps) {
    // The key spells out the full command line, so it also states which arguments the runner is
    // expected to pass.
    const std::string key = "training run-local-sft --plan " + plan_path_.string() + " --run-id r1 --jsonl";
    tq::testing::write_file(tool_.dir() / "script.json", tq::json::write(Value{{key, {{"steps", steps}}}}));
  }
  tq::Result<Value> start(tq::shell::Channel channel = {}) {
    return rt::start_local_sft_training(plan_path_.string(), "r1", channel);
  }

  tq::testing::Workload workload_;
  tq::testing::ScriptedTool tool_{Value::object()};
  rt::RemoteTrainingPlan plan_;
  fs::path plan_path_, receipt_;
  std::string marker_;
};

TEST_F(LocalSft, PhasesAreForwardedAndAValidResultAnswers) {
  // The empty "out:" step prints a blank line in mid-stream, which the runner must skip instead of
  // treating it as malformed JSON.
  script({phase("preparing"), "sleep:150", "out:", phase("training", {{"loss", 0.5}}), result_line(result()), "exit:0"});
  auto page = std::make_shared<tq::shell::RecordingPage>();
  tq::shell::Channel channel(page, 7);
  auto done = start(channel);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["model"]["adapter_path"], "/a");
  const auto records = tq::testing::records_of(*page);
  // Two phases give two records: neither the blank line nor the final result is forwarded as
  // progress.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["loss"], 0.5);
  // An idle answer shows that the finished job has given up its place as the active one.
  EXPECT_EQ(rt::cancel_local_sft_training("r1").value()["status"], "idle");
}

TEST_F(LocalSft, TheJobAnswersOnlyWhatTheContractAllows) {
  Value late = result();
  // The accepted result sits at 900 seconds, so 900.5 is just over. within_runtime_limit still
  // says true here, which shows that the runner judges the elapsed time itself.
  late["runtime"]["elapsed_seconds"] = 900.5;
  Value no_evaluator = result();
  no_evaluator.erase("evaluator");
  Value escaped = result();
  // The file really exists, so the refusal is about where it lies and not about a missing receipt.
  escaped["manifest_path"] = tq::testing::write_file(workload_.dir.path() / "elsewhere/run.json", "{}").string();
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string want;
  };
  // Cases ending in "hang" have a tool that would not exit by itself, so an answer proves that the
  // runner stopped it at the bad line. The first case shows that a valid result does not outweigh
  // a failing exit status.
  const Case cases[] = {
      // The diagnostic is the tool's error output as written: its line feed and tab stay, other
      // control characters go, and an empty one leaves the sentence as it is.
      {"valid result then exit 1", {result_line(result()), "err:out of memory", "exit:1"}, "Local SFT failed. out of memory\n"},
      {"controls in the diagnostic", {"err:\tstep 3\x07 failed\x1b[0m", "exit:1"}, "Local SFT failed. \tstep 3 failed[0m\n"},
      {"nothing on standard error", {"exit:1"}, "Local SFT failed. "},
      {"exit 0 without a result", {phase("saving"), "exit:0"}, "Local SFT finished without a validated evaluator receipt."},
      {"fractional count", {phase("training", {{"current", 1.5}}), "hang"}, "The local SFT runner returned invalid progress evidence."},
      {"unknown phase", {phase("uploading"), "hang"}, "The local SFT runner returned invalid progress evidence."},
      {"long message", {phase("training", {{"message", std::string(501, 'm')}}), "hang"},
       "The local SFT runner returned invalid progress evidence."},
      {"not json", {"badjson", "hang"}, "The local SFT runner returned malformed progress JSON."},
      {"unknown event", {"out:{\"type\":\"note\"}", "hang"}, "The local SFT runner returned an unknown event."},
      {"over the runtime limit", {result_line(late), "hang"},
       "The local SFT result failed its evaluator, privacy, cost, or runtime contract."},
      {"no evaluator", {result_line(no_evaluator), "hang"},
       "The local SFT result failed its evaluator, privacy, cost, or runtime contract."},
      {"receipt elsewhere", {result_line(escaped), "hang"}, "The local SFT receipt escaped the selected plan root."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.steps);
    auto done = start();
    // error() is read only on failure; a job that wrongly succeeds shows up as "answered" in the
    // comparison.
    EXPECT_EQ(done ? std::string("answered") : done.error(), c.want);
  }
  EXPECT_TRUE(marked_processes(marker_).empty());
}

// A line past the 16 MiB limit ends the job at once, whether the tool then exits or would block
// writing the rest into a pipe nobody reads; nothing of the tool is left running.
TEST_F(LocalSft, AnOverlongLineEndsTheJobAtOnce) {
  // 16 MiB plus 1 MiB is 17,825,792 bytes, so the limit is crossed well before the line ends.
  const std::string over = std::to_string((std::size_t{16} << 20) + 1024 * 1024);
  const std::vector<std::string> cases[] = {
      {phase("preparing"), "huge:" + over, "exit:0"},
      {phase("preparing"), "bare:" + std::to_string(std::size_t{64} << 20), "hang"},
  };
  for (const auto& steps : cases) {
    SCOPED_TRACE(steps[1]);
    script(steps);
    const auto started = std::chrono::steady_clock::now();
    auto done = start();
    EXPECT_EQ(done ? std::string("answered") : done.error(),
              "The local SFT runner returned a progress line longer than 16 MiB.");
    // The bound is loose for slow machines, yet still catches a runner that waits for the hanging
    // tool.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
  EXPECT_TRUE(marked_processes(marker_).empty());
}

TEST_F(LocalSft, TheDiagnosticIsTheTailOfAFloodOfErrors) {
  // A million bytes is far more than a pipe holds by default, so standard error has to be drained
  // while the tool runs for the exit step to be reached.
  script({"errflood:1000000", "exit:3"});
  auto done = start();
  ASSERT_FALSE(done);
  // The last 8 KiB of the stream, then its first 2,000 characters: neither end marker survives.
  EXPECT_EQ(done.error(), "Local SFT failed. " + std::string(2000, 'e'));
}

// This program again, as the application that runs a job and is then killed.
constexpr const char* kHostPlan = "TQ_LOCAL_SFT_HOST_PLAN";
// Names the variable with the tool layout directory. The host test needs both variables and skips
// itself without them.
constexpr const char* kHostLayout = "TQ_LOCAL_SFT_HOST_LAYOUT";

TEST(LocalSftHost, RunsAJobUntilKilled) {
  const char* plan = std::getenv(kHostPlan);
  const char* layout = std::getenv(kHostLayout);
  if (!plan || !layout) GTEST_SKIP() << "run only as the host of a killed-host test";
  // The layout is set inside a process and is not inherited, so the new program has to be told
  // where the scripted tool lives.
  tq::bin::set_layout(tq::bin::Layout{std::nullopt, layout});
  static_cast<void>(rt::start_local_sft_training(plan, "r1", {}, std::chrono::minutes(10)));
}

// An application killed outright takes its fine-tuning job with it: the tool and everything
// the tool started, not only the child it was handed.
TEST_F(LocalSft, AKilledApplicationTakesItsJobWithIt) {
  script({"notes-to-stderr", phase("training"), "grandchild:60000", "hang"});
  tq::process::Command host("/proc/self/exe");
  // The filter limits the second copy of this program to the host test, so it does not run the
  // whole suite again.
  host.arg("--gtest_filter=LocalSftHost.RunsAJobUntilKilled");
  host.set_env(kHostPlan, plan_path_.string()).set_env(kHostLayout, (tool_.dir() / "no-build-tree").string());
  auto spawned = tq::process::Child::spawn(host);
  ASSERT_TRUE(spawned) << spawned.error();
  tq::process::Child child = std::move(*spawned);
  // The tool's three processes (the stand-in, its child and the grandchild) all running: the
  // marked processes that are not this program.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // The host inherits the marker too, so it is told apart by its executable, which is this very
  // program.
  const auto tool_processes = [&] {
    std::size_t n = 0;
    for (pid_t pid : marked_processes(marker_)) {
      // A process can end between the scan and this read; the error code turns that into a skipped
      // entry instead of an exception.
      std::error_code ec;
      const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
      if (!ec && exe != self) ++n;
    }
    return n;
  };
  // Seen twice in a row: a short-lived process of the stand-in's shell can be counted once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t seen = 0;
  // Readings of 2, 3, 2, 3, 3 stop the loop only at the last pair. The time limit ends it if the
  // tool never gets fully started.
  for (std::size_t before = 0; !(before >= 3 && seen >= 3) && std::chrono::steady_clock::now() < until;) {
    before = seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = tool_processes();
  }
  ASSERT_GE(seen, 3u);
  ::kill(child.pid(), SIGKILL);
  // Reaps the host, so the countdown below starts once it is really dead.
  child.wait();
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The job's processes may take a moment to die after their host, so their absence is polled for
  // and not expected at once.
  while (!marked_processes(marker_).empty() && std::chrono::steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto left = marked_processes(marker_);
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the job outlived the application";
  // Ends whatever survived, so that a failed test does not leave processes behind.
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

TEST_F(LocalSft, OneJobAtATimeAndACancelStopsItsWholeGroup) {
  // The tool ignores SIGTERM, so the cancel can succeed only if it goes on to a signal that cannot
  // be ignored.
  script({"notes-to-stderr", "grandchild:60000", "ignore-term", phase("training"), "hang"});
  // start() blocks until the job ends, so it runs on another thread while this one tries a second
  // job and then cancels.
  auto first = std::async(std::launch::async, [this] { return start(); });
  // The stand-in, its child and the grandchild all running.
  for (int i = 0; i < 100 && marked_processes(marker_).size() < 3; ++i) {
    // Waits at most 100 times 50 ms, about five seconds, so that the cancel meets the full group
    // and not a tool still starting up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(rt::start_local_sft_training(plan_path_.string(), "r2", {}).error(), "Another local SFT job is already active.");
  // The cancel answers while the job is still ending; first.get() below is what waits for the end.
  EXPECT_EQ(rt::cancel_local_sft_training("r1").value(), (Value{{"run_id", "r1"}, {"status", "cancelling"}}));
  EXPECT_EQ(first.get().error(), "Local SFT was cancelled. The immutable plan is still available.");
  EXPECT_TRUE(marked_processes(marker_).empty()) << "the TERM ignorer and its grandchild are gone";
  EXPECT_EQ(rt::cancel_local_sft_training("r1").value()["status"], "idle");

  struct Case {
    const char* id;
    bool valid;
  };
  // An id must start with a letter or a digit; dots, underscores and dashes are accepted after
  // that.
  for (const Case& c : {Case{"a", true}, Case{"a1.b_c-d", true}, Case{"-a", false}, Case{".a", false},
                        Case{"_a", false}, Case{"", false}}) {
    EXPECT_EQ(rt::is_local_sft_run_id(c.id), c.valid) << c.id;
  }
  // 129 characters is too long even when each one is allowed.
  EXPECT_FALSE(rt::is_local_sft_run_id(std::string(129, 'a')));
}

}  // namespace
