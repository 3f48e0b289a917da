// MCP tools of the catalogue, the runs, the recorder and the benchmark-run slot. Replies are
// the records' sorted value forms; runs wait on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include "chat/benchmark_slot.h"
#include "fusion/fusion_catalog.h"
#include "fusion/fusion_matrix.h"
#include "fusion/fusion_recorder.h"
#include "fusion/fusion_run.h"
#include "server/mcp.h"
#include "server/routes.h"
#include "store/db.h"

namespace tq::server {

namespace asio = boost::asio;

namespace {

// Turns a record into a JSON value first and then into the reply's ordered form; the catalogue and
// both run tools answer through it.
template <class T>
json::Ordered sorted_record(const T& record) {
  return generic(json::to_value(record));
}

// Yields null both without an application handle and when BenchRuns is not registered, so callers
// need one test for the two cases.
std::shared_ptr<agent_ops::BenchRuns> bench_runs(const Ctx& ctx) {
  return ctx.app ? ctx.app->try_state<agent_ops::BenchRuns>() : nullptr;
}

ToolResult fusion_benchmark_matrix(const Ctx&, const json::Value&) {
  return sorted_record(commands::fusion_benchmark_matrix());
}

ToolResult record_fusion_benchmark(const Ctx& ctx, const json::Value& args) {
  // Arguments are checked before the store is looked up, so a malformed row is reported as such
  // even when no Db is registered.
  auto row = TQ_TRY(request_record<RecordFusionBenchmarkRequest>(args, "invalid Fusion benchmark result"));
  auto db = ctx.app ? ctx.app->try_state<Db>() : nullptr;
  if (!db) return fail("internal error: state Db is not registered");
  TQ_CHECK(commands::record_fusion_benchmark(*db, std::move(row)));
  return generic(json::Value{{"ok", true}});
}

asio::awaitable<ToolResult> run_fusion_benchmark(const Ctx& ctx, const json::Value& args) {
  auto req = request_record<RunFusionBenchmarkRequest>(args, "invalid Fusion benchmark request");
  // Failures are passed on by hand because a coroutine must leave through co_return; inside the
  // job, an ordinary lambda, TQ_TRY can return them.
  if (!req) co_return fail(std::move(req).error());
  // Owns the app handle and the request, since the job runs on the blocking pool; mutable allows
  // the request to be moved into the command.
  auto job = [app = ctx.app, req = std::move(*req)]() mutable -> ToolResult {
    return sorted_record(TQ_TRY(commands::run_fusion_benchmark(app, std::move(req))));
  };
  co_return co_await call_blocking(std::move(job));
}

asio::awaitable<ToolResult> run_fusion_benchmark_matrix(const Ctx& ctx, const json::Value& args) {
  auto req = request_record<RunFusionBenchmarkMatrixRequest>(args, "invalid Fusion benchmark matrix request");
  if (!req) co_return fail(std::move(req).error());
  auto job = [app = ctx.app, req = std::move(*req)]() mutable -> ToolResult {
    return sorted_record(TQ_TRY(commands::run_fusion_benchmark_matrix(app, std::move(req))));
  };
  co_return co_await call_blocking(std::move(job));
}

ToolResult fusion_benchmark_run_status(const Ctx& ctx, const json::Value&) {
  auto runs = bench_runs(ctx);
  // Without a BenchRuns the status is the same as for an idle slot, a null active.
  auto active = runs ? runs->active() : std::nullopt;
  return generic(json::Value{{"active", active ? json::to_value(*active) : json::Value(nullptr)}});
}

ToolResult cancel_fusion_benchmark_run(const Ctx& ctx, const json::Value&) {
  auto runs = bench_runs(ctx);
  auto cancelled = runs ? runs->cancel() : std::nullopt;
  // An idle slot and a missing BenchRuns both end in this error, whereas the status tool reports
  // them as a normal reply.
  if (!cancelled) return fail("no benchmark run in progress");
  return generic(json::Value{{"cancelled_run_id", *cancelled}, {"ok", true}});
}

}  // namespace

TQ_MCP_TOOLS(fusion_run) {
  registry.tool("fusion_benchmark_matrix", fusion_benchmark_matrix);
  registry.tool("record_fusion_benchmark", record_fusion_benchmark);
  registry.tool("run_fusion_benchmark", run_fusion_benchmark);
  registry.tool("run_fusion_benchmark_matrix", run_fusion_benchmark_matrix);
  registry.tool("fusion_benchmark_run_status", fusion_benchmark_run_status);
  registry.tool("cancel_fusion_benchmark_run", cancel_fusion_benchmark_run);
}

}  // namespace tq::server
