// Captures: the request URLs, the identity (session, refresh, API key) and the gateway's error
// answers, against the gateway and sign-in stand-ins.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "account/captures.h"
#include "account/org_client.h"
#include "account_fixture.h"
#include "core/http/http_client.h"
#include "core/http/url.h"
#include "models/creds.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::jwt;
using testing::write_file;

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(CapturesUrls, SegmentsAreEncodedAndTheFamilyFollowsTheWorkload) {
  using O = std::optional<std::string>;
  struct Case {
    std::string got, want;
  } cases[] = {
      {captures::list_url("https://g", "o", "p", std::nullopt, std::nullopt, captures::clamp_limit(std::nullopt)),
       "https://g/admin/v1/orgs/o/projects/p/captures?limit=25"},
      {captures::list_url("https://g", "o", "p", O(""), std::nullopt, captures::clamp_limit(0)),
       "https://g/customer/v1/orgs/o/projects/p/workloads//captures?limit=1"},
      {captures::list_url("https://g//", "o/1", "p q", O("w"), O("a/b=c"), captures::clamp_limit(500)),
       "https://g/customer/v1/orgs/o%2F1/projects/p%20q/workloads/w/captures?limit=100&cursor=a%2Fb%3Dc"},
      {captures::detail_url("https://g/", "o", "p", std::nullopt, "req 1?"),
       "https://g/customer/v1/orgs/o/projects/p/captures/req%201%3F"},
      {captures::detail_url("https://g", "o", "p", O("w 2"), "r"),
       "https://g/customer/v1/orgs/o/projects/p/workloads/w%202/captures/r"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(captures::clamp_limit(100), 100u);
  EXPECT_EQ(captures::clamp_limit(7), 7u);
}

class Captures : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    env_.set("TARNQUIVER_WORKOS_CLIENT_ID", "client_TEST");
    auto gw = FakeService::start("http_service.mjs",
                                 {.args = {"--routes-json", R"({"routes":[{"path_prefix":"/","echo":true}]})"}});
    ASSERT_TRUE(gw) << gw.error();
    gateway_ = std::make_unique<FakeService>(std::move(*gw));
  }

  // A signed-in session whose access token expires `in` seconds from now; the expiry written
  // goes to `expires_at`.
  void seed_session(std::int64_t in, bool with_org = true, std::int64_t* expires_at = nullptr) {
    const std::int64_t exp = now_s() + in;
    if (expires_at) *expires_at = exp;
    std::string claims = fmt::format(R"({{"sub":"u","exp":{}{}}})", exp, with_org ? R"(,"org_id":"org_s")" : "");
    seeded_access_ = jwt(claims);
    auto m = auth::store_tokens({seeded_access_, "rt_seed", std::nullopt, std::nullopt});
    ASSERT_TRUE(m) << m.error();
  }
  void with_api_key() {
    env_.set("TARNQUIVER_API_KEY", "api-key-1").set("TARNQUIVER_GATEWAY_URL", gateway_->base_url());
    write_file(tarnquiver_dir() / "credentials.json", R"({"orgs":{"org_key":{}}})");
  }
  std::string endpoint(const FakeService& s) const { return s.base_url() + "/authenticate"; }
  int refreshes(const FakeService& s) const {
    http_client::Client c;
    auto r = c.send(http_client::Request::get(s.base_url() + "/__stats"));
    return r ? json::Value::parse(r->body)["refresh_token"].get<int>() : -1;
  }

  std::unique_ptr<FakeService> gateway_;
  std::string seeded_access_;
};

