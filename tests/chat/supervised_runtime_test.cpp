// The conversation runtime's own work as the desktop relies on it, through the real runtime of
// resources/tarnquiver-cli started by the real command-line tool, with scripted providers that
// log every request: supervised turns (a small student slot and a larger supervisor slot) down
// to the window's events, the review queue and the correction export; a session that outgrows a
// small model; a session's turns in order; a deleted session; damaged transcripts; a provider
// that drops its stream.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "chat/chat_attachments.h"
#include "chat/routing_telemetry.h"
#include "chat_fixtures.h"
#include "core/crypto.h"
#include "core/http/http_client.h"
#include "evals/supervision_review.h"
#include "server/api_server.h"
#include "shell/dispatcher.h"
#include "support/fake_service.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

// Gives each character a run of 100, so letters("abc") is 300 characters long. Offsets and cut
// points in the expectations below can then be read off as whole pieces.
std::string letters(std::string_view which) {
  std::string out;
  for (char c : which) out += std::string(100, c);
  return out;
}

// The longest conversation, as JSON, that the small stand-in model takes.
constexpr int kSmallPromptChars = 14000;

// A student answer of four 100-character pieces: the first boundary falls in the third.
const std::string kAbcd = R"({"text":[")" + letters("a") + R"(",")" + letters("b") + R"(",")" + letters("c") + R"(",")" +
                          letters("d") + R"("],"usage":{"input":30,"output":100}})";

// Each test gets its own home folder, model folder, database and API server. The conversation
// runtime is a separate process that keeps its state under that home, so tests share neither
// transcripts nor rows, and the process has to be stopped by its recorded pid.
class RuntimeWork : public ::testing::Test {
 protected:
  // The server member is already constructed here, so its port is known. The environment has to be
  // in place before a test's first turn, because that turn is what brings the runtime up.
  void SetUp() override {
    home.env()
        .set("TARNQUIVER_BIN", std::string(TQ_SOURCE_DIR) + "/resources/tarnquiver-cli/bundle/tarnquiver.js")
        .set("TARNQUIVER_SERVER_PORT", std::to_string(server.port()))
        .unset("TARNQUIVER_API_KEY");
    ASSERT_TRUE(server.db()->setting_set("server_token", testing::kApiToken));
    // The app and the fixture hold the same slots object, so a later `slots->set(...)` in a test
    // changes what the running server sees without registering anything again.
    server.app()->manage<chat::LocalSlots>(slots);
    small = testing::model_dir(models.path(), "gemma-4-e2b-it", 32768);
    large = testing::model_dir(models.path(), "gemma-4-e4b-it", 32768);
  }
  // Runs while the home folder still exists, since fixture members are destroyed only after it. If
  // the state file does not parse or carries no pid, nothing is signalled.
  void TearDown() override {
    auto state = json::parse(testing::read_file(runtime_dir() / "runtime.json"));
    if (state && state->contains("pid")) ::kill((*state)["pid"].get<pid_t>(), SIGTERM);
  }

  std::filesystem::path runtime_dir() const { return home.home() / ".tarnquiver/runtime/conversation"; }
  // Transcripts are named by the SHA-256 of the session id, not by the id itself, so a test that
  // wants to inspect, copy or overwrite one has to compute the name the same way.
  std::filesystem::path transcript(const std::string& session) const {
    return runtime_dir() / "sessions" / (crypto::sha256_hex(session) + ".json");
  }

