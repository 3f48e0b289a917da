// The remote tiebreaker: route validation, the consent states kept in settings, the analysis and
// feedback command lines and packet as the tool receives them, and the runner's failures.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/admission.h"
#include "core/text.h"
#include "evals/supervision_fixtures.h"
#include "evals/supervision_tiebreaker.h"
#include "support/key_echoes.h"
#include "support/helper_env.h"
#include "support/wait_until.h"
#include "shell/tool_calls.h"

namespace tq {
namespace {

namespace tb = supervision_tiebreaker;
using testing::RunTrace;

constexpr const char* kProjectMessage = "project must be 1-63 lowercase alphanumeric, underscore, or hyphen characters";
constexpr const char* kWorkloadMessage = "workload must be 1-63 lowercase alphanumeric, underscore, or hyphen characters";
constexpr const char* kProviderMessage = "provider must be tovrel or fireworks";

// Checks run in the order provider, project, workload, and the first failure is the one reported:
// the last row has a bad project and a bad workload and gets the project's message.
TEST(SupervisionTiebreaker, RouteValidation) {
  struct Case {
    std::string provider, project, workload;
    std::string error;  // empty: accepted
  };
  // Values are trimmed before they are judged, so padded names pass and a project of three spaces
  // fails as empty. Lengths of 63 and 64 sit on either side of the limit, and the provider must
  // match in case.
  const std::vector<Case> cases = {
      {" fireworks\t", " proj-1 ", "work_2", ""},
      {"tovrel", std::string(63, 'a'), "w", ""},
      {"Fireworks", "p", "w", kProviderMessage},
      {"", "p", "w", kProviderMessage},
      {"tovrel", std::string(64, 'a'), "w", kProjectMessage},
      {"tovrel", "", "w", kProjectMessage},
      {"tovrel", "   ", "w", kProjectMessage},
      {"tovrel", "Proj", "w", kProjectMessage},
      {"tovrel", "my.proj", "w", kProjectMessage},
      // A leading "-" is a slug's own: the tool reads it as the option's value.
      {"tovrel", "-p", "w", ""},
      {"tovrel", "p", "--force", ""},
      {"tovrel", "p", "W", kWorkloadMessage},
      {"tovrel", "P", "W", kProjectMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + "|" + c.project + "|" + c.workload);
    auto route = tb::validate_route(c.provider, c.project, c.workload);
    if (c.error.empty()) {
      ASSERT_TRUE(route) << route.error();
      // The route carries the trimmed values, not the text as it was typed.
      EXPECT_EQ(route->provider, std::string(text::trim(c.provider)));
      EXPECT_EQ(route->project, std::string(text::trim(c.project)));
    } else {
      ASSERT_FALSE(route);
      EXPECT_EQ(route.error(), c.error);
    }
  }
}

// Runs the real command code against a fake tool that answers with the arguments and input it
// received, or misbehaves as FAKE_TIEBREAKER_MODE tells it. Credentials and mode are cleared
// first, so nothing from the developer's own environment or an earlier test decides a result.
class TiebreakerApp : public ::testing::Test {
 protected:
  TiebreakerApp() : home_() {
    home_.env().unset("TARNQUIVER_API_KEY").unset("TARNQUIVER_GATEWAY_URL");
    home_.env().set("TARNQUIVER_BIN", testing::fake("tiebreaker-cli").string());
    home_.env().set("FAKE_TIEBREAKER_LOG", (home_.root() / "starts.log").string());
    home_.env().unset("FAKE_TIEBREAKER_MODE");
  }
  std::optional<std::string> setting(std::string_view key) { return env_.db->setting_get(key); }
  // The log appears with the first start and stays, so a test that has already run the tool must
  // remove the file before asking again.
  bool tool_started() const { return std::filesystem::exists(home_.root() / "starts.log"); }
  // The order matters: enabling is refused while no route is stored, and storing a route switches
  // consent off again.
  void consent_to_route() {
    ASSERT_TRUE(tb::supervision_tiebreaker_set_route(*env_.app, "tovrel", "proj", "work"));
    ASSERT_TRUE(tb::supervision_tiebreaker_set_enabled(*env_.app, true));
  }

