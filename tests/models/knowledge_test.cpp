// The built-in dossiers: the compiled-in document and its records.
#include <gtest/gtest.h>

#include <fstream>

#include "core/json/json.h"
#include "models/knowledge.h"

namespace tq::knowledge {
namespace {

TEST(Dossiers, CompiledDocumentIsTheSourceFileUnchanged) {
  // Opened in binary mode so that no newline translation hides a difference from the compiled-in
  // bytes.
  std::ifstream in(std::string(TQ_FAKES_DIR) + "/../../knowledge/dossiers.json", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as an empty string, so a wrong path shows up here and not
  // as a confusing mismatch below.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(dossier_text(), file);
}

TEST(Dossiers, ThreeRecordsInDocumentOrderWithEveryKeyWritten) {
  const auto list = dossiers();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "google-gemma-4");
  EXPECT_EQ(list[1].id, "zai-glm-5-2");
  EXPECT_EQ(list[2].id, "google-gemma-4-tarnquiver-snapshots");
  EXPECT_EQ(list[2].sizes.size(), 5u);
  for (const auto& d : list) {
    SCOPED_TRACE(d.id);
    EXPECT_FALSE(d.private_);
    EXPECT_FALSE(d.last_pricing_check);
    EXPECT_TRUE(d.excerpt.starts_with("Public bundled note: "));
    // size() counts bytes, so a character outside ASCII weighs more than one towards these limits.
    EXPECT_GE(d.excerpt.size(), 270u);
    EXPECT_LE(d.excerpt.size(), 364u);
    EXPECT_EQ(d.source, "bundled public dossier \u00b7 knowledge/dossiers.json");
    const std::string text = json::write(d);
    // An absent value is written as null and not left out, so a reader finds the key in each
    // record.
    EXPECT_NE(text.find(R"("last_pricing_check":null,"excerpt":)"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(R"("source":"bundled public dossier · knowledge/dossiers.json","private":false})"));
  }
  // Every call parses anew and gives the same list.
  EXPECT_EQ(json::write(json::to_value(dossiers())), json::write(json::to_value(list)));
}

// The second text repeats `id` and also lacks the other fields. The repeat is the error reported,
// so it is noticed while reading, before missing fields are looked for.
TEST(Dossiers, ReaderRefusesMissingAndRepeatedKeys) {
  auto missing = json::read<Dossier>(R"({"id":"x","title":"t","sizes":[],"strong_at":[],"weak_at":[],"excerpt":"e","source":"s"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("missing field `private`")) << missing.error();
  auto twice = json::read<Dossier>(R"({"id":"x","id":"y"})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("duplicate field `id`")) << twice.error();
}

}  // namespace
}  // namespace tq::knowledge
