// Oracle tasks: proposals written as task files, and approved tasks run by the stand-in agent
// (tests/fakes/oracle-agent.mjs) with its lines masked, its limit kept and its report written.
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "evals/oracle_dispatch.h"
#include "server/agent_tokens.h"
#include "server/api_server.h"
#include "support/helper_env.h"
#include "support/key_echoes.h"
#include "support/shell_test_support.h"
#include "support/temp_dir.h"
#include "store/db.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace oracle_dispatch;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Value read_json(const fs::path& p) { return json::parse(testing::read_file(p)).value(); }

TEST(OracleProposal, BuildsTaskFilesAndRefusesBadInput) {
  TempDir dir;
  const fs::path root = dir.path() / "workload";
  fs::create_directories(root);
  testing::write_file(dir.path() / "plain-file", "x");
  const std::string padded = "  " + root.string() + " \t";

  struct Case {
    std::string root, kind;
    std::optional<std::string> prompt;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {(dir.path() / "plain-file").string(), "nonsense", {}, "The workload artifact root does not exist: " + (dir.path() / "plain-file").string()},
      {padded, "Custom", "why?",
       "Unknown oracle task kind 'Custom'. Expected one of: summarize_failures, propose_next_target, diagnose_chain, "
       "custom."},
      {padded, "custom", " \n\t", "A custom oracle task needs a non-empty prompt."},
      {padded, "custom", std::nullopt, "A custom oracle task needs a non-empty prompt."},
      {padded, "custom", " " + std::string(4000, 'q') + " ", ""},
      {padded, "custom", std::string(3999, 'q') + "\xC3\xA9\xC3\xA9", "Custom oracle prompts are bounded to 4000 characters."},
      {padded, "diagnose_chain", "ignored prompt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.root);
    auto task = propose_oracle_task(c.root, c.kind, c.prompt);
    if (!c.error.empty()) {
      ASSERT_FALSE(task);
      EXPECT_EQ(task.error(), c.error);
      continue;
    }
    ASSERT_TRUE(task) << task.error();
    const std::string id = (*task)["task_id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ((*task)["workload_artifact_root"], root.string());
    EXPECT_EQ((*task)["status"], "proposed");
    const fs::path file = root / "oracle-tasks" / (id + ".json");
    EXPECT_EQ((*task)["task_path"], file.string());
    Value on_disk = read_json(file);
    EXPECT_FALSE(on_disk.contains("task_path"));
    Value without_path = *task;
    without_path.erase("task_path");
    EXPECT_EQ(on_disk, without_path);
    EXPECT_TRUE(testing::read_file(file).ends_with("}\n"));
  }

  // The fixed kinds ignore a prompt and name their inputs whether or not they exist.
  auto diagnose = build_task("diagnose_chain", root, std::string("ignored prompt")).value();
  EXPECT_EQ(diagnose["inputs"], Value({(root / "outcome.json").string(), (root / "runs-index.json").string()}));
  const std::string prompt = diagnose["prompt"];
  EXPECT_EQ(prompt.find("ignored prompt"), std::string::npos);
  EXPECT_TRUE(prompt.starts_with("You are a bounded analysis oracle for the Tarnquiver desktop app.\nTask kind: "
                                 "diagnose_chain\nWorkload artifact root: " + root.string() + "\n\nDiagnose the "));
  EXPECT_NE(prompt.find("  - " + (root / "runs-index.json").string() + "\n\nDo not read any other files"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("It is never auto-executed. No prose after the JSON object.\n"));
  EXPECT_NE(build_task("diagnose_chain", root, {}).value()["task_id"], diagnose["task_id"]);
}

TEST(OracleProposal, MaxRuntimeHonoursOnlyWholeSecondsFromOneToAnHour) {
  const std::vector<std::pair<Value, std::uint64_t>> cases = {
      {0, 300}, {3601, 300}, {-5, 300}, {2.5, 300}, {"x", 300}, {1, 1}, {3600, 3600}, {nullptr, 300}};
  for (const auto& [limit, want] : cases) {
    SCOPED_TRACE(limit.dump());
    EXPECT_EQ(max_runtime(Value{{"constraints", {{"max_runtime_seconds", limit}}}}), want);
  }
  EXPECT_EQ(max_runtime(Value{{"status", "approved"}}), 300u);
}

TEST(OracleRedaction, MasksTokensBearerWordsAndKeyLikeWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"saw " + std::string(kToken) + " here", "saw [REDACTED] here"},
      {"Authorization: Bearer x", "Authorization: Bearer [REDACTED]"},
      {"authorization: BEARER abc def", "authorization: BEARER [REDACTED] def"},
      {"Bearer  x", "Bearer  x"},  // an empty word ends the "bearer" context
      {"commit 0123456789abcdef0123456789abcdef01234567", "commit [REDACTED]"},
      {"word abcdefghijklmnopqrstuvwxyzabcde", "word abcdefghijklmnopqrstuvwxyzabcde"},  // 31 letters
      {"/very/long/path/with/many/components/in/it/file.json", "/very/long/path/with/many/components/in/it/file.json"},
      {"name=abcdefghijklmnopqrstuvwxyzABCDEF", "name=[REDACTED]"},
      {"key 'sk-abcdefg1'; sk_short", "key '[REDACTED]'; sk_short"},
      {"caf\xC3\xA9\xE2\x80\x83sk-0123456789", "caf\xC3\xA9\xE2\x80\x83[REDACTED]"},  // an em space separates
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(redact_line(line, kToken), want);
  }
  EXPECT_EQ(redact_line("x  y", std::string_view("  ")), "x  y");
}

TEST(OracleResult, FindsTheAnswerObjectAtTheEnd) {
  struct Case {
    std::string output;
    Value want;
    bool found;
  };
  const std::vector<Case> cases = {
      {R"({"type":"result","result":"text first {\"answer\":1}"})", {{"answer", 1}}, true},
      {"noise\n{\"answer\": 2}\n", {{"answer", 2}}, true},
      {"{\"a\": {\"b\": 1}}  ", {{"a", {{"b", 1}}}}, true},
      {"no json here", {{"text", "no json here"}}, false},
      {R"({"result":"just words"})", {{"text", "just words"}}, false},
      {"{\"answer\": 1} trailing", {{"text", "{\"answer\": 1} trailing"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto parsed = parse_oracle_result(c.output);
    EXPECT_EQ(parsed.result, c.want);
    EXPECT_EQ(parsed.answer_found, c.found);
  }
}

// An approved task under a temporary artifact root, run by the stand-in agent.
// The lines a line record stands for: those taken with it first, then its own.
std::vector<std::string> lines_in(const Value& event) {
  std::vector<std::string> out;
  if (event["type"] != "line") return out;
  if (event.contains("earlier")) {
    for (const auto& line : event["earlier"]) out.push_back(line);
  }
  out.push_back(event["line"]);
  return out;
}

std::vector<std::string> lines_of(const std::vector<Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    for (auto& line : lines_in(e)) out.push_back(std::move(line));
  }
  return out;
}

class OracleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TMPDIR", (dir_.path() / "tmp").string())
        .set("FAKE_ORACLE_LOG", log_.string())
        .set("HOME", dir_.path().string());
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(root_);
  }

  fs::path approved_task(Value constraints = Value{{"max_runtime_seconds", 20}}) {
    Value task = build_task("summarize_failures", root_, {}).value();
    task["status"] = "approved";
    task["approved_at"] = "2026-12-13T10:00:00Z";
    task["constraints"] = constraints;
    task["reviewer_note"] = "kept as is";
    const fs::path path = root_ / "oracle-tasks" / (task["task_id"].get<std::string>() + ".json");
    EXPECT_TRUE(write_json_atomic(path, task));
    return path;
  }

  Result<Value> run(const fs::path& task, std::string_view mode, RunLimits limits = {}) {
    ScopedEnv mode_env;
    mode_env.set("FAKE_ORACLE_MODE", std::string(mode));
    return execute_task(task, adapter_, McpEndpoint{"http://127.0.0.1:9/mcp", std::string(kToken)},
                        [this](const Value& e) { events_.push_back(e); }, limits);
  }

  std::vector<Value> log_lines() const {
    std::vector<Value> out;
    std::istringstream in(testing::read_file(log_));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).value());
    return out;
  }

  TempDir dir_;
  ScopedEnv env_;
  fs::path root_ = dir_.path() / "workload";
  fs::path log_ = dir_.path() / "agent.log";
  ClaudeCodeAdapter adapter_{testing::fake("oracle-agent.mjs").string()};
  std::vector<Value> events_;
};

