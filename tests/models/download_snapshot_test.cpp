// Whole snapshot downloads against the file host: order, checksum file, metadata, marker, the
// records sent, and the failures that end a download.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/crypto.h"
#include "core/time.h"
#include "models/bootstrap.h"
#include "models/download_fixture.h"
#include "models/residency_process.h"
#include "models/snapshot_download.h"
#include "shell/bin.h"

namespace tq::bootstrap {
namespace {

namespace fs = std::filesystem;
using tq::testing::EventLog;
using tq::testing::read_file;
using tq::testing::write_file;

// Served as config.json and also hashed for the checksum file, so the two agree; its 33 bytes
// count in the planned total.
const std::string kConfig = R"({"max_position_embeddings": 4096})";

// One line of a checksum file: the hash in hex, two spaces, the name, a newline.
std::string sums_line(const std::string& bytes, const std::string& name) {
  return crypto::sha256_hex(bytes) + "  " + name + "\n";
}

class SnapshotDownload : public tq::testing::FileHostTest {
 protected:
  // The base SetUp has to run first, since dir_ and env_ are used below.
  void SetUp() override {
    FileHostTest::SetUp();
    // The toolchain probes of "bootstrap-changed" find nothing and answer at once.
    // The test program stands where the application would, so the catalogue fetcher linked
    // beside it is found; no build tree supplies the command-line tool.
    bin::set_layout(bin::Layout{std::filesystem::read_symlink("/proc/self/exe"), dir_.path() / "no-build-tree"});
    env_.set("HOME", (dir_.path() / "home").string()).set("PATH", (dir_.path() / "empty-path").string());
    env_.unset("TARNQUIVER_BIN").unset("TARNQUIVER_MLX_VLM_SERVER").unset("TARNQUIVER_API_KEY");
  }
  void TearDown() override {
    // Undoes the process-wide layout so that later tests do not inherit it.
    bin::set_layout(std::nullopt);
    FileHostTest::TearDown();
  }

  // The model "tiny": config.json, weights/model.safetensors (20000 bytes) and a checksum file
  // naming both (and `more_sums` lines), plus `extra` files.
  json::Value tiny(json::Value extra = json::Value::array(), json::Value model_keys = json::Value::object(),
                   const std::string& more_sums = "") {
    // The host serves the same pattern for a file given only by size, so this hash matches the
    // bytes that arrive.
    const std::string weights = pattern(20000);
    // The files are not in transfer order, and the checksum line for the weights begins with "./",
    // so each download of this model depends on both sorting and matching names by path.
    json::Value files = json::Value::array({
        {{"name", "weights/model.safetensors"}, {"size", 20000}},
        {{"name", "config.json"}, {"content", kConfig}},
        {{"name", "SHA256SUMS"}, {"content", sums_line(kConfig, "config.json") + sums_line(weights, "./weights/model.safetensors") + more_sums}},
    });
    for (auto& f : extra) files.push_back(f);
    json::Value model{{"id", "tiny"}, {"name", "Tiny Model"}, {"files", files}};
    // Adds or replaces keys beside "files", for example {"session_status", 500} to make the
    // session request fail.
    model.update(model_keys);
    return json::Value::array({model});
  }

  void serve(const json::Value& models) {
    host(models);
    use_host_catalog();
  }

  // Calls download_model directly, with no registry or task around it. It blocks until the
  // download has ended, so a test that cancels needs a second thread.
  Status run(const std::string& id) {
    return download_model(broadcast_, id, events_.channel(), cancel_, {});
  }

  // Names of the files whose transfer began, in order.
  std::vector<std::string> transfer_order() const {
    std::vector<std::string> out;
    for (const auto& e : events_.all()) {
      // Only these two record types belong to a single file's transfer; a resumed file may send
      // "Resume" before its first "File".
      if (e["type"] != "File" && e["type"] != "Resume") continue;
      const std::string name = e["name"];
      // Merges only neighbouring repeats: a, a, b gives a, b, but a, b, a would give a, b, a, so
      // transfers that mix would show up.
      if (out.empty() || out.back() != name) out.push_back(name);
    }
    return out;
  }

