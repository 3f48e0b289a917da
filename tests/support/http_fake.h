// Shortcuts for tests that script tests/fakes/http_service.mjs (see its header for the route
// fields): start it with routes, read back what it received, replace its routes.
//
//   auto fake = tq::testing::start_http_fake({{{"path", "/v1/models"}, {"json", models}}});
//   ASSERT_TRUE(fake) << fake.error();
//   ... code under test calls fake->base_url() ...
//   auto got = tq::testing::fake_requests(*fake);   // [{method, path, query, headers, body}]
#pragma once

#include <string>

#include "core/http/http_client.h"
#include "core/json/json.h"
#include "support/fake_service.h"

namespace tq::testing {

// `routes`: an array of routes, or {"routes": [...]}.
inline Result<FakeService> start_http_fake(const json::Value& routes, FakeServiceOptions options = {}) {
  options.args.insert(options.args.begin(), {"--routes-json", json::write(routes)});
  return FakeService::start("http_service.mjs", std::move(options));
}

// Every request the fake has answered so far, oldest first (its control paths excluded).
inline Result<json::Value> fake_requests(const FakeService& fake) {
  auto reply = TQ_TRY(http_client::Client().send(http_client::Request::get(fake.base_url() + "/__requests")));
  return reply.json();
}

inline Status clear_fake_requests(const FakeService& fake) {
  TQ_TRY(http_client::Client().send(http_client::Request::del(fake.base_url() + "/__requests")));
  return {};
}

inline Status set_fake_routes(const FakeService& fake, const json::Value& routes) {
  auto request = http_client::Request::get(fake.base_url() + "/__routes").with_method("PUT").json_body(routes);
  auto reply = TQ_TRY(http_client::Client().send(request));
  if (reply.status != 204) return fail("fake refused the routes: " + http_client::status_text(reply.status));
  return {};
}

}  // namespace tq::testing
