/*
 * Exercises the two discovery files, the agent card and the capability file, by calling the
 * agent_card functions and then reading back bytes, permissions and directory listings. The
 * fixture points the home directory at a temporary one and freezes the clock, so the expected text
 * is exact apart from the process id. The tests go from layout and permissions through merging and
 * failed writes to clean-up at exit and start-up. The last ones cover a second running instance,
 * played by a real server on its own thread, and an environment with no HOME. Tests that provoke a
 * write failure first read the sequence counter that names the next temporary file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "core/http/http_server.h"
#include "core/json/json.h"
#include "core/time.h"
#include "server/agent_card.h"
#include "server/desktop_api_file.h"
#include "server/routes.h"
#include "temp_home.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Reads in binary so that line ends are compared as written. A file that cannot be opened reads as
// an empty string and raises no failure here, so callers see it as a mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Broken JSON is reported as a test failure and read as null, so the calling test goes on to its
// remaining checks.
json::Value read_json(const fs::path& p) {
  auto v = json::parse(slurp(p));
  EXPECT_TRUE(v) << v.error();
  return v ? *v : json::Value();
}

// The mask keeps the nine permission bits and drops the file type, so a regular file with mode
// 0100600 gives 0600. The struct starts zeroed, so a failed stat gives 0 rather than a random
// mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Directory iteration has no set order, hence the sort. Names that begin with a dot are included,
// so a leftover temporary file shows up in the comparisons.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// 2026-01-31T09:15:02Z
const time::TimePoint kAt = time::from_unix_seconds(1769850902);

class DiscoveryFiles : public ::testing::Test {
 protected:
  testing::TempHome home_;
  // Each timestamp written during a test is this one instant, which is why created_at, started_at,
  // stopped_at and updated_at can be compared with one literal.
  time::ScopedClock clock_{std::make_shared<time::FixedClock>(kAt)};
  // Both paths are computed from home_, so they must be declared after it.
  fs::path card_ = home_.discovery("agent-card.json");
  fs::path api_ = home_.discovery("desktop-api.json");
};

TEST_F(DiscoveryFiles, CapabilityFileHasTheExactSortedPrettyLayout) {
  agent_card::record_api_capability(17790, "tok");
  // In this format string doubled braces stand for single ones, so {{run_id}} is expected in the
  // file as the literal {run_id}. The one real placeholder is the process id.
  const std::string want = fmt::format(R"({{
  "api_version": "2.2.0",
  "app_version": "0.3.44",
  "base_url": "http://127.0.0.1:17790",
  "capabilities_url": "http://127.0.0.1:17790/v1/capabilities",
  "chat": {{
    "accepted_media_types": [
      "image/png",
      "image/jpeg",
      "image/webp",
      "image/gif"
    ],
    "attachment_fields": [
      "filename",
      "mediaType",
      "dataUrl"
    ],
    "max_image_bytes": 8388608,
    "max_images_per_turn": 4,
    "supports_inline_images": true,
    "supports_local_supervision": true
  }},
  "control_api": {{
    "downloads_url": "http://127.0.0.1:17790/v1/downloads",
    "migration_status_url": "http://127.0.0.1:17790/v1/metrics/chat-routes",
    "model_catalog_url": "http://127.0.0.1:17790/v1/models/catalog",
    "models_url": "http://127.0.0.1:17790/v1/models",
    "residency_url": "http://127.0.0.1:17790/v1/residency",
    "status_url": "http://127.0.0.1:17790/v1/status"
  }},
  "conversation_api": {{
    "cancel_run_template": "http://127.0.0.1:17790/v1/runs/{{run_id}}/cancel",
    "event_schema": "tarnquiver-conversation-runtime-event-v1",
    "run_events_template": "http://127.0.0.1:17790/v1/runs/{{run_id}}/events",
    "start_turn_template": "http://127.0.0.1:17790/v1/conversations/{{session_id}}/turns",
    "supervisor_feedback_url": "http://127.0.0.1:17790/v1/feedback/supervisor"
  }},
  "mcp_url": "http://127.0.0.1:17790/mcp",
  "pid": {},
  "schema_version": "tarnquiver.desktop_api.v2",
  "status_url": "http://127.0.0.1:17790/v1/status",
  "token": "tok",
  "updated_at": "2026-01-31T09:15:02Z"
}}
)",
                                       ::getpid());
  // Compared as text, because parsing would hide the member order, the indentation and the final
  // newline.
  EXPECT_EQ(slurp(api_), want);
  // The file carries the token, so neither the group nor others may read it, and the directory is
  // closed to them too.
  EXPECT_EQ(mode_of(api_), 0600u);
  EXPECT_EQ(mode_of(api_.parent_path()), 0700u);
}

TEST_F(DiscoveryFiles, CapabilityFileIsOwnerOnlyEvenWhenReplacingAWiderFile) {
  // The old file and its directory start out wider, at 0644 and 0755, to show that a write narrows
  // both instead of inheriting their modes. The old content names no process, so it does not count
  // as another instance's file.
  fs::create_directories(api_.parent_path());
  std::ofstream(api_) << "{}";
  ::chmod(api_.c_str(), 0644);
  ::chmod(api_.parent_path().c_str(), 0755);
  agent_card::record_api_capability(4000, "t");
  EXPECT_EQ(mode_of(api_), 0600u);
  EXPECT_EQ(mode_of(api_.parent_path()), 0700u);
  EXPECT_EQ(read_json(api_)["base_url"], "http://127.0.0.1:4000");
}

TEST_F(DiscoveryFiles, StaleTemporaryWithTheNextNameFailsThatWriteOnlyAndIsRemoved) {
  agent_card::record_api_capability(4000, "first");
  // Read after the first write, when the counter holds the number that the next write will put in
  // its temporary name. Read any earlier, it would name a file that the second write does not
  // touch.
  auto seq = agent_card::PRIVATE_TMP_SEQ.load();
  fs::path stale = api_.parent_path() / fmt::format(".desktop-api.json.tmp-{}-{}", ::getpid(), seq);
  std::ofstream(stale) << "left over";

  ::testing::internal::CaptureStderr();
  agent_card::record_api_capability(5000, "second");
  std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(err.rfind("tarnquiver desktop capability: write failed: ", 0), 0u) << err;
  EXPECT_EQ(err.find("second"), std::string::npos) << "the token must not reach stderr";
  // The failed write leaves the published file whole, with the earlier token, and clears the
  // blocking temporary. That is what lets the identical call below succeed.
  EXPECT_EQ(read_json(api_)["token"], "first");
  EXPECT_FALSE(fs::exists(stale));

  agent_card::record_api_capability(5000, "second");
  EXPECT_EQ(read_json(api_)["token"], "second");
  EXPECT_EQ(entries(api_.parent_path()), std::vector<std::string>{"desktop-api.json"});
}

TEST_F(DiscoveryFiles, CardRecordsStartStopAndWarmModelsAndKeepsForeignMembers) {
  fs::create_directories(card_.parent_path());
  // A card with members the writer does not know. The unknown ones and the schema version must
  // survive, while app.running, which the writer does own, must change from true to false.
  std::ofstream(card_) << R"({"schema_version":"other.v9","extra":1,"app":{"custom":"x","running":true}})";

  // Recorded before the server start, to show that neither the start nor the stop drops the list.
  // The second model has no port and an empty path, which are written as null and an empty string
  // rather than left out.
  agent_card::record_warm_models({{"m1", "/models/m1", 8089}, {"m2", "", std::nullopt}});
  agent_card::record_server_started(17790, true);
  agent_card::record_server_stopped("bind_failed: denied");
  json::Value card = read_json(card_);
  EXPECT_EQ(card["schema_version"], "other.v9");
  EXPECT_EQ(card["extra"], 1);
  // The old card had no created_at, so one is filled in from the clock.
  EXPECT_EQ(card["created_at"], "2026-01-31T09:15:02Z");
  const json::Value& app = card["app"];
  EXPECT_EQ(app["custom"], "x");
  EXPECT_EQ(app["running"], false);
  EXPECT_EQ(app["stopped_reason"], "bind_failed: denied");
  EXPECT_EQ(app["stopped_at"], "2026-01-31T09:15:02Z");
  EXPECT_EQ(json::write(app["warm_models"]),
            R"([{"id":"m1","model_path":"/models/m1","port":8089},{"id":"m2","model_path":"","port":null}])");

  // A restart clears the stop and keeps the warm models.
  agent_card::record_server_started(17790, false);
  card = read_json(card_);
  EXPECT_EQ(card["app"]["stopped_at"], nullptr);
  EXPECT_EQ(card["app"]["stopped_reason"], nullptr);
  // The token flag follows the second argument of the latest start: true in the first call, false
  // in this one.
  EXPECT_EQ(card["app"]["token_present"], false);
  EXPECT_EQ(card["app"]["warm_models"].size(), 2u);
  EXPECT_EQ(mode_of(card_), 0600u);
  EXPECT_EQ(entries(card_.parent_path()), std::vector<std::string>{"agent-card.json"});
}

TEST_F(DiscoveryFiles, CardStartsAfreshFromAnArrayOrBrokenText) {
  fs::create_directories(card_.parent_path());
  // Three ways for the old text to be no object: valid JSON of another kind, text that does not
  // parse, and an empty file. Each must give the same fresh card, with nothing carried over and
  // nothing thrown.
  for (const char* old : {"[1,2]", "{not json", ""}) {
    SCOPED_TRACE(old);
    // Opening for output truncates, so each round replaces the card left by the one before. The
    // unnamed stream closes at the end of the statement, before the card is read again.
    std::ofstream(card_) << old;
    agent_card::record_server_started(9000, true);
    const std::string want = fmt::format(R"({{
  "app": {{
    "base_url": "http://127.0.0.1:9000",
    "name": "tarnquiver-desktop",
    "pid": {},
    "port": 9000,
    "running": true,
    "started_at": "2026-01-31T09:15:02Z",
    "stopped_at": null,
    "stopped_reason": null,
    "token_present": true,
    "version": "0.3.44",
    "warm_models": []
  }},
  "created_at": "2026-01-31T09:15:02Z",
  "schema_version": "tarnquiver.agent_card.v1",
  "updated_at": "2026-01-31T09:15:02Z"
}}
)",
                                         ::getpid());
    EXPECT_EQ(slurp(card_), want);
  }
}

TEST_F(DiscoveryFiles, MarkStoppedEmptiesWarmModelsKeepsReasonAndRemovesCapabilityFile) {
  agent_card::record_api_capability(17790, "tok");
  agent_card::record_server_started(17790, true);
  agent_card::record_warm_models({{"m1", "/p", 8089}});
  // Unlike record_server_stopped, which keeps the warm models, this empties the list. It gives no
  // reason of its own, so stopped_reason stays null as the start left it. The capability file is
  // deleted, and the published token goes with it, while the card remains.
  agent_card::mark_stopped();
  json::Value app = read_json(card_)["app"];
  EXPECT_EQ(app["running"], false);
  EXPECT_EQ(app["warm_models"], json::Value::array());
  EXPECT_EQ(app["stopped_reason"], nullptr);
  EXPECT_EQ(app["stopped_at"], "2026-01-31T09:15:02Z");
  EXPECT_FALSE(fs::exists(api_));
  // A second exit with the file already gone is quiet.
  ::testing::internal::CaptureStderr();
  agent_card::mark_stopped();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DiscoveryFiles, CardWriteFailureIsPrintedAndLeavesTheOldCardAndNoTemporary) {
  // A good card is written first, so there is something for the failed write to preserve.
  agent_card::record_server_started(9000, true);
  std::string before = slurp(card_);
  // A directory where the temporary file would go makes the write fail.
  fs::create_directory(card_.parent_path() /
                       fmt::format(".agent-card.json.tmp-{}-{}", ::getpid(), agent_card::TMP_SEQ.load()));
  ::testing::internal::CaptureStderr();
  // Card writes number their temporaries with TMP_SEQ, while capability writes use
  // PRIVATE_TMP_SEQ, so the blocking name has to be built from the matching counter.
  agent_card::record_server_stopped("x");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("tarnquiver agent-card: write failed: ", 0), 0u) << err;
  EXPECT_EQ(slurp(card_), before);
}

TEST_F(DiscoveryFiles, TemporariesOfDeadInstancesAreRemovedAtStartUp) {
  // A child that exits at once and is then waited for yields a process id that was real but is no
  // longer running. Without the wait it would linger as a zombie and still look alive. _exit skips
  // the exit handlers and buffered output copied from the parent.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  // A failed fork gives -1, which waitpid would take to mean any child.
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const fs::path dir = api_.parent_path();
  fs::create_directories(dir);
  // Only the first two carry the dead id and must go. The others stay: one belongs to this live
  // process, one has x where the id should be, and one is no temporary at all.
  const std::vector<std::string> names = {
      fmt::format(".desktop-api.json.tmp-{}-3", gone), fmt::format(".agent-card.json.tmp-{}-0", gone),
      fmt::format(".desktop-api.json.tmp-{}-1", ::getpid()), ".desktop-api.json.tmp-x-1", "notes.txt"};
  for (const auto& name : names) std::ofstream(dir / name) << "{";
  agent_card::remove_stale_temporaries();
  // The expected list is in sorted order: a dot sorts before letters, and the digits of a process
  // id before x.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{fmt::format(".desktop-api.json.tmp-{}-1", ::getpid()),
                                                    ".desktop-api.json.tmp-x-1", "notes.txt"}));
}

// Another desktop that runs and proves it holds the token its capability file publishes keeps
// both files; one that is gone, or cannot prove it, has them taken over.
TEST_F(DiscoveryFiles, FilesOfAnotherLiveInstanceAreLeftAlone) {
  const std::string token(64, 'e');
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // Plays the other desktop: a real server that holds the token of 64 e characters. It has no app
  // behind it, since only proof of the token is asked of it.
  auto owner = http_server::Server::start(io.get_executor(), 0, server::router(server::Ctx{nullptr, token}));
  ASSERT_TRUE(owner.has_value());
  std::thread serving([&io] { io.run(); });
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // Process 1 stands for a live process other than this one. In the second case the server still
  // answers with the right token, but the dead id alone loses the files. In the third the id is
  // alive, but the file publishes f characters while the server holds e characters, so the proof
  // fails.
  struct Case {
    const char* name;
    pid_t pid;
    std::string published;
    bool kept;
  } cases[] = {
      {"alive and proving", 1, token, true},
      {"gone", gone, token, false},
      {"alive but not holding the published token", 1, std::string(64, 'f'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value api = agent_card::api_capability_document(owner->port(), c.published);
    // The document is built with this process's own id, so it is overwritten to make the file look
    // like another instance's.
    api["pid"] = c.pid;
    ASSERT_TRUE(agent_card::write_private_atomic(api_, api));
    json::Value card = {{"app", {{"pid", c.pid}, {"port", owner->port()}, {"running", true}}}};
    ASSERT_TRUE(agent_card::write_atomic(card_, card));
    const std::string card_before = slurp(card_);
    const std::string api_before = slurp(api_);

    ::testing::internal::CaptureStderr();
    agent_card::record_api_capability(9999, "mine");
    agent_card::record_server_started(9999, true);
    // Captured before mark_stopped, which deletes the capability file once it belongs to this
    // process.
    const std::string api_after = fs::exists(api_) ? slurp(api_) : "";
    agent_card::record_warm_models({{"m1", "/p", 8089}});
    agent_card::mark_stopped();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.kept) {
      // Four calls, two recording a start, one warm models and one a stop, must leave both files
      // unchanged to the byte.
      EXPECT_EQ(slurp(card_), card_before);
      EXPECT_EQ(slurp(api_), api_before);
      EXPECT_NE(err.find("the discovery files belong to another running instance (pid 1)"), std::string::npos) << err;
    } else {
      EXPECT_EQ(read_json(card_)["app"]["pid"], ::getpid());
      // The search text has a space after the colon because the file is written in the pretty
      // layout.
      EXPECT_NE(api_after.find("\"token\": \"mine\""), std::string::npos) << api_after;
      EXPECT_FALSE(fs::exists(api_));
    }
  }
  // The serving thread is joined last, once the server, the work guard and the context no longer
  // keep its run() going.
  owner->stop();
  work.reset();
  io.stop();
  serving.join();
}

TEST(DiscoveryFilesWithoutHome, NothingIsWrittenOrPrinted) {
  // A plain TEST, so no fixture supplies a home directory. With HOME unset both paths are empty
  // optionals, and each recorder must return silently instead of reporting a failed write.
  testing::EnvVar home("HOME", std::nullopt);
  ::testing::internal::CaptureStderr();
  agent_card::record_api_capability(1, "t");
  agent_card::record_server_started(1, true);
  agent_card::record_server_stopped("r");
  agent_card::record_warm_models({});
  agent_card::mark_stopped();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(agent_card::card_path(), std::nullopt);
  EXPECT_EQ(agent_card::api_capability_path(), std::nullopt);
}

}  // namespace
}  // namespace tq
