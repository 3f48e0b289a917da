// The model catalogue: parsing, the refresh's freshness and back-off, the snapshot index over
// model directories on disk, the list of downloaded models and the context window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>

#include "support/helper_env.h"
#include "core/json/json.h"
#include "models/models.h"
#include "shell/bin.h"
#include "support/http_fake.h"

namespace tq::models {
namespace {

using namespace std::chrono_literals;
using tq::testing::ScopedEnv;
using tq::testing::TempDir;
using tq::testing::write_file;

// Wraps rows in the document shape parse_catalog reads. The schema defaults to the one it accepts,
// so a test passes another string only to provoke the mismatch refusal.
std::string envelope(const json::Value& rows, std::string_view schema = kCatalogSchema) {
  return json::write(json::Value{{"schema_version", schema}, {"models", rows}});
}

// Builds the smallest row the parser takes. The extra fields are merged last, so they can replace
// a default as well as add to it: passing {"loader", " "} turns a good row into a refused one.
json::Value row(std::string id, json::Value extra = json::Value::object()) {
  json::Value r{{"id", id}, {"loader", "mlx_vlm"}, {"session_url", "https://s/session?model=" + id}};
  r.update(extra);
  return r;
}

TEST(Catalog, ParsesRowsWithDefaultsAndKeepsDocumentOrder) {
  // Three rows go in and two come out, because the row whose id is only blanks is dropped without
  // an error. The remaining ids stay as b then a, which a sort would swap, and the unknown field
  // is ignored.
  auto rows = parse_catalog(envelope(json::Value::array(
      {row("b-model", {{"approx_gb", 3.6}, {"file_count", 12}, {"unknown", true}}), row("  "),
       row("a-model", {{"name", "  "}})})));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "b-model");
  EXPECT_EQ((*rows)[0].name, "b-model");  // a row without a name is listed under its id
  EXPECT_EQ((*rows)[0].file_count, 12u);
  EXPECT_EQ((*rows)[1].name, "  ");  // a name of blanks stays
  // Optional fields without a value are written as null rather than left out, and the fields about
  // the disk take their defaults, since parsing alone doesn't look there.
  EXPECT_EQ(json::write((*rows)[0]),
            R"({"id":"b-model","short_name":null,"session_url":"https://s/session?model=b-model",)"
            R"("name":"b-model","approx_gb":3.6,"loader":"mlx_vlm","default_rung":false,"notes":"",)"
            R"("certified":null,"family":null,"tier":null,"quant":null,"file_count":12,"cached":false,)"
            R"("incomplete":false,"path":null,"manifest":false})");
}

TEST(Catalog, RefusesBadDocumentsWhole) {
  // Only the start of the message is compared, so the JSON parser's own wording after "catalog
  // parse failed: " may change freely.
  struct Case {
    std::string text;
    std::string want_prefix;
  };
  // A blank id and an invalid row are treated differently. Rows with blank ids are skipped, and
  // the document fails only when none remain; a row that has an id but lacks its session_url, or
  // has a blank loader, rejects the whole document even beside the good row "ok". The message
  // quotes the id as a JSON string, so quotes inside it come out escaped.
  const Case cases[] = {
      {envelope(json::Value::array({row("a")}), "tarnquiver.model_catalog.v2"),
       "catalog schema mismatch: tarnquiver.model_catalog.v2"},
      {envelope(json::Value::array({row(" "), row("\t")})), "catalog listed no models"},
      {envelope(json::Value::array({row("ok"), json::Value{{"id", "no \"url\""}, {"loader", "x"}}})),
       R"(catalog row invalid: "no \"url\"")"},
      {envelope(json::Value::array({row("blank-loader", {{"loader", " "}})})),
       R"(catalog row invalid: "blank-loader")"},
      {R"({"models": []})", "catalog parse failed: missing field `schema_version`"},
      {"not json", "catalog parse failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rows = parse_catalog(c.text);
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().starts_with(c.want_prefix)) << rows.error();
  }
}

TEST(Catalog, BuiltInCatalogueHasElevenEntriesInOrder) {
  const auto list = builtin_catalog();
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(list.front().id, "gemma-4-e2b-it-qat-mlx-vlm-tarnquiver");
  EXPECT_EQ(list.front().short_name, "tarnquiver-small");
  EXPECT_TRUE(list.front().default_rung);
  EXPECT_EQ(list.back().id, "diffusiongemma-26b-a4b-it-mlx-vlm-bf16");
  // Both counters add a bool as 0 or 1, so the sums below give the number of entries with the
  // property.
  int defaults = 0, short_names = 0;
  for (const auto& e : list) {
    EXPECT_EQ(e.loader, "mlx_vlm");
    ASSERT_TRUE(e.session_url);
    EXPECT_TRUE(e.session_url->ends_with("/session?model=" + e.id + "&ttl=21600")) << *e.session_url;
    defaults += e.default_rung;
    short_names += e.short_name.has_value();
    // A built-in entry carries no file count, and its disk fields stay unset until snapshots()
    // fills them from the models directory.
    EXPECT_FALSE(e.file_count || e.path || e.cached || e.incomplete || e.manifest);
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(short_names, 3);
  // f32 sizes are written in their shortest form.
  EXPECT_NE(json::write(list.front()).find(R"("approx_gb":3.6,)"), std::string::npos);
  // A whole number keeps its ".0", so 22 is still written as a floating-point value.
  EXPECT_NE(json::write(list[5]).find(R"("approx_gb":22.0,)"), std::string::npos);
}

TEST(Catalog, UrlAndModelsDirectoryOverrides) {
  ScopedEnv env;
  // A URL of blanks counts as unset and gives the default address; an empty model home falls back
  // to the directory under HOME.
  env.set("TARNQUIVER_CATALOG_URL", "   ").set("HOME", "/home/u").set("TARNQUIVER_MODEL_HOME", "");
  EXPECT_EQ(catalog_url(), "https://models.tarnquiver.dev/catalog");
  EXPECT_EQ(models_dir(), std::filesystem::path("/home/u/.tarnquiver/models"));
  // Blanks only decide whether a value counts as set. Once it does, it is used exactly as written,
  // leading and trailing spaces included.
  env.set("TARNQUIVER_CATALOG_URL", " http://x/c").set("TARNQUIVER_MODEL_HOME", " /m ");
  EXPECT_EQ(catalog_url(), " http://x/c");
  EXPECT_EQ(models_dir(), std::filesystem::path(" /m "));
  // With neither variable there is no models directory at all, unlike bootstrap::models_dir, which
  // then falls back to the current directory.
  env.unset("TARNQUIVER_MODEL_HOME").unset("HOME");
  EXPECT_FALSE(models_dir());
}

// Each test moves the catalogue's monotonic clock by hand.
class CatalogRefresh : public ::testing::Test {
 protected:
  // The clock captures its own copy of the shared pointer, so the counter outlives the fixture for
  // as long as the catalogue still holds the clock.
  void SetUp() override {
    auto s = seconds_;
    models::testing::reset_catalog(
        [s] { return std::chrono::steady_clock::time_point(std::chrono::seconds(s->load())); });
  }
  // Resets without handing over a clock, so neither the fetched list nor the hand-moved time
  // reaches the next test.
  void TearDown() override { models::testing::reset_catalog(); }
  void advance(std::int64_t by) { *seconds_ += by; }

  // Gives 999 when the fake can't be asked. A zero would let the checks that expect no request
  // pass by accident.
  std::size_t requests(const tq::testing::FakeService& fake) {
    auto got = tq::testing::fake_requests(fake);
    return got ? got->size() : 999;
  }

  // The start value is arbitrary: the tests depend only on the differences that advance() makes.
  std::shared_ptr<std::atomic<std::int64_t>> seconds_ = std::make_shared<std::atomic<std::int64_t>>(1000);
  ScopedEnv env_;
};

TEST_F(CatalogRefresh, FreshListIsReusedAndStaleListIsFetchedAgain) {
  const std::string doc = envelope(json::Value::array({row("hosted-a"), row("hosted-b")}));
  auto fake = tq::testing::start_http_fake(json::Value::array(
      {{{"path", "/catalog"}, {"body", doc}, {"headers", {{"content-type", "application/json"}}}}}));
  ASSERT_TRUE(fake) << fake.error();
  env_.set("TARNQUIVER_CATALOG_URL", fake->base_url() + "/catalog");
  TempDir dir;
  env_.set("TARNQUIVER_MODEL_HOME", dir.path().string());

  // Fetched by a program of its own: the TLS libraries, which never unload, stay out of this one
  // (unless an earlier test in this process loaded them).
  auto tls_mapped = [] {
    // Linux lists the libraries mapped into this process here, so finding the name means that the
    // TLS library has been loaded.
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find("libssl") != std::string::npos;
  };
  const bool tls_before = tls_mapped();
  EXPECT_EQ(snapshots().size(), 11u);  // built in until a fetch succeeds
  ASSERT_EQ(refresh_catalog(), 2u);
  if (!tls_before) EXPECT_FALSE(tls_mapped());
  EXPECT_EQ(requests(*fake), 1u);
  const auto hosted = snapshots();
  ASSERT_EQ(hosted.size(), 2u);  // replaced whole, not merged
  EXPECT_EQ(hosted[0].id, "hosted-a");

  // The fetch happened at second 1000, so the ages checked are 10, 299 and 400 seconds. The last
  // step also shows that reuse doesn't renew the age: counted from the reuse at 299, the list
  // would be only 101 seconds old and no second request would follow.
  advance(10);
  EXPECT_EQ(refresh_catalog(), 2u);
  advance(289);  // 299 s old: still fresh
  EXPECT_EQ(refresh_catalog(), 2u);
  EXPECT_EQ(requests(*fake), 1u);
  advance(101);  // 400 s old
  EXPECT_EQ(refresh_catalog(), 2u);
  EXPECT_EQ(requests(*fake), 2u);
}

TEST_F(CatalogRefresh, FailedAttemptBacksOffAndKeepsTheLastGoodList) {
  // The replies are served in turn, one per request: a good list, a 503, then a document with the
  // wrong schema. A refresh that is backed off sends nothing and so uses up no reply.
  auto fake = tq::testing::start_http_fake(json::Value::array(
      {{{"path", "/catalog"},
        {"responses", json::Value::array({{{"body", envelope(json::Value::array({row("good")}))}},
                                          {{"status", 503}, {"body", "down"}},
                                          {{"body", envelope(json::Value::array({row("x")}), "v9")}}})}}}));
  ASSERT_TRUE(fake) << fake.error();
  env_.set("TARNQUIVER_CATALOG_URL", fake->base_url() + "/catalog");

  ASSERT_EQ(refresh_catalog(), 1u);
  // In clock seconds: good list at 1000, failed attempt at 1400, refusal at 1430, new attempt at
  // 1460. The back-off is counted from the failed attempt and is over once exactly 60 seconds have
  // passed.
  advance(400);
  auto failed = refresh_catalog();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "catalog request failed: 503 Service Unavailable");
  advance(30);  // stale list, but the failed attempt was 30 s ago
  auto backed_off = refresh_catalog();
  ASSERT_FALSE(backed_off);
  EXPECT_EQ(backed_off.error(), "catalog fetch backed off");
  EXPECT_EQ(requests(*fake), 2u);
  advance(30);
  auto mismatch = refresh_catalog();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "catalog schema mismatch: v9");
  // Neither the 503 nor the mismatch touched the stored list; a failing refresh reports its error
  // while readers still get the last good rows.
  ASSERT_EQ(snapshots().size(), 1u);
  EXPECT_EQ(snapshots()[0].id, "good");
}

