// The Account pane's commands through the command-line tool's stand-in, and the report of the
// resolved credentials.
#include <gtest/gtest.h>

#include "account/account.h"
#include "account_fixture.h"
#include "models/creds.h"
#include "shell/bin.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// Runs the account functions against a fake executable that TARNQUIVER_BIN points to, so what is
// checked is the argument lists sent and how the replies come back. A test first scripts the
// fake's output through environment variables, then makes its calls, then reads back the log the
// fake wrote. The status tests script no tool: they vary the API key variable, and one of them
// also the credentials file.
class AccountCommands : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    env_.set("TARNQUIVER_BIN", testing::fake("tarnquiver").string()).set("FAKE_ACCOUNT_LOG", log().string());
  }
  std::filesystem::path log() const { return dir_.path() / "argv.log"; }
  // Each log line is one JSON object whose "argv" is kept, in file order. Nothing empties the log
  // between calls, so an expected list has to name every call the test has made so far.
  std::vector<json::Value> calls() const {
    std::vector<json::Value> out;
    std::istringstream in(read_file(log()));
    for (std::string line; std::getline(in, line);) out.push_back(json::Value::parse(line)["argv"]);
    return out;
  }
  // script("KEYS", "[]") sets FAKE_ACCOUNT_KEYS_OUT, _ERR and _EXIT. All three are written each
  // time, so scripting a name again also resets its error text and exit code to the defaults.
  void script(const std::string& name, const std::string& out, const std::string& err = "", int exit = 0) {
    env_.set("FAKE_ACCOUNT_" + name + "_OUT", out)
        .set("FAKE_ACCOUNT_" + name + "_ERR", err)
        .set("FAKE_ACCOUNT_" + name + "_EXIT", std::to_string(exit));
  }
};

TEST_F(AccountCommands, EachCommandRunsItsFixedCommandLine) {
  script("LOGIN_SEND", "sent\n");
  script("LOGIN_CODE", "ok");
  script("LOGOUT", "bye\n");
  script("KEYS", R"([{"id":"k1"}])");
  script("CAPTURES", "{}");
  script("PLATFORMS", "[]");
  EXPECT_EQ(account::login_send("a b@x.test"), "sent\n");  // untrimmed, unchecked
  EXPECT_EQ(account::login_code("123 456"), "ok");
  EXPECT_EQ(account::logout(), "bye\n");
  EXPECT_EQ(account::run_json({"keys", "list", "--json"}), json::Value::parse(R"([{"id":"k1"}])"));
  EXPECT_EQ(account::run_json({"captures", "list", "--json"}), json::Value::object());
  EXPECT_EQ(account::run_json({"platforms", "--json"}), json::Value::array());
  EXPECT_EQ(calls(), (std::vector<json::Value>{
                         {"login", "--email", "a b@x.test", "--send-code"},
                         {"login", "--code", "123 456"},
                         {"logout"},
                         {"keys", "list", "--json"},
                         {"captures", "list", "--json"},
                         {"platforms", "--json"},
                     }));
}

TEST_F(AccountCommands, AFailingToolAnswersItsOutputThenItsErrors) {
  script("LOGIN_CODE", "checking\n", "wrong code\n", 1);
  auto r = account::login_code("000000");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "checking\nwrong code\n");
}

