// Strict tool proofs: the request checks, the tool's command lines and answers, and a proof run
// by the real command-line tool against two warm slots served by the stand-in model server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/plugs.h"
#include "evals/tool_proof.h"
#include "models/residency_commands.h"
#include "models/residency_fixture.h"
#include "server/api_server.h"
#include "server/desktop_api_file.h"
#include "support/helper_env.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using json::Value;
using tool_proof::ToolProofCandidate;
using tool_proof::ToolProofRunRequest;

// Each refused request must give exactly one message, and the accepted ones are then compared word
// for word, since the tool reads its arguments by position and name.
TEST(ToolProofRequest, ChecksInOrderAndBuildsSixteenArguments) {
  const auto req = [](std::string suite, std::vector<ToolProofCandidate> c) {
    return ToolProofRunRequest{std::move(suite), std::move(c)};
  };
  const ToolProofCandidate main{"local-main", 1}, fast{"local-fast", 2};
  struct Case {
    ToolProofRunRequest request;
    std::string error;
  };
  // "Core", " core" and "local-fast " show that nothing is trimmed or case-folded before the
  // checks. The last entry breaks three rules at once, with an unknown suite, a single candidate
  // and slot 0, and must get the suite message, which pins the suite check as the first one.
  const std::vector<Case> refused = {
      {req("Core", {main, fast}), "tool-proof suite must be core or hard"},
      {req(" core", {main, fast}), "tool-proof suite must be core or hard"},
      {req("core", {main}), "tool proof requires exactly the main and fast local candidates"},
      {req("hard", {main, fast, fast}), "tool proof requires exactly the main and fast local candidates"},
      {req("core", {main, {"local-main", 2}}), "tool proof candidates must be local-main and local-fast"},
      {req("core", {main, {"local-fast ", 2}}), "tool proof candidates must be local-main and local-fast"},
      {req("core", {{"local-main", 0}, fast}), "tool proof candidates need distinct positive Desktop slots"},
      {req("core", {{"local-main", 3}, {"local-fast", 3}}), "tool proof candidates need distinct positive Desktop slots"},
      {req("bad", {{"local-main", 0}}), "tool-proof suite must be core or hard"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.error);
    auto args = tool_proof::proof_args(c.request);
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(), c.error);
  }
  // The fast candidate is given first and stays first in the arguments: the label rule asks for
  // the pair, not for an order. The hard suite asks for 3 repetitions.
  const auto hard = tool_proof::proof_args(req("hard", {fast, main})).value();
  EXPECT_EQ(hard, std::vector<std::string>({"desktop", "tool-proof", "run", "--suite", "hard", "--repetitions", "3",
                                            "--max-tokens", "160", "--timeout-ms", "30000", "--candidate",
                                            "local-fast:2", "--candidate", "local-main:1", "--json"}));
  // Index 6 is the value after --repetitions, so core runs each check once where hard runs it
  // three times.
  EXPECT_EQ(tool_proof::proof_args(req("core", {main, fast})).value()[6], "1");
}

TEST(ToolProofRequest, ProofIdsAreShortLowerCaseTokens) {
  // The length limit is 120 characters, shown by the pair at 120 and 121. A hyphen is fine inside
  // an id but not at its start, while a digit may lead. Refusing "/" and "." matters because the
  // id becomes the stem of the proof's file name, as the end-to-end test shows.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(120, 'a'), true}, {std::string(121, 'a'), false}, {"", false},      {"tp-2026-01", true},
      {"0abc", true},                {"-abc", false},                {"Abc", false},   {"a b", false},
      {"a_b", false},                {"a.b", false},                 {"a/b", false},   {"\xC3\xA9t\xC3\xA9", false},
  };
  for (const auto& [id, ok] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(tool_proof::valid_proof_id(id), ok);
  }
}

// A scripted command-line tool: logs its arguments, prints SCRIPT_OUT and SCRIPT_ERR, exits SCRIPT_CODE.
class ToolProofCli : public ::testing::Test {
 protected:
  // The script writes one argument per line, so a test can compare them as a list. It opens the
  // log with ">", which truncates it, so the log holds the arguments of the latest run alone. The
  // mode 0755 is needed for the script to be executed directly.
  void SetUp() override {
    testing::write_file(script_,
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$SCRIPT_LOG\"\nprintf '%s' \"$SCRIPT_OUT\"\n"
                        "printf '%s' \"$SCRIPT_ERR\" >&2\nexit \"${SCRIPT_CODE:-0}\"\n",
                        0755);
    home_.env().set("TARNQUIVER_BIN", script_.string()).set("SCRIPT_LOG", log_.string());
  }
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Must stay the first member: the initializers of script_ and log_ call home_.root(), and
  // members are initialized in the order they are declared.
  testing::ToolHome home_;
  fs::path script_ = home_.root() / "tool" / "tarnquiver-script";
  fs::path log_ = home_.root() / "argv.log";
};

