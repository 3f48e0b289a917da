// Preparing the user's path: package directories as they lie, ZIP archives unpacked under the
// package's limits into a private working directory that never outlives the preparation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "classifiers/task_models.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "task_model_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using tq::testing::ZipBuilder;

// ZIP headers start at any byte offset, so the four bytes are copied with memcpy instead of being
// read through a cast pointer, which could be misaligned. They are taken in the host's byte order,
// which equals ZIP's little-endian order on a little-endian machine. The caller must keep at + 4
// within the string.
std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Two-byte counterpart of le32, used for the name lengths in the headers. The caller must keep at
// + 2 within the string.
std::uint16_t le16(const std::string& b, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// Rewrites the uncompressed size that the local and central headers declare for one entry:
// archives whose declared sizes lie, without writing the bytes they claim.
std::string declare_size(std::string zip, const std::string& name, std::uint32_t size) {
  // Counts the headers changed. An entry has one local header before its data and one central
  // header in the directory at the end, and both have to carry the same false size.
  int patched = 0;
  // 46 is the fixed length of a central header, so the fixed fields of either header kind can be
  // read at i without running past the end. No local header is missed by stopping there, because
  // the longer central directory follows it. The scan moves one byte at a time because headers
  // have no alignment.
  for (std::size_t i = 0; i + 46 <= zip.size(); ++i) {
    const std::uint32_t sig = le32(zip, i);
    // In a local header the name length is at offset 26 and the name at 30. Both tests are needed:
    // compare looks at name.size() bytes only, so "pad1/" would also match an entry called
    // "pad1/x" if the stored length were not checked.
    if (sig == 0x04034b50 && zip.compare(i + 30, name.size(), name) == 0 && le16(zip, i + 26) == name.size()) {
      std::memcpy(zip.data() + i + 22, &size, 4);
      ++patched;
    } else if (sig == 0x02014b50 && zip.compare(i + 46, name.size(), name) == 0 && le16(zip, i + 28) == name.size()) {
      // The central header has two more bytes ahead of its size fields, which puts the
      // uncompressed size at 24 where the local header has it at 22. Its name length is at 28 and
      // its name at 46.
      std::memcpy(zip.data() + i + 24, &size, 4);
      ++patched;
    }
  }
  // Any other count means that the name was not found, or that file data happened to look like a
  // header, and the archive would then not carry the lie the test relies on. The check does not
  // stop the test, so the string is still returned.
  EXPECT_EQ(patched, 2) << name;
  return zip;
}

// The fixture package's files and its manifest, each under `prefix`.
std::vector<std::pair<std::string, std::string>> package_members(const std::string& prefix = "") {
  // The manifest is read back from a package written to a scratch directory, while the other
  // contents come from a default PackageSpec. The two have to describe the same files, since
  // validation compares the manifest's sizes and digests with these contents.
  tq::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "p.tarnquiver-model";
  tq::testing::write_package(dir);
  std::vector<std::pair<std::string, std::string>> out = {
      {prefix + "manifest.json", tq::testing::read_file(dir / "manifest.json")}};
  // The prefix is joined as it stands, so a folder prefix must bring its own slash: "acme/" gives
  // "acme/manifest.json". With the default empty prefix the manifest sits at the top of the
  // archive.
  for (const auto& [path, content] : tq::testing::PackageSpec{}.files) out.emplace_back(prefix + path, content);
  return out;
}

// Returns the builder and not the finished bytes, so that a test can append its own entries to a
// valid package before calling bytes().
ZipBuilder package_zip(const std::string& prefix = "") {
  ZipBuilder zip;
  for (const auto& [name, content] : package_members(prefix)) zip.add(name, content);
  return zip;
}

// Points TMPDIR at a directory of its own, so anything preparation unpacks lands where leftovers()
// can see it. The destructor then applies the same check to each test that uses the fixture.
class TaskModelArchive : public ::testing::Test {
 protected:
  // The directory must exist before a test runs: leftovers() opens it with a throwing iterator,
  // and a missing one would end in an exception.
  TaskModelArchive() {
    fs::create_directories(tmpdir_);
    env_.set("TMPDIR", tmpdir_.string());
  }
  // Runs after the test body, when the prepared bundles held in its local variables are already
  // gone, and before the members are destroyed, so tmpdir_ can still be listed.
  ~TaskModelArchive() override {
    // No case, passing or failing, leaves a working directory behind.
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }
  // Returns names and not a count, so a failed IsEmpty prints what was left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmpdir_)) out.push_back(e.path().filename().string());
    return out;
  }
  // Input archives go to "in", beside the directory TMPDIR names, so they are not counted as
  // leftovers.
  fs::path write(const std::string& name, const std::string& bytes) {
    return tq::testing::write_file(tmp_.path() / "in" / name, bytes);
  }

  // Declared first because tmpdir_ is built from it. Members are destroyed in reverse order, so
  // the directory also outlasts env_.
  tq::testing::TempDir tmp_;
  fs::path tmpdir_ = tmp_.path() / "tmp";
  tq::testing::ScopedEnv env_;
};

