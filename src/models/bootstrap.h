#pragma once

// The local toolchain: which tools the desktop depends on are present and current (probed by
// running each with a version flag), and the installers the setup view offers as repairs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/json.h"
#include "core/process/process.h"
#include "core/result.h"
#include "models/models.h"

namespace tq::bootstrap {

struct ToolStatus {
  std::string id;
  std::string label;
  bool installed = false;
  bool update_available = false;
  std::string command;
  std::string detail;
};
TQ_JSON_RECORD(ToolStatus, TQ_JSON_FIELD(id), TQ_JSON_FIELD(label), TQ_JSON_FIELD(installed),
               TQ_JSON_FIELD(update_available), TQ_JSON_FIELD(command), TQ_JSON_FIELD(detail))

struct BootstrapStatus {
  ToolStatus uv;
  ToolStatus tarnquiver;
  ToolStatus scarvane;
  ToolStatus scarvane_mcp;
  ToolStatus mlx;
  bool account_connected = false;
  std::string models_dir;
  std::vector<models::ModelInfo> local_models;
  std::vector<models::SnapshotInfo> snapshots;
};
TQ_JSON_RECORD(BootstrapStatus, TQ_JSON_FIELD(uv), TQ_JSON_FIELD(tarnquiver),
               TQ_JSON_FIELD(scarvane), TQ_JSON_FIELD(scarvane_mcp), TQ_JSON_FIELD(mlx),
               TQ_JSON_FIELD(account_connected), TQ_JSON_FIELD(models_dir),
               TQ_JSON_FIELD(local_models), TQ_JSON_FIELD(snapshots))

struct RuntimeRepairProgress {
  std::string operation;
  std::string phase;
  std::string message;
  std::uint8_t step = 0;
  std::uint8_t total = 0;
};
TQ_JSON_RECORD(RuntimeRepairProgress, TQ_JSON_FIELD(operation), TQ_JSON_FIELD(phase),
               TQ_JSON_FIELD(message), TQ_JSON_FIELD(step), TQ_JSON_FIELD(total))

// The oldest command-line tool this desktop works with.
inline constexpr std::string_view kMinCliVersion = "0.6.41";

using Version = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

// The models directory, or ./.tarnquiver/models when there is no home directory.
std::filesystem::path models_dir();

// Gathers the whole toolchain status; blocks while the probes run. Never fails.
BootstrapStatus status();
// The status when its probes could not run (every place was taken when the read came, or they ran
// past their deadline): each probed tool as the last status that ran found it; before any has run, not yet
// known, its detail "checking: {why}". The rest as `status` has it.
BootstrapStatus status_unchecked(const std::string& why);
// How the detail of a tool not yet known begins: a view shows it as being checked, never missing.
inline constexpr std::string_view kCheckingPrefix = "checking: ";
ToolStatus command_status(std::string_view id, std::string_view label, const std::string& program,
                          std::string_view argument);
// "v0.6.41-rc.1 more words" gives (0, 6, 41); the first word must be the version.
std::optional<Version> parse_version(std::string_view text);

// Standard output then standard error: the value when the program succeeded, else the error.
Result<std::string> command_output(const process::Output& out);

Result<std::string> install_uv();
Result<std::string> install_mlx_runtime();
// Progress records go to `emit` as the event "runtime-repair-progress", as JSON text in their
// declared key order.
using Emit = std::function<void(std::string_view event, std::string payload_json)>;
Result<std::string> install_tarnquiver_agent_tools(const Emit& emit);

// TARNQUIVER_UV_INSTALLER_URL when set, as the credential address rule admits and writes it back
// (https, or plain http to a loopback host), else the uv project's script.
Result<std::string> uv_installer_url();

}  // namespace tq::bootstrap