TEST_F(ToolProofCli, AnswersTheToolsJsonOrOneLineOfItsFailure) {
  struct Case {
    std::string out, err, code;
    std::optional<std::string> error;  // none: the answer is {"ok":true}
  };
  // Pins the cut at 2000 characters, counted after trimming and not in bytes. The two leading
  // spaces go, then 1990 x, 3 two-byte letters and 7 of the 20 y make 2000 characters, which are
  // 2003 bytes. A cut by bytes would keep just 4 y.
  const std::string long_err = "  " + std::string(1990, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(20, 'y');
  // With a failing exit code the trimmed error output is the message, and an empty one falls back
  // to the exit status. Exit code 0 is not enough for success: the output must also parse as JSON.
  const std::vector<Case> cases = {
      {R"({"ok":true})", "", "0", std::nullopt},
      {"", "", "3", "strict tool proof exited with exit status: 3"},
      {"", "  \n the probe failed \n", "1", "the probe failed"},
      {"", long_err, "1", std::string(1990, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(7, 'y')},
      {"not json", "", "0", "strict tool proof returned invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + c.out);
    testing::ScopedEnv env;
    // All three variables are set for each case, empty ones too, so no case depends on what the
    // one before it left.
    env.set("SCRIPT_OUT", c.out).set("SCRIPT_ERR", c.err).set("SCRIPT_CODE", c.code);
    auto answer = tool_proof::run_cli_json(tool_proof::list_args(), tool_proof::kReadDeadline);
    if (!c.error) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, Value({{"ok", true}}));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(*c.error)) << answer.error();
      // An expected text ending in ": " is a prefix, because the JSON parser's own words follow
      // it. The others must match whole, which is what proves the trimming and the cut.
      if (!c.error->ends_with(": ")) {
        EXPECT_EQ(answer.error(), *c.error);
      }
    }
  }
  EXPECT_EQ(logged(), std::vector<std::string>({"desktop", "tool-proof", "list", "--limit", "20", "--json"}));
}

TEST_F(ToolProofCli, WindowCommandsRefuseBadRequestsWithoutStartingTheTool) {
  testing::ScopedEnv env;
  env.set("SCRIPT_OUT", R"({"proof":"ready"})");
  testing::Harness h(&dispatcher::global());
  const std::vector<std::pair<Value, std::string>> refused = {
      {Value{{"proofId", "Bad-Id"}}, "strict tool proof id is invalid"},
      {Value{{"proofId", ""}}, "strict tool proof id is invalid"},
  };
  for (const auto& [payload, message] : refused) {
    // A refusal arrives as a failed reply whose body is the message encoded as a JSON string,
    // hence json_string around the expected text.
    EXPECT_EQ(h.reply(h.call("desktop_tool_proof_prepare", payload)),
              std::make_pair(false, testing::json_string(message)));
  }
  // Two candidates with distinct slots pass the count check, so the repeated label is what gets
  // refused, in the same words proof_args uses.
  EXPECT_EQ(h.reply(h.call("desktop_tool_proof_run",
                           Value{{"request", {{"suite", "core"}, {"candidates", {{{"label", "local-main"}, {"slotId", 1}},
                                                                               {{"label", "local-main"}, {"slotId", 2}}}}}}})),
            std::make_pair(false, testing::json_string("tool proof candidates must be local-main and local-fast")));
  // This request fails while it is being decoded, before the proof checks see it, so the test
  // looks for the field's name inside the reply.
  auto [missing_ok, missing] = h.reply(h.call("desktop_tool_proof_run", Value{{"request", {{"suite", "core"}}}}));
  EXPECT_FALSE(missing_ok);
  EXPECT_NE(missing.find("missing field `candidates`"), std::string::npos) << missing;
  // The script creates the log whenever it starts, so a missing log proves that none of the calls
  // above ran it. This check has to stay ahead of the first accepted call.
  EXPECT_FALSE(fs::exists(log_));

  // Records may come as arrays, candidates in the order given.
  auto [ok, reply] = h.reply(h.call(
      "desktop_tool_proof_run", Value{{"request", Value::array({"hard", Value::array({Value::array({"local-fast", 4}),
                                                                                 Value::array({"local-main", 3})})})}}));
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply, R"({"proof":"ready"})");
  const auto argv = logged();
  ASSERT_EQ(argv.size(), 16u);
  EXPECT_EQ(argv[12], "local-fast:4");
  EXPECT_EQ(argv[14], "local-main:3");

  auto [prepared, prepared_reply] = h.reply(h.call("desktop_tool_proof_prepare", Value{{"proofId", "tp-1"}}));
  ASSERT_TRUE(prepared) << prepared_reply;
  // The log was overwritten by this run, so the sixteen arguments of the proof run are gone.
  EXPECT_EQ(logged(), std::vector<std::string>({"desktop", "tool-proof", "prepare", "--proof", "tp-1", "--json"}));
}

