#pragma once

// Oracle tasks: a bounded, read-only analysis of one workload's training artifacts by an outside
// coding agent. A proposal is written as a task file; something outside the system approves it by
// editing the file; only then does the runner start the agent, with the desktop's MCP endpoint
// configured, stream its lines, stop it at the task's limit and write a report beside the task.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/process/process.h"
#include "core/result.h"
#include "platform/shell.h"

namespace tq::oracle_dispatch {

// ---- Task files -------------------------------------------------------------------------------

inline constexpr std::string_view kTaskSchema = "tarnquiver.oracle_task.v1";
inline constexpr std::string_view kReportSchema = "tarnquiver.oracle_report.v1";

// The artifact files the agent may read for a kind, in the kind's order; an unknown kind gets
// only `outcome.json`.
std::vector<std::string> inputs_for(std::string_view kind, const std::filesystem::path& artifact_root);

// The task object of a proposal; writes nothing.
Result<json::Value> build_task(std::string_view kind, const std::filesystem::path& artifact_root,
                               const std::optional<std::string>& prompt);

// Builds the task, writes it as oracle-tasks/{task_id}.json under the trimmed root and answers
// it with `task_path` added.
Result<json::Value> propose_oracle_task(std::string_view artifact_root, std::string_view kind,
                                        const std::optional<std::string>& custom_prompt);

// A version-4 UUID text from the system's random source (falling back to a digest of the clock
// and the process id).
std::string gen_task_id();
// Whether the text has the form gen_task_id gives (a version-4 UUID).
bool is_uuid_text(std::string_view id);
// The current UTC time to the second with "Z".
std::string now_iso();

// Pretty JSON (sorted keys) and one line feed, through an exclusive 0600 sibling and a rename.
Status write_json_atomic(const std::filesystem::path& path, const json::Value& value);
Status set_task_status(json::Value& task, const std::filesystem::path& task_path, std::string_view status);

// ---- The agent adapter ------------------------------------------------------------------------

struct McpEndpoint {
  std::string url;
  std::string token;
};

// Owns one temporary MCP configuration file and removes it when dropped.
class McpConfigGuard {
 public:
  explicit McpConfigGuard(std::filesystem::path path) : path_(std::move(path)) {}
  McpConfigGuard(McpConfigGuard&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  McpConfigGuard& operator=(McpConfigGuard&&) = delete;
  McpConfigGuard(const McpConfigGuard&) = delete;
  ~McpConfigGuard();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct AgentCommand {
  process::Command command;
  std::optional<McpConfigGuard> config;
};

class OracleAdapter {
 public:
  virtual ~OracleAdapter() = default;
  virtual std::string name() const = 0;
  virtual Result<AgentCommand> build_command(const std::string& prompt,
                                             const std::optional<McpEndpoint>& endpoint) const = 0;
  // The first line of the agent's version text, trimmed and not cut; none when it is empty or
  // the agent could not say.
  virtual std::optional<std::string> version_line() const = 0;
  // That line through `mask` (when given), then cut to 120 characters: a secret the agent
  // echoes there is masked whole before the cut could leave a piece of it.
  std::optional<std::string> version(const std::function<std::string(std::string)>& mask = {}) const;
};

class ClaudeCodeAdapter final : public OracleAdapter {
 public:
  explicit ClaudeCodeAdapter(std::string program) : program_(std::move(program)) {}
  // TARNQUIVER_ORACLE_BIN (trimmed) when it names a regular file, else "claude" on the search path.
  static ClaudeCodeAdapter from_env();

  std::string name() const override { return "claude-code"; }
  Result<AgentCommand> build_command(const std::string& prompt,
                                     const std::optional<McpEndpoint>& endpoint) const override;
  std::optional<std::string> version_line() const override;
  const std::string& program() const { return program_; }

 private:
  std::string program_;
};

// ---- The runner -------------------------------------------------------------------------------

// {"type":"status","status":…} or {"type":"line","line":…}; a line record may also carry
// "earlier", the lines taken with it that came before it, in order.
using EventSink = std::function<void(const json::Value& event)>;

struct RunLimits {
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
  // Bounds the wait for the agent's exit after its output ends, which the time limit alone
  // would not cover (an agent can close its output and keep running).
  bool bound_exit_wait = true;
};

// ---- Runs that end with the application ------------------------------------------------------

inline constexpr std::string_view kInterruptedRun =
    "The desktop app ended while this oracle run was in progress; its agent was stopped and the run did not finish.";

// Notes one run in progress, in this process and under ~/.tarnquiver/oracle-runs, from before its
// agent starts until the note is dropped at the end of the run.
class RunNote {
 public:
  RunNote(const std::filesystem::path& task_path, std::string_view task_id, const std::optional<McpConfigGuard>& config);
  ~RunNote();
  RunNote(const RunNote&) = delete;
  RunNote& operator=(const RunNote&) = delete;
  // The agent has started: the exit sequence may now stop it.
  void started(process::Child& agent);
  // Called before the agent's Child is destroyed.
  void forget_agent();
  // The application is exiting and has stopped the agent.
  bool interrupted() const;
  // The value the agent must carry in its environment (process::kMarkVariable) for a later
  // start-up to take it for this run's; empty when none could be drawn.
  const std::string& mark() const { return mark_; }

 private:
  void write(process::Child* agent) const;

  std::uint64_t id_ = 0;
  std::string mark_;
  json::Value noted_;  // which task and configuration files this run made or wrote
  std::filesystem::path task_path_;
  std::filesystem::path config_path_;
  std::filesystem::path note_path_;
};

// Where a run's MCP configuration (it holds the agent's token) is written: this home's private
// oracle-runs folder, beside the run notes, so a later start-up's clean-up stays inside its own
// home; the system's temporary folder only without a HOME.
std::filesystem::path oracle_config_dir();

// The exit sequence: every agent still running is killed with its group, its MCP configuration
// removed and its task marked failed with `kInterruptedRun`.
void end_runs_at_exit();
// Start-up: each noted run whose application is gone is ended the same way (its agent killed
// if it somehow still runs). Answers how many were ended.
std::size_t recover_interrupted_runs();

// Trims the path, refuses when the local server does not answer /health, then runs the task with
// the desktop's MCP endpoint and an agent token that may only call tools that change nothing.
Result<json::Value> run_oracle_task(const shell::AppHandle& app, std::string_view task_path, const EventSink& sink);

// `other_secrets` are masked like the endpoint's token: in the streamed lines, the collected
// output and the report.
Result<json::Value> execute_task(const std::filesystem::path& task_path, const OracleAdapter& adapter,
                                 const std::optional<McpEndpoint>& endpoint, const EventSink& sink,
                                 const RunLimits& limits = {}, std::span<const std::string> other_secrets = {});

// The server token and the API keys this process knows (settings, environment, credentials).
std::vector<std::string> known_secrets(const shell::AppHandle& app, const std::string& server_token);

bool probe_health(std::string_view base_url);
std::string redact_line(std::string_view line, std::optional<std::string_view> token);

struct ParsedResult {
  json::Value result;
  bool answer_found = false;
};
// `mask`, when given, is applied to every text the result holds once its JSON is decoded (object
// keys and strings at any depth, and the answer text before it is cut), so a secret the agent
// wrote with escapes is masked as well.
ParsedResult parse_oracle_result(std::string_view collected,
                                 const std::function<std::string(std::string)>& mask = nullptr);
std::optional<json::Value> trailing_json_object(std::string_view text);

// The last 8,192 bytes written to the stream, decoded leniently.
std::string read_stderr_bounded(process::Fd fd);
// The task's limit in seconds: constraints.max_runtime_seconds when a whole number in 1..3600, else 300.
std::uint64_t max_runtime(const json::Value& task);

}  // namespace tq::oracle_dispatch
