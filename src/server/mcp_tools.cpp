// Tools 1 to 19 whose operations are part of this build: status, the model lists, the
// dossiers, the local benchmark rows, the market data, residency and the slot operations, and
// the model downloads. The task classifiers and the benchmark matrix register here as their
// operations land. Slot operations wait on residency locks and model-server processes, so they
// run on the blocking pool with the same bodies as the window's commands.

#include "server/mcp_tools.h"

#include <chrono>
#include <memory>

#include "models/aa.h"
#include "models/knowledge.h"
#include "models/downloads.h"
#include "models/models.h"
#include "models/residency_commands.h"
#include "models/status.h"
#include "platform/shell.h"
#include "server/mcp.h"
#include "server/routes.h"
#include "shell/tool_calls.h"
#include "store/db.h"

namespace tq::server {

namespace asio = boost::asio;

namespace {

// How long a warm waits for the model runtime's status, its place among those calls included.
constexpr std::chrono::minutes kWarmLane{2};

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
  // The market-data request and its cache file are blocking work, in their own lane.
  auto list = co_await commands::aa_models_in_lane(std::move(*db), ctx.hangup());
  if (!list) co_return fail(std::move(list).error());
  co_return models::ordered_list(*list);
}

Result<shell::AppHandle> app_of(const Ctx& ctx) {
  if (!ctx.app) return fail("internal error: no application handle");
  return ctx.app;
}

json::Ordered ack(std::uint32_t slot_id) {
  json::Ordered out = json::Ordered::object();
  out["ok"] = true;
  out["slot_id"] = slot_id;
  return out;
}

// Written once, straight from the record into the reply.
asio::awaitable<WrittenResult> status(const Ctx& ctx, const json::Value&) {
  auto app = app_of(ctx);
  if (!app) co_return fail(std::move(app).error());
  auto snapshot = co_await commands::sample_status(std::move(*app), ctx.hangup());
  if (!snapshot) co_return fail(std::move(snapshot).error());
  co_return written(*snapshot);
}

// The same answer while the trace tool's state is cached: most calls, with no coroutine, and
// written again only when the status changed.
std::optional<std::string_view> status_at_hand(const Ctx& ctx, const json::Value&) {
  if (!ctx.app) return std::nullopt;
  return commands::status_text_at_hand(*ctx.app, &written<status::StatusSnapshot>);
}

ToolResult residency(const Ctx& ctx, const json::Value&) {
  auto app = TQ_TRY(app_of(ctx));
  return models::ordered(TQ_TRY(commands::get_residency(*app)));
}

// Past any slot change's own work: a cool stops its model server within seconds.
constexpr std::chrono::minutes kChangeDeadline{5};

asio::awaitable<ToolResult> add_slot(const Ctx& ctx, const json::Value&) {
  auto app = app_of(ctx);
  if (!app) co_return fail(std::move(app).error());
  if (auto open = co_await commands::residency_restored(**app, ctx.hangup()); !open) co_return fail(std::move(open).error());
  auto job = [app = std::move(*app)]() -> ToolResult { return ack(TQ_TRY(commands::add_slot(*app))); };
  co_return co_await admission::lane_result(commands::slot_changes(), kChangeDeadline, std::move(job), "task failed: ",
                                            {.leave = ctx.hangup()});
}

asio::awaitable<ToolResult> assign_slot(const Ctx& ctx, const json::Value& args) {
  auto slot_id = required_u32(args, "slot_id");
  if (!slot_id) co_return fail(std::move(slot_id).error());
  auto model_id = required_str(args, "model_id");
  if (!model_id) co_return fail(std::move(model_id).error());
  auto app = app_of(ctx);
  if (!app) co_return fail(std::move(app).error());
  if (auto open = co_await commands::residency_restored(**app, ctx.hangup()); !open) co_return fail(std::move(open).error());
  auto job = [app = std::move(*app), id = *slot_id, model = std::move(*model_id)]() -> ToolResult {
    TQ_CHECK(commands::assign_slot(*app, id, model));
    return ack(id);
  };
  co_return co_await admission::lane_result(commands::slot_changes(), kChangeDeadline, std::move(job), "task failed: ",
                                            {.leave = ctx.hangup()});
}

// warm_slot, cool_slot and remove_slot read one slot id and acknowledge it.
template <Status (*Op)(shell::App&, std::uint32_t), bool Loading>
asio::awaitable<ToolResult> slot_op(const Ctx& ctx, const json::Value& args) {
  auto slot_id = required_u32(args, "slot_id");
  if (!slot_id) co_return fail(std::move(slot_id).error());
  auto app = app_of(ctx);
  if (!app) co_return fail(std::move(app).error());
  if (auto open = co_await commands::residency_restored(**app, ctx.hangup()); !open) co_return fail(std::move(open).error());
  auto job = [app = std::move(*app), id = *slot_id]() -> ToolResult {
    TQ_CHECK(Op(*app, id));
    json::Ordered out = ack(id);
    // The slot loads in the background; callers poll `residency` for "running".
    if (Loading) out["state"] = "loading";
    return out;
  };
  if constexpr (Loading) {
    // A warm asks the tool for the model runtime's status: as over HTTP, it waits for its place
    // among those calls without a thread, and a refusal for want of one reads "busy".
    auto done = co_await bin::tool_call(bin::ToolKind::model_runtime, kWarmLane, std::move(job));
    if (!done) {
      co_return fail(done.error().busy ? std::move(done.error().message) : "task failed: " + done.error().message);
    }
    co_return std::move(*done);
  } else {
    co_return co_await admission::lane_result(commands::slot_changes(), kChangeDeadline, std::move(job),
                                              "task failed: ", {.leave = ctx.hangup()});
  }
}

Result<std::shared_ptr<agent_ops::Downloads>> downloads(const Ctx& ctx) {
  auto d = ctx.app ? ctx.app->try_state<agent_ops::Downloads>() : nullptr;
  if (!d) return fail("internal error: state Downloads is not registered");
  return d;
}

ToolResult start_model_download(const Ctx& ctx, const json::Value& args) {
  auto model_id = TQ_TRY(required_str(args, "model_id"));
  auto app = TQ_TRY(app_of(ctx));
  auto id = TQ_TRY(agent_ops::start_model_download(app, model_id));
  json::Ordered out = json::Ordered::object();
  out["download_id"] = id;
  out["model_id"] = model_id;
  out["ok"] = true;
  return out;
}

ToolResult model_download_status(const Ctx& ctx, const json::Value& args) {
  auto download_id = TQ_TRY(required_str(args, "download_id"));
  auto registry = TQ_TRY(downloads(ctx));
  auto progress = registry->get(download_id);
  if (!progress) return fail(fmt::format("unknown download id: {}", download_id));
  return agent_ops::to_ordered(*progress);
}

ToolResult list_model_downloads(const Ctx& ctx, const json::Value&) {
  auto registry = TQ_TRY(downloads(ctx));
  json::Ordered list = json::Ordered::array();
  for (const auto& progress : registry->list()) list.push_back(agent_ops::to_ordered(progress));
  json::Ordered out = json::Ordered::object();
  out["downloads"] = std::move(list);
  return out;
}

ToolResult cancel_model_download(const Ctx& ctx, const json::Value& args) {
  auto download_id = TQ_TRY(required_str(args, "download_id"));
  auto registry = TQ_TRY(downloads(ctx));
  return agent_ops::to_ordered(TQ_TRY(registry->cancel(download_id)));
}

}  // namespace

void register_server_tools(ToolRegistry& registry) {
  registry.written_tool("status", status, status_at_hand);
  registry.tool("list_models", list_models);
  registry.tool("list_snapshot_models", list_snapshot_models);
  registry.tool("knowledge_dossiers", knowledge_dossiers);
  registry.tool("local_benchmarks", local_benchmarks);
  registry.tool("aa_models", aa_models);
  registry.tool("residency", residency);
  registry.tool("add_slot", add_slot);
  registry.tool("assign_slot", assign_slot);
  registry.tool("warm_slot", slot_op<commands::warm_slot, true>);
  registry.tool("cool_slot", slot_op<commands::cool_slot, false>);
  registry.tool("remove_slot", slot_op<commands::remove_slot, false>);
  registry.tool("start_model_download", start_model_download);
  registry.tool("model_download_status", model_download_status);
  registry.tool("list_model_downloads", list_model_downloads);
  registry.tool("cancel_model_download", cancel_model_download);
}

}  // namespace tq::server