// Two warm slots on the stand-in model server, the desktop's discovery file in HOME and the real
// command-line tool: a proof is run, listed and prepared from the window.
class ToolProofEndToEnd : public testing::ResidencyFixture {
 protected:
  void TearDown() override {
    // The pointer is null when a test stops before creating the residency. The app is handed the
    // same shared pointer, so dropping the fixture's own would not be sure to stop it; hence the
    // explicit shutdown.
    if (residency_) residency_->shutdown();
  }

  // Creates a slot, assigns the model and warms it through the server's API, then waits on the
  // residency object until the slot is running. Returns 0 when that state is not reached, which
  // cannot be mistaken for a usable slot since proofs demand positive ones.
  std::uint32_t warm(const std::string& model_id) {
    const std::uint32_t slot_id = server_.json_of(server_.post("/api/residency/slots", json::Value::object()))["slot_id"];
    server_.json_of(server_.post("/api/residency/assign", {{"slot_id", slot_id}, {"model_id", model_id}}));
    server_.json_of(server_.post("/api/residency/warm", {{"slot_id", slot_id}}));
    return wait_state(*residency_, slot_id, residency::SlotState::Running) ? slot_id : 0;
  }

  testing::ToolHome home_;
  testing::ApiServer server_;
  std::shared_ptr<residency::Residency> residency_;
};

TEST_F(ToolProofEndToEnd, RunsListsAndPreparesAgainstTwoWarmSlots) {
  home_.env().set("TARNQUIVER_BIN", std::string(TQ_SOURCE_DIR) + "/resources/tarnquiver-cli/bundle/tarnquiver.js");
  // The main model answers with a fixed get_weather call and the fast one is given no such answer,
  // which is why their scores differ below.
  add_model("main-model", 4.0f, R"({"tool_call":{"name":"get_weather","arguments":{"city":"Paris"}}})");
  add_model("fast-model", 2.0f);
  residency_ = std::make_shared<residency::Residency>(64.0f, options());
  residency_->attach(residency::app_host(server_.app()));
  // The app must manage the same object the fixture holds: warm() changes slots through the API
  // but watches residency_ for the result.
  server_.app()->manage<residency::Residency>(residency_);
  const std::uint32_t main_slot = warm("main-model");
  const std::uint32_t fast_slot = warm("fast-model");
  ASSERT_TRUE(main_slot && fast_slot);
  // The tool runs as a separate process and finds the server's port and token through this record,
  // so it must be written before the first proof command.
  ASSERT_TRUE(agent_card::record_api_capability(server_.port(), testing::kApiToken));

  testing::Harness h(&dispatcher::global());
  auto [ok, reply] = h.reply(h.call(
      "desktop_tool_proof_run",
      Value{{"request", {{"suite", "core"},
                         {"candidates", {{{"label", "local-main"}, {"slotId", main_slot}},
                                         {{"label", "local-fast"}, {"slotId", fast_slot}}}}}}}));
  ASSERT_TRUE(ok) << reply;
  const Value proof = json::parse(reply).value();
  ASSERT_EQ(proof["candidates"].size(), 2u);
  EXPECT_EQ(proof["candidates"][0]["model_id"], "main-model");
  EXPECT_EQ(proof["candidates"][0]["passed"], 1);  // the stand-in only ever calls get_weather
  EXPECT_EQ(proof["candidates"][0]["total"], 3);
  EXPECT_EQ(proof["candidates"][1]["passed"], 0);
  EXPECT_EQ(proof["passed"], false);
  const std::string id = proof["proof_id"];
  const fs::path stored = home_.home() / ".tarnquiver/tool-proofs" / (id + ".json");
  struct stat st{};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner may read and write,
  // nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto [listed_ok, listed] = h.reply(h.call("desktop_tool_proof_list", Value::object()));
  ASSERT_TRUE(listed_ok) << listed;
  EXPECT_EQ(json::parse(listed).value()["proofs"][0]["proof_id"], id);

  auto [prepared_ok, prepared] = h.reply(h.call("desktop_tool_proof_prepare", Value{{"proofId", id}}));
  ASSERT_TRUE(prepared_ok) << prepared;
  const Value corrections = json::parse(prepared).value();
  // One correction for each failed check: 3 - 1 = 2 for the main model and 3 - 0 = 3 for the fast
  // one.
  EXPECT_EQ(corrections["count"], 5);
  const std::string lines = testing::read_file(corrections["path"].get<std::string>());
  // Counting newlines checks that each correction has its own line and that the last line is ended
  // too; without that final newline the count would be 4.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5);
}

}  // namespace
}  // namespace tq
