/*
 * Drives conversation runs from end to end against a scripted HTTP runtime, then tests the event
 * fold and the error-body trimming on their own. In the fixture tests a scripted command-line tool
 * reports where the runtime listens and which files hold the tokens; the executor reads that
 * report, posts the run, and streams envelopes to a channel and a trace journal. The request's
 * scenario name picks how the runtime behaves, and its own log of requests shows what was really
 * sent. Sessions and run ids are shared state: a session holds one active run at a time, and a run
 * id can be stored only once, so tests that run several scenarios give each a fresh run id.
 */
#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/http/http_client.h"
#include "runtime/conversation_sidecar.h"
#include "runtime/trace_store.h"
#include "runtime_cli.h"
#include "support/fake_service.h"

namespace tq {
namespace {

namespace cs = conversation_sidecar;
namespace cr = conversation_runtime;
using testing::kServerToken;
using testing::ready_status;

// The token file is written with a newline after this value, while the authorization headers are
// compared without one, so the tests also prove that the line ending is stripped before the token
// is used.
const std::string kRuntimeToken(64, '7');

// The scripted runtime, reported ready by the scripted command-line tool.
class RunExecutor : public ::testing::Test {
 protected:
  // The server token is stored and the runtime started before the status is reported, because the
  // report needs the runtime's base URL. If the fake can't start, the fatal assertion leaves
  // `runtime` empty and GoogleTest skips the test body, so the tests can dereference it freely.
  void SetUp() override {
    cli.sign_server(app);
    auto fake = testing::FakeService::start("conversation_runtime.mjs", {.args = {"--token", kRuntimeToken}});
    ASSERT_TRUE(fake) << fake.error();
    runtime.emplace(std::move(*fake));
    // The two extra slashes make the accepted-run test show that the base URL is trimmed: the path
    // seen there is "/v1/runs", not "///v1/runs".
    report(runtime->base_url() + "//");
  }

  // Answers are keyed by the tool's arguments, so a second call replaces the first report; a test
  // can move the runtime elsewhere after SetUp.
  void report(std::string base_url) {
    cli.status("status", ready_status(cli.file("tool-token", kServerToken), cli.file("runtime-token", kRuntimeToken + "\n"),
                                      std::move(base_url)));
  }

  // The defaults suit a test with a single run. A second stored run needs its own run id, and runs
  // that overlap need their own session too.
  json::Value request(const std::string& scenario, const std::string& run = "run-1",
                      const std::string& session = "session-1") {
    return {{"run_id", run}, {"session_id", session}, {"fake_scenario", scenario}, {"messages", json::Value::array()}};
  }

  // Asks the fake over HTTP for its log, oldest request first. This query does not appear in the
  // log itself, which is why one run gives exactly one entry and `back()` is the last request of
  // the code under test.
  std::vector<json::Value> runtime_requests() {
    auto got = http_client::Client().send(http_client::Request::get(runtime->base_url() + "/__requests"));
    return got.value().json().value().get<std::vector<json::Value>>();
  }

  // Builds the request as a JSON POST and then changes only the method. The assertion is fatal to
  // this helper alone: a failed PUT marks the test failed, but the caller carries on.
  void configure(json::Value config) {
    auto req = http_client::Request::post_json(runtime->base_url() + "/__config", config).with_method("PUT");
    ASSERT_TRUE(http_client::Client().send(req));
  }

  // The chat records a run sent to its channel.
  std::vector<std::string> records(const shell::RecordingPage& page) {
    std::vector<std::string> out;
    for (const auto& r : page.channel_records()) out.push_back(r.json);
    return out;
  }

  // Declared first, so the private HOME and the environment variables are in place before the app
  // is built and outlast both the app and the runtime, which are destroyed in reverse order.
  testing::ScriptedCli cli;
  testing::AppWithStore app;
  std::optional<testing::FakeService> runtime;
};

TEST_F(RunExecutor, AnAcceptedRunStreamsToTheChannelAndKeepsItsTrace) {
  auto page = std::make_shared<shell::RecordingPage>();
  // With no guard passed in, the run makes its own reservation for the session and releases it on
  // return.
  auto result = cs::execute_run(app.app, request("ok"), shell::Channel(page, 5), std::nullopt, std::nullopt);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content, "Hello");
  EXPECT_EQ(json::write(*result->usage),
            R"({"cached_input_tokens":0,"complete":true,"completion_tokens":5,"prompt_tokens":10,"reasoning_tokens":0,"total_tokens":15})");
  EXPECT_EQ(result->tool_calls, 0u);
  EXPECT_FALSE(result->compacted);
  EXPECT_EQ(records(*page), (std::vector<std::string>{R"({"type":"Chunk","text":"Hel"})", R"({"type":"Chunk","text":"lo"})"}));

