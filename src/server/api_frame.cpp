#include "server/api_frame.h"

#include "core/registrars.h"

namespace tq::server {

namespace hs = tq::http_server;

hs::Extracted<LimitQ> limit_query(const hs::Request& request) {
  auto query = hs::Query::parse(request);
  if (!query) return std::unexpected(std::move(query).error());
  auto limit = query->u32("limit");
  if (!limit) return std::unexpected(std::move(limit).error());
  return LimitQ{*limit};
}

void RouteRegistry::add(std::string_view name, RouteHandler handler) {
  if (handlers_.contains(name)) {
    errors_.push_back(fmt::format("route handler {} is registered twice", name));
    return;
  }
  // The middleware has checked the token already; the handler checks it again so that a
  // handler mounted without the middleware (or reached some other way) still refuses.
  handlers_.emplace(std::string(name),
                    [fn = std::move(handler)](const Ctx& ctx, hs::Request& request) -> boost::asio::awaitable<hs::Response> {
                      if (auto ok = auth(ctx, request); !ok) co_return std::move(ok).error();
                      co_return co_await fn(ctx, request);
                    });
}

namespace {
registrars::Deferred<RouteRegistry>& deferred_routes() {
  // Never destroyed: the router copies the handlers, but a late registrar must still find it.
  static auto* table = new registrars::Deferred<RouteRegistry>([] { return new RouteRegistry(); }, "routes");
  return *table;
}
}  // namespace

RouteRegistry& route_registry() { return deferred_routes().get(); }

bool add_route_registrar(const char* group, void (*registrar)(RouteRegistry&)) {
  deferred_routes().add(group, registrar);
  return true;
}

hs::Response document(const json::Value& value) { return hs::json(value); }

json::Value sorted(const json::Ordered& value) {
  // The writer and the reader agree on every number form, so the round trip keeps the values.
  auto tree = json::parse(json::write(value));
  return tree ? std::move(*tree) : json::Value(nullptr);
}

}  // namespace tq::server