TEST_F(OracleRun, RefusesTasksThatAreNotApprovedAndLeavesThemAlone) {
  const fs::path task = approved_task();
  Value content = read_json(task);
  struct Case {
    std::function<void(Value&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Value& t) { t["status"] = "proposed"; },
       "The oracle task is 'proposed', not 'approved'. Approve it first \xE2\x80\x94 the runner never self-approves."},
      {[](Value& t) { t["approved_at"] = "   "; }, "An approved oracle task must carry an approved_at timestamp."},
      {[](Value& t) { t.erase("approved_at"); }, "An approved oracle task must carry an approved_at timestamp."},
      {[](Value& t) { t["schema_version"] = "other"; }, "This file is not an tarnquiver.oracle_task.v1 artifact."},
      {[](Value& t) { t.erase("status"); }, "The oracle task has no status."},
      {[](Value& t) { t["task_id"] = "../../escape"; }, "The oracle task has no task_id."},
      {[](Value& t) { t.erase("prompt"); }, "The oracle task has no prompt."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Value edited = content;
    c.edit(edited);
    const std::string text = json::write_pretty(edited);
    testing::write_file(task, text);
    auto report = run(task, "bare");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), c.error);
    EXPECT_EQ(testing::read_file(task), text);
  }
  testing::write_file(task, "{not json");
  EXPECT_EQ(run(task, "bare").error(), "The oracle task artifact is malformed JSON.");
  EXPECT_TRUE(run(root_ / "missing.json", "bare").error().starts_with("Could not read the oracle task: "));
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(OracleRun, OutcomesFollowTheAgentsExitAndAnswer) {
  struct Case {
    std::string mode;
    std::string status;
    std::optional<int> exit_code;
    bool stderr_tail;
  };
  const std::vector<Case> cases = {
      {"envelope", "completed", 0, false},
      {"bare", "completed", 0, false},
      {"text", "failed", 0, true},
      {"answer_exit1", "failed", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    events_.clear();
    const fs::path task = approved_task();
    auto report = run(task, c.mode);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["status"], c.status);
    EXPECT_EQ((*report)["exit_code"], c.exit_code ? Value(*c.exit_code) : Value(nullptr));
    EXPECT_EQ(report->contains("stderr_tail"), c.stderr_tail);
    EXPECT_EQ((*report)["oracle"], Value({{"adapter", "claude-code"}, {"version", "oracle-agent 1.0.0"}}));
    if (c.status == "completed") {
      EXPECT_EQ((*report)["result"]["answer"], "the runs failed on label drift");
    }
    const fs::path report_path = (*report)["report_path"].get<std::string>();
    EXPECT_EQ(report_path, task.parent_path() / ((*report)["task_id"].get<std::string>() + ".report.json"));
    Value on_disk = read_json(report_path);
    Value without_path = *report;
    without_path.erase("report_path");
    EXPECT_EQ(on_disk, without_path);
    Value task_after = read_json(task);
    EXPECT_EQ(task_after["status"], c.status);
    EXPECT_EQ(task_after["reviewer_note"], "kept as is");
    ASSERT_GE(events_.size(), 2u);
    EXPECT_EQ(events_.front(), Value({{"type", "status"}, {"status", "running"}}));
    EXPECT_EQ(events_.back(), Value({{"type", "status"}, {"status", c.status}}));
  }
  // A task runs once per approval.
  const fs::path task = approved_task();
  ASSERT_TRUE(run(task, "bare"));
  EXPECT_EQ(run(task, "bare").error(),
            "The oracle task is 'completed', not 'approved'. Approve it first \xE2\x80\x94 the runner never "
            "self-approves.");
}