  // Starts a provider that answers from the script's `turns`, one for each request in order of
  // arrival, whichever session or role is asking. The caller owns it and must keep it in scope for
  // as long as turns may reach its port.
  testing::FakeService provider(const std::string& script) {
    auto started = testing::FakeService::start("provider_openai.mjs", {.args = {"--script-json", script}});
    EXPECT_TRUE(started) << started.error();
    return std::move(*started);
  }
  // Returns the request bodies in the order the provider logged them. Keeping only POSTs leaves
  // out reads such as the GET made here, so the size of the result is the number of model calls.
  static std::vector<json::Value> requests_of(const testing::FakeService& p) {
    auto got = http_client::Client().send(http_client::Request::get(p.base_url() + "/__requests"));
    const json::Value all = got.value().json().value();
    std::vector<json::Value> out;
    for (const auto& r : all) {
      if (r["method"] == "POST") out.push_back(r["body"]);
    }
    return out;
  }
  // The envelopes of an HTTP agent turn's stream.
  std::vector<json::Value> turn(const std::string& session, json::Value body) {
    // The post returns only once the whole stream has arrived, so two calls in a row are two
    // finished turns and need no further waiting between them.
    auto answer = server.post("/v1/conversations/" + session + "/turns", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<json::Value> lines;
    std::size_t start = 0;
    // Cuts at each newline: for "a\nb\n" it takes "a" at 0 to 1, then "b" at 2 to 3, and stops.
    // Text after the last newline would be dropped, and a line that is not JSON is kept as null so
    // that it still holds its place.
    for (auto end = answer.body.find('\n'); end != std::string::npos; end = answer.body.find('\n', start)) {
      lines.push_back(json::parse(answer.body.substr(start, end - start)).value_or(nullptr));
      start = end + 1;
    }
    return lines;
  }
  static std::vector<json::Value> events(const std::vector<json::Value>& lines, const std::string& kind) {
    std::vector<json::Value> out;
    for (const auto& l : lines) {
      if (l["event"] == kind) out.push_back(l["data"]);
    }
    return out;
  }
  // A session's rows, newest first; a turn's row is written just after its stream ends.
  std::vector<db::ChatRunRow> rows(const std::string& session, std::size_t at_least) {
    // Polls every 20 ms and gives up after 30 seconds, returning whatever is there. A caller
    // therefore has to check the size before it indexes the result.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto got = server.db()->list_chat_runs_for_session(session, 100).value();
      if (got.size() >= at_least || std::chrono::steady_clock::now() > deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // One window turn through `chat_stream`; the channel's records.
  std::vector<json::Value> window_turn(const std::string& session, const std::string& text, std::uint32_t slot = 1) {
    // The harness plays the window but is given the server's own database and slots, so a window
    // turn and an HTTP turn of one session work on the same data.
    testing::Harness h(&dispatcher::global());
    h.app->manage<Db>(server.db());
    h.app->manage<chat::LocalSlots>(slots);
    auto reply = h.reply(h.call("chat_stream", json::Value{{"messages", json::Value::array({{{"role", "user"}, {"content", text}}})},
                                                {"route", "local"},
                                                {"slotId", slot},
                                                {"sessionId", session},
                                                {"onEvent", {{"__tq_channel", 1}}}}));
    // The command itself answers only null. Text, decisions and errors all travel as channel
    // records, so this holds even for a turn whose provider fails.
    EXPECT_EQ(reply, std::make_pair(true, std::string("null")));
    std::vector<json::Value> records;
    for (const auto& r : h.page->channel_records()) records.push_back(json::parse(r.json).value_or(nullptr));
    return records;
  }

  // Members are destroyed in reverse order, so the server goes before the model and home folders
  // it was pointed at. Keep the folders declared ahead of it.
  testing::ToolHome home;
  testing::TempDir models;
  testing::ApiServer server;
  std::shared_ptr<testing::SettableSlots> slots = std::make_shared<testing::SettableSlots>();
  std::string small;
  std::string large;
};

// Runs four supervised turns against one database, each with fresh providers and a session of its
// own. The review queue, the correction export and the telemetry are then read over all four
// together, so adding or changing a case changes the totals at the end.
TEST_F(RuntimeWork, SupervisedTurnsReachTheWindowTheReviewQueueAndTheCorrectionExport) {
  struct Case {
    std::string name;
    std::string student, big;  // scripts
    bool supervisor_down;
    std::vector<std::string> verdicts;
    bool interrupted;
  };
  // The supervisor is asked once the student's third piece has arrived and again when an answer is
  // complete, which gives "continued" two verdicts. An interrupt ends the student's part after
  // one. A nudge makes the student answer again, and that second answer is judged twice more,
  // which gives three.
  const std::vector<Case> cases = {
      {"continued", R"({"turns":[)" + kAbcd + "]}",
       R"({"turns":[{"text":"CONTINUE: sound"},{"text":"CONTINUE: complete"}]})", false, {"continue", "continue"}, false},
      {"interrupted", R"({"turns":[)" + kAbcd + "]}",
       R"({"turns":[{"text":"INTERRUPT: the capital is Canberra"},{"text":["Canberra ","is the capital."],"usage":{"input":90,"output":5}}]})",
       false, {"interrupt"}, true},
      {"nudged", R"({"turns":[)" + kAbcd + R"(,{"text":[")" + letters("e") + R"(",")" + letters("f") + R"("]}]})",
       R"({"turns":[{"text":"NUDGE: name Canberra"},{"text":"CONTINUE: better"},{"text":"CONTINUE: fine"}]})", false,
       {"nudge", "continue", "continue"}, false},
      {"supervisor down", R"({"turns":[)" + kAbcd + "]}", "", true, {"continue"}, false},
  };
  std::map<std::string, std::string> markers;  // case -> the intervention's marker
  std::map<std::string, std::string> runs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto student = provider(c.student);
    std::optional<testing::FakeService> big;
    if (!c.supervisor_down) big.emplace(provider(c.big));
    // With the supervisor down no service is started and the slot points at port 1, so the slot is
    // listed as running while calls to it fail.
    const auto big_port = big ? static_cast<std::uint16_t>(big->port()) : std::uint16_t{1};
    slots->set({testing::running_slot(1, small, static_cast<std::uint16_t>(student.port())),
                testing::running_slot(2, large, big_port)});
    // The run id is stored only after the turn, so `runs.size()` is still the number of earlier
    // cases here and the sessions are numbered 0 to 3.
    const std::string session = "supervised-" + std::to_string(runs.size());
    auto lines = turn(session, {{"slotId", 1}, {"supervisorSlotId", 2}, {"text", "What is the capital of Australia?"}});
    ASSERT_FALSE(lines.empty());
    runs[c.name] = lines.front()["run_id"].get<std::string>();

    std::vector<std::string> kinds;
    for (const auto& v : events(lines, "supervisor_verdict")) {
      kinds.push_back(v["verdict"].get<std::string>());
      // Only interventions have their marker id noted. Each case makes at most one, so a single
      // entry per case is enough to find it again in the queue and in the export.
      if (v["verdict"] == "interrupt" || v["verdict"] == "nudge") markers[c.name] = v["marker_id"].get<std::string>();
    }
    EXPECT_EQ(kinds, c.verdicts);
    EXPECT_EQ(events(lines, "student_interruption").size(), c.interrupted ? 1u : 0u);
    EXPECT_EQ(events(lines, "teacher_continuation").size(), c.interrupted ? 1u : 0u);
    EXPECT_EQ(lines.back()["event"], "message") << json::write(lines.back());
    if (c.supervisor_down) {
      // An unreachable supervisor does not fail the turn. It is recorded as a "continue" verdict
      // that carries a failure kind, and the student's full 400 characters go out unchanged.
      const auto v = events(lines, "supervisor_verdict").at(0);
      EXPECT_EQ(v["failure_kind"], "unavailable");
      EXPECT_EQ(v["handoff_target"], "local");
      EXPECT_EQ(lines.back()["data"]["text"], letters("abcd"));
    } else {
      // The supervisor's slot was asked to judge, with its own prompt and output limit.
      const auto asked = requests_of(*big);
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.front()["max_tokens"], 48);
      EXPECT_TRUE(asked.front()["messages"][0]["content"].get<std::string>().starts_with("Judge whether the smaller student"));
    }
    // The student's first 300 characters stay, the "d" piece never appears, and the teacher's two
    // pieces are joined on directly after them.
    if (c.interrupted) EXPECT_EQ(lines.back()["data"]["text"], letters("abc") + "Canberra is the capital.");

    auto r = rows(session, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "ok");
    // This also holds for the case whose supervisor could not be reached, which is why the
    // telemetry at the end counts four runs and not three.
    EXPECT_TRUE(r[0].sidekick_spawned);
  }

  // The review queue holds the two interventions, rebuilt from the stored traces.
  auto queue = supervision_review::supervision_review_queue(*server.app());
  ASSERT_TRUE(queue) << queue.error();
  EXPECT_EQ(queue->incomplete, 0u);
  ASSERT_EQ(queue->items.size(), 2u);
  std::map<std::string, const supervision_review::SupervisionReviewItem*> by_stage;
  for (const auto& item : queue->items) by_stage[item.stage] = &item;
  // Checked before the lookups below, because `operator[]` on a missing stage would insert a null
  // pointer that is then dereferenced. The pointers refer into `queue->items`, so the queue must
  // stay unchanged while they are in use.
  ASSERT_TRUE(by_stage.count("take_over") && by_stage.count("nudge"));
  const auto& taken = *by_stage["take_over"];
  EXPECT_EQ(taken.marker_id, markers["interrupted"]);
  EXPECT_FALSE(taken.legacy_marker);
  EXPECT_EQ(taken.run_id, runs["interrupted"]);
  EXPECT_EQ(taken.user_request, "What is the capital of Australia?");
  EXPECT_EQ(taken.small_model, small);
  EXPECT_EQ(taken.small_output, letters("abc"));
  // Counted in characters of the student's answer: three whole pieces of 100 had arrived when it
  // was stopped, the same 300 that `small_output` holds.
  EXPECT_EQ(taken.intervention_at, 300u);
  EXPECT_EQ(taken.after_model, large);
  EXPECT_EQ(taken.after_output, "Canberra is the capital.");
  // The reason is the supervisor's reply without its leading "INTERRUPT: ", while `supervisor_raw`
  // keeps the reply whole.
  EXPECT_EQ(taken.reason, "the capital is Canberra");
  EXPECT_EQ(taken.supervisor_raw, "INTERRUPT: the capital is Canberra");
  const auto& nudged = *by_stage["nudge"];
  EXPECT_EQ(nudged.marker_id, markers["nudged"]);
  EXPECT_EQ(nudged.small_output, letters("abc"));
  // The "e" and "f" pieces are the second turn of the student's script: after a nudge the student
  // itself writes the new answer, whereas after an interrupt the supervisor's model does.
  EXPECT_EQ(nudged.after_output, letters("ef"));

  // The correction export carries them as pairs, with the run's usage attributed to its roles.
  auto exported = server.get("/v1/supervision/corrections");
  ASSERT_EQ(exported.status, 200) << exported.body;
  const json::Value packet = server.json_of(exported);
  ASSERT_EQ(packet["correction_pairs"].size(), 2u);
  std::map<std::string, json::Value> pairs;
  for (const auto& p : packet["correction_pairs"]) pairs[p["marker_id"].get<std::string>()] = p;
  const json::Value& pair = pairs[markers["interrupted"]];
  EXPECT_EQ(pair["supervisor"]["action"], "interrupt");
  EXPECT_EQ(pair["continuation"]["output"], "Canberra is the capital.");
  // The supervisor and teacher roles are both served by the larger slot, first to judge and then
  // to finish the answer. Finding all three roles shows that usage is split by role and not by
  // slot or model.
  for (const char* role : {"student", "supervisor", "teacher"}) {
    EXPECT_GT(pair["run_usage"][role]["event_count"].get<std::uint64_t>(), 0u) << role;
  }
  EXPECT_EQ(pairs[markers["nudged"]]["supervisor"]["action"], "nudge");
  const json::Value& metrics = packet["metrics"];
  EXPECT_EQ(metrics["supervised_run_count"], 4);
  // Two verdicts for "continued", one for "interrupted", three for "nudged" and one for
  // "supervisor down" make 7, so the verdict recorded for an unreachable supervisor counts too.
  EXPECT_EQ(metrics["verdict_count"], 7);
  EXPECT_EQ(metrics["interrupt_count"], 1);
  EXPECT_EQ(metrics["nudge_count"], 1);

  // The routing telemetry counts the supervised local runs.
  auto metrics_rows = commands::chat_route_metrics(*server.db(), 50);
  ASSERT_TRUE(metrics_rows) << metrics_rows.error();
  std::uint64_t sidekick = 0;
  // Runs may fall into several groups, so the count is summed over all of them and does not depend
  // on how they are grouped.
  for (const auto& g : metrics_rows->groups) sidekick += g.sidekick_rows;
  EXPECT_EQ(sidekick, 4u);
}

// Nobody names a supervisor here. The window asks for slot 1, which holds the larger model, and
// with the setting on the smaller model in slot 2 answers first while the chosen one judges.
TEST_F(RuntimeWork, AnAutomaticallySupervisedWindowTurnShowsTheSupervisorsDecisions) {
  auto student = provider(R"({"turns":[)" + kAbcd + "]}");
  auto big = provider(R"({"turns":[{"text":"INTERRUPT: the capital is Canberra"},{"text":"Canberra is the capital."}]})");
  slots->set({testing::running_slot(1, large, static_cast<std::uint16_t>(big.port())),
              testing::running_slot(2, small, static_cast<std::uint16_t>(student.port()))});
  // The setting has to be stored before the turn, since the request itself carries nothing that
  // asks for supervision.
  ASSERT_TRUE(server.db()->setting_set("conversation.supervision", "on"));

  auto records = window_turn("window-supervised", "What is the capital of Australia?");
  std::vector<std::string> stages;
  std::string text;
  for (const auto& r : records) {
    if (r["type"] == "SidekickEvent") stages.push_back(r["stage"].get<std::string>());
    if (r["type"] == "Chunk") text += r["text"].get<std::string>();
    EXPECT_NE(r["type"], "Error") << json::write(r);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"interrupt", "student_interrupted", "teacher_continuation"}));
  EXPECT_EQ(text, letters("abc") + "Canberra is the capital.");
  // One request means the interrupted student was not asked again; the rest of the text came from
  // the larger model.
  EXPECT_EQ(requests_of(student).size(), 1u);
  // The decisions are kept for the session, as the window lists them.
  auto kept = server.db()->list_sidekick_events(20);
  ASSERT_TRUE(kept) << kept.error();
  std::size_t here = 0;
  // Each comparison adds 0 or 1. The expected three are the same three stages that the window was
  // shown above.
  for (const auto& e : *kept) here += e.session_id == "window-supervised" && e.mode == "supervision";
  EXPECT_EQ(here, 3u);
}

