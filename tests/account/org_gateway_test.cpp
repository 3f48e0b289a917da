// The organisation commands against a stateful stand-in of the management API, reached as a
// user's credentials file names it; what each command sent is read back from its request log.
#include <chrono>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/admin.h"
#include "account/api_keys.h"
#include "account/billing.h"
#include "account/mgmt.h"
#include "account/org_client.h"
#include "account/org_fixture.h"
#include "account/org_setup.h"
#include "account/projects.h"
#include "account/reporting.h"
#include "account/settings.h"
#include "account/workloads.h"
#include "core/http/http_client.h"
#include "core/http/url.h"
#include "models/creds.h"
#include "support/fake_service.h"
#include "support/key_echoes.h"
#include "support/lan_listener.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

using testing::outcome;

const char* kSeed = R"({
  "org": "org-1", "api_key": "tq-test-key",
  "projects": [
    {"id": "p1", "slug": "alpha", "name": "Alpha"},
    {"id": "p2", "slug": "beta", "name": "Beta"},
    {"id": "p 3", "slug": "gamma", "name": 7},
    {"id": "p4", "slug": "old", "name": "Old", "deleted_at": "2026-01-01T00:00:00Z"},
    {"id": "p5", "slug": "", "name": "Unslugged"}
  ],
  "workloads": {
    "p1": [{"id": "w1", "name": "Chat"}, {"id": "w2"}, {"name": "no id"}],
    "p2": [{"id": "w3", "name": "Batch"}],
    "p 3": [{"id": "w4", "name": "Gamma", "capture_enabled": false}]
  },
  "status": {
    "p1": [{"workload_id": "w1", "status": "healthy"}, {"workload_id": "w2", "status": "Degraded"}],
    "p 3": [{"workload_id": "w4", "status": "degraded"}]
  },
  "usage": {"p1": {"day": [{"day": "2026-01-01", "requests": 3}], "workload": [{"workload_id": "w1", "requests": 3}]}},
  "models": [{"id": "m1", "display_name": "Model One"}, {"id": "m2", "display_name": ""}, {"display_name": "no id"}],
  "api_keys": [{"id": "key_a", "name": "ci"}, {"id": "key_b", "name": "laptop"}],
  "billing": {"balance": {"usd": 12.5}, "summary": {"spend_usd": 3}, "rows": [{"model": "m1", "usd": 3}],
              "points": [{"day": "2026-01-01", "usd": 3}]}
})";

class OrgGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::FakeService::start("org_gateway.mjs", {.args = {"--seed-json", kSeed}});
    ASSERT_TRUE(started) << started.error();
    fake_.emplace(std::move(*started));
    home_.sign_in(base());
  }
  std::string base() const { return fake_->base_url(); }
  json::Value control(const std::string& method, const std::string& path, const json::Value& body = nullptr) {
    auto request = http_client::Request::get(base() + path).with_method(method);
    if (!body.is_null()) request.json_body(body);
    auto reply = http_client::Client().send(request);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply->json() : json::Value();
  }
  void faults(const json::Value& list) { control("PUT", "/__faults", list); }
  json::Value requests() { return control("GET", "/__requests"); }
  void clear() { control("DELETE", "/__requests"); }
  json::Value last_request() {
    json::Value all = requests();
    return all.empty() ? json::Value() : all.back();
  }

  testing::OrgHome home_;
  std::optional<testing::FakeService> fake_;
};

TEST_F(OrgGateway, WorkloadsListLeavesOutAProjectWhoseListFails) {
  EXPECT_EQ(outcome(scope::projects_list()),
            R"([{"project_id":"p1","name":"Alpha"},{"project_id":"p2","name":"Beta"},)"
            R"({"project_id":"p 3","name":"gamma"},{"project_id":"p5","name":"Unslugged"}])");
  faults({{{"path", "/admin/v1/orgs/org-1/projects/p2/workloads"}, {"status", 500}, {"json", {{"error", {{"message", "down"}}}}}}});
  clear();
  EXPECT_EQ(outcome(scope::workloads_list()),
            R"([{"workload_id":"w1","project_id":"p1","name":"Chat","health":"healthy"},)"
            R"({"workload_id":"w2","project_id":"p1","name":"w2","health":"unknown"},)"
            R"({"workload_id":"w4","project_id":"p 3","name":"Gamma","health":"degraded"}])");
  bool encoded = false;
  for (const auto& r : requests()) {
    encoded = encoded || r["path"] == "/admin/v1/orgs/org-1/projects/p%203/workloads";
    EXPECT_EQ(r["headers"].value("accept", ""), "application/json");
    EXPECT_FALSE(r["headers"].contains("user-agent"));
  }
  EXPECT_TRUE(encoded);
}

