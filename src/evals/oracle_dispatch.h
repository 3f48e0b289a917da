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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/process.h"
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
  virtual std::optional<std::string> version() const = 0;
};

class ClaudeCodeAdapter final : public OracleAdapter {
 public:
  explicit ClaudeCodeAdapter(std::string program) : program_(std::move(program)) {}
  // TARNQUIVER_ORACLE_BIN (trimmed) when it names a regular file, else "claude" on the search path.
  static ClaudeCodeAdapter from_env();

  std::string name() const override { return "claude-code"; }
  Result<AgentCommand> build_command(const std::string& prompt,
                                     const std::optional<McpEndpoint>& endpoint) const override;
  std::optional<std::string> version() const override;
  const std::string& program() const { return program_; }

 private:
  std::string program_;
};

// ---- The runner -------------------------------------------------------------------------------

// {"type":"status","status":…} or {"type":"line","line":…}.
using EventSink = std::function<void(const json::Value& event)>;

struct RunLimits {
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
  // Bounds the wait for the agent's exit after its output ends, which the time limit alone
  // would not cover (an agent can close its output and keep running).
  bool bound_exit_wait = true;
};

// Trims the path, refuses when the local server does not answer /health, then runs the task with
// the desktop's MCP endpoint and an agent token that may only call tools that change nothing.
Result<json::Value> run_oracle_task(const shell::AppHandle& app, std::string_view task_path, const EventSink& sink);

Result<json::Value> execute_task(const std::filesystem::path& task_path, const OracleAdapter& adapter,
                                 const std::optional<McpEndpoint>& endpoint, const EventSink& sink,
                                 const RunLimits& limits = {});

bool probe_health(std::string_view base_url);
std::string redact_line(std::string_view line, std::optional<std::string_view> token);

struct ParsedResult {
  json::Value result;
  bool answer_found = false;
};
ParsedResult parse_oracle_result(std::string_view collected);
std::optional<json::Value> trailing_json_object(std::string_view text);

// The last 8,192 bytes written to the stream, decoded leniently.
std::string read_stderr_bounded(process::Fd fd);
// The task's limit in seconds: constraints.max_runtime_seconds when a whole number in 1..3600, else 300.
std::uint64_t max_runtime(const json::Value& task);

}  // namespace tq::oracle_dispatch
