// One file of a snapshot against the file host: fresh, reused, resumed, and every fault the
// host can play, with the message and what stays on disk.
#include <gtest/gtest.h>

#include <cctype>
#include <future>

#include "models/transfer.h"
#include "models/download_fixture.h"

namespace tq::bootstrap {
namespace {

namespace fs = std::filesystem;
using tq::testing::EventLog;
using tq::testing::read_file;
using tq::testing::write_file;

// The host entry declares this size and content() produces this many bytes, so the numbers in the
// tests follow from it: the short body of 4990 is ten bytes under it, and a resume from 1000
// leaves 4000 to fetch.
constexpr std::size_t kSize = 5000;

// A test describes a file with host_file(), may plant a finished or partial copy on disk, then
// runs fetch(). The outcome is read from three places besides the returned metadata: the files
// under dest_, the events collected in events_, and the requests the host received.
class Transfer : public tq::testing::FileHostTest {
 protected:
  void SetUp() override {
    FileHostTest::SetUp();
    dest_ = models_dir_ / "m";
    fs::create_directories(dest_);
  }

  // One model "m" holding the file `name` of kSize pattern bytes, with `extra` keys.
  void host_file(const std::string& name, json::Value extra = json::Value::object()) {
    json::Value file{{"name", name}, {"size", kSize}};
    // Merged last, so a key in `extra` replaces the name or size set above. This is how a test
    // adds a fault or leaves keys out of the session record.
    file.update(extra);
    host(json::Value::array({{{"id", "m"}, {"files", json::Value::array({file})}}}));
  }

  Result<FileMetadata> fetch(const std::string& name, ClientOptions options = {},
                             std::optional<std::string> sums_hash = std::nullopt) {
    // The session record is looked up by name, so host_file() has to have described the file
    // before fetch() is called.
    return fetch_entry(entry("m", name), options, std::move(sums_hash));
  }
  Result<FileMetadata> fetch_entry(const SessionFile& e, ClientOptions options = {},
                                   std::optional<std::string> sums_hash = std::nullopt) {
    // A client is built for each call, so the timeouts in `options` hold for that transfer alone.
    // A client that cannot be built comes back as a failed Result, because the gtest ASSERT macros
    // need a function that returns void.
    auto client = download_client(options);
    if (!client) return fail(client.error());
    return download_file(*client, e, sums_hash, dest_, events_.channel(), cancel_);
  }

  std::string content() const { return pattern(kSize); }
  fs::path target(const std::string& name) const { return dest_ / name; }
  // Asks the downloader's own partial_path() for the name, so a test that plants a partial file
  // puts it where the transfer will look.
  fs::path partial(const std::string& name) const { return partial_path(dest_ / name); }

  fs::path dest_;
  EventLog events_;
  tasks::CancelToken cancel_;
};

// The braces passed as `want` list name, bytes, cached and resumed in that order. The two flags
// tell the ways apart: both false for a fresh download, cached for a finished copy reused in
// place, resumed when bytes came from a partial file.
bool same(const FileMetadata& got, const FileMetadata& want) {
  return got.name == want.name && got.bytes == want.bytes && got.cached == want.cached && got.resumed == want.resumed;
}

TEST_F(Transfer, FetchesVerifiesAndMovesAFileIntoPlace) {
  host_file("config.json");
  auto got = fetch("config.json");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(same(*got, {"config.json", kSize, false, false}));
  EXPECT_EQ(read_file(target("config.json")), content());
  EXPECT_FALSE(fs::exists(partial("config.json")));
  EXPECT_TRUE(events_.logged("downloading config.json"));
  auto files = events_.of_type("File");
  ASSERT_FALSE(files.empty());
  // Starting at 0 with a strict comparison means the first event must already report some bytes,
  // and two events with the same count fail the test.
  std::uint64_t last = 0;
  for (const auto& f : files) {
    EXPECT_GT(f["downloaded"].get<std::uint64_t>(), last);
    last = f["downloaded"];
    EXPECT_EQ(f["total"], kSize);
  }
  EXPECT_EQ(last, kSize);
  auto sent = requests();
  // One request without a Range header shows that nothing was probed first and that the transfer
  // started at byte 0.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]["range"].is_null());
}

TEST_F(Transfer, ReusesACopyInPlaceWithoutARequest) {
  host_file("weights.bin");
  write_file(target("weights.bin"), content());
  auto got = fetch("weights.bin");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(same(*got, {"weights.bin", kSize, true, false}));
  // Compares the whole log and not single lines, so an unexpected extra message fails here too.
  EXPECT_EQ(events_.logs(), (std::vector<std::string>{"verifying cached weights.bin", "cached weights.bin"}));
  auto files = events_.of_type("File");
  // A reused copy still sends one File event with the full count, so a listener sees the file
  // reach 5000 of 5000 although nothing was transferred.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["downloaded"], kSize);
  EXPECT_EQ(files[0]["total"], kSize);
  EXPECT_TRUE(requests().empty());
}

TEST_F(Transfer, ReplacesACopyInPlaceThatNoLongerMatches) {
  host_file("weights.bin");
  std::string stale = content();
  // Flipping one bit keeps the length at 5000, so the size check passes and the SHA-256 is what
  // has to reject the copy.
  stale[10] ^= 1;
  write_file(target("weights.bin"), stale);
  auto got = fetch("weights.bin");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->cached);
  EXPECT_TRUE(events_.logged("cached weights.bin failed verification; re-downloading"));
  EXPECT_EQ(read_file(target("weights.bin")), content());
}

TEST_F(Transfer, WithoutASizeAnEmptyCopyIsFetchedAgainAndTheAcceptanceIsLogged) {
  // With size and hash left out of the record and no length from the host, the transfer has no
  // total to report, which is why `total` is null in the File events below.
  host_file("README", {{"omit", json::Value::array({"size_bytes", "sha256"})}, {"no_length", true}});
  // Without a size or hash nothing can prove an empty file wrong, so emptiness itself has to count
  // as a reason to fetch again. Otherwise a zero-byte leftover would be kept for good.
  write_file(target("README"), "");
  auto got = fetch("README");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->cached);
  EXPECT_EQ(read_file(target("README")), content());
  for (const auto& f : events_.of_type("File")) EXPECT_TRUE(f["total"].is_null()) << f;
  EXPECT_TRUE(events_.logged("accepted README without an expected size or SHA-256"));
}

