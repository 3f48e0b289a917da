// The run side of the Fusion routes: the catalogue, single and matrix runs, the state and
// cancellation of the benchmark-run slot, and recording one outside row. Runs wait for their
// turns on the blocking pool, so the request's task only awaits them.

#include <boost/asio/awaitable.hpp>

#include "chat/benchmark_slot.h"
#include "fusion/fusion_catalog.h"
#include "fusion/fusion_matrix.h"
#include "fusion/fusion_recorder.h"
#include "fusion/fusion_run.h"
#include "server/api_frame.h"
#include "store/db.h"

namespace tq::server {

namespace asio = boost::asio;
namespace hs = tq::http_server;

namespace {

// run_failure compares a failure's body with this text byte for byte, so a reworded refusal would
// go out as a plain 400.
constexpr std::string_view kSlotTaken = "benchmark run already in progress";

// Only the slot's own refusal, which begins with these bytes, is a conflict.
hs::Response run_failure(hs::Response failure) {
  // Both tests must hold: a 400 whose body starts with the slot text becomes 409 with its body
  // unchanged, while other failures pass through as they came.
  if (failure.status == 400 && failure.body.size() >= kSlotTaken.size() && failure.body.starts_with(kSlotTaken)) {
    failure.status = 409;
  }
  return failure;
}

asio::awaitable<hs::Response> fusion_benchmark_matrix(const Ctx&, hs::Request&) {
  co_return record_document(commands::fusion_benchmark_matrix());
}

asio::awaitable<hs::Response> run_fusion_benchmark(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<RunFusionBenchmarkRequest>(request);
  // An unreadable body is answered here, before a job starts or the slot is touched.
  if (!body) co_return std::move(body).error();
  // The job runs on another thread, so it owns its copy of the app handle and the request; mutable
  // lets it move the request on into the command.
  auto job = [app = ctx.app, req = std::move(*body)]() mutable {
    return commands::run_fusion_benchmark(app, std::move(req));
  };
  // run_failure looks for exactly this 400, so another status here would stop a taken slot from
  // being reported as 409.
  auto run = co_await hs::blocking(400, std::move(job));
  if (!run) co_return run_failure(std::move(run).error());
  co_return record_document(*run);
}

asio::awaitable<hs::Response> run_fusion_benchmark_matrix(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<RunFusionBenchmarkMatrixRequest>(request);
  if (!body) co_return std::move(body).error();
  auto job = [app = ctx.app, req = std::move(*body)]() mutable {
    return commands::run_fusion_benchmark_matrix(app, std::move(req));
  };
  // Same status as for a single run, because a matrix run's failures pass through run_failure too.
  auto run = co_await hs::blocking(400, std::move(job));
  if (!run) co_return run_failure(std::move(run).error());
  co_return record_document(*run);
}

asio::awaitable<hs::Response> fusion_run_active(const Ctx& ctx, hs::Request&) {
  // No application handle and no registered BenchRuns read the same as an idle slot: the reply has
  // a null active, not an error.
  auto runs = ctx.app ? ctx.app->try_state<agent_ops::BenchRuns>() : nullptr;
  auto active = runs ? runs->active() : std::nullopt;
  co_return document(json::Value{{"active", active ? json::to_value(*active) : json::Value(nullptr)}});
}

asio::awaitable<hs::Response> fusion_run_cancel(const Ctx& ctx, hs::Request&) {
  auto runs = ctx.app ? ctx.app->try_state<agent_ops::BenchRuns>() : nullptr;
  auto cancelled = runs ? runs->cancel() : std::nullopt;
  // The same 404 covers an idle slot, a missing application handle and unregistered BenchRuns.
  if (!cancelled) co_return hs::text(404, "no benchmark run in progress");
  co_return document(json::Value{{"cancelled_run_id", *cancelled}, {"ok", true}});
}

asio::awaitable<hs::Response> record_fusion_benchmark(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<RecordFusionBenchmarkRequest>(request);
  if (!body) co_return std::move(body).error();
  // Looked up before the job is built, so a missing store is a 500, while a row the recorder
  // refuses becomes a 400.
  auto db = app_state<Db>(ctx, "Db");
  if (!db) co_return hs::text(500, std::move(db).error());
  auto job = [db = std::move(*db), row = std::move(*body)]() mutable -> Result<json::Value> {
    TQ_CHECK(commands::record_fusion_benchmark(*db, std::move(row)));
    return json::Value{{"ok", true}};
  };
  auto done = co_await hs::blocking(400, std::move(job));
  if (!done) co_return std::move(done).error();
  co_return document(*done);
}

}  // namespace

TQ_ROUTES(fusion_run) {
  routes.add("fusion_benchmark_matrix", fusion_benchmark_matrix);
  routes.add("run_fusion_benchmark", run_fusion_benchmark);
  routes.add("run_fusion_benchmark_matrix", run_fusion_benchmark_matrix);
  routes.add("fusion_run_active", fusion_run_active);
  routes.add("fusion_run_cancel", fusion_run_cancel);
  routes.add("record_fusion_benchmark", record_fusion_benchmark);
}

}  // namespace tq::server
