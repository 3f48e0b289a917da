// The supervision routes over the real router: the export's query flag, its header and error
// answer, the feedback that marks a case reviewed, and the methods the frame refuses.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "evals/supervision_fixtures.h"
#include "server/api_server.h"

namespace tq {
namespace {

using testing::ApiServer;
using testing::RunTrace;

// Writes the run into the data directory of the server's own database, where the routes look for
// it, so it has to run before the request that expects the cases. It returns void because a fatal
// gtest assertion can only be used in a function that does.
void journal(const ApiServer& server, const RunTrace& run) {
  auto written = conversation_runtime::persist_trace(server.db()->data_dir(), run.session_id(), run.run_id(), run.trace());
  ASSERT_TRUE(written) << written.error();
}

// Builds a complete, valid body with fixed session and run ids. A test that wants a refusal passes
// one bad value or erases one field, so nothing else can be the cause.
json::Value feedback(std::string marker, std::string stage, bool helpful) {
  return {{"sessionId", "session-1"}, {"runId", "run-1"}, {"markerId", std::move(marker)},
          {"stage", std::move(stage)}, {"helpful", helpful}};
}

TEST(SupervisionRoutes, CorrectionsFollowTheReviewedOnlyFlag) {
  ApiServer server;
  // Two takeovers make two correction pairs, but only m-a gets feedback, so the filter has one
  // pair to keep and one to drop.
  journal(server, RunTrace().user("q").take_over("m-a").user("q2").take_over("m-b"));
  auto stored = server.post("/v1/feedback/supervisor", feedback("m-a", "take_over", true));
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, R"({"ok":true})");

  struct Case {
    const char* query;
    int status;
    std::size_t pairs;
  };
  // A missing flag counts as false, and only the lower-case words true and false are accepted. An
  // unrelated parameter is ignored, while a repeated flag is refused even when both values agree.
  for (const Case c : {Case{"", 200, 2}, Case{"?reviewed_only=false", 200, 2}, Case{"?reviewed_only=true", 200, 1},
                       Case{"?other=1&reviewed_only=true", 200, 1}, Case{"?reviewed_only=1", 400, 0},
                       Case{"?reviewed_only=yes", 400, 0}, Case{"?reviewed_only=TRUE", 400, 0},
                       Case{"?reviewed_only=", 400, 0}, Case{"?reviewed_only=true&reviewed_only=true", 400, 0}}) {
    SCOPED_TRACE(c.query);
    auto answer = server.get(std::string("/v1/supervision/corrections") + c.query);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_FALSE(answer.headers.get("cache-control"));
      continue;
    }
    EXPECT_EQ(answer.headers.get("cache-control"), "private, no-store");
    // Written in the record's declared order, not re-sorted.
    EXPECT_EQ(answer.body.rfind(R"({"schema_version":"tarnquiver.supervision.export_packet.v1","correction_pairs":[)", 0), 0u);
    auto packet = server.json_of(answer);
    EXPECT_EQ(packet["correction_pairs"].size(), c.pairs);
    // The metric ignores the filter: without the flag there are two pairs and the count is still
    // 1.
    EXPECT_EQ(packet["metrics"]["reviewed_pair_count"], 1);
  }
}

TEST(SupervisionRoutes, ExportFailureIsPlainTextWithoutTheCacheHeader) {
  ApiServer server;
  {
    // The inner block gives the connection back before the request is made, so the route does not
    // compete with the test for it.
    auto locked = server.db()->conn();
    ASSERT_TRUE(locked.conn.exec("DROP TABLE supervisor_feedback"));
  }
  auto answer = server.get("/v1/supervision/corrections");
  EXPECT_EQ(answer.status, 400);
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // the body begins with this text.
  EXPECT_EQ(answer.body.rfind("cannot list supervision feedback: ", 0), 0u) << answer.body;
  EXPECT_FALSE(answer.headers.get("cache-control"));
}

// More readers than the exports' lane runs at once: the rest queue, and every one of them gets
// the same packet.
TEST(SupervisionRoutes, ReadersBeyondTheLaneQueueAndAllGetThePacket) {
  ApiServer server;
  journal(server, RunTrace().user("q").take_over("m-a").user("q2").take_over("m-b"));
  // One answer taken alone is the reference, so the packet may hold nothing that differs between
  // requests, such as the current time.
  const std::string first = server.get("/v1/supervision/corrections").body;
  // Sized in full before the threads start, because each one writes through a reference to its own
  // element. With 8 hardware threads this makes 28 readers; if the count is unknown and reported
  // as 0, it still makes 4.
  std::vector<http_client::Response> answers(3 * std::thread::hardware_concurrency() + 4);
  std::vector<std::thread> readers;
  for (auto& answer : answers) {
    readers.emplace_back([&server, &answer] { answer = server.get("/v1/supervision/corrections"); });
  }
  for (auto& reader : readers) reader.join();
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, first);
  }
}

TEST(SupervisionRoutes, FeedbackRefusalsStoreNothingAndWrongMethodsAreRefused) {
  ApiServer server;
  auto unknown = server.post("/v1/feedback/supervisor", feedback("m-a", "bogus", true));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "unknown supervisor stage: bogus");
  auto body = feedback("m-a", "take_over", true);
  body.erase("helpful");
  // A missing field is answered with 422, unlike the unknown stage above, which is a well-formed
  // body refused with 400.
  auto missing = server.post("/v1/feedback/supervisor", body);
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `helpful`"), std::string::npos) << missing.body;
  EXPECT_TRUE(server.db()->list_supervisor_feedback().value().empty());

  // Both paths exist for the other method, hence 405 and not 404.
  EXPECT_EQ(server.post("/v1/supervision/corrections", json::Value::object()).status, 405);
  EXPECT_EQ(server.get("/v1/feedback/supervisor").status, 405);
}

}  // namespace
}  // namespace tq