TEST_F(Captures, ListCarriesTheFreshSessionTokenAndOrganisation) {
  struct Case {
    std::int64_t expires_in;
    bool refreshed;
  } cases[] = {{20, true}, {31, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    // A token one second outside the 30-second window comes inside it when the clock's second
    // turns during the call: such a try proves nothing and is made again, from the start of a
    // second.
    std::optional<Result<json::Value>> answer;
    std::optional<FakeService> service;
    for (int attempt = 0; attempt < 10 && !answer; ++attempt) {
      for (const auto second = now_s(); now_s() == second;) std::this_thread::sleep_for(5ms);
      auto started = signin({"--refresh-token", "rt_seed"});
      ASSERT_TRUE(started) << started.error();
      service.emplace(std::move(*started));
      with_api_key();
      std::int64_t expires_at = 0;
      seed_session(c.expires_in, true, &expires_at);
      auto got = captures::list("proj", std::nullopt, std::nullopt, 0, endpoint(*service));
      if (c.refreshed || now_s() + 30 < expires_at) answer.emplace(std::move(got));
    }
    ASSERT_TRUE(answer) << "every try met the turn of a second";
    auto& r = *answer;
    ASSERT_TRUE(r) << r.error();
    // A refreshed session takes the organisation of its new token.
    EXPECT_EQ((*r)["path"], c.refreshed ? "/admin/v1/orgs/org_01/projects/proj/captures"
                                        : "/admin/v1/orgs/org_s/projects/proj/captures");
    EXPECT_EQ((*r)["query"], (json::Value{{"limit", {"1"}}}));
    EXPECT_EQ(refreshes(*service), c.refreshed ? 1 : 0);
    auto bearer = (*r)["headers"]["authorization"].get<std::string>();
    EXPECT_EQ(bearer == "Bearer " + seeded_access_, !c.refreshed);
    EXPECT_EQ(bearer, "Bearer " + *auth::keychain_get("access"));
    EXPECT_FALSE((*r)["headers"].contains("user-agent"));
    if (c.refreshed) EXPECT_EQ(auth::keychain_get("refresh.bak"), "rt_seed");
  }
}

TEST_F(Captures, ARefusedRefreshFallsBackToTheApiKeyOrFails) {
  auto service = signin({"--refuse-refresh"});
  ASSERT_TRUE(service) << service.error();
  env_.set("TARNQUIVER_GATEWAY_URL", gateway_->base_url());
  seed_session(-10);

  auto r = captures::get("p", "r1", std::nullopt, endpoint(*service));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not signed in (no sign-in session and no API-key credentials). Open Account to sign in.");
  EXPECT_EQ(r.error().find("rt_seed"), std::string::npos);

  with_api_key();
  r = captures::get("p", "r1", std::nullopt, endpoint(*service));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["headers"]["authorization"], "Bearer api-key-1");
  EXPECT_EQ((*r)["path"], "/customer/v1/orgs/org_key/projects/p/captures/r1");
}

TEST_F(Captures, ASessionWithoutOrganisationIsRefused) {
  auto service = signin();
  ASSERT_TRUE(service) << service.error();
  seed_session(3600, false);
  auto r = captures::list("p", std::nullopt, std::nullopt, std::nullopt, endpoint(*service));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No active organization \u2014 sign in again to scope one.");
}

TEST_F(Captures, APlainHttpGatewayMustBeThisMachine) {
  env_.set("TARNQUIVER_API_KEY", "k").set("TARNQUIVER_GATEWAY_URL", "http://gateway.example");
  auto r = captures::resolve_auth("http://127.0.0.1:1/authenticate");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("the gateway address {}; change {}", url::kPlainHttpWords, creds::kGatewaySetting));
}

TEST_F(Captures, CommandsNearExpiryRefreshOnce) {
  auto service = signin({"--refresh-token", "rt_seed", "--refresh-delay-ms", "400"});
  ASSERT_TRUE(service) << service.error();
  with_api_key();
  seed_session(5);
  auto one = std::async(std::launch::async, [&] { return auth::management_auth(endpoint(*service)); });
  auto two = std::async(std::launch::async, [&] { return auth::management_auth(endpoint(*service)); });
  auto a = one.get(), b = two.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(refreshes(*service), 1);
  EXPECT_EQ(a->bearer, b->bearer);
  EXPECT_NE(a->bearer, seeded_access_);
  EXPECT_NE(a->bearer, "api-key-1");
}

TEST_F(Captures, GatewayErrorsBecomeOneLine) {
  struct Case {
    std::string route;
    std::string want;
  } cases[] = {
      {R"({"status":404,"json":{"message":"no such capture"}})", "no such capture (HTTP 404)"},
      {R"({"status":404,"body":""})", "HTTP 404 Not Found (HTTP 404)"},
      {R"({"status":404,"json":{"message":5,"error":{"message":"x"}}})", "HTTP 404 Not Found (HTTP 404)"},
      {R"({"status":400,"json":{"error":{"message":"bad cursor"}}})", "bad cursor (HTTP 400)"},
      {R"({"status":401,"json":{"message":"token secret-bearer is revoked"}})", "token [redacted] is revoked (HTTP 401)"},
      {R"({"status":302,"headers":{"location":"https://elsewhere.example/"}})", "HTTP 302 Found (HTTP 302)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto gw = FakeService::start("http_service.mjs", {.args = {"--routes-json", R"({"routes":[)" + c.route + "]}"}});
    ASSERT_TRUE(gw) << gw.error();
    auto r = captures::get_json(gw->base_url() + "/x", "secret-bearer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  auto ok = FakeService::start("http_service.mjs", {.args = {"--routes-json", R"({"routes":[{"body":""}]})"}});
  ASSERT_TRUE(ok) << ok.error();
  auto empty = captures::get_json(ok->base_url() + "/x", "b");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->is_null());
}

}  // namespace
}  // namespace tq