// Eight exchanges of about 2,000 characters come to some 16,000, more than the 14,000 the provider
// accepts, so the last turns can succeed only if older ones are left out.
TEST_F(RuntimeWork, ALongSessionOnASmallModelKeepsAnsweringAndSaysItWasCompacted) {
  // Each exchange is about 2,000 characters; the model takes 4,096 tokens, the tools included.
  std::string script = R"({"max_prompt_chars":)" + std::to_string(kSmallPromptChars) + R"(,"turns":[)";
  for (int n = 1; n <= 8; ++n) script += fmt::format(R"({}{{"text":"answer {} {}"}})", n > 1 ? "," : "", n, std::string(1000, '.'));
  script += "]}";
  auto model = provider(script);
  slots->set({testing::running_slot(1, testing::model_dir(models.path(), "small-window-model", 4096),
                                    static_cast<std::uint16_t>(model.port()))});
  for (int n = 1; n <= 8; ++n) {
    auto lines = turn("long-session", {{"slotId", 1}, {"maxTokens", 256}, {"text", fmt::format("question {} {}", n, std::string(1000, '?'))}});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["event"], "message") << n << ": " << json::write(lines.back());
    // The number ties each answer to its own turn. A refused or additional model call would put
    // the script out of step with the questions and show up here.
    EXPECT_TRUE(lines.back()["data"]["text"].get<std::string>().starts_with(fmt::format("answer {} ", n)));
  }
  const auto session_rows = rows("long-session", 8);
  ASSERT_EQ(session_rows.size(), 8u);
  // Rows come newest first, so the back is turn 1, which fits whole, and the front is turn 8,
  // which cannot.
  const auto* first = &session_rows.back();
  const auto* last = &session_rows.front();
  EXPECT_FALSE(first->compacted);
  EXPECT_TRUE(last->compacted);
  EXPECT_EQ(last->compaction_reason, "runtime_compaction_boundary");
  EXPECT_GT(last->context_tokens_before.value_or(0), 0u);
  EXPECT_EQ(last->status, "ok");
  // The model never had to refuse: the runtime fitted the session before sending it.
  const auto sent = requests_of(model);
  // Eight turns made exactly eight calls, so shortening the session cost neither a retry nor a
  // separate request to the model for a summary.
  EXPECT_EQ(sent.size(), 8u);
  const std::string newest = json::write(sent.back()["messages"]);
  EXPECT_NE(newest.find("question 8 "), std::string::npos);
  EXPECT_EQ(newest.find("question 1 "), std::string::npos);
}

