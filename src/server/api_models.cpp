// The read-only model routes: downloaded models, the snapshot catalogue, the built-in dossiers,
// the local benchmark rows and the profile that joins them with the market data. Each calls
// the operation the window's command calls.

#include <vector>

#include "models/aa.h"
#include "models/knowledge.h"
#include "models/models.h"
#include "models/status.h"
#include "server/api_frame.h"
#include "store/db.h"

namespace tq::server {

namespace asio = boost::asio;
namespace hs = tq::http_server;

namespace {

// Every row of the local benchmarks table, newest first. Store work: on the blocking pool.
asio::awaitable<hs::Extracted<std::vector<db::BenchRow>>> local_benchmarks(const Ctx& ctx, unsigned error_status) {
  auto db = app_state<Db>(ctx, "Db");
  if (!db) co_return std::unexpected(hs::text(500, std::move(db).error()));
  auto job = [db = std::move(*db)] { return commands::local_benchmarks(*db); };
  co_return co_await hs::blocking(error_status, std::move(job));
}

asio::awaitable<hs::Response> models_route(const Ctx&, hs::Request&) {
  // A directory scan, short enough to stay on the worker.
  co_return record_document(models::list());
}

asio::awaitable<hs::Response> snapshots(const Ctx&, hs::Request&) {
  // Starts the catalogue refresh in the background and answers the index as it stands.
  co_return record_document(commands::list_snapshot_models());
}

asio::awaitable<hs::Response> dossiers(const Ctx&, hs::Request&) {
  co_return record_document(commands::knowledge_dossiers());
}

// Every row grows the answer: each is written into the document as it is read, with no list
// or tree in between.
asio::awaitable<hs::Response> benchmarks(const Ctx& ctx, hs::Request&) {
  auto db = app_state<Db>(ctx, "Db");
  if (!db) co_return hs::text(500, std::move(db).error());
  auto job = [db = std::move(*db)]() -> Result<std::string> {
    json::Writer w;
    w.begin_array();
    TQ_CHECK(db->each_benchmark([&w](const db::BenchRow& row) { json::Codec<db::BenchRow>::write_value(w, row); }));
    w.end_array();
    return w.take();
  };
  auto text = co_await hs::blocking(502, std::move(job));
  if (!text) co_return std::move(text).error();
  co_return hs::json_string(std::move(*text));
}

asio::awaitable<hs::Response> profile(const Ctx& ctx, hs::Request& request) {
  auto id = hs::path_param(request, "id");
  if (!id) co_return std::move(id).error();
  json::Value reply = json::Value::object();
  reply["id"] = *id;
  reply["dossiers"] = json::to_value(commands::knowledge_dossiers());
  // Either list may be missing; the profile still answers with what it has.
  auto rows = co_await local_benchmarks(ctx, 502);
  reply["benchmarks"] = rows ? json::to_value(*rows) : json::Value::array();
  reply["artificial_analysis"] = json::Value::array();
  if (auto db = app_state<Db>(ctx, "Db")) {
    // The cache file and the market-data request both block: they wait in their own lane.
    auto list = co_await commands::aa_models_in_lane(std::move(*db), request.hangup());
    if (list) reply["artificial_analysis"] = json::to_value(*list);
  }
  co_return document(reply);
}

}  // namespace

TQ_ROUTES(models) {
  routes.add("models", models_route);
  routes.add("snapshots", snapshots);
  routes.add("dossiers", dossiers);
  routes.add("benchmarks", benchmarks);
  routes.add("profile", profile);
}

}  // namespace tq::server