  auto trace = cr::load_persisted_trace(*app.app, "run-1");
  ASSERT_TRUE(trace && *trace);
  EXPECT_EQ((*trace)->size(), 5u);
  // One POST with the runtime's token and the request as sent, to one "/" before "v1/runs".
  auto seen = runtime_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/v1/runs");
  EXPECT_EQ(seen[0]["authorization"], "Bearer " + kRuntimeToken);
  // The whole body is compared, so any field the executor added, dropped or rewrote would fail
  // here.
  EXPECT_EQ(seen[0]["body"], request("ok"));
  // The session is free again.
  EXPECT_TRUE(cs::ActiveRunGuard::register_run("session-1", "run-2"));
}

TEST_F(RunExecutor, EachRuntimeFaultEndsTheRunAsItShould) {
  // `started` tells a failure after the run got going from one before it, and is compared only for
  // failures; in the success rows it has no effect. `content` likewise counts only when `want` is
  // empty.
  struct Case {
    std::string scenario;
    json::Value extra;
    std::string want;  // a message prefix; empty for success
    bool started;
    std::string content;
  };
  // The order matters: ids are numbered from 1, so the "error" row is run-1, the trace loaded
  // after the loop. The malformed pair shows the meaning of `started`: bad evidence in first place
  // gives false, the same fault after a good envelope gives true. In "gap", sequences 0 and 1 were
  // accepted, so 3 arrives where 2 is due. "long_line" is one byte over the limit.
  const std::vector<Case> cases = {
      {"error", {{"fake_secret", "sk-provider-secret-1"}, {"provider_api_key", "sk-provider-secret-1"}},
       "provider exploded with key [redacted]", true, ""},
      {"recoverable_error", {}, "", false, "fine"},
      {"disconnect", {}, "conversation runtime stream failed: ", true, ""},
      {"split_utf8", {}, "", false, "h\u00e9llo \u6a21\u578b"},
      {"crlf", {}, "", false, "ab"},
      {"refuse", {{"fake_status", 503}, {"fake_body_len", 10000}},
       "conversation runtime returned 503 Service Unavailable: xxxx", false, ""},
      {"malformed_first", {}, "conversation runtime emitted malformed evidence: expected ident at line 1 column 2", false, ""},
      {"malformed_after", {}, "conversation runtime emitted malformed evidence: ", true, ""},
      {"trailing", {}, "", false, "ab"},
      {"trailing_blank", {}, "", false, "a"},
      {"trailing_bad", {}, "conversation runtime emitted malformed trailing evidence: EOF while parsing", true, ""},
      {"gap", {}, "conversation runtime evidence failed validation: expected sequence 2, got 3", true, ""},
      {"long_line", {{"fake_line_bytes", cs::kMaxEvidenceLine + 1}},
       "conversation runtime emitted malformed evidence: line exceeds 16777216 bytes", false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // All rows share session-1, so each run, failed or not, must free the session or the next row
    // would be refused. The run id has to change, since a stored id can't be used again.
    json::Value req = request(c.scenario, fmt::format("run-{}", ++n));
    for (const auto& [k, v] : c.extra.items()) req[k] = v;
    auto got = cs::execute_run(app.app, req, std::nullopt, std::nullopt, std::nullopt);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->content, c.content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message.starts_with(c.want)) << got.error().message;
      // The runtime's words are kept up to 4,096 bytes of its body; the message, whole, within
      // the bound every failure keeps, saying how long it was.
      if (c.scenario == "refuse") {
        EXPECT_LE(got.error().message.size(), cs::kMaxFailureBytes);
        // The total is the 55 bytes of "conversation runtime returned 503 Service Unavailable: "
        // plus the 4,096 bytes kept of the 10,000-byte body: 55 + 4096 = 4151. The length counts
        // the message before its final shortening, not the body the runtime sent.
        EXPECT_TRUE(got.error().message.ends_with("x \u2026 (4151 bytes in all)")) << got.error().message;
      }
      EXPECT_EQ(got.error().started, c.started);
    }
  }
  // A run that ended in its own error still keeps its trace, and the key is not in it.
  auto trace = cr::load_persisted_trace(*app.app, "run-1");
  ASSERT_TRUE(trace && *trace);
  // `std::get` throws unless the last envelope is an Error, so this also checks that the runtime's
  // own error closes the trace.
  EXPECT_EQ(std::get<RuntimeEvent::Error>((*trace)->back().event.kind).message, "provider exploded with key [redacted]");
}