TEST_F(OrgGateway, WorkloadConfigurationLoadsAndChanges) {
  EXPECT_EQ(outcome(scope::workload_config_load("p1", "w1")),
            R"({"health":"healthy","models":[{"display_name":"Model One","id":"m1"},{"display_name":"","id":"m2"},)"
            R"({"display_name":"no id"}],"workload":{"id":"w1","name":"Chat"}})");
  EXPECT_EQ(outcome(scope::workload_config_load("p1", "W1")), "E:No workload with id W1 in this project.");
  faults({{{"path", "/admin/v1/orgs/org-1/projects/p1/workload-status"}, {"status", 503}}});
  auto degraded = scope::workload_config_load("p1", "w2");
  ASSERT_TRUE(degraded) << degraded.error();
  EXPECT_EQ((*degraded)["health"], "unavailable");
  faults(json::Value::array());

  clear();
  EXPECT_EQ(outcome(scope::workload_routing_apply("p1", "w1", {{"route_traffic_pct", 50}})),
            R"({"id":"w1","name":"Chat","route_traffic_pct":50})");
  EXPECT_EQ(last_request()["path"], "/admin/v1/orgs/org-1/projects/p1/workloads/w1");
  EXPECT_EQ(outcome(scope::workload_capture_set("p1", "w1", true)),
            R"({"capture_enabled":true,"id":"w1","name":"Chat","route_traffic_pct":50})");
  EXPECT_EQ(last_request()["path"], "/customer/v1/orgs/org-1/projects/p1/workloads/w1");
  EXPECT_EQ(last_request()["method"], "PATCH");
}

TEST_F(OrgGateway, SetupInfoSnapshotsTheOrganisation) {
  home_.sign_in(base() + "//", "org-1", "tq-test-key");
  std::string connected = outcome(org_setup::setup_info());
  EXPECT_EQ(connected, R"({"connected":true,"reason":null,"gateway_url":")" + base() +
                           R"(//","org_id":"org-1","api_key_suffix":"-key","keys_count":2,"projects":[)"
                           R"({"id":"p1","slug":"alpha","name":"Alpha"},{"id":"p2","slug":"beta","name":"Beta"},)"
                           R"({"id":"p 3","slug":"gamma","name":""},{"id":"p4","slug":"old","name":"Old"}],)"
                           R"("models":[{"id":"m1","display_name":"Model One"},{"id":"m2","display_name":"m2"}]})");
  const std::string keys = "/admin/v1/orgs/org-1/api_keys", projects = "/admin/v1/orgs/org-1/projects",
                    models = "/admin/v1/orgs/org-1/models";
  const struct {
    json::Value faults;
    std::string want;
  } cases[] = {
      {{{{"path", keys}, {"status", 500}}, {{"path", projects}, {"status", 404}}}, "E:api_keys returned 500 Internal Server Error"},
      {{{{"path", projects}, {"status", 404}}}, "E:projects?limit=100 returned 404 Not Found"},
      {{{{"path", keys}, {"body", "{oops"}}}, "E:api_keys returned invalid JSON: key must be a string at line 1 column 2"},
      {{{{"path", models}, {"status", 500}}}, json::write(json::Value::array())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::write(c.faults));
    faults(c.faults);
    auto got = org_setup::setup_info();
    if (c.want.starts_with("E:")) EXPECT_EQ(outcome(got), c.want);
    else EXPECT_EQ(json::write((*got)["models"]), c.want);
  }

  home_.sign_in_without_org("https://custom.gateway.test");
  clear();
  EXPECT_EQ(outcome(org_setup::setup_info()),
            R"({"connected":false,"reason":"Your credentials don't name a single organization. Run `tarnquiver login` again.",)"
            R"("gateway_url":"https://gateway.tarnquiver.dev","org_id":null,"api_key_suffix":null,"keys_count":0,)"
            R"("projects":[],"models":[]})");
  EXPECT_TRUE(requests().empty());
}

