// The download routes over real downloads from the file host stand-in.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "models/models.h"
#include "support/fake_service.h"
#include "server/api_server.h"
#include "shell/bin.h"

namespace tq::server {
namespace {

using namespace std::chrono_literals;
using http_client::Request;

// A models directory of its own and the file host stand-in as the catalogue.
class DownloadRoutes : public ::testing::Test {
 protected:
  // The environment, program layout and catalogue are set up before the server is created, so it
  // never runs against the surroundings of the test process.
  void SetUp() override {
    models_dir_ = dir_.path() / "models";
    // Home, search path and models directory all lie under the temporary directory. The catalogue
    // address is on the loopback interface and is replaced once a test calls host.
    env_.set("HOME", (dir_.path() / "home").string())
        .set("PATH", (dir_.path() / "empty-path").string())
        .set("TARNQUIVER_MODEL_HOME", models_dir_.string())
        .set("TARNQUIVER_CATALOG_URL", "http://127.0.0.1:9/catalog")
        .set("TARNQUIVER_BIN", std::nullopt)
        .set("TARNQUIVER_MLX_VLM_SERVER", std::nullopt)
        .set("TARNQUIVER_API_KEY", std::nullopt);
    // The test program stands where the application would, so the catalogue fetcher linked
    // beside it is found; no build tree supplies the command-line tool.
    bin::set_layout(bin::Layout{std::filesystem::read_symlink("/proc/self/exe"), dir_.path() / "no-build-tree"});
    models::testing::reset_catalog();
    server_.emplace();
  }
  void TearDown() override {
    // The server goes first, while the layout and catalogue it works with are still in place.
    server_.reset();
    bin::set_layout(std::nullopt);
    models::testing::reset_catalog();
  }

  // Serves `models` ({"id", "files": [...]}) and makes the host's list the catalogue.
  void host(const json::Value& models) {
    auto fake = tq::testing::FakeService::start(
        "file_host.mjs", {.args = {"--models-json", json::write(json::Value{{"models", models}})}});
    // A failed ASSERT leaves only this function. The test that called host carries on and will
    // fail in its later checks too.
    ASSERT_TRUE(fake) << fake.error();
    host_.emplace(std::move(*fake));
    // The address is known only after the host has started. The old catalogue is then dropped
    // before the refresh, which reads the list from the new address.
    catalog_env_.emplace("TARNQUIVER_CATALOG_URL", host_->base_url() + "/catalog");
    models::testing::reset_catalog();
    auto count = models::refresh_catalog();
    ASSERT_TRUE(count) << count.error();
  }