TEST_F(Transfer, ResumesAPartialFileWithARangeRequest) {
  host_file("model.safetensors");
  // The planted bytes are the true first 1000, so the file joined from them and the 4000 fetched
  // ones passes the hash check.
  write_file(partial("model.safetensors"), content().substr(0, 1000));
  auto got = fetch("model.safetensors");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(same(*got, {"model.safetensors", kSize, false, true}));
  EXPECT_EQ(read_file(target("model.safetensors")), content());
  EXPECT_TRUE(events_.logged("resuming model.safetensors from 1000 bytes"));
  auto resume = events_.of_type("Resume");
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0], (json::Value{{"type", "Resume"}, {"name", "model.safetensors"}, {"bytes", 1000}, {"total", kSize}}));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // Bytes 0 to 999 are on disk, so the open-ended range starts at offset 1000, the next one
  // missing.
  EXPECT_EQ(sent[0]["range"], "bytes=1000-");
}

// A host may mishandle the Range header in two ways. If it ignores or refuses the range, the
// transfer starts again from byte 0 and succeeds. If it answers as a resume but with a wrong or
// absent Content-Range, the transfer fails, since appending that body could misplace bytes, and
// the partial file stays as it was.
TEST_F(Transfer, ResumeFaults) {
  struct Case {
    std::string fault;
    std::string error;       // empty: the download succeeds
    std::string log;         // a log line that must appear
    bool resumed = false;
    std::size_t requests = 1;
  };
  // A host that ignores the range already sends the whole body, so one request is enough. A 416
  // answer brings no file content, so a second request without a range has to follow.
  const Case cases[] = {
      {"ignore_range", "", "server did not accept resume for f.bin; restarting safely", false, 1},
      {"wrong_start", "resume response started at 0, expected 1000", "", false, 1},
      {"no_content_range", "resume response omitted a valid Content-Range", "", false, 1},
      {"416", "", "server refused the resume range for f.bin; restarting safely", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    host_file("f.bin", {{"fault", c.fault}});
    // A successful case leaves a finished file behind, which the next case would reuse without a
    // request. The partial file is rewritten for the same reason: an earlier case may have used it
    // up.
    fs::remove(target("f.bin"));
    write_file(partial("f.bin"), content().substr(0, 1000));
    events_.clear();
    auto got = fetch("f.bin");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      // A restart does not count as a resume: `resumed` stays false although a partial file was
      // there at the start.
      EXPECT_EQ(got->resumed, c.resumed);
      EXPECT_EQ(read_file(target("f.bin")), content());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      EXPECT_EQ(read_file(partial("f.bin")), content().substr(0, 1000)) << "the partial file stays";
    }
    if (!c.log.empty()) EXPECT_TRUE(events_.logged(c.log));
    auto sent = requests();
    // The counts are for one case, 1, 1, 1 and 2, not running totals, so each pass relies on the
    // host_file() call above to begin with an empty request list.
    ASSERT_EQ(sent.size(), c.requests);
    EXPECT_EQ(sent[0]["range"], "bytes=1000-");
    if (c.requests == 2) EXPECT_TRUE(sent[1]["range"].is_null()) << "the second request starts over";
  }
}