TEST_F(OrgGateway, ApiKeyIsCreatedListedAndRevoked) {
  auto created = admin_api::api_keys_create("  ci-2  ");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["name"], "ci-2");
  EXPECT_TRUE((*created)["secret"].is_string());
  json::Value sent = last_request();
  EXPECT_EQ(sent["body"], json::Value({{"name", "ci-2"}}));
  EXPECT_FALSE(sent["headers"].contains("user-agent"));
  EXPECT_NE(sent["headers"].value("accept", ""), "application/json");

  auto listed = admin_api::api_keys_list();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["keys"].size(), 3u);
  EXPECT_FALSE((*listed)["keys"][2].contains("secret"));

  const std::string id = (*created)["id"].get<std::string>();
  EXPECT_EQ(outcome(admin_api::api_keys_revoke(id)), R"({"id":")" + id + R"(","revoked":true})");
  EXPECT_EQ((*admin_api::api_keys_list())["keys"].size(), 2u);
  std::string unknown = outcome(admin_api::api_keys_revoke("nope/x"));
  EXPECT_TRUE(unknown.starts_with("E:no such key Request id: req_")) << unknown;
  EXPECT_EQ(last_request()["path"], "/admin/v1/orgs/org-1/api_keys/nope%2Fx");

  EXPECT_TRUE(admin_api::api_keys_create("   "));
  EXPECT_EQ(last_request()["body"], json::Value::object());
}

TEST_F(OrgGateway, ProjectIsRenamedAndDeleted) {
  auto renamed = settings::settings_project_rename("alpha", "  Alpha Two  ");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["name"], "Alpha Two");
  json::Value sent = last_request();
  EXPECT_EQ(sent["method"], "PATCH");
  EXPECT_EQ(sent["path"], "/admin/v1/orgs/org-1/projects/alpha");
  EXPECT_EQ(sent["body"], json::Value({{"name", "Alpha Two"}}));
  EXPECT_EQ(sent["headers"]["user-agent"], "Tarnquiver-Desktop/0.3.44");
  EXPECT_EQ(sent["headers"]["accept"], "application/json");

  EXPECT_TRUE(settings::settings_project_delete("beta"));
  EXPECT_EQ(outcome(scope::projects_list()),
            R"([{"project_id":"p1","name":"Alpha Two"},{"project_id":"p 3","name":"gamma"},{"project_id":"p5","name":"Unslugged"}])");

  faults({{{"path", "/admin/v1/orgs/org-1/projects/gamma"}, {"method", "DELETE"}, {"status", 204}, {"empty", true}}});
  EXPECT_EQ(outcome(settings::settings_project_delete("gamma")),
            "E:The management API returned malformed JSON (204 No Content).");

  clear();
  const struct {
    std::string got, want;
  } refused[] = {
      {outcome(settings::settings_project_rename("a/b", "x")), "E:Path segment must not contain path or query delimiters."},
      {outcome(settings::settings_project_rename("..", "  ")), "E:Project name is required."},
      {outcome(settings::settings_project_delete("a b")), "E:Path segment contains invalid characters."},
      {outcome(settings::settings_project_delete("..")), "E:Path segment must not be a traversal segment."},
  };
  for (const auto& c : refused) EXPECT_EQ(c.got, c.want);
  EXPECT_TRUE(requests().empty());
}

