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
        "install_uv", "install_mlx_runtime", "install_tarnquiver_agent_tools"}) {
    EXPECT_TRUE(registry.has(name)) << name;
  }
  EXPECT_FALSE(registry.has("prepare_default_local_model"));
  for (const auto& error : registry.errors()) ADD_FAILURE() << error;
}

}  // namespace
}  // namespace tq
