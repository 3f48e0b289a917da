/*
 * Checks what a model is offered as tools, how a run request is written as JSON, and what a
 * model's call to the CLI tool gives back. The first three tests build values in memory, and much
 * of what they compare is JSON text, so key order counts as well as content. The CliBridge tests
 * script a CLI's replies by its argument line, call chat::call_tarnquiver_cli, and look at the
 * returned result or at the calls the CLI recorded. A reply has to be scripted before the call it
 * is for.
 */
#include <gtest/gtest.h>

#include "runtime/cli_bridge_tool.h"
#include "runtime/run_request.h"
#include "runtime/tool_catalogue.h"
#include "runtime_cli.h"

namespace tq {
namespace {

// The checks below pick tools by position: 4 is list_traces, 7 tarnquiver_mcp_tool, 8
// tarnquiver_agent_tools and 12 propose_training_target. A tool inserted in the middle moves those
// numbers too.
TEST(ToolCatalogue, OffersTheThirteenToolsInOrderWithSortedSchemas) {
  const auto tools = chat::sidecar_tool_definitions(chat::tool_schemas());
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"status", "residency", "list_models", "list_snapshot_models",
                                             "list_traces", "search_traces", "open_trace", "tarnquiver_mcp_tool",
                                             "tarnquiver_agent_tools", "training_runs", "training_outcome",
                                             "training_target_backlog", "propose_training_target"}));
  EXPECT_EQ(json::write(tools[0]),
            R"({"description":"Read local Tarnquiver runtime status, warm slots, machine metrics, and service state.",)"
            R"("input_schema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"status"})");
  EXPECT_EQ(json::write(tools[4]["input_schema"]),
            R"({"additionalProperties":false,"properties":{"limit":{"maximum":50,"minimum":1,"type":"integer"}},"type":"object"})");
  // Sorting applies to object keys, not to arrays: required keeps its written order, with
  // target_name before rationale.
  EXPECT_EQ(json::write(tools[12]["input_schema"]["required"]), R"(["artifact_root","target_name","rationale"])");
  EXPECT_EQ(tools[12]["input_schema"]["properties"].begin().key(), "artifact_root");
  EXPECT_EQ(json::write(tools[8]["input_schema"]["properties"]["command"]["enum"]),
            R"(["version","spine","platforms","skills_list","skills_search","skills_inspect","doctor","models_pull_plan"])");
  EXPECT_EQ(json::write(tools[7]["input_schema"]["properties"]["tool_name"]["enum"]),
            R"(["knowledge_dossiers","local_benchmarks","ui_focus"])");
  for (const auto& t : chat::tool_schemas()) {
    EXPECT_EQ(t["type"], "function");
    EXPECT_EQ(t["function"]["parameters"]["additionalProperties"], false);
  }
}

TEST(ToolCatalogue, ConversionSkipsEntriesWithoutANameAndFillsMissingParts) {
  // Two of the five entries survive. The first has no function, the second no name, and the last
  // is no object. For a, the description 3 is not a string and is left out, and the missing
  // parameters become a bare object schema; for b, the parameters are copied as they are.
  std::vector<json::Value> entries = {
      {{"type", "function"}},
      {{"function", {{"description", "no name"}}}},
      {{"function", {{"name", "a"}, {"description", 3}}}},
      {{"function", {{"name", "b"}, {"description", "B"}, {"parameters", "odd"}}}},
      json::Value("not an object"),
  };
  const auto defs = chat::sidecar_tool_definitions(entries);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(json::write(defs[0]), R"({"input_schema":{"type":"object"},"name":"a"})");
  EXPECT_EQ(json::write(defs[1]), R"({"description":"B","input_schema":"odd","name":"b"})");
}

