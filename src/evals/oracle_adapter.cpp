// The outside coding agent behind oracle tasks: its command line, its temporary MCP configuration
// and its version.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"
#include "evals/oracle_dispatch.h"
#include "shell/bin.h"

namespace tq::oracle_dispatch {

namespace fs = std::filesystem;

// An empty path marks a guard that was moved from, so of all the guards a path passes through only
// the last holder removes the file.
McpConfigGuard::~McpConfigGuard() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor; a file that
  // is already gone is no error either.
  fs::remove(path_, ec);
}

ClaudeCodeAdapter ClaudeCodeAdapter::from_env() {
  if (const char* raw = std::getenv("TARNQUIVER_ORACLE_BIN")) {
    const std::string trimmed(text::trim(raw));
    std::error_code ec;
    // With an error_code, a missing or unreadable path simply counts as not a regular file, so an
    // unusable override falls through to the search below instead of stopping the caller.
    if (!trimmed.empty() && fs::is_regular_file(trimmed, ec)) return ClaudeCodeAdapter(trimmed);
  }
  return ClaudeCodeAdapter(bin::resolve("claude"));
}

// Without an endpoint the command carries only the prompt and the output format, and `config`
// stays empty. With one, the file named on the command line lives only as long as the returned
// `config`, so the caller must keep that guard until the agent no longer needs the file.
Result<AgentCommand> ClaudeCodeAdapter::build_command(const std::string& prompt,
                                                      const std::optional<McpEndpoint>& endpoint) const {
  AgentCommand out{process::Command(program_), std::nullopt};
  out.command.arg("-p").arg(prompt).arg("--output-format").arg("json");
  if (endpoint) {
    json::Value server = json::Value::object();
    // The token travels in the file's header entry, so the argument list shows only the path of
    // the file and not the token itself.
    server["headers"] = {{"Authorization", fmt::format("Bearer {}", endpoint->token)}};
    server["type"] = "http";
    server["url"] = endpoint->url;
    json::Value config = json::Value::object();
    config["mcpServers"] = {{"tarnquiver-desktop", server}};

    // A fresh id for each call gives runs that overlap separate files, so the end of one run does
    // not remove the configuration of another.
    const fs::path path = oracle_config_dir() / fmt::format("tarnquiver-oracle-mcp-{}.json", gen_task_id());
    // O_EXCL refuses a name that already exists and O_NOFOLLOW a symbolic link in its place, so
    // the token goes only into a file created here. Mode 0600 limits it to the owner from the
    // first moment, and O_CLOEXEC closes the descriptor in any program started by exec.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // This return comes before the guard exists: when the open fails because the name is taken,
    // the file already there is not ours and must not be removed.
    if (fd < 0) return fail(fmt::format("Could not stage the oracle MCP config: {}", std::strerror(errno)));
    // Owned from creation, so a failed write does not leave a file holding the token behind.
    McpConfigGuard guard(path);
    process::Fd owned(fd);
    if (auto written = process::write_all(owned, json::write(config)); !written) {
      return fail(fmt::format("Could not write the oracle MCP config: {}", written.error()));
    }
    out.command.arg("--strict-mcp-config").arg("--mcp-config").arg(path.string());
    // The move empties the local guard's path, so its destructor at the end of this block leaves
    // the file in place for the agent.
    out.config.emplace(std::move(guard));
  }
  out.command.set_env("PATH", bin::runtime_path());
  // A null standard input gives the agent end of file at once, so it cannot sit waiting for
  // someone to type.
  out.command.stdin_mode = process::Stdio::null();
  return out;
}

std::optional<std::string> OracleAdapter::version(const std::function<std::string(std::string)>& mask) const {
  auto line = version_line();
  if (!line) return std::nullopt;
  // Masking has to see the whole line. If a 40-character secret began at character 101, cutting
  // first would leave 20 characters of it that no longer match the full secret.
  const std::string shown = mask ? mask(std::move(*line)) : std::move(*line);
  const std::string_view cut = text::truncate_chars(shown, 120);
  // The mask can also leave nothing to show, which is answered like a missing version. `cut` is a
  // view into `shown`, hence the copy in the return below.
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

// Runs the program anew on each call and keeps nothing between calls, so a caller may wait for as
// long as the time limit below allows.
std::optional<std::string> ClaudeCodeAdapter::version_line() const {
  process::Command cmd(program_);
  cmd.arg("--version");
  cmd.stdin_mode = process::Stdio::null();
  process::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  // A version is one short line; what a runaway program prints beyond this is not read.
  options.capture_limit = 64 * 1024;
  auto output = process::run(std::move(cmd), options);
  if (!output) return std::nullopt;
  // The decoded text needs a name of its own because `first` is a view into it until the final
  // copy.
  const std::string decoded = text::from_utf8_lossy(output->out);
  std::string_view first = decoded;
  // Only the text before the first line feed counts: "1.2.3\r\nmore" gives "1.2.3", while output
  // that opens with a blank line gives none, even if a version follows.
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  first = text::trim(first);
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

}  // namespace tq::oracle_dispatch