TEST_F(OracleRun, TheLimitStopsAHangingAgentAndOneThatClosedItsOutput) {
  for (const std::string mode : {"hang", "close_stdout"}) {
    SCOPED_TRACE(mode);
    events_.clear();
    const fs::path task = approved_task(Value{{"max_runtime_seconds", 1}});
    const auto start = std::chrono::steady_clock::now();
    auto report = run(task, mode);
    ASSERT_TRUE(report) << report.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ((*report)["status"], "timeout");
    EXPECT_EQ((*report)["exit_code"], nullptr);
    EXPECT_FALSE(report->contains("stderr_tail"));
    EXPECT_EQ(read_json(task)["status"], "timeout");
    EXPECT_EQ(events_.back(), Value({{"type", "status"}, {"status", "timeout"}}));
  }
}

TEST_F(OracleRun, SecretsNeverReachEventsOrTheReport) {
  const fs::path task = approved_task();
  auto report = run(task, "secrets");
  ASSERT_TRUE(report) << report.error();
  const std::vector<std::string> lines = lines_of(events_);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "token [REDACTED] seen");
  EXPECT_EQ(lines[1], "Authorization: Bearer [REDACTED]");
  EXPECT_EQ(lines[2], "key=[REDACTED]");
  EXPECT_EQ(lines[3], "commit [REDACTED]");
  EXPECT_EQ(lines[4], "word abcdefghijklmnopqrstuvwxyzabcde");
  EXPECT_EQ(testing::read_file((*report)["report_path"].get<std::string>()).find(kToken), std::string::npos);

  // Without an answer the report carries the agent's stderr tail.
  const fs::path second = approved_task();
  auto text_report = run(second, "text");
  ASSERT_TRUE(text_report);
  EXPECT_EQ((*text_report)["stderr_tail"], "warning: no JSON today\n");
}

TEST_F(OracleRun, EveryKnownSecretIsMaskedWhereverTheAgentPutsIt) {
  // The agent runs as the user: it can read the server's own token from the discovery file.
  const std::string server_token(64, 'f');
  const std::string key = "tq-live-0123456789abcdefghij";
  env_.set("FAKE_ORACLE_KEY", key).set("FAKE_ORACLE_MODE", "read_home");
  testing::write_file(dir_.path() / ".tarnquiver" / "desktop-api.json", json::write(Value{{"token", server_token}}));
  const fs::path task = approved_task();
  const std::vector<std::string> others{server_token, key};
  auto report = execute_task(task, adapter_, McpEndpoint{"http://127.0.0.1:9/mcp", std::string(kToken)},
                             [this](const Value& e) { events_.push_back(e); }, {}, others);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["result"]["answer"], "token [REDACTED] key [REDACTED]");
  std::string shown;
  for (const auto& e : events_) shown += json::write(e);
  shown += testing::read_file((*report)["report_path"].get<std::string>());
  for (const auto& secret : others) EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  EXPECT_NE(shown.find("found [REDACTED] and [REDACTED]"), std::string::npos) << shown;
}

