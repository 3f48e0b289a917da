// The read-only model routes: each answers what the window's command answers, as a document.

#include <gtest/gtest.h>

#include <fstream>

#include "models/knowledge.h"
#include "models/models.h"
#include "server/api_server.h"
#include "support/temp_dir.h"

namespace tq::server {
namespace {

using tq::testing::ApiServer;

// Gives each test its own directories, environment and running server. The tests change the model
// directory or the benchmark store behind the server's back and then look at what the routes
// answer.
class ModelRoutes : public ::testing::Test {
 protected:
  // The environment is set first, so that the catalogue and the server start with the temporary
  // paths and the local addresses.
  void SetUp() override {
    env_.set("HOME", (dir_.path() / "home").string())
        .set("TARNQUIVER_MODEL_HOME", (dir_.path() / "models").string())
        // The background catalogue refresh and the market data stay on this machine.
        .set("TARNQUIVER_CATALOG_URL", "http://127.0.0.1:9/catalog")
        .set("TARNQUIVER_AA_URL", "http://127.0.0.1:9");
    models::testing::reset_catalog();
    // The server is held in an optional so that it can be built here. A plain member would be
    // constructed before SetUp runs, with the environment not yet set.
    server_.emplace();
  }
  void TearDown() override {
    // The server goes first, while its directories and environment still exist. The catalogue is
    // reset after that, when the server can no longer use it.
    server_.reset();
    models::testing::reset_catalog();
  }
  // The speeds used in these tests, such as 10.5 and 20.0, are exact as floats, so the cast loses
  // nothing and the answers can be compared for equality. A value like 0.1 would come back
  // slightly different.
  void record_benchmark(const std::string& model, double tok_per_sec) {
    auto done = server_->db()->record_benchmark(model, static_cast<float>(tok_per_sec), 4.5f, 1200);
    ASSERT_TRUE(done) << done.error();
  }
  // Makes later benchmark queries fail by removing their table through the server's own
  // connection. The handle is given up when the function ends, before the next request needs the
  // store.
  void break_store() {
    auto locked = server_->db()->conn();
    ASSERT_TRUE(locked.conn.exec("DROP TABLE benchmarks"));
  }
  // Keeps the order of the list, since the tests compare order as well as content.
  static std::vector<std::string> ids_of(const json::Value& list) {
    std::vector<std::string> ids;
    for (const auto& item : list) ids.push_back(item["id"].get<std::string>());
    return ids;
  }
  std::vector<std::string> keys_of(const std::string& body) {
    std::vector<std::string> keys;
    // Ordered keeps the keys as they stand in the text. The document is held in a local because
    // items() only refers to it and a temporary would be gone before the loop ran.
    const auto parsed = json::Ordered::parse(body);
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    return keys;
  }

