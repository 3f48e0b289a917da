/*
 * Pins how the remote training client picks its base address, which service-supplied URLs it
 * accepts, how it turns replies into values or error texts, and when a capability document
 * satisfies a plan. The address test steers the client through TARNQUIVER_TRAIN_API_BASE, changing
 * it between calls and expecting the next call to see the new value. The fixture-based tests call
 * start() first: it launches a local fake service from a table of routes and points the
 * environment at it, so the client's calls go over real HTTP. Error texts are largely compared
 * whole, so rewording one in the client means changing it here too.
 */
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/helper_env.h"
#include "support/temp_dir.h"
#include "training_runs/capabilities.h"
#include "training_runs/service_client.h"

namespace {

namespace rt = tq::remote_training;
using tq::json::Value;
using tq::testing::FakeService;
using tq::testing::ScopedEnv;

TEST(TrainingServiceAddress, BaseAndControlPlaneRules) {
  ScopedEnv env;
  // With the variable absent, the client falls back to its built-in address; set but empty is a
  // different case, refused as invalid in the table below.
  env.unset("TARNQUIVER_TRAIN_API_BASE");
  auto builtin = rt::train_api_base();
  ASSERT_TRUE(builtin);
  EXPECT_TRUE(builtin->starts_with("https://"));
  EXPECT_TRUE(builtin->ends_with("/api/train/v1/"));
  // The base already ends in "/", so the leading "/" of the path has to be dropped, or the joined
  // address would contain "v1//capabilities".
  EXPECT_EQ(rt::api_url("/capabilities").value(), *builtin + "capabilities");

  // Serves both tables in this test. In the second, base holds the URL to be judged, and an empty
  // want means it is accepted.
  struct Case {
    const char* base;
    const char* want;  // the base, or the error
  };
  // Has to stay alive as long as the table: the entries below keep the pointer from c_str(), not a
  // copy of the text.
  const std::string plain_http =
      "the remote training address must use https (plain http only on a loopback host); change TARNQUIVER_TRAIN_API_BASE";
  const Case bases[] = {
      {"http://127.0.0.1:9/api/train/v1///", "http://127.0.0.1:9/api/train/v1/"},
      {"http://localhost:1234/api/train/v1", "http://localhost:1234/api/train/v1/"},
      {"http://127.0.0.2:9/api/train/v1", "http://127.0.0.2:9/api/train/v1/"},
      {"http://[::1]:9/api/train/v1", "http://[::1]:9/api/train/v1/"},
      {"", "the remote training address is not a valid address; change TARNQUIVER_TRAIN_API_BASE"},
      {"http://example.com/api/train/v1", plain_http.c_str()},
      {"ftp://example.com/api/train/v1", plain_http.c_str()},
      {"https://u:p@example.com/api/train/v1",
       "the remote training address must not include a user name or password (user:password@); change "
       "TARNQUIVER_TRAIN_API_BASE"},
  };
  for (const auto& c : bases) {
    SCOPED_TRACE(c.base);
    env.set("TARNQUIVER_TRAIN_API_BASE", c.base);
    auto got = rt::train_api_base();
    // Address and error go through the same comparison, so a URL that is wrongly accepted fails
    // just as one that is wrongly refused.
    EXPECT_EQ(got ? *got : got.error(), c.want);
  }

  // The spellings every other road that sends a credential is tested with: the same verdict, and
  // the address as the rule read it, ending in one "/".
  std::ifstream in(TQ_FIXTURES_DIR "/addresses/credential-addresses.json", std::ios::binary);
  // The empty braces make the end-of-stream iterator, so the whole file is read into the string.
  auto doc = tq::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(doc) << doc.error();
  // Keeps the loop from passing on an empty or cut-down list: at least 41 cases must be there.
  ASSERT_GT((*doc)["cases"].size(), 40u);
  for (const auto& c : (*doc)["cases"]) {
    const std::string address = c["address"].get<std::string>();
    SCOPED_TRACE(address);
    env.set("TARNQUIVER_TRAIN_API_BASE", address);
    auto got = rt::train_api_base();
    // A case with "sent_to" must be accepted and come back as that address; a case without it must
    // be refused.
    if (c.contains("sent_to")) {
      std::string want = c["sent_to"].get<std::string>();
      while (want.ends_with('/')) want.pop_back();
      // The "refused: " prefix makes a refusal readable in the failure output and keeps it from
      // ever equalling an expected address.
      EXPECT_EQ(got ? *got : "refused: " + got.error(), want + "/");
    } else {
      // Has to be fatal, since the next lines read got.error(), which needs a refusal. The
      // streamed *got is evaluated only if the assertion fails, when there is a value to print.
      ASSERT_FALSE(got) << "admitted: " << *got;
      EXPECT_TRUE(got.error().starts_with("the remote training address ")) << got.error();
      EXPECT_TRUE(got.error().ends_with("; change TARNQUIVER_TRAIN_API_BASE")) << got.error();
    }
  }

  // Replaces the last fixture address with a known base, against which the URLs below are
  // compared.
  env.set("TARNQUIVER_TRAIN_API_BASE", "https://train.example.com/api/train/v1");
  // Host case and an explicit default port (443) make no difference, while another port, scheme or
  // path version does. For "v1/runs/.%2e/..", the first pair of dots removes "runs" and the second
  // removes "v1", leaving the service's path. "..%2f..%2fevil" is refused too, although its
  // slashes are escaped.
  const Case control[] = {
      {"https://train.example.com/api/train/v1/runs/r1", ""},
      {"https://TRAIN.example.com:443/api/train/v1/runs/r1?x=1", ""},
      {"not a url", "The remote training service returned an invalid URL."},
      {"https://u@train.example.com/api/train/v1/runs/r1",
       "The remote training service returned a credentialed control-plane URL."},
      {"https://evil.example.com/api/train/v1/runs/r1",
       "The remote training service returned an unexpected control-plane URL."},
      {"https://train.example.com:8443/api/train/v1/runs/r1",
       "The remote training service returned an unexpected control-plane URL."},
      {"http://train.example.com/api/train/v1/runs/r1",
       "The remote training service returned an unexpected control-plane URL."},
      {"https://train.example.com/api/train/v2/runs/r1",
       "The remote training service returned an unexpected control-plane URL."},
      // Compared after the dot segments go, written plainly or escaped.
      {"https://train.example.com/api/train/v1/runs/r1/../r2/events", ""},
      {"https://train.example.com/api/train/v1/runs/%2e%2e/r2", ""},
      {"https://train.example.com/api/train/v1/../../../evil/collect",
       "The remote training service returned an unexpected control-plane URL."},
      {"https://train.example.com/api/train/v1/%2e%2e/%2E%2E/%2e%2e/evil/collect",
       "The remote training service returned an unexpected control-plane URL."},
      {"https://train.example.com/api/train/v1/runs/.%2e/..",
       "The remote training service returned an unexpected control-plane URL."},
      {"https://train.example.com/api/train/v1/..%2f..%2fevil",
       "The remote training service returned an unexpected control-plane URL."},
  };
  for (const auto& c : control) {
    SCOPED_TRACE(c.base);
    auto got = rt::validate_control_plane_url(c.base);
    EXPECT_EQ(got ? std::string() : got.error(), c.want);
  }
}

// The limit is inclusive: 2048 characters pass and 2049 do not. Surrounding spaces are kept as
// they are, and a value that is too long, empty, of another type or absent gives the same
// "omitted" error.
TEST(TrainingServiceAddress, RequiredStringLimits) {
  const Value reply{{"ok", std::string(2048, 'x')}, {"long", std::string(2049, 'x')}, {"spaced", "  t  "},
                    {"empty", ""}, {"number", 5}};
  EXPECT_TRUE(rt::required_string(reply, "ok"));
  EXPECT_EQ(rt::required_string(reply, "spaced").value(), "  t  ");
  for (const char* bad : {"long", "empty", "number", "absent"}) {
    EXPECT_EQ(rt::required_string(reply, bad).error(), fmt::format("The training service omitted {}.", bad));
  }
}

// The client against a scripted service: each case answers one call.
class ScriptedService : public ::testing::Test {
 protected:
  // The fake has to be running before the environment is set, because the base address comes from
  // it. The function returns void because ASSERT_TRUE can't be used in one that returns a value.
  void start(const Value& routes) {
    const auto file = tq::testing::write_file(dir_.path() / "routes.json", tq::json::write(routes));
    auto fake = FakeService::start("http_service.mjs", {.args = {"--routes", file.string()}});
    ASSERT_TRUE(fake) << fake.error();
    fake_.emplace(std::move(*fake));
    // The key is the text the secret-echo route repeats, so the two must stay the same. HOME
    // points into the test's own directory, which lets SignedOutSendsNothing become signed out
    // just by removing the key.
    env_.set("TARNQUIVER_TRAIN_API_BASE", fake_->base_url() + "/api/train/v1")
        .set("TARNQUIVER_API_KEY", "key-0123456789")
        .set("HOME", dir_.path().string());
  }
  // Asks the fake for its log through a separate HTTP client, outside the training path. The query
  // itself isn't counted, as the expected 0 in SignedOutSendsNothing shows.
  std::size_t requests() {
    auto reply = tq::http_client::Client().send(tq::http_client::Request::get(fake_->base_url() + "/__requests"));
    return tq::json::parse(reply->body)->size();
  }
  // Gives a full address under the base that start() set, so it also passes the control-plane
  // check in run_api_json.
  std::string url(const std::string& name) { return fake_->base_url() + "/api/train/v1/" + name; }

