// Every organisation client against one scripted service: how each module reads a refusal, an
// empty success, request ids, an awkward organisation id or gateway, and a gateway that cannot be
// reached or never answers.
#include <chrono>
#include <functional>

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
#include "support/free_port.h"
#include "support/http_fake.h"

namespace tq {
namespace {

using testing::outcome;

struct Row {
  const char* module;
  std::function<std::string()> run;
  std::string not_found;    // 404 with {}
  std::string empty_ok;     // 200 with an empty body
  std::string request_ids;  // 500, header id "hdr-1", body {"message": "m", "request_id": "body-1"}
  std::string unreachable;  // the start of the text when no answer comes
};

std::vector<Row> rows() {
  const std::string eof = json::parse("").error();
  admin::ReportingQuery query{"7d", std::nullopt, std::nullopt, "day", "model", std::nullopt, std::nullopt};
  // The captures client joins this table when it is merged.
  return {
      {"admin", [] { return outcome(admin::admin_get("projects")); }, "E:404 Not Found: The gateway rejected the request.",
       "E:The gateway returned malformed JSON (200 OK).", "E:500 Internal Server Error: m",
       "E:The Tarnquiver gateway could not be reached."},
      {"admin models", [] { return outcome(admin::admin_supported_models()); }, "E:model catalog returned 404 Not Found",
       R"({"signed_in":true,"reason":null,"models":[]})", "E:model catalog returned 500 Internal Server Error",
       "E:model catalog request failed: "},
      {"admin reporting", [query] { return outcome(admin::org_reporting(query)); },
       R"({"error":"Gateway returned 404 with no error envelope.","ok":false,"request_id":null})",
       R"({"data":{"options":null,"reporting":null},"ok":true})", R"({"error":"m","ok":false,"request_id":"body-1"})",
       R"({"error":"Could not load organization reporting: )"},
      {"admin_api", [] { return outcome(admin_api::api_keys_list()); }, "E:Gateway request failed (404 Not Found).",
       "E:Bad gateway response: " + eof, "E:m Request id: body-1.", "E:Gateway unreachable: "},
      {"admin_api revoke", [] { return outcome(admin_api::api_keys_revoke("k")); }, "E:Gateway request failed (404 Not Found).",
       "E:Bad gateway response: " + eof, "E:m Request id: body-1.", "E:Gateway unreachable: "},
      {"billing", [] { return outcome(billing::billing_overview("2026-01-01", "2026-01-31")); },
       "E:Billing request failed (404 Not Found)", "E:Billing response was not JSON: " + eof,
       "E:Billing request failed (500 Internal Server Error)", "E:Billing request failed: "},
      {"mgmt", [] { return outcome(mgmt::mgmt_projects_list()); }, "E:Gateway returned 404 Not Found", "null",
       "E:Gateway returned 500 Internal Server Error (request hdr-1)", "E:Gateway request failed: "},
      {"reporting", [] { return outcome(reporting::reporting_workload_status("p1")); },
       R"({"error":"HTTP 404 from the reporting API.","ok":false,"request_id":null})",
       R"({"error":"the reporting API returned unparseable JSON (HTTP 200 OK).","ok":false,"request_id":null})",
       R"({"error":"HTTP 500: m","ok":false,"request_id":"hdr-1"})", R"({"error":"the request never reached the reporting API ()"},
      {"scope", [] { return outcome(scope::projects_list()); }, "E:Gateway returned 404 Not Found", "[]",
       "E:Gateway returned 500 Internal Server Error", "E:Gateway request failed: "},
      {"settings", [] { return outcome(settings::settings_projects_list()); }, "E:The management request was rejected.",
       "E:The management API returned malformed JSON (200 OK).", "E:m", "E:The management API could not be reached."},
      {"settings delete", [] { return outcome(settings::settings_project_delete("p")); }, "E:The management request was rejected.",
       "E:The management API returned malformed JSON (200 OK).", "E:m", "E:The management API could not be reached."},
      {"setup", [] { return outcome(org_setup::setup_info()); }, "E:api_keys returned 404 Not Found",
       "E:api_keys returned invalid JSON: " + eof, "E:api_keys returned 500 Internal Server Error",
       "E:request to api_keys failed: "},
  };
}

class OrgModules : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::start_http_fake(json::Value::array());
    ASSERT_TRUE(started) << started.error();
    fake_.emplace(std::move(*started));
  }
  void script(const json::Value& answer) {
    ASSERT_TRUE(testing::set_fake_routes(*fake_, json::Value::array({answer})));
    ASSERT_TRUE(testing::clear_fake_requests(*fake_));
  }
  json::Value requests() { return *testing::fake_requests(*fake_); }

