#include "app/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

#include "app/updater.h"
#include "core/crypto.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

TEST(Config, PermissionTableAllowsExactlyItsHundredCommandsFromMain) {
  auto allowed = config::allowed_plugin_commands();
  std::set<std::string_view> unique(allowed.begin(), allowed.end());
  EXPECT_EQ(allowed.size(), 100u);
  EXPECT_EQ(unique.size(), 100u);
  struct Case {
    std::string command, window;
    bool allowed;
  };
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
  for (auto bad : {"", "1.2", "1.2.3.4", "1..3", "a.b.c", "1.2.3-beta", " 1.2.3"}) {
    EXPECT_FALSE(config::parse_version(bad)) << bad;
  }
  EXPECT_LT(*config::parse_version("0.3.44"), *config::parse_version("0.10.0"));
}

// An Ed25519 key pair made for the test: base64 public key and a signer.
struct KeyPair {
  EVP_PKEY* key = nullptr;
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  std::string public_b64() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    return crypto::base64_encode(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  std::string sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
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
  EXPECT_TRUE(updater::verify_update(s, m, payload));
  EXPECT_FALSE(updater::verify_update(s, m, payload + "!"));
  EXPECT_FALSE(updater::verify_update({s.endpoint, other.public_b64()}, m, payload));
  EXPECT_FALSE(updater::verify_update({s.endpoint, ""}, m, payload)) << "no key: no install";
  EXPECT_FALSE(updater::verify_update({"", s.pubkey}, m, payload)) << "no feed: no install";
  EXPECT_FALSE(updater::verify_update(s, {m.version, m.url, "AAAA"}, payload));
}

TEST(Updater, ChecksTheFeedOnlyWhenConfigured) {
  KeyPair signer;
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
  ASSERT_TRUE(newer);
  ASSERT_TRUE(*newer);
  EXPECT_EQ((*newer)->version, "0.4.0");
  auto same = updater::check(s, "0.4.0", fetch);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  body = R"({"version":"0.4.0"})";
  EXPECT_EQ(updater::check(s, "0.3.44", fetch).error(), "invalid update manifest: missing field `url`");
}

TEST(Updater, EnvironmentOverridesSettings) {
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
  s = updater::resolve(config::app_config().updater, setting);
  EXPECT_EQ(s.endpoint, "https://from-env/latest.json");
  EXPECT_FALSE(updater::validate(s)) << "a malformed key is refused at registration";
  ::unsetenv(std::string(updater::kEndpointEnv).c_str());
  ::unsetenv(std::string(updater::kPubkeyEnv).c_str());
}

}  // namespace
}  // namespace tq