  // Members are destroyed in reverse order: the fake first, then the environment, then the
  // directory, which therefore outlives the service that was given a file in it.
  tq::testing::TempDir dir_;
  ScopedEnv env_;
  std::optional<FakeService> fake_;
};

TEST_F(ScriptedService, RepliesAreBoundedAndRefusalsExplained) {
  // The two quotes count towards the size: 8,388,606 + 2 = 8,388,608 bytes, exactly 8 MiB, is
  // accepted, and one byte more is refused. Both bodies are valid JSON strings, so size alone
  // separates them.
  const std::string exact = "\"" + std::string(8'388'606, 'a') + "\"";
  const std::string over = "\"" + std::string(8'388'607, 'a') + "\"";
  const std::string long_message(600, 'm');
  // The chunked routes send the same bytes as a 100-byte piece and the rest, so the limit must
  // hold for the sum of the pieces.
  Value routes = Value::array({
      Value{{"path", "/api/train/v1/exact"}, {"body", exact}},
      Value{{"path", "/api/train/v1/exact-chunked"}, {"chunks", {exact.substr(0, 100), exact.substr(100)}}},
      Value{{"path", "/api/train/v1/over"}, {"body", over}},
      Value{{"path", "/api/train/v1/over-chunked"}, {"chunks", {over.substr(0, 100), over.substr(100)}}},
      Value{{"path", "/api/train/v1/empty-204"}, {"status", 204}},
      Value{{"path", "/api/train/v1/html-500"}, {"status", 500}, {"body", "<html>oops</html>"}},
      Value{{"path", "/api/train/v1/error-message"}, {"status", 409},
            {"json", {{"error", {{"message", "busy"}}}, {"message", "top"}}}},
      Value{{"path", "/api/train/v1/top-message"}, {"status", 400}, {"json", {{"message", "top"}}}},
      Value{{"path", "/api/train/v1/number-message"}, {"status", 400},
            {"json", {{"error", {{"message", 5}}}, {"message", "top"}}}},
      Value{{"path", "/api/train/v1/long-message"}, {"status", 400}, {"json", {{"error", {{"message", long_message}}}}}},
      Value{{"path", "/api/train/v1/secret-echo"}, {"status", 401},
            {"json", {{"error", {{"message", "bad key-0123456789 or " + std::string(40, 't')}}}}}},
      Value{{"path", "/api/train/v1/bare-refusal"}, {"status", 403}, {"json", Value::object()}},
      Value{{"path", "/api/train/v1/redirect"}, {"redirect", "/api/train/v1/exact"}},
  });
  start(routes);
  const std::string rejected = "The remote training request was rejected.";
  struct Case {
    std::string name;
    std::string account;  // api_json's answer: "ok" or the error
    std::string per_run;  // run_api_json's answer
  };
  const std::string oversized = "The remote training service returned an oversized response.";
  const std::string malformed = "The remote training service returned malformed JSON.";
  // The body is parsed before the status is judged, so an HTML 500 counts as malformed, not
  // rejected. Where error.message is missing or not a string, api_json falls back to the top-level
  // message, while run_api_json gives the fixed rejection text. A 600-character message is cut to
  // 500.
  const Case cases[] = {
      {"exact", "ok", "ok"},
      {"exact-chunked", "ok", "ok"},
      {"over", oversized, oversized},
      {"over-chunked", oversized, oversized},
      {"empty-204", malformed, malformed},
      {"html-500", malformed, malformed},
      {"error-message", "busy", "busy"},
      {"top-message", "top", rejected},
      {"number-message", "top", rejected},
      {"long-message", std::string(500, 'm'), std::string(500, 'm')},
      {"bare-refusal", rejected, rejected},
      {"secret-echo", "bad [redacted] or " + std::string(40, 't'), "bad [redacted] or [redacted]"},
      {"redirect", malformed, malformed},  // not followed: the 302's empty body is judged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = rt::api_json("GET", url(c.name));
    EXPECT_EQ(account ? std::string("ok") : account.error(), c.account);
    // The token is the same run of 40 letters that secret-echo sends back. Only this call is given
    // it, so only this call redacts it; api_json leaves it in the message.
    auto per_run = rt::run_api_json("GET", url(c.name), std::string(40, 't'));
    EXPECT_EQ(per_run ? std::string("ok") : per_run.error(), c.per_run);
  }
}

TEST_F(ScriptedService, SignedOutSendsNothing) {
  start(Value::array({Value{{"path", "/api/train/v1/capabilities"}, {"json", Value::object()}}}));
  // Must come after start(), which sets the key.
  env_.unset("TARNQUIVER_API_KEY");
  const std::string sign_in = "Sign in to Tarnquiver before starting private remote training.";
  EXPECT_EQ(rt::api_json("GET", url("capabilities")).error(), sign_in);
  EXPECT_EQ(rt::run_api_json("GET", url("runs/r1"), std::string(40, 't')).error(), sign_in);
  // A foreign address is refused before the credentials are even looked at.
  EXPECT_EQ(rt::run_api_json("GET", "https://elsewhere.example/api/train/v1/runs/r1", "t").error(),
            "The remote training service returned an unexpected control-plane URL.");
  // Being signed out is not an error here, unlike in the two calls above: the result is a success
  // that says enabled is false and gives the reason.
  auto capabilities = rt::remote_training_capabilities();
  ASSERT_TRUE(capabilities);
  EXPECT_EQ((*capabilities)["enabled"], false);
  EXPECT_EQ((*capabilities)["reason"], "Sign in to Tarnquiver to use private remote training.");
  // Stays last, so that the count covers every call made above.
  EXPECT_EQ(requests(), 0u);
}

TEST_F(ScriptedService, CapabilitiesNarrowToTheFirstManagedProvider) {
  // Two providers share the id "managed" and differ in "enabled", which shows which of them is
  // picked. The unknown member "extra" has to survive the narrowing.
  const Value document{{"schema_version", "tarnquiver-train-v1"},
                       {"extra", 1},
                       {"providers",
                        {Value{{"id", "other"}, {"enabled", true}},
                         Value{{"id", "managed"}, {"enabled", true}, {"model_profiles", Value::array()}},
                         Value{{"id", "managed"}, {"enabled", false}}}}};
  start(Value::array({Value{{"path", "/api/train/v1/capabilities"}, {"json", document}}}));
  auto got = rt::remote_training_capabilities();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["enabled"], true);
  // The answer carries a schema tag of its own; the service's tag stays inside "capabilities".
  EXPECT_EQ((*got)["schema_version"], "tarnquiver.remote_training.capabilities.v1");
  Value want = document;
  // Index 1 is the first "managed" entry. Both the "other" provider before it and the second
  // "managed" one after it are dropped.
  want["providers"] = Value::array({document["providers"][1]});
  EXPECT_EQ((*got)["capabilities"], want);