TEST_F(RunExecutor, ASilentRuntimeFailsTheRunAtTheReadLimit) {
  cs::ExecuteOptions options;
  // Shortened so that the test ends quickly; the silence, not a closed connection, has to be what
  // ends the run.
  options.read_timeout = std::chrono::milliseconds(400);
  auto got = cs::execute_run(app.app, request("silence"), std::nullopt, std::nullopt, std::nullopt, options);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("conversation runtime stream failed: ")) << got.error().message;
  EXPECT_FALSE(got.error().started);
}

// A runtime that answers with interim heads and never a final one: they are not speech, so the
// read limit still ends the run; and a cancel reaches the runtime and ends the run while the
// answer is still awaited, freeing the session.
TEST_F(RunExecutor, InterimHeadsAreNotAnAnswerAndTheRunCanStillBeStopped) {
  cs::ExecuteOptions options;
  options.read_timeout = std::chrono::milliseconds(600);
  const auto start = std::chrono::steady_clock::now();
  auto timed = cs::execute_run(app.app, request("interim_forever"), std::nullopt, std::nullopt, std::nullopt, options);
  ASSERT_FALSE(timed);
  // A loose upper bound for slow machines. It only has to show that the interim heads don't keep
  // restarting the 600 ms limit, which would let the run go on without end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(std::regex_search(timed.error().message,
                                std::regex("^conversation runtime request failed: read timed out after 600 ms with no "
                                           "answer but [0-9]+ interim \\(1xx\\) heads$")))
      << timed.error().message;

  // Far beyond the 20 second wait below, so the read limit can't be what ends this second run;
  // only the cancellation and its 300 ms allowance can.
  options.read_timeout = std::chrono::seconds(300);
  options.answer_after_cancel = std::chrono::milliseconds(300);
  // The run gets its own thread because this one must cancel it while it blocks. The lambda
  // borrows `options` by reference, which holds even if an assertion returns early: the destructor
  // of a future from `std::async` waits for the thread to finish.
  auto run = std::async(std::launch::async, [&] {
    return cs::execute_run(app.app, request("interim_forever", "run-i", "session-i"), std::nullopt, std::nullopt,
                           std::nullopt, options);
  });
  // Matches on the run id as well as the method, because the timed run above has already left a
  // POST in the same log.
  const auto posted = [&] {
    for (const auto& r : runtime_requests()) {
      if (r["method"] == "POST" && r["body"]["run_id"] == "run-i") return true;
    }
    return false;
  };
  // Polls for about six seconds at most (300 tries, 20 ms apart, plus the time of the queries). A
  // cancel sent before the POST arrives would test a different path, the queued one.
  for (int i = 0; i < 300 && !posted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(posted());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // True means the run is known. The target is empty because the runtime has not accepted the run,
  // so there is nothing for the caller to cancel by itself; the DELETE checked below comes from
  // the executor.
  EXPECT_EQ(cs::request_cancel_run("run-i"), (std::pair<bool, std::optional<cs::ActiveRunTarget>>{true, std::nullopt}));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto ended = run.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message,
            "conversation runtime cancelled: the runtime did not answer the run within 300 ms of its cancellation");
  EXPECT_EQ(cs::classify(ended.error()).kind, cs::HeadlessRunError::Kind::Cancelled);
  const auto seen = runtime_requests();
  EXPECT_EQ(seen.back()["method"], "DELETE");
  EXPECT_EQ(seen.back()["path"], "/v1/runs/run-i");
  // Idle means that no run is registered for the session any more, so the forced end released its
  // reservation.
  EXPECT_EQ(json::write(*cs::conversation_runtime_cancel("session-i")), R"({"session_id":"session-i","status":"idle"})");
}