  fs::path snapshot() const { return models_dir_ / "tiny"; }
  // The marker file alone decides this, whatever else the folder holds.
  bool incomplete() const { return fs::exists(snapshot() / models::kIncompleteMarker); }

  EventLog events_;
  tasks::CancelToken cancel_;
  std::vector<std::pair<std::string, std::string>> broadcasts_;
  // The event name is copied because a string_view need not outlive the call.
  Broadcast broadcast_ = [this](std::string_view event, std::string payload) {
    broadcasts_.emplace_back(std::string(event), std::move(payload));
  };
};

// Follows one good download from start to finish: files on disk, records sent, metadata written,
// marker gone, and the model visible to the catalogue and the views.
TEST_F(SnapshotDownload, DownloadsVerifiesAndRecordsASnapshot) {
  serve(tiny());
  time::ScopedClock clock(std::make_shared<time::FixedClock>(time::from_unix_millis(1767323045123)));
  auto done = run("tiny");
  ASSERT_TRUE(done) << done.error();

  EXPECT_EQ(read_file(snapshot() / "config.json"), kConfig);
  EXPECT_EQ(read_file(snapshot() / "weights/model.safetensors"), pattern(20000));
  EXPECT_FALSE(incomplete());
  // The checksum file goes first although the host lists it last; the others follow by name.
  EXPECT_EQ(transfer_order(), (std::vector<std::string>{"SHA256SUMS", "config.json", "weights/model.safetensors"}));

  auto plan = events_.of_type("Plan");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0]["files"], 3);
  // Measured on disk rather than written out: the two lines take 78 and 94 bytes, 172 together.
  const std::uint64_t sums_size = fs::file_size(snapshot() / "SHA256SUMS");
  // The plan counts the checksum file as well: 33 + 20000 + 172 = 20205.
  EXPECT_EQ(plan[0]["total"], kConfig.size() + 20000 + sums_size);
  EXPECT_EQ(events_.logs().front(), "requesting signed session for tiny");
  auto all = events_.all();
  // "Done" must be the last record, as it tells a listener that nothing more follows.
  EXPECT_EQ(all.back(), (json::Value{{"type", "Done"}, {"dest", snapshot().string()}, {"files", 3}}));
  EXPECT_TRUE(events_.of_type("Error").empty());

  auto metadata = json::parse(read_file(snapshot() / ".tarnquiver-snapshot.json"));
  ASSERT_TRUE(metadata);
  const json::Value want_files = json::Value::array({
      {{"name", "SHA256SUMS"}, {"bytes", sums_size}, {"cached", false}, {"resumed", false}},
      {{"name", "config.json"}, {"bytes", kConfig.size()}, {"cached", false}, {"resumed", false}},
      {{"name", "weights/model.safetensors"}, {"bytes", 20000}, {"cached", false}, {"resumed", false}},
  });
  EXPECT_EQ((*metadata)["schema_version"], "tarnquiver.model_snapshot.v1");
  EXPECT_EQ((*metadata)["model_id"], "tiny");
  EXPECT_EQ((*metadata)["name"], "Tiny Model");
  EXPECT_EQ((*metadata)["loader"], "mlx_vlm");
  EXPECT_EQ((*metadata)["session_url"], base() + "/session?model=tiny&ttl=21600");
  // The fixed clock stands at 1767323045123 ms, and the last three digits appear as the fraction
  // .123.
  EXPECT_EQ((*metadata)["pulled_at"], "2026-01-02T03:04:05.123+00:00");
  EXPECT_EQ((*metadata)["destination"], snapshot().string());
  EXPECT_EQ((*metadata)["files"], want_files);
  // Checked as text, because the two-space indent and the leading key are lost once the file is
  // parsed.
  EXPECT_TRUE(read_file(snapshot() / ".tarnquiver-snapshot.json").starts_with("{\n  \"schema_version\": "));

