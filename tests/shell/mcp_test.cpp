/*
 * Runs mcp::call_tool against a fake scarvane-mcp and checks the bytes it sends, the replies it
 * accepts and the error text for each kind of failure. The fake takes its orders from FAKE_MCP_*
 * environment variables, so a test sets them before the call that starts it. What the fake leaves
 * behind, a wire log and a pid file under the ToolHome root, shows the side of the exchange that
 * the returned Result can't.
 */
#include "shell/mcp.h"

#include <signal.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "support/helper_env.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::ToolHome;

class McpTest : public ::testing::Test {
 protected:
  ToolHome tools_{{"scarvane-mcp"}};
};

TEST_F(McpTest, SendsTheHandshakeAndCallThenReapsTheServer) {
  const auto log = tools_.root() / "wire.log";
  const auto pid_file = tools_.root() / "pid";
  tools_.env()
      .set("FAKE_MCP_LOG", log.string())
      .set("FAKE_MCP_PID_FILE", pid_file.string())
      .set("FAKE_MCP_REPLY", R"({"id":2,"jsonrpc":"2.0","result":{"structuredContent":{"sessions":[]}}})");

  auto result = mcp::call_tool("list_sessions", json::Value{{"limit", 5}, {"query", "é"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (json::Value{{"sessions", json::Value::array()}}));

  // The comparison is byte for byte: one JSON object per line, keys in alphabetical order. The
  // notification has no id, so the call's id 2 follows the handshake's id 1.
  EXPECT_EQ(testing::read_file(log),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"capabilities\":{},"
            "\"clientInfo\":{\"name\":\"tarnquiver-desktop\",\"version\":\"0.3.44\"},"
            "\"protocolVersion\":\"2024-11-05\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":"
            "{\"limit\":5,\"query\":\"é\"},\"name\":\"list_sessions\"}}\n");
  // The fake keeps running after its answer: the call must have killed and reaped it (a zombie
  // would still accept signal 0).
  const pid_t pid = std::stoi(testing::read_file(pid_file));
  // Signal 0 delivers nothing and just looks up the pid. Keep the errno check directly after it,
  // since a call in between could overwrite errno.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(McpTest, ReadsOnlyTheReplyWithIdTwo) {
  struct Case {
    std::string reply;  // the line answering the call; the server exits after it
    Result<json::Value> want;
  };
  // The cases fix the precedence. An error member beats a result, even when it is null;
  // structuredContent beats content, again even when null; otherwise the first text is parsed as
  // JSON, or kept as a string if that fails. isError changes nothing, and neither "2" nor 2.0
  // matches the integer id 2.
  const std::vector<Case> cases = {
      {R"({"id":2,"result":{"structuredContent":{"a":1},"content":[{"type":"text","text":"{\"b\":2}"}]}})",
       json::Value{{"a", 1}}},
      {R"({"id":2,"result":{"structuredContent":null}})", json::Value(nullptr)},
      {R"({"id":2,"result":{"content":[{"type":"text","text":"{\"b\":[2]}"}],"isError":true}})",
       json::Value{{"b", json::Value::array({2})}}},
      {R"({"id":2,"result":{"content":[{"type":"text","text":"plain words"}]}})", json::Value("plain words")},
      {R"({"id":2,"result":{"content":[]}})", fail("malformed MCP result content")},
      {R"({"id":2,"result":{"content":[{"type":"image","data":"x"}]}})", fail("malformed MCP result content")},
      {R"({"id":2,"result":{"content":[{"text":7}]}})", fail("malformed MCP result content")},
      {R"({"id":2,"result":"text"})", fail("malformed MCP result content")},
      {R"({"id":2,"error":null})", fail("MCP error: null")},
      {R"({"id":2,"error":{"message":"boom","code":-32000},"result":{"structuredContent":1}})",
       fail(R"(MCP error: {"code":-32000,"message":"boom"})")},
      {R"({"id":2,"jsonrpc":"2.0"})", fail("no result from scarvane-mcp")},
      {R"({"id":"2","result":{"structuredContent":1}})", fail("no result from scarvane-mcp")},
      {R"({"id":2.0,"result":{"structuredContent":1}})", fail("no result from scarvane-mcp")},
      {R"({"id":3,"result":{"structuredContent":1}})", fail("no result from scarvane-mcp")},
  };
  // Without the exit, a reply with the wrong id would leave the call waiting for its 20 s limit
  // and end in the timeout error instead.
  tools_.env().set("FAKE_MCP_EXIT_AFTER_REPLY", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    tools_.env().set("FAKE_MCP_REPLY", c.reply);
    EXPECT_EQ(mcp::call_tool("open", json::Value{{"id", "s1"}}, 20s), c.want);
  }
}

TEST_F(McpTest, ServerFaults) {
  struct Case {
    std::string mode;
    std::vector<std::string> want_any;
  };
  const std::vector<Case> cases = {
      {"silent", {"scarvane-mcp timed out after 300ms and was killed"}},
      // Depending on when it goes, the writes fail or the output just ends.
      {"exit", {"no result from scarvane-mcp", "Broken pipe"}},
      // A line past the line limit ends the reading before the valid reply behind it.
      {"huge", {"no result from scarvane-mcp"}},
  };
  // The reply is valid in all modes, so a failure comes from the mode itself.
  tools_.env().set("FAKE_MCP_REPLY", R"({"id":2,"result":{"structuredContent":1}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    tools_.env().set("FAKE_MCP_MODE", c.mode);
    // The silent case has to sit out its whole limit, so it gets a short one, which the expected
    // text quotes. The others end early and have 20 s in hand for a slow machine.
    auto result = mcp::call_tool("list_sessions", json::Value::object(), c.mode == "silent" ? 300ms : 20s);
    ASSERT_FALSE(result);
    EXPECT_NE(std::find(c.want_any.begin(), c.want_any.end(), result.error()), c.want_any.end())
        << result.error();
  }
}

TEST_F(McpTest, MissingServerFailsToSpawn) {
  std::filesystem::remove(tools_.bin() / "scarvane-mcp");
  auto result = mcp::call_tool("list_sessions", json::Value::object());
  ASSERT_FALSE(result);
  // Just the prefix is compared; the system's reason follows it.
  EXPECT_TRUE(result.error().starts_with("spawn scarvane-mcp failed (Scarvane installed?): ")) << result.error();
}

}  // namespace
}  // namespace tq
