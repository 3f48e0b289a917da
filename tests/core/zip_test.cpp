/*
 * Checks a zip reader on listing members, reading and streaming them, and refusing to expand more
 * than its limits allow. Archives are built in memory with ZipBuilder and opened from those bytes
 * or from a file, and members are then addressed by index in the order they were added. An open
 * archive keeps a running count of decompressed bytes, so in the limit tests the order of reads on
 * one object decides which read fails. One helper falsifies the sizes in the headers, to show that
 * the limits hold for what really comes out and not just for what is declared.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "core/zip.h"
#include "support/checked.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace {

using tq::testing::error_of;
using tq::testing::ZipBuilder;
namespace zip = tq::zip;

// Rewrites the declared uncompressed size of every member, in the local and central headers,
// as an archive from outside may.
std::string with_declared_size(std::string bytes, std::uint32_t size) {
  // Finds each occurrence of a signature and overwrites the four bytes at the given distance from
  // it. The search resumes one byte further on, because the signature itself is left in place and
  // would otherwise be found again forever.
  auto patch = [&](std::string_view signature, std::size_t offset) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos;
         at = bytes.find(signature, at + 1)) {
      std::memcpy(bytes.data() + at + offset, &size, sizeof size);  // little-endian host
    }
  };
  // The uncompressed size lies 22 bytes into a local header but 24 bytes into a central one, which
  // has an extra two-byte version field before it.
  patch(std::string_view("PK\x03\x04", 4), 22);
  patch(std::string_view("PK\x01\x02", 4), 24);
  return bytes;
}

TEST(Zip, ListsEntriesWithModesAndReadsFromBytesAndPath) {
  std::string bytes = ZipBuilder()
                          .add("dir/", "")
                          .add("dir/a.txt", "hello")
                          .add_with_mode("link", "a.txt", S_IFLNK | 0777)
                          .add_with_mode("run.sh", "#!/bin/sh\n", S_IFREG | 0755)
                          .add("stored.bin", std::string(1000, 'x'), true)
                          .bytes();
  tq::testing::TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is opened below.
  std::ofstream(dir.path() / "a.zip", std::ios::binary) << bytes;

  auto from_bytes = zip::Archive::open_bytes(bytes);
  auto from_path = zip::Archive::open(dir.path() / "a.zip");
  for (auto* archive : {&from_bytes, &from_path}) {
    ASSERT_TRUE(*archive) << archive->error();
    ASSERT_EQ((*archive)->entry_count(), 5u);
    auto d = (*archive)->entry(0).value();
    EXPECT_EQ(d.name, "dir/");
    EXPECT_TRUE(d.is_directory);
    auto a = (*archive)->entry(1).value();
    EXPECT_EQ(a.name, "dir/a.txt");
    EXPECT_FALSE(a.is_directory);
    EXPECT_EQ(a.size, 5u);
    EXPECT_FALSE(zip::is_symlink(a));
    auto link = (*archive)->entry(2).value();
    EXPECT_TRUE(zip::is_symlink(link));
    EXPECT_EQ((*archive)->entry(3).value().unix_mode, S_IFREG | 0755);
    EXPECT_FALSE(zip::is_symlink((*archive)->entry(3).value()));

    EXPECT_EQ((*archive)->find("dir/a.txt"), 1u);
    EXPECT_EQ((*archive)->find("missing"), std::nullopt);
    EXPECT_EQ((*archive)->read(1, 5).value(), "hello");
    EXPECT_EQ((*archive)->read(4, 1000).value(), std::string(1000, 'x'));
    // The 5 bytes of the text file plus the 1000 of the stored member; listing and finding add
    // nothing to the count.
    EXPECT_EQ((*archive)->bytes_read(), 1005u);
    EXPECT_FALSE((*archive)->entry(5));
  }
}

TEST(Zip, RefusesWhatIsNotAnArchive) {
  auto bad = zip::Archive::open_bytes("not a zip at all");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("cannot open zip archive: ")) << bad.error();
  auto missing = zip::Archive::open("/nonexistent/x.zip");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot open zip archive: ")) << missing.error();
}

TEST(Zip, StreamsInChunksAndStopsOnSinkError) {
  std::string big(300 * 1024, '\0');
  // The pattern repeats only after 2048 bytes, so a lost or doubled piece changes the length, and
  // most misplaced bytes show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  auto archive = zip::Archive::open_bytes(ZipBuilder().add("big", big).bytes()).value();
  std::string got;
  int chunks = 0;
  ASSERT_TRUE(archive.read_to(0, [&](std::string_view c) -> tq::Status {
    got.append(c);
    ++chunks;
    return {};
  }));
  EXPECT_EQ(got, big);
  EXPECT_GT(chunks, 1);

  // The sink's own error must come back unchanged, on an archive that has already been streamed
  // once.
  auto stopped = archive.read_to(0, [](std::string_view) -> tq::Status { return tq::fail("disk full"); });
  EXPECT_EQ(error_of(stopped), "disk full");
}

TEST(Zip, CapsDecompressedBytes) {
  const std::string zeros(4 << 20, '\0');
  // Pseudo-random bytes hardly compress, so the ratio limit stays out of the way of the cases that
  // test the other limits. The fixed seed gives the same bytes on each run; the first step yields
  // 1103527590, whose top byte is 65.
  const std::string noise = [] {
    std::string s(600 * 1024, '\0');
    std::uint32_t x = 1;
    for (char& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    return s;
  }();
  struct Case {
    const char* name;
    std::string archive;
    zip::Limits limits;
    std::uint64_t max_bytes;
    std::size_t reads;  // the last read is the one that must fail
    std::string error;
  };
  // Each case trips a different limit. For the total, one noise member is 614400 bytes and fits in
  // 1048576, while two make 1228800 and do not. The last case declares 100 bytes for a member of 4
  // MiB, so its header looks harmless and the excess appears during decompression.
  const Case cases[] = {
      {"declared size above the caller's cap", ZipBuilder().add("m", noise).bytes(), {}, 1000, 1,
       "zip member \"m\" is larger than 1000 bytes"},
      {"ratio bomb", ZipBuilder().add("m", zeros).bytes(), {}, UINT64_MAX, 1,
       "zip member \"m\" is compressed more than 200:1"},
      {"total over several reads", ZipBuilder().add("a", noise).add("b", noise).bytes(),
       {.max_total_bytes = 1 << 20}, UINT64_MAX, 2, "zip archive expands past 1048576 bytes"},
      {"declared size that lies", with_declared_size(ZipBuilder().add("m", zeros).bytes(), 100),
       {}, UINT64_MAX, 1, "zip member \"m\" is larger than its declared size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto archive = zip::Archive::open_bytes(c.archive, c.limits);
    ASSERT_TRUE(archive) << archive.error();
    // Runs the reads that must succeed, one member each; with a single read the loop does nothing.
    for (std::size_t i = 0; i + 1 < c.reads; ++i) ASSERT_TRUE(archive->read(i, c.max_bytes));
    // The count may already hold earlier reads, 614400 bytes in the total case, so the failing
    // read is measured as a difference.
    const std::uint64_t before = archive->bytes_read();
    auto got = archive->read(c.reads - 1, c.max_bytes);
    EXPECT_EQ(error_of(got), c.error);
    // Refused at the declared size or within the first chunk, never after inflating it all.
    EXPECT_LE(archive->bytes_read() - before, 64u * 1024);
  }
}

// A second pass over a member read whole is not counted against the total; a plain read, a
// third pass or another member still are.
TEST(Zip, OnlyASecondPassOverAMemberGoesUncounted) {
  // At 614400 bytes, one counted pass fits the 1048576 limit used below and a second counted one
  // goes past it, which makes the error reveal whether a pass was counted.
  std::string noise(600 * 1024, '\0');
  std::uint32_t x = 7;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::string bytes = ZipBuilder().add("a", noise).add("b", noise).bytes();
  auto again = [](zip::Archive& archive, std::size_t index) -> tq::Status {
    return archive.read_again_to(index, [](std::string_view) -> tq::Status { return {}; });
  };
  const std::string past = "zip archive expands past 1048576 bytes";
  auto archive = zip::Archive::open_bytes(bytes, {.max_total_bytes = 1 << 20}).value();
  ASSERT_TRUE(archive.read(0, UINT64_MAX));
  ASSERT_TRUE(again(archive, 0));
  EXPECT_EQ(archive.bytes_read(), noise.size());
  EXPECT_EQ(error_of(again(archive, 0)), past);  // a third pass counts
  // A fresh archive starts again from zero; the first one has used up its uncounted pass over
  // member 0.
  auto plain = zip::Archive::open_bytes(bytes, {.max_total_bytes = 1 << 20}).value();
  ASSERT_TRUE(plain.read(0, UINT64_MAX));
  EXPECT_EQ(error_of(plain.read(0, UINT64_MAX)), past);  // a plain second read counts
  EXPECT_EQ(error_of(again(plain, 1)), past);            // a member never read whole counts
}

}  // namespace