  testing::OrgHome home_;
  std::optional<testing::FakeService> fake_;
};

TEST_F(OrgModules, EachModuleReadsAnswersInItsOwnWords) {
  home_.sign_in(fake_->base_url());
  const struct {
    const char* scenario;
    json::Value answer;
    std::string Row::*want;
  } scenarios[] = {
      {"404 {}", {{"status", 404}, {"json", json::Value::object()}}, &Row::not_found},
      {"empty 200", {{"status", 200}, {"body", ""}}, &Row::empty_ok},
      {"request ids",
       {{"status", 500}, {"headers", {{"x-tarnquiver-request-id", "hdr-1"}}}, {"json", {{"message", "m"}, {"request_id", "body-1"}}}},
       &Row::request_ids},
  };
  for (const auto& s : scenarios) {
    script(s.answer);
    for (const auto& row : rows()) {
      SCOPED_TRACE(std::string(s.scenario) + " / " + row.module);
      EXPECT_EQ(row.run(), row.*s.want);
    }
  }
}

TEST_F(OrgModules, OrganisationIdAndGatewaySlashesShapeEveryPath) {
  script({{"json", json::Value::object()}});
  const struct {
    std::string gateway, org, path_start;
  } cases[] = {
      {fake_->base_url() + "//", "org-1", "/org-1/"},
      {fake_->base_url(), "a/b c", "/a%2Fb%20c/"},
  };
  for (const auto& c : cases) {
    home_.sign_in(c.gateway, c.org);
    for (const auto& row : rows()) {
      SCOPED_TRACE(c.gateway + " / " + c.org + " / " + row.module);
      ASSERT_TRUE(testing::clear_fake_requests(*fake_));
      std::string got = row.run();
      json::Value sent = requests();
      if (std::string(row.module) == "admin" && c.org != "org-1") {
        // The generic read takes plain organisation ids only.
        EXPECT_EQ(got, "E:The organization id is invalid.");
        EXPECT_TRUE(sent.empty());
        continue;
      }
      ASSERT_FALSE(sent.empty());
      for (const auto& request : sent) {
        std::string path = request["path"].get<std::string>();
        EXPECT_TRUE(path.starts_with("/admin/v1/orgs" + c.path_start) || path.starts_with("/customer/v1/orgs" + c.path_start))
            << path;
      }
    }
  }
}

TEST_F(OrgModules, NoAnswerEndsEveryModuleWithItsTransportText) {
  struct ShortLimits {
    ShortLimits() { org_client::set_deadline_override(std::chrono::milliseconds(300)); }
    ~ShortLimits() { org_client::set_deadline_override(std::nullopt); }
  } short_limits;
  script({{"delay_ms", 4000}, {"json", json::Value::object()}});
  const struct {
    const char* scenario;
    std::string gateway;
  } cases[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(testing::free_port())},
      {"stall", fake_->base_url()},
  };
  for (const auto& c : cases) {
    home_.sign_in(c.gateway);
    for (const auto& row : rows()) {
      SCOPED_TRACE(std::string(c.scenario) + " / " + row.module);
      auto start = std::chrono::steady_clock::now();
      std::string got = row.run();
      EXPECT_TRUE(got.starts_with(row.unreachable)) << got;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
  }
}

}  // namespace
}  // namespace tq
