#pragma once

// Desktop health: installed and newest published versions of the desktop, the command-line
// tool and the local runtimes; and the command-line tool's report on its runtime caches.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http_client.h"
#include "core/json/json.h"
#include "core/process/process.h"
#include "core/result.h"

namespace tq::shell {
class App;
using AppHandle = std::shared_ptr<App>;
}  // namespace tq::shell

namespace tq::bootstrap {

struct VersionHealth {
  std::string id;
  std::string label;
  bool available = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> latest_version;
  std::optional<bool> update_available;
  std::string detail;
};
TQ_JSON_RECORD(VersionHealth, TQ_JSON_FIELD(id), TQ_JSON_FIELD(label), TQ_JSON_FIELD(available),
               TQ_JSON_FIELD(installed_version), TQ_JSON_FIELD(latest_version),
               TQ_JSON_FIELD(update_available), TQ_JSON_FIELD(detail))

struct DesktopHealth {
  std::string checked_at;
  bool online = false;
  VersionHealth desktop;
  VersionHealth cli;
  VersionHealth mlx_vlm;
  VersionHealth conversation_runtime;
};
TQ_JSON_RECORD(DesktopHealth, TQ_JSON_FIELD(checked_at), TQ_JSON_FIELD(online),
               TQ_JSON_FIELD(desktop), TQ_JSON_FIELD(cli), TQ_JSON_FIELD(mlx_vlm),
               TQ_JSON_FIELD(conversation_runtime))

inline constexpr std::string_view kDesktopVersion = TQ_VERSION;
inline constexpr std::string_view kBundledCliVersion = "0.6.41";

// Where the agent-tools project is published: TARNQUIVER_CODE_HOST_URL (when not blank) or the
// maker's code host.
struct CodeHost {
  std::string manifest_url;
  std::string release_api_url;
  std::string release_page_url;
};
CodeHost code_host();

VersionHealth version_health(std::string_view id, std::string_view label,
                             std::optional<std::string> installed,
                             std::optional<std::string> latest, std::string detail);
// The version a finished run printed (standard output first); none when it did not succeed.
std::optional<std::string> command_version(const Result<process::Output>& run);
// The first run of digits and dots with at least two numeric pieces: "mlx-vlm 0.3.5" gives 0.3.5.
std::optional<std::string> extract_version(std::string_view text);
std::optional<std::vector<std::uint64_t>> numbers(std::string_view text);
// Whether `latest` is strictly newer; none when either has no version in it.
std::optional<bool> version_is_newer(std::string_view latest, std::string_view installed);
Result<json::Value> fetch_json(const http_client::Client& client, const std::string& url);

// The conversation runtime's record comes from its own subsystem.
using RuntimeHealth = std::function<VersionHealth()>;
DesktopHealth desktop_health(const RuntimeHealth& conversation_runtime);
// The report when its checks could not run (every place was taken when the read came, or they ran
// past their deadline): nothing installed is known and nothing was looked up, and each component that needed
// a check says "checking: {why}". Reads nothing.
DesktopHealth desktop_health_unchecked(const std::string& why);
// That subsystem sits above this one, so the application installs its check at start-up;
// runtime_health binds it to the application, and is empty until it is installed.
using RuntimeHealthFor = std::function<VersionHealth(const shell::AppHandle&)>;
void set_runtime_health(RuntimeHealthFor check);
RuntimeHealth runtime_health(shell::AppHandle app);
// Used when no conversation runtime bridge is part of the build.
VersionHealth conversation_runtime_unavailable(std::string_view cause);

// The command-line tool's own JSON report, passed through unchanged.
Result<json::Value> runtime_cache_health();

}  // namespace tq::bootstrap
