// Model market data: the key gate, the 12-hour cache file, the mapping of the service's answer
// and the error texts.
#include <gtest/gtest.h>

#include "support/helper_env.h"
#include "core/time.h"
#include "models/aa.h"
#include "store/db.h"
#include "support/http_fake.h"

namespace tq::aa {
namespace {

using tq::testing::ScopedEnv;
using tq::testing::TempDir;
using tq::testing::read_file;
using tq::testing::write_file;

// The frozen present of these tests. The literal 1800000000 in the cache texts below is this same
// number, so the two must change together.
constexpr std::int64_t kNow = 1'800'000'000;

// Gives each test its own directory, database and frozen clock. A test usually calls `serve` and
// `set_key` first, then `models`, and reads the outcome from the returned list, the request count
// and the cache file.
class MarketData : public ::testing::Test {
 protected:
  // Until `serve` is called the address is a loopback port where no listener is expected, so a
  // test that forgets it gets a connection error instead of reaching the real service.
  void SetUp() override {
    auto db = Db::open(dir_.path());
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    env_.set("TARNQUIVER_AA_URL", "http://127.0.0.1:1");
  }

  // Starts the fake and points the service address at it. `fake_` keeps it alive for the rest of
  // the test; `requests()` dereferences it, so `serve` must come first.
  void serve(const json::Value& routes) {
    auto fake = tq::testing::start_http_fake(routes);
    ASSERT_TRUE(fake) << fake.error();
    fake_.emplace(std::move(*fake));
    env_.set("TARNQUIVER_AA_URL", fake_->base_url());
  }
  // 999 stands for a request log that could not be read; it matches none of the expected counts,
  // so the comparison fails instead of passing as zero.
  std::size_t requests() {
    auto got = tq::testing::fake_requests(*fake_);
    return got ? got->size() : 999;
  }
  std::filesystem::path cache() const { return dir_.path() / "aa_cache.json"; }
  // `data` is pasted in as raw JSON, which lets a test store records that the code itself would
  // not write.
  void write_cache_at(std::int64_t stamp, const std::string& data = R"([{"name":"cached"}])") {
    write_file(cache(), R"({"cached_at":)" + std::to_string(stamp) + R"(,"data":)" + data + "}");
  }
  void set_key(const std::string& key) { ASSERT_TRUE(db_->setting_set("aa_api_key", key)); }