// The other session's turn is placed between the first and second turns of "remembers", so history
// that leaked across sessions or was kept by arrival would show in the later requests.
TEST_F(RuntimeWork, EachTurnOfASessionCarriesItsEarlierTurnsInOrderAndNoOtherSessions) {
  auto model = provider(R"({"turns":[{"text":"First answer."},{"text":"Other answer."},{"text":"Second answer."},)"
                        R"({"text":"Third answer."}]})");
  slots->set({testing::running_slot(1, small, static_cast<std::uint16_t>(model.port()))});
  turn("remembers", {{"slotId", 1}, {"text", "First question."}});
  turn("elsewhere", {{"slotId", 1}, {"text", "Other question."}});
  turn("remembers", {{"slotId", 1}, {"text", "Second question."}});
  turn("remembers", {{"slotId", 1}, {"text", "Third question."}});
  // Each request as "role: text" lines, the system prompt left out.
  std::vector<std::vector<std::string>> sent;
  for (const auto& request : requests_of(model)) {
    std::vector<std::string> said;
    for (const auto& m : request["messages"]) {
      if (m["role"] == "system") continue;
      // Content that is not a plain string is written out as JSON, so an unexpected shape shows up
      // as a readable mismatch and not as an exception.
      said.push_back(m["role"].get<std::string>() + ": " +
                     (m["content"].is_string() ? m["content"].get<std::string>() : json::write(m["content"])));
    }
    sent.push_back(std::move(said));
  }
  using Said = std::vector<std::string>;
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], (Said{"user: First question."}));
  EXPECT_EQ(sent[1], (Said{"user: Other question."}));
  EXPECT_EQ(sent[2], (Said{"user: First question.", "assistant: First answer.", "user: Second question."}));
  EXPECT_EQ(sent[3], (Said{"user: First question.", "assistant: First answer.", "user: Second question.",
                           "assistant: Second answer.", "user: Third question."}));
}