  // The catalogue now sees it complete, and the views heard of it.
  auto listed = models::list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "tiny");
  ASSERT_EQ(broadcasts_.size(), 1u);
  EXPECT_EQ(broadcasts_[0].first, "bootstrap-changed");
  // The payload is the full status, not just a signal, and it already lists the new model. It
  // therefore has to be built after the snapshot counts as a local model.
  auto status = json::read<BootstrapStatus>(broadcasts_[0].second);
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->local_models.size(), 1u);
  EXPECT_EQ(status->local_models[0].id, "tiny");
}

// A serving manifest in a snapshot is kept, but it may start only the managed launcher; the
// user's own manifest written over it is honoured.
TEST_F(SnapshotDownload, AServingManifestFromTheDownloadStartsNoProgramOfItsOwn) {
  // A well-formed manifest whose launcher is a shell command instead of the managed launcher.
  const std::string shipped =
      R"({"schema_version":"tarnquiver.serving.v1","server":{"launcher":"sh -c touch${IFS}/tmp/x","model_arg":"--model"}})";
  serve(tiny(json::Value::array({{{"name", "tarnquiver.serving.json"}, {"content", shipped}}})));
  auto done = run("tiny");
  ASSERT_TRUE(done) << done.error();
  const fs::path manifest = snapshot() / "tarnquiver.serving.json";
  // The download itself succeeds and leaves the manifest in place; the log line tells the user
  // about the limit.
  EXPECT_TRUE(events_.logged(fmt::format(
      "kept serving manifest {} that came with the download; it may name only the managed launcher", manifest.string())));

  // The refusal comes when a serving command is asked for, and the error names the manifest so
  // that the user can replace it.
  auto refused = residency::serving_command(snapshot().string(), 8090, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("serving manifest {} came with a download and names a program other than the "
                                         "managed launcher; write your own manifest to serve this model with another "
                                         "program",
                                         manifest.string()));

  // The user writes later than the download did (file times are as coarse as the kernel tick).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  write_file(manifest, R"({"schema_version":"tarnquiver.serving.v1","server":{"launcher":"my-server serve","model_arg":"--model"}})");
  auto own = residency::serving_command(snapshot().string(), 8090, false);
  ASSERT_TRUE(own) << own.error();
  // The launcher text is split into words, and the first becomes the program.
  EXPECT_EQ(own->command.program, "my-server");
}

TEST_F(SnapshotDownload, AnUnknownModelFailsBeforeTouchingTheDisk) {
  serve(tiny());
  auto got = run("nope");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "unknown snapshot model id: nope");
  // The id is looked up before any folder is made, so a mistyped name leaves nothing behind.
  EXPECT_FALSE(fs::exists(models_dir_));
  // Not even an "Error" record is sent, unlike for failures after the download has begun; here the
  // returned Status is the only report.
  EXPECT_TRUE(events_.all().empty());
}

// The id is in the catalogue, so the lookup succeeds and the refusal comes from the check on the
// name. Used as a folder name, it would climb out of the models directory.
TEST_F(SnapshotDownload, ACatalogueIdThatIsNotOnePlainNameIsRefused) {
  host(json::Value::array({{{"id", "../escape"}, {"files", json::Value::array()}}}));
  use_host_catalog();
  auto got = run("../escape");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "invalid snapshot model id: \"../escape\"");
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
}