TEST_F(CatalogRefresh, UnreachableServiceIsARequestFailure) {
  // Nothing is expected to listen on this loopback port, so the connection fails at once without
  // leaving the machine.
  env_.set("TARNQUIVER_CATALOG_URL", "http://127.0.0.1:1/catalog");
  auto r = refresh_catalog();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("catalog request failed: ")) << r.error();
}

// Only the fetcher beside the running executable is run: with none there (or one that may not
// be run), the build tree's copy is not taken instead.
TEST_F(CatalogRefresh, OnlyTheFetcherBesideTheExecutableRuns) {
  auto fake = tq::testing::start_http_fake(json::Value::array(
      {{{"path", "/catalog"}, {"body", envelope(json::Value::array({row("hosted")}))}}}));
  ASSERT_TRUE(fake) << fake.error();
  env_.set("TARNQUIVER_CATALOG_URL", fake->base_url() + "/catalog");
  TempDir installed;
  // The real layout is read first so that its build tree can be passed on. The fetcher there stays
  // reachable in principle, which is what makes the refusals below meaningful.
  const auto real = bin::layout();
  ASSERT_TRUE(real.executable);
  bin::set_layout(bin::Layout{installed.path() / "tarnquiver-desktop", real.build_tree});
  // The destructor puts the layout back even when an ASSERT leaves the test early. Declared after
  // the temporary directory, it runs before that directory is deleted.
  struct Restore {
    ~Restore() { bin::set_layout(std::nullopt); }
  } restore;
  const std::filesystem::path beside = installed.path() / "tarnquiver-fetch";
  const std::string missing = "catalog request failed: tarnquiver-fetch is missing beside the application";

  auto none = refresh_catalog();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), missing);
  write_file(beside, "#!/bin/sh\nexit 0\n");
  // Without the execute permission the file is reported just like a missing one.
  std::filesystem::permissions(beside, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A missing fetcher counts as a failed attempt too. Without this step the next refresh would
  // answer "catalog fetch backed off" and the check of the file would not be reached.
  advance(60);
  auto unrunnable = refresh_catalog();
  ASSERT_FALSE(unrunnable);
  EXPECT_EQ(unrunnable.error(), missing);
  EXPECT_EQ(requests(*fake), 0u);

  // The build's own, put beside the executable, fetches.
  std::filesystem::remove(beside);
  // The old file has to be removed first, since creating a link over an existing name fails. A
  // link beside the executable is accepted as the fetcher.
  std::filesystem::create_symlink(std::filesystem::path(TQ_BUILD_DIR) / "tarnquiver-fetch", beside);
  advance(60);
  ASSERT_EQ(refresh_catalog(), 1u);
  EXPECT_EQ(requests(*fake), 1u);
}