TEST_F(OrgGateway, BillingOverviewIsAllOrNothing) {
  EXPECT_EQ(outcome(billing::billing_overview("2026-01-01 00:00", "a&b")),
            R"({"balance":{"usd":12.5},"points":[{"day":"2026-01-01","usd":3}],"rows":[{"model":"m1","usd":3}],)"
            R"("summary":{"spend_usd":3}})");
  for (const auto& r : requests()) {
    SCOPED_TRACE(json::write(r));
    if (r["path"] == "/admin/v1/orgs/org-1/billing/balance") {
      EXPECT_TRUE(r["query"].empty());
    } else {
      EXPECT_EQ(r["query"], json::Value({{"from", "2026-01-01 00:00"}, {"to", "a&b"}}));
    }
  }
  // The first failure ends the call; the slow requests still out are abandoned.
  faults({{{"path", "/admin/v1/orgs/org-1/billing/summary"}, {"status", 500}, {"json", {{"error", {{"message", "summary down"}}}}}},
          {{"path", "/admin/v1/orgs/org-1/billing/trend"}, {"delay_ms", 5000}}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(billing::billing_overview("a", "b")), "E:summary down");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  EXPECT_EQ(outcome(billing::billing_topup_checkout(19.99)), R"("https://checkout.example.test/session/1?amount=19.99")");
  faults({{{"path", "/admin/v1/orgs/org-1/billing/topup/checkout"}, {"json", {{"url", "http://checkout.example.test/x"}}}}});
  EXPECT_EQ(outcome(billing::billing_topup_checkout(25)), "E:Checkout response did not include a URL.");
}

TEST_F(OrgGateway, ManagementCommandsSendTheirRequests) {
  auto created = mgmt::mgmt_workload_create("p 3", "  Nightly  ", true);
  ASSERT_TRUE(created) << created.error();
  json::Value sent = last_request();
  EXPECT_EQ(sent["path"], "/customer/v1/orgs/org-1/projects/p%203/workloads");
  EXPECT_EQ(sent["body"], json::Value({{"capture_enabled", true}, {"name", "Nightly"}}));
  EXPECT_EQ(sent["headers"]["accept"], "application/json");

  EXPECT_TRUE(mgmt::mgmt_workload_update("p1", "w1", std::nullopt, false));
  EXPECT_EQ(last_request()["body"], json::Value({{"capture_enabled", false}}));

  auto usage = mgmt::mgmt_usage_summary("p1", "7d", "day");
  ASSERT_TRUE(usage) << usage.error();
  EXPECT_EQ((*usage)["groups"].size(), 1u);
  EXPECT_EQ(last_request()["query"], json::Value({{"group_by", "day"}, {"window", "7d"}}));
  EXPECT_EQ(outcome(mgmt::mgmt_billing_balance()), R"({"balance":{"usd":12.5}})");

  faults({{{"path", "/admin/v1/orgs/org-1/projects"}, {"status", 403}, {"json", {{"error", "forbidden"}}}, {"request_id", "abc"}}});
  EXPECT_EQ(outcome(mgmt::mgmt_projects_list()), "E:forbidden (request abc)");
  faults({{{"path", "/admin/v1/orgs/org-1/projects"}, {"status", 403}, {"json", {{"error", 7}}}, {"request_id", "caf\xc3\xa9"}}});
  EXPECT_EQ(outcome(mgmt::mgmt_projects_list()), "E:Gateway returned 403 Forbidden");
}

TEST_F(OrgGateway, ReportingAsksForItsWindowAndQuery) {
  EXPECT_EQ(outcome(reporting::reporting_usage_summary("p1", "24h")),
            R"({"data":{"byDay":[{"day":"2026-01-01","requests":3}],"byWorkload":[{"requests":3,"workload_id":"w1"}],)"
            R"("window":"7d"},"ok":true})");
  EXPECT_EQ(last_request()["query"]["window"], "7d");
  EXPECT_EQ(outcome(reporting::reporting_usage_summary("p2", "30d")),
            R"({"data":{"byDay":null,"byWorkload":null,"window":"30d"},"ok":true})");
  clear();
  EXPECT_EQ(outcome(reporting::reporting_workload_status("a/b")),
            R"({"error":"Path segment must not contain path or query delimiters.","ok":false,"request_id":null})");
  EXPECT_TRUE(requests().empty());

  admin::ReportingQuery query{"30d", "", "2026-01-31", "day", "model", std::nullopt, "w1"};
  auto answer = admin::org_reporting(query);
  EXPECT_EQ(answer["ok"], true) << json::write(answer);
  EXPECT_EQ(answer["data"]["reporting"]["query"],
            json::Value({{"window", "30d"}, {"granularity", "day"}, {"group_by", "model"}, {"to", "2026-01-31"}, {"workload_id", "w1"}}));
  for (const auto& r : requests()) {
    if (r["path"] == "/admin/v1/orgs/org-1/reporting/options") EXPECT_TRUE(r["query"].empty());
  }
  faults({{{"path", "/admin/v1/orgs/org-1/reporting"}, {"status", 502}, {"json", {{"message", "busy"}}}, {"request_id", "hdr"}},
          {{"path", "/admin/v1/orgs/org-1/reporting/options"}, {"status", 500}, {"json", {{"message", "options"}}}}});
  EXPECT_EQ(json::write(admin::org_reporting(query)), R"({"error":"busy","ok":false,"request_id":"hdr"})");
}

TEST_F(OrgGateway, GenericReadsAndTheModelCatalogue) {
  EXPECT_EQ(outcome(admin::admin_get("projects?limit=1")), R"({"projects":[{"id":"p1","name":"Alpha","slug":"alpha"}]})");
  EXPECT_EQ(last_request()["headers"]["user-agent"], "Tarnquiver-Desktop/0.3.44");
  std::string long_message(1000, 'x');
  faults({{{"path", "/admin/v1/orgs/org-1/projects"}, {"status", 403},
           {"json", {{"error", {{"message", long_message}}}, {"message", "top"}}}}});
  EXPECT_EQ(outcome(admin::admin_get("projects")), "E:403 Forbidden: " + long_message.substr(0, 300));

  auto models = admin::admin_supported_models();
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ((*models)["models"].size(), 3u);
  clear();
  EXPECT_FALSE(last_request().contains("headers") && last_request()["headers"].contains("accept"));
}

TEST_F(OrgGateway, AKeyNearTheCutNeverShowsAnyPartOfItself) {
  const std::string key = testing::kOrgKey;
  struct Case {
    const char* label;
    std::size_t cut;
    std::function<std::string()> call;
    std::string prefix;
  };
  const Case cases[] = {
      {"admin_get", 300, [] { return outcome(admin::admin_get("projects")); }, "E:403 Forbidden: "},
      {"settings", 500, [] { return outcome(settings::settings_projects_list()); }, "E:"},
  };
  for (const auto& c : cases) {
    // The key ends just before, across, and just after the cut.
    for (std::size_t at = c.cut - key.size() - 1; at <= c.cut + 1; ++at) {
      SCOPED_TRACE(fmt::format("{} with the key at {}", c.label, at));
      const std::string message = std::string(at, 'm') + key + std::string(40, 'z');
      faults({{{"path", "/admin/v1/orgs/org-1/projects"}, {"status", 403}, {"json", {{"message", message}}}}});
      const std::string shown = (std::string(at, 'm') + "[redacted]" + std::string(40, 'z')).substr(0, c.cut);
      EXPECT_EQ(c.call(), c.prefix + shown);
    }
  }
}

TEST_F(OrgGateway, SignedOutAndOrganisationlessCallsSendNothing) {
  admin::ReportingQuery query{"7d", std::nullopt, std::nullopt, "day", "model", std::nullopt, std::nullopt};
  const struct {
    std::function<std::string()> run;
    std::string signed_out, no_org;
  } cases[] = {
      {[] { return outcome(admin::admin_get("projects")); }, "E:not_signed_in: sign in with `tarnquiver login` first",
       "E:org_unknown: credentials do not name a single organization"},
      {[] { return outcome(admin::admin_supported_models()); },
       R"({"signed_in":false,"reason":"Not signed in. Run `tarnquiver login` or sign in from Account.","models":[]})",
       R"({"signed_in":false,"reason":"No unambiguous active org in credentials.json; re-run `tarnquiver login`.","models":[]})"},
      {[query] { return outcome(admin::org_reporting(query)); },
       R"({"error":"Sign in to view organization reporting.","ok":false,"request_id":null})",
       R"({"error":"Your account is not in an organization yet. Contact support to get added.","ok":false,"request_id":null})"},
      {[] { return outcome(reporting::reporting_workload_status("p1")); },
       R"({"error":"Not signed in. Run `tarnquiver login` first.","ok":false,"request_id":null})",
       R"({"error":"No single active org in ~/.tarnquiver/credentials.json; run `tarnquiver login` to refresh it.","ok":false,"request_id":null})"},
      {[] { return outcome(settings::settings_projects_list()); }, "E:Sign in to Tarnquiver to manage settings.",
       "E:Could not determine your organization. Run `tarnquiver login` again."},
      {[] { return outcome(scope::workloads_list()); }, "E:Not signed in. Run `tarnquiver login` first.",
       "E:No active organization could be determined from your credentials. Re-run `tarnquiver login` for the org you want to manage."},
      {[] { return outcome(mgmt::mgmt_billing_balance()); }, "E:Not signed in. Sign in from the Account pane first.",
       "E:No organization is associated with these credentials. Run `tarnquiver login` again."},
      {[] { return outcome(billing::billing_topup_checkout(10)); }, "E:Not signed in — connect your Tarnquiver account first.",
       "E:No organization is associated with these credentials. Re-run `tarnquiver login`."},
      {[] { return outcome(admin_api::api_keys_revoke("k")); }, "E:Not signed in. Run `tarnquiver login` or sign in from Account.",
       "E:No active organization in ~/.tarnquiver/credentials.json — sign in again."},
  };
  clear();
  home_.sign_out();
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.signed_out);
  home_.sign_in_without_org(base());
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.no_org);
  EXPECT_TRUE(requests().empty());
}