// A runtime that answers a cancelled run's head only as the cancellation reaches it: the answer
// that came while the cancellation was being sent is read to the runtime's own end.
TEST_F(RunExecutor, AnAnswerThatComesWithTheCancellationIsReadToItsEnd) {
  // Both delays are longer than the 200 ms allowed for an answer after cancelling. If the time
  // spent sending the DELETE, or reading an answer already begun, counted against that allowance,
  // the run would end with the "did not answer" message instead of the runtime's own cancellation.
  configure({{"delete_delay_ms", 300}, {"end_delay_ms", 500}});
  cs::ExecuteOptions options;
  options.answer_after_cancel = std::chrono::milliseconds(200);
  auto run = std::async(std::launch::async, [&] {
    return cs::execute_run(app.app, request("answer_on_cancel", "run-a", "session-a"), std::nullopt, std::nullopt,
                           std::nullopt, options);
  });
  const auto posted = [&] {
    for (const auto& r : runtime_requests()) {
      if (r["method"] == "POST" && r["body"]["run_id"] == "run-a") return true;
    }
    return false;
  };
  for (int i = 0; i < 300 && !posted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(posted());
  EXPECT_TRUE(cs::request_cancel_run("run-a").first);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto ended = run.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "conversation runtime cancelled: stopped by the desktop");
  // Unlike the run that got only interim heads, this one received a real answer and its events, so
  // it counts as started and its trace is kept.
  EXPECT_TRUE(ended.error().started);
  auto trace = cr::load_persisted_trace(*app.app, "run-a");
  ASSERT_TRUE(trace && *trace);
  EXPECT_TRUE(std::holds_alternative<RuntimeEvent::Cancellation>((*trace)->back().event.kind));
}

TEST_F(RunExecutor, SupervisionAndToolsReachTheWindowAndTheStore) {
  auto page = std::make_shared<shell::RecordingPage>();
  auto supervised = cs::execute_run(app.app, request("supervision"), shell::Channel(page, 1), std::nullopt, std::nullopt);
  ASSERT_TRUE(supervised) << supervised.error().message;
  // The student's "wrong" was streamed and then replaced, so the final content holds only the
  // teacher's "Hi" and "!", although the window's records still list all three chunks.
  EXPECT_EQ(supervised->content, "Hi!");
  EXPECT_EQ(records(*page), (std::vector<std::string>{
                                R"({"type":"Chunk","text":"wrong"})",
                                R"({"type":"SidekickEvent","mode":"supervision","stage":"interrupt","detail":"run=run-1 marker=m1 · off topic"})",
                                R"({"type":"SidekickEvent","mode":"supervision","stage":"student_interrupted","detail":"run=run-1 marker=m1 · off topic"})",
                                R"({"type":"SidekickEvent","mode":"supervision","stage":"teacher_continuation","detail":"run=run-1 marker=m1 · off topic"})",
                                R"({"type":"ReplaceChunk","text":"Hi"})",
                                R"({"type":"Chunk","text":"!"})",
                            }));
  // The three SidekickEvent records above are also stored in the database; the text chunks are not
  // among them.
  EXPECT_EQ(app.db->list_sidekick_events(10).value().size(), 3u);

  // The headless form takes no channel, so the tool round is judged by the returned count. It
  // needs run-2, because run-1 now has a stored trace.
  auto tools = cs::try_run_chat_headless(app.app, request("tool_round", "run-2"));
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->tool_calls, 1u);
}

TEST_F(RunExecutor, RequestsAndReservationsAreCheckedBeforeTheRuntime) {
  json::Value no_run = request("ok");
  no_run.erase("run_id");
  EXPECT_EQ(cs::execute_run(app.app, no_run, std::nullopt, std::nullopt, std::nullopt).error().message,
            "conversation runtime request lost run_id");
  json::Value no_session = request("ok");
  // A number in place of a string is treated like a missing field, hence the same "lost" wording.
  no_session["session_id"] = 7;
  EXPECT_EQ(cs::execute_run(app.app, no_session, std::nullopt, std::nullopt, std::nullopt).error().message,
            "conversation runtime request lost session_id");

  // The reservation names run-9 but the request names run-1. Going on would leave the session
  // registered to a run that isn't the one at the runtime, so the mismatch is refused.
  auto other = cs::ActiveRunGuard::register_run("session-1", "run-9");
  ASSERT_TRUE(other);
  auto changed = cs::execute_run(app.app, request("ok"), std::nullopt, std::nullopt, std::move(*other));
  EXPECT_EQ(changed.error().message, "conversation runtime reservation identity changed");
  EXPECT_FALSE(changed.error().started);
  // No call to the command-line tool means that all three requests were turned away before the
  // runtime's address or token was even looked up.
  EXPECT_TRUE(cli.calls().empty());
  // The dropped reservation freed the session.
  EXPECT_TRUE(cs::ActiveRunGuard::register_run("session-1", "run-1"));
}