// The mask applies to what the agent's JSON decodes to, and to a percent-encoded echo: no form of
// the key reaches the events, the report file or the answer.
TEST_F(OracleRun, ASecretWrittenWithEscapesIsMaskedAfterDecoding) {
  const std::string key = "tqk+live/0123456789abcdefghij";
  env_.set("FAKE_ORACLE_KEY", key);
  const fs::path task = approved_task();
  const std::vector<std::string> others{key};
  ScopedEnv mode_env;
  mode_env.set("FAKE_ORACLE_MODE", "escaped");
  auto report = execute_task(task, adapter_, McpEndpoint{"http://127.0.0.1:9/mcp", std::string(kToken)},
                             [this](const Value& e) { events_.push_back(e); }, {}, others);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["status"], "completed");
  EXPECT_EQ((*report)["result"]["answer"], "key [REDACTED]");
  EXPECT_TRUE((*report)["result"].contains("[REDACTED]")) << (*report)["result"];
  const std::vector<std::string> lines = lines_of(events_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "seen [REDACTED]");
  std::string shown = json::write(*report);
  for (const auto& e : events_) shown += json::write(e);
  shown += testing::read_file((*report)["report_path"].get<std::string>());
  for (const std::string& form : {key, std::string("0123456789abcdefghij"), std::string("tqk%2Blive")}) {
    EXPECT_EQ(shown.find(form), std::string::npos) << form << " in " << shown;
  }
}

