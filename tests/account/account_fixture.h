// A private HOME, an in-memory secret store and the sign-in stand-in, for the account tests.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "account/auth.h"
#include "core/crypto.h"
#include "platform/secret_store.h"
#include "support/fake_service.h"
#include "support/helper_env.h"

namespace tq::testing {

// An unsigned token with the given claims (JSON text) as its payload.
inline std::string jwt(const std::string& claims) {
  return crypto::base64url_encode(R"({"alg":"none"})") + "." + crypto::base64url_encode(claims) + ".sig";
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    std::filesystem::create_directories(home_);
    env_.set("HOME", home_.string());
    for (const char* name : {"TARNQUIVER_API_KEY", "TARNQUIVER_GATEWAY_URL", "TARNQUIVER_WORKOS_CLIENT_ID",
                             "TARNQUIVER_AUTHKIT_DOMAIN", "TARNQUIVER_TEST_WORKOS_BASE"})
      env_.unset(name);
    store_ = std::make_shared<secret_store::MemoryStore>();
    secret_store::set_current(store_);
  }
  void TearDown() override { secret_store::set_current(nullptr); }

  std::optional<std::string> item(const std::string& name) {
    auto v = store_->get(auth::kKeychainService, auth::keychain_account() + "#" + name);
    return v ? *v : std::nullopt;
  }
  std::filesystem::path tarnquiver_dir() const { return home_ / ".tarnquiver"; }

  // The sign-in stand-in with the test's client id.
  Result<FakeService> signin(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--client-id", "client_TEST"});
    return FakeService::start("signin_service.mjs", {.args = args});
  }

  TempDir dir_;
  ScopedEnv env_;
  std::filesystem::path home_;
  std::shared_ptr<secret_store::MemoryStore> store_;
};

}  // namespace tq::testing
