// Tools 1 to 19 whose operations are part of this build: the model lists, the dossiers, the
// local benchmark rows and the market data. Residency, downloads, the status snapshot, the
// task classifiers and the benchmark matrix register here as their operations land.

#include "server/mcp_tools.h"

#include <memory>

#include "models/aa.h"
#include "models/knowledge.h"
#include "models/models.h"
#include "platform/shell.h"
#include "server/mcp.h"
#include "server/routes.h"
#include "store/db.h"

namespace tq::server {

namespace asio = boost::asio;

namespace {

Result<std::shared_ptr<Db>> store(const Ctx& ctx) {
  auto db = ctx.app ? ctx.app->try_state<Db>() : nullptr;
  if (!db) return fail("internal error: state Db is not registered");
  return db;
}

ToolResult list_models(const Ctx&, const json::Value&) { return models::ordered_list(models::list()); }

ToolResult list_snapshot_models(const Ctx&, const json::Value&) {
  return models::ordered_list(commands::list_snapshot_models());
}

ToolResult knowledge_dossiers(const Ctx&, const json::Value&) {
  return models::ordered_list(commands::knowledge_dossiers());
}

ToolResult local_benchmarks(const Ctx& ctx, const json::Value&) {
  auto db = TQ_TRY(store(ctx));
  return models::ordered_list(TQ_TRY(db->list_benchmarks()));
}

asio::awaitable<ToolResult> aa_models(const Ctx& ctx, const json::Value&) {
  auto db = store(ctx);
  if (!db) co_return fail(std::move(db).error());
  // The market-data request and its cache file are blocking work.
  auto job = [db = std::move(*db)]() -> ToolResult {
    return models::ordered_list(TQ_TRY(commands::aa_models(*db)));
  };
  co_return co_await call_blocking(std::move(job));
}

}  // namespace

void register_server_tools(ToolRegistry& registry) {
  registry.tool("list_models", list_models);
  registry.tool("list_snapshot_models", list_snapshot_models);
  registry.tool("knowledge_dossiers", knowledge_dossiers);
  registry.tool("local_benchmarks", local_benchmarks);
  registry.tool("aa_models", aa_models);
}

}  // namespace tq::server