  // Members are destroyed in reverse order, so the fake and this fixture's hold on the database go
  // before the directory they were used with.
  TempDir dir_;
  ScopedEnv env_;
  std::shared_ptr<Db> db_;
  std::optional<tq::testing::FakeService> fake_;
  // With time standing still, a cache written by one call has age zero at the next, and the stamp
  // in the file can be compared exactly.
  time::ScopedClock clock_{std::make_shared<time::FixedClock>(time::from_unix_seconds(kNow))};
};

json::Value models_route(const json::Value& answer) {
  return json::Value::array({{{"path", "/api/v2/data/llms/models"}, {"json", answer}}});
}

// The cache here is fresh and the service would answer, yet the list is empty: the missing key is
// decided before either is used. It is a success with no records, not an error.
TEST_F(MarketData, WithoutKeyTheListIsEmptyAndNothingIsTouched) {
  serve(models_route({{"data", json::Value::array({{{"name", "m"}}})}}));
  write_cache_at(kNow);
  const std::string before = read_file(cache());
  auto list = models(*db_);
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(read_file(cache()), before);
}

TEST_F(MarketData, FreshCacheIsServedAndStaleOrBadCacheIsRefetched) {
  serve(models_route({{"data", json::Value::array({{{"name", "fetched"}}})}}));
  set_key("k");
  // `want` is the name of the single record returned, which tells where it came from: "cached"
  // from the file, "fetched" from the fake.
  struct Case {
    const char* name;
    std::string cache;
    std::string want;
  };
  const std::string fresh_data = R"([{"name":"cached","extra":1}])";
  // The limit is inclusive: 43200 seconds is 12 hours, so a stamp of 1799956800 is still served
  // and 1799956799 is not. A stamp 500 seconds ahead also counts as fresh. An unreadable file
  // leads to a new request, not to an error.
  const Case cases[] = {
      {"exactly 12 hours old", R"({"cached_at":)" + std::to_string(kNow - 43200) + R"(,"data":)" + fresh_data + "}", "cached"},
      {"stamped in the future", R"({"cached_at":)" + std::to_string(kNow + 500) + R"(,"data":)" + fresh_data + "}", "cached"},
      {"one second too old", R"({"cached_at":)" + std::to_string(kNow - 43201) + R"(,"data":)" + fresh_data + "}", "fetched"},
      {"stamp as a real", R"({"cached_at":1.7e9,"data":[{"name":"cached"}]})", "fetched"},
      {"stamp as a string", R"({"cached_at":"1800000000","data":[{"name":"cached"}]})", "fetched"},
      {"negative stamp", R"({"cached_at":-1,"data":[{"name":"cached"}]})", "fetched"},
      {"record without name", R"({"cached_at":1800000000,"data":[{"slug":"s"}]})", "fetched"},
      {"data missing", R"({"cached_at":1800000000})", "fetched"},
      {"not JSON", R"({"cached_at":1800000000,"data":[)", "fetched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round replaces the whole file, because a refetch in the round before has left a fresh
    // cache behind.
    write_file(cache(), c.cache);
    auto list = models(*db_);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, c.want);
  }
  // A cached record without ttft reads with ttft absent.
  write_cache_at(kNow, R"([{"name":"n","ttft":null,"tok_per_sec":12}])");
  auto partial = read_cache(*db_);
  ASSERT_TRUE(partial);
  EXPECT_FALSE((*partial)[0].ttft);
  EXPECT_EQ((*partial)[0].tok_per_sec, 12.0);
}

TEST_F(MarketData, AnswerIsMappedSentWithTheKeyAndCachedSorted) {
  // The first record mixes good and wrong types, the second has wrong types where text and objects
  // belong, and the third is no object at all. None of them may make the whole answer fail.
  const json::Value answer = {
      {"data",
       json::Value::array(
           {{{"name", "Model A"},
             {"slug", "model-a"},
             {"model_creator", {{"name", "Maker"}}},
             {"evaluations", {{"artificial_analysis_intelligence_index", 57}, {"artificial_analysis_coding_index", "60"}}},
             {"pricing", {{"price_1m_input_tokens", 0.5}, {"price_1m_output_tokens", -1}, {"price_1m_blended_3_to_1", true}}},
             {"median_output_tokens_per_second", 101.25},
             {"median_time_to_first_token_seconds", nullptr}},
            {{"name", 7}, {"pricing", "cheap"}, {"model_creator", "x"}},
            "bare string"})},
      {"other", 1}};
  serve(models_route(answer));
  set_key("secret-key");
  auto list = models(*db_);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  // Only real JSON numbers are taken: 57 becomes 57.0 and -1 is kept as -1.0, while the string
  // "60" and the value true become null.
  EXPECT_EQ(json::write((*list)[0]),
            R"({"name":"Model A","slug":"model-a","creator":"Maker","intelligence":57.0,)"
            R"("coding_index":null,"price_in":0.5,"price_out":-1.0,"price_blended":null,)"
            R"("tok_per_sec":101.25,"ttft":null})");
  // A record with nothing usable is kept, not dropped, so the list has as many entries as the
  // answer. Its name falls back to an empty string, where the other fields become null.
  const std::string empty_record =
      R"({"name":"","slug":null,"creator":null,"intelligence":null,"coding_index":null,)"
      R"("price_in":null,"price_out":null,"price_blended":null,"tok_per_sec":null,"ttft":null})";
  EXPECT_EQ(json::write((*list)[1]), empty_record);
  EXPECT_EQ(json::write((*list)[2]), empty_record);

  auto sent = tq::testing::fake_requests(*fake_);
  ASSERT_TRUE(sent && sent->size() == 1u);
  EXPECT_EQ((*sent)[0]["method"], "GET");
  EXPECT_EQ((*sent)[0]["headers"]["x-api-key"], "secret-key");

  const std::string file = read_file(cache());
  // In the file the keys of a record are in alphabetical order, so `coding_index` comes first; a
  // record written directly, as checked above, starts with `name`.
  EXPECT_TRUE(file.starts_with(R"({"cached_at":1800000000,"data":[{"coding_index":null,"creator":"Maker",)")) << file;
  EXPECT_FALSE(file.ends_with("\n"));
  // The next call is answered from the file.
  auto again = models(*db_);
  ASSERT_TRUE(again);
  EXPECT_EQ(requests(), 1u);
}

// An answer without `data` counts as an empty list, unlike a cache file without it, which is
// refetched. The stored empty list is a valid cache too: the second call sends nothing.
TEST_F(MarketData, EmptyObjectAnswerIsCachedAsAnEmptyList) {
  serve(models_route(json::Value::object()));
  set_key("k");
  auto list = models(*db_);
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(read_file(cache()), R"({"cached_at":1800000000,"data":[]})");
  ASSERT_TRUE(models(*db_));
  EXPECT_EQ(requests(), 1u);
}

// The fake gives its two responses in turn, so the first call sees the 429 and the second the
// unreadable body. The second call reaches the service only because a failure leaves no cache
// file.
TEST_F(MarketData, FailuresHaveTheirOwnTexts) {
  serve(json::Value::array({{{"path", "/api/v2/data/llms/models"},
                             {"responses", json::Value::array({{{"status", 429}, {"body", "slow down"}},
                                                              {{"body", "not json"}}})}}}));
  set_key("k");
  auto limited = models(*db_);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "AA returned 429 Too Many Requests");
  auto garbage = models(*db_);
  ASSERT_FALSE(garbage);
  // The "AA " texts belong to status and transport failures; an answer that arrives but cannot be
  // parsed carries a different text.
  EXPECT_FALSE(garbage.error().starts_with("AA ")) << garbage.error();
  EXPECT_FALSE(std::filesystem::exists(cache()));

