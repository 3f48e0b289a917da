// The Fusion listing, summary and export routes: thin handlers around the same operations as
// the window's commands, answering sorted JSON, the exports confined to the exports root.
#include "fusion/automationbench_handoff.h"
#include "fusion/fusion_comparison.h"
#include "fusion/fusion_results.h"
#include "fusion/fusion_run_summary.h"
#include "server/api_frame.h"
#include "store/db.h"

namespace tq::server {

namespace asio = boost::asio;
namespace hs = tq::http_server;

namespace {

// Store and file work leaves the I/O worker; any failure answers 502 with its text. (Operations
// are named before a co_await: g++ 12 destroys a capturing lambda temporary there twice.)
template <class Operation>
asio::awaitable<hs::Response> with_store(const Ctx& ctx, Operation operation) {
  // A missing Db answers 500 here, before any work is queued, which keeps it apart from the 502 of
  // an operation that failed.
  auto db = app_state<Db>(ctx, "Db");
  if (!db) co_return hs::text(500, std::move(db).error());
  // The job owns both the Db handle and the operation, so neither depends on this coroutine's
  // locals while it runs elsewhere. The operation is called as const, so its captures can be read
  // but not moved from.
  auto job = [db = std::move(*db), operation = std::move(operation)] { return operation(*db); };
  auto answer = co_await hs::blocking(502, std::move(job));
  // On failure the error is already a finished response and goes out as it is.
  if (!answer) co_return std::move(answer).error();
  co_return record_document(*answer);
}

// Shared by the three listing routes: it reads the limit from the query, binds it to the given
// read and hands the result to with_store. A query that cannot be read is answered at once,
// without touching the store.
template <class Read>
asio::awaitable<hs::Response> limited(const Ctx& ctx, hs::Request& request, Read read) {
  auto query = limit_query(request);
  if (!query) co_return std::move(query).error();
  // The limit is copied into the operation, so the job does not refer back to the parsed query.
  auto operation = [limit = query->limit, read](Db& db) { return read(db, limit); };
  co_return co_await with_store(ctx, std::move(operation));
}

asio::awaitable<hs::Response> fusion_benchmark_results(const Ctx& ctx, hs::Request& request) {
  co_return co_await limited(ctx, request,
                             [](Db& db, auto limit) { return commands::fusion_benchmark_results(db, limit); });
}

asio::awaitable<hs::Response> fusion_benchmark_summary(const Ctx& ctx, hs::Request& request) {
  co_return co_await limited(ctx, request,
                             [](Db& db, auto limit) { return commands::fusion_benchmark_summary(db, limit); });
}

asio::awaitable<hs::Response> fusion_benchmark_run_summary(const Ctx& ctx, hs::Request& request) {
  co_return co_await limited(ctx, request,
                             [](Db& db, auto limit) { return commands::fusion_benchmark_run_summary(db, limit); });
}

asio::awaitable<hs::Response> export_fusion_benchmark_comparison(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<fusion::ExportFusionBenchmarkComparisonRequest>(request);
  if (!body) co_return std::move(body).error();
  // The parsed body moves into the operation and lives as long as the job. The true confines the
  // written files to the exports root; the window's command passes false.
  auto operation = [req = std::move(*body)](Db& db) {
    return commands::export_fusion_benchmark_comparison_impl(db, req, true);
  };
  co_return co_await with_store(ctx, std::move(operation));
}

asio::awaitable<hs::Response> export_automationbench_handoff(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<fusion::ExportAutomationBenchHandoffRequest>(request);
  if (!body) co_return std::move(body).error();
  // The port is built inside the operation, from the Db that with_store keeps alive for the job,
  // and not earlier in the handler.
  auto operation = [req = std::move(*body)](Db& db) {
    return commands::export_automationbench_handoff_impl(req, true, fusion::callback_port(&db));
  };
  co_return co_await with_store(ctx, std::move(operation));
}

}  // namespace

// The names are the same as those of the window commands and the MCP tools, so a rename has to be
// made in all three places to keep them alike.
TQ_ROUTES(fusion_reports) {
  routes.add("fusion_benchmark_results", fusion_benchmark_results);
  routes.add("fusion_benchmark_summary", fusion_benchmark_summary);
  routes.add("fusion_benchmark_run_summary", fusion_benchmark_run_summary);
  routes.add("export_fusion_benchmark_comparison", export_fusion_benchmark_comparison);
  routes.add("export_automationbench_handoff", export_automationbench_handoff);
}

}  // namespace tq::server