TEST_F(RunExecutor, CredentialsGoOnlyToALoopbackRuntime) {
  // Replaces the loopback report from SetUp. The bearer token would travel with the request, so a
  // host that isn't loopback must be refused before anything is sent.
  report("http://runtime.example.com:8080");
  auto got = cs::execute_run(app.app, request("ok"), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(got.error().message, "conversation runtime base URL http://runtime.example.com:8080 is not a loopback address");
  // Cancelling uses the URL stored in the target and not a new report, so it needs its own check.
  // An address in a private network is still not loopback.
  EXPECT_EQ(cs::cancel_target({"r", "http://10.0.0.8:1", kRuntimeToken}).error(),
            "cancel conversation runtime: base URL http://10.0.0.8:1 is not a loopback address");
}

TEST_F(RunExecutor, CancellingAStreamingRunEndsItAndFreesTheSession) {
  auto events = tq::tasks::unbounded_channel<RuntimeEventEnvelope>();
  auto first = std::async(std::launch::async, [&] {
    return cs::try_run_chat_headless_with_events(app.app, request("wait_cancel"), events.sender);
  });
  // The run's first delta has reached the desktop, so the run is live at the runtime.
  ASSERT_TRUE(events.receiver.recv_for(std::chrono::seconds(30))) << "the run never started";

  // A different run id does not help: the reservation is per session. The error names the run that
  // holds it, and `started` stays false as nothing was sent.
  auto second = cs::execute_run(app.app, request("ok", "run-2"), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(second.error().message, "session already has active conversation run run-1");
  EXPECT_FALSE(second.error().started);

  auto reply = cs::conversation_runtime_cancel("session-1");
  ASSERT_TRUE(reply) << reply.error();
  // "cancelling" is the reply for a run that the runtime has accepted. One still waiting for
  // acceptance gives "cancellation_queued", and a session without a run gives "idle".
  EXPECT_EQ(json::write(*reply), R"({"session_id":"session-1","status":"cancelling"})");
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, cs::HeadlessRunError::Kind::Cancelled);
  EXPECT_EQ(ended.error().message, "conversation runtime cancelled: stopped by the desktop");
  EXPECT_EQ(json::write(*cs::conversation_runtime_cancel("session-1")), R"({"session_id":"session-1","status":"idle"})");
  // The cancelled run's trace was written, ending in its cancellation.
  auto trace = cr::load_persisted_trace(*app.app, "run-1");
  ASSERT_TRUE(trace && *trace);
  EXPECT_TRUE(std::holds_alternative<RuntimeEvent::Cancellation>((*trace)->back().event.kind));
}

TEST_F(RunExecutor, ACancellationBeforeAcceptanceIsSentWhenTheRunIsAccepted) {
  // Registering alone gives the run no target, which leaves it in the state between reservation
  // and acceptance for as long as the test needs.
  auto guard = cs::ActiveRunGuard::register_run("session-q", "run-q");
  ASSERT_TRUE(guard);
  EXPECT_EQ(json::write(*cs::conversation_runtime_cancel("session-q")), R"({"session_id":"session-q","status":"cancellation_queued"})");
  // A repeated cancellation, now by run id, is accepted as well; the two requests checked at the
  // end show that both lead to a single DELETE.
  EXPECT_EQ(cs::request_cancel_run("run-q"), (std::pair<bool, std::optional<cs::ActiveRunTarget>>{true, std::nullopt}));
  EXPECT_FALSE(cs::request_cancel_run("run-none").first);
  // The guard is moved in, so the executor takes over the reservation together with the
  // cancellation recorded on it. The "wait_cancel" scenario goes on until it is cancelled, so the
  // run ends only if that queued cancellation is sent.
  auto got = cs::execute_run(app.app, request("wait_cancel", "run-q", "session-q"), std::nullopt, std::nullopt, std::move(*guard));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "conversation runtime cancelled: stopped by the desktop");
  EXPECT_TRUE(got.error().started);
  auto seen = runtime_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["method"], "DELETE");
  EXPECT_EQ(seen[1]["path"], "/v1/runs/run-q");
}

