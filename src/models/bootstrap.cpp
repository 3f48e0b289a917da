/*
 * Reports which command-line tools and runtimes are installed, and installs or checks them. status
 * probes the tools by running them and keeps the five results in a mutex-guarded record that lives
 * as long as the process; status_unchecked answers from that record without probing again. The
 * three install functions run a child process with a time limit and turn its result into text or
 * an error through command_output. parse_version serves status and install_tarnquiver_agent_tools
 * in deciding whether the CLI meets kMinCliVersion. Probes and installs block their caller, for
 * minutes in the worst case.
 */
#include "models/bootstrap.h"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "shell/bin.h"
#include "core/files.h"
#include "core/http/http_client.h"
#include "core/text.h"
#include "core/http/url.h"
#include "models/creds.h"

namespace tq::bootstrap {

namespace fs = std::filesystem;

namespace {

// Version and help probes answer at once; a hung tool must not stall the setup view.
constexpr auto kProbeTimeout = std::chrono::seconds(30);
// Installs and repairs download and unpack; they get longer, but still a bound.
constexpr auto kInstallTimeout = std::chrono::minutes(10);
constexpr auto kDownloadTimeout = std::chrono::minutes(2);
constexpr std::string_view kUvInstallerUrl = "https://astral.sh/uv/install.sh";

// The five tool records of the last status whose probes ran: what a view shows while a new check
// cannot run yet, so that a busy probe never reads as a missing tool.
struct KnownTools {
  std::mutex mutex;  // guards tools
  // Empty until a status call has stored its results. The order is uv, tarnquiver, scarvane,
  // scarvane_mcp, mlx; status writes it and status_unchecked reads it by index, so both must
  // change together.
  std::optional<std::array<ToolStatus, 5>> tools;
};
KnownTools& known_tools() {
  static auto* known = new KnownTools;  // never destroyed: probes may end while the process does
  return *known;
}

// Tools may print any bytes; the lossy decoding keeps the text valid UTF-8, and trimming drops the
// final newline.
std::string decoded_trimmed(const std::string& bytes) {
  return std::string(text::trim(text::from_utf8_lossy(bytes)));
}

// Accepts one leading plus and then digits alone: "+5" gives 5, while "++5", "-5", an empty string
// and a number too large for 64 bits are refused.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string timed_out_text(std::chrono::milliseconds limit) { return process::timed_out_message(limit); }

// A private scratch directory that is removed with everything in it when the holder goes.
struct ScratchDir {
  fs::path path;
  explicit ScratchDir(fs::path p) : path(std::move(p)) {}
  // Empties the source's path, so that of the two holders just one removes the directory.
  ScratchDir(ScratchDir&& other) noexcept : path(std::exchange(other.path, {})) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (path.empty()) return;
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    fs::remove_all(path, ec);
  }
};

Result<ScratchDir> make_scratch_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp overwrites the six X characters in place and creates the directory for this user
  // alone, so pattern must be a writable string and holds the real path afterwards.
  std::string pattern = (base / "tarnquiver-uv-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail(std::error_code(errno, std::generic_category()).message());
  return ScratchDir{fs::path(pattern)};
}

// step counts from 1 and must be 1 to 3, as it indexes both arrays at step - 1; step 2, for
// instance, gives "verify". The total sent along is 4.
RuntimeRepairProgress progress(std::uint8_t step) {
  static constexpr const char* kPhases[] = {"bundle", "verify", "cli-ready"};
  static constexpr const char* kMessages[] = {
      "Checking the CLI included with Tarnquiver Desktop\u2026",
      "Verifying the bundled CLI and runtime assets\u2026",
      "Bundled CLI ready. Checking the managed runtimes\u2026"};
  return RuntimeRepairProgress{"cli-update", kPhases[step - 1], kMessages[step - 1], step, 4};
}

}  // namespace

fs::path models_dir() {
  if (auto dir = models::models_dir()) return *dir;
  return fs::path(".") / ".tarnquiver" / "models";
}

std::optional<Version> parse_version(std::string_view text) {
  const auto words = text::split_whitespace(text);
  if (words.empty()) return std::nullopt;
  std::string_view word = words.front();
  while (word.starts_with('v')) word.remove_prefix(1);
  const auto first_dot = word.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const auto second_dot = word.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  std::uint64_t major = 0, minor = 0, patch = 0;
  if (!parse_u64(word.substr(0, first_dot), major)) return std::nullopt;
  if (!parse_u64(word.substr(first_dot + 1, second_dot - first_dot - 1), minor)) return std::nullopt;
  std::string_view third = word.substr(second_dot + 1);
  third = third.substr(0, third.find('.'));
  std::size_t digits = 0;
  while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  auto [end, ec] = std::from_chars(third.data(), third.data() + digits, patch);
  if (ec != std::errc() || end != third.data() + digits) return std::nullopt;
  return Version{major, minor, patch};
}