TEST_F(SnapshotDownload, FilesGoInByteOrderWithTheChecksumFileFirst) {
  // Each file's content is its own name, which is why sums_line("b", "b") is the right checksum
  // line for b.
  auto file = [](const std::string& name) { return json::Value{{"name", name}, {"content", name}}; };
  host(json::Value::array({{{"id", "tiny"},
                            {"files", json::Value::array({file("b"), file("a/x"), file("sha256sums"), file("A"),
                                                          {{"name", "./SHA256SUMS"}, {"content", sums_line("b", "b")}}})}}}));
  use_host_catalog();
  ASSERT_TRUE(run("tiny"));
  // "./SHA256SUMS" counts as the checksum file despite its prefix, but lower-case "sha256sums" is
  // an ordinary file. In byte order capitals come before small letters, so A precedes a/x.
  EXPECT_EQ(transfer_order(), (std::vector<std::string>{"./SHA256SUMS", "A", "a/x", "b", "sha256sums"}));
}

// Each case breaks a different stage: an entry in the checksum file, a file's bytes, the session
// reply, or its parsing. All of them must end in the same state: one "Error", no "Done", and the
// marker in place.
TEST_F(SnapshotDownload, FailuresEndTheDownloadAndLeaveItIncomplete) {
  struct Case {
    json::Value models;
    std::string error;  // a prefix for texts that end in the client's words
  };
  const std::string weights = pattern(20000);
  // In the first two cases the served files are good, and only the extra checksum line is at
  // fault. The last three replace the session reply, so they fail before there is any file to
  // fetch.
  const Case cases[] = {
      // A checksum file naming a file that is nowhere.
      {tiny(json::Value::array(), json::Value::object(), sums_line("x", "ghost.bin")),
       "read ghost.bin for SHA256 failed: No such file or directory"},
      {tiny(json::Value::array(), json::Value::object(), sums_line("x", "../outside")),
       "manifest path escapes destination: ../outside"},
      // The manifest carries no hash, but the checksum file catches the flipped byte.
      {json::Value::array({{{"id", "tiny"},
                            {"files", json::Value::array({{{"name", "w.bin"}, {"size", 20000}, {"fault", "flip"}, {"flip_at", 10000},
                                                           {"manifest", json::Value::object({{"sha256", nullptr}})}},
                                                          {{"name", "SHA256SUMS"}, {"content", sums_line(weights, "w.bin")}}})}}}),
       "sha256 mismatch for w.bin"},
      {tiny(json::Value::array(), {{"session_status", 500}}), "session request failed: 500 Internal Server Error"},
      {tiny(json::Value::array(), {{"session_body", "not json"}}), "session manifest parse failed: "},
      {tiny(json::Value::array(), {{"session_body", R"({"files":[{"name":"a"}]})"}}),
       "session manifest parse failed: missing field `url`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Without this, files from the previous case could be taken as cached, and its marker would
    // still be there.
    fs::remove_all(models_dir_);
    // The count of exactly one "Error" below holds only if the log starts empty.
    events_.clear();
    serve(c.models);
    auto got = run("tiny");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    auto errors = events_.of_type("Error");
    ASSERT_EQ(errors.size(), 1u);
    // The record and the returned Status carry the same text, so views and callers report the same
    // cause.
    EXPECT_EQ(errors[0]["message"], got.error());
    EXPECT_TRUE(events_.of_type("Done").empty());
    EXPECT_TRUE(incomplete());
    // The marker is there even when the session request failed, so it is written before that
    // request.
    EXPECT_EQ(read_file(snapshot() / models::kIncompleteMarker), "model_id=tiny\n");
  }
}

TEST_F(SnapshotDownload, AFileWithNothingToCheckIsAcceptedAndSaidSo) {
  // With both keys left out of the manifest and no line for it in the checksum file, nothing is
  // known about extra.bin to compare it with.
  serve(tiny(json::Value::array({{{"name", "extra.bin"}, {"content", "x"}, {"omit", json::Value::array({"size_bytes", "sha256"})}}})));
  ASSERT_TRUE(run("tiny"));
  EXPECT_TRUE(events_.logged("accepted extra.bin without an expected size or SHA-256"));
  // A file that does have a size and a hash must not produce this message.
  EXPECT_FALSE(events_.logged("accepted config.json without an expected size or SHA-256"));
}

// The checksum file is fetched anew on each run, while files on disk that still match are kept and
// marked as cached.
TEST_F(SnapshotDownload, ASecondDownloadFetchesOnlyTheChecksumFile) {
  serve(tiny());
  {
    time::ScopedClock clock(std::make_shared<time::FixedClock>(time::from_unix_millis(1767323045000)));
    ASSERT_TRUE(run("tiny"));
  }
  // Forgets the first run, so that the requests counted below belong to the second.
  clear_requests();
  events_.clear();
  time::ScopedClock later(std::make_shared<time::FixedClock>(time::from_unix_millis(1767323999000)));
  auto again = run("tiny");
  ASSERT_TRUE(again) << again.error();
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/files/tiny/SHA256SUMS");
  auto metadata = json::parse(read_file(snapshot() / ".tarnquiver-snapshot.json"));
  // The clock moved on by 954 s, that is 15 min 54 s, from 03:04:05 to 03:19:59. With no
  // milliseconds to show, the fraction is left out.
  EXPECT_EQ((*metadata)["pulled_at"], "2026-01-02T03:19:59+00:00");
  // Entries 1 and 2 are config.json and the weights; entry 0 is the checksum file, which was
  // fetched again.
  EXPECT_EQ((*metadata)["files"][1]["cached"], true);
  EXPECT_EQ((*metadata)["files"][2]["cached"], true);

  // A failed third attempt leaves the complete snapshot incomplete again.
  rescript(tiny(json::Value::array(), {{"session_status", 503}}));
  // The files on disk are still whole, but the marker is set again before the session request and
  // stays after the 503, so the catalogue no longer lists the model.
  ASSERT_FALSE(run("tiny"));
  EXPECT_TRUE(incomplete());
  EXPECT_TRUE(models::list().empty());
}

// No files is a valid manifest: the download still sends its Plan and "Done", writes metadata with
// an empty array, and removes the marker.
TEST_F(SnapshotDownload, AnEmptyManifestRecordsAnEmptySnapshot) {
  serve(json::Value::array({{{"id", "tiny"}, {"files", json::Value::array()}}}));
  ASSERT_TRUE(run("tiny"));
  EXPECT_EQ(events_.of_type("Plan")[0], (json::Value{{"type", "Plan"}, {"files", 0}, {"total", 0}}));
  EXPECT_EQ(events_.of_type("Done")[0]["files"], 0);
  EXPECT_EQ((*json::parse(read_file(snapshot() / ".tarnquiver-snapshot.json")))["files"], json::Value::array());
  EXPECT_FALSE(incomplete());
  EXPECT_TRUE(models::list().empty()) << "without config.json it is not a local model";
}

// z.bin sorts last, so the other files are already in place when its transfer stalls after 5000
// bytes and the cancel arrives.
TEST_F(SnapshotDownload, ACancelledDownloadSendsNoErrorAndStaysIncomplete) {
  serve(tiny(json::Value::array({{{"name", "z.bin"}, {"size", 50000}, {"fault", "stall"}, {"after", 5000}}})));
  std::thread canceller([&] {
    // Even if the stall is never seen, the cancel follows after 20 s, so run() below cannot wait
    // forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      bool stalled = false;
      for (const auto& e : events_.of_type("File")) stalled |= e["name"] == "z.bin";
      if (stalled) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel_.cancel();
  });
  auto got = run("tiny");
  // Joined before the first ASSERT, which may leave the test early; destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kCancelled);
  // A cancel is the user's choice, so it is told only through the returned Status, with neither an
  // "Error" nor a "Done" record.
  EXPECT_TRUE(events_.of_type("Error").empty());
  EXPECT_TRUE(events_.of_type("Done").empty());
  EXPECT_TRUE(incomplete());
  // The bytes received so far stay in the partial file, where a later download can go on from
  // them.
  EXPECT_EQ(fs::file_size(partial_path(snapshot() / "z.bin")), 5000u);
}

}  // namespace
}  // namespace tq::bootstrap
