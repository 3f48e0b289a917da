/*
 * Turns a tool-proof request into arguments for the `tarnquiver` command and runs that command to
 * its end. The argument builders start nothing; their lists go to the runner, which blocks until
 * the tool exits or the deadline passes. Failures at every stage come back as message text in a
 * Result, and no state is kept between calls.
 */
#include "evals/tool_proof.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/process/process.h"
#include "core/text.h"
#include "shell/bin.h"
#include "shell/tool_calls.h"

namespace tq::tool_proof {

Result<std::vector<std::string>> proof_args(ToolProofRunRequest request) {
  if (request.suite != "core" && request.suite != "hard") return fail("tool-proof suite must be core or hard");
  if (request.candidates.size() != 2) return fail("tool proof requires exactly the main and fast local candidates");
  // Sorting a copy lets the pair arrive in either order: "local-fast" sorts before "local-main",
  // so one comparison also rejects two equal labels. The request keeps its own order.
  std::vector<std::string> labels{request.candidates[0].label, request.candidates[1].label};
  std::sort(labels.begin(), labels.end());
  if (labels[0] != "local-fast" || labels[1] != "local-main") {
    return fail("tool proof candidates must be local-main and local-fast");
  }
  const auto first = request.candidates[0].slot_id;
  const auto second = request.candidates[1].slot_id;
  // Slot ids are unsigned, so zero is the only non-positive value to refuse.
  if (first == 0 || second == 0 || first == second) {
    return fail("tool proof candidates need distinct positive Desktop slots");
  }
  std::vector<std::string> args{"desktop",      "tool-proof", "run",          "--suite", request.suite,
                                "--repetitions", request.suite == "hard" ? "3" : "1",
                                "--max-tokens", "160",        "--timeout-ms", "30000"};
  // Adds four arguments to the eleven above, for example "--candidate" and "local-main:1"; the
  // closing "--json" makes sixteen.
  for (const auto& candidate : request.candidates) {
    args.push_back("--candidate");
    args.push_back(fmt::format("{}:{}", candidate.label, candidate.slot_id));
  }
  args.push_back("--json");
  return args;
}

// Accepts 1 to 120 characters. The first must be a lowercase letter or digit, so an accepted id
// cannot be mistaken for an option.
bool valid_proof_id(std::string_view id) {
  if (id.empty() || id.size() > 120) return false;
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  return std::all_of(id.begin() + 1, id.end(), [&](char c) { return lower_or_digit(c) || c == '-'; });
}

std::vector<std::string> list_args() { return {"desktop", "tool-proof", "list", "--limit", "20", "--json"}; }

std::vector<std::string> prepare_args(std::string_view proof_id) {
  return {"desktop", "tool-proof", "prepare", "--proof", std::string(proof_id), "--json"};
}

Result<json::Value> run_cli_json(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  process::Command cmd = bin::command("tarnquiver");
  for (const auto& arg : args) cmd.arg(arg);
  // With no input attached, a read by the tool meets end of file instead of waiting.
  cmd.stdin_mode = process::Stdio::null();
  process::RunOptions options;
  options.timeout = deadline;
  options.capture_limit = std::size_t{16} << 20;
  auto output = process::run(std::move(cmd), options);
  if (!output) {
    // Busy says nothing of the tool's health: no repair is advised for it.
    if (bin::refused_as_busy(output.error())) return fail(fmt::format("strict tool proof could not start: {}", output.error()));
    return fail(fmt::format("strict tool proof could not start: {}. Repair the CLI with `tarnquiver runtime repair`",
                            output.error()));
  }
  // Tested before the exit status, so a run cut off by the deadline is reported as a timeout.
  if (output->timed_out) return fail(fmt::format("strict tool proof {}", process::timed_out_message(deadline)));
  if (!output->status.success()) {
    const std::string decoded = text::from_utf8_lossy(output->err);
    // `cut` is a view into `decoded`, so it is copied into a string before returning. Blank error
    // output falls through to the exit status message.
    const std::string_view cut = text::truncate_chars(text::trim(decoded), 2000);
    if (!cut.empty()) return fail(std::string(cut));
    return fail(fmt::format("strict tool proof exited with {}", output->status.describe()));
  }
  auto parsed = json::parse(output->out);
  if (!parsed) return fail(fmt::format("strict tool proof returned invalid JSON: {}", parsed.error()));
  return std::move(*parsed);
}

}  // namespace tq::tool_proof