// A manifest at the top of the archive gives a root with the fixed name
// "payload.tarnquiver-model", while a package folder inside the archive keeps its own name.
TEST_F(TaskModelArchive, ArchivesUnpackToTheirOnePackageRoot) {
  struct Case {
    const char* name;
    std::string file;
    std::function<std::string()> bytes;
    std::string want_root;  // the root's name, or the failure
    // Decides how want_root is read: as the root's file name when true, as the start of the error
    // message when false.
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"top-level manifest", "pkg.zip", [] { return package_zip().bytes(); }, "payload.tarnquiver-model"},
      {"one folder root", "pkg.zip", [] { return package_zip("acme.tarnquiver-model/").bytes(); }, "acme.tarnquiver-model"},
      {"upper-case ZIP", "PKG.ZIP", [] { return package_zip().bytes(); }, "payload.tarnquiver-model"},
      {"ZIP-backed package file", "pkg.TARNQUIVER-MODEL", [] { return package_zip().bytes(); }, "payload.tarnquiver-model"},
      {"folder without the extension", "pkg.zip", [] { return package_zip("acme/").bytes(); },
       "task-model archive must contain exactly one package root; found 0", false},
      {"two roots", "pkg.zip",
       [] {
         // Two roots are found here, the top level with its own manifest and the added folder. The
         // "acme/" case above finds none, because a folder without the extension does not count
         // even if it holds a manifest.
         auto zip = package_zip();
         zip.add("second.tarnquiver-model/manifest.json", "{}");
         return zip.bytes();
       },
       "task-model archive must contain exactly one package root; found 2", false},
      {"not a zip", "pkg.zip", [] { return std::string("plain text"); },
       "task model is not a readable ZIP archive: ", false},
      {".tar", "pkg.tar", [] { return package_zip().bytes(); },
       "task model must be a .zip, a ZIP-backed .tarnquiver-model file, or a .tarnquiver-model directory", false},
      {"no extension", "pkg", [] { return package_zip().bytes(); },
       "task model must be a .zip, a ZIP-backed .tarnquiver-model file, or a .tarnquiver-model directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file name is as much part of a case as the bytes. "pkg.tar" and "pkg" hold a valid ZIP
    // and are refused for their names, while "pkg.zip" with plain text is refused for its content.
    const fs::path file = write(c.file, c.bytes());
    auto got = task_models::prepare_bundle(file.string());
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      // Compares the beginning only, since the message for an unreadable ZIP goes on with a reason
      // that the table does not fix.
      EXPECT_TRUE(got.error().starts_with(c.want_root)) << got.error();
      continue;
    }
    // The streamed got.error() is evaluated only if the assertion fails, so it is not called on a
    // result that holds a value.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->root().filename(), c.want_root);
    ASSERT_TRUE(got->temporary_dir().has_value());
    EXPECT_EQ(got->temporary_dir()->parent_path(), tmpdir_);
    // The name carries the process id; what follows the second dash is left open.
    EXPECT_TRUE(got->temporary_dir()->filename().string().starts_with(
        fmt::format("tarnquiver-task-model-{}-", ::getpid())));
    // perms::all masks off the set-id and sticky bits, so this compares the nine access bits with
    // 0700.
    EXPECT_EQ(fs::status(*got->temporary_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Has to run while got is alive, because the root lies in the working directory that goes away
    // with it.
    auto validated = task_models::validate_bundle(got->root());
    EXPECT_TRUE(validated.has_value()) << validated.error();
  }
}

// Each case appends to a complete valid package, so a refusal can only come from the added
// entries.
TEST_F(TaskModelArchive, EntryPathsAreNormalisedAndConfinedToThePayload) {
  struct Case {
    const char* name;
    std::function<void(ZipBuilder&)> add;
    std::string want;  // empty: unpacks
  };
  const std::vector<Case> cases = {
      {"../escape", [](ZipBuilder& z) { z.add("../escape", "x"); }, "unsafe archive path: ../escape"},
      {"absolute", [](ZipBuilder& z) { z.add("/etc/escape", "x"); }, "unsafe archive path: /etc/escape"},
      {"dir/../file", [](ZipBuilder& z) { z.add("dir/../file", "x"); }, ""},
      {"a//b after a/b",
       [](ZipBuilder& z) {
         // "a//b" normalises to "a/b", so the second entry would overwrite the first. The message
         // gives the normalised path and not the text in the archive.
         z.add("a/b", "x");
         z.add("a//b", "y");
       },
       "duplicate or empty archive path: a/b"},
      {"d/../f after f",
       [](ZipBuilder& z) {
         // The same clash through "..": "d/../f" becomes "f", which is already taken. It is
         // refused as a duplicate and not as unsafe, because the path never leaves the payload.
         z.add("f", "x");
         z.add("d/../f", "y");
       },
       "duplicate or empty archive path: f"},
      {"empty after normalising", [](ZipBuilder& z) { z.add("d/..", "x"); }, "duplicate or empty archive path: "},
      {"unix symlink", [](ZipBuilder& z) { z.add_with_mode("link", "manifest.json", 0120777); },
       "task-model archives cannot contain symlinks: link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipBuilder zip = package_zip();
    // In the symlink case, mode 0120777 is the Unix file type for a symbolic link with full access
    // bits.
    c.add(zip);
    auto got = task_models::prepare_bundle(write("pkg.zip", zip.bytes()).string());
    // The one accepted case is "dir/../file", whose content must appear as "file" directly under
    // the root.
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(tq::testing::read_file(got->root() / "file"), "x");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST_F(TaskModelArchive, EntryCountLimitIsTenThousand) {
  // Tests both sides of the limit: 10000 entries pass, 10001 do not.
  for (const std::size_t entries : {10000u, 10001u}) {
    SCOPED_TRACE(entries);
    ZipBuilder zip;
    // An empty object is enough, since preparation finds the root by the manifest's name and
    // leaves its content to validate_bundle. The manifest counts as the first entry, so the loop
    // starts at 1 and adds entries - 1 more.
    zip.add("manifest.json", "{}");
    // A name ending in a slash is a directory entry, which keeps ten thousand of them cheap.
    for (std::size_t i = 1; i < entries; ++i) zip.add(fmt::format("d/{}/", i), "");
    auto got = task_models::prepare_bundle(write("many.zip", zip.bytes()).string());
    if (entries == 10000) {
      ASSERT_TRUE(got.has_value()) << got.error();
    } else {
      EXPECT_EQ(got.error(), "task-model archive contains too many entries (10001 > 10000)");
    }
  }
}

TEST_F(TaskModelArchive, DeclaredSizesAreCappedAtFourGiBAndActualBytesAtTheDeclaredOnes) {
  // Directory entries are never read, so their declared sizes count without any bytes behind them.
  const std::string base = package_zip().add("pad1/", "").add("pad2/", "").bytes();
  // The manifest is an archive member as well, so its bytes belong in the sum along with the
  // listed files.
  std::uint64_t real = 0;
  for (const auto& [name, content] : package_members()) real += content.size();
  const std::uint32_t pad1 = 1u << 31;
  // Fills the total up to exactly 4 GiB: 4294967296 - 2147483648 - real, so 300 real bytes would
  // give 2147483348. The sum is done in 64 bits because 4 GiB does not fit in 32, and splitting it
  // over two pads keeps each header field far from its 32-bit maximum.
  const auto pad2 = static_cast<std::uint32_t>((4ull << 30) - pad1 - real);

  // declare_size works on a copy, so base stays unchanged for the second archive. A total of
  // exactly 4 GiB is still accepted.
  auto exact = declare_size(declare_size(base, "pad1/", pad1), "pad2/", pad2);
  auto got = task_models::prepare_bundle(write("exact.zip", exact).string());
  EXPECT_TRUE(got.has_value()) << got.error();

  // One byte more, 4294967297 in all, crosses the limit.
  auto over = declare_size(declare_size(base, "pad1/", pad1), "pad2/", pad2 + 1);
  EXPECT_EQ(task_models::prepare_bundle(write("over.zip", over).string()).error(),
            "task-model archive expands beyond 4 GiB");

  // The opposite lie: 5000 bytes stored under a declared size of 10. The declared total is tiny,
  // so the refusal has to come from counting the bytes as they are unpacked.
  const std::string longer = declare_size(package_zip().add("big.bin", std::string(5000, 'z')).bytes(), "big.bin", 10);
  EXPECT_EQ(task_models::prepare_bundle(write("longer.zip", longer).string()).error(),
            "zip member \"big.bin\" is larger than its declared size");
}

TEST_F(TaskModelArchive, DirectoriesAreUsedInPlaceAndLinksRefused) {
  const fs::path dir = tmp_.path() / "acme.tarnquiver-model";
  tq::testing::write_package(dir);
  // Both links lead to packages that would be accepted if named directly, so the link itself is
  // the sole reason for refusal.
  fs::create_directory_symlink(dir, tmp_.path() / "link.tarnquiver-model");
  fs::create_symlink(write("pkg.zip", package_zip().bytes()), tmp_.path() / "link.zip");

  auto got = task_models::prepare_bundle(dir.string());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->root(), dir);
  // No working directory exists for a package used in place, so nothing of the user's is removed
  // when the bundle goes away.
  EXPECT_FALSE(got->temporary_dir().has_value());
  EXPECT_EQ(task_models::prepare_bundle((tmp_.path() / "link.tarnquiver-model").string()).error(),
            "task model package cannot be a symlink");
  EXPECT_EQ(task_models::prepare_bundle((tmp_.path() / "link.zip").string()).error(),
            "task model package cannot be a symlink");
  // "missing" has no accepted extension either, yet the system's message comes back, so existence
  // is checked before the name.
  EXPECT_EQ(task_models::prepare_bundle((tmp_.path() / "missing").string()).error(), "No such file or directory");
}

TEST_F(TaskModelArchive, InspectingAndInstallingAnArchiveLeaveNoUnpackedCopy) {
  const fs::path models = tmp_.path() / "models";
  env_.set("TARNQUIVER_MODEL_HOME", models.string());
  // With the base model present the installation needs no download. The start callback below
  // fails, so calling it would make the installation fail.
  tq::testing::write_base_model(models, "base-vlm");
  const fs::path file = write("acme.tarnquiver-model", package_zip("acme.tarnquiver-model/").bytes());

  auto inspected = task_models::inspect_task_model(file.string());
  ASSERT_TRUE(inspected.has_value()) << inspected.error();
  // The reported path is the archive the user named, not the directory it was unpacked into.
  EXPECT_EQ(inspected->path, file.string());
  EXPECT_FALSE(inspected->installed);
  // Checked here as well as in the destructor, so a copy left by inspection is not mistaken for
  // one left by the installation.
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());

  task_models::BaseModelDownloads none{.snapshots = [] { return std::vector<models::SnapshotInfo>{}; },
                                       .start = [](std::string_view) -> Result<std::string> { return fail("unused"); },
                                       .list = [] { return std::vector<agent_ops::DownloadProgress>{}; }};
  auto installed = task_models::install_task_model(none, file.string());
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // The destination comes from the id and version in the manifest; the archive's name "acme" plays
  // no part.
  EXPECT_EQ(installed->path, (models / "task-models/acme-intent/1.0.0.tarnquiver-model").string());
  EXPECT_TRUE(installed->base_ready);
}

}  // namespace
}  // namespace tq