  // Declared before the app, so the home directory and its environment exist when the app is built
  // and outlast it on teardown.
  testing::ToolHome home_;
  testing::SupervisionApp env_;
};

TEST_F(TiebreakerApp, ConsentStatesFollowTheSettings) {
  auto status = tb::status_for(*env_.app);
  // Compares the text and not the fields, which also fixes the field order and shows that unset
  // route values are written as null.
  EXPECT_EQ(json::write(status).rfind(R"({"enabled":false,"gateway_ready":false,"route_configured":false,)"
                                      R"("provider":null,"project":null,"workload":null,"model":"glm-5.2","disclosure":"When enabled)",
                                      0),
            0u);
  // Together with the prefix above, the length guards the rest of the disclosure without repeating
  // it; an edit that changes the length has to be made here too.
  EXPECT_EQ(text::char_count(status.disclosure), 611u);

  auto refused = tb::supervision_tiebreaker_set_enabled(*env_.app, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "configure a provider, project, and workload before enabling GLM");
  // A refused enable leaves the key absent, which differs from the "off" stored later. Switching
  // off needs no route, as the next call shows.
  EXPECT_EQ(setting(tb::kConsentKey), std::nullopt);
  EXPECT_TRUE(tb::supervision_tiebreaker_set_enabled(*env_.app, false));

  // Only the workload is bad, yet the valid provider is not stored either: the whole route is
  // validated before anything is written.
  auto bad = tb::supervision_tiebreaker_set_route(*env_.app, "tovrel", "ok", "Bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(setting(tb::kProviderKey), std::nullopt);

  auto routed = tb::supervision_tiebreaker_set_route(*env_.app, " fireworks ", "proj", "work");
  ASSERT_TRUE(routed) << routed.error();
  EXPECT_TRUE(routed->route_configured);
  EXPECT_FALSE(routed->enabled);
  EXPECT_EQ(routed->provider, "fireworks");
  EXPECT_EQ(setting(tb::kProviderKey), "fireworks");

  auto enabled = tb::supervision_tiebreaker_set_enabled(*env_.app, true);
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->enabled);
  // Consent is stored as this exact word rather than as a yes, so any other stored value counts as
  // no consent.
  EXPECT_EQ(setting(tb::kConsentKey), "pre-intervention-v2");
  // Without credentials the gateway is not ready, which does not touch the route or consent.
  EXPECT_FALSE(enabled->gateway_ready);
  // Set after the app was built and seen by the very next call, so readiness is worked out from
  // the environment each time.
  home_.env().set("TARNQUIVER_API_KEY", "sk-test-key");
  EXPECT_TRUE(tb::status_for(*env_.app).gateway_ready);

  // The same route again withdraws consent.
  auto again = tb::supervision_tiebreaker_set_route(*env_.app, "fireworks", "proj", "work");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->enabled);
  EXPECT_EQ(setting(tb::kConsentKey), "off");

  // Written straight to the settings to get past the command. The leading space is enough to lose
  // consent, because the stored value is compared without trimming.
  ASSERT_TRUE(env_.db->setting_set(tb::kConsentKey, " pre-intervention-v2"));
  EXPECT_FALSE(tb::status_for(*env_.app).enabled);
  ASSERT_TRUE(env_.db->setting_set(tb::kConsentKey, "pre-intervention-v2"));
  EXPECT_TRUE(tb::status_for(*env_.app).enabled);
  // A stored route that no longer validates reads as no route, whatever the consent says.
  ASSERT_TRUE(env_.db->setting_set(tb::kProjectKey, "Not Valid"));
  auto broken = tb::status_for(*env_.app);
  EXPECT_FALSE(broken.route_configured);
  EXPECT_FALSE(broken.enabled);
  // The invalid text is reported as null, not echoed back.
  EXPECT_EQ(broken.project, std::nullopt);
}