  // The prefix chooses between the /api and /v1 forms of the same route.
  http_client::Response start(const std::string& model, const std::string& prefix = "/api") {
    return server_->post(prefix + "/downloads", json::Value{{"model_id", model}});
  }
  std::string started(const std::string& model) {
    auto response = start(model);
    auto body = server_->json_of(response);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["model_id"], model);
    // Falls back to an empty string when no id came back, so the test goes on to report failures
    // instead of throwing on the conversion.
    return body["download_id"].is_string() ? body["download_id"].get<std::string>() : "";
  }
  // Polls the record every 10 ms for up to 30 s. It returns the last state read even when time
  // runs out, without failing, so the caller has to check what it gets.
  json::Value until(const std::string& id, const std::function<bool(const json::Value&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      json::Value s = server_->json_of(server_->get("/v1/downloads/" + id));
      if (done(s) || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Any status other than "running" counts as settled, so error and cancelled end the wait as well
  // as done.
  json::Value settled(const std::string& id) {
    return until(id, [](const json::Value& s) { return s["status"] != "running"; });
  }
  // The small file is served normally, while the large one stalls partway. The stall is limited to
  // one time, so a first download hangs and a later one can finish.
  json::Value stalled_model() {
    return json::Value::array(
        {{{"id", "tiny"},
          {"files", json::Value::array({{{"name", "config.json"}, {"content", "{}"}},
                                        {{"name", "weights.bin"}, {"size", 400000}, {"fault", "stall"}, {"after", 1000}, {"fault_times", 1}}})}}});
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the server,
  // the file host and the environment settings that point into it.
  tq::testing::TempDir dir_;
  tq::testing::EnvVars env_;
  std::filesystem::path models_dir_;
  std::optional<tq::testing::FakeService> host_;
  std::optional<tq::testing::EnvVar> catalog_env_;
  std::optional<tq::testing::ApiServer> server_;
};

TEST_F(DownloadRoutes, StartReadAndListUnderBothPrefixes) {
  // Runs before host is called: listing needs no catalogue.
  auto empty = server_->get("/api/downloads");
  EXPECT_EQ(empty.body, R"({"downloads":[]})");

  host(json::Value::array({{{"id", "tiny"}, {"files", json::Value::array({{{"name", "config.json"}, {"content", "{}"}}})}}}));
  const std::string id = started("tiny");
  json::Value done = settled(id);
  EXPECT_EQ(done["status"], "done") << done;
  EXPECT_EQ(done["dest"], (models_dir_ / "tiny").string());

  // Read after the download has settled, so the record cannot change between the two requests and
  // the bodies can be compared byte for byte.
  auto api = server_->get("/api/downloads/" + id);
  auto v1 = server_->get("/v1/downloads/" + id);
  EXPECT_EQ(api.body, v1.body);
  // A document: keys sorted, not the record's declared order.
  EXPECT_TRUE(api.body.starts_with(R"({"dest":)")) << api.body;
  // The model's one file holds "{}", which is the 2 bytes counted here.
  EXPECT_TRUE(api.body.ends_with(R"("status":"done","total_bytes":2})")) << api.body;

  auto listed = server_->json_of(server_->get("/v1/downloads"));
  ASSERT_EQ(listed["downloads"].size(), 1u);
  EXPECT_EQ(listed["downloads"][0], done);
}

// Shows that a model is held while its download runs and released by a cancel.
TEST_F(DownloadRoutes, OneRunningDownloadPerModelThenCancelAndStartAgain) {
  host(stalled_model());
  const std::string first = started("tiny");
  // Waits until the large file appears in the record. From there the stall keeps the download
  // running for the checks below.
  until(first, [](const json::Value& s) { return s["files"].contains("weights.bin"); });

  // The first download was started under /api and this one is tried under /v1, so the limit holds
  // across both prefixes.
  auto busy = start("tiny", "/v1");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "download already in progress for tiny: " + first);
  auto listed = server_->json_of(server_->get("/api/downloads"));
  EXPECT_EQ(listed["downloads"].size(), 1u);

  auto cancelled = server_->post("/api/downloads/" + first + "/cancel", json::Value::object());
  // The reply to the cancel already reports the new status, so no polling is needed.
  EXPECT_EQ(server_->json_of(cancelled)["status"], "cancelled");
  auto again = server_->post("/v1/downloads/" + first + "/cancel", json::Value::object());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "download " + first + " is not running (status: cancelled)");

  // The single stall was spent on the first download, so this one runs to the end.
  const std::string second = started("tiny");
  EXPECT_NE(second, first);
  EXPECT_EQ(settled(second)["status"], "done");
}

TEST_F(DownloadRoutes, UnknownModelsAndIds) {
  // The catalogue is not consulted up front: the download itself ends in error.
  const std::string id = started("no-such-model");
  json::Value s = settled(id);
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error"], "unknown snapshot model id: no-such-model");

  // Reading an unknown id gives 404, but cancelling it gives 400 with the same text.
  auto missing = server_->get("/api/downloads/dl-1-1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "unknown download id: dl-1-1");
  auto not_cancelled = server_->post("/api/downloads/dl-1-1/cancel", json::Value::object());
  EXPECT_EQ(not_cancelled.status, 400);
  EXPECT_EQ(not_cancelled.body, "unknown download id: dl-1-1");

  // The body is well-formed JSON with a number where a string is needed, hence 422 for the type
  // and no download id.
  auto typed = server_->post("/api/downloads", json::Value{{"model_id", 7}});
  EXPECT_EQ(typed.status, 422);
  EXPECT_TRUE(typed.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << typed.body;
}

}  // namespace
}  // namespace tq::server