TEST_F(OrgGateway, KeyStaysOffTheWireExceptItsHeader) {
  faults({{{"path", "/admin/v1/orgs/org-1/projects"}, {"status", 401}, {"json", {{"error", {{"message", "bad key tq-test-key"}}}}}}});
  EXPECT_EQ(outcome(mgmt::mgmt_projects_list()), "E:bad key [redacted] (request req_1)");
  // A redirect would carry the key elsewhere; it is an answer, not followed.
  faults({{{"path", "/admin/v1/orgs/org-1/projects"}, {"status", 302}, {"headers", {{"location", base() + "/elsewhere"}}}, {"json", json::Value::object()}}});
  clear();
  EXPECT_EQ(outcome(scope::projects_list()), "E:Gateway returned 302 Found");
  EXPECT_EQ(requests().size(), 1u);
}

// A key the gateway echoes back is masked whatever form the echo takes: percent-encoded, with a
// JSON escape left in the text, overlapping itself (the key is a repeated half), wrapped, dumped
// or cut. Each module's failure text reads as it does for a harmless echo, the whole echo one mark.
TEST_F(OrgGateway, AnEchoedKeyIsMaskedInEveryEncoding) {
  const std::string half = "tqk+live/h4lf-";
  const std::string key = half + half;
  home_.sign_in(base(), "org-1", key);
  const std::string percent = "tqk%2Blive%2Fh4lf-tqk%2Blive%2Fh4lf-";
  std::vector<std::string> echoes = {
      percent,
      "tqk+live\\/h4lf-tqk+live\\/h4lf-",
      "\\u0074qk+live/h4lf-tqk+live\\u002fh4lf-",
      half + half + half,
      "tqk%2525252Blive%2525252Fh4lf-tqk%2525252Blive%2525252Fh4lf-",
      "&#116;&#x71;k+live/h4lf-tqk+live/h4lf-",
      "dXNlcjp0cWsrbGl2ZS9oNGxmLXRxaytsaXZlL2g0bGYt",
      "tqk&plus;live&sol;h4lf-tqk&plus;live&sol;h4lf-",
      "74716b2b6c6976652f68346c662d74716b2b6c6976652f68346c662d",
      "\\x74qk+live/h4lf-tqk\\x2blive/h4lf-",
      "&#116qk&#43live/h4lf-tqk+live/h4lf-",
      "tqk+live/h4lf-tqk+\nlive/h4lf-",
      "tqk+live/h4lf-tq\u2026",
  };
  for (auto& echo : testing::key_echoes(key)) echoes.push_back(std::move(echo.text));
  admin::ReportingQuery query{"7d", std::nullopt, std::nullopt, "day", "model", std::nullopt, std::nullopt};
  const struct {
    const char* label;
    const char* path;
    std::function<std::string()> call;
  } calls[] = {
      {"admin_get", "/admin/v1/orgs/org-1/projects", [] { return outcome(admin::admin_get("projects")); }},
      {"admin models", "/admin/v1/orgs/org-1/models", [] { return outcome(admin::admin_supported_models()); }},
      {"org reporting", "/admin/v1/orgs/org-1/reporting", [query] { return outcome(admin::org_reporting(query)); }},
      {"mgmt", "/admin/v1/orgs/org-1/projects", [] { return outcome(mgmt::mgmt_projects_list()); }},
      {"scope", "/admin/v1/orgs/org-1/projects", [] { return outcome(scope::projects_list()); }},
      {"settings", "/admin/v1/orgs/org-1/projects", [] { return outcome(settings::settings_projects_list()); }},
      {"api_keys", "/admin/v1/orgs/org-1/api_keys", [] { return outcome(admin_api::api_keys_list()); }},
      {"reporting", "/admin/v1/orgs/org-1/projects/p1/workload-status",
       [] { return outcome(reporting::reporting_workload_status("p1")); }},
  };
  const auto answer = [&](const char* path, const std::string& message) {
    faults({{{"path", path},
             {"status", 403},
             {"request_id", "rid-1"},
             {"json", {{"error", {{"message", message}}}, {"message", message}}}}});
  };
  const auto each_call = [&](const std::vector<std::string>& echoes) {
    for (const auto& c : calls) {
      answer(c.path, "echo x");
      const std::string plain = c.call();
      ASSERT_NE(plain.find("echo x"), std::string::npos) << c.label << ": " << plain;
      for (const auto& echo : echoes) {
        SCOPED_TRACE(fmt::format("{}: {}", c.label, echo));
        answer(c.path, "echo " + echo);
        std::string shown = c.call();
        const auto at = shown.find("echo [redacted]");
        ASSERT_NE(at, std::string::npos) << shown;
        // An echo cut short keeps the ellipsis the peer put after it.
        std::string want = plain;
        if (echo.ends_with("\u2026")) want.insert(want.find("echo x") + 6, "\u2026");
        EXPECT_EQ(shown.replace(at, 15, "echo x"), want);
      }
    }
  };
  each_call(echoes);
  // A key of the product's form whose secret part holds "-" and "_": only its fixed public prefix
  // is honest text, so the first characters of its secret are the key's, "ab12-" included.
  home_.sign_in(base(), "org-1", testing::kDashedKey);
  std::vector<std::string> dashed;
  for (auto& echo : testing::key_echoes(testing::kDashedKey)) dashed.push_back(std::move(echo.text));
  each_call(dashed);
}