TEST_F(RunExecutor, CancelRequestsAnswerForEachRuntimeReply) {
  // A blank id is refused, and the length limit lies between 200 and 201 characters: 201 is
  // invalid, while 200 gets a normal idle reply.
  EXPECT_EQ(cs::conversation_runtime_cancel("   ").error(), "invalid conversation session id");
  EXPECT_EQ(cs::conversation_runtime_cancel(std::string(201, 's')).error(), "invalid conversation session id");
  EXPECT_EQ(json::write(*cs::conversation_runtime_cancel(std::string(200, 's'))),
            fmt::format(R"({{"session_id":"{}","status":"idle"}})", std::string(200, 's')));

  // The run id holds a slash and a space so that the path shows them escaped as %2F and %20.
  // Unescaped, the slash would split the id into two path segments and name another resource.
  const cs::ActiveRunTarget target{"a/b c", runtime->base_url() + "///", kRuntimeToken};
  struct Case {
    json::Value config;
    std::string want;  // empty: success
  };
  // A 404 counts as success, since a run the runtime doesn't know needs no cancelling. Among these
  // replies only the 500 is reported as an error.
  const std::vector<Case> cases = {
      {{{"delete_status", 200}}, ""},
      {{{"delete_status", 204}}, ""},
      {{{"delete_status", 404}}, ""},
      {{{"delete_status", 500}}, "conversation runtime cancellation returned 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::write(c.config));
    configure(c.config);
    auto got = cs::cancel_target(target);
    EXPECT_EQ(got ? std::string() : got.error(), c.want);
  }
  auto seen = runtime_requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["path"], "/v1/runs/a%2Fb%20c");
  EXPECT_EQ(seen.back()["authorization"], "Bearer " + kRuntimeToken);

  // The reply is held back ten times longer than the 300 ms total timeout, so the call must give
  // up by itself and not wait for the answer.
  configure({{"delete_status", 202}, {"delete_delay_ms", 3000}});
  cs::CancelOptions quick;
  quick.total_timeout = std::chrono::milliseconds(300);
  auto slow = cs::cancel_target(target, quick);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("cancel conversation runtime: ")) << slow.error();
}