  tq::testing::TempDir dir_;
  tq::testing::EnvVars env_;
  std::optional<ApiServer> server_;
};

TEST_F(ModelRoutes, DownloadedModelsUnderBothPrefixes) {
  EXPECT_EQ(server_->get("/api/models").body, "[]");
  // The directories are made in reverse order, so the sorted answer cannot simply be the order of
  // creation. They appear after the server has already answered an empty list, which shows that
  // the list is not fixed at start.
  for (const char* id : {"b-model", "a-model"}) {
    std::filesystem::create_directories(dir_.path() / "models" / id);
    std::ofstream(dir_.path() / "models" / id / "config.json") << "{}";
  }
  // A directory without a `config.json` does not count as downloaded, so `partial` must be missing
  // from the list.
  std::filesystem::create_directories(dir_.path() / "models" / "partial");
  auto api = server_->get("/api/models");
  EXPECT_EQ(server_->json_of(api), json::to_value(models::list()));
  EXPECT_EQ(ids_of(server_->json_of(api)), (std::vector<std::string>{"a-model", "b-model"}));
  EXPECT_EQ(api.body, server_->get("/v1/models").body);
}

TEST_F(ModelRoutes, SnapshotCatalogueUnderBothNames) {
  auto api = server_->get("/api/snapshots");
  auto v1 = server_->get("/v1/models/catalog");
  EXPECT_EQ(api.body, v1.body);
  json::Value list = server_->json_of(api);
  // The first element is read further down, so an empty list has to end the test here.
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list, json::to_value(models::snapshots()));
  // The built-in catalogue, in its own order.
  EXPECT_EQ(ids_of(list),
            (std::vector<std::string>{
                "gemma-4-e2b-it-qat-mlx-vlm-tarnquiver", "gemma-4-e2b-it-mlx-vlm-4bit",
                "gemma-4-e4b-it-qat-mlx-vlm-tarnquiver", "gemma-4-e4b-it-mlx-vlm-4bit", "gemma-4-12b-it-mlx-vlm-4bit",
                "gemma-4-12b-it-mlx-vlm-bf16", "gemma-4-26b-a4b-it-qat-mlx-vlm-tarnquiver",
                "gemma-4-26b-a4b-it-mlx-vlm-bf16", "gemma-4-31b-it-mlx-vlm-bf16",
                "diffusiongemma-26b-a4b-it-mlx-vlm-4bit", "diffusiongemma-26b-a4b-it-mlx-vlm-bf16"}));
  auto keys = keys_of(list[0].dump());
  EXPECT_EQ(keys.front(), "approx_gb");
  EXPECT_EQ(keys.back(), "tier");
  EXPECT_EQ(keys.size(), 17u);
  EXPECT_NE(api.body.find(R"("short_name":)"), std::string::npos) << "absent values are written as null";
}

TEST_F(ModelRoutes, DossiersInCompiledOrderWithSortedKeys) {
  auto response = server_->get("/api/dossiers");
  json::Value list = server_->json_of(response);
  EXPECT_EQ(ids_of(list),
            (std::vector<std::string>{"google-gemma-4", "zai-glm-5-2", "google-gemma-4-tarnquiver-snapshots"}));
  EXPECT_EQ(list, json::to_value(commands::knowledge_dossiers()));
  // The response text is parsed again as Ordered, so that the key order checked is the one
  // actually sent.
  for (const auto& item : json::Ordered::parse(response.body)) {
    std::vector<std::string> keys;
    for (const auto& kv : item.items()) keys.push_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"excerpt", "family", "id", "last_pricing_check", "private", "provider",
                                              "sizes", "source", "strong_at", "title", "weak_at"}));
  }
}

TEST_F(ModelRoutes, BenchmarksNewestFirstAndStoreFailureIs502) {
  EXPECT_EQ(server_->get("/api/benchmarks").body, "[]");
  // The two rows are recorded one straight after the other with no wait between, and the later one
  // must still come first.
  record_benchmark("first-model", 10.5);
  record_benchmark("second-model", 20.0);
  json::Value rows = server_->json_of(server_->get("/api/benchmarks"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["model"], "second-model");
  EXPECT_EQ(rows[1]["model"], "first-model");
  EXPECT_EQ(rows[0]["tok_per_sec"], 20.0);
  EXPECT_EQ(keys_of(rows[0].dump()),
            (std::vector<std::string>{"load_ms", "mem_gb", "model", "run_at", "tok_per_sec"}));

  break_store();
  // The failure text has to mention `benchmarks`, the table that was dropped, so the store's
  // reason reaches the caller.
  auto failed = server_->get("/api/benchmarks");
  EXPECT_EQ(failed.status, 502);
  EXPECT_NE(failed.body.find("benchmarks"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.headers.get("content-type"), "text/plain; charset=utf-8");
}

TEST_F(ModelRoutes, ProfileEchoesTheIdAndAnswersWhateverItCanGet) {
  // The benchmark belongs to `m`, yet it is expected in the profile of another id: the profile
  // lists the stored benchmarks without filtering them by id.
  record_benchmark("m", 12.0);
  auto response = server_->get("/api/profile/no%20such%20model");
  json::Value profile = server_->json_of(response);
  EXPECT_EQ(keys_of(response.body), (std::vector<std::string>{"artificial_analysis", "benchmarks", "dossiers", "id"}));
  EXPECT_EQ(profile["id"], "no such model");
  EXPECT_EQ(profile["artificial_analysis"], json::Value::array()) << "no market-data key is set";
  EXPECT_EQ(profile["benchmarks"].size(), 1u);
  EXPECT_EQ(profile["dossiers"], json::to_value(commands::knowledge_dossiers()));

  // With the table gone the profile still answers, with an empty list in place of the rows, where
  // `/api/benchmarks` answers 502.
  break_store();
  json::Value degraded = server_->json_of(server_->get("/api/profile/x"));
  EXPECT_EQ(degraded["benchmarks"], json::Value::array());
  EXPECT_EQ(degraded["id"], "x");
  // The profile is served under `/api` only.
  EXPECT_EQ(server_->get("/v1/profile/x").status, 404);
}

}  // namespace
}  // namespace tq::server