// The request id shown beside a failure is the peer's text too: one that echoes the key, in the
// header or in the body's envelope, is masked like the message.
TEST_F(OrgGateway, ARequestIdThatEchoesTheKeyIsMasked) {
  const std::string key = "tq-test-key-0123456789abcdef";
  home_.sign_in(base(), "org-1", key);
  std::vector<std::string> echoes = {key};
  for (auto& echo : testing::key_echoes(key)) echoes.push_back(std::move(echo.text));
  admin::ReportingQuery query{"7d", std::nullopt, std::nullopt, "day", "model", std::nullopt, std::nullopt};
  const struct {
    const char* label;
    const char* path;
    bool in_body;  // else in the header
    std::function<std::string()> call;
  } cases[] = {
      {"mgmt, header", "/admin/v1/orgs/org-1/projects", false, [] { return outcome(mgmt::mgmt_projects_list()); }},
      {"reporting, header", "/admin/v1/orgs/org-1/projects/p1/workload-status", false,
       [] { return outcome(reporting::reporting_workload_status("p1")); }},
      {"org reporting, header", "/admin/v1/orgs/org-1/reporting", false,
       [query] { return outcome(admin::org_reporting(query)); }},
      {"org reporting, body", "/admin/v1/orgs/org-1/reporting", true,
       [query] { return outcome(admin::org_reporting(query)); }},
  };
  const auto answer = [&](const auto& c, const std::string& id) {
    json::Value body{{"error", "forbidden"}, {"message", "forbidden"}};
    if (c.in_body) body["request_id"] = id;
    faults({{{"path", c.path}, {"status", 403}, {"json", body}, {"request_id", c.in_body ? "hdr-1" : id}}});
  };
  for (const auto& c : cases) {
    answer(c, "req.x");
    const std::string plain = c.call();
    ASSERT_NE(plain.find("req.x"), std::string::npos) << c.label << ": " << plain;
    for (const auto& echo : echoes) {
      SCOPED_TRACE(fmt::format("{}: {}", c.label, echo));
      answer(c, "req." + echo);
      std::string shown = c.call();
      const auto at = shown.find("req.[redacted]");
      ASSERT_NE(at, std::string::npos) << shown;
      EXPECT_EQ(shown.replace(at, 14, "req.x"), plain);
    }
  }
}