TEST(RunRequest, WritesSortedKeysAndLeavesOutWhatTheRouteDoesNotUse) {
  RunRequest local;
  local.run_id = "desktop-1";
  local.session_id = "s";
  local.base_url = "http://127.0.0.1:8089/v1";
  local.model = "m";
  local.tools = chat::sidecar_tool_definitions(chat::tool_schemas());
  const json::Value plain = json::to_value(local);
  std::vector<std::string> keys;
  for (auto it = plain.begin(); it != plain.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"allow_remote", "base_url", "emit_input", "initial_sequence",
                                            "max_output_tokens", "max_tool_rounds", "messages", "model",
                                            "provider_kind", "role", "run_id", "runtime_backend", "session_id",
                                            "tools"}));
  EXPECT_EQ(plain["max_output_tokens"], 8192);
  EXPECT_EQ(plain["role"], "primary");
  RunRequest anthropic = local;
  anthropic.provider_kind = "anthropic";
  anthropic.provider_api_key = "key";
  anthropic.context_window_tokens = 32768;
  anthropic.supervision = json::Value{{"boundary_chars", 240}};
  anthropic.tool_executor_url = "http://127.0.0.1:17790/api/conversation-runtime/tool?slot_id=2";
  const json::Value full = json::to_value(anthropic);
  // Five fields were set but only four keys are new, 14 becoming 18, since provider_kind is also
  // written for the local run. An underscore sorts before s, so tool_executor_url does not
  // displace tools from the end.
  EXPECT_EQ(full.size(), keys.size() + 4);
  EXPECT_EQ(full.begin().key(), "allow_remote");
  EXPECT_EQ(std::prev(full.end()).key(), "tools");
}

class CliBridge : public ::testing::Test {
 protected:
  Result<json::Value> call(json::Value args) { return chat::call_tarnquiver_cli(args); }
  // Folds both outcomes into one string, so a table can expect a refusal or a result in the same
  // column.
  std::string error(json::Value args) {
    auto got = call(std::move(args));
    return got ? "ok: " + json::write(*got) : got.error();
  }
  testing::ScriptedCli cli;
};

