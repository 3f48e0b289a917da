#pragma once

// What every route handler of the desktop and agent APIs shares: the registry the families add
// their handlers to, the repeated bearer check, the one shared query record, the lookup of the
// shared state and the JSON answer forms. Extractors, `blocking` and the answer primitives are
// those of core/http/http_server.h.
//
//   TQ_ROUTES(downloads) {
//     routes.add("downloads_list", [](const server::Ctx& ctx, http_server::Request& request)
//                                      -> boost::asio::awaitable<http_server::Response> { ... });
//   }
//
// A handler added here runs only after `auth` has passed once more, so its body starts with its
// inputs. Names are matched against the route table of routes.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/http/http_server.h"
#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"
#include "server/routes.h"

namespace tq::server {

// The query record of the list routes: `limit` passed on unchanged, absent stays absent.
struct LimitQ {
  std::optional<std::uint32_t> limit;
};
http_server::Extracted<LimitQ> limit_query(const http_server::Request& request);

class RouteRegistry {
 public:
  // Wraps `handler` in the repeated bearer check; a second handler of the same name replaces
  // nothing and is reported.
  void add(std::string_view name, RouteHandler handler);
  const Handlers& handlers() const { return handlers_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  Handlers handlers_;
  std::vector<std::string> errors_;
};

// The process-wide registry, filled by the registrars during static initialisation and read
// once the router is built; never destroyed.
RouteRegistry& route_registry();
bool add_route_registrar(const char* group, void (*registrar)(RouteRegistry&));

// A shared object registered at start-up. The server starts after all of them exist, so a
// missing one is a wiring fault, reported as an internal error.
template <class T>
Result<std::shared_ptr<T>> app_state(const Ctx& ctx, std::string_view name) {
  auto object = ctx.app ? ctx.app->template try_state<T>() : nullptr;
  if (!object) return fail(fmt::format("internal error: state {} is not registered", name));
  return object;
}

// A JSON document answer: every object's keys in ascending byte order at every depth.
http_server::Response document(const json::Value& value);
// A record that keeps its declared order elsewhere, re-sorted for an HTTP answer.
json::Value sorted(const json::Ordered& value);
// A record (or list of records) declared with TQ_JSON_RECORD, as a document.
template <class T>
http_server::Response record_document(const T& record) {
  return document(json::to_value(record));
}

}  // namespace tq::server

#define TQ_ROUTES(group)                                                                   \
  static void tq_register_routes_##group(::tq::server::RouteRegistry& routes);             \
  [[maybe_unused]] static const bool tq_routes_registered_##group =                        \
      ::tq::server::add_route_registrar(#group, &tq_register_routes_##group);              \
  static void tq_register_routes_##group([[maybe_unused]] ::tq::server::RouteRegistry& routes)