// Each row plays one fault against a clean directory. A failed check or a refused answer leaves
// neither the target nor a partial file, while a dropped connection keeps what arrived.
TEST_F(Transfer, IntegrityFaultsFailWithTheirMessage) {
  struct Case {
    json::Value extra;
    std::string error;  // a prefix for transport errors
    // True just for the dropped stream, whose 2000 bytes are a correct prefix that a later attempt
    // can continue. After a size or hash mismatch the bytes are known to be wrong, and resuming
    // from them would fail again.
    bool partial_kept;
  };
  const Case cases[] = {
      {{{"fault", "short"}}, "size mismatch for f.bin: got 4990, expected 5000", false},
      {{{"fault", "flip"}}, "sha256 mismatch for f.bin", false},
      {{{"fault", "flip"}, {"manifest", json::Value::object({{"sha256", nullptr}})}, {"omit", json::Value::array({"size_bytes"})}},
       "", false},  // nothing to check against: accepted, and logged as such
      {{{"fault", "status"}, {"status", 404}}, "download failed for f.bin: 404 Not Found", false},
      {{{"fault", "redirect_scheme"}, {"location", "ftp://127.0.0.1/f.bin"}}, "download request failed for f.bin: ", false},
      {{{"fault", "redirect_scheme"}, {"location", "file:///etc/hostname"}}, "download request failed for f.bin: ", false},
      {{{"fault", "drop"}, {"after", 2000}}, "download stream failed for f.bin: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::write(c.extra));
    host_file("f.bin", c.extra);
    // The accepted case leaves a target and another may leave a partial file. Either would send
    // the next case down the reuse or resume path, so both are cleared.
    fs::remove(target("f.bin"));
    fs::remove(partial("f.bin"));
    events_.clear();
    auto got = fetch("f.bin");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(events_.logged("accepted f.bin without an expected size or SHA-256"));
      // The accepted body has been altered by the host, so it is not compared with content(); the
      // log line is the evidence that it was taken unchecked.
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    // Transport errors carry further text after the prefix, and the whole message must still fit
    // on one line.
    EXPECT_EQ(got.error().find('\n'), std::string::npos);
    EXPECT_FALSE(fs::exists(target("f.bin")));
    EXPECT_EQ(fs::exists(partial("f.bin")), c.partial_kept);
  }
}

TEST_F(Transfer, ASameSchemeRedirectIsFollowed) {
  // The counterpart of the redirect_scheme cases above, where a Location with ftp: or file: makes
  // the request fail.
  host_file("f.bin", {{"fault", "redirect"}});
  auto got = fetch("f.bin");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_file(target("f.bin")), content());
}

TEST_F(Transfer, AnInterruptedTransferResumesOnTheNextAttempt) {
  // With fault_times at 1 the host drops just the first transfer after 2000 bytes, so the second
  // fetch() runs against the same host entry and gets the rest.
  host_file("f.bin", {{"fault", "drop"}, {"after", 2000}, {"fault_times", 1}});
  auto first = fetch("f.bin");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("download stream failed for f.bin: ")) << first.error();
  EXPECT_EQ(read_file(partial("f.bin")), content().substr(0, 2000));

  auto second = fetch("f.bin");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(same(*second, {"f.bin", kSize, false, true}));
  EXPECT_EQ(read_file(target("f.bin")), content());
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  // The offset is taken from the partial file's length: 2000 bytes were kept, so 3000 remain to be
  // sent.
  EXPECT_EQ(sent[1]["range"], "bytes=2000-");
}

// The declared size decides what happens to a partial file before any transfer: 5011 bytes are
// over 5000 and are discarded, while exactly 5000 bytes are hashed and then either moved into
// place or fetched again.
TEST_F(Transfer, PartialFilesOfTheExpectedSizeOrLarger) {
  host_file("f.bin");
  // Larger than the file can be: thrown away.
  write_file(partial("f.bin"), content() + "extra-bytes");
  ASSERT_TRUE(fetch("f.bin"));
  EXPECT_TRUE(events_.logged("partial f.bin is larger than expected; restarting safely"));
  EXPECT_EQ(read_file(target("f.bin")), content());

  // Complete and intact: moved into place without a request.
  fs::remove(target("f.bin"));
  // The first fetch left a request behind, which would spoil the check below that this one makes
  // none.
  clear_requests();
  events_.clear();
  write_file(partial("f.bin"), content());
  auto moved = fetch("f.bin");
  ASSERT_TRUE(moved) << moved.error();
  // Counted as resumed and not as cached, because the bytes came from the partial file and no
  // finished copy was in place.
  EXPECT_TRUE(same(*moved, {"f.bin", kSize, false, true}));
  EXPECT_TRUE(requests().empty());
  auto all = events_.all();
  // Exactly two events, so completing a file this way writes no log line.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["type"], "Resume");
  EXPECT_EQ(all[1]["type"], "File");

  // Complete but corrupted: fetched again.
  fs::remove(target("f.bin"));
  events_.clear();
  std::string bad = content();
  // The length stays 5000, so the file still looks complete and the hash has to find the changed
  // byte.
  bad[0] ^= 1;
  write_file(partial("f.bin"), bad);
  ASSERT_TRUE(fetch("f.bin"));
  EXPECT_TRUE(events_.logged("complete partial f.bin failed verification; restarting safely"));
  EXPECT_EQ(read_file(target("f.bin")), content());
}