// The turns go over HTTP and the deletion through the window's command, so this also shows that
// the command reaches the runtime's stored session.
TEST_F(RuntimeWork, ADeletedSessionIsForgottenByTheRuntime) {
  auto model = provider(R"({"turns":[{"text":"Hello, Ada."},{"text":"I do not know your name."}]})");
  slots->set({testing::running_slot(1, small, static_cast<std::uint16_t>(model.port()))});
  turn("forget-me", {{"slotId", 1}, {"text", "My name is Ada."}});
  ASSERT_TRUE(std::filesystem::exists(transcript("forget-me")));
  // Puts a copy beside the transcript under the name pattern used for damaged files,
  // `<hash>.damaged-1.json`. The count of zero after the deletion then covers these copies as well
  // as the transcript.
  std::filesystem::copy_file(transcript("forget-me"), transcript("forget-me").replace_extension("damaged-1.json"));

  testing::Harness h(&dispatcher::global());
  h.app->manage<Db>(server.db());
  EXPECT_EQ(h.reply(h.call("chat_attachments_delete_session", json::Value{{"sessionId", "forget-me"}})),
            std::make_pair(true, std::string("null")));
  EXPECT_EQ(testing::files_under(runtime_dir() / "sessions"), 0u);

  turn("forget-me", {{"slotId", 1}, {"text", "What is my name?"}});
  // The name stood in both the first question and the first answer, so any kept part of that
  // exchange would bring it into this last request.
  const std::string sent = json::write(requests_of(model).back()["messages"]);
  EXPECT_EQ(sent.find("Ada"), std::string::npos) << sent;
}

