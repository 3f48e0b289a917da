#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "runtime/trace_store.h"
#include "runtime_fixtures.h"
#include "support/helper_env.h"

namespace tq {
namespace {

namespace cr = conversation_runtime;
namespace fs = std::filesystem;
using testing::TraceBuilder;
using testing::delta;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<std::string> texts(const cr::Trace& trace) {
  std::vector<std::string> out;
  for (const auto& e : trace) out.push_back(std::get<RuntimeEvent::Delta>(e.event.kind).text);
  return out;
}

void set_mtime(const fs::path& p, std::int64_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(p.c_str(), times);
}

TEST(TraceStore, RunIdsAreRandomAndShaped) {
  const std::string a = cr::new_run_id().value();
  const std::string b = cr::new_run_id().value();
  EXPECT_TRUE(std::regex_match(a, std::regex("desktop-[0-9a-f]{32}")));
  EXPECT_NE(a, b);
  EXPECT_EQ(cr::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TraceStore, PersistsOnePrivateJournalPerRunAndReadsItBack) {
  testing::TempDir dir;
  const auto trace = TraceBuilder("run-1", "session-1").add(delta("Hel")).add(delta("lo")).build();
  auto path = cr::persist_trace(dir.path(), "session-1", "run-1", trace);
  ASSERT_TRUE(path) << path.error();
  const fs::path session_dir = dir.path() / "runtime-events" / cr::sha256("session-1");
  EXPECT_EQ(*path, session_dir / (cr::sha256("run-1") + ".jsonl"));
  EXPECT_EQ(mode_of(session_dir), 0700u);
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(testing::read_file(*path), trace[0].serialize() + "\n" + trace[1].serialize() + "\n");

  auto again = cr::persist_trace(dir.path(), "session-1", "run-1", trace);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().starts_with("create runtime event journal: ")) << again.error();
  EXPECT_EQ(testing::read_file(*path), trace[0].serialize() + "\n" + trace[1].serialize() + "\n");

  auto loaded = cr::load_persisted_trace(dir.path(), "run-1");
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error());
  EXPECT_EQ(texts(**loaded), (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_FALSE(cr::load_persisted_trace(dir.path(), "run-2").value().has_value());
  EXPECT_FALSE(cr::load_persisted_trace(dir.path() / "nowhere", "run-1").value().has_value());
}

TEST(TraceStore, AJournalIsWrittenWholeAndOneThatFailsPartWayIsNotLeftBehind) {
  testing::TempDir dir;
  // Three mebibytes of events: written in several pieces, read back as they were.
  TraceBuilder many("run-many", "session-1");
  for (int i = 0; i < 48; ++i) many.add(delta(std::string(64 * 1024, static_cast<char>('a' + i % 26))));
  const auto long_trace = many.build();
  auto long_path = cr::persist_trace(dir.path(), "session-1", "run-many", long_trace);
  ASSERT_TRUE(long_path) << long_path.error();
  std::string expected;
  for (const auto& e : long_trace) expected += e.serialize() + "\n";
  EXPECT_EQ(testing::read_file(*long_path), expected);
  fs::remove(*long_path);

  const auto trace = TraceBuilder("run-1", "session-1").add(delta(std::string(64 * 1024, 'x'))).build();
  // A file size limit stands in for a full disk: the write stops part way.
  struct rlimit before {};
  ::getrlimit(RLIMIT_FSIZE, &before);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto path = cr::persist_trace(dir.path(), "session-1", "run-1", trace);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().starts_with("append runtime event: ")) << path.error();
  EXPECT_TRUE(fs::is_empty(dir.path() / "runtime-events" / cr::sha256("session-1")));
  EXPECT_FALSE(cr::load_persisted_trace(dir.path(), "run-1").value().has_value());
}

TEST(TraceStore, AStoreWithoutAWholeRunIndexIsWalkedOnceAndThenLookedUp) {
  testing::TempDir dir;
  EXPECT_FALSE(cr::has_persisted_trace(dir.path(), "s", "run-a").value());
  EXPECT_FALSE(fs::exists(dir.path() / "runtime-events"));

  for (const auto& [session, run] : {std::pair{"s1", "run-a"}, {"s2", "run-b"}, {"s2", "run-c"}}) {
    ASSERT_TRUE(cr::persist_trace(dir.path(), session, run, TraceBuilder(run, session).add(delta("x")).build()));
  }
  const fs::path index = dir.path() / "runtime-events" / "runs";
  // A store from before the index was kept has no markers at all; one from the first days of
  // the index has markers for some runs and is not marked whole.
  for (const bool some_markers : {false, true}) {
    SCOPED_TRACE(some_markers);
    fs::remove_all(index);
    if (some_markers) ASSERT_TRUE(cr::persist_trace(dir.path(), "s3", "run-d", TraceBuilder("run-d", "s3").add(delta("x")).build()));
    EXPECT_TRUE(cr::has_persisted_trace(dir.path(), "s9", "run-a").value());
    EXPECT_TRUE(cr::has_persisted_trace(dir.path(), "s9", "run-c").value());
    EXPECT_EQ(cr::has_persisted_trace(dir.path(), "s9", "run-d").value(), some_markers);
    EXPECT_FALSE(cr::has_persisted_trace(dir.path(), "s9", "run-e").value());
    EXPECT_TRUE(fs::exists(index / "complete"));
    fs::remove(dir.path() / "runtime-events" / cr::sha256("s3") / (cr::sha256("run-d") + ".jsonl"));
  }
  // Once whole, the index alone answers: a journal planted without its marker is not walked to.
  const fs::path planted = dir.path() / "runtime-events" / cr::sha256("s4");
  fs::create_directories(planted);
  testing::write_file(planted / (cr::sha256("run-f") + ".jsonl"), "");
  EXPECT_FALSE(cr::has_persisted_trace(dir.path(), "s9", "run-f").value());
  EXPECT_TRUE(cr::has_persisted_trace(dir.path(), "s4", "run-f").value());
}

TEST(TraceStore, PrivateFilesACrashLeftAreRemovedButNeverOneBeingWritten) {
  testing::TempDir dir;
  auto live = cr::TraceJournal::open(dir.path(), "s1", "run-live");
  ASSERT_TRUE(live) << live.error();
  ASSERT_TRUE(live->add(TraceBuilder("run-live", "s1").add(delta("x")).build()[0]));
  const fs::path root = dir.path() / "runtime-events";
  const auto partials = [](const fs::path& session) {
    std::set<std::string> out;
    for (const auto& f : fs::directory_iterator(session)) {
      if (f.path().extension() == ".partial") out.insert(f.path().filename());
    }
    return out;
  };
  const auto live_files = partials(root / cr::sha256("s1"));
  ASSERT_EQ(live_files.size(), 1u);
  const std::string crashed = cr::sha256("run-old") + ".jsonl.00112233aabbccdd.partial";
  const std::string fifo = cr::sha256("run-fifo") + ".jsonl.0011223344556677.partial";
  testing::write_file(root / cr::sha256("s1") / crashed, "{}");
  ASSERT_EQ(::mkfifo((root / cr::sha256("s1") / fifo).c_str(), 0600), 0);
  fs::create_directories(root / cr::sha256("s2"));
  testing::write_file(root / cr::sha256("s2") / crashed, "{}");

  // The session's next journal sweeps its folder: the crash's file goes, the live writer's and
  // anything that is not a file stay.
  ASSERT_TRUE(cr::persist_trace(dir.path(), "s1", "run-next", TraceBuilder("run-next", "s1").add(delta("y")).build()));
  auto left = live_files;
  left.insert(fifo);
  EXPECT_EQ(partials(root / cr::sha256("s1")), left);
  ASSERT_TRUE(live->commit());

  // Another session's is taken by the walk that first makes the index whole.
  EXPECT_EQ(partials(root / cr::sha256("s2")).size(), 1u);
  EXPECT_TRUE(cr::has_persisted_trace(dir.path(), "s9", "run-live").value());
  EXPECT_FALSE(cr::has_persisted_trace(dir.path(), "s9", "run-old").value());
  EXPECT_TRUE(partials(root / cr::sha256("s2")).empty());
}

TEST(TraceStore, RefusesATraceOfAnotherIdentityOrAnInvalidOne) {
  testing::TempDir dir;
  TraceBuilder b("run-1", "session-1");
  b.add(delta("a")).add(delta("b")).add(delta("c"));
  b.trace()[2].session_id = "session-2";
  // Validation comes first; a trace that is valid on its own but of another session is refused.
  auto invalid = cr::persist_trace(dir.path(), "session-1", "run-1", b.trace());
  EXPECT_EQ(invalid.error(), "run_id and session_id must remain stable");
  auto foreign = cr::persist_trace(dir.path(), "session-2", "run-1", TraceBuilder("run-1", "session-1").add(delta("a")).build());
  EXPECT_EQ(foreign.error(), "runtime trace identity does not match its request");
  EXPECT_FALSE(fs::exists(dir.path() / "runtime-events"));
}

TEST(TraceStore, ReadsJournalsWithBlankLinesAndCarriageReturns) {
  testing::TempDir dir;
  const auto trace = TraceBuilder("run-1", "s").add(delta("a")).add(delta("b")).build();
  const fs::path file = dir.path() / "runtime-events" / cr::sha256("s") / (cr::sha256("run-1") + ".jsonl");
  testing::write_file(file, trace[0].serialize() + "\r\n\n   \n" + trace[1].serialize());
  auto loaded = cr::load_persisted_trace(dir.path(), "run-1");
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error());
  EXPECT_EQ(texts(**loaded), (std::vector<std::string>{"a", "b"}));