  env_.set("TARNQUIVER_AA_URL", "http://127.0.0.1:1");
  auto refused = models(*db_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("AA request failed: ")) << refused.error();
}

// A line break would end the header that carries the key, so the call fails with no request made.
// The error text must not repeat the key, since it may be shown or logged.
TEST_F(MarketData, KeyWithLineBreakIsRefusedBeforeSending) {
  serve(models_route({{"data", json::Value::array()}}));
  set_key("bad\nkey");
  auto r = models(*db_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("AA request failed: ")) << r.error();
  EXPECT_EQ(r.error().find("bad\nkey"), std::string::npos);
  EXPECT_EQ(requests(), 0u);
}

// The fetch itself succeeds, yet the call fails because its result cannot be stored. Two requests
// for two calls show that the first answer was not kept in memory either.
TEST_F(MarketData, UnwritableCacheFailsAndTheNextCallAsksAgain) {
  serve(models_route({{"data", json::Value::array({{{"name", "m"}}})}}));
  set_key("k");
  // A directory in the cache file's place cannot be written, whoever runs the test.
  std::filesystem::create_directory(cache());
  auto first = models(*db_);
  auto second = models(*db_);
  ASSERT_FALSE(first);
  EXPECT_FALSE(first.error().empty());
  EXPECT_FALSE(second);
  EXPECT_EQ(requests(), 2u);
}

TEST(MarketAttribution, NamesTheServiceAndItsSite) {
  EXPECT_EQ(attribution(), "Artificial Analysis · https://artificialanalysis.ai");
}

}  // namespace
}  // namespace tq::aa