class ModelsOnDisk : public ::testing::Test {
 protected:
  // The reset returns to the built-in list, so the tests can count on its eleven entries whatever
  // an earlier test fetched.
  void SetUp() override {
    env_.set("TARNQUIVER_MODEL_HOME", dir_.path().string());
    models::testing::reset_catalog();
  }
  std::filesystem::path model(const std::string& id) { return dir_.path() / id; }

  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(ModelsOnDisk, SnapshotIndexReportsCachedIncompleteAndMissing) {
  const std::string cached = "gemma-4-e2b-it-qat-mlx-vlm-tarnquiver";
  const std::string partial = "gemma-4-e2b-it-mlx-vlm-4bit";
  // The two ids are the first two built-in entries, hence indexes 0 and 1 below. A config.json
  // makes a directory count as cached, unless the marker file says that its download is
  // unfinished; then the entry is incomplete and has no path. The serving file sets the manifest
  // flag.
  write_file(model(cached) / "config.json", "{}");
  write_file(model(cached) / "tarnquiver.serving.json", "{}");
  write_file(model(partial) / "config.json", "{}");
  write_file(model(partial) / ".tarnquiver-snapshot.incomplete", "");

  const auto list = snapshots();
  ASSERT_EQ(list.size(), 11u);
  EXPECT_TRUE(list[0].cached);
  EXPECT_FALSE(list[0].incomplete);
  EXPECT_TRUE(list[0].manifest);
  EXPECT_EQ(list[0].path, model(cached).string());
  EXPECT_FALSE(list[1].cached);
  EXPECT_TRUE(list[1].incomplete);
  EXPECT_FALSE(list[1].path);
  EXPECT_FALSE(list[2].cached || list[2].incomplete || list[2].manifest);

}

TEST_F(ModelsOnDisk, CatalogueIdThatIsNotOnePathComponentIsNeverLookedUp) {
  auto fake = tq::testing::start_http_fake(json::Value::array(
      {{{"path", "/catalog"}, {"body", envelope(json::Value::array({row("../escape"), row("ok")}))}}}));
  ASSERT_TRUE(fake) << fake.error();
  env_.set("TARNQUIVER_CATALOG_URL", fake->base_url() + "/catalog");
  // The models directory is moved one level down so that "../escape" points at a directory inside
  // the temporary one. That directory holds a config.json, so a lookup that simply joined the
  // paths would report the row as cached.
  env_.set("TARNQUIVER_MODEL_HOME", (dir_.path() / "models").string());
  write_file(dir_.path() / "models" / "ok" / "config.json", "{}");
  write_file(dir_.path() / "escape" / "config.json", "{}");
  // The odd id doesn't invalidate its row: both rows are kept, and only the lookup on disk is left
  // out.
  ASSERT_EQ(refresh_catalog(), 2u);
  const auto list = snapshots();
  EXPECT_FALSE(list[0].cached);
  EXPECT_FALSE(list[0].path);
  EXPECT_TRUE(list[1].cached);
  // The fixture resets only in SetUp, so the fetched two-row list is dropped here before tests
  // outside the fixture can see it.
  models::testing::reset_catalog();
}

TEST_F(ModelsOnDisk, ListHoldsCompleteSnapshotsSortedWithTopLevelSizes) {
  write_file(model("zeta") / "config.json", "{}");
  // 3 GiB directly inside, 1 GiB in a subdirectory: only the first counts. Sparse files keep
  // the test cheap.
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    std::filesystem::resize_file(write_file(model("zeta") / name, ""), 1ULL << 30);
  }
  std::filesystem::resize_file(write_file(model("zeta") / "sub" / "d.bin", ""), 1ULL << 30);
  // Emptied so that the total is exactly three times 2^30 bytes. It also shows that an empty
  // config.json is enough for the model to be listed.
  std::filesystem::resize_file(model("zeta") / "config.json", 0);
  // The link leads to a file of 1 GiB; were it followed, the size would be 4.0 instead of 3.0.
  std::filesystem::create_symlink(model("zeta") / "a.bin", model("zeta") / "link.bin");
  write_file(model("alpha") / "config.json", "{}");
  // From here on come the entries that must stay out of the list: an unfinished download, a hidden
  // directory, one without config.json and a plain file.
  write_file(model("partial") / "config.json", "{}");
  write_file(model("partial") / ".tarnquiver-snapshot.incomplete", "");
  write_file(model(".hidden") / "config.json", "{}");
  write_file(model("no-config") / "weights.bin", "x");
  write_file(dir_.path() / "plain-file", "x");
  // A link to a model directory is listed, under the link's own name but with the path it resolves
  // to.
  std::filesystem::create_directory_symlink(model("alpha"), model("linked"));

