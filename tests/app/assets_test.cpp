/*
 * Compares the embedded front end with the source directory it is built from, then checks the
 * rules for serving it. A key such as /index.html is a file's path under TQ_ASSETS_SOURCE_DIR with
 * a leading slash. The tests walk assets::entries() for the stored, compressed bytes and call
 * assets::get() for the unpacked ones. The other checks cover script hashes, request paths, a
 * stream cut short, and the policy and content type strings.
 */
#include "app/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "core/crypto.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Assets, EveryEntryDecompressesToItsSourceFile) {
  const fs::path root = TQ_ASSETS_SOURCE_DIR;
  std::set<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.insert("/" + fs::relative(e.path(), root).generic_string());
  }
  ASSERT_FALSE(files.empty());
  // Two sets make the last comparison work both ways: a source file that was not embedded fails
  // it, and so does an entry with no source file.
  std::set<std::string> keys;
  for (const auto& entry : assets::entries()) {
    keys.insert(std::string(entry.path));
    auto bytes = assets::get(entry.path);
    ASSERT_TRUE(bytes) << entry.path;
    EXPECT_EQ(*bytes, read_file(root / std::string(entry.path.substr(1)))) << entry.path;
    EXPECT_NE(std::string_view(reinterpret_cast<const char*>(entry.bytes.data()), entry.bytes.size()),
              *bytes) << "stored compressed: " << entry.path;
  }
  EXPECT_EQ(keys, files);
  EXPECT_FALSE(assets::get("/no-such-file.js"));
  EXPECT_FALSE(assets::get("index.html")) << "keys start with /";
}

TEST(Assets, ScriptHashListHasOneSha256PerScript) {
  std::vector<std::string> want;
  for (const auto& entry : assets::entries()) {
    if (entry.path.ends_with(".js")) {
      want.push_back("'sha256-" + crypto::base64_encode(std::string_view(
                                      reinterpret_cast<const char*>(crypto::sha256(*assets::get(entry.path)).data()), 32)) +
                     "'");
    }
  }
  ASSERT_FALSE(want.empty());
  std::vector<std::string> got(assets::script_hashes().begin(), assets::script_hashes().end());
  EXPECT_EQ(got, want);
  // One item is 53 characters: 8 for the opening quote and sha256-, 44 for the base64 of a 32-byte
  // digest, and 1 for the closing quote.
  for (auto& h : got) EXPECT_EQ(h.size(), 53u);
  EXPECT_TRUE(assets::page_script_hashes("/index.html").empty());
}

TEST(Assets, ServingRulesFallBackToTheStartPage) {
  struct Case {
    std::string request, served;
  };
  // Percent escapes are decoded before the lookup, so %69 and %68 become the i and h of
  // index.html. One trailing slash still finds /design.html, while two give the start page, as an
  // unknown name does.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/%69ndex.%68tml", "/index.html"},
      {"/index%2Ehtml", "/index.html"},
      {"/design", "/design.html"},
      {"/design/", "/design.html"},
      {"/404", "/404.html"},
      {"/no/such/page", "/index.html"},
      {"/%ff%fe", "/index.html"},
      {"/design//", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = assets::serve(c.request);
    EXPECT_EQ(served.path, c.served);
    EXPECT_EQ(served.bytes, *assets::get(c.served));
    EXPECT_EQ(served.content_type, "text/html");
  }
}

TEST(Assets, DamagedStreamYieldsTheBytesBeforeTheFault) {
  const auto& entry = *std::ranges::max_element(assets::entries(), {}, [](auto& e) { return e.bytes.size(); });
  std::string whole = *assets::get(entry.path);
  // Half of the largest entry's stream must unpack to a shorter, exact prefix of the file, not to
  // an error or altered bytes.
  std::string part = assets::decompress(entry.bytes.first(entry.bytes.size() / 2));
  EXPECT_LT(part.size(), whole.size());
  EXPECT_EQ(part, whole.substr(0, part.size()));
  EXPECT_EQ(assets::decompress({}), "");
}

TEST(Assets, PagesCarryAStrictPolicy) {
  std::string_view csp = assets::content_security_policy();
  EXPECT_TRUE(csp.starts_with("default-src 'self'"));
  EXPECT_EQ(csp.find("unsafe-inline"), std::string_view::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string_view::npos);
  EXPECT_EQ(assets::content_type_for("/a/b.js"), "text/javascript");
  EXPECT_EQ(assets::content_type_for("/brand/x.svg"), "image/svg+xml");
  EXPECT_EQ(assets::content_type_for("/f.woff2"), "font/woff2");
}

}  // namespace
}  // namespace tq
