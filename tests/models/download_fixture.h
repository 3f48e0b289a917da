// The file host stand-in (tests/fakes/file_host.mjs) for download tests, and a collector of the
// progress records a download sends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http/http_client.h"
#include "core/json/json.h"
#include "models/models.h"
#include "models/snapshot.h"
#include "support/fake_service.h"
#include "support/helper_env.h"

namespace tq::testing {

// Every record a channel delivered, parsed, in order.
class EventLog {
 public:
  bootstrap::ProgressChannel channel() {
    return bootstrap::ProgressChannel([this](std::string text) {
      std::lock_guard lock(mutex_);
      auto v = json::parse(text);
      ASSERT_TRUE(v) << text;
      events_.push_back(std::move(*v));
    });
  }
  std::vector<json::Value> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<json::Value> of_type(const std::string& type) const {
    std::vector<json::Value> out;
    for (auto& e : all()) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (auto& e : of_type("Log")) out.push_back(e["message"].get<std::string>());
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  bool logged(const std::string& message) const {
    for (const auto& m : logs()) {
      if (m == message) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;  // guards events_
  std::vector<json::Value> events_;
};

// A models directory of its own and the file host, scripted with models and files.
class FileHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_dir_ = dir_.path() / "models";
    env_.set("TARNQUIVER_MODEL_HOME", models_dir_.string());
    models::testing::reset_catalog();
  }
  void TearDown() override {
    models::testing::reset_catalog();
  }

  // Starts the host with one model per entry of `models` ({"id", "files": [...]}); a host
  // already running takes the new script and forgets its requests.
  void host(const json::Value& models) {
    if (host_) {
      rescript(models);
      clear_requests();
      return;
    }
    auto fake = FakeService::start("file_host.mjs", {.args = {"--models-json", json::write(json::Value{{"models", models}})}});
    ASSERT_TRUE(fake) << fake.error();
    host_.emplace(std::move(*fake));
  }
  void rescript(const json::Value& models) {
    auto put = http_client::Client().send(http_client::Request::get(base() + "/__models")
                                              .with_method("PUT")
                                              .json_body(json::Value{{"models", models}}));
    ASSERT_TRUE(put && put->status == 204);
  }
  std::string base() const { return host_->base_url(); }

  // The host's catalogue becomes the one the download looks its model up in.
  void use_host_catalog() {
    env_.set("TARNQUIVER_CATALOG_URL", base() + "/catalog");
    models::testing::reset_catalog();
    auto count = models::refresh_catalog();
    ASSERT_TRUE(count) << count.error();
  }

  std::vector<bootstrap::SessionFile> manifest(const std::string& model) {
    auto reply = http_client::Client().send(http_client::Request::get(base() + "/session").param("model", model));
    EXPECT_TRUE(reply && reply->ok());
    auto parsed = json::read<bootstrap::SessionManifest>(reply ? reply->body : "");
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    return parsed ? parsed->files : std::vector<bootstrap::SessionFile>{};
  }
  bootstrap::SessionFile entry(const std::string& model, const std::string& name) {
    for (auto& f : manifest(model)) {
      if (bootstrap::file_name(f) == name) return f;
    }
    ADD_FAILURE() << "no manifest entry " << name;
    return {};
  }

  // {method, path, range} of every request, oldest first; only file requests when asked.
  json::Value requests(bool files_only = true) {
    auto reply = http_client::Client().send(http_client::Request::get(base() + "/__requests"));
    EXPECT_TRUE(reply);
    json::Value all = reply ? json::parse(reply->body).value_or(json::Value::array()) : json::Value::array();
    if (!files_only) return all;
    json::Value out = json::Value::array();
    for (auto& r : all) {
      if (r["path"].get<std::string>().starts_with("/files/")) out.push_back(r);
    }
    return out;
  }
  void clear_requests() {
    (void)http_client::Client().send(http_client::Request::del(base() + "/__requests"));
  }

  // Bytes as the host generates them for {"size": n}.
  static std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + (i >> 8) * 7 + 11) & 0xff);
    return out;
  }

  TempDir dir_;
  ScopedEnv env_;
  std::filesystem::path models_dir_;
  std::optional<FakeService> host_;
};

}  // namespace tq::testing