TEST_F(Transfer, HashesCompareWithoutRegardToCase) {
  host_file("f.bin");
  SessionFile e = entry("m", "f.bin");
  // Requires the record to carry a hash. The cast to unsigned char is needed because std::toupper
  // is undefined for negative values, which a plain char may hold.
  for (char& c : *e.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(fetch_entry(e));
  // A checksum-file hash in upper case works the same.
  fs::remove(target("f.bin"));
  // With the record's own hash gone, the one passed as `sums_hash` is what the download is checked
  // against.
  e.sha256.reset();
  ASSERT_TRUE(fetch_entry(e, {}, *entry("m", "f.bin").sha256));
}

TEST_F(Transfer, TheChecksumFileIsAlwaysFetchedAgain) {
  host_file("SHA256SUMS");
  write_file(target("SHA256SUMS"), content());
  // Both leftovers are correct, so under another name the full copy would be reused. For the
  // checksum file neither may count, and the request below must go out without a range.
  write_file(partial("SHA256SUMS"), content().substr(0, 100));
  auto got = fetch("SHA256SUMS");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->cached);
  EXPECT_FALSE(got->resumed);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]["range"].is_null());
}

TEST_F(Transfer, BadNamesFailBeforeAnyRequest) {
  host_file("f.bin");
  SessionFile e = entry("m", "f.bin");
  // An empty name and an absent one give the same message, while a path that climbs out and an
  // absolute path each get their own.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"../x", "manifest path escapes destination: ../x"},
      {"/etc/x", "manifest path must be relative: /etc/x"},
      {"", "manifest file entry missing name/path"},
      {std::nullopt, "manifest file entry missing name/path"},
  };
  for (const auto& [name, error] : cases) {
    e.name = name;
    // A record can also name its file through `path`, so that is cleared to leave `name` as the
    // sole source.
    e.path.reset();
    auto got = fetch_entry(e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(Transfer, NeverWritesThroughALinkInTheSnapshot) {
  host_file("weights/a.bin");
  tq::testing::TempDir outside;
  // The parent directory of the target is now a link that leads out of the snapshot. Creating the
  // parent has to fail here, before any byte could be written to the other side.
  fs::create_symlink(outside.path(), dest_ / "weights");
  auto got = fetch("weights/a.bin");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("create parent dir failed: ")) << got.error();
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A link in place of the partial file is cleared, not followed.
  fs::remove(dest_ / "weights");
  // fs::remove took away the link and not the directory behind it, so a real directory can now
  // have the name.
  fs::create_directories(dest_ / "weights");
  // The link dangles: `victim` does not exist. Opening the partial file through it would create
  // that file, and the check that the outside directory is empty would fail.
  fs::create_symlink(outside.path() / "victim", partial("weights/a.bin"));
  ASSERT_TRUE(fetch("weights/a.bin"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(read_file(target("weights/a.bin")), content());
}

TEST_F(Transfer, CancelStopsAStalledTransferPromptly) {
  host_file("f.bin", {{"fault", "stall"}, {"after", 1000}});
  // The transfer blocks once the host stalls, so it runs on another thread while this one cancels
  // it.
  auto running = std::async(std::launch::async, [&] { return fetch("f.bin"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A File event proves that bytes arrived and the transfer is under way, so the cancel hits a
  // stalled read and not the start. The deadline keeps a broken transfer from hanging the test.
  while (events_.of_type("File").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(events_.of_type("File").empty());
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel_.cancel();
  // Waiting with a limit before get() turns a cancel that is ignored into a failed assertion,
  // where get() alone would block.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(2));
  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kCancelled);
  EXPECT_EQ(read_file(partial("f.bin")), content().substr(0, 1000));
}

TEST_F(Transfer, ASilentHostTimesOut) {
  host_file("f.bin", {{"fault", "stall"}, {"after", 1000}});
  // The 300 ms limit is on silence between data, as the expected message says. The 1000 bytes sent
  // before the stall stay in the partial file for a later resume.
  auto got = fetch("f.bin", ClientOptions{std::chrono::seconds(20), std::chrono::milliseconds(300)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "download stream failed for f.bin: read timed out after 300 ms without data");
  EXPECT_EQ(read_file(partial("f.bin")), content().substr(0, 1000));
}

}  // namespace
}  // namespace tq::bootstrap