TEST_F(RunExecutor, AgentRunsRelayEveryEnvelopeAndCloseAFailedTraceOnce) {
  struct Case {
    std::string scenario;
    std::size_t relayed;  // envelopes the runtime sent
    bool terminal_added;
  };
  // "malformed_after" and "refuse" stop without a closing envelope, so one is added for them.
  // "error" already ends in the runtime's own Error envelope, and a second terminal there would
  // close the trace twice.
  const std::vector<Case> cases = {{"malformed_after", 1, true}, {"refuse", 0, true}, {"error", 2, false}, {"ok", 5, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string run = fmt::format("agent-{}", ++n);
    // The session is the same in each round, so this registration also proves that the round
    // before gave its reservation back.
    auto guard = cs::ActiveRunGuard::register_run("agent-session", run);
    ASSERT_TRUE(guard);
    auto out = tasks::unbounded_channel<RuntimeEventEnvelope>();
    auto got = cs::execute_agent_run(app.app, request(c.scenario, run, "agent-session"), std::move(*guard), out.sender);
    EXPECT_EQ(got.has_value(), c.scenario == "ok");
    // `execute_agent_run` has returned, so what it relayed is already queued and a zero wait is
    // enough to drain the channel.
    std::vector<RuntimeEventEnvelope> relayed;
    while (auto e = out.receiver.recv_for(std::chrono::milliseconds(0))) relayed.push_back(*e);
    ASSERT_EQ(relayed.size(), c.relayed + (c.terminal_added ? 1 : 0));
    if (!c.terminal_added) continue;
    const auto& last = relayed.back();
    const auto& error = std::get<RuntimeEvent::Error>(last.event.kind);
    EXPECT_EQ(error.code, "desktop_runtime_bridge_error");
    EXPECT_EQ(error.stage, "desktop_bridge");
    EXPECT_EQ(error.message, got.error().message);
    // Sequences start at 0, so the count of relayed envelopes is the next free number. For
    // "malformed_after" one envelope (sequence 0) came through, so the terminal is sequence 1 with
    // id "agent-1:1"; for "refuse" it is sequence 0 with id "agent-2:0".
    EXPECT_EQ(last.sequence, c.relayed);
    EXPECT_EQ(last.event_id, fmt::format("{}:{}", run, c.relayed));
    // The added envelope carries on the runtime id of the envelopes before it, so the trace stays
    // uniform. Only when none came does the desktop put its own id there.
    EXPECT_EQ(last.runtime_id, c.relayed ? "scripted-runtime" : "tarnquiver-desktop-bridge-v1");
    // The closed trace is the one kept.
    auto trace = cr::load_persisted_trace(*app.app, run);
    ASSERT_TRUE(trace && *trace) << (trace ? "none" : trace.error());
    EXPECT_EQ((*trace)->size(), relayed.size());
  }
}

// The trace goes to its journal as the envelopes come: a long run is stored whole, a run that
// fails leaves nothing half-written beside the journals, and an agent run's closed trace is the
// journal so far with its terminal envelope.
TEST_F(RunExecutor, TracesAreWrittenAsTheyComeAndOnlyWholeOnesStay) {
  // Journals are grouped by session in a directory named by the hash of the session id, so this
  // path must follow the store's layout.
  const auto session_dir = app.data_dir() / "runtime-events" / cr::sha256("session-1");
  // Lists extensions only, so one journal gives exactly {".jsonl"}, and a leftover file of any
  // other kind, or a second journal, breaks the comparison. With the error code passed in, a
  // directory that doesn't exist gives an empty list instead of an exception.
  auto files_in = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(session_dir, ec)) {
      names.push_back(entry.path().extension().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  json::Value flood = request("flood", "run-flood");
  flood["fake_envelopes"] = 30000;
  auto got = cs::execute_run(app.app, flood, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->content, std::string(30000, 'x'));
  auto trace = cr::load_persisted_trace(*app.app, "run-flood");
  ASSERT_TRUE(trace && *trace);
  EXPECT_EQ((*trace)->size(), 30000u);
  EXPECT_EQ(files_in(), std::vector<std::string>{".jsonl"});

  // These scenarios stop without a terminal envelope, unlike "error", whose trace is kept. The
  // load then succeeds with an empty optional, so "no trace" stays distinct from a failed read,
  // and the flood's journal must still be the only file.
  for (const char* scenario : {"gap", "disconnect", "malformed_after"}) {
    SCOPED_TRACE(scenario);
    const std::string run = std::string("run-") + scenario;
    ASSERT_FALSE(cs::execute_run(app.app, request(scenario, run), std::nullopt, std::nullopt, std::nullopt));
    auto none = cr::load_persisted_trace(*app.app, run);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(files_in(), std::vector<std::string>{".jsonl"});
  }
  // A run id stored once is never stored again.
  auto again = cs::execute_run(app.app, request("ok", "run-flood"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "persist conversation runtime evidence: create runtime event journal: File exists");
  // The refused run must not have touched the earlier journal: still 30,000 envelopes, not the
  // five of the "ok" scenario.
  EXPECT_EQ((*cr::load_persisted_trace(*app.app, "run-flood"))->size(), 30000u);
  EXPECT_EQ(files_in(), std::vector<std::string>{".jsonl"});
}

TEST(SidecarAccumulator, FoldsEventsAsTheWindowShowsThem) {
  using E = RuntimeEvent;
  testing::TraceBuilder b("r1");
  b.add(testing::delta("wrong", RuntimeRole::Student))
      .add(E::TeacherContinuation{"m", "r", "t", 0, TeacherOutputMode::Replace})
      .add(testing::delta("more", RuntimeRole::Student))
      .add(testing::delta("Hi", RuntimeRole::Teacher))
      .add(testing::delta("!", RuntimeRole::Teacher))
      .add(E::ReasoningDelta{RuntimeRole::Teacher, "hmm", std::nullopt})
      .add(E::ToolCall{"c1", "status", "{\"a\":1}", std::nullopt, std::nullopt})
      .add(E::ToolCall{"c2", "status", "not json", std::nullopt, "expected value"})
      .add(E::ToolCall{"c3", "status", "nope", std::nullopt, std::nullopt})
      .add(testing::usage(100, 1, 101))
      .add(testing::usage(50, 2, 52, "estimated", false))
      .add(E::CompactionBoundary{9, 2, 9000, 100, ""})
      .add(E::CompactionBoundary{9, 2, 7000, 100, ""});
  cs::SidecarAccumulator acc;
  EXPECT_FALSE(acc.usage().has_value());
  std::vector<std::string> shown;
  // `observe` updates the totals for each event but returns a chat event only for those the window
  // shows. The usage and compaction events give nothing, so 13 events make 9 lines.
  for (const auto& e : b.trace()) {
    if (auto chat = acc.observe(e)) shown.push_back(chat->serialize());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       R"({"type":"Chunk","text":"wrong"})",
                       R"({"type":"SidekickEvent","mode":"supervision","stage":"teacher_continuation","detail":"run=r1 marker=m · r"})",
                       R"({"type":"Chunk","text":"more"})",
                       R"({"type":"ReplaceChunk","text":"Hi"})",
                       R"({"type":"Chunk","text":"!"})",
                       R"({"type":"ReasoningChunk","text":"hmm"})",
                       R"({"type":"ToolCall","name":"status","args":{"a":1}})",
                       R"({"type":"ToolCall","name":"status","args":{"parse_error":"expected value","raw_arguments":"not json"}})",
                       R"({"type":"ToolCall","name":"status","args":{"parse_error":null,"raw_arguments":"nope"}})",
                   }));
  // "wrong" is gone but "more" remains, so the content is cleared at the teacher's continuation
  // and not at the teacher's first delta. The window learns of the replacement only with that
  // delta, as the ReplaceChunk "Hi".
  EXPECT_EQ(acc.content, "moreHi!");
  // Calls whose arguments don't parse still count; the window gets their raw text and the parse
  // error, or null where the event had none.
  EXPECT_EQ(acc.tool_calls, 3u);
  // Usage adds up over the events: 100 + 50 prompt, 1 + 2 completion and 101 + 52 total tokens.
  EXPECT_EQ(json::write(*acc.usage()),
            R"({"cached_input_tokens":0,"complete":true,"completion_tokens":3,"prompt_tokens":150,"reasoning_tokens":0,"total_tokens":153})");
  EXPECT_TRUE(acc.compacted);
  // The later boundary, with 7000, does not overwrite the 9000 of the first.
  EXPECT_EQ(acc.context_tokens_before, 9000u);
  EXPECT_TRUE(acc.saw_output);
}

TEST(SidecarAccumulator, VerdictDetailsNameTheFallbacks) {
  using V = RuntimeEvent::SupervisorVerdict;
  // Folds a trace of one verdict with a fresh accumulator, so no state passes between cases, and
  // joins stage and detail for a single comparison.
  auto detail = [](V v) {
    testing::TraceBuilder b("r1");
    b.add(std::move(v));
    cs::SidecarAccumulator acc;
    const auto chat = acc.observe(b.trace()[0]);
    const auto& s = std::get<ChatEvent::SidekickEvent>(chat->value);
    return s.stage + " | " + s.detail;
  };
  V bare;
  bare.verdict = RuntimeVerdict::Interrupt;
  // Without a marker the "marker=" part is left out, and without a reason a default phrase stands
  // in.
  EXPECT_EQ(detail(bare), "interrupt | run=r1 · supervisor verdict");
  V remote = bare;
  // The verdict is Continue, yet the expected stage names the fallback: a failure kind decides the
  // stage here, and the handoff target picks between the cloud and the supervisor wording.
  remote.verdict = RuntimeVerdict::Continue;
  remote.failure_kind = "unavailable";
  remote.handoff_target = "remote";
  remote.error = "timeout";
  remote.marker_id = "m2";
  EXPECT_EQ(detail(remote),
            "cloud_fallback_local | run=r1 marker=m2 · Tried to hand off to a larger cloud model, but it is "
            "unavailable. Continuing with the local model. · timeout");
  V local = remote;
  local.handoff_target = "local";
  // With the error cleared, the detail ends after the explanation, without a trailing separator.
  local.error.reset();
  EXPECT_EQ(detail(local),
            "supervisor_fallback_local | run=r1 marker=m2 · The supervising model is unavailable. Continuing "
            "with the selected local model.");
}

TEST(BoundedErrorBody, KeepsTheFirst4096BytesOnOneLine) {
  // Each control character becomes one space, so "\r\n" leaves two, and the spaces at both ends
  // are trimmed.
  EXPECT_EQ(cs::bounded_error_body("  busy\tnow\r\nretry  "), "busy now  retry");
  // The two-byte character straddles the limit: 4095 + 2 = 4097 bytes. The cut at 4096 keeps its
  // first byte alone, which is replaced by the three-byte U+FFFD, giving 4098 bytes. The limit
  // therefore holds for the bytes taken in, and the result can be slightly longer.
  const std::string cut = std::string(4095, 'a') + "\xC3\xA9";
  EXPECT_EQ(cs::bounded_error_body(cut), std::string(4095, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(cs::bounded_error_body(std::string(5000, 'b')).size(), 4096u);
}

}  // namespace
}  // namespace tq
