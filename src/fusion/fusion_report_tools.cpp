// MCP tools for the Fusion listings, summaries and export packets: the operations of the
// window's commands, answered with sorted keys, the exports confined to the exports root.
#include <algorithm>
#include <limits>
#include <memory>

#include "fusion/automationbench_handoff.h"
#include "fusion/fusion_comparison.h"
#include "fusion/fusion_results.h"
#include "fusion/fusion_run_summary.h"
#include "platform/shell.h"
#include "server/mcp.h"
#include "server/routes.h"
#include "store/db.h"

namespace tq::server {

namespace asio = boost::asio;

namespace {

// A context without an app and an app without a registered Db give the same error, so callers need
// no null check on a successful result.
Result<std::shared_ptr<Db>> store(const Ctx& ctx) {
  auto db = ctx.app ? ctx.app->try_state<Db>() : nullptr;
  if (!db) return fail("internal error: state Db is not registered");
  return db;
}

// Any non-negative JSON integer; one past u32 reads as u32's largest, which the store caps anyway.
std::optional<std::uint32_t> limit_arg(const json::Value& args) {
  auto limit = optional_u64(args, "limit");
  if (!limit) return std::nullopt;
  // The minimum is taken before the cast. 4294967296 becomes 4294967295 this way, whereas casting
  // first would wrap it to 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*limit, std::numeric_limits<std::uint32_t>::max()));
}

// Store and file work runs on the blocking pool; the record answers with sorted keys.
template <class Operation>
asio::awaitable<ToolResult> with_store(const Ctx& ctx, Operation operation) {
  auto db = store(ctx);
  if (!db) co_return fail(std::move(db).error());
  // The job holds its own share of the Db, so the store outlives the work. The return type is
  // spelled out because the body leaves in two ways, through a failure passed on by TQ_TRY and
  // through the ordered JSON, and both must become a ToolResult.
  auto job = [db = std::move(*db), operation = std::move(operation)]() -> ToolResult {
    auto answer = TQ_TRY(operation(*db));
    return json::Ordered(json::to_value(answer));
  };
  co_return co_await call_blocking(std::move(job));
}

}  // namespace

TQ_MCP_TOOLS(fusion_reports) {
  registry.tool("fusion_benchmark_results", [](const Ctx& ctx, const json::Value& args) {
    // The limit is read from the arguments while the operation is being built, so the job carries
    // a plain number and no reference to the JSON.
    return with_store(ctx, [limit = limit_arg(args)](Db& db) { return commands::fusion_benchmark_results(db, limit); });
  });
  registry.tool("fusion_benchmark_summary", [](const Ctx& ctx, const json::Value& args) {
    return with_store(ctx, [limit = limit_arg(args)](Db& db) { return commands::fusion_benchmark_summary(db, limit); });
  });
  registry.tool("fusion_benchmark_run_summary", [](const Ctx& ctx, const json::Value& args) {
    return with_store(ctx,
                      [limit = limit_arg(args)](Db& db) { return commands::fusion_benchmark_run_summary(db, limit); });
  });
  registry.tool("export_fusion_benchmark_comparison",
                [](const Ctx& ctx, const json::Value& args) -> asio::awaitable<ToolResult> {
                  // Arguments that do not fit the record end the call here with an error, before
                  // the Db is looked up or a job is queued.
                  auto request = request_record<fusion::ExportFusionBenchmarkComparisonRequest>(
                      args, "invalid Fusion comparison export request");
                  if (!request) co_return fail(std::move(request).error());
                  // The request is moved into the operation because the job runs on another thread
                  // and needs its own copy. The true confines the export, as on the HTTP route.
                  auto operation = [req = std::move(*request)](Db& db) {
                    return commands::export_fusion_benchmark_comparison_impl(db, req, true);
                  };
                  co_return co_await with_store(ctx, std::move(operation));
                });
  // Follows the same steps as the comparison export; the one difference is that the operation
  // reaches the store through a callback port.
  registry.tool("export_automationbench_handoff",
                [](const Ctx& ctx, const json::Value& args) -> asio::awaitable<ToolResult> {
                  auto request = request_record<fusion::ExportAutomationBenchHandoffRequest>(
                      args, "invalid AutomationBench handoff request");
                  if (!request) co_return fail(std::move(request).error());
                  auto operation = [req = std::move(*request)](Db& db) {
                    // The port points at the Db that the surrounding job owns, so it must not be
                    // kept beyond this call.
                    return commands::export_automationbench_handoff_impl(req, true, fusion::callback_port(&db));
                  };
                  co_return co_await with_store(ctx, std::move(operation));
                });
}

}  // namespace tq::server
