// What the organisation clients say they accept: "application/json" where a module asks for it,
// and otherwise no Accept header at all (not the HTTP library's "*/*").
#include <gtest/gtest.h>

#include "account/api_keys.h"
#include "account/org_fixture.h"
#include "account/projects.h"
#include "core/http/http_client.h"
#include "support/fake_service.h"

namespace tq {
namespace {

const char* kSeed = R"({"org": "org-1", "api_key": "tq-test-key",
  "projects": [{"id": "p1", "slug": "alpha", "name": "Alpha"}],
  "api_keys": [{"id": "key_a", "name": "ci"}]})";

TEST(OrgAccept, OnlyTheModulesThatAskSendAnAcceptHeader) {
  auto started = testing::FakeService::start("org_gateway.mjs", {.args = {"--seed-json", kSeed}});
  ASSERT_TRUE(started) << started.error();
  testing::OrgHome home;
  home.sign_in(started->base_url());
  auto last_headers = [&] {
    auto reply = http_client::Client().send(http_client::Request::get(started->base_url() + "/__requests"));
    EXPECT_TRUE(reply) << reply.error();
    const json::Value all = *reply->json();
    return all.empty() ? json::Value() : all.back()["headers"];
  };

  ASSERT_TRUE(admin_api::api_keys_create(std::string("ci-2")));
  const json::Value plain = last_headers();
  EXPECT_FALSE(plain.contains("accept")) << plain;

  ASSERT_TRUE(scope::projects_list());
  EXPECT_EQ(last_headers().value("accept", ""), "application/json");
}

}  // namespace
}  // namespace tq