TEST_F(CliBridge, RefusesBadCallsBeforeAnyChildStarts) {
  struct Case {
    json::Value args;
    std::string want;
  };
  // The command must match exactly, with no trimming or case folding. A required argument that is
  // null, blank or not a string counts as missing. A value with a leading dash is refused, since a
  // command line could take it as an option.
  const std::vector<Case> cases = {
      {json::Value::object(), "tarnquiver_agent_tools requires command"},
      {{{"command", 3}}, "tarnquiver_agent_tools requires command"},
      {json::Value::array(), "tarnquiver_agent_tools requires command"},
      {{{"command", "Doctor"}}, "unsupported tarnquiver_agent_tools command: Doctor"},
      {{{"command", " doctor"}}, "unsupported tarnquiver_agent_tools command:  doctor"},
      {{{"command", "skills_search"}}, "tarnquiver_agent_tools requires query"},
      {{{"command", "skills_search"}, {"query", nullptr}}, "tarnquiver_agent_tools requires query"},
      {{{"command", "skills_search"}, {"query", 3}}, "tarnquiver_agent_tools requires query"},
      {{{"command", "skills_search"}, {"query", "   "}}, "tarnquiver_agent_tools requires query"},
      {{{"command", "skills_inspect"}}, "tarnquiver_agent_tools requires name"},
      {{{"command", "models_pull_plan"}, {"query", "x"}}, "tarnquiver_agent_tools requires model_id"},
      {{{"command", "models_pull_plan"}, {"model_id", "--force"}},
       R"(tarnquiver_agent_tools refuses model_id: refusing argument that begins with "-": --force)"},
      {{{"command", "skills_search"}, {"query", "a\nb"}},
       "tarnquiver_agent_tools refuses query: refusing argument with control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::write(c.args));
    EXPECT_EQ(error(c.args), c.want);
  }
  // The error texts alone would not show when a refusal came; the empty call record does.
  EXPECT_TRUE(cli.calls().empty());
}

TEST_F(CliBridge, RunsTheFixedArgumentsOfEachCommand) {
  struct Case {
    json::Value args;
    std::vector<std::string> argv;
  };
  // Arguments a command does not use are dropped, such as query for skills_list. The query with
  // blanks stays one argument, neither split nor trimmed.
  const std::vector<Case> cases = {
      {{{"command", "version"}}, {"--version"}},
      {{{"command", "spine"}}, {"spine"}},
      {{{"command", "platforms"}}, {"--json", "platforms"}},
      {{{"command", "skills_list"}, {"query", "ignored"}}, {"--json", "skills", "--list"}},
      {{{"command", "skills_search"}, {"query", " two words "}}, {"--json", "skills", "--search", " two words "}},
      {{{"command", "skills_inspect"}, {"name", "tarnquiver"}}, {"--json", "skills", "--inspect", "tarnquiver"}},
      {{{"command", "doctor"}}, {"--json", "doctor"}},
      {{{"command", "models_pull_plan"}, {"model_id", "org/m"}, {"query", "x"}},
       {"--json", "models", "pull", "org/m", "--dry-run"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::write(c.args));
    auto got = call(c.args);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["argv"].get<std::vector<std::string>>(), c.argv);
  }
}

TEST_F(CliBridge, TurnsOutputIntoTheToolResult) {
  const std::string big(70000, 'x');
  struct Case {
    std::string command, args;
    json::Value answer;
    std::string want;
  };
  // Output that parses as JSON becomes the result itself, even a bare 42, and standard error is
  // then dropped. Other output is wrapped together with standard error. The base64 text holds the
  // bytes FF 7B; the first is not valid UTF-8 and becomes U+FFFD.
  const std::vector<Case> cases = {
      {"version", "--version", {{"out", "0.6.41\n"}}, R"(ok: {"stderr":"","stdout":"0.6.41\n"})"},
      {"platforms", "--json platforms", {{"out", " 42 \n"}}, "ok: 42"},
      {"doctor", "--json doctor", {{"out", R"({"healthy":true})"}, {"err", "warn\n"}}, R"(ok: {"healthy":true})"},
      {"spine", "spine", {{"err", "no spine here\n"}, {"exit", 2}}, "tarnquiver CLI failed: no spine here\n"},
      {"skills_list", "--json skills --list", {{"out_base64", "/3s="}}, "ok: {\"stderr\":\"\",\"stdout\":\"\xEF\xBF\xBD{\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    cli.answer(c.args, c.answer);
    EXPECT_EQ(error({{"command", c.command}}), c.want);
  }
  // A long answer is cut, then no longer parses; one of exactly the cap is returned whole.
  cli.answer("--json doctor", {{"out_json_bytes", 70000}});
  // The cap is 65536 bytes: the opening quote and 65535 x are kept, the closing quote is lost, and
  // the marker is added.
  auto cut = call({{"command", "doctor"}}).value();
  EXPECT_EQ(cut["stdout"].get<std::string>(), "\"" + std::string(65535, 'x') + "\n[truncated]");
  cli.answer("--json doctor", {{"out_json_bytes", 65536}});
  // The 65536 bytes include two quotes, which leaves a string of 65534.
  EXPECT_EQ(call({{"command", "doctor"}}).value().get<std::string>().size(), 65534u);

  // Both the named binary and the search path lead nowhere, so a CLI installed on the machine
  // cannot be picked up instead.
  cli.home().env().set("TARNQUIVER_BIN", (cli.home().root() / "missing").string());
  cli.home().env().set("PATH", (cli.home().root() / "empty").string());
  auto missing = call({{"command", "doctor"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("tarnquiver CLI unavailable: ")) << missing.error();
}

TEST_F(CliBridge, AChildThatHangsIsStoppedAtItsDeadline) {
  // The child would sleep for 10 s, so the 300 ms limit has to end the call. A timeout is reported
  // as unavailable, like a CLI that cannot be started; failed is the word for one that ran and
  // exited with an error.
  cli.answer("--json doctor", {{"sleep_ms", 10000}});
  auto got = chat::call_tarnquiver_cli({{"command", "doctor"}}, std::chrono::milliseconds(300));
  EXPECT_EQ(got.error(), "tarnquiver CLI unavailable: timed out after 0.3 s");
}

}  // namespace
}  // namespace tq