TEST_F(AccountCommands, OutputThatIsNotOneJsonValueIsNull) {
  // The last two start with a complete JSON value: what follows it must turn the answer into null,
  // not be dropped. The call itself still succeeds.
  for (std::string out : {"", "plain text\n", "1 2", "{\"a\":1}{\"b\":2}"}) {
    SCOPED_TRACE(out);
    script("KEYS", out);
    auto r = account::run_json({"keys", "list", "--json"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
  }
}

TEST_F(AccountCommands, AToolThatCannotStartAnswersTheSystemsText) {
  // Neither an override nor the in-app copy nor anything on PATH.
  const auto saved = bin::layout();
  bin::set_layout(bin::Layout{std::nullopt, dir_.path() / "no-build-tree"});
  env_.unset("TARNQUIVER_BIN").unset("TARNQUIVER_BUNDLED_BIN").unset("TARNQUIVER_BUNDLED_PACKAGE_ROOT")
      .set("PATH", (dir_.path() / "empty").string());
  auto missing = account::logout();
  // Put back before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the changed layout to later tests.
  bin::set_layout(saved);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // This time the path exists, so the start fails on the missing execute permission and not on the
  // lookup.
  env_.set("TARNQUIVER_BIN", write_file(dir_.path() / "not-executable", "#!/bin/sh\n").string());
  auto denied = account::logout();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied");
}

TEST_F(AccountCommands, AToolPastItsDeadlineIsStopped) {
  script("LOGOUT", "late");
  env_.set("FAKE_ACCOUNT_LOGOUT_SLEEP_MS", "10000");
  auto started = std::chrono::steady_clock::now();
  auto r = account::out_string({"logout"}, 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out after 0.5 s");
  // The bound lies between the 0.5 s deadline and the fake's 10 s sleep: passing shows the call
  // did not wait for the tool to finish, with slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

TEST_F(AccountCommands, ValuesReachTheToolAsGivenWhateverTheyHold) {
  script("LOGIN_SEND", "sent");
  script("LOGIN_CODE", "ok");
  // The line break in "a\nb" must be escaped in the log, since calls() takes each line as one
  // record.
  const std::string cases[] = {"-x a@b.c ", "--help", "--send-code", "a\nb", "a\x7f", ""};
  std::vector<json::Value> want;
  for (const auto& value : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(account::login_send(value), "sent");
    EXPECT_EQ(account::login_code(value), "ok");
    want.push_back({"login", "--email", value, "--send-code"});
    want.push_back({"login", "--code", value});
  }
  EXPECT_EQ(calls(), want);
}

TEST_F(AccountCommands, StatusReportsTheResolvedCredentials) {
  struct Case {
    std::string name;
    std::optional<std::string> env_key;
    std::optional<std::string> file;
    json::Value want;
  } cases[] = {
      {"env key only", "sk-live-abcd1234", std::nullopt,
       {{"ok", true}, {"configured", true}, {"signed_in", true}, {"auth_mode", "env_api_key"}, {"org_id", nullptr},
        {"project_slug", nullptr}, {"api_key_suffix", "1234"}, {"gateway_url", creds::kDefaultGatewayUrl},
        {"source", "app-native"}}},
      {"file with one organisation", std::nullopt,
       R"({"gateway_url":"https://gw.example/","orgs":{"org_7":{"api_key":"key-wxyz"}}})",
       {{"ok", true}, {"configured", true}, {"signed_in", true}, {"auth_mode", "api_key"}, {"org_id", "org_7"},
        {"project_slug", nullptr}, {"api_key_suffix", "wxyz"}, {"gateway_url", "https://gw.example/"},
        {"source", "app-native"}}},
      {"no key", std::nullopt, std::nullopt,
       {{"ok", true}, {"configured", false}, {"signed_in", false}, {"auth_mode", nullptr}, {"org_id", nullptr},
        {"project_slug", nullptr}, {"api_key_suffix", nullptr}, {"gateway_url", creds::kDefaultGatewayUrl},
        {"source", "app-native"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each sets or clears both sources; otherwise the key of the
    // first case would carry over into the second.
    if (c.env_key) env_.set("TARNQUIVER_API_KEY", *c.env_key);
    else env_.unset("TARNQUIVER_API_KEY");
    // Removing a file that does not exist is no error, which the first case relies on.
    std::filesystem::remove(tarnquiver_dir() / "credentials.json");
    if (c.file) write_file(tarnquiver_dir() / "credentials.json", *c.file);
    EXPECT_EQ(account::status(), c.want);
  }
}

TEST_F(AccountCommands, KeySuffixCountsCharactersNotBytes) {
  struct Case {
    // "é" takes two bytes in UTF-8: the last four bytes of "xxxxabcé" would give only "bcé". A key
    // shorter than four characters comes back whole.
    std::string key, suffix;
  } cases[] = {{"ab", "ab"}, {"abc", "abc"}, {"xxxxabcé", "abcé"}, {"ééééé", "éééé"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    env_.set("TARNQUIVER_API_KEY", c.key);
    EXPECT_EQ(account::status()["api_key_suffix"], c.suffix);
  }
}

}  // namespace
}  // namespace tq
