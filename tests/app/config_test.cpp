/*
 * Tests the fixed configuration, the updater that starts from it, and the opener plug-in. Some
 * updater tests call its functions directly, with a fake fetch or a temporary target; others go
 * through the shell as a page would, where a check finds a release and its download must match the
 * configured key before there is anything to install. Those tests share the process environment:
 * they set the feed address and key in variables and clear them at the end, and the opener test
 * changes PATH for a while. A loopback HTTP server plays the feed.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/updater.h"
#include "core/crypto.h"
#include "support/free_port.h"
#include "support/http_fake.h"
#include "support/shell_test_support.h"
#include "support/temp_dir.h"

namespace tq {
namespace {

TEST(Config, PermissionTableAllowsExactlyItsHundredCommandsFromMain) {
  auto allowed = config::allowed_plugin_commands();
  // The set drops duplicates, so equal sizes prove that no command is listed twice. Adding or
  // removing a permission means changing both counts.
  std::set<std::string_view> unique(allowed.begin(), allowed.end());
  EXPECT_EQ(allowed.size(), 100u);
  EXPECT_EQ(unique.size(), 100u);
  struct Case {
    std::string command, window;
    bool allowed;
  };
  // Command and window must both match exactly. The same start_dragging call passes from main,
  // fails from settings, and fails from main when a space follows the name.
  const Case cases[] = {
      {"plugin:window|start_dragging", "main", true},
      {"plugin:window|set_size", "main", true},
      {"plugin:updater|download_and_install", "main", true},
      {"plugin:opener|open_url", "main", true},
      {"plugin:window|set_title", "main", false},
      {"plugin:window|set_decorations", "main", false},
      {"plugin:window|start_dragging", "settings", false},
      {"plugin:window|start_dragging ", "main", false},
      {"plugin:fs|read_file", "main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.window);
    EXPECT_EQ(config::plugin_command_allowed(c.command, c.window), c.allowed);
  }
}

TEST(Config, ShellRefusesPluginCallsOutsideThePermissionTable) {
  shell::AppOptions options;
  // The real permission table is plugged into the shell here, so the replies show which check
  // stopped a call: "not allowed" comes from the table, "not found" from the later search for a
  // handler.
  options.plugin_allowed = config::plugin_command_allowed;
  testing::Harness h(nullptr, std::move(options));
  EXPECT_EQ(h.reply(h.call("plugin:window|set_title", json::Value::object())),
            std::make_pair(false, testing::json_string("Command plugin:window|set_title not allowed")));
  // Allowed, but the headless shell has no such plug-in.
  EXPECT_EQ(h.reply(h.call("plugin:window|set_size", json::Value::object())),
            std::make_pair(false, testing::json_string("Command plugin:window|set_size not found")));
}

TEST(Config, OpenerOpensMailPhoneAndWebAddressesOnly) {
  for (auto url : {"mailto:a@b.c", "tel:+441234", "http://x.test/", "https://x.test/a"}) {
    EXPECT_TRUE(config::opener_url_allowed(url)) << url;
  }
  for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://x", ""}) {
    EXPECT_FALSE(config::opener_url_allowed(url)) << url;
  }
}

TEST(Config, RecordCarriesTheApplicationIdentity) {
  auto c = config::app_config();
  EXPECT_EQ(c.product_name, "Tarnquiver");
  EXPECT_EQ(c.version, "0.3.44");
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].width, 1180);
  EXPECT_EQ(c.windows[0].height, 820);
  EXPECT_TRUE(c.updater.endpoints.empty()) << "no feed ships with the build";
  EXPECT_TRUE(c.updater.pubkey.empty()) << "no key ships with the build";
}

TEST(Config, ParsesReleaseVersions) {
  EXPECT_EQ(config::parse_version("0.3.44"), (config::Version{0, 3, 44}));
  EXPECT_EQ(config::parse_version("v1.2.3"), (config::Version{1, 2, 3}));
  // After an optional leading v, a version is exactly three numbers. Missing or extra parts, an
  // empty part, a suffix and leading white space each make the parse fail.
  for (auto bad : {"", "1.2", "1.2.3.4", "1..3", "a.b.c", "1.2.3-beta", " 1.2.3"}) {
    EXPECT_FALSE(config::parse_version(bad)) << bad;
  }
  // Parts compare as numbers, so minor version 10 is newer than 3. Compared as text, 0.10.0 would
  // sort before 0.3.44 and the update would be missed.
  EXPECT_LT(*config::parse_version("0.3.44"), *config::parse_version("0.10.0"));
}

// An Ed25519 key pair made for the test: base64 public key and a signer.
struct KeyPair {
  // Null at the start so that EVP_PKEY_keygen allocates the key. The object owns it and the
  // destructor frees it, so keep a KeyPair as a local and do not copy it: a copy would free the
  // same key again.
  EVP_PKEY* key = nullptr;
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  std::string public_b64() const {
    // A raw Ed25519 public key is 32 bytes, which becomes 44 characters of base64. The length is
    // passed in as the buffer size and comes back as the number of bytes written.
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    return crypto::base64_encode(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  std::string sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing and OpenSSL rejects a named
    // digest for it. For the same reason the data is signed in a single EVP_DigestSign call, not
    // in update steps. The signature is 64 bytes, or 88 characters of base64.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return crypto::base64_encode(std::string_view(reinterpret_cast<char*>(sig), len));
  }
};

TEST(Updater, InstallsOnlyWhatTheConfiguredKeyVerifies) {
  KeyPair signer, other;
  const std::string payload = "update bytes";
  updater::Settings s{"https://updates.test/latest.json", signer.public_b64()};
  updater::Manifest m{"0.3.45", "https://updates.test/app", signer.sign(payload)};
  // The first call is the one valid combination. Each call after it changes a single input, the
  // payload, key, feed or signature, so a failure points at the check that was lost.
  EXPECT_TRUE(updater::verify_update(s, m, payload));
  EXPECT_FALSE(updater::verify_update(s, m, payload + "!"));
  EXPECT_FALSE(updater::verify_update({s.endpoint, other.public_b64()}, m, payload));
  EXPECT_FALSE(updater::verify_update({s.endpoint, ""}, m, payload)) << "no key: no install";
  EXPECT_FALSE(updater::verify_update({"", s.pubkey}, m, payload)) << "no feed: no install";
  // AAAA is valid base64 but decodes to three bytes, far short of a 64-byte signature.
  EXPECT_FALSE(updater::verify_update(s, {m.version, m.url, "AAAA"}, payload));
}

TEST(Updater, ChecksTheFeedOnlyWhenConfigured) {
  KeyPair signer;
  // Counts calls to the fake fetch. It must still be zero after the three refusals below, which
  // shows that a missing feed, a missing key or a plain http feed on a remote host is turned down
  // before any request goes out.
  int fetches = 0;
  std::string body = R"({"version":"0.4.0","url":"https://u.test/a","signature":"x"})";
  updater::Fetch fetch = [&](const std::string& url) -> Result<std::string> {
    ++fetches;
    EXPECT_EQ(url, "https://u.test/latest.json");
    return body;
  };
  EXPECT_FALSE(updater::check({}, "0.3.44", fetch));
  EXPECT_FALSE(updater::check({"https://u.test/latest.json", ""}, "0.3.44", fetch));
  EXPECT_FALSE(updater::check({"http://u.test/latest.json", signer.public_b64()}, "0.3.44", fetch));
  EXPECT_EQ(fetches, 0);

  updater::Settings s{"https://u.test/latest.json", signer.public_b64()};
  auto newer = updater::check(s, "0.3.44", fetch);
  // The result has two layers. The outer one says whether the check worked, the inner one whether
  // it found a newer release. For 0.4.0 against itself the check succeeds and the inner value is
  // empty.
  ASSERT_TRUE(newer);
  ASSERT_TRUE(*newer);
  EXPECT_EQ((*newer)->version, "0.4.0");
  auto same = updater::check(s, "0.4.0", fetch);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // The fetch lambda holds body by reference, so this assignment changes what the next check
  // receives. The version alone is not enough: the error names url, the first field found missing.
  body = R"({"version":"0.4.0"})";
  EXPECT_EQ(updater::check(s, "0.3.44", fetch).error(), "invalid update manifest: missing field `url`");
}

TEST(Updater, EnvironmentOverridesSettings) {
  // Stands for the stored settings and knows the endpoint only. With the key variable cleared and
  // no key in the build, the result has a feed but no key, so configured() is false.
  auto setting = [](std::string_view key) -> std::optional<std::string> {
    if (key == updater::kEndpointSetting) return "https://from-setting/latest.json";
    return std::nullopt;
  };
  ::unsetenv(std::string(updater::kEndpointEnv).c_str());
  ::unsetenv(std::string(updater::kPubkeyEnv).c_str());
  auto s = updater::resolve(config::app_config().updater, setting);
  EXPECT_EQ(s.endpoint, "https://from-setting/latest.json");
  EXPECT_FALSE(s.configured());
  ::setenv(std::string(updater::kEndpointEnv).c_str(), "https://from-env/latest.json", 1);
  ::setenv(std::string(updater::kPubkeyEnv).c_str(), "not-a-key", 1);
  // Both sources now offer an endpoint, and the environment wins over the setting. resolve()
  // passes the malformed key along without judging it; validate() is what refuses it.
  s = updater::resolve(config::app_config().updater, setting);
  EXPECT_EQ(s.endpoint, "https://from-env/latest.json");
  EXPECT_FALSE(updater::validate(s)) << "a malformed key is refused at registration";
  ::unsetenv(std::string(updater::kEndpointEnv).c_str());
  ::unsetenv(std::string(updater::kPubkeyEnv).c_str());
}

TEST(Updater, FeedAndUpdateComeOnlyFromHttpsOrTheLoopbackHost) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (auto c : {Case{"https://updates.test/latest.json", true}, Case{"http://127.0.0.1:8080/latest.json", true},
                 Case{"http://localhost/a", true}, Case{"http://[::1]:9/a", true},
                 Case{"http://updates.test/latest.json", false}, Case{"http://127.0.0.1.evil.test/a", false},
                 Case{"http://127.0.0.1@evil.test/a", false}, Case{"https://user@updates.test/a", false},
                 Case{"file:///tmp/latest.json", false}, Case{"ftp://updates.test/a", false}, Case{"https://", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(updater::allowed_address(c.url), c.allowed);
  }
}

// The plug-in calls as the page makes them, every plug-in command permitted.
testing::Harness plugin_harness() {
  shell::AppOptions options;
  // Permits every command from every window, so a refusal seen through this harness comes from the
  // plug-in's own handler and not from the permission table.
  options.plugin_allowed = [](std::string_view, std::string_view) { return true; };
  options.plugin_commands = [](shell::Call&& call) { return updater::handle_plugin_call(std::move(call)); };
  return testing::Harness(nullptr, std::move(options));
}

TEST(Updater, PluginCommandsCheckAndDownloadOnlyWhatTheKeyVerifies) {
  KeyPair signer;
  const std::string payload = "update bytes";
  const std::string endpoint_env(updater::kEndpointEnv), pubkey_env(updater::kPubkeyEnv);
  ::unsetenv(endpoint_env.c_str());
  ::unsetenv(pubkey_env.c_str());
  auto h = plugin_harness();

  // Nothing configured: every call is refused, install above all.
  EXPECT_EQ(h.reply(h.call("plugin:updater|check", json::Value::object())),
            std::make_pair(false, testing::json_string("updater is not configured: no release feed or public key")));
  EXPECT_EQ(h.reply(h.call("plugin:updater|install", json::Value::object())),
            std::make_pair(false, testing::json_string("updater is not configured: no release feed or public key")));

  json::Value routes = json::Value::array();
  // The address and signature here are placeholders. The server's port is known only once it runs,
  // so set_manifest fills in the full download address before the first check.
  routes.push_back({{"path", "/latest.json"},
                    {"json", {{"version", "0.4.0"}, {"url", "/app"}, {"signature", signer.sign("tampered")}}}});
  routes.push_back({{"path", "/app"}, {"body", payload}});
  auto fake = testing::start_http_fake(routes);
  ASSERT_TRUE(fake) << fake.error();
  // Replaces all the fake server's routes with a PUT to /__routes, working on a copy so that the
  // base list stays as it was. An ASSERT inside a lambda leaves only the lambda, so the test
  // itself goes on after a failure here.
  auto set_manifest = [&](const std::string& signature) {
    json::Value r = routes;
    r[0]["json"]["url"] = fake->base_url() + "/app";
    r[0]["json"]["signature"] = signature;
    auto put = http_client::Client().send(
        http_client::Request::get(fake->base_url() + "/__routes").with_method("PUT").json_body(r));
    ASSERT_TRUE(put && put->ok());
  };
  ::setenv(endpoint_env.c_str(), (fake->base_url() + "/latest.json").c_str(), 1);
  ::setenv(pubkey_env.c_str(), signer.public_b64().c_str(), 1);

  set_manifest(signer.sign("tampered"));
  // A check compares versions and does not test the signature. This release is signed over the
  // wrong bytes and is still reported as available; the mismatch shows up when the download is
  // verified.
  EXPECT_EQ(h.reply(h.call("plugin:updater|check", json::Value::object())),
            std::make_pair(true, std::string(R"({"available":true,"currentVersion":"0.3.44","version":"0.4.0"})")));
  auto refused = h.reply(h.call("plugin:updater|download_and_install", json::Value::object()));
  EXPECT_FALSE(refused.first);
  EXPECT_NE(refused.second.find("its signature does not match the public key in TARNQUIVER_UPDATER_PUBKEY, so nothing "
                                "was installed and this copy is unchanged."),
            std::string::npos)
      << refused.second;
  // The payload that failed verification must not be kept, so a separate install right after it
  // finds nothing to work with.
  EXPECT_EQ(h.reply(h.call("plugin:updater|install", json::Value::object())),
            std::make_pair(false, testing::json_string("no downloaded update to install")));

  set_manifest(signer.sign(payload));
  EXPECT_EQ(h.reply(h.call("plugin:updater|check", json::Value::object())).first, true);
  // With a matching signature the download succeeds and replies null. Only the download is
  // requested here, because a real install would overwrite the running test program.
  EXPECT_EQ(h.reply(h.call("plugin:updater|download", json::Value::object())), std::make_pair(true, std::string("null")));

  // Without the configuration nothing installs, so no later test can replace this program.
  ::unsetenv(endpoint_env.c_str());
  ::unsetenv(pubkey_env.c_str());
  EXPECT_FALSE(h.reply(h.call("plugin:updater|install", json::Value::object())).first);
}

// Each failure of a check or a download says what failed in words and the next step, never the
// HTTP library's own text; the feed is a loopback stand-in.
TEST(Updater, EveryFailureSaysWhatFailedAndWhatToDoNext) {
  KeyPair signer;
  const std::string endpoint_env(updater::kEndpointEnv), pubkey_env(updater::kPubkeyEnv);
  auto h = plugin_harness();
  auto fake = testing::start_http_fake(json::Value::array());
  ASSERT_TRUE(fake) << fake.error();
  const std::string feed = fake->base_url() + "/latest.json";
  // A port that was free a moment ago, so a connection to it is expected to be refused. That gives
  // the case where nothing answers.
  const std::string nobody = fmt::format("http://127.0.0.1:{}/latest.json", testing::free_port());
  // 9.9.9 is newer than the build's own version, so a check finds it. The signature covers bytes
  // that no route below serves, which makes the one download that does arrive fail verification.
  const json::Value good_release = {{"version", "9.9.9"}, {"url", fake->base_url() + "/app"}, {"signature", signer.sign("the signed bytes")}};
  struct Case {
    const char* name;
    std::string endpoint;
    json::Value routes;
    const char* command;
    std::string said;
  } cases[] = {
      {"a feed nobody serves", nobody, json::Value::array(), "check",
       "the release feed at " + nobody + " could not be reached: nothing answered at that address. Check this machine's "
       "network connection and the feed address in TARNQUIVER_UPDATER_ENDPOINT, then check again."},
      {"a feed that fails", feed, json::Value::array({{{"path", "/latest.json"}, {"status", 500}, {"body", "oops"}}}), "check",
       "the release feed at " + feed + " answered 500 Internal Server Error. The feed's server failed; try again later."},
      {"a feed that is not there", feed, json::Value::array({{{"path", "/latest.json"}, {"status", 404}, {"body", ""}}}), "check",
       "answered 404 Not Found. Check the feed address in TARNQUIVER_UPDATER_ENDPOINT, then check again."},
      {"a feed that sends no release", feed, json::Value::array({{{"path", "/latest.json"}, {"body", "<html>"}}}), "check",
       "the release feed at " + feed + " did not send a release description this version can read"},
      {"an update whose download fails", feed,
       json::Value::array({{{"path", "/latest.json"}, {"json", good_release}}, {{"path", "/app"}, {"status", 503}, {"body", ""}}}),
       "download_and_install", "the update's download at " + fake->base_url() + "/app answered 503 Service Unavailable. The feed's server failed; try again later."},
      {"an update signed by another key", feed,
       json::Value::array({{{"path", "/latest.json"}, {"json", good_release}}, {{"path", "/app"}, {"body", "other bytes"}}}),
       "download_and_install", "its signature does not match the public key in TARNQUIVER_UPDATER_PUBKEY, so nothing was installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = http_client::Client().send(
        http_client::Request::get(fake->base_url() + "/__routes").with_method("PUT").json_body(c.routes));
    ASSERT_TRUE(put && put->ok());
    ::setenv(endpoint_env.c_str(), c.endpoint.c_str(), 1);
    ::setenv(pubkey_env.c_str(), signer.public_b64().c_str(), 1);
    // A download case first needs a check that succeeds and finds the release, so that the failure
    // examined next belongs to the download and not to the feed.
    if (std::string_view(c.command) != "check") ASSERT_TRUE(h.reply(h.call("plugin:updater|check", json::Value::object())).first);
    auto [ok, text] = h.reply(h.call(std::string("plugin:updater|") + c.command, json::Value::object()));
    EXPECT_FALSE(ok);
    // Searches for a part of the message instead of comparing all of it, because some cases give
    // only the words that matter.
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
    for (const char* library : {"Failed to connect", "Couldn't connect", "connection failed", "updater fetch failed"}) {
      EXPECT_EQ(text.find(library), std::string::npos) << text;
    }
  }
  ::unsetenv(endpoint_env.c_str());
  ::unsetenv(pubkey_env.c_str());
}

TEST(Updater, InstallReplacesTheProgramWholeOrNotAtAll) {
  testing::TempDir dir;
  const auto target = dir.path() / "tarnquiver-desktop";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the install replaces the file.
  std::ofstream(target) << "old";
  ASSERT_TRUE(updater::install_update("new program", target));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "new program");
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0755));
  // The directory may hold one entry, the program itself. A helper file left beside it by the
  // install would make the count 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary left";

  // The target's directory does not exist, so the new file cannot be created there. The failure
  // must come back as an error with the fixed prefix.
  auto missing = updater::install_update("x", dir.path() / "absent" / "program");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("install failed: ")) << missing.error();
}

TEST(Opener, OpensMailPhoneAndWebAddressesOnlyAndRevealsFolders) {
  testing::TempDir dir;
  const auto log = dir.path() / "opened";
  const auto opener = dir.path() / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << log.string() << "\n";
  std::filesystem::permissions(opener, static_cast<std::filesystem::perms>(0755));
  const char* old_path = std::getenv("PATH");
  // The value is copied before setenv runs, since the pointer from getenv may no longer be valid
  // once the variable changes.
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
  auto h = plugin_harness();

  // A bare https: with nothing after it is refused, and so is -x, which an opener could take for
  // an option instead of an address.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "https:", "-x"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(h.reply(h.call("plugin:opener|open_url", json::Value{{"url", url}})),
              std::make_pair(false, testing::json_string(std::string("Not allowed to open url ") + url)));
  }
  EXPECT_FALSE(h.reply(h.call("plugin:opener|open_url", json::Value::object())).first);
  EXPECT_EQ(h.reply(h.call("plugin:opener|open_url", json::Value{{"url", "https://example.test/a b"}})),
            std::make_pair(true, std::string("null")));
  std::string opened;
  // The reply can come before the opener script has written its log, so the file is read again
  // every 25 ms until it has content.
  for (int i = 0; i < 1200 && opened.empty(); ++i) {  // up to 30 s
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(log);
    opened.assign((std::istreambuf_iterator<char>(in)), {});
  }
  EXPECT_EQ(opened, "https://example.test/a b\n") << "one argument, unchanged";

  // Revealing a file opens the folder that holds it; a missing or relative path opens nothing.
  std::filesystem::create_directories(dir.path() / "runs" / "r1");
  std::ofstream(dir.path() / "runs" / "r1" / "review.csv") << "x\n";
  // The first path names a file that exists under the temporary directory, but it is relative and
  // must fail all the same. The second is absolute and names nothing.
  for (const std::string bad : {std::string("runs/r1/review.csv"), (dir.path() / "absent.csv").string()}) {
    EXPECT_EQ(h.reply(h.call("plugin:opener|reveal_item_in_dir", json::Value{{"path", bad}})),
              std::make_pair(false, testing::json_string("cannot reveal " + bad + ": no such file or directory")));
  }
  EXPECT_FALSE(h.reply(h.call("plugin:opener|reveal_item_in_dir", json::Value{{"path", 3}})).first);
  EXPECT_EQ(h.reply(h.call("plugin:opener|reveal_item_in_dir",
                           json::Value{{"path", (dir.path() / "runs" / "r1" / "review.csv").string()}})),
            std::make_pair(true, std::string("null")));
  // The log is appended to, so the expected text is the earlier address line followed by the
  // folder. canonical() resolves symbolic links, which matters where the temporary directory is
  // reached through one.
  const std::string want = opened + std::filesystem::canonical(dir.path() / "runs" / "r1").string() + "\n";
  for (int i = 0; i < 1200 && opened != want; ++i) {  // up to 30 s
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(log);
    opened.assign((std::istreambuf_iterator<char>(in)), {});
  }
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(opened, want);
}

}  // namespace
}  // namespace tq
