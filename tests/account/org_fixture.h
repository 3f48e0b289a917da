// A private HOME whose credentials file names (or does not name) the organisation and gateway
// the organisation clients read, and a way to render any command's outcome as one text.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/result.h"
#include "support/helper_env.h"

namespace tq::testing {

inline constexpr const char* kOrgKey = "tq-test-key";

class OrgHome {
 public:
  OrgHome() {
    env_.set("HOME", home_.path().string());
    env_.unset("TARNQUIVER_API_KEY");
    env_.unset("TARNQUIVER_GATEWAY_URL");
  }

  std::filesystem::path credentials() const { return home_.path() / ".tarnquiver" / "credentials.json"; }

  void sign_in(const std::string& gateway, const std::string& org = "org-1", const std::string& key = kOrgKey) {
    json::Value file;
    file["orgs"][org] = {{"api_key", key}, {"gateway_url", gateway}};
    write_file(credentials(), json::write(file), 0600);
  }
  void sign_in_without_org(const std::string& gateway, const std::string& key = kOrgKey) {
    write_file(credentials(), json::write(json::Value{{"api_key", key}, {"gateway_url", gateway}}), 0600);
  }
  void sign_out() { std::filesystem::remove(credentials()); }

 private:
  TempDir home_;
  ScopedEnv env_;
};

// "E:" and the error text, or the value's JSON text.
template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return "E:" + r.error();
  if constexpr (std::is_same_v<T, std::string>) return json::write(json::Value(*r));
  else return json::write(*r);
}
inline std::string outcome(const json::Value& v) { return json::write(v); }
inline std::string outcome(const json::Ordered& v) { return json::write(v); }

}  // namespace tq::testing