// Everything the run cuts (the stderr tail, a line too long to read whole) is masked before the
// cut, and the answer is parsed before it is masked.
TEST_F(OracleRun, MaskingComesBeforeEveryCutAndAfterTheAnswerIsParsed) {
  const auto run_with = [&](const std::string& mode, const std::string& key, Value constraints) {
    events_.clear();
    env_.set("FAKE_ORACLE_KEY", key);
    ScopedEnv mode_env;
    mode_env.set("FAKE_ORACLE_MODE", mode);
    const std::vector<std::string> others{key};
    auto report = execute_task(approved_task(std::move(constraints)), adapter_,
                               McpEndpoint{"http://127.0.0.1:9/mcp", std::string(kToken)},
                               [this](const Value& e) { events_.push_back(e); }, {}, others);
    EXPECT_TRUE(report) << report.error();
    std::string shown = json::write(report.value_or(Value()));
    for (const auto& e : events_) shown += json::write(e);
    return std::make_pair(report.value_or(Value()), shown);
  };
  const Value limit{{"max_runtime_seconds", 20}};

  // The tail of standard error would begin 4 bytes into the key. The key holds characters that
  // no key-shaped-word rule looks for, so only masking before the cut can hide what remains.
  const std::string key = "tqk+live/0123.4567/abcdefghij";
  auto [tail_report, tail_shown] = run_with("stderr_cut", key, limit);
  EXPECT_EQ(tail_report["status"], "failed");
  ASSERT_TRUE(tail_report.contains("stderr_tail"));
  EXPECT_EQ(tail_shown.find(key.substr(4, 12)), std::string::npos) << tail_report["stderr_tail"];

  // A one-character key: the answer still parses, its number intact, its text masked.
  auto [short_report, short_shown] = run_with("counted", "1", limit);
  EXPECT_EQ(short_report["status"], "completed");
  EXPECT_EQ(short_report["result"]["count"], 12);
  EXPECT_EQ(short_report["result"]["answer"], "used [REDACTED]");

  // One 20 MiB line and a sleep: the line is read up to 16 MiB, what the cut split of the key is
  // left out, and the time limit still ends the run.
  env_.set("FAKE_ORACLE_LINE_BYTES", std::to_string(20 << 20));
  const std::string plus_key = "tqk+live/0123456789abcdefghij";
  const auto start = std::chrono::steady_clock::now();
  auto [long_report, long_shown] = run_with("long_line", plus_key, Value{{"max_runtime_seconds", 6}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(long_report["status"], "timeout");
  EXPECT_NE(long_shown.find("read up to 16777216 bytes"), std::string::npos);
  EXPECT_EQ(long_shown.find("tqk%2Blive"), std::string::npos);
}

std::size_t resident_bytes() {
  std::istringstream in(testing::read_file("/proc/self/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Samples the process's resident memory every few milliseconds while it lives, and notes how
// many line events had been delivered when the stand-in agent wrote that it ended.
class RunWatch {
 public:
  explicit RunWatch(fs::path ended) : ended_(std::move(ended)), before_(resident_bytes()) {
    thread_ = std::thread([this] {
      while (!done_) {
        peak_ = std::max(peak_.load(), resident_bytes());
        if (!at_end_ && fs::exists(ended_)) at_end_ = lines.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~RunWatch() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t growth_mib() const { return (peak_ - std::min(peak_.load(), before_)) >> 20; }
  // Line events delivered after the agent ended: what was left waiting for the window.
  std::size_t after_end() const { return at_end_ ? lines - *at_end_ : lines.load(); }

  std::atomic<std::size_t> lines{0};

 private:
  fs::path ended_;
  std::size_t before_;
  std::atomic<std::size_t> peak_{0};
  std::optional<std::size_t> at_end_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Lines the runner has not taken yet are held in the bytes the agent wrote: lines of bytes that
// are not UTF-8 (each one three bytes once decoded) cannot make the queue outgrow its bound
// while the window is slow to take them. The agent writes far more than the bound allows, so a
// queue that kept every line would show it.
TEST_F(OracleRun, LinesOfInvalidUtf8WaitInABoundedQueue) {
  // The allocator gives long lines back as the application has it do from its start; left to
  // itself it keeps freed megabytes in each thread's arena, which says nothing of the queue.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ScopedEnv mode_env;
  mode_env.set("FAKE_ORACLE_MODE", "invalid_lines").set("FAKE_ORACLE_LINES", "160");
  RunWatch watch(dir_.path() / "never");
  auto report = execute_task(approved_task(Value{{"max_runtime_seconds", 120}}), adapter_,
                             McpEndpoint{"http://127.0.0.1:9/mcp", std::string(kToken)}, [&](const Value& e) {
                               if (e["type"] != "line") return;
                               watch.lines += lines_in(e).size();
                               std::this_thread::sleep_for(std::chrono::milliseconds(5));
                             });
  watch.stop();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(watch.lines, 161u);
  // 160 MiB written, 480 MiB once decoded; the queue holds 8 MiB of what was written, and beside
  // it the line in hand is decoded, masked and kept as the newest whole line (3 MiB each).
  EXPECT_LT(watch.growth_mib(), 96u);
}

// A flood of empty or one-character lines: each line costs the queue what it holds, not only its
// characters, so the agent waits for the window instead of filling memory, and what is left
// waiting when it ends is a small share of what it wrote. Every line still reaches the window,
// in order and in far fewer records than lines: those waiting while the window was busy go
// together, each record within its bound.
TEST_F(OracleRun, AFloodOfShortLinesWaitsInABoundedQueue) {
  const struct {
    const char* label;
    const char* line;
  } cases[] = {{"empty lines", ""}, {"one-character lines", "a"}};
  constexpr std::size_t kLines = std::size_t{2} << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path ended = dir_.path() / (std::string("ended-") + c.line);
    ScopedEnv mode_env;
    mode_env.set("FAKE_ORACLE_MODE", "flood")
        .set("FAKE_ORACLE_LINE", c.line)
        .set("FAKE_ORACLE_LINES", std::to_string(kLines))
        .set("FAKE_ORACLE_ENDED", ended.string());
    RunWatch watch(ended);
    std::size_t records = 0;
    std::size_t largest = 0;
    bool each_is_the_line = true;
    auto report = execute_task(approved_task(Value{{"max_runtime_seconds", 120}}), adapter_,
                               McpEndpoint{"http://127.0.0.1:9/mcp", std::string(kToken)}, [&](const Value& e) {
                                 if (e["type"] != "line") return;
                                 const auto lines = lines_in(e);
                                 for (const auto& line : lines) each_is_the_line = each_is_the_line && line == c.line;
                                 ++records;
                                 largest = std::max(largest, json::write(e).size());
                                 watch.lines += lines.size();
                                 // A window that takes a while over each record, as a page does.
                                 std::this_thread::sleep_for(std::chrono::microseconds(200));
                               });
    watch.stop();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["status"], "failed");
    EXPECT_EQ(watch.lines, kLines);
    EXPECT_TRUE(each_is_the_line);
    EXPECT_LT(records, kLines / 100) << records;
    EXPECT_LT(largest, std::size_t{1} << 20);
    EXPECT_LT(watch.after_end(), kLines / 4);
    EXPECT_LT(watch.growth_mib(), 40u);
  }
}

// A window slower than the flood: the run ends at its time limit, however much is waiting.
TEST_F(OracleRun, AFloodTheWindowCannotKeepUpWithEndsAtTheTimeLimit) {
  ScopedEnv mode_env;
  mode_env.set("FAKE_ORACLE_MODE", "flood").set("FAKE_ORACLE_LINE", "a").set("FAKE_ORACLE_LINES", "4000000");
  std::size_t lines = 0;
  auto report = execute_task(approved_task(Value{{"max_runtime_seconds", 2}}), adapter_,
                             McpEndpoint{"http://127.0.0.1:9/mcp", std::string(kToken)}, [&](const Value& e) {
                               const std::size_t taken = lines_in(e).size();
                               lines += taken;
                               std::this_thread::sleep_for(std::chrono::microseconds(50) * taken);
                             });
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["status"], "timeout");
  EXPECT_LT(lines, 4000000u);
}

// An answer printed as one long line is kept whole; only the line shown in the window is cut.
TEST_F(OracleRun, AnAnswerOnOneLongLineIsKeptWhole) {
  auto report = run(approved_task(), "long_answer");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["status"], "completed");
  EXPECT_EQ((*report)["result"]["detail"].get<std::string>().size(), 7u * 214286u);
  EXPECT_EQ((*report)["result"]["answer"], "the runs failed on label drift");
  ASSERT_EQ(events_.size(), 3u);
  const std::string shown = events_[1]["line"];
  EXPECT_LT(shown.size(), std::size_t{66000});
  EXPECT_TRUE(shown.ends_with(" [line cut: a line is shown up to 65536 bytes]")) << shown.substr(shown.size() - 80);
}

// The answer is the last thing the agent writes, whatever it wrote before: progress lines of
// JSON (an object each, which must not be taken for the answer), a flood of empty lines, long
// lines. Each agent writes well past what is kept of its output.
TEST_F(OracleRun, TheAnswerIsFoundAfterAnyAmountOfOutput) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const std::vector<Case> cases = {
      {"2,000 progress lines", {{"FAKE_ORACLE_MODE", "progress"}, {"FAKE_ORACLE_LINES", "2000"}}},
      {"2 MiB of empty lines",
       {{"FAKE_ORACLE_MODE", "flood"}, {"FAKE_ORACLE_LINES", std::to_string(2 << 20)}, {"FAKE_ORACLE_THEN_ANSWER", "1"}}},
      {"40 lines of 256 KiB",
       {{"FAKE_ORACLE_MODE", "flood"},
        {"FAKE_ORACLE_LINE_BYTES", std::to_string(256 << 10)},
        {"FAKE_ORACLE_LINES", "40"},
        {"FAKE_ORACLE_THEN_ANSWER", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv mode_env;
    for (const auto& [name, value] : c.env) mode_env.set(name, value);
    std::size_t lines = 0;
    std::string last;
    auto report = execute_task(approved_task(Value{{"max_runtime_seconds", 120}}), adapter_,
                               McpEndpoint{"http://127.0.0.1:9/mcp", std::string(kToken)}, [&](const Value& e) {
                                 for (auto& line : lines_in(e)) {
                                   ++lines;
                                   last = std::move(line);
                                 }
                               });
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["status"], "completed");
    EXPECT_EQ((*report)["result"], Value({{"answer", "the runs failed on label drift"}, {"evidence_paths", {"outcome.json"}}}));
    EXPECT_TRUE(last.starts_with(R"({"type":"result")")) << last.substr(0, 80);
    EXPECT_GT(lines, 40u);
  }
}

// A key the agent comes across is masked in its line events whatever form it prints it in:
// each line reads as it would with a harmless word in the key's place.
TEST_F(OracleRun, EveryFormOfAKeyIsMaskedInTheLineEvents) {
  const std::string key = "tqk+live/0123.4567/abcdefghij";
  // And a key whose secret part holds "-" and "_", of which only the fixed public prefix is honest.
  auto echoes = testing::key_echoes(key);
  for (auto& echo : testing::key_echoes(testing::kDashedKey)) echoes.push_back(std::move(echo));
  Value printed = Value::array();
  for (const auto& echo : echoes) printed.push_back("seen " + echo.text + " here");
  ScopedEnv text_env;
  text_env.set("FAKE_ORACLE_MODE", "lines").set("FAKE_ORACLE_TEXT", json::write(printed));
  const std::vector<std::string> others{key, testing::kDashedKey};
  auto report = execute_task(approved_task(), adapter_, McpEndpoint{"http://127.0.0.1:9/mcp", std::string(kToken)},
                             [this](const Value& e) { events_.push_back(e); }, {}, others);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["status"], "completed");
  const std::vector<std::string> lines = lines_of(events_);
  ASSERT_EQ(lines.size(), echoes.size() + 1);
  for (std::size_t i = 0; i < echoes.size(); ++i) {
    SCOPED_TRACE(echoes[i].form);
    EXPECT_EQ(lines[i], "seen [REDACTED] here");
  }
}

// The version the agent prints is masked, then cut: a key that the cut at 120 characters would
// split leaves nothing of itself, and a truncated echo of a token is masked too.
TEST_F(OracleRun, TheReportedVersionIsMaskedBeforeItIsCut) {
  const std::string key = "tqk+live/0123.4567/abcdefghij";
  ScopedEnv version_env;
  version_env.set("FAKE_ORACLE_VERSION", std::string(105, 'v') + " key=" + key);
  const std::vector<std::string> others{key};
  auto report = execute_task(approved_task(), adapter_, McpEndpoint{"http://127.0.0.1:9/mcp", std::string(kToken)},
                             {}, {}, others);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["oracle"]["version"], std::string(105, 'v') + " key=[REDACTED]");

  version_env.set("FAKE_ORACLE_VERSION", "rv7-agent 0.1 token=" + std::string(kToken.substr(0, 16)) + "\u2026");
  auto echoed = execute_task(approved_task(), adapter_, McpEndpoint{"http://127.0.0.1:9/mcp", std::string(kToken)},
                             {}, {}, others);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["oracle"]["version"], "rv7-agent 0.1 token=[REDACTED]\u2026");
}

TEST(OracleSecrets, TheRunnerKnowsTheServerTokenAndEveryKey) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", dir.path().string()).set("ANTHROPIC_API_KEY", "env-anthropic").unset("TARNQUIVER_API_KEY");
  testing::write_file(dir.path() / ".tarnquiver" / "credentials.json",
                      json::write(Value{{"api_key", "cred-key"}, {"gateway_url", "https://gw.test"}}));
  auto db = Db::open(dir.path() / "data");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->setting_set("anthropic.api_key", "stored-anthropic"));
  ASSERT_TRUE((*db)->setting_set("aa_api_key", "stored-aa"));
  testing::Harness h(&dispatcher::global());
  h.app->manage<Db>(*db);
  const auto secrets = known_secrets(h.app, "server-token");
  for (const char* want : {"server-token", "stored-anthropic", "stored-aa", "env-anthropic", "cred-key"}) {
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), want), secrets.end()) << want;
  }
}

