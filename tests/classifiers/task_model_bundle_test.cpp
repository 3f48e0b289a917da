// Package validation: one valid package, one change per case, and the message that change gives.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "classifiers/task_models.h"
#include "support/temp_dir.h"
#include "task_model_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using task_models::validate_bundle;

// One row of the table: a change to an otherwise valid package and the message it must give. Edits
// to the manifest value reach the disk when the loop writes it after the change, while edits to
// files under dir take effect at once.
struct Case {
  const char* name;
  std::function<void(json::Value& manifest, const fs::path& dir)> change;
  // Empty: the package stays valid.
  std::string want;
  // Set where the message ends in something the table does not fix, such as a parser's column
  // number; the comparison then stops at the end of want.
  bool prefix = false;
};

// The longest id accepted; k121 below is one byte over.
const std::string k120(120, 'a');
const std::string k121(121, 'a');

// The limits are tested from both sides: a top_k of 20 passes while 0 and 21 fail, and an id
// passes at 120 bytes and fails at 121. "{{text}}" is accepted because it contains "{text}"
// exactly once.
TEST(TaskModelBundle, EachRuleRefusesWithItsMessage) {
  const std::vector<Case> cases = {
      {"valid as built", [](json::Value&, const fs::path&) {}, ""},
      {"top_k absent", [](json::Value& m, const fs::path&) { m["scorer"].erase("top_k"); }, ""},
      {"top_k 0", [](json::Value& m, const fs::path&) { m["scorer"]["top_k"] = 0; }, "unsupported scorer contract"},
      {"top_k 20", [](json::Value& m, const fs::path&) { m["scorer"]["top_k"] = 20; }, ""},
      {"top_k 21", [](json::Value& m, const fs::path&) { m["scorer"]["top_k"] = 21; }, "unsupported scorer contract"},
      {"top_k null", [](json::Value& m, const fs::path&) { m["scorer"]["top_k"] = nullptr; },
       "invalid manifest.json: invalid type: null, expected u64", true},
      {"template twice", [](json::Value& m, const fs::path&) { m["input"]["prompt_template"] = "{text} and {text}"; },
       "input.prompt_template must contain exactly one {text} placeholder"},
      {"template in double braces", [](json::Value& m, const fs::path&) { m["input"]["prompt_template"] = "{{text}}"; }, ""},
      {"template without placeholder", [](json::Value& m, const fs::path&) { m["input"]["prompt_template"] = "text"; },
       "input.prompt_template must contain exactly one {text} placeholder"},
      {"template null", [](json::Value& m, const fs::path&) { m["input"]["prompt_template"] = nullptr; }, ""},
      {"id of 120 bytes", [](json::Value& m, const fs::path&) { m["id"] = k120; }, ""},
      {"id of 121 bytes", [](json::Value& m, const fs::path&) { m["id"] = k121; }, "invalid model id: \"" + k121 + "\""},
      {"id with slash", [](json::Value& m, const fs::path&) { m["id"] = "a/b"; }, "invalid model id: \"a/b\""},
      {"id with space", [](json::Value& m, const fs::path&) { m["id"] = "a b"; }, "invalid model id: \"a b\""},
      {"id ..", [](json::Value& m, const fs::path&) { m["id"] = ".."; }, "invalid model id: \"..\""},
      {"id hidden", [](json::Value& m, const fs::path&) { m["id"] = ".acme"; }, "invalid model id: \".acme\""},
      // A version is only part of the folder name "{version}.tarnquiver-model", so dots are plain.
      {"version .", [](json::Value& m, const fs::path&) { m["version"] = "."; }, ""},
      {"version ..", [](json::Value& m, const fs::path&) { m["version"] = ".."; }, ""},
      {"version .1", [](json::Value& m, const fs::path&) { m["version"] = ".1"; }, ""},
      {"version 1.0.", [](json::Value& m, const fs::path&) { m["version"] = "1.0."; }, ""},
      {"version with quote", [](json::Value& m, const fs::path&) { m["version"] = "1\"\n"; },
       "invalid model version: \"1\\\"\\n\""},
      {"blank publisher", [](json::Value& m, const fs::path&) { m["publisher"] = " \u3000"; },
       "model name and publisher are required"},
      {"schema", [](json::Value& m, const fs::path&) { m["schema_version"] = "v2"; }, "unsupported task-model schema: v2"},
      {"upper-case digest",
       [](json::Value& m, const fs::path&) {
         // The cases address files by their position in the fixture's manifest: 1 is the adapter
         // configuration, 2 is head.npz and 3 is the taxonomy. Changing that order in the fixture
         // would make these cases edit the wrong entries.
         std::string h = m["files"][2]["sha256"];
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF, and plain char may be signed.
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["files"][2]["sha256"] = h;
       },
       ""},
      {"wrong size and wrong digest",
       [](json::Value& m, const fs::path&) {
         // Both values are wrong at once, and the message names the size, which shows that it is
         // compared before the digest.
         m["files"][2]["bytes"] = 3;
         m["files"][2]["sha256"] = std::string(64, '0');
       },
       "size mismatch for head.npz"},
      {"short digest", [](json::Value& m, const fs::path&) { m["files"][2]["sha256"] = "abc"; }, "SHA-256 mismatch for head.npz"},
      {"symlinked member",
       [](json::Value&, const fs::path& dir) {
         // The files stay reachable through the link with their right contents, so sizes and
         // digests would still agree. The relative target is resolved from the link's own folder,
         // dir.
         fs::rename(dir / "adapter", dir / "real-adapter");
         fs::create_directory_symlink("real-adapter", dir / "adapter");
       },
       "bundle paths cannot traverse symlinks: adapter/adapters.safetensors"},
      {"a//b does not commit a/b",
       [](json::Value& m, const fs::path&) { m["files"][1]["path"] = "adapter//adapter_config.json"; },
       "required file is not hash-committed: adapter/adapter_config.json"},
      {"a/b and a//b both listed",
       [](json::Value& m, const fs::path&) {
         // The listed paths are compared as text. The untouched "a/b" entry meets the requirement
         // for the adapter configuration, and its "a//b" twin is not a duplicate even though both
         // reach the same file. In the case before, "a//b" stands alone and the requirement is not
         // met.
         json::Value twin = m["files"][1];
         twin["path"] = "adapter//adapter_config.json";
         m["files"].push_back(twin);
       },
       ""},
      {"same path twice", [](json::Value& m, const fs::path&) { m["files"].push_back(m["files"][2]); },
       "duplicate bundle file: head.npz"},
      {"listed directory",
       [](json::Value& m, const fs::path& dir) {
         // The size and digest are fillers, since the entry is refused for being a directory
         // before either matters. The message goes on with a path inside the temporary directory,
         // hence the open end.
         m["files"].push_back({{"path", "adapter"}, {"sha256", std::string(64, '0')}, {"bytes", 0}});
         (void)dir;
       },
       "bundle member must be a regular file: "},
      {"escaping path",
       [](json::Value& m, const fs::path&) {
         // The first ".." would stay inside the package and the second leaves it; the message
         // repeats the path as written.
         m["files"].push_back({{"path", "adapter/../../x"}, {"sha256", std::string(64, '0')}, {"bytes", 0}});
       },
       "unsafe bundle path: adapter/../../x"},
      {"absolute path",
       [](json::Value& m, const fs::path&) {
         // An absolute path gets its own message, different from the one for a path that climbs
         // out.
         m["files"].push_back({{"path", "/etc/hostname"}, {"sha256", std::string(64, '0')}, {"bytes", 0}});
       },
       "bundle path must be relative: /etc/hostname"},
      {"adapter path equal to a listed file",
       [](json::Value& m, const fs::path&) { m["runtime"]["adapter_path"] = "adapter/adapters.safetensors"; }, ""},
      {"adapter directory with no listed file",
       [](json::Value& m, const fs::path& dir) {
         // The directory exists and holds a file, but the manifest does not list it, so being on
         // disk is not enough for adapter_path.
         tq::testing::write_file(dir / "adapter2/w.bin", "w");
         m["runtime"]["adapter_path"] = "adapter2";
       },
       "adapter_path contains no hash-committed files"},
      {"taxonomy an array",
       [](json::Value& m, const fs::path& dir) {
         // File and manifest entry change together. With the old entry the package would fail on
         // size or digest and never reach the taxonomy check.
         tq::testing::write_file(dir / "taxonomy.json", "[1]");
         m["files"][3] = tq::testing::file_entry("taxonomy.json", "[1]");
       },
       "taxonomy must be a JSON object"},
      {"taxonomy not JSON",
       [](json::Value& m, const fs::path& dir) {
         // As above, the entry is rebuilt so that the parser is what refuses the text. Its message
         // continues after the words given here.
         tq::testing::write_file(dir / "taxonomy.json", "{");
         m["files"][3] = tq::testing::file_entry("taxonomy.json", "{");
       },
       "invalid taxonomy JSON: EOF while parsing an object", true},
      {"unknown keys anywhere",
       [](json::Value& m, const fs::path&) {
         // Adds unknown keys at three depths: the top level, a nested object and a file entry.
         m["extra"] = {1, 2};
         m["runtime"]["base_model"]["revision"] = "x";
         m["files"][0]["mode"] = 420;
       },
       ""},
      {"duplicated key",
       [](json::Value& m, const fs::path& dir) {
         // A json::Value cannot hold one key twice, so the duplicate is put into the written text.
         // Position 1 is just after the opening brace, which gives {"id":"other", followed by the
         // original members with their own "id".
         std::string text = json::write(m);
         text.insert(1, R"("id":"other",)");
         tq::testing::write_file(dir / "manifest.json", text);
       },
       "invalid manifest.json: duplicate field `id` at line 1 column", true},
      {"missing files",
       [](json::Value& m, const fs::path&) { m.erase("files"); },
       "invalid manifest.json: missing field `files`", true},
      {"empty files", [](json::Value& m, const fs::path&) { m["files"] = json::Value::array(); },
       "manifest has no files"},
  };
  // Each case gets its own temporary directory and package, so the changes do not add up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "acme.tarnquiver-model";
    // The returned value is the manifest as written, which the case then edits.
    json::Value manifest = tq::testing::write_package(dir);
    c.change(manifest, dir);
    // The duplicated-key case has already written its own text; writing the value again would
    // replace it with a manifest that has the key once.
    if (std::string(c.name) != "duplicated key") tq::testing::write_manifest(dir, manifest);
    auto got = validate_bundle(dir);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      // 3 is the default for a manifest without top_k. The "top_k absent" case therefore expects 3
      // and the "top_k 20" case 20, which also shows that the edited manifest was the one read.
      EXPECT_EQ(got->manifest.scorer.top_k, manifest["scorer"].value("top_k", 3u));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // A message ending in ": " is followed by a path or reason that the table cannot know, so it
    // counts as a prefix without the flag being set.
    if (c.prefix || c.want.ends_with(": ")) {
      EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(TaskModelBundle, ResultIsTheManifestAndTheSumOfListedSizes) {
  tq::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "acme.tarnquiver-model";
  tq::testing::write_package(dir);
  // An unlisted file neither fails validation nor adds to the sum.
  tq::testing::write_file(dir / "README.txt", "not listed, not counted");
  auto got = validate_bundle(dir);
  ASSERT_TRUE(got.has_value()) << got.error();
  // The sum covers the spec's files and leaves out manifest.json, which is not among them.
  std::uint64_t want = 0;
  for (const auto& [path, content] : tq::testing::PackageSpec{}.files) want += content.size();
  EXPECT_EQ(got->bytes, want);
  EXPECT_EQ(got->manifest.id, "acme-intent");
  EXPECT_EQ(got->manifest.input.expected_label_columns.size(), 0u);
}

TEST(TaskModelBundle, PackageDirectoryItselfMustBeARealDirectoryWithTheExtension) {
  tq::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "acme.tarnquiver-model";
  tq::testing::write_package(dir);
  // Both links lead to the valid package, so what sets their results apart from that of dir is the
  // link and the name.
  fs::create_directory_symlink(dir, tmp.path() / "link.tarnquiver-model");
  fs::create_directory_symlink(dir, tmp.path() / "link");
  fs::create_directory(tmp.path() / ".tarnquiver-model");

  const std::string wrong_extension = "task model must be a directory ending in .tarnquiver-model";
  EXPECT_EQ(validate_bundle(tmp.path() / "link.tarnquiver-model").error(),
            "task model package must be a real directory, not a symlink");
  // With a trailing slash the system would follow the link and report a directory, so the slash
  // must not reach the symlink check.
  EXPECT_EQ(validate_bundle(tmp.path() / "link.tarnquiver-model/").error(),
            "task model package must be a real directory, not a symlink");
  // This path is a link and also lacks the extension. The extension message wins, so the name is
  // checked first.
  EXPECT_EQ(validate_bundle(tmp.path() / "link").error(), wrong_extension);
  // A name that starts with its one dot has no extension in std::filesystem terms, so the bare
  // suffix does not count as a package name.
  EXPECT_EQ(validate_bundle(tmp.path() / ".tarnquiver-model").error(), wrong_extension);
  // Case matters for directories, unlike for the archive names that prepare_bundle accepts.
  // Nothing exists at this path, and the answer is still about the name.
  EXPECT_EQ(validate_bundle(tmp.path() / "acme.TARNQUIVER-MODEL").error(), wrong_extension);
  // A trailing slash on a real package directory does no harm.
  EXPECT_TRUE(validate_bundle(fs::path(dir.string() + "/")).has_value());

  // Comes last because it breaks the package that the checks above rely on.
  fs::remove(dir / "manifest.json");
  EXPECT_TRUE(validate_bundle(dir).error().starts_with("cannot read " + (dir / "manifest.json").string() + ": "));
}

TEST(TaskModelBundle, ManifestAndTaxonomyFaultsNameTheirFile) {
  tq::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "acme.tarnquiver-model";
  json::Value manifest = tq::testing::write_package(dir);

  // Installation copies only a regular manifest, so inspection refuses a link to one too.
  fs::rename(dir / "manifest.json", tmp.path() / "manifest.json");
  // The link's target is the package's own valid manifest, moved outside, so nothing but the link
  // can be the cause.
  fs::create_symlink(tmp.path() / "manifest.json", dir / "manifest.json");
  EXPECT_EQ(validate_bundle(dir).error(), "cannot read " + (dir / "manifest.json").string() + ": is a symbolic link");
  // The link has to go before the next manifest is written, as opening it for writing would follow
  // it to the file outside.
  fs::remove(dir / "manifest.json");

  // Valid JSON of a little over 17 MiB, so its size is the one thing to refuse. The limit of 16
  // MiB is 16777216 bytes and the padding alone has 17825792.
  const std::string big = "{\"pad\":\"" + std::string(17u << 20, 'x') + "\"}";
  tq::testing::write_file(dir / "taxonomy.json", big);
  // The entry is rebuilt for the large file, so that size and digest agree and the reading limit
  // is what stops it.
  manifest["files"][3] = tq::testing::file_entry("taxonomy.json", big);
  tq::testing::write_manifest(dir, manifest);
  EXPECT_EQ(validate_bundle(dir).error(), "cannot read " + (dir / "taxonomy.json").string() + ": is larger than 16 MiB");
}

TEST(TaskModelBundle, RelativePathsAreRefusedUnlessEveryComponentIsPlain) {
  struct PathCase {
    // A std::string and not a C string, because one case has a NUL byte in the middle and would
    // otherwise be cut to "a".
    std::string text;
    std::string want;  // empty: accepted unchanged
  };
  // A "." is accepted between two names but not at the start, and ".." is refused even where it
  // would stay inside, as in "a/../b". A leading dot in a name such as ".hidden" is plain.
  const std::vector<PathCase> cases = {
      {"a/b", ""},          {"a//b/", ""},        {"a/./b", ""},    {".hidden/x", ""},
      {"", "bundle path must be relative: "},    {"/a", "bundle path must be relative: /a"},
      {"./a", "unsafe bundle path: ./a"},        {"a/../b", "unsafe bundle path: a/../b"},
      {"..", "unsafe bundle path: .."},          {std::string("a\0b", 3), "unsafe bundle path: " + std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = task_models::relative_bundle_path(c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      // Compares the stored text. Comparing path objects goes by components and would not notice
      // if "a//b/" had lost its doubled slash.
      EXPECT_EQ(got->native(), c.text);
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(TaskModelBundle, HashCountsTheBytesReadAndRefusesLinks) {
  tq::testing::TempDir tmp;
  // 3145735 bytes: large enough to need several reads with a buffer of up to 1 MiB, and the odd 7
  // bytes make the last one short.
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  tq::testing::write_file(tmp.path() / "big", big);
  fs::create_symlink("big", tmp.path() / "link");
  auto digest = task_models::sha256_file(tmp.path() / "big");
  ASSERT_TRUE(digest.has_value()) << digest.error();
  // The expected digest is taken over the whole string in one go, so a chunk lost or counted twice
  // while reading the file would show.
  EXPECT_EQ(digest->sha256, crypto::sha256_hex(big));
  EXPECT_EQ(digest->bytes, big.size());
  // The link leads to the file hashed above, so the refusal is due to the link and not to its
  // content.
  EXPECT_EQ(task_models::sha256_file(tmp.path() / "link").error(),
            "bundle member must be a regular file: " + (tmp.path() / "link").string());
}

}  // namespace
}  // namespace tq
