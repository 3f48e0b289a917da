// Credential resolution over environments and credentials files.
#include <gtest/gtest.h>

#include "support/helper_env.h"
#include "models/creds.h"

namespace tq::creds {
namespace {

using tq::testing::ScopedEnv;
using tq::testing::TempDir;
using tq::testing::write_file;

struct Want {
  std::string gateway;
  std::string key;
  std::optional<std::string> org;
  // Tells only whether the key came from the environment or the file: a key found under an
  // organisation is reported as "api_key" too.
  std::string source;
};

struct Case {
  const char* name;
  std::optional<std::string> env_key;
  std::optional<std::string> env_gateway;
  std::optional<std::string> file;  // none: no credentials file
  std::optional<Want> want;         // none: not signed in
};

const std::string kBuiltIn(kDefaultGatewayUrl);

TEST(Creds, ResolvesKeyGatewayAndOrganisationByPrecedence) {
  // The key is taken from the environment, then from the file's top level, then from the
  // organisation if the file has exactly one. An organisation's key prefers the gateway stored
  // beside it; failing that, the order is environment, file, built in. The organisation is named
  // whenever the file has just one, even if the key came from elsewhere: "k-env" is returned with
  // "org-1".
  const Case cases[] = {
      {"env key, no file", "k-env", std::nullopt, std::nullopt,
       Want{kBuiltIn, "k-env", std::nullopt, "env_api_key"}},
      {"env key and env gateway", "k-env", "https://gw.env", std::nullopt,
       Want{"https://gw.env", "k-env", std::nullopt, "env_api_key"}},
      {"blank env key counts as unset", "   ", std::nullopt, std::nullopt, std::nullopt},
      {"env key kept with its blanks", " k ", std::nullopt, std::nullopt,
       Want{kBuiltIn, " k ", std::nullopt, "env_api_key"}},
      {"env key wins; single org still named", "k-env", std::nullopt,
       R"({"api_key": "k-file", "orgs": {"org-1": {"api_key": "k-org"}}})",
       Want{kBuiltIn, "k-env", "org-1", "env_api_key"}},
      {"top-level key, two orgs: no organisation", std::nullopt, std::nullopt,
       R"({"api_key": "k-file", "gateway_url": "https://gw.file", "orgs": {"a": {}, "b": {}}})",
       Want{"https://gw.file", "k-file", std::nullopt, "api_key"}},
      {"env gateway wins over the file's", std::nullopt, "https://gw.env",
       R"({"api_key": "k-file", "gateway_url": "https://gw.file"})",
       Want{"https://gw.env", "k-file", std::nullopt, "api_key"}},
      {"org key brings its own gateway over the environment's", std::nullopt, "https://gw.env",
       R"({"gateway_url": "https://gw.file", "orgs": {"o": {"api_key": "k-org", "gateway_url": "https://gw.org"}}})",
       Want{"https://gw.org", "k-org", "o", "api_key"}},
      {"org key without gateway: environment", std::nullopt, "https://gw.env",
       R"({"gateway_url": "https://gw.file", "orgs": {"o": {"api_key": "k-org"}}})",
       Want{"https://gw.env", "k-org", "o", "api_key"}},
      {"org key without gateway: file", std::nullopt, std::nullopt,
       R"({"gateway_url": "https://gw.file", "orgs": {"o": {"api_key": "k-org", "gateway_url": " "}}})",
       Want{"https://gw.file", "k-org", "o", "api_key"}},
      {"org key without any gateway: built in", std::nullopt, std::nullopt,
       R"({"orgs": {"o": {"api_key": "k-org"}}})", Want{kBuiltIn, "k-org", "o", "api_key"}},
      {"top-level key ignores the org's gateway", std::nullopt, std::nullopt,
       R"({"api_key": "k-file", "orgs": {"o": {"api_key": "k-org", "gateway_url": "https://gw.org"}}})",
       Want{kBuiltIn, "k-file", "o", "api_key"}},
      {"two orgs without a top-level key", std::nullopt, "https://gw.env",
       R"({"orgs": {"a": {"api_key": "k-a"}, "b": {"api_key": "k-b"}}})", std::nullopt},
      {"single org with a blank key", std::nullopt, "https://gw.env",
       R"({"orgs": {"o": {"api_key": "  "}}})", std::nullopt},
      {"numeric key counts as absent", std::nullopt, std::nullopt, R"({"api_key": 12345})",
       std::nullopt},
      {"orgs not an object", std::nullopt, std::nullopt, R"({"orgs": ["o"], "api_key": "k"})",
       Want{kBuiltIn, "k", std::nullopt, "api_key"}},
      {"invalid JSON is like no file", std::nullopt, std::nullopt, R"({"api_key": "k-file",)",
       std::nullopt},
      {"invalid JSON with env key", "k-env", std::nullopt, "{nope",
       Want{kBuiltIn, "k-env", std::nullopt, "env_api_key"}},
      {"empty file object", std::nullopt, std::nullopt, "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv env;
    // Points at an empty home for each case, so the credentials of whoever runs the tests are not
    // read and no file is left over from the case before.
    env.set("HOME", home.path().string());
    // Unset explicitly when the case has no value, because the variable may exist in the
    // environment the tests were started from.
    if (c.env_key) env.set("TARNQUIVER_API_KEY", *c.env_key); else env.unset("TARNQUIVER_API_KEY");
    if (c.env_gateway) env.set("TARNQUIVER_GATEWAY_URL", *c.env_gateway); else env.unset("TARNQUIVER_GATEWAY_URL");
    if (c.file) write_file(home.path() / ".tarnquiver" / "credentials.json", *c.file);

    const auto got = resolve();
    // Presence is compared first and stops the test on a difference; past this line a result
    // implies that the case has an expected value to read.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->gateway_url, c.want->gateway);
    EXPECT_EQ(got->api_key, c.want->key);
    EXPECT_EQ(got->org_id, c.want->org);
    EXPECT_EQ(got->source, c.want->source);
  }
}

TEST(Creds, WithoutHomeOnlyTheEnvironmentCounts) {
  ScopedEnv env;
  // Without HOME there is no place to look for a credentials file, so the result is empty until
  // the key is set in the environment; that alone is enough.
  env.unset("HOME").unset("TARNQUIVER_GATEWAY_URL").unset("TARNQUIVER_API_KEY");
  EXPECT_FALSE(resolve());
  env.set("TARNQUIVER_API_KEY", "k");
  ASSERT_TRUE(resolve());
  // No gateway is configured, so this is the built-in one, checked by length and scheme only.
  EXPECT_EQ(resolve()->gateway_url.size(), 30u);
  EXPECT_TRUE(resolve()->gateway_url.starts_with("https://"));
}

TEST(Creds, NonEmptyHelpersApplyTheBlankRule) {
  ScopedEnv env;
  // The first value consists of white space only, the second is not valid UTF-8. Both count as
  // unset, just like a variable that doesn't exist.
  env.set("TQ_CREDS_TEST", "\u3000\t").set("TQ_CREDS_BAD", "\xff");
  EXPECT_FALSE(non_empty_env("TQ_CREDS_TEST"));  // ideographic space is white space too
  EXPECT_FALSE(non_empty_env("TQ_CREDS_BAD"));
  EXPECT_FALSE(non_empty_env("TQ_CREDS_UNSET_ANYWHERE"));
  // A usable string comes back with its blanks. The number is not converted to text, and asking an
  // array for a key gives nothing rather than an error.
  const json::Value v{{"s", " x "}, {"blank", ""}, {"n", 1}};
  EXPECT_EQ(non_empty_str(v, "s"), " x ");
  EXPECT_FALSE(non_empty_str(v, "blank"));
  EXPECT_FALSE(non_empty_str(v, "n"));
  EXPECT_FALSE(non_empty_str(v, "missing"));
  // The value itself may be of the wrong kind, as with credentials files whose "orgs" is a list.
  EXPECT_FALSE(non_empty_str(json::Value::array(), "s"));
}

}  // namespace
}  // namespace tq::creds