TEST_F(OracleRun, TheMcpConfigurationIsPrivateAndGoesAwayEvenWhenTheStartFails) {
  const fs::path task = approved_task();
  ASSERT_TRUE(run(task, "bare"));
  auto logged = log_lines();
  ASSERT_EQ(logged.size(), 1u);
  const Value& entry = logged[0];
  EXPECT_EQ(entry["config_mode"], "600");
  EXPECT_EQ(entry["config"], Value::parse(R"({"mcpServers":{"tarnquiver-desktop":{"headers":{"Authorization":"Bearer )" +
                                         std::string(kToken) + R"("},"type":"http","url":"http://127.0.0.1:9/mcp"}}})"));
  const std::vector<std::string> argv = entry["argv"];
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[0], "-p");
  EXPECT_EQ(argv[1], read_json(task)["prompt"]);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.begin() + 6),
            std::vector<std::string>({"--output-format", "json", "--strict-mcp-config", "--mcp-config"}));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));

  // A program that cannot start marks the task failed and leaves no configuration behind.
  const fs::path second = approved_task();
  ClaudeCodeAdapter missing((dir_.path() / "no-such-agent").string());
  auto report = execute_task(second, missing, McpEndpoint{"http://127.0.0.1:9/mcp", std::string(kToken)}, {});
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().starts_with("Could not start the claude-code oracle (")) << report.error();
  EXPECT_TRUE(report.error().ends_with("). Is the CLI installed?"));
  EXPECT_EQ(read_json(second)["status"], "failed");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
}

