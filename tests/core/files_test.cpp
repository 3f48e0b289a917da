/*
 * Runs the tq::files helpers on a real file system, in throwaway directories, and looks at what is
 * left on disk: mode bits, content and names. TempDir owns the directory and Umask pins the
 * process-wide mask; where a test has both, TempDir comes first, so the mask is restored before
 * the directory is removed. Failure cases compare just the start of the message, and several then
 * check that what was there before is untouched. The last tests cover identifiers, timestamps and
 * the check on single path names.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/files.h"
#include "core/time.h"

namespace {

namespace fs = std::filesystem;
namespace files = tq::files;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tq-files-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so it needs a buffer it may write to, not a const
    // string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The mask belongs to the whole process, so it must be put back, even when an ASSERT returns
// early, or later tests would create files under it.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat reports a symlink itself, not its target; on failure the zeroed st makes the result 0.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Drops the file type but keeps the setuid, setgid and sticky bits, so an exact match rules
  // those out too.
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

TEST(PrivateFiles, NewFileIsExactlyOwnerOnlyWhateverTheUmask) {
  TempDir tmp;
  // 0277 is the hard case: a file merely created with mode 0600 would come out as 0600 & ~0277 =
  // 0400, so the mode cannot be left to creation alone.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    Umask scoped(mask);
    fs::path p = tmp.path() / fmt::format("plan-{}.json", mask);
    ASSERT_TRUE(files::write_private_new(p, std::string("{\"a\":1}\n\0x", 10)).has_value());
    EXPECT_EQ(mode_of(p), 0600);
    EXPECT_EQ(slurp(p), std::string("{\"a\":1}\n\0x", 10));
  }
}

TEST(PrivateFiles, NewFileRefusesAnythingAlreadyThereAndLeavesItAlone) {
  TempDir tmp;
  fs::path file = tmp.path() / "file";
  fs::path dir = tmp.path() / "dir";
  fs::path link = tmp.path() / "link";
  fs::path dangling = tmp.path() / "dangling";
  spit(file, "original");
  fs::create_directory(dir);
  fs::create_symlink(file, link);
  fs::create_symlink(tmp.path() / "nowhere", dangling);

  // Following the dangling link would create "nowhere", and "missing/x" has no parent directory;
  // the checks below make sure that neither comes into being.
  for (const fs::path& p : {file, dir, link, dangling, tmp.path() / "missing" / "x"}) {
    SCOPED_TRACE(p);
    auto got = files::write_private_new(p, "new");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(starts_with(got.error(), "Could not create a private training artifact: ")) << got.error();
  }
  EXPECT_EQ(slurp(file), "original");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

TEST(PrivateFiles, LinesAreWrittenAsTheirJoinedText) {
  TempDir tmp;
  Umask scoped(022);
  // Across several write batches, with empty and long lines and bytes that are not text.
  std::vector<std::string> lines;
  for (int i = 0; i < 1500; ++i) {
    // The test for 7 comes first: of 1, 501 and 1001, which fit the second test, 1001 = 7 * 143
    // becomes an empty line, leaving two long ones.
    lines.push_back(i % 7 == 0 ? "" : i % 500 == 1 ? std::string(200000, 'x') : fmt::format("{{\"row\":{}}}", i));
  }
  // The text has 10 bytes; 11 takes in the literal's terminator, so the line holds one NUL inside
  // and another at its end.
  lines.push_back(std::string("nul\0inside", 11));
  std::string joined;
  for (const auto& line : lines) joined += line + '\n';
  const fs::path p = tmp.path() / "train.jsonl";
  ASSERT_TRUE(files::write_private_lines(p, lines).has_value());
  EXPECT_EQ(mode_of(p), 0600);
  EXPECT_EQ(slurp(p), joined);
  const fs::path empty = tmp.path() / "empty.jsonl";
  ASSERT_TRUE(files::write_private_lines(empty, {}).has_value());
  EXPECT_EQ(slurp(empty), "");
  auto again = files::write_private_lines(p, lines);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(starts_with(again.error(), "Could not create a private training artifact: ")) << again.error();
  EXPECT_EQ(slurp(p), joined);
}

TEST(PrivateFiles, PrivateDirectoryTightensOnlyTheLastDirectory) {
  TempDir tmp;
  Umask scoped(022);
  fs::path leaf = tmp.path() / "a" / "b" / "plans";
  ASSERT_TRUE(files::create_private_directory(leaf).has_value());
  EXPECT_EQ(mode_of(leaf), 0700);
  // Parents get the usual 0777 & ~022 = 0755, which is predictable because the mask is pinned
  // above.
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0755);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0755);

  fs::path open_dir = tmp.path() / "open";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms(0755), fs::perm_options::replace);
  ASSERT_TRUE(files::create_private_directory(open_dir).has_value());
  EXPECT_EQ(mode_of(open_dir), 0700);

  spit(tmp.path() / "plain", "x");
  for (const fs::path& p : {tmp.path() / "plain", tmp.path() / "plain" / "below"}) {
    SCOPED_TRACE(p);
    auto got = files::create_private_directory(p);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(starts_with(got.error(), "Could not create the private remote training directory: "))
        << got.error();
  }
}

TEST(PrivateFiles, EnsurePrivateDirCreatesOrTightensAndNamesThePathOnFailure) {
  TempDir tmp;
  fs::path home = tmp.path() / "home" / ".tarnquiver";
  ASSERT_TRUE(files::ensure_private_dir(home).has_value());
  EXPECT_EQ(mode_of(home), 0700);
  fs::permissions(home, fs::perms(0777), fs::perm_options::replace);
  ASSERT_TRUE(files::ensure_private_dir(home).has_value());
  EXPECT_EQ(mode_of(home), 0700);

  spit(tmp.path() / "plain", "x");
  auto got = files::ensure_private_dir(tmp.path() / "plain");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(starts_with(got.error(), "could not create directory " + (tmp.path() / "plain").string() + ": "))
      << got.error();
}

TEST(PrivateFiles, ReplaceWritesPrettyJsonAndLeavesNoSibling) {
  TempDir tmp;
  tq::json::Value free_value = {{"zeta", 1}, {"alpha", {{"b", true}}}};
  tq::json::Ordered record;
  record["run_id"] = "r1";
  record["base_url"] = "https://example.test";

  struct Case {
    std::string name;
    bool ordered;
  };
  for (const Case& c : {Case{"run.json", true}, Case{"outcome.json", false}, Case{"no-extension", false}}) {
    SCOPED_TRACE(c.name);
    fs::path target = tmp.path() / c.name;
    for (int round = 0; round < 2; ++round) {  // first creates, then replaces
      auto got = c.ordered ? files::replace_private_json(target, record)
                           : files::replace_private_json(target, free_value);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(mode_of(target), 0600);
    }
    EXPECT_EQ(slurp(target), c.ordered ? tq::json::write_pretty(record) : tq::json::write_pretty(free_value));
  }
  // The exact list shows that six replacements left no temporary file behind.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"no-extension", "outcome.json", "run.json"}));
  std::string run = slurp(tmp.path() / "run.json");
  // Ordered keeps the order of insertion, whereas Value was given zeta first and still writes its
  // keys sorted.
  EXPECT_LT(run.find("run_id"), run.find("base_url"));
  std::string outcome = slurp(tmp.path() / "outcome.json");
  EXPECT_LT(outcome.find("alpha"), outcome.find("zeta"));
}

TEST(PrivateFiles, FailedReplaceKeepsTheOldTarget) {
  TempDir tmp;
  // A non-empty directory cannot be renamed over, so the final step fails.
  fs::path target = tmp.path() / "run.json";
  fs::create_directory(target);
  spit(target / "keep", "old");
  auto got = files::replace_private_json(target, tq::json::Value{{"a", 1}});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(starts_with(got.error(), "Could not replace the local remote-training state: ")) << got.error();
  EXPECT_EQ(slurp(target / "keep"), "old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"run.json"});

  // With no directory to write in, the call fails before the replace step and so reports the
  // creation message.
  auto missing = files::replace_private_json(tmp.path() / "gone" / "run.json", tq::json::Value{{"a", 1}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(starts_with(missing.error(), "Could not create a private training artifact: ")) << missing.error();
}

TEST(PrivateFiles, ReaderNeverSeesAHalfWrittenReplacement) {
  TempDir tmp;
  fs::path target = tmp.path() / "index.json";
  // The texts differ in letter and length, so a cut or mixed read equals neither.
  tq::json::Value a = {{"entries", std::string(200000, 'a')}};
  tq::json::Value b = {{"entries", std::string(300000, 'b')}};
  const std::string text_a = tq::json::write_pretty(a), text_b = tq::json::write_pretty(b);
  // The target must exist before the reader starts, since a missing file would read as empty and
  // count as torn.
  ASSERT_TRUE(files::replace_private_json(target, a).has_value());

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = slurp(target);
      if (seen != text_a && seen != text_b) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(files::replace_private_json(target, i % 2 ? a : b).has_value());
  // The reader loops until this is set; joining first would wait for good.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
}

TEST(PrivateFiles, IdentifierDigestAndTimestampForms) {
  std::string id = files::random_uuid().value();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(files::sha256_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 1772357400 is 34200 s, or 9.5 hours, past midnight UTC on 1 March 2026; pinning the clock
  // makes the text exact.
  tq::time::ScopedClock pinned(std::make_shared<tq::time::FixedClock>(tq::time::from_unix_seconds(1772357400)));
  EXPECT_EQ(files::timestamp(), "2026-03-01T09:30:00.000Z");
}

TEST(PlainComponent, AcceptsOnlyOneHarmlessName) {
  struct Case {
    std::string name;
    bool want;
  };
  // Dots matter when they are the whole name: "..hidden" passes and ".." does not. Bytes above 7f
  // are not refused as such: c2 85 is the control character U+0085 and fails, while the è of
  // "modèle" passes. The length limit lies at 200.
  const Case cases[] = {
      {"mlx-community--Qwen3-4B", true},
      {"run.2026-03-01", true},
      {"..hidden", true},
      {"modèle", true},
      {std::string(200, 'x'), true},
      {std::string(201, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"../etc", false},
      {"tab\there", false},
      {std::string("nul\0x", 5), false},
      {"del\x7f", false},
      {"c1\xc2\x85", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files::is_plain_component(c.name), c.want);
  }
}

}  // namespace
