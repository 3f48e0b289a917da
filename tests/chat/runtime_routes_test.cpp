// The runtime routes over the real router against the scripted runtime: streamed turns with
// their refusals, run ids and end of stream, cancel and replay by run id, and chat completions.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "chat/runtime_routes.h"
#include "chat/turn_places.h"
#include "chat_fixtures.h"
#include "core/http/http_client.h"
#include "runtime/runtime_cli.h"
#include "runtime/trace_store.h"
#include "server/api_server.h"
#include "support/fake_service.h"
#include "support/wait_until.h"

namespace tq {
namespace {

// The same 64 characters go to the scripted runtime as its --token and into the runtime-token file
// that the scripted status points at, so both ends of the connection agree on the bearer.
const std::string kRuntimeToken(64, '7');
// The tail shared by the session_id and run_id refusals. It starts with a space because the tests
// put the field name straight in front of it, and it must match the server's wording byte for byte
// since whole bodies are compared.
const std::string kIds = " must be 1-200 ASCII letters, digits, dots, colons, underscores, or hyphens";

// Puts a real API server between the test's HTTP calls and a scripted runtime process. The
// scripted command-line tool tells the server where that runtime listens and which token files to
// use, while a settable slot list stands in for the warm models. A test picks the runtime's
// behaviour with scenario(), sends a turn, then checks three places that should agree: the HTTP
// answer, the requests the runtime logged and the run's row in the database. Slots and scenario
// can both be changed while a turn is in flight.
class RuntimeRoutes : public ::testing::Test {
 protected:
  // Order matters here: the runtime has to be up before the status is scripted, because the status
  // carries its base_url, which is known only after the start.
  void SetUp() override {
    ASSERT_TRUE(server.db()->setting_set("server_token", testing::kServerToken));
    auto fake = testing::FakeService::start("conversation_runtime.mjs", {.args = {"--token", kRuntimeToken}});
    ASSERT_TRUE(fake) << fake.error();
    runtime.emplace(std::move(*fake));
    cli.status("status", testing::ready_status(cli.file("tool-token", testing::kServerToken),
                                               cli.file("runtime-token", kRuntimeToken), runtime->base_url()));
    // Unset in the environment the scripted tool's home supplies, so that a key present on the
    // machine running the tests does not reach them through it.
    cli.home().env().unset("ANTHROPIC_API_KEY");
    // The app shares ownership of the slot list with the fixture, so a later slots->set() in a
    // test changes what the running server sees.
    server.app()->manage<chat::LocalSlots>(slots);
    // Slot 1 is the one that can take turns, slot 3 exists but is still loading, and an id such as
    // 9 is not listed at all. The refusal tests rely on all three situations.
    slots->set({testing::running_slot(1, testing::model_dir(models.path(), "gemma-4-e2b-it", std::nullopt), 8089),
                testing::slot_in_state(3, "loading")});
  }
  // Reconfigures the running runtime, so it governs what the runtime does from then on. The ASSERT
  // inside a helper leaves only the helper: on failure the calling test is marked failed but
  // carries on with its next line.
  void scenario(const std::string& name) {
    auto req = http_client::Request::post_json(runtime->base_url() + "/__config", json::Value{{"scenario", name}})
                   .with_method("PUT");
    ASSERT_TRUE(http_client::Client().send(req));
  }
  // Reads the runtime's own request log and keeps the bodies of the POSTs, in logged order, so
  // back() is the latest turn sent. Cancels and the helper's own PUT and GET requests are filtered
  // out and do not disturb the counts.
  std::vector<json::Value> runtime_posts() {
    auto got = http_client::Client().send(http_client::Request::get(runtime->base_url() + "/__requests"));
    std::vector<json::Value> bodies;
    const json::Value all = got.value().json().value();
    for (const auto& r : all) {
      if (r["method"] == "POST") bodies.push_back(r["body"]);
    }
    return bodies;
  }
  // The session goes into the path as given, so a caller who wants a space or a non-ASCII letter
  // must percent-encode it first. The call returns with the whole body, that is, once the turn's
  // stream has ended.
  http_client::Response turn(const std::string& session, json::Value body) {
    return server.post("/v1/conversations/" + session + "/turns", body);
  }
  // Splits a stream body into one JSON value per line and demands a line feed after the last one
  // too. For "{}\n{}\n" the starts are 0, 3 and 6; 6 is the size, so two values come back. An
  // unterminated tail records a failure and is left out, and a line that does not parse becomes
  // null, so the line count still holds.
  static std::vector<json::Value> lines_of(const std::string& body) {
    std::vector<json::Value> out;
    std::size_t start = 0;
    while (start < body.size()) {
      const auto end = body.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "last line without a line feed";
      if (end == std::string::npos) break;
      out.push_back(json::parse(body.substr(start, end - start)).value_or(nullptr));
      start = end + 1;
    }
    return out;
  }
  // Looks a run up among at most 500 listed rows and returns a copy, or nullopt while no row is
  // there yet. Tests that cannot tell when the row lands poll on that nullopt.
  std::optional<db::ChatRunRow> row_of(const std::string& run_id) {
    const auto rows = server.db()->list_chat_runs(500).value();
    for (const auto& row : rows) {
      if (row.run_id == run_id) return row;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order of declaration: the runtime goes first, then the slots
  // and the model directories, then the server, and the scripted tool's home last, so the server
  // never outlives the tool it was set up with.
  testing::ScriptedCli cli;
  testing::ApiServer server;
  testing::TempDir models;
  std::shared_ptr<testing::SettableSlots> slots = std::make_shared<testing::SettableSlots>();
  // Optional because the process is started in SetUp, where a failed start can be reported as a
  // test failure; before that there is nothing to hold.
  std::optional<testing::FakeService> runtime;
};

TEST_F(RuntimeRoutes, TurnStreamsEveryEnvelopeRecordsTheRunAndReplaysIt) {
  scenario("ok");
  // No runId is given, so the server has to make one. It comes back in a response header, which
  // lets a client cancel or replay the run without reading the stream first.
  auto answer = turn("s-1", {{"slotId", 1}, {"text", "  hi  "}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.headers.get("content-type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(answer.headers.get("cache-control"), "no-store");
  EXPECT_EQ(answer.headers.get("x-tarnquiver-session-id"), "s-1");
  const std::string run_id = answer.headers.get("x-tarnquiver-run-id").value_or("");
  EXPECT_TRUE(std::regex_match(run_id, std::regex("desktop-[0-9a-f]{32}"))) << run_id;

  auto lines = lines_of(answer.body);
  ASSERT_EQ(lines.size(), 5u) << answer.body;
  EXPECT_EQ(lines.front()["event"], "message");
  // Sequences count from 0, so the last of five envelopes carries 4.
  EXPECT_EQ(lines.back()["sequence"], 4);
  EXPECT_EQ(lines.back()["run_id"], run_id);
  EXPECT_EQ(runtime_posts().back()["session_id"], "s-1");
  // The row is written before the stream ends.
  auto row = row_of(run_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "ok");

  // The replay must equal the live stream byte for byte, which holds only if the stored envelopes
  // are written out exactly as they were streamed.
  auto replay = server.get("/v1/runs/" + run_id + "/events");
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, answer.body);
  EXPECT_EQ(replay.headers.get("content-type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(replay.headers.get("cache-control"), "private, no-store");

  // A run id that already left a trace is not run again, in this session or another.
  for (const char* session : {"s-1", "s-2"}) {
    auto again = turn(session, {{"slotId", 1}, {"text", "hi"}, {"runId", run_id}});
    EXPECT_EQ(again.status, 409) << session;
    EXPECT_EQ(again.body, fmt::format("conversation run {} already has a trace", run_id));
  }
  // So too in a store written before the run index was kept.
  std::filesystem::remove_all(conversation_runtime::data_dir(*server.app()).value() / "runtime-events" / "runs");
  EXPECT_EQ(turn("s-3", {{"slotId", 1}, {"text", "hi"}, {"runId", run_id}}).status, 409);
  // One POST after four turn calls: the first ran, and the three that reused its id were refused
  // before anything reached the runtime.
  EXPECT_EQ(runtime_posts().size(), 1u);
}

// Each refusal here is a plain status and text body, possible only because it is decided before
// the stream's 200 has been sent. After that point a failure can only be a line in the stream.
TEST_F(RuntimeRoutes, RefusalsBeforeTheStream) {
  struct Case {
    std::string session;
    json::Value body;
    int status;
    std::string message;
  };
  // Exactly 200 characters, the longest id allowed. It is paired with slot 9 below: getting the
  // slot's refusal instead of the id's shows that the length passed, while 201 characters fail on
  // the id.
  const std::string ok_session(200, 's');
  const std::vector<Case> cases = {
      {std::string(201, 's'), {{"slotId", 1}, {"text", "x"}}, 400, "session_id" + kIds},
      {"a%20b", {{"slotId", 1}, {"text", "x"}}, 400, "session_id" + kIds},
      {"caf%C3%A9", {{"slotId", 1}, {"text", "x"}}, 400, "session_id" + kIds},
      {"s", {{"slotId", 1}, {"text", " \n\t"}}, 400, "text or at least one image attachment is required"},
      {"s", {{"slotId", 1}, {"text", "x"}, {"runId", "a/b"}}, 400, "run_id" + kIds},
      {"s", {{"slotId", 1}, {"text", "x"}, {"runId", "a b"}}, 400, "run_id" + kIds},
      {"s", {{"slotId", 3}, {"text", "x"}}, 400, "slot 3 is not warm; warm it first"},
      {ok_session, {{"slotId", 9}, {"text", "x"}}, 400, "slot 9 is not warm; warm it first"},
  };
  for (const auto& c : cases) {
    auto answer = turn(c.session, c.body);
    EXPECT_EQ(answer.status, c.status) << c.session << " " << json::write(c.body);
    EXPECT_EQ(answer.body, c.message);
  }
  // A body without slotId does not fit the request's shape and answers 422, unlike the 400s above,
  // whose bodies are well formed but hold values that cannot be used.
  EXPECT_EQ(turn("s", {{"text", "x"}}).status, 422);
  // None of the nine turns so far may have reached the runtime; a check moved behind the runtime
  // call would show up here even if its message stayed the same.
  EXPECT_TRUE(runtime_posts().empty());

  // The body would be accepted from an authorized caller, so the 401 can come only from the
  // missing authorization that the false argument asks for.
  auto unauthorized = server.send(http_client::Request::post_json(server.url("/v1/conversations/s/turns"),
                                                                  json::Value{{"slotId", 1}, {"text", "x"}}),
                                  false);
  EXPECT_EQ(unauthorized.status, 401);

  // One image and no text is a turn of its own.
  scenario("ok");
  // Blank text was refused above when it stood alone; here the same kind of text passes because an
  // attachment comes with it.
  json::Value with_image{{"slotId", 1}, {"text", "  "}};
  with_image["attachments"] = json::Value::array();
  with_image["attachments"].push_back(json::to_value(testing::png_upload(testing::png_of_size(64))));
  EXPECT_EQ(turn("s", with_image).status, 200);
}

TEST_F(RuntimeRoutes, TurnBodiesMayReach44MiB) {
  // 44 × 1,048,576 = 46,137,344 bytes. The limit is inclusive, so the loop tries that size and one
  // byte more.
  constexpr std::size_t kLimit = 46'137'344;
  for (const std::size_t size : {kLimit, kLimit + 1}) {
    const std::string head = R"({"slotId":9,"text":")";
    // The 2 is the closing quote and brace added after the filler. The head is 20 bytes, so at the
    // limit the filler is 46,137,344 − 20 − 2 = 46,137,322 characters, and the whole body comes
    // out at exactly the wanted size.
    std::string body = head + std::string(size - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), size);
    auto request = http_client::Request::get(server.url("/v1/conversations/s/turns"))
                       .with_method("POST")
                       .text_body(std::move(body), "application/json");
    auto answer = server.send(std::move(request));
    // Within the limit the body is read and the turn refused for its slot.
    EXPECT_EQ(answer.status, size == kLimit ? 400 : 413) << answer.body.substr(0, 200);
  }
}

TEST_F(RuntimeRoutes, FailedRunsEndWithOneErrorEnvelopeAndTheirRow) {
  // The runtime's own error closes the stream; nothing is added after it.
  scenario("error");
  // The status is 200 even though the run fails: the stream has already begun by then, so the
  // failure is told by its last line and by the row.
  auto failed = turn("s", {{"slotId", 1}, {"text", "x"}, {"runId", "run-err"}});
  ASSERT_EQ(failed.status, 200);
  auto lines = lines_of(failed.body);
  ASSERT_EQ(lines.size(), 2u) << failed.body;
  EXPECT_EQ(lines.back()["event"], "error");
  // The runtime's own id on the error shows that the runtime wrote this envelope. An error added
  // by the bridge would carry the bridge's id, as in the refused run below.
  EXPECT_EQ(lines.back()["runtime_id"], "scripted-runtime");
  ASSERT_TRUE(row_of("run-err"));
  EXPECT_EQ(row_of("run-err")->status, "error");

  // Refused before any envelope: the bridge closes the stream itself.
  scenario("refuse");
  auto refused = turn("s", {{"slotId", 1}, {"text", "x"}, {"runId", "run-refused"}});
  ASSERT_EQ(refused.status, 200);
  lines = lines_of(refused.body);
  ASSERT_EQ(lines.size(), 1u) << refused.body;
  EXPECT_EQ(lines[0]["event"], "error");
  // No envelope came before it, so the bridge's error takes sequence 0, and its event_id is the
  // run id and that number joined by a colon.
  EXPECT_EQ(lines[0]["sequence"], 0);
  EXPECT_EQ(lines[0]["event_id"], "run-refused:0");
  EXPECT_EQ(lines[0]["runtime_id"], "tarnquiver-desktop-bridge-v1");
  EXPECT_EQ(lines[0]["data"]["stage"], "desktop_bridge");
  EXPECT_EQ(lines[0]["data"]["code"], "desktop_runtime_bridge_error");
  EXPECT_EQ(lines[0]["data"]["recoverable"], false);
  EXPECT_EQ(row_of("run-refused")->status, "error");
  // The envelope made by the bridge is stored as well as streamed, so a run that the runtime never
  // began can still be replayed.
  EXPECT_EQ(server.get("/v1/runs/run-refused/events").body, refused.body);
}

TEST_F(RuntimeRoutes, CancelStopsALiveTurnAndASecondTurnWaitsForIt) {
  EXPECT_EQ(server.post("/v1/runs/nobody/cancel", json::Value::object()).body, "active run not found");
  EXPECT_EQ(server.post("/v1/runs/a%20b/cancel", json::Value::object()).status, 400);
  EXPECT_EQ(server.get("/v1/runs/nobody/events").status, 404);
  EXPECT_EQ(server.get("/v1/runs/a%20b/events").body, "run_id" + kIds);

  scenario("wait_cancel");
  // The stream is held open across many other requests, so the client gets a total timeout of 60
  // seconds; a run that never ends fails the test instead of hanging it.
  http_client::Client client(http_client::Settings{.total_timeout = std::chrono::seconds(60)});
  auto stream = client.open(
      http_client::Request::post_json(server.url("/v1/conversations/s/turns"),
                                      json::Value{{"slotId", 1}, {"text", "x"}, {"runId", "run-live"}})
          .bearer(testing::kApiToken));
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_EQ(stream->status(), 200);
  // Reading the first delta proves the run is live before the next checks, which all depend on
  // that. Without it they could race the start of the turn.
  auto first = stream->next_line();
  ASSERT_TRUE(first && *first) << "no first line";
  EXPECT_EQ(json::parse(**first).value()["event"], "delta");

  // Still active: not replayable, and the session takes no second turn.
  EXPECT_EQ(server.get("/v1/runs/run-live/events").body, "persisted run not found");
  // This turn names no run id, so only the session can be what refuses it. The next one swaps that
  // round, with a free session and a taken id.
  auto second = turn("s", {{"slotId", 1}, {"text", "x"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "session already has active conversation run run-live");
  // Nor does another session take the live run's id: cancel and replay name runs by id alone.
  auto reused = turn("other", {{"slotId", 1}, {"text", "x"}, {"runId", "run-live"}});
  EXPECT_EQ(reused.status, 409);
  EXPECT_EQ(reused.body, "conversation run run-live is already active");

  // The runtime ends the run at the second cancel, so the first cannot end it before the second.
  auto config = http_client::Request::post_json(runtime->base_url() + "/__config", json::Value{{"deletes_to_end", 2}})
                    .with_method("PUT");
  ASSERT_TRUE(http_client::Client().send(config));
  // Both cancels get the same answer: repeating a cancel on a run that is still ending is not an
  // error.
  for (int i = 0; i < 2; ++i) {
    auto cancelled = server.post("/v1/runs/run-live/cancel", json::Value::object());
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body, R"({"ok":true,"run_id":"run-live","status":"cancelling"})");
  }
  std::vector<std::string> rest;
  // next_line() has three outcomes: an error ends the while, an empty optional means the stream
  // closed cleanly and breaks out, and anything else is a line to keep.
  while (auto line = stream->next_line()) {
    if (!*line) break;
    rest.push_back(**line);
  }
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(json::parse(rest.back()).value()["event"], "cancellation");
  EXPECT_EQ(row_of("run-live")->status, "cancelled");
  scenario("ok");
  // Shows that the ended run has let go of its session: the same session that answered 409 above
  // now takes a turn.
  EXPECT_EQ(turn("s", {{"slotId", 1}, {"text", "x"}}).status, 200);
}

// Turns whose model is slow hold no blocking worker: reading the runtime's stream, relaying their
// events and waiting for their ends are all awaited, so slow turns leave the pool to other work.
TEST_F(RuntimeRoutes, SlowTurnsHoldNoWorkerAndEveryOneEnds) {
  scenario("wait_cancel");
  // Five slots, so that every turn runs at once: each slot runs only its own places' worth.
  constexpr std::uint32_t kSlots = 5;
  // Replaces the fixture's slots with five running ones on ports 8089 to 8093, one port for each
  // id.
  std::vector<chat::LocalSlot> five;
  for (std::uint32_t id = 1; id <= kSlots; ++id) {
    five.push_back(testing::running_slot(id, testing::model_dir(models.path(), "gemma-4-e2b-it", std::nullopt),
                                         static_cast<std::uint16_t>(8088 + id)));
  }
  slots->set(std::move(five));
  const std::size_t threads_before = tasks::Runtime::global().blocking_threads();
  // Exactly as many turns as the five slots have places for. One more would wait for a place and
  // send no delta until another turn ended, which would block the loop that reads first lines.
  constexpr std::size_t kTurns = kSlots * chat::kTurnsPerSlot;
  std::vector<http_client::Stream> streams;
  for (std::size_t i = 0; i < kTurns; ++i) {
    http_client::Client client(http_client::Settings{.total_timeout = std::chrono::seconds(60)});
    // Deals the turns out in rotation: turn 0 goes to slot 1, turn 4 to slot 5, turn 5 to slot 1
    // again. Each slot therefore gets exactly kTurnsPerSlot turns.
    const auto slot = static_cast<std::uint32_t>(1 + i % kSlots);
    auto stream = client.open(http_client::Request::post_json(
                                  server.url(fmt::format("/v1/conversations/slow-{}/turns", i)),
                                  json::Value{{"slotId", slot}, {"text", "x"}, {"runId", fmt::format("run-slow-{}", i)}})
                                  .bearer(testing::kApiToken));
    ASSERT_TRUE(stream && stream->ok());
    // Keeping the streams in the vector keeps their connections open, so every turn still has a
    // reader while the workers are counted.
    streams.push_back(std::move(*stream));
  }
  // Every run is under way: its first delta has come through.
  for (auto& stream : streams) {
    auto first = stream.next_line();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(json::parse(**first).value()["event"], "delta");
  }
  // Sampled only after each stream has given its first delta, so all the turns are waiting on the
  // runtime at this moment. Sampling earlier could miss turns that had not started.
  const std::size_t threads = tasks::Runtime::global().blocking_threads();
  const std::size_t busy = tasks::Runtime::global().blocking_busy();
  std::cout << fmt::format("  {} slow turns under way: {} blocking workers before, {} now, {} of them busy\n", kTurns,
                           threads_before, threads, busy);
  // A turn that held a worker while its run waits would keep one busy each.
  EXPECT_LT(busy, 8u);
  // An ordinary route has to answer while all the turns are still held, which it could not do in
  // time if they had used up the pool.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(server.get("/v1/status").status, 200);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 6.0);

  // All the cancels are sent before any stream is read to its end, so no run's end depends on
  // another stream having been drained.
  for (std::size_t i = 0; i < kTurns; ++i) {
    EXPECT_EQ(server.post(fmt::format("/v1/runs/run-slow-{}/cancel", i), json::Value::object()).status, 200);
  }
  for (std::size_t i = 0; i < kTurns; ++i) {
    std::string last;
    while (auto line = streams[i].next_line()) {
      if (!*line) break;
      last = **line;
    }
    EXPECT_EQ(json::parse(last).value_or(nullptr)["event"], "cancellation") << last;
  }
  for (std::size_t i = 0; i < kTurns; ++i) {
    const std::string run = fmt::format("run-slow-{}", i);
    // Polls for the row for up to 400 × 25 ms, ten seconds per run, and stops as soon as it is
    // there.
    for (int tries = 0; tries < 400 && !row_of(run); ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(row_of(run)) << run;
    EXPECT_EQ(row_of(run)->status, "cancelled");
  }
}

// A turn that waits for its place builds its request once it has it: a slot given another model
// meanwhile is run with that model, not the one it had when the turn came.
TEST_F(RuntimeRoutes, AWaitingTurnRunsWithTheModelItsSlotHasWhenItsTurnComes) {
  // Under this scenario runs stay open until cancelled, so the turns below keep the places of slot
  // 1 for as long as the test needs.
  scenario("wait_cancel");
  std::vector<http_client::Stream> streams;
  // Takes every place slot 1 has. The completion sent afterwards then has to wait, which is the
  // state under test.
  for (std::size_t i = 0; i < chat::kTurnsPerSlot; ++i) {
    http_client::Client client(http_client::Settings{.total_timeout = std::chrono::seconds(60)});
    auto stream = client.open(http_client::Request::post_json(
                                  server.url(fmt::format("/v1/conversations/held-{}/turns", i)),
                                  json::Value{{"slotId", 1}, {"text", "x"}, {"runId", fmt::format("run-held-{}", i)}})
                                  .bearer(testing::kApiToken));
    ASSERT_TRUE(stream && stream->ok());
    streams.push_back(std::move(*stream));
  }
  http_client::Response waited;
  // Sent from its own thread because the call blocks until the completion is answered, and that
  // needs the cancels made further down by this thread.
  std::thread caller([&] { waited = server.post("/api/chat/completion", {{"slot_id", 1}, {"prompt", "later"}}); });
  // The slot may be changed only once the completion is known to be waiting. Changed earlier, the
  // turn could simply arrive to find the new model, and the test would prove nothing.
  ASSERT_TRUE(testing::wait_until([] { return chat::turns_waiting(1) == 1; }, std::chrono::seconds(30)))
      << chat::turns_waiting(1);
  slots->set({testing::running_slot(1, testing::model_dir(models.path(), "qwen-3-8b", std::nullopt), 8089)});
  // Set before any place is freed: the waiting turn must meet a runtime that answers by itself,
  // since nobody cancels that turn.
  scenario("ok");
  for (std::size_t i = 0; i < chat::kTurnsPerSlot; ++i) {
    EXPECT_EQ(server.post(fmt::format("/v1/runs/run-held-{}/cancel", i), json::Value::object()).status, 200);
  }
  // The join has to come before waited is read, as the other thread writes it.
  caller.join();
  EXPECT_EQ(waited.status, 200) << waited.body;
  // The held turns were posted before the waiting one got its place, so the last logged POST is
  // the waiting turn's. The whole body is searched, so the old model may not appear in any field
  // of it.
  const std::string sent = json::write(runtime_posts().back());
  EXPECT_NE(sent.find("qwen-3-8b"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("gemma-4-e2b-it"), std::string::npos) << sent;
}

TEST_F(RuntimeRoutes, ACancelTheRuntimeRefusesAnswers502AndTheFlagStays) {
  scenario("wait_cancel");
  http_client::Client client(http_client::Settings{.total_timeout = std::chrono::seconds(60)});
  auto stream = client.open(
      http_client::Request::post_json(server.url("/v1/conversations/s/turns"),
                                      json::Value{{"slotId", 1}, {"text", "x"}, {"runId", "run-stuck"}})
          .bearer(testing::kApiToken));
  ASSERT_TRUE(stream && stream->ok());
  // Waits for the first line so that the runtime really has the run; only then does a cancel have
  // something to be passed on to.
  ASSERT_TRUE(stream->next_line());

  // Whatever error the runtime gives, the caller sees 502 with the runtime's status in the text. A
  // 401 in particular is not passed through, where it would read as the caller's own authorization
  // failing.
  for (const int status : {500, 401}) {
    auto config = http_client::Request::post_json(runtime->base_url() + "/__config",
                                                  json::Value{{"delete_status", status}})
                      .with_method("PUT");
    ASSERT_TRUE(http_client::Client().send(config));
    auto refused = server.post("/v1/runs/run-stuck/cancel", json::Value::object());
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.body, "conversation runtime cancellation returned " + http_client::status_text(status));
  }
  // The run is still live and still cancellable once the runtime takes the request.
  auto config = http_client::Request::post_json(runtime->base_url() + "/__config",
                                                json::Value{{"delete_status", nullptr}})
                    .with_method("PUT");
  ASSERT_TRUE(http_client::Client().send(config));
  // The earlier refused cancels must not have used the run up: the same request now goes through
  // and the stream ends with a cancellation.
  EXPECT_EQ(server.post("/v1/runs/run-stuck/cancel", json::Value::object()).status, 200);
  std::string last;
  while (auto line = stream->next_line()) {
    if (!*line) break;
    last = **line;
  }
  EXPECT_EQ(json::parse(last).value()["event"], "cancellation");
}

TEST_F(RuntimeRoutes, ATraceThatCannotBeReadAnswers500) {
  scenario("ok");
  ASSERT_EQ(turn("s", {{"slotId", 1}, {"text", "x"}, {"runId", "run-a"}}).status, 200);
  ASSERT_EQ(server.get("/v1/runs/run-a/events").status, 200);
  const auto root = conversation_runtime::data_dir(*server.app()).value() / "runtime-events";
  std::filesystem::path journal;
  // Only one run has been stored so far, so the one .jsonl file found under the session
  // directories is run-a's journal.
  for (const auto& session : std::filesystem::directory_iterator(root)) {
    for (const auto& file : std::filesystem::directory_iterator(session.path())) {
      if (file.path().extension() == ".jsonl") journal = file.path();
    }
  }
  ASSERT_FALSE(journal.empty());
  const std::string good = testing::read_file(journal);

  // Another run's journal under this run's name, then bytes that are no journal at all.
  ASSERT_EQ(turn("s2", {{"slotId", 1}, {"text", "x"}, {"runId", "run-b"}}).status, 200);
  std::filesystem::path other;
  for (const auto& session : std::filesystem::directory_iterator(root)) {
    // With two runs stored, the journal that is not run-a's must be run-b's.
    for (const auto& file : std::filesystem::directory_iterator(session.path())) {
      if (file.path() != journal && file.path().extension() == ".jsonl") other = file.path();
    }
  }
  ASSERT_FALSE(other.empty());
  // The bytes are a valid journal, so parsing succeeds. What fails is the later check that the
  // contents belong to the run the file is named for, and that gives the message expected below.
  testing::write_file(other, good);
  auto swapped = server.get("/v1/runs/run-b/events");
  EXPECT_EQ(swapped.status, 500);
  EXPECT_EQ(swapped.body, "persisted runtime trace hash did not match run_id");

  // This time parsing itself fails, before any check of the run id. Only the start of the message
  // is compared, as the rest is the parser's own wording.
  testing::write_file(other, "not a journal\n");
  auto garbled = server.get("/v1/runs/run-b/events");
  EXPECT_EQ(garbled.status, 500);
  EXPECT_TRUE(garbled.body.starts_with("parse persisted runtime trace: ")) << garbled.body;

  // A store whose root is not a directory.
  std::filesystem::remove_all(root);
  // A plain file now stands where the directory was, so listing it fails. That must answer 500 and
  // not the 404 of an unknown run. This step comes last because it destroys the store the other
  // steps use.
  testing::write_file(root, "");
  auto rootless = server.get("/v1/runs/run-a/events");
  EXPECT_EQ(rootless.status, 500);
  EXPECT_TRUE(rootless.body.starts_with("read runtime event root: ")) << rootless.body;
}

TEST_F(RuntimeRoutes, AClientThatLeavesDoesNotStopTheRun) {
  scenario("wait_cancel");
  {
    // Client and stream live only in this block; leaving it destroys both and drops the connection
    // while the run is still waiting.
    http_client::Client client;
    auto stream = client.open(
        http_client::Request::post_json(server.url("/v1/conversations/s/turns"),
                                        json::Value{{"slotId", 1}, {"text", "x"}, {"runId", "run-gone"}})
            .bearer(testing::kApiToken));
    ASSERT_TRUE(stream && stream->ok());
    ASSERT_TRUE(stream->next_line());
  }
  // The run is still there to cancel after its client left; then it ends, traced and recorded.
  EXPECT_EQ(server.post("/v1/runs/run-gone/cancel", json::Value::object()).status, 200);
  http_client::Response replay;
  // With no stream left to show the end, the test asks for the replay until it answers 200, for up
  // to 200 × 25 ms of waiting. The row is polled separately below, since the trace and the row
  // need not appear at the same moment.
  for (int i = 0; i < 200 && replay.status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    replay = server.get("/v1/runs/run-gone/events");
  }
  ASSERT_EQ(replay.status, 200);
  EXPECT_EQ(lines_of(replay.body).back()["event"], "cancellation");
  for (int i = 0; i < 200 && !row_of("run-gone"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(row_of("run-gone"));
  EXPECT_EQ(row_of("run-gone")->status, "cancelled");
}

// Drives the relay alone, without server or runtime, with a run that throws. The reader must still
// get a closing error line, and the caller a failed outcome instead of the exception.
TEST(RuntimeRelay, ARunTaskThatDiesStillEndsTheStream) {
  auto envelope = [](std::uint64_t sequence, std::string runtime_id) {
    RuntimeEventEnvelope e;
    e.schema_version = "tarnquiver-conversation-runtime-event-v1";
    e.run_id = "r";
    e.session_id = "s";
    e.runtime_id = std::move(runtime_id);
    e.sequence = sequence;
    e.event_id = fmt::format("r:{}", sequence);
    e.emitted_at = "2026-01-01T00:00:00Z";
    e.event.kind = RuntimeEvent::Delta{};
    return e;
  };
  // How many envelopes the run sends before it throws, and the sequence and runtime id the closing
  // error must then carry.
  struct Case {
    std::size_t sent;
    std::uint64_t want_sequence;
    std::string want_runtime;
  };
  // With nothing sent, the error starts at 0 under the bridge's own id. With two sent, their
  // sequences are 6 and 7, so the error continues at 8. It takes "rt-a", the id of the first
  // envelope, although the second said "rt-b".
  for (const Case c : {Case{0, 0, "tarnquiver-desktop-bridge-v1"}, Case{2, 8, "rt-a"}}) {
    std::vector<std::string> lines;
    // A coroutine lambda reaches its captures through the lambda object, so run must stay alive
    // until the coroutine is done. As a named local it outlives io.run().
    auto run = [&](chat::EnvelopeSink sink) -> boost::asio::awaitable<conversation_sidecar::RunOutcome> {
      for (std::size_t i = 0; i < c.sent; ++i) sink(envelope(6 + i, i == 0 ? "rt-a" : "rt-b"));
      throw std::runtime_error("boom");
      // Never reached, but needed: a co_return in the body is what makes this lambda a coroutine,
      // so the exception is raised when it is awaited and not when it is called.
      co_return conversation_sidecar::RunOutcome{};
    };
    boost::asio::io_context io;
    auto relayed = boost::asio::co_spawn(
        io,
        chat::relay_agent_run(run,
                              {.line = [&](std::string line) {
                                 lines.push_back(std::move(line));
                                 return chat::LineTaken::taken;
                               }},
                              "r", "s"),
        boost::asio::use_future);
    // Returns once the relay has nothing left to do, so the get() that follows finds the result
    // ready.
    io.run();
    auto outcome = relayed.get();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().message.starts_with("conversation runtime task failed: ")) << outcome.error().message;
    ASSERT_EQ(lines.size(), c.sent + 1);
    auto last = json::parse(lines.back()).value();
    EXPECT_EQ(last["sequence"], c.want_sequence);
    EXPECT_EQ(last["event_id"], fmt::format("r:{}", c.want_sequence));
    EXPECT_EQ(last["runtime_id"], c.want_runtime);
    EXPECT_EQ(last["event"], "error");
    // The stream's reader and the caller of the relay are told the same reason.
    EXPECT_EQ(last["data"]["message"], outcome.error().message);
  }
}

// A reader that falls too far behind is told so in a last line, which names where the whole run
// can be read; nothing follows it (not even the run's own end), and the run goes on to its end.
TEST(RuntimeRelay, AReaderLeftBehindGetsALastLineSayingWhy) {
  std::vector<std::string> lines;
  std::vector<std::string> last;
  std::size_t sent = 0;
  // Sends six envelopes without looking at whether the reader keeps up, then fails, so the test
  // can see both that the run is not cut short and that its own error still reaches the caller.
  auto run = [&](chat::EnvelopeSink sink) -> boost::asio::awaitable<conversation_sidecar::RunOutcome> {
    for (std::uint64_t i = 0; i < 6; ++i) {
      RuntimeEventEnvelope e;
      e.schema_version = "tarnquiver-conversation-runtime-event-v1";
      e.run_id = "r";
      e.session_id = "s";
      e.runtime_id = "rt";
      e.sequence = i;
      e.event_id = fmt::format("r:{}", i);
      e.emitted_at = "2026-01-01T00:00:00Z";
      e.event.kind = RuntimeEvent::Delta{};
      sink(e);
      ++sent;
    }
    co_return std::unexpected(conversation_sidecar::RunFailure{"it broke", true, {}, {}});
  };
  chat::LineWriter out{.line = [&](std::string line) {
                         if (lines.size() == 2) return chat::LineTaken::reader_behind;
                         lines.push_back(std::move(line));
                         return chat::LineTaken::taken;
                       },
                       .last = [&](std::string line) { last.push_back(std::move(line)); },
                       .behind_bytes = 16777216};
  boost::asio::io_context io;
  auto relayed = boost::asio::co_spawn(io, chat::relay_agent_run(run, out, "r", "s"), boost::asio::use_future);
  io.run();
  // The outcome is the run's own failure, not the reader falling behind; that concerns only the
  // stream.
  EXPECT_EQ(relayed.get().error().message, "it broke");
  EXPECT_EQ(sent, 6u);
  EXPECT_EQ(lines.size(), 2u);
  ASSERT_EQ(last.size(), 1u);
  auto line = json::parse(last[0]).value();
  // The closing line takes the sequence of the event that was turned down, 2, so the reader sees
  // no gap after 0 and 1 and knows where the missing part begins.
  EXPECT_EQ(line["sequence"], 2);
  EXPECT_EQ(line["event"], "error");
  EXPECT_EQ(line["data"]["code"], "desktop_stream_reader_behind");
  EXPECT_EQ(line["data"]["message"],
            "this stream's reader fell 16777216 bytes behind, so the stream ends here, before the event of sequence 2; "
            "the run goes on, and once it has ended all its events can be read from GET /v1/runs/r/events");
}

TEST_F(RuntimeRoutes, ChatCompletionAnswersOneSortedResultOrTheTurnsFailure) {
  scenario("ok");
  auto answer = server.post("/api/chat/completion", {{"slot_id", 1}, {"prompt", "Say hi"}, {"max_tokens", 100000}});
  auto doc = server.json_of(answer);
  EXPECT_EQ(doc["content"], "Hello");
  // rfind with position 0 can match only at the very start, so this asks whether the body begins
  // with that key. Together with the next check it pins the alphabetical order of the keys, which
  // a parsed document would not show.
  EXPECT_EQ(answer.body.rfind(R"({"capture_run_id":)", 0), 0u) << answer.body;
  EXPECT_LT(answer.body.find("\"status\""), answer.body.find("\"tool_calls\""));
  auto sent = runtime_posts().back();
  // max_tokens is brought into range instead of being refused: 100000 becomes 8192 here, and 0
  // becomes 1 in the next request.
  EXPECT_EQ(sent["max_output_tokens"], 8192);
  // With no session_id in the request the server makes one of its own, "agent-" and 13 digits; a
  // given one is passed on unchanged, as "mine" shows.
  EXPECT_TRUE(std::regex_match(sent["session_id"].get<std::string>(), std::regex("agent-[0-9]{13}")));

  server.post("/api/chat/completion", {{"slot_id", 1}, {"prompt", "x"}, {"max_tokens", 0}, {"session_id", "mine"}});
  sent = runtime_posts().back();
  EXPECT_EQ(sent["max_output_tokens"], 1);
  EXPECT_EQ(sent["session_id"], "mine");

  struct Case {
    json::Value body;
    int status;
    std::string message;
  };
  // The blank capture id is three bytes long and still refused, so blanks do not count towards the
  // 1 to 200; 201 characters miss the upper end by one.
  const std::vector<Case> cases = {
      {{{"slot_id", 1}, {"prompt", "x"}, {"capture_run_id", "   "}}, 400, "capture_run_id must contain 1 to 200 bytes"},
      {{{"slot_id", 1}, {"prompt", "x"}, {"capture_run_id", std::string(201, 'c')}},
       400,
       "capture_run_id must contain 1 to 200 bytes"},
      {{{"slot_id", 3}, {"prompt", "x"}}, 400, "slot 3 is not warm; warm it first"},
  };
  for (const auto& c : cases) {
    auto refused = server.post("/api/chat/completion", c.body);
    EXPECT_EQ(refused.status, c.status) << json::write(c.body);
    EXPECT_EQ(refused.body, c.message);
  }
  // Either required field missing gives 422, the same split from the 400s as on the turn route.
  for (const json::Value& partial : {json::Value{{"prompt", "x"}}, json::Value{{"slot_id", 1}}}) {
    EXPECT_EQ(server.post("/api/chat/completion", partial).status, 422) << json::write(partial);
  }
  scenario("error");
  auto failed = server.post("/api/chat/completion", {{"slot_id", 1}, {"prompt", "x"}});
  // A completion has sent nothing before the turn is over, so unlike the streamed route it can
  // still report the failure in its status.
  EXPECT_EQ(failed.status, 400);
  EXPECT_TRUE(failed.body.starts_with("conversation runtime stopped after the headless turn began: ")) << failed.body;
}

// A runtime whose chunk extensions or trailer fields pass their limits ends the turn with a reason
// on both roads, while honest framing passes; no size of field can take the application down.
TEST_F(RuntimeRoutes, RuntimeFramingPastItsLimitsEndsTheTurnOnBothRoads) {
  // The completion's message depends on how far the turn got. The trailer comes after both deltas,
  // so its failure gets this wording; an extension breaks the first chunk before any text is out,
  // so it gets the one below.
  const std::string after = "conversation runtime stopped after the headless turn began: ";
  const std::string before = "canonical runtime unavailable before headless output: ";
  struct Case {
    const char* name;
    json::Value config;
    std::string want;  // empty when the turn succeeds
    std::string headless;  // the completion's words around it: after the text began or before
  };
  // The trailer comes after both deltas; the extension rides the first delta's chunk.
  const std::vector<Case> cases = {
      {"a short trailer", {{"scenario", "trailer"}, {"fake_trailer_bytes", 40}}, "", ""},
      {"a short extension", {{"scenario", "extension"}, {"fake_extension_bytes", 16}}, "", ""},
      {"a trailer of 70,000 characters", {{"scenario", "trailer"}, {"fake_trailer_bytes", 70000}},
       "conversation runtime stream failed: transfer failed: trailer fields exceed 65536 bytes", after},
      {"an extension of 100,000 bytes", {{"scenario", "extension"}, {"fake_extension_bytes", 100000}},
       "conversation runtime stream failed: transfer failed: chunk extensions exceed 65536 bytes", before},
      {"an extension of 8 MiB", {{"scenario", "extension"}, {"fake_extension_bytes", 8 << 20}},
       "conversation runtime stream failed: transfer failed: a chunk's extensions or the trailer fields exceed 65536 bytes",
       before},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(http_client::Client().send(
        http_client::Request::post_json(runtime->base_url() + "/__config", c.config).with_method("PUT")));
    // A fresh id for each case, run-framing-1 and onwards, since an id that already left a trace
    // would answer 409.
    const std::string run_id = fmt::format("run-framing-{}", ++n);
    auto streamed = turn("s", {{"slotId", 1}, {"text", "x"}, {"runId", run_id}});
    ASSERT_EQ(streamed.status, 200);
    auto lines = lines_of(streamed.body);
    ASSERT_FALSE(lines.empty());
    auto completion = server.post("/api/chat/completion", {{"slot_id", 1}, {"prompt", "x"}});
    // Honest framing changes nothing: two deltas, a row marked ok, and a completion that joins
    // their texts into "ab". The run counts as ok even though its last event is a delta and not a
    // message.
    if (c.want.empty()) {
      EXPECT_EQ(lines.size(), 2u) << streamed.body;
      EXPECT_EQ(lines.back()["event"], "delta");
      EXPECT_EQ(row_of(run_id)->status, "ok");
      EXPECT_EQ(server.json_of(completion)["content"], "ab");
    } else {
      // The same reason must appear on both roads: alone as the message of the stream's last line,
      // and after the completion's own opening words in the 400 body.
      EXPECT_EQ(lines.back()["event"], "error");
      EXPECT_EQ(lines.back()["data"]["message"], c.want);
      EXPECT_EQ(row_of(run_id)->status, "error");
      EXPECT_EQ(completion.status, 400);
      EXPECT_EQ(completion.body, c.headless + c.want);
    }
  }
}

}  // namespace
}  // namespace tq
