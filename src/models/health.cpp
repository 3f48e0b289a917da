/*
 * Builds the report on what is installed and what is newest for the desktop, the command-line
 * tool, the local model runtime and the conversation runtime. desktop_health gathers the raw facts
 * first, from child processes and from two JSON documents on the code host, then turns them into
 * one VersionHealth per component. Versions are picked out of free text and compared number by
 * number, and a version that cannot be read becomes an empty optional, not an error. The only
 * state kept between calls is the conversation runtime's check: set_runtime_health must install it
 * before runtime_health can bind it for desktop_health.
 */
#include "models/health.h"

#include <charconv>
#include <cstdlib>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "models/bootstrap.h"
#include "shell/bin.h"
#include "shell/tool_calls.h"
#include "core/text.h"
#include "core/time.h"
#include "models/models.h"

namespace tq::bootstrap {

namespace {

// Bounds each tool call made here separately, so the version call and the cache report each get
// the full 30 seconds.
constexpr auto kProbeTimeout = std::chrono::seconds(30);
constexpr std::string_view kDefaultCodeHost = "https://code.tarnquiver.dev";
constexpr std::string_view kRepository = "glimmerast/tarnquiver-agent-tools";
constexpr std::string_view kUserAgent = "Tarnquiver-Desktop/health-check";
constexpr std::string_view kCliDetailBundled =
    "CLI and conversation runtime are included with Desktop; update Desktop to update them.";
constexpr std::string_view kCliDetailInstaller =
    "Run the official agent-tools installer to repair or update.";
constexpr std::string_view kCliDetailNoLifecycle =
    "Installed CLI lacks the managed MLX/VLM lifecycle; update it before repairing local models.";

// The empty string is refused on purpose: it is what split_numbers sees between two adjacent dots
// or after a trailing one.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "0.6.41" into {0, 6, 41}. The whole run is rejected when one piece is empty ("1..2",
// "1.") or does not fit 64 bits, and also when there is no dot, so a lone "7" is not taken for a
// version.
std::optional<std::vector<std::uint64_t>> split_numbers(std::string_view run) {
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto dot = run.find('.');
    // Without a further dot, find gives npos and substr takes all that is left, which makes this
    // the last piece.
    const std::string_view piece = run.substr(0, dot);
    std::uint64_t n = 0;
    if (!all_digits(piece)) return std::nullopt;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    run.remove_prefix(dot + 1);
  }
  if (out.size() < 2) return std::nullopt;
  return out;
}

// Folds a failed fetch, a document that is not an object, a missing key and a value of another
// type into one empty result, so callers can pass a fetch result straight in.
std::optional<std::string> string_member(const Result<json::Value>& doc, const char* key) {
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find(key);
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The environment is read on each call. An override replaces only the host: the repository path
// and the endpoint layout stay the same. Trailing slashes are dropped because the formats below
// add their own.
CodeHost code_host() {
  std::string base(kDefaultCodeHost);
  if (const char* v = std::getenv("TARNQUIVER_CODE_HOST_URL"); v && !text::trim(v).empty()) base = v;
  while (base.ends_with('/')) base.pop_back();
  return CodeHost{fmt::format("{}/{}/raw/main/package.json", base, kRepository),
                  fmt::format("{}/api/repos/{}/releases/latest", base, kRepository),
                  fmt::format("{}/{}/releases/latest", base, kRepository)};
}

// Tries each run of digits and dots from left to right. In "build 7 of v0.6.41-rc1" the run "7"
// fails for want of a second number, then "0.6.41" is returned; the "v" and the "-rc1" are not
// part of the result.
std::optional<std::string> extract_version(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto in_run = [&](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    if (!in_run(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && in_run(text[j])) ++j;
    const std::string_view run = text.substr(i, j - i);
    if (split_numbers(run)) return std::string(run);
    // A rejected run is skipped whole, not searched for a valid part, so "1..2.3" yields nothing.
    i = j;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint64_t>> numbers(std::string_view text) {
  const auto version = extract_version(text);
  if (!version) return std::nullopt;
  return split_numbers(*version);
}

// Compares numbers, not text: 0.10.0 is newer than 0.9.5 because 10 > 9 in the second place.
std::optional<bool> version_is_newer(std::string_view latest, std::string_view installed) {
  auto a = numbers(latest);
  auto b = numbers(installed);
  if (!a || !b) return std::nullopt;
  const std::size_t n = std::max(a->size(), b->size());
  // Both lists are padded with zeros to one length, since a vector that merely has more elements
  // would compare greater. With it, 1.2 and 1.2.0 are equal and neither is newer.
  a->resize(n, 0);
  b->resize(n, 0);
  return *a > *b;
}

// A component counts as available exactly when an installed version is given. update_available
// stays empty, meaning unknown, unless both versions are present and readable.
VersionHealth version_health(std::string_view id, std::string_view label,
                             std::optional<std::string> installed,
                             std::optional<std::string> latest, std::string detail) {
  VersionHealth h{std::string(id), std::string(label), installed.has_value(), installed, latest,
                  std::nullopt, std::move(detail)};
  if (installed && latest) h.update_available = version_is_newer(*latest, *installed);
  return h;
}

// Output of a run that timed out or failed is not searched, because an error message may contain
// numbers that look like a version.
std::optional<std::string> command_version(const Result<process::Output>& run) {
  if (!run || run->timed_out || !run->status.success()) return std::nullopt;
  if (auto v = extract_version(text::from_utf8_lossy(run->out))) return v;
  return extract_version(text::from_utf8_lossy(run->err));
}

// An error status is turned into a failure before parsing, so a JSON error body cannot pass for
// the document asked for.
Result<json::Value> fetch_json(const http_client::Client& client, const std::string& url) {
  auto response = TQ_TRY(client.send(http_client::Request::get(url)));
  if (response.status >= 400) return fail(http_client::status_text(response.status));
  return json::parse(response.body);
}

VersionHealth conversation_runtime_unavailable(std::string_view cause) {
  return VersionHealth{"conversation-runtime", "Conversation runtime", false, std::nullopt,
                       std::string(kDesktopVersion), std::nullopt,
                       fmt::format("{}; run Tarnquiver repair before chatting", cause)};
}

namespace {
// Never destroyed: a health command may still run while the process exits.
struct InstalledRuntimeHealth {
  std::mutex mutex;  // guards check
  RuntimeHealthFor check;
};
// Initialisation of a local static is thread-safe, so the first calls may come from several
// threads at once.
InstalledRuntimeHealth& installed_runtime_health() {
  static auto* installed = new InstalledRuntimeHealth;
  return *installed;
}
}  // namespace

void set_runtime_health(RuntimeHealthFor check) {
  auto& installed = installed_runtime_health();
  std::lock_guard lock(installed.mutex);
  installed.check = std::move(check);
}

// The check is copied into the returned function, so it runs later without the mutex held, and a
// later set_runtime_health does not change functions already bound. The captured handle keeps the
// application alive as long as the function exists. An empty function is returned while no check
// is installed.
RuntimeHealth runtime_health(shell::AppHandle app) {
  auto& installed = installed_runtime_health();
  std::lock_guard lock(installed.mutex);
  if (!installed.check) return nullptr;
  return [check = installed.check, app = std::move(app)] { return check(app); };
}

// Blocks the caller: the two tool calls run one after the other, and only then are the code host's
// documents fetched. A failed step leaves its fields empty and the report is still completed.
DesktopHealth desktop_health(const RuntimeHealth& conversation_runtime) {
  process::Command cmd = bin::command("tarnquiver");
  cmd.arg("--version");
  process::RunOptions opts;
  opts.timeout = kProbeTimeout;
  const auto version_run = process::run(std::move(cmd), opts);
  const auto installed_cli = command_version(version_run);

  const auto mlx = models::mlx_runtime_status();
  // A runtime that reports a version but is not available is shown without one, and so as not
  // installed.
  const std::optional<std::string> installed_runtime =
      mlx.available ? mlx.installed_version : std::nullopt;

  http_client::Settings settings;
  settings.user_agent = std::string(kUserAgent);
  settings.connect_timeout = std::chrono::seconds(3);
  settings.read_timeout = std::chrono::seconds(5);
  const http_client::Client client(settings);

  const bool bundled = bin::is_bundled_tarnquiver(bin::resolve("tarnquiver"));

  const CodeHost host = code_host();
  // Fetched on another thread while this one fetches the release, so the two waits overlap. The
  // task holds references to client and host, which must outlive it; get() below ends it while
  // both are still in scope.
  auto manifest_job = std::async(std::launch::async, [&] { return fetch_json(client, host.manifest_url); });
  const auto release = fetch_json(client, host.release_api_url);
  const auto manifest = manifest_job.get();

  const auto latest_cli = string_member(manifest, "version");
  std::optional<std::string> latest_desktop;
  if (auto tag = string_member(release, "tag_name")) latest_desktop = extract_version(*tag);
  const auto release_link = string_member(release, "html_url");

  VersionHealth cli = version_health("cli", "Tarnquiver CLI", installed_cli, latest_cli,
                                     std::string(bundled ? kCliDetailBundled : kCliDetailInstaller));
  // A version call refused for want of a place is told as such, not as a missing tool.
  if (!version_run && bin::refused_as_busy(version_run.error())) cli.detail = version_run.error();
  // The bundled tool changes only with the desktop, so its newest version is the one compiled in
  // and no separate update is offered, whatever the manifest says.
  if (bundled) {
    cli.latest_version = std::string(kBundledCliVersion);
    cli.update_available = false;
  } else if (cli.available && !mlx.managed) {
    cli.update_available = true;
    cli.detail = std::string(kCliDetailNoLifecycle);
  }

  DesktopHealth out;
  out.checked_at = time::rfc3339(time::now());
  out.online = latest_desktop.has_value() || cli.latest_version.has_value();
  // The detail of this record is a link: the one named by the release, or the general release page
  // when the lookup gave none.
  out.desktop = version_health("desktop", "Desktop app", std::string(kDesktopVersion),
                               latest_desktop, release_link.value_or(host.release_page_url));
  out.cli = std::move(cli);
  out.mlx_vlm = version_health("mlx-vlm", "Local model runtime", installed_runtime, std::nullopt,
                               mlx.detail);
  out.conversation_runtime =
      conversation_runtime ? conversation_runtime()
                           : conversation_runtime_unavailable("conversation runtime is not available");
  return out;
}

// The desktop's own version is compiled in, so it is still reported as installed; the other
// components come out as not available, with the reason in their detail.
DesktopHealth desktop_health_unchecked(const std::string& why_not) {
  // Nothing is known of what needed the tool: it is being checked, never missing.
  const std::string why = fmt::format("{}{}", kCheckingPrefix, why_not);
  DesktopHealth out;
  out.checked_at = time::rfc3339(time::now());
  out.online = false;
  out.desktop = version_health("desktop", "Desktop app", std::string(kDesktopVersion), std::nullopt,
                               code_host().release_page_url);
  out.cli = version_health("cli", "Tarnquiver CLI", std::nullopt, std::nullopt, why);
  out.mlx_vlm = version_health("mlx-vlm", "Local model runtime", std::nullopt, std::nullopt, why);
  out.conversation_runtime = version_health("conversation-runtime", "Conversation runtime", std::nullopt,
                                            std::string(kDesktopVersion), why);
  return out;
}

Result<json::Value> runtime_cache_health() {
  process::Command cmd = bin::command("tarnquiver");
  for (const char* a : {"runtime", "cache-health", "--json"}) cmd.arg(a);
  process::RunOptions opts;
  opts.timeout = kProbeTimeout;
  auto out = process::run(std::move(cmd), opts);
  if (!out) return fail(fmt::format("tarnquiver cache-health failed to start: {}", out.error()));
  // The timeout is tested before the exit status, so that a run stopped at the limit is reported
  // as such and not by the way it ended.
  if (out->timed_out) {
    return fail(fmt::format("tarnquiver cache-health exited with {}", process::timed_out_message(kProbeTimeout)));
  }
  if (!out->status.success()) {
    // The tool's own message is preferred; the exit status is told only when standard error is
    // blank.
    const std::string err(text::trim(text::from_utf8_lossy(out->err)));
    if (!err.empty()) return fail(err);
    return fail(fmt::format("tarnquiver cache-health exited with {}", out->status.describe()));
  }
  auto value = json::parse(text::from_utf8_lossy(out->out));
  if (!value) return fail(fmt::format("tarnquiver cache-health returned invalid JSON: {}", value.error()));
  return std::move(*value);
}

}  // namespace tq::bootstrap
