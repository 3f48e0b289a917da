// Oracle runs end with the application. A stand-in application (this test program started
// again, with the real signal handling and exit sequence) runs a task whose agent hangs; it is
// then ended with SIGTERM or SIGKILL, and a later start-up finishes what a SIGKILL left.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/instance.h"
#include "app/setup.h"
#include "core/process/process_proof.h"
#include "evals/oracle_dispatch.h"
#include "platform/shell_headless.h"
#include "support/exec_settled.h"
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
        // The folder holds the run's MCP configuration beside its note.
        const Value note = read_json(entry.path());
        if (note.is_object() && note.contains("config") && note.value("agent_pid", std::uint64_t{0}) != 0) {
          out.agent = static_cast<pid_t>(note["agent_pid"].get<std::uint64_t>());
          out.config = note["config"]["path"].get<std::string>();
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
  // Made before this home's own temporary folder is set, so that it lies outside this home.
  testing::TempDir other_home_;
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

// Notes as a crash or an edit leaves them, each naming an agent, a configuration file and a task.
// A later start-up kills only the agent that carries the run's mark and removes or rewrites only
// the run's own files where it made them; whatever else a note names (another program, a file
// outside those folders, one reached through a link, one with another name) is left as it was,
// with a line saying why.
TEST_F(OracleLifetime, AStartUpActsOnlyOnWhatANoteProvesToBeItsRun) {
  const fs::path home = dir_.path();
  const fs::path tmp = home / "tmp";
  const fs::path notes = home / ".tarnquiver" / "oracle-runs";
  fs::create_directories(notes);
  const auto noted = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return Value{{"path", path.string()}, {"device", std::uint64_t(st.st_dev)}, {"inode", std::uint64_t(st.st_ino)}};
  };
  const auto running_task = [](const fs::path& path, const std::string& id) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, json::write(Value{{"schema_version", std::string(kTaskSchema)}, {"task_id", id}, {"status", "running"}}));
  };
  const auto config_name = [] { return fmt::format("tarnquiver-oracle-mcp-{}.json", gen_task_id()); };
  const std::string mark(32, 'a');

  struct Planted {
    std::string id;
    std::unique_ptr<process::Child> agent;
    fs::path config, task;
    std::vector<fs::path> outside;  // files whose bytes must not change
  };
  struct Case {
    const char* name;
    bool agent_marked;  // started with the note's mark in its environment: killed
    std::function<void(Planted&)> plant;
    bool acted;  // the configuration removed and the task marked failed
    std::vector<std::string> logged;
    bool config_removed = false;  // the run's own configuration removed, its task left alone
  };
  const auto outside_file = [&](const char* name, const std::string& bytes) {
    testing::write_file(home / name, bytes);
    return home / name;
  };
  const testing::TempDir& other_home = other_home_;
  const std::vector<Case> cases = {
      {"the run's own", true,
       [&](Planted& p) {
         p.config = notes / config_name();
         testing::write_file(p.config, "{}");
         p.task = root_ / "oracle-tasks" / (p.id + ".json");
         running_task(p.task, p.id);
       },
       true, {"; ended it: it carries the run's mark", "; removed it", "; marked it failed"}},
      {"another desktop's running task, under its home inside this one", true,
       [&](Planted& p) {
         p.config = notes / config_name();
         testing::write_file(p.config, "{}");
         p.task = home / "profile-b" / ".tarnquiver" / "oracle-tasks" / (p.id + ".json");
         running_task(p.task, p.id);
         p.outside = {p.task};
       },
       false,
       {"; removed it", "left alone: it lies in another desktop's home (\"" + (home / "profile-b").string() +
                            "\" holds a .tarnquiver of its own)"},
       true},
      {"another desktop's running task, in a workload folder of its home inside this one", true,
       [&](Planted& p) {
         fs::create_directories(home / "profile-c" / ".tarnquiver");
         p.config = notes / config_name();
         testing::write_file(p.config, "{}");
         p.task = home / "profile-c" / "work" / "oracle-tasks" / (p.id + ".json");
         running_task(p.task, p.id);
         p.outside = {p.task};
       },
       false, {"; removed it", "left alone: it lies in another desktop's home"}, true},
      {"another program on the agent's pid, files outside their folders", false,
       [&](Planted& p) {
         p.config = outside_file("settings.json", "{\"mine\":1}");
         p.task = home / "elsewhere" / (p.id + ".json");
         running_task(p.task, p.id);
         p.outside = {p.config, p.task};
       },
       false,
       {"left alone: its environment does not carry the recorded mark",
        "left alone: it is not a configuration file in this home's oracle-runs folder",
        "left alone: it is not this run's task file in an oracle-tasks folder"}},
      {"another home's running task, another run's configuration in the shared temporary folder", true,
       [&](Planted& p) {
         p.config = tmp / config_name();
         testing::write_file(p.config, "{\"token\":\"another run's\"}");
         p.task = other_home.path() / "workload" / "oracle-tasks" / (p.id + ".json");
         running_task(p.task, p.id);
         p.outside = {p.config, p.task};
       },
       false,
       {"left alone: it is not a configuration file in this home's oracle-runs folder", "left alone: it lies outside this home"}},
      {"links", true,
       [&](Planted& p) {
         const fs::path victim = outside_file("victim.json", "{\"victim\":1}");
         p.config = notes / config_name();
         fs::create_symlink(victim, p.config);
         const fs::path real = home / "real-tasks";
         running_task(real / (p.id + ".json"), p.id);
         fs::create_directories(home / "linked");
         fs::create_directory_symlink(real, home / "linked" / "oracle-tasks");
         p.task = home / "linked" / "oracle-tasks" / (p.id + ".json");
         p.outside = {victim, real / (p.id + ".json")};
       },
       false, {"left alone: it is a symbolic link", "left alone: a symbolic link stands on its path"}},
      {"hard links", true,
       [&](Planted& p) {
         const fs::path victim = outside_file("victim.json", "{\"victim\":1}");
         p.config = notes / config_name();
         fs::create_hard_link(victim, p.config);
         const fs::path victim_task = home / (p.id + ".json");
         running_task(victim_task, p.id);
         p.task = root_ / "oracle-tasks" / (p.id + ".json");
         fs::create_directories(p.task.parent_path());
         fs::create_hard_link(victim_task, p.task);
         p.outside = {victim, victim_task};
       },
       false, {"left alone: it has other names (a hard link)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Planted p;
    p.id = gen_task_id();
    process::Command sleeper("sleep");
    sleeper.arg("300");
    if (c.agent_marked) sleeper.set_env(std::string(process::kMarkVariable), mark);
    auto spawned = process::Child::spawn(sleeper);
    ASSERT_TRUE(spawned) << spawned.error();
    p.agent = std::make_unique<process::Child>(std::move(*spawned));
    ASSERT_TRUE(testing::exec_settled(p.agent->pid()));
    c.plant(p);
    std::map<fs::path, std::string> before;
    for (const auto& f : p.outside) before[f] = testing::read_file(f);
    // A note whose run ended with a crash: its application is gone.
    Value note{{"app_pid", 0}, {"app_started", 0}, {"agent_pid", std::uint64_t(p.agent->pid())},
               {"agent_started", process::start_ticks(p.agent->pid()).value_or(0)}, {"agent_mark", mark},
               {"config", noted(p.config)}, {"task", noted(p.task)}};
    // Where the note names a file through a link, it names that path as the file's; and it names
    // the files as an earlier version's note did too.
    note["task"]["path"] = note["task_path"] = p.task.string();
    note["config"]["path"] = note["config_path"] = p.config.string();
    testing::write_file(notes / (p.id + ".json"), json::write(note));

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(recover_interrupted_runs(), 1u);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(notes / (p.id + ".json")));
    if (c.agent_marked) {
      const auto status = p.agent->wait_for(10s);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
    } else {
      EXPECT_FALSE(p.agent->try_wait().has_value()) << "the agent was signalled";
    }
    if (c.acted) {
      EXPECT_FALSE(fs::exists(p.config));
      EXPECT_EQ(read_json(p.task)["status"], "failed");
      EXPECT_EQ(read_json(p.task)["failure"], std::string(kInterruptedRun));
    } else {
      EXPECT_NE(fs::exists(fs::symlink_status(p.config)), c.config_removed);
      EXPECT_TRUE(fs::exists(fs::symlink_status(p.task)));
      for (const auto& [file, bytes] : before) EXPECT_EQ(testing::read_file(file), bytes) << file;
    }
    // Every file the note names is in the log, left alone or acted on.
    for (const auto& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find(fmt::format("names \"{}\"; ", p.task.string())), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("names \"{}\"; ", p.config.string())), std::string::npos) << log;
  }

  // An earlier version's note names the files by path alone: they stay, and the log says why.
  const std::string id = gen_task_id();
  const fs::path config = notes / config_name();
  testing::write_file(config, "{}");
  const fs::path task = root_ / "oracle-tasks" / (id + ".json");
  running_task(task, id);
  testing::write_file(notes / (id + ".json"),
                      json::write(Value{{"app_pid", 0}, {"config_path", config.string()}, {"task_path", task.string()}}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(recover_interrupted_runs(), 1u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(config));
  EXPECT_EQ(read_json(task)["status"], "running");
  for (const fs::path& named : {config, task}) {
    EXPECT_NE(log.find(fmt::format("names \"{}\"; left alone: the note is an earlier version's", named.string())),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace tq