TEST_F(TiebreakerApp, AnalysisHandsTheToolTheRouteAndTheSortedPacket) {
  RunTrace run("run-1", "2026-01-01T00:00:00Z");
  run.user("What time is it?").tool_call("c1", "clock", R"({"tz":"UTC"})").tool_result("c1", "clock", "noon");
  // Only the first text, what the small model had said by then, reaches the packet as
  // small_output; the continuation " noon." appears nowhere in it.
  run.take_over("m-a", "It is", " noon.");
  env_.journal(run);
  consent_to_route();

  // Force adds one argument at the end and changes nothing in the packet.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    auto answer = tb::supervision_tiebreaker_analyze(*env_.app, "m-a", force);
    ASSERT_TRUE(answer) << answer.error();
    std::vector<std::string> want = {"desktop", "supervision", "tiebreaker", "analyze", "--input", "-",
                                     "--provider", "tovrel", "--project", "proj", "--workload", "work",
                                     "--confirm-remote", "--json"};
    if (force) want.push_back("--force");
    EXPECT_EQ((*answer)["argv"].get<std::vector<std::string>>(), want);
    // Keys are in alphabetical order at both levels. The tool's arguments and result travel as
    // strings holding JSON, so the result noon arrives with its own quotes escaped, and the single
    // clock call gives a count of 1 round.
    EXPECT_EQ((*answer)["stdin"],
              R"({"decision_phase":"unknown","marker_id":"m-a","max_tool_rounds":4,"reason":"drifting off topic",)"
              R"("reason_source":"model","small_model":"qwen-small","small_output":"It is","stage":"take_over",)"
              R"("tool_results":[{"name":"clock","parsed_ok":true,"raw_args":"{\"tz\":\"UTC\"}","result":"\"noon\"",)"
              R"("result_ok":true,"validation_error":null}],"tool_rounds_before_decision":1,)"
              R"("user_request":"What time is it?"})");
  }
}

TEST_F(TiebreakerApp, AnalysisRefusedBeforeAnyChildStarts) {
  env_.journal(RunTrace().user("q").take_over("m-a"));
  // The marker exists, so the refusal comes from consent alone.
  auto off = tb::supervision_tiebreaker_analyze(*env_.app, "m-a", false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "GLM review is off; enable it after reviewing the disclosure");

  consent_to_route();
  // Markers are matched exactly: neither case nor a leading space is forgiven, and m-b was never
  // journaled.
  for (const char* marker : {"M-A", " m-a", "m-b"}) {
    auto unknown = tb::supervision_tiebreaker_analyze(*env_.app, marker, false);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), fmt::format("unknown supervision marker: {}", marker));
  }
  EXPECT_FALSE(tool_started());
}

TEST_F(TiebreakerApp, FeedbackTextsReachTheToolUnchanged) {
  // Neither text is checked here: each goes as the value of its option, and the tool decides.
  const std::string sha(64, 'a');
  struct Case {
    std::string sha;
    std::string model;
    bool helpful;
  };
  // The third row has the right length of 64 but begins like an option, and the last holds a line
  // break followed by an option's name. Each must still arrive as one argument, neither split nor
  // read as a flag.
  const std::vector<Case> cases = {
      {sha, "glm-5.2", true},
      {" abc ", "glm", false},
      {"--" + std::string(62, 'a'), "-glm", false},
      {sha, "glm 5", true},
      {sha, "", false},
      {sha, "glm\n--force", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sha + "|" + c.model);
    auto answer = tb::record_tiebreaker_feedback({c.sha, c.model, c.helpful});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["argv"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"desktop", "supervision", "tiebreaker", "feedback", "--evidence-sha256", c.sha,
                                        "--model", c.model, "--helpful", c.helpful ? "yes" : "no", "--json"}));
    // Feedback travels in the arguments only, so the tool's input is empty.
    EXPECT_EQ((*answer)["stdin"], "");
  }
  // A NUL would end the argument early at the operating system: refused before any start.
  std::filesystem::remove(home_.root() / "starts.log");
  // The length of 5 is given because a string built from the bare literal would stop at the NUL
  // and become plain "glm".
  auto nul = tb::record_tiebreaker_feedback({sha, std::string("glm\0x", 5), true});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "tarnquiver remote review failed to start: an argument holds a NUL character, which no program can receive");
  EXPECT_FALSE(tool_started());
}