  // A journal filed under another run's digest is refused by the reader of that run.
  const fs::path copy = file.parent_path() / (cr::sha256("run-9") + ".jsonl");
  fs::copy_file(file, copy);
  EXPECT_EQ(cr::load_persisted_trace(dir.path(), "run-9").error(), "persisted runtime trace hash did not match run_id");
  // A line that is not an envelope, and a journal that is not a regular file.
  testing::write_file(copy, "[1]\n");
  EXPECT_EQ(cr::load_persisted_trace(dir.path(), "run-9").error(),
            "parse persisted runtime trace: invalid type: sequence, expected struct RuntimeEventEnvelope at line 1 column 0");
  fs::remove(copy);
  ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
  // A FIFO is no regular file: the run is simply not found there, and nothing blocks.
  EXPECT_FALSE(cr::load_persisted_trace(dir.path(), "run-9").value().has_value());
}

TEST(TraceStore, RecentTracesAreNewestFirstAndCountWhatTheySkip) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "runtime-events";
  for (int i = 0; i < 5; ++i) {
    const std::string run = fmt::format("run-{}", i);
    auto path = cr::persist_trace(dir.path(), i % 2 ? "odd" : "even", run,
                                  TraceBuilder(run, i % 2 ? "odd" : "even").add(delta(run)).build());
    ASSERT_TRUE(path) << path.error();
    set_mtime(*path, 1'700'000'000 + i);
  }
  // Skipped, each for its own reason: a journal under another run's name, an unparsable one, an
  // empty one, one past the size limit, a non-journal file, and a plain file in the root.
  const fs::path even = root / cr::sha256("even");
  fs::copy_file(even / (cr::sha256("run-0") + ".jsonl"), even / (cr::sha256("run-x") + ".jsonl"));
  testing::write_file(even / (cr::sha256("bad") + ".jsonl"), "{");
  testing::write_file(even / (cr::sha256("empty") + ".jsonl"), "\n");
  {
    std::ofstream big(even / (cr::sha256("big") + ".jsonl"));
    big.seekp(static_cast<std::streamoff>(cr::kMaxJournalBytes));
    big << 'x';
  }
  testing::write_file(even / "notes.JSONL", "x");
  testing::write_file(root / "stray.jsonl", "x");
  for (const char* name : {"run-x", "bad", "empty", "big"}) set_mtime(even / (cr::sha256(name) + ".jsonl"), 1'600'000'000);

  auto recent = cr::load_recent_persisted_traces(dir.path(), 1000);
  std::vector<std::string> order;
  for (const auto& t : recent.traces) order.push_back(t.front().run_id);
  EXPECT_EQ(order, (std::vector<std::string>{"run-4", "run-3", "run-2", "run-1", "run-0"}));
  EXPECT_EQ(recent.invalid_journals, 4u);
  EXPECT_EQ(recent.missing_journals, 0u);
  EXPECT_EQ(recent.truncated_journals, 0u);

  auto one = cr::load_recent_persisted_traces(dir.path(), 0);
  ASSERT_EQ(one.traces.size(), 1u);
  EXPECT_EQ(one.traces[0].front().run_id, "run-4");
  EXPECT_EQ(one.truncated_journals, 8u);
  EXPECT_EQ(cr::load_recent_persisted_traces(dir.path() / "nowhere", 10).traces.size(), 0u);
}

TEST(TraceStore, RecentTracesReadAJournalOfSixtyFourMiBAndNotOneByteMore) {
  std::uint64_t frame = 0;  // the journal's size around an empty delta text
  {
    testing::TempDir dir;
    auto path = cr::persist_trace(dir.path(), "s", "run-big", TraceBuilder("run-big", "s").add(delta("")).build());
    ASSERT_TRUE(path) << path.error();
    frame = fs::file_size(*path);
  }
  for (const std::uint64_t size : {cr::kMaxJournalBytes, cr::kMaxJournalBytes + 1}) {
    SCOPED_TRACE(size);
    testing::TempDir dir;
    const std::string text(size - frame, 'x');
    auto path = cr::persist_trace(dir.path(), "s", "run-big", TraceBuilder("run-big", "s").add(delta(text)).build());
    ASSERT_TRUE(path) << path.error();
    ASSERT_EQ(fs::file_size(*path), size);
    const bool fits = size <= cr::kMaxJournalBytes;
    auto recent = cr::load_recent_persisted_traces(dir.path(), 10);
    EXPECT_EQ(recent.traces.size(), fits ? 1u : 0u);
    EXPECT_EQ(recent.invalid_journals, fits ? 0u : 1u);
    // One run is read back a line at a time (past 64 MiB too, see the replay below), and no run
    // writes a line this long: that reader refuses it rather than hold it.
    auto one = cr::load_persisted_trace(dir.path(), "run-big");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), "read persisted runtime trace: a line exceeds 51380224 bytes");
  }
}