// Every organisation command, with arguments it accepts.
const struct OrgCommand {
  const char* name;
  const char* payload;
} kOrgCommands[] = {
    {"admin_get", R"({"path": "projects"})"},
    {"admin_supported_models", "{}"},
    {"org_reporting", R"({"query": {"window": "7d", "granularity": "day", "group_by": "model"}})"},
    {"reporting_usage_summary", R"({"projectId": "p1", "window": "7d"})"},
    {"reporting_workload_status", R"({"projectId": "p1"})"},
    {"settings_projects_list", "{}"},
    {"settings_project_rename", R"({"slug": "alpha", "name": "A"})"},
    {"settings_project_delete", R"({"slug": "alpha"})"},
    {"projects_list", "{}"},
    {"workloads_list", "{}"},
    {"workload_config_load", R"({"projectId": "p1", "workloadId": "w1"})"},
    {"workload_routing_apply", R"({"projectId": "p1", "workloadId": "w1", "body": {"model_id": "m1"}})"},
    {"workload_capture_set", R"({"projectId": "p1", "workloadId": "w1", "captureEnabled": true})"},
    {"mgmt_projects_list", "{}"},
    {"mgmt_workloads_list", R"({"projectId": "p1"})"},
    {"mgmt_workload_status", R"({"projectId": "p1"})"},
    {"mgmt_usage_summary", R"({"projectId": "p1", "window": "7d", "groupBy": "model"})"},
    {"mgmt_billing_balance", "{}"},
    {"mgmt_workload_create", R"({"projectId": "p1", "name": "n", "captureEnabled": true})"},
    {"mgmt_workload_update", R"({"projectId": "p1", "workloadId": "w1", "name": "n"})"},
    {"setup_info", "{}"},
    {"billing_overview", R"({"from": "2026-01-01", "to": "2026-01-31"})"},
    {"billing_topup_checkout", R"({"amountUsd": 10})"},
    {"api_keys_list", "{}"},
    {"api_keys_create", R"({"name": "ci"})"},
    {"api_keys_revoke", R"({"keyId": "key_a"})"},
    {"captures_list", R"({"projectId": "p1"})"},
    {"capture_get", R"({"projectId": "p1", "requestId": "r1"})"},
};

