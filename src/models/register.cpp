// The front-end commands of the local models and toolchain, registered with the dispatcher.
// Replies keep each record's declared key order.
#include <chrono>
#include <exception>
#include <type_traits>

#include "shell/dispatcher.h"
#include "models/command_support.h"
#include "models/aa.h"
#include "models/bootstrap.h"
#include "models/health.h"
#include "models/knowledge.h"
#include "models/models.h"
#include "shell/tool_calls.h"
#include "store/db.h"

namespace tq {

using models::caught;

namespace {

using std::chrono::seconds;

// How long a caller waits for each command's calls to the tool, its place in the lane included:
// a toolchain or health view runs several probes of 30 s at most one after another.
constexpr std::chrono::milliseconds kProbeLane = seconds(45);
constexpr std::chrono::milliseconds kStatusLane = seconds(75);
constexpr std::chrono::milliseconds kToolchainLane = seconds(240);
constexpr std::chrono::milliseconds kInstallLane = seconds(615);

// A command whose calls to the tool take their places in the lane of `kind`, where waiting holds
// no thread and a full queue is refused at once. Its calls count as that kind (the health views'
// status of the two runtimes too, so that no view takes a chat turn's or a warm's places). A
// refusal reads "… is busy: …"; a lost call reads in the command's own words.
template <class Body>
boost::asio::awaitable<std::invoke_result_t<Body&>> in_lane(bin::ToolKind kind, std::chrono::milliseconds deadline,
                                                             const char* failure, Body body) {
  return bin::tool_command(
      kind, deadline, [failure, body = std::move(body)]() mutable { return caught(failure, body); }, failure);
}

}  // namespace

TQ_COMMANDS(models) {
  using models::ordered;
  using models::ordered_list;

  registry.command("list_snapshot_models", [] { return ordered_list(commands::list_snapshot_models()); });
  registry.command("list_models", [] { return ordered_list(models::list()); });
  registry.command("mlx_runtime_status", [] {
    return in_lane(bin::ToolKind::model_runtime, kStatusLane, "mlx runtime status task failed",
                   []() -> Result<json::Ordered> { return ordered(models::mlx_runtime_status()); });
  });
  registry.command("knowledge_dossiers", [] { return ordered_list(commands::knowledge_dossiers()); });
  registry.command("aa_attribution", [] { return aa::attribution(); });
  registry.command("aa_models", [](Db& db) -> Result<json::Ordered> {
    return caught("aa_models task failed", [&]() -> Result<json::Ordered> {
      return ordered_list(TQ_TRY(commands::aa_models(db)));
    });
  });

  registry.command("bootstrap_status", [] {
    return in_lane(bin::ToolKind::health, kToolchainLane, "bootstrap status task failed",
                   []() -> Result<json::Ordered> { return ordered(bootstrap::status()); });
  });
  registry.command("desktop_health", [](shell::AppHandle app) {
    return in_lane(bin::ToolKind::health, kToolchainLane, "desktop health task failed",
                   [app]() -> Result<json::Ordered> {
                     return ordered(bootstrap::desktop_health(bootstrap::runtime_health(app)));
                   });
  });
  registry.command("runtime_cache_health", [] {
    return in_lane(bin::ToolKind::health, kProbeLane, "cache-health task failed",
                   [] { return bootstrap::runtime_cache_health(); });
  });
  registry.command("install_uv", [] { return bootstrap::install_uv(); });
  registry.command("install_mlx_runtime", [] {
    return in_lane(bin::ToolKind::model_runtime, kInstallLane, "install_mlx_runtime task failed",
                   [] { return bootstrap::install_mlx_runtime(); });
  });
  registry.command("install_tarnquiver_agent_tools", [](shell::AppHandle app) {
    return in_lane(bin::ToolKind::health, kProbeLane, "install_tarnquiver_agent_tools task failed", [app] {
      return bootstrap::install_tarnquiver_agent_tools([&app](std::string_view event, std::string payload) {
        if (app) app->backend().emit(event, std::move(payload));
      });
    });
  });
}

}  // namespace tq
