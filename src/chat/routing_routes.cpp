// The routing telemetry routes: the same recommendation, decisions, chat-run records, per-route
// metrics and sidekick summaries the window shows, each a thin handler around one operation.

#include "chat/routing_recommendation.h"
#include "chat/routing_telemetry.h"
#include "server/api_frame.h"
#include "store/db.h"

namespace tq::server {

namespace asio = boost::asio;
namespace hs = tq::http_server;

namespace {

// A store read with the request's `limit`: a read failure answers 502 with the store's text.
template <class Read>
asio::awaitable<hs::Response> limited_read(const Ctx& ctx, hs::Request& request, Read read) {
  auto query = limit_query(request);
  if (!query) co_return std::move(query).error();
  auto db = app_state<Db>(ctx, "Db");
  if (!db) co_return hs::text(500, std::move(db).error());
  // Store work leaves the I/O worker.
  auto job = [db = std::move(*db), limit = query->limit, read] { return read(*db, limit); };
  auto rows = co_await hs::blocking(502, std::move(job));
  if (!rows) co_return std::move(rows).error();
  co_return record_document(*rows);
}

asio::awaitable<hs::Response> chat_runs(const Ctx& ctx, hs::Request& request) {
  co_return co_await limited_read(ctx, request, [](Db& db, auto limit) { return commands::chat_runs(db, limit); });
}

asio::awaitable<hs::Response> chat_route_metrics(const Ctx& ctx, hs::Request& request) {
  co_return co_await limited_read(ctx, request,
                                  [](Db& db, auto limit) { return commands::chat_route_metrics(db, limit); });
}

asio::awaitable<hs::Response> sidekick_metrics(const Ctx& ctx, hs::Request& request) {
  co_return co_await limited_read(ctx, request,
                                  [](Db& db, auto limit) { return commands::sidekick_metrics(db, limit); });
}

asio::awaitable<hs::Response> sidekick_session_summaries(const Ctx& ctx, hs::Request& request) {
  co_return co_await limited_read(
      ctx, request, [](Db& db, auto limit) { return commands::sidekick_session_summaries(db, limit); });
}

asio::awaitable<hs::Response> fusion_route_decisions(const Ctx& ctx, hs::Request& request) {
  co_return co_await limited_read(ctx, request,
                                  [](Db& db, auto limit) { return commands::fusion_route_decisions(db, limit); });
}

// Records one decision per call, like the window's command; store failures are absorbed there.
asio::awaitable<hs::Response> fusion_route_recommendation(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<FusionRouteRecommendationRequest>(request);
  if (!body) co_return std::move(body).error();
  auto job = [app = ctx.app, req = std::move(*body)]() -> Result<FusionRouteRecommendation> {
    return commands::fusion_route_recommendation_with_persist(app, req, true);
  };
  auto recommendation = co_await hs::blocking(500, std::move(job));
  if (!recommendation) co_return std::move(recommendation).error();
  co_return record_document(*recommendation);
}

}  // namespace

TQ_ROUTES(routing) {
  routes.add("chat_runs", chat_runs);
  routes.add("chat_route_metrics", chat_route_metrics);
  routes.add("sidekick_metrics", sidekick_metrics);
  routes.add("sidekick_session_summaries", sidekick_session_summaries);
  routes.add("fusion_route_decisions", fusion_route_decisions);
  routes.add("fusion_route_recommendation", fusion_route_recommendation);
}

}  // namespace tq::server
