/*
 * Checks that opening files by path refuses links, non-regular files, paths leaving the root and
 * oversized content, each with a specific fault. Each test builds its own temporary tree and then
 * reads through the plain, the beneath-a-root or the step-by-step route. Tables pair an input with
 * its expected fault, with nullopt standing for success. Where the kernel-backed and step-by-step
 * walks meet the same input, they are held to the same answer. The later tests cover limits, files
 * that grow while open, buffer size and message wording.
 */
#include "core/safe_open.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "support/hostile_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace files = tq::files;
using files::OpenFault;
using tq::testing::Hostile;

constexpr std::uint64_t kLimit = 4096;
constexpr std::string_view kGood = R"({"ok":true})";

// Truncates an existing file, which lets a test rewrite the same path with other content. The
// temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller opens it.
void write(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// What each way of opening answers for each hostile thing: nullopt means it reads the good file.
struct Want {
  Hostile hostile;
  std::optional<OpenFault> regular_follow;   // open_regular, final link followed
  std::optional<OpenFault> regular_refuse;   // open_regular, final link refused
  std::optional<OpenFault> beneath;          // read_beneath, root refused as a link
  std::optional<OpenFault> beneath_by_step;  // the walk without openat2
};

TEST(SafeOpen, EveryHostileFileGetsItsAnswerWithoutWaiting) {
  // Refusing the final link concerns the last path component only. That is why linked_root still
  // reads through both open_regular columns, its link being higher up, while the two beneath
  // columns answer link.
  const std::vector<Want> table{
      {Hostile::directory, OpenFault::not_regular, OpenFault::not_regular, OpenFault::not_regular, OpenFault::not_regular},
      {Hostile::fifo, OpenFault::not_regular, OpenFault::not_regular, OpenFault::not_regular, OpenFault::not_regular},
      {Hostile::dev_zero, OpenFault::not_regular, OpenFault::link, OpenFault::link, OpenFault::link},
      {Hostile::link_out, std::nullopt, OpenFault::link, OpenFault::link, OpenFault::link},
      {Hostile::linked_root, std::nullopt, std::nullopt, OpenFault::link, OpenFault::link},
      {Hostile::mode_000, OpenFault::denied, OpenFault::denied, OpenFault::denied, OpenFault::denied},
      {Hostile::over_limit, OpenFault::too_large, OpenFault::too_large, OpenFault::too_large, OpenFault::too_large},
  };
  for (const auto& want : table) {
    SCOPED_TRACE(std::string(tq::testing::name_of(want.hostile)));
    if (want.hostile == Hostile::mode_000 && tq::testing::mode_000_is_readable()) {
      // Running as root: a mode-000 file is readable, so there is nothing to refuse.
      continue;
    }
    // A fresh directory for each row keeps one hostile file from affecting the next.
    tq::testing::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path rel = "sub/file.json";
    fs::create_directories(root);
    tq::testing::place_hostile(want.hostile, root, rel, tmp.path() / "outside", kGood, kLimit);
    const fs::path at = root / rel;

    // A failed ASSERT inside this lambda returns from the lambda alone, so the remaining ways of
    // opening are still tried for the same row.
    auto check = [&](const char* how, std::optional<OpenFault> expected, auto read) {
      SCOPED_TRACE(how);
      // Opening a FIFO for reading normally blocks until a writer appears; the deadline turns such
      // a wait into a test failure instead of a hung run.
      files::Opened<std::string> got =
          tq::testing::within_deadline<files::Opened<std::string>>(read, at);
      if (!expected) {
        ASSERT_TRUE(got.has_value()) << got.error().cause();
        EXPECT_EQ(*got, kGood);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().fault, *expected) << got.error().cause();
      }
    };
    check("follow", want.regular_follow, [&] { return files::read_regular(at, kLimit); });
    check("refuse", want.regular_refuse, [&] { return files::read_regular(at, kLimit, files::FinalLink::refuse); });
    check("beneath", want.beneath, [&] { return files::read_beneath(root, rel, kLimit); });
    // The return type is spelled out because the branches return different types, std::unexpected
    // and the read result. Opening the root can itself be the refusal, as with linked_root.
    check("by steps", want.beneath_by_step, [&]() -> files::Opened<std::string> {
      auto r = files::open_root(root);
      if (!r) return std::unexpected(r.error());
      auto f = files::detail::open_beneath_by_steps(*r, rel);
      if (!f) return std::unexpected(f.error());
      return f->read_all(kLimit);
    });
  }
}