TEST_F(TiebreakerApp, RunnerFailuresAreOneLine) {
  using namespace std::chrono_literals;
  struct Case {
    const char* mode;
    std::string error;
    // A generous default, so only the row that sets its own short deadline can time out.
    std::chrono::milliseconds deadline = 30s;
  };
  // The tool's own error text is passed on without a prefix, as the long row shows; when it is
  // blank, the exit status is reported instead. The 300 ms deadline appears in the message as 0.3
  // s.
  const std::vector<Case> cases = {
      {"blank-error", "tarnquiver remote review exited with exit status: 1"},
      {"long-error", std::string(1998, 'e')},
      {"not-json", "tarnquiver remote review returned invalid JSON: expected value at line 1 column 1"},
      {"hang", "tarnquiver remote review did not finish: timed out after 0.3 s", 300ms},
      {"large:17", "tarnquiver remote review answer is larger than the 16 MiB limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The fake takes its behaviour from the environment, so the mode is set before each run; the
    // argument and empty packet passed below do not matter.
    home_.env().set("FAKE_TIEBREAKER_MODE", c.mode);
    auto answer = tb::run_cli_json({"x"}, json::Value::object(), c.deadline);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
}

// The tool's error is the gateway's text too: an echo of the signed-in key in it is masked in
// whatever form it comes, the first characters of a secret part that holds "-" or "_" included.
TEST_F(TiebreakerApp, AnEchoOfTheKeyInTheToolsErrorIsMasked) {
  home_.env().set("TARNQUIVER_API_KEY", testing::kDashedKey).set("FAKE_TIEBREAKER_MODE", "say-error");
  for (const auto& echo : testing::key_echoes(testing::kDashedKey)) {
    SCOPED_TRACE(echo.form);
    home_.env().set("FAKE_TIEBREAKER_ERROR", "upstream refused key " + echo.text + " today");
    auto answer = tb::run_cli_json({"x"}, json::Value::object(), std::chrono::seconds(30));
    ASSERT_FALSE(answer);
    // The whole line is compared, so the mask must cover all of the echo and leave the words
    // around it alone.
    EXPECT_EQ(answer.error(), "upstream refused key [redacted] today");
  }
}

TEST_F(TiebreakerApp, AnAnswerUpToTheLimitIsReadWhole) {
  home_.env().set("FAKE_TIEBREAKER_MODE", "large:16");
  auto answer = tb::run_cli_json({"x"}, json::Value::object(), std::chrono::seconds(60));
  ASSERT_TRUE(answer) << answer.error().substr(0, 200);
  // The wrapper {"text":""} takes 11 bytes, so a text of 16777205 bytes makes an answer of exactly
  // 16 MiB. The limit itself is therefore still accepted.
  EXPECT_EQ((*answer)["text"].get<std::string>().size(), (std::size_t{16} << 20) - 11);
}

// The tool fills its output before it reads its input. A runner that wrote the whole packet first
// would block on a full pipe while the tool blocked on the other, so both directions have to be
// served at once.
TEST_F(TiebreakerApp, LargePacketReachesAToolThatWritesBeforeReading) {
  home_.env().set("FAKE_TIEBREAKER_MODE", "flood");
  json::Value packet = json::Value::object();
  // 8 MiB is far more than a pipe holds, so the write cannot finish until the tool starts reading.
  packet["small_output"] = std::string(8 << 20, 'p');
  auto answer = tb::run_cli_json({"x"}, packet, std::chrono::seconds(60));
  ASSERT_TRUE(answer) << answer.error();
  // The count matches the packet as serialized, 8388608 bytes of text plus 19 for the key and
  // punctuation, so nothing was cut off.
  EXPECT_EQ((*answer)["bytes"], json::write(packet).size());
}

}  // namespace
}  // namespace tq

