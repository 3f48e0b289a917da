// The organisation clients' checks that decide before anything is sent: path segments, admin
// URLs, routing updates, top-up amounts, usage queries and reporting query pairs.
#include <gtest/gtest.h>

#include "account/admin.h"
#include "account/billing.h"
#include "account/mgmt.h"
#include "account/org_client.h"
#include "account/workloads.h"
#include "account/org_fixture.h"

namespace tq {
namespace {

std::string status_of(const Status& s) { return s ? "ok" : s.error(); }

TEST(OrgRules, PathSegmentIsOnePlainSegment) {
  const std::string invalid = "Path segment contains invalid characters.";
  const std::string delimiters = "Path segment must not contain path or query delimiters.";
  const struct {
    std::string segment, want;
  } cases[] = {
      {"", "Path segment is empty."},
      {"caf\xc3\xa9", invalid},
      {"a b", invalid},
      {"slug\n", invalid},
      {std::string("a\x01") + "b", invalid},  // control characters are refused too
      {".", "Path segment must not be a traversal segment."},
      {"..", "Path segment must not be a traversal segment."},
      {"...", "ok"},
      {"a%2e", delimiters},
      {"a/b", delimiters},
      {"a:b", delimiters},
      {"a?b", delimiters},
      {"a\\b", delimiters},
      {"a#b", delimiters},
      {"Proj_1-x", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(status_of(admin::validate_path_segment(c.segment)), c.want);
  }
}

TEST(OrgRules, AdminUrlStaysInsideTheOrganisation) {
  const std::string gw = "https://gw.test";
  const std::string traversal = "Admin path must not contain traversal segments.";
  const std::string relative = "Admin path must be org-relative.";
  const std::string scheme = "Admin path must not contain a scheme or fragment.";
  const struct {
    std::string gateway, org, path, want;
  } cases[] = {
      {gw, "org-1", "projects?limit=100", "https://gw.test/admin/v1/orgs/org-1/projects?limit=100"},
      {"https://gw.test//", "org-1", "models", "https://gw.test/admin/v1/orgs/org-1/models"},
      {gw, "org-1", "?x", "Admin path is empty."},
      {gw, "org-1", "", "Admin path is empty."},
      {gw, "org-1", "projects/", traversal},
      {gw, "org-1", "/projects", relative},
      {gw, "org-1", "projects//x", relative},
      {gw, "org-1", "https://evil.test/x", relative},
      {gw, "org-1", "projects\\x", relative},
      {gw, "org-1", "a/./b", traversal},
      {gw, "org-1", "../other", traversal},
      {gw, "org-1", "mailto:x", scheme},
      {gw, "org-1", "projects#top", scheme},
      {gw, "org-1", "projects?at=10:30", "https://gw.test/admin/v1/orgs/org-1/projects?at=10:30"},
      {gw, "org-1", "projects?q=a\\b", "https://gw.test/admin/v1/orgs/org-1/projects?q=a%5Cb"},
      {gw, "org-1", "projects?q=a b", "Admin path contains invalid characters."},
      {gw, "org-1", "projects?q=\xc3\xa9", "Admin path contains invalid characters."},
      {gw, "org-1", "%2e%2e/org-2/keys", traversal},
      {gw, "org-1", "%2E%2E/org-2/keys", traversal},
      {gw, "org-1", ".%2e/org-2/keys", traversal},
      {gw, "org-1", "x/%2e%2e/%2e%2e/org-2", traversal},
      // Dot segments inside the organisation are resolved as the parser resolves them, so the
      // gateway receives the path the check was made on.
      {gw, "org-1", "projects/%2e%2e/keys", "https://gw.test/admin/v1/orgs/org-1/keys"},
      {gw, "org-1", "projects/.%2E/keys?limit=2", "https://gw.test/admin/v1/orgs/org-1/keys?limit=2"},
      {gw, "org-1", "projects/p1/%2E%2e", "https://gw.test/admin/v1/orgs/org-1/projects/"},
      {gw, "org-1", "projects/%2e%2e", "https://gw.test/admin/v1/orgs/org-1/"},
      {gw, "org-1", "projects/%2e%2e/%2e%2e/org-2/keys", traversal},
      {gw, "org-1", "projects/%2e%2e%2e/keys", "https://gw.test/admin/v1/orgs/org-1/projects/%2e%2e%2e/keys"},
      {gw, "org-1", "projects/%2e%2fx/keys", "https://gw.test/admin/v1/orgs/org-1/projects/%2e%2fx/keys"},
      // The answer is the URL as the parser writes it back, not the text it was given.
      {gw, "org-1", "%2e/projects", "https://gw.test/admin/v1/orgs/org-1/projects"},
      {gw, "org-1", "projects/%2E", "https://gw.test/admin/v1/orgs/org-1/projects/"},
      {"HTTPS://GW.Test:443/", "org-1", "models", "https://gw.test/admin/v1/orgs/org-1/models"},
      {"http://127.0.0.1:80", "org-1", "models", "http://127.0.0.1/admin/v1/orgs/org-1/models"},
      {"http://127.0.0.1:8080", "org-1", "models", "http://127.0.0.1:8080/admin/v1/orgs/org-1/models"},
      {gw, "org-1", "projects?q='a'", "https://gw.test/admin/v1/orgs/org-1/projects?q=%27a%27"},
      {"https://user:pw@gw.test", "org-1", "models", "The gateway URL is invalid."},
      {"https://gw.test/base", "org-1", "projects", traversal},
      {gw, "org.1", "projects", "The organization id is invalid."},
      {gw, "", "projects", "The organization id is invalid."},
      {gw, "", "/projects", relative},  // the path is judged before the organisation
      {"not a url", "org-1", "projects", "The gateway URL is invalid."},
      // Backslashes in the gateway address are read as the URL Standard reads them: slashes after
      // the scheme, and one after the host ends it (so what follows is path, outside the org); a
      // trailing one is a trailing slash, removed as every module removes it.
      {"http:\\\\127.0.0.1:8080", "org-1", "models", "http://127.0.0.1:8080/admin/v1/orgs/org-1/models"},
      {"https:\\gw.test\\", "org-1", "models", "https://gw.test/admin/v1/orgs/org-1/models"},
      {"https:\\gw.test\\base", "org-1", "models", traversal},
      {" http:/\\127.0.0.1:8080\t", "org-1", "models", "http://127.0.0.1:8080/admin/v1/orgs/org-1/models"},
      {"http://127.0.0.1:8080\\@evil.example", "org-1", "models", traversal},
      {"http:127.0.0.1:8080", "org-1", "models", "http://127.0.0.1:8080/admin/v1/orgs/org-1/models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway + " | " + c.org + " | " + c.path);
    auto got = admin::admin_url(c.gateway, c.org, c.path);
    EXPECT_EQ(got ? *got : got.error(), c.want);
  }
}

// The clients' one masking step: a secret that holds another is masked whole, whichever order the
// secrets come in, and the text is cut only after masking.
TEST(OrgRules, RedactionMasksTheLongestSecretWholeBeforeCutting) {
  const std::vector<std::string> secrets{"refresh-tok", "access-refresh-tok-1"};
  const std::vector<std::string> reversed{secrets.rbegin(), secrets.rend()};
  const struct {
    std::string text;
    std::size_t cut;
    std::string want;
  } cases[] = {
      {"got access-refresh-tok-1 back", org_client::kWholeText, "got [redacted] back"},
      {"got refresh-tok back", org_client::kWholeText, "got [redacted] back"},
      {"got access-refresh%2Dtok-1", org_client::kWholeText, "got [redacted]"},
      {"got access-refresh-tok-1 back", 8, "got [red"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(org_client::redact(c.text, secrets, c.cut), c.want);
    EXPECT_EQ(org_client::redact(c.text, reversed, c.cut), c.want);
  }
}

TEST(OrgRules, RoutingUpdateIsCheckedMemberByMemberInNameOrder) {
  const std::string traffic = "Traffic must be a whole number from 0 to 100.";
  const std::string rate = "Sample rate must be between 0 and 1.";
  const struct {
    std::string body, want;
  } cases[] = {
      {R"({"route_traffic_pct": 50})", "ok"},
      {R"({"route_traffic_pct": 0, "capture_sample_rate": 0, "model_id": ""})", "ok"},
      {R"({"route_traffic_pct": 100, "capture_sample_rate": 1, "model_id": null})", "ok"},
      {R"({"route_traffic_pct": 50.0})", traffic},
      {R"({"route_traffic_pct": 50.5})", traffic},
      {R"({"route_traffic_pct": 101})", traffic},
      {R"({"route_traffic_pct": -1})", traffic},
      {R"({"route_traffic_pct": "50"})", traffic},
      {R"({"capture_sample_rate": 1.5})", rate},
      {R"({"capture_sample_rate": -0.1})", rate},
      {R"({"capture_sample_rate": "0.5"})", rate},
      {R"({"capture_sample_rate": 0.25})", "ok"},
      {R"({"model_id": 5})", "model_id must be a model id or null."},
      {R"({"route_traffic_pct": 200, "capture_sample_rate": 2})", rate},
      {R"({"zeta": 1, "model_id": 5})", "model_id must be a model id or null."},
      {R"({"route_traffic_pct": 10, "weight": 1})", "Unexpected routing field: weight"},
      {R"([1])", "Routing update must be an object."},
      {R"("x")", "Routing update must be an object."},
      {R"({})", "Nothing to update."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(status_of(scope::validate_routing_patch(*json::parse(c.body))), c.want);
  }
}

TEST(OrgRules, TopUpAmountIsInRangeAndWholeCents) {
  const std::string range = "Amount must be between $5 and $10000.";
  const struct {
    double amount;
    std::string want;
  } cases[] = {
      {4.99, range}, {5, "ok"}, {19.99, "ok"}, {12.345, "Amount must be a whole number of cents."},
      {10000, "ok"}, {10000.01, range}, {std::numeric_limits<double>::quiet_NaN(), range},
      {std::numeric_limits<double>::infinity(), range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(status_of(billing::check_topup_amount(c.amount)), c.want);
  }
}

TEST(OrgRules, UsageWindowIsCheckedBeforeGrouping) {
  const struct {
    std::string window, group_by, want;
  } cases[] = {
      {"24h", "day", "ok"},       {"7d", "model", "ok"},
      {"30d", "workload", "ok"},  {"24H", "day", "Unsupported usage window: 24H"},
      {"1d", "day", "Unsupported usage window: 1d"},
      {"1d", "hour", "Unsupported usage window: 1d"},
      {"7d", "hour", "Unsupported group_by: hour"},
      {"7d", "Day", "Unsupported group_by: Day"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + "/" + c.group_by);
    EXPECT_EQ(status_of(mgmt::check_usage_query(c.window, c.group_by)), c.want);
  }
}

TEST(OrgRules, ReportingQueryPairsSkipAbsentAndEmptyValues) {
  const struct {
    std::string query;
    url::Params want;
  } cases[] = {
      {R"({"window": "7d", "granularity": "day", "group_by": "model"})",
       {{"window", "7d"}, {"granularity", "day"}, {"group_by", "model"}}},
      {R"({"window": "custom", "from": "", "to": "2026-01-31", "granularity": "day", "group_by": "project",
           "project_id": null, "workload_id": " "})",
       {{"window", "custom"}, {"granularity", "day"}, {"group_by", "project"}, {"to", "2026-01-31"}, {"workload_id", " "}}},
      {R"(["30d", "2026-01-01", "2026-01-31", "week", "workload", "p1", "w1"])",
       {{"window", "30d"}, {"granularity", "week"}, {"group_by", "workload"}, {"from", "2026-01-01"}, {"to", "2026-01-31"},
        {"project_id", "p1"}, {"workload_id", "w1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto query = json::read<admin::ReportingQuery>(c.query);
    ASSERT_TRUE(query) << query.error();
    EXPECT_EQ(admin::reporting_query_pairs(*query), c.want);
  }
  auto missing = json::read<admin::ReportingQuery>(R"({"window": "7d", "granularity": "day"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `group_by`"), std::string::npos) << missing.error();
}

// A refused argument is reported before the credentials are looked at.
TEST(OrgRules, RefusedArgumentsWinOverSigningOut) {
  testing::OrgHome home;
  const struct {
    std::string got, want;
  } cases[] = {
      {testing::outcome(scope::workload_routing_apply("p", "w", json::Value::array())), "E:Routing update must be an object."},
      {testing::outcome(billing::billing_topup_checkout(4.99)), "E:Amount must be between $5 and $10000."},
      {testing::outcome(mgmt::mgmt_usage_summary("p", "1d", "x")), "E:Unsupported usage window: 1d"},
      {testing::outcome(mgmt::mgmt_workload_create("p", "   ", true)), "E:Workload name is required."},
      {testing::outcome(mgmt::mgmt_workload_update("p", "w", " ", true)), "E:Workload name is required."},
      {testing::outcome(mgmt::mgmt_workload_update("p", "w", std::nullopt, std::nullopt)), "E:Nothing to update."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tq
