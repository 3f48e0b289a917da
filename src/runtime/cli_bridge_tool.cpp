/*
 * Runs one entry of a fixed table of command-line calls and returns its output as JSON. The
 * request's command name picks a row, which supplies the arguments and says which request member,
 * if any, goes among them. The child then runs to its end or the deadline, and its output is
 * capped before being parsed or returned as text.
 */
#include "runtime/cli_bridge_tool.h"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/process/process.h"
#include "core/text.h"
#include "shell/bin.h"

namespace tq::chat {

namespace {

struct BridgeCommand {
  std::string_view name;
  std::vector<std::string_view> before;  // arguments before the caller's value
  // The request member that supplies the value; when unset, no member but the command is read.
  std::optional<std::string_view> value_key;
  std::vector<std::string_view> after;
};

// With model_id "m", the models_pull_plan row runs tarnquiver --json models pull m --dry-run.
const std::array<BridgeCommand, 8>& commands() {
  static const std::array<BridgeCommand, 8> table = {{
      {"version", {"--version"}, std::nullopt, {}},
      {"spine", {"spine"}, std::nullopt, {}},
      {"platforms", {"--json", "platforms"}, std::nullopt, {}},
      {"skills_list", {"--json", "skills", "--list"}, std::nullopt, {}},
      {"skills_search", {"--json", "skills", "--search"}, "query", {}},
      {"skills_inspect", {"--json", "skills", "--inspect"}, "name", {}},
      {"doctor", {"--json", "doctor"}, std::nullopt, {}},
      {"models_pull_plan", {"--json", "models", "pull"}, "model_id", {"--dry-run"}},
  }};
  return table;
}

// Text of exactly 65536 bytes passes unchanged. The marker comes on top of the cap, so a cut text
// can exceed it by 12 bytes.
std::string cut(std::string text) {
  if (text.size() <= kCliOutputCap) return text;
  std::string out(text::truncate_bytes(text, kCliOutputCap));
  out += "\n[truncated]";
  return out;
}

}  // namespace

Result<std::string> required_string(const json::Value& arguments, std::string_view key) {
  if (arguments.is_object()) {
    auto it = arguments.find(std::string(key));
    if (it != arguments.end() && it->is_string()) {
      const auto& value = it->get_ref<const std::string&>();
      if (!text::is_blank(value)) return value;
    }
  }
  // A non-object, a missing member, a non-string and a blank string all end here with the same
  // message.
  return fail(fmt::format("tarnquiver_agent_tools requires {}", key));
}

Result<json::Value> call_tarnquiver_cli(const json::Value& arguments, std::chrono::milliseconds deadline) {
  const json::Value* command = nullptr;
  if (arguments.is_object()) {
    auto it = arguments.find("command");
    if (it != arguments.end() && it->is_string()) command = &*it;
  }
  if (!command) return fail("tarnquiver_agent_tools requires command");
  const std::string& name = command->get_ref<const std::string&>();
  const BridgeCommand* row = nullptr;
  for (const auto& c : commands()) {
    if (c.name == name) row = &c;
  }
  if (!row) return fail(fmt::format("unsupported tarnquiver_agent_tools command: {}", name));

  process::Command cmd = bin::command("tarnquiver");
  for (auto a : row->before) cmd.arg(std::string(a));
  if (row->value_key) {
    std::string value = TQ_TRY(required_string(arguments, *row->value_key));
    // The value comes from a model: it must not read as an option or forge lines.
    if (auto safe = process::check_safe_argument(value); !safe) {
      return fail(fmt::format("tarnquiver_agent_tools refuses {}: {}", *row->value_key, safe.error()));
    }
    cmd.arg(std::move(value));
  }
  for (auto a : row->after) cmd.arg(std::string(a));

  process::RunOptions opts;
  opts.timeout = deadline;
  opts.stdin_data = std::string();
  auto out = process::run(std::move(cmd), opts);
  if (!out) return fail(fmt::format("tarnquiver CLI unavailable: {}", out.error()));
  // A timeout arrives as a completed result, so it is tested before the exit status to report the
  // deadline rather than a failed command.
  if (out->timed_out) {
    return fail(fmt::format("tarnquiver CLI unavailable: {}", process::timed_out_message(deadline)));
  }
  // Captures keep the first megabyte of each stream, far past the cap, so cutting is unchanged.
  const std::string stdout_text = cut(text::from_utf8_lossy(out->out));
  const std::string stderr_text = cut(text::from_utf8_lossy(out->err));
  if (!out->status.success()) return fail(fmt::format("tarnquiver CLI failed: {}{}", stdout_text, stderr_text));
  // Output that was cut ends in the marker and no longer parses, so it goes back as text below.
  // When parsing succeeds, stderr is dropped.
  if (auto parsed = json::parse(stdout_text)) return std::move(*parsed);
  return json::Value{{"stderr", stderr_text}, {"stdout", stdout_text}};
}

}  // namespace tq::chat