namespace tq {
namespace {

// An analysis's deadline starts when its tool does: a third analysis that waits for a place longer
// than its whole deadline (the tool's and the margin for its answer) is not failed for the wait,
// and is answered once the two ahead of it have finished and its own tool has run.
TEST_F(TiebreakerApp, AThirdAnalysisWaitingPastItsDeadlineIsAnsweredWhenItRuns) {
  using namespace std::chrono_literals;
  RunTrace run("run-1", "2026-01-01T00:00:00Z");
  run.user("What time is it?").take_over("m-a", "It is", " noon.");
  env_.journal(run);
  consent_to_route();
  const auto hold = home_.root() / "hold";
  // The held tool waits for as long as this file exists, so removing it later releases both
  // running analyses together.
  std::ofstream(hold) << "";
  home_.env().set("FAKE_TIEBREAKER_MODE", "hold");
  home_.env().set("FAKE_TIEBREAKER_HOLD", hold.string());
  // Counts the log's lines, one for each start. The file is opened afresh on every call, and a
  // file that does not exist yet counts as 0.
  auto starts = [this] {
    std::ifstream log(home_.root() / "starts.log");
    return std::count(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>(), '\n');
  };
  const admission::Lane& lane = bin::tool_lane(bin::ToolKind::tiebreaker);
  // The scenario rests on exactly two places: with more, the third analysis would start at once
  // and never wait.
  ASSERT_EQ(lane.limit(), 2u);

  boost::asio::io_context io;
  // Keeps run() from returning while no coroutine has been spawned yet.
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  std::vector<std::future<Result<json::Value>>> answers;
  // Futures are kept in the order of the calls, so index 2 is the analysis that has to wait.
  auto analyze = [&] {
    answers.push_back(boost::asio::co_spawn(io, tb::analyze_command(env_.app, "m-a", false), boost::asio::use_future));
  };
  // Two analyses with the whole deadline hold both places, their tool held.
  analyze();
  analyze();
  // Both tools must be running before the shorter deadline is set below, or the first two analyses
  // could pick it up and time out while held.
  EXPECT_TRUE(testing::wait_until([&] { return starts() == 2; }, 30s));
  // The third has a deadline of 2 s and its answer's margin of 0.2 s, and waits 3 s for a place.
  home_.env().set("TARNQUIVER_TEST_TIEBREAKER_DEADLINE_MS", "2000");
  analyze();
  // Makes sure the third is already queued before the 3 s begin, so the whole sleep counts as
  // waiting.
  EXPECT_TRUE(testing::wait_until([&] { return lane.waiting() == 1; }, 10s));
  std::this_thread::sleep_for(3s);
  // No third start yet, so the wait was spent in the queue and not in the tool.
  EXPECT_EQ(starts(), 2);
  // A wait of zero only polls. Had the deadline counted from the call, 2.2 s would have passed by
  // now and the future would hold a failure.
  EXPECT_EQ(answers[2].wait_for(0s), std::future_status::timeout) << "answered while it waited";
  std::filesystem::remove(hold);
  for (auto& answer : answers) {
    // Waits with a bound before get(), which would otherwise block without end on an analysis that
    // never finishes.
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    auto value = answer.get();
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ((*value)["argv"][3], "analyze");
  }
  // One start for each analysis: the third ran its tool once, after a place came free.
  EXPECT_EQ(starts(), 3);
  // Dropping the guard lets run() return once no work is left; joining first would wait for ever.
  work.reset();
  loop.join();
}

}  // namespace
}  // namespace tq
