/*
 * Runs the trace tool's commands as child processes and forwards trace requests to its MCP server.
 * Up and down share one helper that spawns, waits up to a limit and, on success, refreshes the
 * service status. The installer captures its output instead, because that text is its result or
 * its error. The trace calls only build JSON arguments and hand back what the tool call returns.
 */
#include "traces/commands.h"

#include <utility>

#include <fmt/format.h>

#include "core/process/process.h"
#include "core/text.h"
#include "core/time.h"
#include "shell/bin.h"
#include "shell/mcp.h"
#include "shell/sidecar.h"

namespace tq::commands {

namespace {

constexpr auto kListWindow = std::chrono::seconds(5'184'000);  // 60 days
constexpr std::uint32_t kDefaultListLimit = 50;

// Runs `scarvane {verb}` with the application's own streams; a success refreshes the status.
Status control(shell::App& app, std::string_view verb, std::chrono::milliseconds limit) {
  process::Command cmd = bin::command("scarvane");
  cmd.arg(std::string(verb));
  cmd.stdin_mode = process::Stdio::inherit();
  cmd.stdout_mode = process::Stdio::inherit();
  cmd.stderr_mode = process::Stdio::inherit();
  // The services `up` starts must outlive it.
  cmd.detached = verb == "up";
  auto child = process::Child::spawn(cmd);
  if (!child) return fail(fmt::format("scarvane {} failed: {}", verb, child.error()));
  // An empty result means the limit ran out, so the child is killed and then waited for, which
  // keeps it from staying behind as a zombie.
  auto status = child->wait_for(limit);
  if (!status) {
    child->kill();
    (void)child->wait();
    return fail(fmt::format("scarvane {} failed: {}", verb, process::timed_out_message(limit)));
  }
  if (!status->success()) return fail(fmt::format("scarvane {} exited with {}", verb, status->describe()));

  // Must come before the snapshot is built, or the snapshot could report the service state cached
  // before the command ran.
  sidecar::invalidate_state();
  // Without a builder, or when it yields no snapshot, no event is sent and the command still
  // counts as a success.
  if (auto build = scarvane::status_snapshot_builder()) {
    if (auto snapshot = build(app)) app.backend().emit("status-changed", json::write(*snapshot));
  }
  return {};
}

}  // namespace

Status start_scarvane(shell::App& app, const ControlLimits& limits) { return control(app, "up", limits.up_down); }

Status disconnect(shell::App& app, const ControlLimits& limits) { return control(app, "down", limits.up_down); }

Result<std::string> install_scarvane(const ControlLimits& limits) {
  process::Command cmd = bin::command("uv");
  cmd.arg("tool").arg("install").arg("scarvane-cli");
  // With no input to read, the installer cannot sit waiting for an answer at a prompt.
  cmd.stdin_mode = process::Stdio::null();
  process::RunOptions opts;
  opts.timeout = limits.install;
  auto out = process::run(std::move(cmd), opts);
  if (!out) return fail(fmt::format("uv not found: {}", out.error()));
  std::string stdout_text = text::from_utf8_lossy(out->out);
  // Checked before the exit status, so a timeout is named as such, after whatever both streams had
  // produced by then.
  if (out->timed_out) {
    return fail(fmt::format("{}{}{}", stdout_text, text::from_utf8_lossy(out->err),
                            process::timed_out_message(limits.install)));
  }
  if (!out->status.success()) return fail(stdout_text + text::from_utf8_lossy(out->err));
  return stdout_text;
}

Result<json::Value> list_traces_sync(std::optional<std::uint32_t> limit, std::chrono::milliseconds watchdog) {
  // One clock reading, so the window is exactly 60 days long.
  const auto now = time::now();
  // Only an absent limit becomes 50; an explicit 0 is passed on as 0.
  json::Value args = {{"end_datetime", time::rfc3339(now)},
                      {"limit", limit.value_or(kDefaultListLimit)},
                      {"sort", "desc"},
                      {"start_datetime", time::rfc3339(now - kListWindow)}};
  return mcp::call_tool("list_sessions", args, watchdog);
}

Result<json::Value> search_traces_sync(const std::string& query, std::chrono::milliseconds watchdog) {
  // The number of hits is fixed at 20 here; callers choose only the query and the watchdog.
  return mcp::call_tool("search_sessions", json::Value{{"n_hits", 20}, {"query", query}}, watchdog);
}

Result<json::Value> open_trace_sync(const std::string& id, std::chrono::milliseconds watchdog) {
  return mcp::call_tool("open", json::Value{{"id", id}}, watchdog);
}

}  // namespace tq::commands
