// The conversation runtime bridge's front-end commands, registered with the dispatcher.
#include <chrono>

#include <fmt/format.h>

#include "runtime/conversation_sidecar.h"
#include "shell/dispatcher.h"
#include "shell/tool_calls.h"

namespace tq {

namespace {

// A start or repair may run to its own deadline after waiting for its place.
constexpr std::chrono::milliseconds kStartLane = conversation_sidecar::kStartDeadline + std::chrono::seconds(15);

// The window's start and repair take their places among the readiness checks, waiting for one
// without a thread; a refusal reads "… is busy: …".
boost::asio::awaitable<Result<json::Value>> in_readiness_lane(const char* subcommand, shell::AppHandle app) {
  auto job = [subcommand, app = std::move(app)] {
    return std::string_view(subcommand) == "start" ? conversation_sidecar::conversation_runtime_start(app)
                                                   : conversation_sidecar::conversation_runtime_repair(app);
  };
  return bin::tool_command(bin::ToolKind::readiness, kStartLane, std::move(job),
                           fmt::format("conversation runtime {} task failed", subcommand));
}

}  // namespace

TQ_COMMANDS(runtime) {
  registry.command("conversation_runtime_start",
                   [](shell::AppHandle app) { return in_readiness_lane("start", std::move(app)); });
  registry.command("conversation_runtime_repair",
                   [](shell::AppHandle app) { return in_readiness_lane("repair", std::move(app)); });
  registry.command("conversation_runtime_cancel", [](std::string session_id) {
    return conversation_sidecar::conversation_runtime_cancel(session_id);
  });
}

}  // namespace tq
