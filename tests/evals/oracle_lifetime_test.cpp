// Oracle runs end with the application. A stand-in application (this test program started
// again, with the real signal handling and exit sequence) runs a task whose agent hangs; it is
// then ended with SIGTERM or SIGKILL, and a later start-up finishes what a SIGKILL left.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/instance.h"
#include "app/setup.h"
#include "evals/oracle_dispatch.h"
#include "platform/shell_headless.h"
#include "support/helper_env.h"
#include "support/shell_test_support.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace oracle_dispatch;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kStandInTask = "TQ_ORACLE_STAND_IN_TASK";

template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = 60s) {
  return testing::wait_until(std::move(done), limit);
}

Value read_json(const fs::path& p) { return json::parse(testing::read_file(p)).value_or(nullptr); }

// Running, not merely a zombie waiting for whoever inherited it.
bool alive(pid_t pid) {
  const std::string stat = testing::read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The stand-in application: runs only when started by the test below.
TEST(OracleAppStandIn, RunsOneTaskUntilEnded) {
  const char* task = std::getenv(kStandInTask);
  if (!task) GTEST_SKIP() << "started only by OracleLifetime";
  shell::AppOptions options;
  static setup::Neighbours neighbours;
  options.on_event = [](shell::App& app, shell::RunEvent event) {
    if (event == shell::RunEvent::exit) setup::run_exit_sequence(app, neighbours);
  };
  auto app = shell::App::create(
      std::make_unique<shell::HeadlessBackend>(shell::HeadlessBackend::Options{.handle_signals = false}),
      std::move(options));
  instance::end_on_signals(app, false);
  std::thread([path = std::string(task)] {
    const ClaudeCodeAdapter adapter{std::getenv("TARNQUIVER_ORACLE_BIN")};
    (void)execute_task(path, adapter, McpEndpoint{"http://127.0.0.1:9/mcp", std::string(64, 'a')}, {});
  }).detach();
  const int code = app->run();
  std::fflush(nullptr);
  std::_Exit(code);
}

class OracleLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(root_);
    env_.set("HOME", dir_.path().string())
        .set("TMPDIR", (dir_.path() / "tmp").string())
        .set("TARNQUIVER_ORACLE_BIN", testing::fake("oracle-agent.mjs").string())
        .set("FAKE_ORACLE_MODE", "hang")
        .set("FAKE_ORACLE_LOG", log_.string());
  }

  fs::path approved_task() {
    Value task = build_task("summarize_failures", root_, {}).value();
    task["status"] = "approved";
    task["approved_at"] = "2026-12-13T10:00:00Z";
    task["constraints"] = {{"max_runtime_seconds", 600}};
    const fs::path path = root_ / "oracle-tasks" / (task["task_id"].get<std::string>() + ".json");
    EXPECT_TRUE(write_json_atomic(path, task));
    return path;
  }

  // Starts the stand-in on `task` and waits until its agent runs; answers the app and the
  // agent's process ids and the agent's MCP configuration file.
  struct Started {
    std::optional<process::Child> app;
    pid_t agent = 0;
    fs::path config;
  };
  Started start(const fs::path& task) {
    Started out;
    process::Command cmd("/proc/self/exe");
    cmd.arg("--gtest_filter=OracleAppStandIn.RunsOneTaskUntilEnded").set_env(kStandInTask, task.string());
    auto child = process::Child::spawn(cmd);
    EXPECT_TRUE(child) << child.error();
    if (!child) return out;
    out.app.emplace(std::move(*child));
    const fs::path notes = dir_.path() / ".tarnquiver" / "oracle-runs";
    EXPECT_TRUE(wait_until([&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(notes, ec)) {
        const Value note = read_json(entry.path());
        if (note.is_object() && note["agent_pid"].get<std::uint64_t>() != 0) {
          out.agent = static_cast<pid_t>(note["agent_pid"].get<std::uint64_t>());
          out.config = note["config_path"].get<std::string>();
          return true;
        }
      }
      return false;
    })) << "the agent never started";
    // The agent has read its configuration once it has logged.
    EXPECT_TRUE(wait_until([&] { return fs::exists(log_) && !testing::read_file(log_).empty(); }));
    return out;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  fs::path root_ = dir_.path() / "workload";
  fs::path log_ = dir_.path() / "agent.log";
};

TEST_F(OracleLifetime, QuittingTheAppEndsTheAgentRemovesItsConfigAndMarksTheTask) {
  const fs::path task = approved_task();
  auto run = start(task);
  ASSERT_TRUE(run.app && run.agent > 0);
  EXPECT_TRUE(fs::exists(run.config));

  run.app->signal_group(SIGTERM);
  const auto ended = run.app->wait_for(60s);
  ASSERT_TRUE(ended) << "the app did not quit";
  EXPECT_TRUE(wait_until([&] { return !alive(run.agent); })) << "the agent outlived the app";
  EXPECT_FALSE(fs::exists(run.config));
  const Value after = read_json(task);
  EXPECT_EQ(after["status"], "failed");
  EXPECT_EQ(after["failure"], std::string(kInterruptedRun));
  // Nothing is left for the next start-up to do.
  EXPECT_EQ(recover_interrupted_runs(), 0u);
}

TEST_F(OracleLifetime, AKilledAppTakesItsAgentAlongAndTheNextStartUpMarksTheTask) {
  const fs::path task = approved_task();
  auto run = start(task);
  ASSERT_TRUE(run.app && run.agent > 0);

  // SIGKILL to the app alone: nothing of it runs any more.
  ::kill(run.app->pid(), SIGKILL);
  ASSERT_TRUE(run.app->wait_for(60s));
  EXPECT_TRUE(wait_until([&] { return !alive(run.agent); })) << "the agent outlived the app";
  EXPECT_EQ(read_json(task)["status"], "running");

  // The next start-up ends the run: the configuration goes and the task says why it failed.
  EXPECT_EQ(recover_interrupted_runs(), 1u);
  EXPECT_FALSE(fs::exists(run.config));
  const Value after = read_json(task);
  EXPECT_EQ(after["status"], "failed");
  EXPECT_EQ(after["failure"], std::string(kInterruptedRun));
  EXPECT_EQ(recover_interrupted_runs(), 0u);
}

}  // namespace
}  // namespace tq