// A run's journal is replayed in pieces of about the size asked for, checked whole before the
// first, whatever its length: past the recent-traces reader's 64 MiB, as a runtime may send.
TEST(TraceStore, AJournalIsReplayedInPiecesWhateverItsLength) {
  testing::TempDir dir;
  TraceBuilder builder("run-long", "s");
  for (int i = 0; i < 70; ++i) builder.add(delta(std::string((1 << 20) - 300, static_cast<char>('a' + i % 26))));
  builder.add(delta("end"));
  auto path = cr::persist_trace(dir.path(), "s", "run-long", builder.build());
  ASSERT_TRUE(path) << path.error();
  ASSERT_GT(fs::file_size(*path), cr::kMaxJournalBytes);

  auto replay = cr::JournalReplay::open(dir.path(), "run-long");
  ASSERT_TRUE(replay && *replay) << (replay ? "none" : replay.error());
  std::string whole;
  std::size_t pieces = 0;
  while (auto piece = (*replay)->next(std::size_t{1} << 20).value()) {
    EXPECT_LE(piece->size(), std::size_t{2} << 20);
    EXPECT_TRUE(piece->ends_with('\n'));
    whole += *piece;
    ++pieces;
  }
  EXPECT_EQ(whole, testing::read_file(*path));
  EXPECT_GE(pieces, 35u);

  // Checked before the first piece: a journal whose last line is broken is refused whole.
  testing::write_file(*path, whole + "{\n");
  auto broken = cr::JournalReplay::open(dir.path(), "run-long");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("parse persisted runtime trace: ")) << broken.error();
  EXPECT_FALSE(cr::JournalReplay::open(dir.path(), "run-none").value().has_value());
}