// Deletes the session in the middle of a turn, when the turn could still write its transcript at
// its end and bring the session back. Both roads into the runtime are tried, each with its own
// session and provider.
TEST_F(RuntimeWork, ASessionDeletedWhileItsFirstTurnRunsStaysDeleted) {
  for (const bool window : {true, false}) {
    SCOPED_TRACE(window ? "window turn" : "HTTP turn");
    const std::string session = window ? "doomed-window" : "doomed-http";
    // The pauses between the four pieces keep the answer open long enough for the deletion to land
    // while it is still streaming.
    auto model = provider(R"({"turns":[{"text":["My ","name ","is ","Ada."],"piece_delay_ms":300},)"
                          R"({"text":"I do not know your name."}]})");
    slots->set({testing::running_slot(1, small, static_cast<std::uint16_t>(model.port()))});
    // Both helpers block until their turn is over, so the turn needs a thread of its own for the
    // deletion to overlap it.
    std::thread running([&] {
      if (window) {
        window_turn(session, "Remember Ada.");
      } else {
        turn(session, {{"slotId", 1}, {"text", "Remember Ada."}});
      }
    });
    // A logged request proves that the turn has reached the model. Deleting earlier could come
    // before the session exists and would test nothing; the 60 seconds leave room for the runtime
    // to start.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         requests_of(model).empty() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    testing::Harness h(&dispatcher::global());
    h.app->manage<Db>(server.db());
    EXPECT_EQ(h.reply(h.call("chat_attachments_delete_session", json::Value{{"sessionId", session}})),
              std::make_pair(true, std::string("null")));
    // The folder is looked at only after the turn has ended, because a transcript written late, at
    // the end of the turn, is just what must not appear.
    running.join();
    std::size_t left = 0;
    for (const auto& e : std::filesystem::directory_iterator(runtime_dir() / "sessions")) {
      // Counts by the hash prefix, which covers the transcript and any copy set aside. An empty
      // folder cannot be expected in the second round, since the first round's closing turn may
      // have left its own session there.
      left += e.path().filename().string().starts_with(crypto::sha256_hex(session));
    }
    EXPECT_EQ(left, 0u);

    turn(session, {{"slotId", 1}, {"text", "What is my name?"}});
    const std::string sent = json::write(requests_of(model).back()["messages"]);
    EXPECT_EQ(sent.find("Ada"), std::string::npos) << sent;
  }
}