// installed becomes true only when the program started, ended in time and exited with success.
// Otherwise detail holds the reason: the start error, the timeout text or what the tool wrote to
// stderr.
ToolStatus command_status(std::string_view id, std::string_view label, const std::string& program,
                          std::string_view argument) {
  ToolStatus st{std::string(id), std::string(label), false, false, program, ""};
  process::Command cmd(program);
  cmd.arg(std::string(argument));
  cmd.set_env("PATH", bin::runtime_path());
  process::RunOptions opts;
  opts.timeout = kProbeTimeout;
  auto out = process::run(std::move(cmd), opts);
  if (!out) {
    st.detail = out.error();
  } else if (out->timed_out) {
    st.detail = timed_out_text(kProbeTimeout);
  } else if (!out->status.success()) {
    st.detail = decoded_trimmed(out->err);
  } else {
    st.installed = true;
    st.detail = decoded_trimmed(out->out);
  }
  return st;
}

// Runs the four command probes one after another, each with its own 30 seconds, so four hung tools
// take two minutes; call it where blocking is allowed.
BootstrapStatus status() {
  BootstrapStatus s;
  s.snapshots = models::snapshots();
  s.uv = command_status("uv", "uv", bin::resolve("uv"), "--version");
  s.tarnquiver =
      command_status("tarnquiver", "Tarnquiver agent tools", bin::resolve("tarnquiver"), "--version");
  s.scarvane = command_status("scarvane", "Scarvane CLI", bin::resolve("scarvane"), "--version");
  s.scarvane_mcp =
      command_status("scarvane_mcp", "Scarvane MCP", bin::resolve("scarvane-mcp"), "--help");
  if (s.tarnquiver.installed) {
    const auto found = parse_version(s.tarnquiver.detail);
    const auto needed = parse_version(kMinCliVersion);
    // A version that cannot be read counts as too old. kMinCliVersion must itself parse, since
    // needed is dereferenced without a test.
    if (!found || *found < *needed) {
      s.tarnquiver.update_available = true;
      s.tarnquiver.detail = fmt::format("{} installed · update required (Desktop needs {}+)",
                                        s.tarnquiver.detail, kMinCliVersion);
    }
  }
  const auto mlx = models::mlx_runtime_status();
  s.mlx = ToolStatus{"mlx", "MLX serving runtime", mlx.available, false, mlx.command, mlx.detail};
  s.account_connected = creds::resolve().has_value();
  s.models_dir = text::from_utf8_lossy(models_dir().native());
  s.local_models = models::list();
  {
    KnownTools& known = known_tools();
    std::lock_guard lock(known.mutex);
    // Stored after the version check, so the kept tarnquiver record carries its update mark and
    // text as well.
    known.tools = std::array<ToolStatus, 5>{s.uv, s.tarnquiver, s.scarvane, s.scarvane_mcp, s.mlx};
  }
  return s;
}

// Skips command_status: snapshots, account state and local models are read anew, while the tool
// records come from the last stored status, or are placeholders that carry why.
BootstrapStatus status_unchecked(const std::string& why) {
  BootstrapStatus s;
  s.snapshots = models::snapshots();
  std::optional<std::array<ToolStatus, 5>> last;
  {
    KnownTools& known = known_tools();
    std::lock_guard lock(known.mutex);
    // Copies under the lock and unpacks afterwards, so the lock is held briefly and the kept
    // records stay intact when the copy is moved from.
    last = known.tools;
  }
  if (last) {
    s.uv = std::move((*last)[0]);
    s.tarnquiver = std::move((*last)[1]);
    s.scarvane = std::move((*last)[2]);
    s.scarvane_mcp = std::move((*last)[3]);
    s.mlx = std::move((*last)[4]);
  } else {
    const std::string detail = fmt::format("{}{}", kCheckingPrefix, why);
    auto unprobed = [&detail](std::string_view id, std::string_view label, std::string command) {
      // installed is false here although nothing was tested; the prefix in detail is what sets
      // this apart from a tool found to be missing.
      return ToolStatus{std::string(id), std::string(label), false, false, std::move(command), detail};
    };
    s.uv = unprobed("uv", "uv", bin::resolve("uv"));
    s.tarnquiver = unprobed("tarnquiver", "Tarnquiver agent tools", bin::resolve("tarnquiver"));
    s.scarvane = unprobed("scarvane", "Scarvane CLI", bin::resolve("scarvane"));
    s.scarvane_mcp = unprobed("scarvane_mcp", "Scarvane MCP", bin::resolve("scarvane-mcp"));
    s.mlx = unprobed("mlx", "MLX serving runtime", models::mlx_runtime_unchecked(why).command);
  }
  s.account_connected = creds::resolve().has_value();
  s.models_dir = text::from_utf8_lossy(models_dir().native());
  s.local_models = models::list();
  return s;
}