// The pieces come from a second read of the file the check read: a journal cut short or grown
// in between is never sent as though it were the run's whole, checked trace.
TEST(TraceStore, AJournalThatChangesAfterItsCheckIsNotReplayedAsWhole) {
  const auto trace = TraceBuilder("run-c", "s").add(delta("a")).add(delta("b")).add(delta("c")).build();
  const std::string first_two = trace[0].serialize() + "\n" + trace[1].serialize() + "\n";
  const auto more = TraceBuilder("run-c", "s").add(delta("a")).add(delta("b")).add(delta("c")).add(delta("d")).build();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"cut at a line's end", [&](const fs::path& p) { fs::resize_file(p, first_two.size()); }},
      {"grown by a line", [&](const fs::path& p) {
         std::ofstream(p, std::ios::app) << more[3].serialize() << "\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto path = cr::persist_trace(dir.path(), "s", "run-c", trace);
    ASSERT_TRUE(path) << path.error();
    auto replay = cr::JournalReplay::open(dir.path(), "run-c");
    ASSERT_TRUE(replay && *replay) << (replay ? "none" : replay.error());
    c.change(*path);
    std::string sent;
    Result<std::optional<std::string>> piece = std::optional<std::string>();
    while ((piece = (*replay)->next(1)) && *piece) sent += **piece;
    ASSERT_FALSE(piece) << "replayed as whole:\n" << sent;
    EXPECT_EQ(piece.error(), "read persisted runtime trace: the journal changed while it was read");
  }
}

TEST(TraceStore, RecentTracesReadAtMostFiveHundred) {
  testing::TempDir dir;
  const fs::path session = dir.path() / "runtime-events" / cr::sha256("s");
  for (int i = 0; i < 520; ++i) {
    const std::string run = fmt::format("r{}", i);
    testing::write_file(session / (cr::sha256(run) + ".jsonl"), TraceBuilder(run, "s").add(delta("x")).build()[0].serialize());
  }
  auto recent = cr::load_recent_persisted_traces(dir.path(), 1000);
  EXPECT_EQ(recent.traces.size(), 500u);
  EXPECT_EQ(recent.truncated_journals, 20u);
}

}  // namespace
}  // namespace tq