TEST_F(RuntimeWork, ADamagedTranscriptIsKeptAsideAndTheSessionStartsAfresh) {
  // The first text is not JSON at all. The second parses and names the right session but holds a
  // null message, so a check of the syntax alone would let it through.
  for (const std::string damaged : {std::string("{garbage"), std::string(R"({"session_id":"damaged","messages":[null]})")}) {
    SCOPED_TRACE(damaged);
    auto model = provider(R"({"turns":[{"text":"fresh"}]})");
    slots->set({testing::running_slot(1, small, static_cast<std::uint16_t>(model.port()))});
    turn("damaged", {{"slotId", 1}, {"text", "hello"}});  // the runtime is up and the folder made
    // The file is replaced between two turns of a runtime that is already up, so the next turn
    // must read it from disk and not rely on what it remembers.
    testing::write_file(transcript("damaged"), damaged);

    auto lines = turn("damaged", {{"slotId", 1}, {"text", "again"}});
    EXPECT_EQ(lines.back()["data"]["text"], "fresh");
    const auto sent = requests_of(model).back()["messages"];
    EXPECT_EQ(sent.back()["content"], "again");
    // Had the first exchange survived, an assistant message would stand directly before the new
    // question.
    EXPECT_EQ(sent[sent.size() - 2]["role"], "system");  // nothing of the damaged file
    const std::string log = testing::read_file(runtime_dir() / "runtime.log");
    EXPECT_NE(log.find("is damaged; kept it as"), std::string::npos) << log;
    std::size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(runtime_dir() / "sessions")) {
      if (e.path().filename().string().find(".damaged-") != std::string::npos) {
        ++aside;
        EXPECT_EQ(testing::read_file(e.path()), damaged);
        // Removed so that the second round, which uses the same session and folder, counts only
        // its own copy.
        std::filesystem::remove(e.path());
      }
    }
    EXPECT_EQ(aside, 1u);
  }
}