// An address with a user name and password is refused by every organisation command with one
// message that names the rule; the password is never shown and nothing is sent.
TEST_F(OrgGateway, ACredentialsAddressGetsOneMessageInEveryCommand) {
  testing::Harness harness(&dispatcher::global());
  const std::string rule(org_client::kCredentialsInAddress);
  const std::string host = base().substr(std::string("http://").size());
  const std::vector<std::string> gateways = {"http://user:s3cr3t-pw@" + host, "https://user:s3cr3t-pw@gw.example.test",
                                              "https://s3cr3t-pw@gw.example.test/"};
  for (const auto& gateway : gateways) {
    home_.sign_in(gateway);
    clear();
    for (const auto& c : kOrgCommands) {
      SCOPED_TRACE(fmt::format("{} at {}", c.name, gateway));
      auto id = harness.call(c.name, *json::parse(c.payload));
      auto [ok, text] = harness.reply(id);
      EXPECT_NE(text.find(rule), std::string::npos) << text;
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
      EXPECT_EQ(text.find("must use https"), std::string::npos) << text;
    }
    EXPECT_TRUE(requests().empty());
  }
}

// Every organisation command reads a gateway address the same way, as the URL Standard reads it:
// any spelling of the loopback gateway reaches it, and a plain-http address on another host (a
// stand-in on this machine's own LAN address) is refused with one text naming what to change,
// before anything is sent.
TEST_F(OrgGateway, EveryCommandReadsTheGatewayAddressOneWay) {
  testing::LanListener lan;
  if (!lan.ok()) GTEST_SKIP() << "this machine has no non-loopback address";
  testing::Harness harness(&dispatcher::global());
  const std::string host = base().substr(std::string("http://").size());
  const std::string port = host.substr(host.find(':') + 1);
  const struct {
    std::string gateway;
    bool sent;
  } spellings[] = {
      {"http:\\\\" + host, true},
      {"http:/\\" + host + "/", true},
      {"Http://127.0.0.1:" + port, true},
      {"http://LOCALHOST:" + port, true},
      {"HTTP://" + host + "//", true},
      {"http://2130706433:" + port, true},
      {"http://" + lan.host_port(), false},
      {"HTTP://" + lan.host_port() + "//", false},
      {"http:\\\\" + lan.host_port(), false},
      {"http://" + lan.host_port() + "\\@127.0.0.1:" + port, false},
  };
  for (const auto& [gateway, sent] : spellings) {
    home_.sign_in(gateway);
    for (const auto& c : kOrgCommands) {
      SCOPED_TRACE(fmt::format("{} at {}", c.name, gateway));
      clear();
      auto id = harness.call(c.name, *json::parse(c.payload));
      auto [ok, text] = harness.reply(id);
      if (!sent) {
        EXPECT_NE(text.find(url::kPlainHttpWords), std::string::npos) << text;
        EXPECT_NE(text.find(creds::kGatewaySetting), std::string::npos) << text;
        EXPECT_TRUE(requests().empty());
      } else {
        EXPECT_EQ(text.find("must use https"), std::string::npos) << text;
        EXPECT_EQ(text.find("could not be reached"), std::string::npos) << text;
        EXPECT_FALSE(requests().empty()) << text;
      }
    }
  }
  EXPECT_EQ(lan.connections(), 0);
}

// A percent-encoded dot segment is resolved before the request goes out, as the check saw it.
TEST_F(OrgGateway, GenericReadsSendTheResolvedPath) {
  clear();
  EXPECT_EQ(outcome(admin::admin_get("projects/%2e%2e/api_keys")).substr(0, 8), R"({"keys":)");
  EXPECT_EQ(last_request()["path"], "/admin/v1/orgs/org-1/api_keys");
  EXPECT_EQ(outcome(admin::admin_get("%2e%2e/org-2/api_keys")), "E:Admin path must not contain traversal segments.");
}

TEST_F(OrgGateway, CommandsAnswerThroughTheWindow) {
  testing::Harness harness(&dispatcher::global());
  const struct {
    const char* name;
    const char* payload;
    bool ok;
    std::string has;
  } cases[] = {
      {"api_keys_list", "{}", true, "\"key_a\""},
      {"org_reporting", R"({"query": {"window": "7d", "granularity": "day"}})", false, "missing field `group_by`"},
      {"workload_routing_apply", R"({"projectId": "p1", "workloadId": "w1", "body": {"model_id": 5}})", false,
       "model_id must be a model id or null."},
      {"billing_topup_checkout", R"({"amountUsd": 12.345})", false, "Amount must be a whole number of cents."},
      {"mgmt_workload_update", R"({"projectId": "p1", "workloadId": "w1", "name": " Renamed "})", true, "\"Renamed\""},
      {"setup_info", "{}", true, "\"connected\":true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = harness.call(c.name, *json::parse(c.payload));
    auto [ok, text] = harness.reply(id);
    EXPECT_EQ(ok, c.ok) << text;
    EXPECT_NE(text.find(c.has), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tq