TEST_F(OracleRun, AReportThatCannotBeWrittenStillEndsTheTaskAsFailed) {
  const fs::path task = approved_task();
  const std::string id = read_json(task)["task_id"];
  fs::create_directories(task.parent_path() / (id + ".report.json") / "blocker");
  auto report = run(task, "bare");
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().starts_with("Could not write ")) << report.error();
  EXPECT_EQ(read_json(task)["status"], "failed");
  std::vector<Value> statuses;
  for (const auto& e : events_) {
    if (e["type"] == "status") statuses.push_back(e["status"]);
  }
  EXPECT_EQ(statuses, std::vector<Value>{"running"});
}

TEST_F(OracleRun, VersionIsTheFirstLineCutAt120OrNull) {
  ScopedEnv version_env;
  version_env.set("FAKE_ORACLE_VERSION", "  " + std::string(130, 'v') + "\nsecond line");
  EXPECT_EQ(adapter_.version(), std::string(120, 'v'));
  version_env.set("FAKE_ORACLE_VERSION", "   ");
  EXPECT_EQ(adapter_.version(), std::nullopt);
  EXPECT_EQ(ClaudeCodeAdapter((dir_.path() / "none").string()).version(), std::nullopt);

  // TARNQUIVER_ORACLE_BIN is taken trimmed when it names a regular file, else "claude" is looked up.
  version_env.set("TARNQUIVER_ORACLE_BIN", "  " + testing::fake("oracle-agent.mjs").string() + " ");
  EXPECT_EQ(ClaudeCodeAdapter::from_env().program(), testing::fake("oracle-agent.mjs").string());
  version_env.set("TARNQUIVER_ORACLE_BIN", dir_.path().string());
  EXPECT_NE(ClaudeCodeAdapter::from_env().program(), dir_.path().string());
}

