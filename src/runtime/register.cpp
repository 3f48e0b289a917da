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

// The window's start takes its place among the readiness checks, and a repair, which may
// reinstall the runtime, among repairs: each waits for one without a thread, and a refusal reads
// "… is busy: …".
boost::asio::awaitable<Result<json::Value>> in_readiness_lane(const char* subcommand, shell::AppHandle app) {
  auto job = [subcommand, app = std::move(app)] {
    return std::string_view(subcommand) == "start" ? conversation_sidecar::conversation_runtime_start(app)
                                                   : conversation_sidecar::conversation_runtime_repair(app);
  };
  const bool start = std::string_view(subcommand) == "start";
  return bin::tool_command(start ? bin::ToolKind::readiness : bin::ToolKind::runtime_repair, kStartLane, std::move(job),
                           fmt::format("conversation runtime {} task failed", subcommand));
}

}  // namespace

TQ_COMMANDS(runtime) {
  registry.command("conversation_runtime_start",
                   [](shell::AppHandle app) { return in_readiness_lane("start", std::move(app)); });
  registry.command("conversation_runtime_repair",
                   [](shell::AppHandle app) { return in_readiness_lane("repair", std::move(app)); });
  registry.command("conversation_runtime_cancel", [](std::string session_id) {
    return conversation_sidecar::conversation_runtime_cancel_async(std::move(session_id));
  });
}

}  // namespace tq