  const auto list = models::list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "alpha");
  EXPECT_EQ(list[1].id, "linked");
  EXPECT_EQ(list[1].path, std::filesystem::canonical(model("alpha")).string());
  EXPECT_EQ(list[2].id, "zeta");
  EXPECT_EQ(list[2].size_gb, 3.0f);
  EXPECT_EQ(json::write(list[2]),
            R"({"id":"zeta","path":")" + std::filesystem::canonical(model("zeta")).string() +
                R"(","size_gb":3.0})");
}

TEST_F(ModelsOnDisk, MissingModelsDirectoryGivesEmptyListAndBuiltInIndex) {
  env_.set("TARNQUIVER_MODEL_HOME", (dir_.path() / "absent").string());
  EXPECT_TRUE(models::list().empty());
  EXPECT_EQ(snapshots().size(), 11u);
  // Now no models directory can be worked out at all, which is handled like an absent one: an
  // empty list, and an index with nothing cached.
  env_.set("TARNQUIVER_MODEL_HOME", "").unset("HOME");
  EXPECT_TRUE(models::list().empty());
  EXPECT_FALSE(snapshots()[0].cached);
}

TEST_F(ModelsOnDisk, ContextWindowTakesTheFirstIntegerPointerInRange) {
  struct Case {
    std::string config;
    std::optional<std::uint64_t> want;
  };
  // Values that are not unsigned integers are passed over: the string "8192", 8192.5 and -1 all
  // let the search go on. The first real integer ends it, even out of range, so 512 gives no
  // result although n_ctx holds 4096. Of the limits, 1024 and 2000000 are accepted, while 2000001
  // is not.
  const Case cases[] = {
      {R"({"text_config": {"max_position_embeddings": 131072}, "n_ctx": 4096})", 131072},
      {R"({"max_position_embeddings": 512, "n_ctx": 4096})", std::nullopt},
      {R"({"max_position_embeddings": "8192", "context_length": 8192})", 8192},
      {R"({"max_position_embeddings": 8192.5, "model_config": {"max_position_embeddings": -1}, "n_ctx": 2048})", 2048},
      {R"({"n_ctx": 2000000})", 2000000},
      {R"({"n_ctx": 2000001})", std::nullopt},
      {R"({"n_ctx": 1024})", 1024},
      {R"({"other": 1})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Each case overwrites the same file, so a result remembered by path would fail the next case.
    write_file(model("ctx") / "config.json", c.config);
    EXPECT_EQ(context_window_tokens(model("ctx")), c.want);
  }
  EXPECT_EQ(context_window_tokens(model("missing")), std::nullopt);
}

}  // namespace
}  // namespace tq::models