TEST(OracleRunner, RefusesWithoutAHealthyServerBeforeReadingTheTask) {
  TempDir dir;
  testing::Harness h(&dispatcher::global());
  auto [ok, reply] = h.reply(h.call("run_oracle_task", Value{{"taskPath", (dir.path() / "never-read.json").string()},
                                                             {"onEvent", {{"__tq_channel", 1}}}}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply, testing::json_string("The desktop app's local server is not answering /health, so the oracle "
                                        "would run blind. Start the server, then run the task again."));
  EXPECT_FALSE(probe_health("https://127.0.0.1:1"));
  EXPECT_FALSE(probe_health("http://localhost:1"));
  EXPECT_FALSE(probe_health("http://127.0.0.1:1/"));
}

TEST(AgentToken, OpensOnlyTheMcpEndpointUntilDropped) {
  testing::ApiServer server;
  std::optional<server::ReadOnlyMcpToken> token = server::ReadOnlyMcpToken::issue().value();
  const auto with = [&](http_client::Request request) {
    request.bearer(token->value());
    return server.send(std::move(request), false).status;
  };
  const Value list = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  EXPECT_EQ(with(http_client::Request::post_json(server.url("/mcp"), list)), 200);
  EXPECT_EQ(with(http_client::Request::get(server.url("/v1/status"))), 401);
  EXPECT_EQ(with(http_client::Request::post_json(server.url("/api/residency/slots"), Value::object())), 401);
  const std::string value = token->value();
  token.reset();
  auto request = http_client::Request::post_json(server.url("/mcp"), list);
  request.bearer(value);
  EXPECT_EQ(server.send(std::move(request), false).status, 401);
}

// The whole path from the window: the agent reaches the desktop's MCP endpoint with a token of
// its own, which lists tools and reads, but may not change anything, and dies with the run.
TEST(OracleEndToEnd, AnApprovedTaskRunsWithAReadOnlyToken) {
  testing::ToolHome home;
  testing::ApiServer server;
  TempDir dir;
  const fs::path root = dir.path() / "workload";
  fs::create_directories(root);
  home.env()
      .set("TARNQUIVER_SERVER_PORT", std::to_string(server.port()))
      .set("TARNQUIVER_ORACLE_BIN", testing::fake("oracle-agent.mjs").string())
      .set("FAKE_ORACLE_MODE", "mcp")
      .set("FAKE_ORACLE_LOG", (dir.path() / "agent.log").string());
  ASSERT_TRUE(server.db()->setting_set("server_token", testing::kApiToken));

  testing::Harness h(&dispatcher::global());
  h.app->manage<Db>(server.db());
  auto [proposed_ok, proposed] =
      h.reply(h.call("propose_oracle_task", Value{{"kind", "custom"}, {"artifactRoot", root.string()},
                                                  {"customPrompt", "Which run regressed?"}}));
  ASSERT_TRUE(proposed_ok) << proposed;
  Value task = json::parse(proposed).value();
  const std::string task_path = task["task_path"];
  task.erase("task_path");
  task["status"] = "approved";
  task["approved_at"] = "2026-12-13T10:00:00Z";
  ASSERT_TRUE(write_json_atomic(task_path, task));

  auto [ok, reply] =
      h.reply(h.call("run_oracle_task", Value{{"taskPath", task_path}, {"onEvent", {{"__tq_channel", 4}}}}),
              nullptr);
  ASSERT_TRUE(ok) << reply;
  Value report = json::parse(reply).value();
  EXPECT_EQ(report["status"], "completed");
  EXPECT_GT(report["result"]["listed"].get<int>(), 40);
  EXPECT_EQ(report["result"]["status_http"], 200);
  EXPECT_EQ(report["result"]["add_slot_http"], 200);
  EXPECT_EQ(report["result"]["add_slot_error"], "tool add_slot changes state and is not open to this token");

  // The agent never saw the server token, and its own no longer opens anything.
  const std::string logged = testing::read_file(dir.path() / "agent.log");
  EXPECT_EQ(logged.find(testing::kApiToken), std::string::npos);
  const Value entry = json::parse(logged.substr(0, logged.find('\n'))).value();
  const std::string header = entry["config"]["mcpServers"]["tarnquiver-desktop"]["headers"]["Authorization"];
  EXPECT_EQ(entry["config"]["mcpServers"]["tarnquiver-desktop"]["url"], server.url("/mcp"));
  EXPECT_FALSE(server::is_read_only_mcp_bearer(header));

  std::vector<std::string> kinds;
  for (const auto& record : h.page->channel_records()) kinds.push_back(json::parse(record.json).value()["type"]);
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "status");
  EXPECT_EQ(kinds.back(), "status");
}

}  // namespace
}  // namespace tq
