// The front-end commands of the local models and toolchain, registered with the dispatcher.
// Replies keep each record's declared key order.
#include <exception>

#include "shell/dispatcher.h"
#include "models/command_support.h"
#include "models/aa.h"
#include "models/bootstrap.h"
#include "models/health.h"
#include "models/knowledge.h"
#include "models/models.h"
#include "store/db.h"

namespace tq {

using models::caught;

TQ_COMMANDS(models) {
  using models::ordered;
  using models::ordered_list;

  registry.command("list_snapshot_models", [] { return ordered_list(commands::list_snapshot_models()); });
  registry.command("list_models", [] { return ordered_list(models::list()); });
  registry.command("mlx_runtime_status", [] { return ordered(models::mlx_runtime_status()); });
  registry.command("knowledge_dossiers", [] { return ordered_list(commands::knowledge_dossiers()); });
  registry.command("aa_attribution", [] { return aa::attribution(); });
  registry.command("aa_models", [](Db& db) -> Result<json::Ordered> {
    return caught("aa_models task failed", [&]() -> Result<json::Ordered> {
      return ordered_list(TQ_TRY(commands::aa_models(db)));
    });
  });

  registry.command("bootstrap_status", []() -> Result<json::Ordered> {
    return caught("bootstrap status task failed",
                  []() -> Result<json::Ordered> { return ordered(bootstrap::status()); });
  });
  registry.command("desktop_health", [](shell::AppHandle app) -> Result<json::Ordered> {
    return caught("desktop health task failed", [&]() -> Result<json::Ordered> {
      return ordered(bootstrap::desktop_health(bootstrap::runtime_health(app)));
    });
  });
  registry.command("runtime_cache_health", []() -> Result<json::Value> {
    return caught("cache-health task failed", [] { return bootstrap::runtime_cache_health(); });
  });
  registry.command("install_uv", [] { return bootstrap::install_uv(); });
  registry.command("install_mlx_runtime", []() -> Result<std::string> {
    return caught("install_mlx_runtime task failed", [] { return bootstrap::install_mlx_runtime(); });
  });
  registry.command("install_tarnquiver_agent_tools", [](shell::AppHandle app) -> Result<std::string> {
    return caught("install_tarnquiver_agent_tools task failed", [&] {
      return bootstrap::install_tarnquiver_agent_tools(
          [&](std::string_view event, std::string payload) {
            if (app) app->backend().emit(event, std::move(payload));
          });
    });
  });
}

}  // namespace tq
