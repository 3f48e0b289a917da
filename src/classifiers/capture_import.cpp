/*
 * Runs one capture-import step of the command-line tool as a child process and turns each outcome
 * into either a JSON value or a sentence for the user. The caller supplies the verb, the options
 * and the sentences; how far the child got decides which sentence is used. The runner does not
 * apply the identifier check itself, so a caller that passes an identifier on must call it first.
 */
#include "classifiers/capture_import.h"

#include <fmt/format.h>

#include "core/process/process.h"
#include "core/text.h"
#include "shell/bin.h"

namespace tq::workload_drop {

namespace {

bool identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_';
}

// The identifier becomes a path component or a child's argument: every "/"-separated piece must
// be a plain name.
bool plain_components(std::string_view id) {
  std::size_t start = 0;
  // The empty test also catches a leading, trailing or doubled slash: in "a/" the second pass
  // starts at 2, finds "" and fails.
  while (true) {
    const std::size_t slash = id.find('/', start);
    const std::string_view part = id.substr(start, slash == std::string_view::npos ? id.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string fill(std::string_view pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), value);
}

}  // namespace

Result<std::string> safe_identifier(std::string_view value, std::string_view label) {
  const std::string_view id = text::trim(value);
  // The empty test must come first, as front() needs a character. A leading "-" is refused because
  // a child could read it as an option.
  bool ok = !id.empty() && id.size() <= 128 && id.front() != '-' && plain_components(id);
  for (char c : id) ok = ok && identifier_byte(c);
  if (!ok) return fail(fmt::format("The {} is invalid.", label));
  return std::string(id);
}

std::string bounded_detail(std::string_view stderr_bytes) {
  const std::string decoded = bin::without_runtime_dump(text::from_utf8_lossy(stderr_bytes));
  const std::string_view trimmed = text::trim(decoded);
  if (trimmed.empty()) return "No diagnostic was returned.";
  return std::string(text::truncate_chars(trimmed, 800));
}

Result<json::Value> run_one_shot(std::string_view verb, const std::vector<std::string>& options,
                                 const OneShotMessages& messages, std::chrono::milliseconds deadline) {
  process::Command cmd = bin::command("tarnquiver");
  cmd.arg("capture-import").arg(std::string(verb));
  for (const auto& option : options) cmd.arg(option);
  cmd.arg("--json");
  cmd.stdin_mode = process::Stdio::null();

  process::RunOptions opts;
  opts.timeout = deadline;
  opts.capture_limit = kOneShotOutputLimit;
  auto out = process::run(std::move(cmd), opts);
  if (!out) return fail(fill(messages.start_failure, out.error()));
  // Read before the exit status, so a run ended by the deadline is reported with that deadline and
  // not with its standard error.
  if (out->timed_out) return fail(fill(messages.exit_failure, process::timed_out_message(deadline)));
  if (!out->status.success()) return fail(fill(messages.exit_failure, bounded_detail(out->err)));
  // Cut-off output is refused unparsed, since a prefix can still read as a complete value: "123"
  // cut to "12".
  if (out->out_truncated) return fail(std::string(messages.malformed_output));
  // One value, white space around it allowed: the strict reader refuses trailing characters.
  auto value = json::parse(out->out);
  if (!value) return fail(std::string(messages.malformed_output));
  return std::move(*value);
}

}  // namespace tq::workload_drop
