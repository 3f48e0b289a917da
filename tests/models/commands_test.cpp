// The front-end commands of this subsystem are all registered, with shapes the table accepts.
#include <gtest/gtest.h>

#include "shell/dispatcher.h"

namespace tq {
namespace {

TEST(ModelCommands, EveryCommandIsRegisteredWithoutShapeErrors) {
  auto& registry = dispatcher::global();
  for (const char* name :
       {"list_snapshot_models", "list_models", "mlx_runtime_status", "knowledge_dossiers",
        "aa_attribution", "aa_models", "bootstrap_status", "desktop_health", "runtime_cache_health",
        "install_uv", "install_mlx_runtime", "install_tarnquiver_agent_tools", "get_residency",
        "add_slot", "assign_slot", "warm_slot", "cool_slot", "remove_slot", "set_slot_thinking",
        "local_benchmarks", "get_status", "prepare_default_local_model"}) {
    EXPECT_TRUE(registry.has(name)) << name;
  }
  for (const auto& error : registry.errors()) ADD_FAILURE() << error;
}

}  // namespace
}  // namespace tq
