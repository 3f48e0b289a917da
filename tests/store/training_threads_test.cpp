// The training half of the resume store: commands, limits, archiving and the start-up clean-up.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "store/commands.h"
#include "store/db.h"
#include "support/store_fixture.h"

namespace tq {
namespace {

using TrainingThreads = testing::StoreTest;

// Every default is valid input, so a test spells out only the argument it is about, and a refusal
// can be traced to that argument.
Result<json::Ordered> save(Db& db, const std::string& id, const std::string& title = "Plan",
                           const std::string& root = "/tmp/a", const std::string& status = "active",
                           const json::Value& workload = json::Value::object(),
                           const json::Value& flow = json::Value::object()) {
  return commands::training_thread_save(db, id, title, root, workload, flow, status);
}

// Rows with several bad fields fix the order of the checks: id, status, title, then artifact root.
// The 201-character id wins over an empty title and status "bogus", and "Active" wins over an
// empty title. Lengths of 200 and 500 are still accepted. A space before 500 letters makes 501, so
// the title is measured before trimming. The bytes E3 80 80 are the ideographic space, which
// counts as blank.
TEST_F(TrainingThreads, SaveChecksInputInOrder) {
  struct Case {
    std::string id, title, root, status;
    std::string want;  // empty: accepted
  } cases[] = {
      {std::string(200, 'i'), "t", "/r", "active", ""},
      {std::string(201, 'i'), "", "", "bogus", "invalid training thread id"},
      {" \t\xE3\x80\x80", "t", "/r", "active", "invalid training thread id"},
      {"", "t", "/r", "active", "invalid training thread id"},
      {"id", "", "", "Active", "invalid training thread status: Active"},
      {"id", "t", "/r", "active ", "invalid training thread status: active "},
      {"id", "   ", "", "completed", "invalid training thread title"},
      {"id", std::string(500, 't'), "/r", "dismissed", ""},
      {"id", " " + std::string(500, 't'), "/r", "active", "invalid training thread title"},
      {"id", "t", " \n", "active", "training thread needs an artifact_root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 10) + "|" + c.title.substr(0, 10) + "|" + c.status);
    auto got = save(*db_, c.id, c.title, c.root, c.status);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST_F(TrainingThreads, WorkloadAndFlowShareTheFourMebibyteLimit) {
  // {"k":"..."} renders to the string's length plus 8 bytes.
  auto sized = [](std::size_t bytes) { return json::Value{{"k", std::string(bytes - 8, 'x')}}; };
  // The limit is 4194304 bytes for both documents together. Sizes of limit - 100 and 100 add up to
  // exactly that and pass; one byte more is refused, although neither document exceeds the limit
  // by itself.
  const std::size_t limit = 4 * 1024 * 1024;
  EXPECT_TRUE(save(*db_, "a", "t", "/r", "active", sized(limit - 100), sized(100)));
  auto over = save(*db_, "b", "t", "/r", "active", sized(limit - 100), sized(101));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "training thread exceeds the 4 MB local resume limit");
}

TEST_F(TrainingThreads, GetReturnsTheThreadWithSortedKeysAndTrimmedText) {
  auto workload = *json::parse(R"({"z":1,"a":{"y":[1,2],"b":null}})");
  // The id keeps its leading space while title and root are trimmed, which is why looking up "t1"
  // finds nothing and " t1" finds the thread.
  ASSERT_TRUE(save(*db_, " t1", "  My plan \n", "  " + tmp_.path().string() + " ", "completed",
                   workload, json::Value::array()));
  EXPECT_EQ(json::write(*commands::training_thread_get(*db_, "t1")), "null");
  auto got = commands::training_thread_get(*db_, " t1");
  ASSERT_TRUE(got) << got.error();
  // Object keys inside the workload come back sorted at every level, while the outer fields keep a
  // fixed order. The root directory exists, but it holds no workload card, so
  // artifact_root_present is false.
  EXPECT_EQ(json::write(*got),
            R"({"thread_id":" t1","title":"My plan","artifact_root":")" + tmp_.path().string() +
                R"(","artifact_root_present":false,"workload":{"a":{"b":null,"y":[1,2]},"z":1},)"
                R"("flow":[],"status":"completed","created_at":"2025-03-07T14:05:09Z",)"
                R"("updated_at":"2025-03-07T14:05:09Z"})");
}

TEST_F(TrainingThreads, ArtifactRootPresentNeedsAWorkloadCardFile) {
  auto root = tmp_.path() / "artifacts";
  std::filesystem::create_directories(root);
  ASSERT_TRUE(save(*db_, "t", "t", root.string()));
  // Each call reads the thread again. The thread is saved just once, so a changing answer shows
  // that the flag is worked out from the disk on reading and not stored.
  auto present = [&] { return (*commands::training_thread_get(*db_, "t"))["artifact_root_present"]; };
  EXPECT_EQ(present(), false);
  // A directory with the card's name must not count as the card.
  std::filesystem::create_directories(root / "workload-card.json");
  EXPECT_EQ(present(), false);
  std::filesystem::remove(root / "workload-card.json");
  std::ofstream(root / "workload-card.json") << "{}";
  EXPECT_EQ(present(), true);
}

TEST_F(TrainingThreads, ResavingKeepsCreatedAtAndArchivingOnlyDismissesActive) {
  ASSERT_TRUE(save(*db_, "t"));
  // Moving the clock 30 seconds on takes 14:05:09 to 14:05:39, so the two timestamps can be told
  // apart after the second save.
  advance(std::chrono::seconds(30));
  ASSERT_TRUE(save(*db_, "t", "Renamed"));
  auto row = **db_->training_thread("t");
  EXPECT_EQ(row.title, "Renamed");
  EXPECT_EQ(row.created_at, "2025-03-07T14:05:09Z");
  EXPECT_EQ(row.updated_at, "2025-03-07T14:05:39Z");

  // The result says whether this call changed the thread: the first dismisses it, the second finds
  // it no longer active and returns false. Completed and unknown threads give false as well,
  // whereas a blank id is an error.
  EXPECT_EQ(*commands::training_thread_archive(*db_, "t"), true);
  EXPECT_EQ(*commands::training_thread_archive(*db_, "t"), false);
  EXPECT_EQ((**db_->training_thread("t")).status, "dismissed");
  ASSERT_TRUE(save(*db_, "done", "t", "/r", "completed"));
  EXPECT_EQ(*commands::training_thread_archive(*db_, "done"), false);
  EXPECT_EQ(*commands::training_thread_archive(*db_, "unknown"), false);
  EXPECT_EQ(commands::training_thread_archive(*db_, " ").error(), "invalid training thread id");
}

TEST_F(TrainingThreads, ListDefaultsToThirtyNewestFirst) {
  for (int i = 0; i < 35; ++i) {
    ASSERT_TRUE(save(*db_, "t" + std::to_string(i)));
    if (i % 2) advance(std::chrono::seconds(1));  // pairs share a second: ties go to the later row
  }
  // The clock has moved 17 times, after each odd i up to 33, so t34 stands alone at 14:05:26. t33
  // and t32 share 14:05:25, and the later one comes first.
  auto list = *commands::training_threads_list(*db_, std::nullopt);
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list[0]["thread_id"], "t34");
  EXPECT_EQ(list[1]["thread_id"], "t33");
  EXPECT_EQ(list[2]["thread_id"], "t32");
  EXPECT_EQ(json::write(list[0]),
            R"({"thread_id":"t34","title":"Plan","status":"active",)"
            R"("created_at":"2025-03-07T14:05:26Z","updated_at":"2025-03-07T14:05:26Z"})");
  // A limit of 0 is raised to 1 and does not mean an empty or unlimited list.
  EXPECT_EQ(commands::training_threads_list(*db_, 0)->size(), 1u);
}

TEST_F(TrainingThreads, StaleActiveThreadsAreDismissedAtStartUp) {
  using std::chrono::hours;
  ASSERT_TRUE(save(*db_, "old"));
  ASSERT_TRUE(save(*db_, "old-completed", "t", "/r", "completed"));
  advance(hours(2));
  ASSERT_TRUE(save(*db_, "recent"));
  advance(hours(23));  // "old" is 25 h behind, "recent" 23 h
  EXPECT_EQ(*db_->reconcile_stale_training_threads(24), 1u);
  auto old = **db_->training_thread("old");
  EXPECT_EQ(old.status, "dismissed");
  // Dismissing counts as a change, so updated_at moves to the present and the thread does not keep
  // its old time.
  EXPECT_EQ(old.updated_at, now_text());
  EXPECT_EQ((**db_->training_thread("recent")).status, "active");
  EXPECT_EQ((**db_->training_thread("old-completed")).status, "completed");
  // Fewer than one hour counts as one.
  advance(hours(22) + std::chrono::minutes(1));
  // "recent" is now 45 hours and 1 minute behind and is the only thread still active, hence a
  // count of one.
  EXPECT_EQ(*db_->reconcile_stale_training_threads(0), 1u);
}

TEST_F(TrainingThreads, UnreadableSavedJsonIsReported) {
  ASSERT_TRUE(save(*db_, "t"));
  // Writes straight to the table, since saving through the command takes a parsed value and could
  // not store broken JSON.
  exec("UPDATE training_threads SET flow_json='{'");
  auto got = commands::training_thread_get(*db_, "t");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("saved training thread flow is invalid: ")) << got.error();
  // The flow is still broken at this point, yet the error names the workload, so the workload is
  // parsed first.
  exec("UPDATE training_threads SET workload_json='[1,]'");
  EXPECT_TRUE(commands::training_thread_get(*db_, "t")
                  .error()
                  .starts_with("saved training thread workload is invalid: "));
}

}  // namespace
}  // namespace tq