  // The first managed entry decides: when it is disabled, the enabled one behind it is not used
  // instead.
  Value disabled_first = document;
  disabled_first["providers"] = {Value{{"id", "managed"}, {"enabled", false}}, document["providers"][1]};
  EXPECT_EQ(rt::managed_capabilities(disabled_first).error(), "The real managed training provider is unavailable.");
  Value other_tag = document;
  other_tag["schema_version"] = "tarnquiver-train-v2";
  EXPECT_EQ(rt::managed_capabilities(other_tag).error(),
            "The remote training service returned an unsupported capability contract.");
}

TEST(TrainingCapabilities, ValidatedAgainstThePlan) {
  // The spend and the larger artifact equal the limits in the document below, so the "valid" case
  // also proves that both limits are inclusive.
  rt::RemoteTrainingPlan plan;
  plan.model_profile = "tarnquiver/auto";
  plan.maximum_spend_usd = 50;
  plan.artifacts = {rt::RemoteArtifact{.size_bytes = 100}, rt::RemoteArtifact{.size_bytes = 157'286'400}};
  const Value good{{"schema_version", "tarnquiver-train-v1"},
                   {"privacy", {{"private_uploads", true}, {"raw_rows_in_telemetry", false}}},
                   {"providers", {Value{{"id", "managed"}, {"enabled", true},
                                        {"model_profiles", {Value{{"id", "tarnquiver/auto"}}}}}}},
                   {"limits", {{"max_budget_usd", 50}, {"max_upload_bytes", 157'286'400}}}};
  const std::string privacy = "The remote training service did not confirm its privacy contract.";
  const std::string profile = "The planned Tarnquiver training profile is unavailable.";
  const std::string budget = "The approved budget exceeds the current service limit.";
  const std::string upload = "A prepared artifact exceeds the current service upload limit.";
  // Each case makes one change to the good document; an empty want means the result must still be
  // accepted.
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    std::string want;
  };
  // A missing privacy flag is not read as false, and the provider id is case-sensitive. A disabled
  // provider gives the profile error, not the provider one. Without any limits the budget error is
  // returned, so the budget is checked before the upload size. The upload limit must be an
  // integer: 157286400.0 is refused although it equals the largest artifact.
  const Case cases[] = {
      {"valid", [](Value&) {}, ""},
      {"other tag", [](Value& d) { d["schema_version"] = "x"; }, privacy},
      {"telemetry missing", [](Value& d) { d["privacy"].erase("raw_rows_in_telemetry"); }, privacy},
      {"no managed", [](Value& d) { d["providers"][0]["id"] = "Managed"; },
       "The planned remote training provider is unavailable."},
      {"disabled", [](Value& d) { d["providers"][0]["enabled"] = false; }, profile},
      {"profiles as strings", [](Value& d) { d["providers"][0]["model_profiles"] = {"tarnquiver/auto"}; }, profile},
      {"budget below", [](Value& d) { d["limits"]["max_budget_usd"] = 49.99; }, budget},
      {"no limits", [](Value& d) { d.erase("limits"); }, budget},
      {"upload one byte short", [](Value& d) { d["limits"]["max_upload_bytes"] = 157'286'399; }, upload},
      {"upload as float", [](Value& d) { d["limits"]["max_upload_bytes"] = 157286400.0; }, upload},
      {"upload negative", [](Value& d) { d["limits"]["max_upload_bytes"] = -1; }, upload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one edit doesn't carry over into the next.
    Value document = good;
    c.edit(document);
    auto got = rt::validate_capabilities(document, plan);
    EXPECT_EQ(got ? std::string() : got.error(), c.want);
  }
}

}  // namespace