// The provider sends "par" and then cuts the connection. The turn must end in an error that names
// the provider's stream, not in one that blames the runtime, and its run must be recorded as
// failed.
TEST_F(RuntimeWork, AProviderThatDropsItsStreamIsReportedAsTheProvidersFailure) {
  auto model = provider(R"({"turns":[{"text":"par","drop":true}]})");
  slots->set({testing::running_slot(1, small, static_cast<std::uint16_t>(model.port()))});
  auto records = window_turn("dropped", "hello");
  std::string error;
  for (const auto& r : records) {
    if (r["type"] == "Error") error = r["message"].get<std::string>();
  }
  // `error` stays empty when no Error record arrives, so this check fails too if the broken stream
  // is passed off as a finished answer.
  EXPECT_NE(error.find(": provider stream broke off: "), std::string::npos) << error;
  EXPECT_EQ(error.find("runtime_internal_error"), std::string::npos) << error;
  const auto rows = server.db()->list_chat_runs(5).value();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().status, "error");
}

TEST_F(RuntimeWork, TheMcpChatCompletionAnswersWithItsKeysSorted) {
  auto model = provider(R"({"turns":[{"text":"hi there"}]})");
  slots->set({testing::running_slot(1, small, static_cast<std::uint16_t>(model.port()))});
  auto answer = server.post("/mcp", json::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",
      "params":{"name":"chat_completion","arguments":{"slot_id":1,"prompt":"hi"}}})").value());
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Parsed in a form that keeps the keys in the order they were sent; one that sorts them itself
  // would make the check below pass whatever the server wrote.
  const auto reply = json::Ordered::parse(answer.body);
  // The tool's result is itself JSON, carried as a string in the first content item, so it has to
  // be parsed a second time.
  const auto result = json::Ordered::parse(reply["result"]["content"][0]["text"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  // An empty list counts as sorted, so without this an answer with no keys would pass the order
  // check.
  ASSERT_FALSE(keys.empty()) << answer.body;
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << answer.body;
  EXPECT_EQ(result["content"], "hi there");
}

}  // namespace
}  // namespace tq