// Joins all of stdout and then all of stderr, not interleaved as they were written. A failed exit
// returns the same text as the error.
Result<std::string> command_output(const process::Output& out) {
  std::string joined = text::from_utf8_lossy(out.out) + text::from_utf8_lossy(out.err);
  if (out.timed_out) {
    // Names kInstallTimeout, so a caller that ran with another limit must deal with its timeout
    // before coming here.
    return fail(joined.empty() ? timed_out_text(kInstallTimeout)
                               : fmt::format("{}\n{}", joined, timed_out_text(kInstallTimeout)));
  }
  if (out.status.success()) return joined;
  return fail(std::move(joined));
}

Result<std::string> uv_installer_url() {
  const char* v = std::getenv("TARNQUIVER_UV_INSTALLER_URL");
  if (!v || text::trim(v).empty()) return std::string(kUvInstallerUrl);
  // The script is run as it arrives, so it must come over verified TLS (or from this machine):
  // the one address rule decides, on the host as parsed, and the address it read is the one
  // fetched. Its refusal names no part of the address, which may hold a password.
  return url::credential_address(v, "the installer address", "TARNQUIVER_UV_INSTALLER_URL");
}

Result<std::string> install_uv() {
  // Gathering the steps in one lambda gives every failure up to the start of the script the same
  // prefix; a script that ran and failed is reported by command_output instead.
  auto started = [&]() -> Result<process::Output> {
    const std::string url = TQ_TRY(uv_installer_url());
    http_client::Settings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    settings.total_timeout = kDownloadTimeout;
    // Caps the downloaded script at 4 << 20 = 4194304 bytes.
    settings.max_body_bytes = std::size_t{4} << 20;
    http_client::Client client(std::move(settings));
    auto response = client.send(http_client::Request::get(url));
    if (!response) return fail(fmt::format("download {}: {}", url, response.error()));
    if (!response->ok()) {
      return fail(fmt::format("download {}: {}", url, http_client::status_text(response->status)));
    }
    // Must live until process::run returns: its destructor deletes the script that sh is reading.
    ScratchDir scratch = TQ_TRY(make_scratch_dir());
    const fs::path script = scratch.path / "uv-install.sh";
    if (auto written = files::write_private_new(script, response->body); !written) {
      return fail(fmt::format("write {}: {}", script.string(), written.error()));
    }
    process::Command cmd("sh");
    cmd.arg(script.string());
    cmd.set_env("PATH", bin::runtime_path());
    process::RunOptions opts;
    opts.timeout = kInstallTimeout;
    return process::run(std::move(cmd), opts);
  }();
  if (!started) return fail(fmt::format("uv install failed to start: {}", started.error()));
  return command_output(*started);
}

Result<std::string> install_mlx_runtime() {
  process::Command cmd = bin::command("tarnquiver");
  for (const char* a : {"models", "runtime", "repair", "--json"}) cmd.arg(a);
  process::RunOptions opts;
  opts.timeout = kInstallTimeout;
  auto out = process::run(std::move(cmd), opts);
  if (!out) return fail(fmt::format("Tarnquiver CLI not found: {}", out.error()));
  // A repair that ran but failed comes back as an error holding the command's own output.
  return command_output(*out);
}

// Downloads nothing: it confirms that the bundled CLI and its resources are found, runs the CLI
// for its version and compares that with kMinCliVersion. Steps 1 and 2 are announced before their
// checks, step 3 only on success.
Result<std::string> install_tarnquiver_agent_tools(const Emit& emit) {
  auto send = [&](std::uint8_t step) {
    if (emit) emit("runtime-repair-progress", json::write(progress(step)));
  };
  send(1);
  const auto bundled = bin::bundled_tarnquiver();
  if (!bundled) {
    return fail("The CLI bundled with Tarnquiver Desktop is missing. Reinstall the Desktop app.");
  }
  const auto root = bin::bundled_package_root();
  if (!root) {
    return fail(
        "The CLI resources bundled with Tarnquiver Desktop are missing. Reinstall the Desktop app.");
  }
  send(2);
  process::Command cmd = bin::command("tarnquiver");
  cmd.arg("--version");
  process::RunOptions opts;
  opts.timeout = kProbeTimeout;
  auto out = process::run(std::move(cmd), opts);
  if (!out) return fail(fmt::format("The bundled Tarnquiver CLI failed to start: {}", out.error()));
  // Handled here because command_output would report the ten-minute install limit instead of the
  // 30 seconds that applied.
  if (out->timed_out) {
    return fail(fmt::format("The bundled Tarnquiver CLI failed to start: {}",
                            timed_out_text(kProbeTimeout)));
  }
  const std::string joined = TQ_TRY(command_output(*out));
  const std::string version(text::trim(joined));
  const auto found = parse_version(version);
  // An unreadable version is refused like an old one: with no parsed value, control falls to the
  // error at the end.
  if (found && *found >= *parse_version(kMinCliVersion)) {
    send(3);
    return fmt::format("Tarnquiver CLI {} is ready at {} with resources at {}", version,
                       text::from_utf8_lossy(bundled->native()),
                       text::from_utf8_lossy(root->native()));
  }
  return fail(fmt::format("Bundled CLI {} is incompatible; Desktop requires {}+", version,
                          kMinCliVersion));
}

}  // namespace tq::bootstrap