TEST(SafeOpen, NoLinkIsFollowedAtAnyStepBelowTheRoot) {
  tq::testing::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root / "real");
  fs::create_directories(tmp.path() / "outside");
  write(root / "real" / "f.json", kGood);
  write(tmp.path() / "outside" / "f.json", "secret");
  fs::create_directory_symlink(root / "real", root / "inner-link");
  fs::create_directory_symlink(tmp.path() / "outside", root / "out-link");

  struct Case {
    std::string rel;
    std::optional<OpenFault> want;
  };
  // Paths are judged by their form as well as their target: "real/../real/f.json" would end at the
  // good file, yet its ".." makes it outside_root. A component below a regular file, as in
  // "real/f.json/x", counts as missing.
  const std::vector<Case> cases{
      {"real/f.json", std::nullopt},
      {"inner-link/f.json", OpenFault::link},  // even a link that stays inside
      {"out-link/f.json", OpenFault::link},
      {"../outside/f.json", OpenFault::outside_root},
      {"real/../real/f.json", OpenFault::outside_root},
      {(tmp.path() / "outside/f.json").string(), OpenFault::outside_root},
      {"real/missing.json", OpenFault::missing},
      {"real/f.json/x", OpenFault::missing},
  };
  // One opened root serves all the cases and both walks, so neither walk may consume it or leave
  // it changed.
  auto r = files::open_root(root);
  ASSERT_TRUE(r.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto by_kernel = files::read_beneath(*r, c.rel, kLimit);
    auto by_steps = files::detail::open_beneath_by_steps(*r, c.rel);
    if (!c.want) {
      ASSERT_TRUE(by_kernel.has_value()) << by_kernel.error().cause();
      EXPECT_EQ(*by_kernel, kGood);
      // The stepwise call yields an open file, not its text, so only success is checked here.
      ASSERT_TRUE(by_steps.has_value()) << by_steps.error().cause();
    } else {
      ASSERT_FALSE(by_kernel.has_value());
      EXPECT_EQ(by_kernel.error().fault, *c.want) << by_kernel.error().cause();
      ASSERT_FALSE(by_steps.has_value());
      EXPECT_EQ(by_steps.error().fault, *c.want) << by_steps.error().cause();
    }
  }
}

TEST(SafeOpen, LinkedRootIsOpenedOnlyWhenAllowed) {
  tq::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  write(tmp.path() / "real" / "f.json", kGood);
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "root");
  auto refused = files::read_beneath(tmp.path() / "root", "f.json", kLimit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().fault, OpenFault::link);
  auto allowed = files::read_beneath(tmp.path() / "root", "f.json", kLimit, files::RootLink::allow);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().cause();
  EXPECT_EQ(*allowed, kGood);
  write(tmp.path() / "plain", "x");
  // A root must be a directory, so a plain file gets not_regular, the same fault a directory gets
  // where a file is wanted.
  auto file_root = files::open_root(tmp.path() / "plain");
  ASSERT_FALSE(file_root.has_value());
  EXPECT_EQ(file_root.error().fault, OpenFault::not_regular);
}

// A file that grows after it was opened (or whose size lies) is read no further than the limit
// and one probing byte, and is then refused.
TEST(SafeOpen, GrowingFileIsNeverReadPastTheLimit) {
  tq::testing::TempDir tmp;
  const fs::path p = tmp.path() / "grows";
  write(p, "small");
  // Opened while the file holds 5 bytes, so a size taken now would pass the limit; the refusal has
  // to come from the reading itself.
  auto file = files::open_regular(p);
  ASSERT_TRUE(file.has_value());
  {
    // The inner scope closes the stream, which flushes the appended bytes before read_all runs.
    // The file then holds 5 + 12288 = 12293 bytes.
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << std::string(3 * kLimit, 'x');
  }
  auto got = file->read_all(kLimit);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().fault, OpenFault::too_large);
  EXPECT_EQ(got.error().cause(), "is larger than 4 KiB");
  // Seeking by 0 from the current position reports the descriptor's offset without moving it; 4097
  // is the furthest it may have got.
  EXPECT_LE(::lseek(file->fd(), 0, SEEK_CUR), off_t(kLimit + 1));

  // Exactly at the limit is fine; so is an empty file.
  write(p, std::string(kLimit, 'y'));
  auto exact = files::read_regular(p, kLimit);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), kLimit);
  write(p, "");
  auto empty = files::read_regular(p, kLimit);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

// A file is held at its size: learning that it ended costs no buffer twice as large (a 32 MiB
// dropped workbook was held as 64 MiB while it was read). One that grew since it was opened is
// still read whole.
TEST(SafeOpen, AFileIsReadIntoRoomForItsSizeAndNoMore) {
  tq::testing::TempDir tmp;
  const fs::path p = tmp.path() / "data";
  // 1048579 bytes, just past a power of two, where a buffer grown by doubling would end near 2 MiB
  // and fail the capacity check below.
  constexpr std::size_t kSize = (1u << 20) + 3;
  write(p, std::string(kSize, 'd'));
  auto whole = files::read_regular(p, 32u << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), kSize);
  EXPECT_LT(whole->capacity(), kSize + 4096);

  auto file = files::open_regular(p);
  ASSERT_TRUE(file.has_value());
  {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << std::string(100000, 'e');
  }
  // The descriptor was opened at the old size, but the read must go on to the new end: 1048579 +
  // 100000 = 1148579 bytes, the last an 'e'.
  auto grown = file->read_all(32u << 20);
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->size(), kSize + 100000);
  EXPECT_EQ(grown->back(), 'e');
}

TEST(SafeOpen, CausesReadAsTheTailOfAMessage) {
  struct Case {
    files::OpenError error;
    std::string want;
  };
  // Limits print in the largest unit that fits evenly: 64u << 20 becomes 64 MiB, while 1000 is no
  // whole number of KiB and stays in bytes. For not_regular, the file type selects the wording.
  const std::vector<Case> cases{
      {{.fault = OpenFault::not_regular, .type = S_IFDIR}, "Is a directory"},
      {{.fault = OpenFault::not_regular, .type = S_IFIFO}, "not a regular file"},
      {{.fault = OpenFault::link, .err = ELOOP}, "is a symbolic link"},
      {{.fault = OpenFault::too_large, .limit = 64u << 20}, "is larger than 64 MiB"},
      {{.fault = OpenFault::too_large, .limit = 1000}, "is larger than 1000 bytes"},
      {{.fault = OpenFault::missing, .err = ENOENT}, "No such file or directory"},
      {{.fault = OpenFault::denied, .err = EACCES}, "Permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.cause(), c.want);
}

}  // namespace
