/*
 * Tests how the desktop reaches the conversation runtime through the CLI and decides whether it
 * can be used. ensure_ready asks for the status and, if that is not ready, runs start once and
 * judges the status start prints; run_cli_status runs a single subcommand, and health only
 * reports. The fixture joins a scripted CLI to an app with a store, and readiness depends on the
 * token file named in a status holding the app's server token. Tests script the replies first,
 * then call, then read back the recorded calls and child environments.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/cli_bridge_tool.h"
#include "runtime/conversation_sidecar.h"
#include "runtime_cli.h"
#include "shell/dispatcher.h"
#include "support/shell_test_support.h"

namespace tq {
namespace {

namespace cs = conversation_sidecar;
using testing::kServerToken;
using testing::ready_status;

class Readiness : public ::testing::Test {
 protected:
  void SetUp() override { cli.sign_server(app); }

  // Writes the token file of a runtime that is connected to this desktop and returns its path for
  // ready_status. Repeated calls reuse one file name, so statuses built from it share one file.
  // The final newline does not spoil the match.
  std::string adopted() { return cli.file("tool-token", kServerToken + "\n"); }

  testing::ScriptedCli cli;
  testing::AppWithStore app;
};

TEST_F(Readiness, AReadyStatusIsUsedAsItIsWhateverTheExitCode) {
  // Exit code 3 would mean failure if it were looked at first; a complete, ready status on
  // standard output outranks it.
  cli.status("status", ready_status(adopted()), {{"exit", 3}});
  auto ready = cs::ensure_ready(app.app);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->base_url, "http://127.0.0.1:9");
  EXPECT_EQ(cli.subcommands(), std::vector<std::string>{"status"});
  // The child learns the desktop's tool credential and address, and that remote providers may run.
  const auto env = cli.calls()[0]["env"];
  EXPECT_EQ(env["TARNQUIVER_RUNTIME_ALLOW_REMOTE"], "1");
  EXPECT_EQ(env["TARNQUIVER_RUNTIME_TOOL_TOKEN"], kServerToken);
  EXPECT_EQ(env["TARNQUIVER_RUNTIME_TOOL_BASE_URL"], "http://127.0.0.1:17931");
  EXPECT_TRUE(env["TARNQUIVER_RUNTIME_API_KEY"].is_null());
}

TEST_F(Readiness, AWholeStatusIsTakenWhenTheToolEndsItsOutputNotWhenItExits) {
  cli.status("status", ready_status(adopted()), {{"linger_ms", 60000}});
  const auto started = std::chrono::steady_clock::now();
  auto ready = cs::ensure_ready(app.app);
  ASSERT_TRUE(ready) << ready.error();
  // The child lingers for 60 s after its output, so finishing within 20 s shows that its exit was
  // not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(cli.subcommands(), std::vector<std::string>{"status"});

  // Output that is no status is not an answer: the tool's end and its standard error are.
  cli.answer("runtime status --json", {{"out", "{\"installed\": tr"}, {"err", "probe crashed\n"}, {"linger_ms", 300}});
  EXPECT_EQ(cs::run_cli_status("status", app.app).error(), "Tarnquiver CLI runtime status failed: probe crashed");
}

TEST_F(Readiness, StartRunsWhenTheStatusIsNotReadyAndIsJudgedInOrder) {
  // This token is well formed, with 64 hex digits, but is not this desktop's. In the first case
  // start writes the desktop's token into this same file, so start can name the same path and
  // still pass.
  auto stale = ready_status(cli.file("old-token", std::string(64, 'f')));
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string want;  // empty: ready
  };
  // Only the version differs from a ready status, so the refusal can have no other cause. Versions
  // are compared for equality: 0.3.45 is refused although it is newer, and so is 0.3.44 with a
  // trailing blank.
  auto version = [&](std::string v) {
    auto s = ready_status(adopted());
    s.runtime_version = std::move(v);
    return s;
  };
  const std::vector<Case> cases = {
      {"start adopts the token",
       [&] { cli.status("status", stale), cli.status("start", ready_status(stale.tool_token_path), {{"adopt_tool_token", *stale.tool_token_path}}); },
       ""},
      {"start leaves it down",
       [&] {
         auto down = ready_status(adopted());
         down.healthy = false;
         down.detail = "port in use";
         cli.status("status", down), cli.status("start", down);
       },
       "conversation runtime is not ready: port in use"},
      {"newer version",
       [&] { cli.status("status", version("0.3.45")), cli.status("start", version("0.3.45")); },
       "conversation runtime 0.3.45 / tarnquiver-conversation-runtime-event-v1 is incompatible with desktop "
       "0.3.44 / tarnquiver-conversation-runtime-event-v1; update the Tarnquiver CLI"},
      {"version with a blank", [&] { cli.status("status", version("0.3.44 ")), cli.status("start", version("0.3.44 ")); },
       "conversation runtime 0.3.44  / tarnquiver-conversation-runtime-event-v1 is incompatible with desktop "
       "0.3.44 / tarnquiver-conversation-runtime-event-v1; update the Tarnquiver CLI"},
      {"no tool token path",
       [&] { cli.status("status", ready_status(std::nullopt)), cli.status("start", ready_status(std::nullopt)); },
       "conversation runtime did not adopt the desktop tool credential"},
      {"start prints no status",
       [&] {
         cli.answer("runtime status --json", {{"out", ""}});
         // Only the first line of standard error is quoted, without its leading blanks and
         // carriage return.
         cli.answer("runtime start --json", {{"err", "  first reason\r\nsecond line\n"}, {"exit", 1}});
       },
       "Tarnquiver CLI runtime start failed: first reason"},
      {"start prints nothing at all",
       [&] {
         cli.answer("runtime status --json", {{"out", ""}});
         // Blank standard error offers no reason to quote, so the parse error of the empty output
         // is shown instead.
         cli.answer("runtime start --json", {{"out", ""}, {"err", " \n "}});
       },
       "installed Tarnquiver CLI does not expose the Vesk runtime: EOF while parsing a value at line 1 column 0"},
      {"start prints another record",
       [&] {
         cli.answer("runtime status --json", {{"out", ""}});
         // Valid JSON, but not a status. The text is 18 characters long, so the missing field is
         // reported at the closing brace, column 18.
         cli.answer("runtime start --json", {{"out", R"({"installed":true})"}});
       },
       "installed Tarnquiver CLI does not expose the Vesk runtime: missing field `running` at line 1 column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted replies stay until replaced, so each case sets both subcommands before ensure_ready
    // runs.
    c.script();
    auto got = cs::ensure_ready(app.app);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
  // Every case asked for the status once and then started once; nothing more.
  const auto subs = cli.subcommands();
  // Eight cases make 16 calls, with status at even places and start at odd ones. Asking for the
  // status again after start would break the count.
  ASSERT_EQ(subs.size(), 2 * cases.size());
  for (std::size_t i = 0; i < subs.size(); ++i) EXPECT_EQ(subs[i], i % 2 ? "start" : "status");
}

TEST_F(Readiness, WithoutAServerTokenTheRuntimeCannotAdoptOne) {
  // The token file is still there, but without a server token in the settings it has nothing to
  // match. The child is then given neither the token nor the address.
  ASSERT_TRUE(app.db->conn().conn.exec("DELETE FROM settings WHERE key='server_token'"));
  cli.status("status", ready_status(adopted()));
  cli.status("start", ready_status(adopted()));
  EXPECT_EQ(cs::ensure_ready(app.app).error(), "conversation runtime did not adopt the desktop tool credential");
  const auto env = cli.calls()[1]["env"];
  EXPECT_TRUE(env["TARNQUIVER_RUNTIME_TOOL_TOKEN"].is_null());
  EXPECT_TRUE(env["TARNQUIVER_RUNTIME_TOOL_BASE_URL"].is_null());
}

TEST_F(Readiness, ChildrenHaveDeadlinesAndStartsRunOneAtATime) {
  cli.answer("runtime status --json", {{"sleep_ms", 5000}});
  auto slow = cs::run_cli_status("status", app.app, std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "Tarnquiver CLI runtime status failed: timed out after 0.3 s");

  const std::string marker = (cli.home().root() / "start.marker").string();
  // The 300 ms sleep keeps the first start busy long enough for the second to run into it if
  // nothing held that one back.
  cli.status("start", ready_status(adopted()), {{"sleep_ms", 300}, {"exclusive_marker", marker}});
  // std::launch::async forces separate threads. The default policy may put the work off until
  // get(), and the starts would then run one after the other whether or not they exclude each
  // other.
  auto first = std::async(std::launch::async, [&] { return cs::run_cli_status("start", app.app); });
  auto second = std::async(std::launch::async, [&] { return cs::run_cli_status("start", app.app); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  for (const auto& c : cli.calls()) EXPECT_FALSE(c.contains("overlap"));
}

TEST_F(Readiness, TheSignedInKeyReachesTheToolButNeverItsMessages) {
  const std::string key = "tq-live-key-0123456789";
  cli.home().env().set("TARNQUIVER_API_KEY", key);
  // The key sits in the tool's own error text, which run_cli_status quotes, so it has to be
  // replaced there while the child still receives the real one.
  cli.answer("runtime status --json", {{"err", "cannot reach gateway with " + key + "\n"}});
  auto got = cs::run_cli_status("status", app.app);
  EXPECT_EQ(got.error(), "Tarnquiver CLI runtime status failed: cannot reach gateway with [redacted]");
  EXPECT_EQ(cli.calls()[0]["env"]["TARNQUIVER_RUNTIME_API_KEY"], key);
}

TEST_F(Readiness, RuntimeCommandsStartWithoutTheExtraCertificatesAndAreToldWhereTheyAre) {
  const std::string bundle = cli.file("extra-ca.pem", "");
  // The second variable is preset to tell a path the desktop chose from one merely inherited:
  // /elsewhere.pem must not reach a child.
  cli.home().env().set("NODE_EXTRA_CA_CERTS", bundle).set("TARNQUIVER_EXTRA_CA_CERTS", "/elsewhere.pem");
  cli.status("status", ready_status(adopted()));
  cli.status("start", ready_status(adopted()));
  ASSERT_TRUE(cs::run_cli_status("status", app.app));
  ASSERT_TRUE(cs::run_cli_status("start", app.app));
  ASSERT_TRUE(chat::call_tarnquiver_cli(json::Value{{"command", "doctor"}}));
  const auto calls = cli.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The tool hands the file to a runtime a start launches, which calls providers over TLS.
  for (std::size_t i : {0, 1}) {
    // Node reads NODE_EXTRA_CA_CERTS as it starts, so runtime commands get the path under the
    // other name only.
    EXPECT_TRUE(calls[i]["env"]["NODE_EXTRA_CA_CERTS"].is_null()) << i;
    EXPECT_EQ(calls[i]["env"]["TARNQUIVER_EXTRA_CA_CERTS"], bundle) << i;
  }
  // The file planted in our environment reaches no other call: the doctor's runtime probe
  // trusts what node loads.
  EXPECT_TRUE(calls[2]["env"]["TARNQUIVER_EXTRA_CA_CERTS"].is_null());
  EXPECT_EQ(calls[2]["env"]["NODE_EXTRA_CA_CERTS"], bundle);

  // Without the variable the tool is named nothing, whatever the desktop's own environment holds.
  cli.home().env().unset("NODE_EXTRA_CA_CERTS");
  ASSERT_TRUE(cs::run_cli_status("status", app.app));
  EXPECT_TRUE(cli.calls()[3]["env"]["TARNQUIVER_EXTRA_CA_CERTS"].is_null());
}

TEST_F(Readiness, ACertificateFileTheToolCouldNotReadGoesToNoCallAndHoldsNoneUp) {
  const auto root = cli.home().root();
  const auto fifo = root / "ca.fifo";
  // Opening a FIFO for reading normally blocks until a writer opens it, and none does here, so
  // simply opening the named file would hang the call.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(root / "ca-dir");
  const auto big = cli.file("big.pem", "");
  // 16 << 20 is 16777216 bytes, or 16 MiB; the one byte more makes the file too large to be passed
  // on.
  std::filesystem::resize_file(big, (std::uintmax_t{16} << 20) + 1);
  cli.status("status", ready_status(adopted()));
  cli.status("start", ready_status(adopted()));
  for (const std::string& named : {fifo.string(), (root / "ca-dir").string(), big, (root / "none.pem").string()}) {
    SCOPED_TRACE(named);
    cli.home().env().set("NODE_EXTRA_CA_CERTS", named);
    // Recorded calls pile up over the loop, so counting from here limits the checks to this
    // round's status and start.
    const std::size_t before = cli.calls().size();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(cs::run_cli_status("status", app.app));
    ASSERT_TRUE(cs::run_cli_status("start", app.app, std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const auto calls = cli.calls();
    ASSERT_EQ(calls.size(), before + 2);
    for (std::size_t i = before; i < calls.size(); ++i) {
      EXPECT_TRUE(calls[i]["env"]["NODE_EXTRA_CA_CERTS"].is_null()) << i;
      EXPECT_TRUE(calls[i]["env"]["TARNQUIVER_EXTRA_CA_CERTS"].is_null()) << i;
    }
  }
  // A subcommand that fails says which it was.
  cli.answer("runtime start --json", {{"sleep_ms", 5000}});
  EXPECT_EQ(cs::run_cli_status("start", app.app, std::chrono::milliseconds(300)).error(),
            "Tarnquiver CLI runtime start failed: timed out after 0.3 s");
}

TEST(RuntimeToken, IsSixtyFourHexDigitsAroundWhiteSpace) {
  testing::TempDir dir;
  struct Case {
    std::string content, want;
  };
  // 32 and 32 make the 64 digits needed. Upper case is accepted and returned as written.
  const std::string upper = std::string(32, 'A') + std::string(32, '9');
  // 63 and 65 digits miss the length by one on either side; the g has the right length but is no
  // hex digit.
  const std::vector<Case> cases = {
      {std::string(64, 'a') + "\n", std::string(64, 'a')},
      {"  " + upper + " ", upper},
      {std::string(63, 'a'), "conversation runtime token is malformed"},
      {std::string(65, 'a'), "conversation runtime token is malformed"},
      {std::string(63, 'a') + "g", "conversation runtime token is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto path = testing::write_file(dir.path() / "token", c.content);
    auto got = cs::read_runtime_token(path);
    EXPECT_EQ(got ? *got : got.error(), c.want);
  }
  auto missing = cs::read_runtime_token(dir.path() / "none");
  EXPECT_TRUE(missing.error().starts_with("read conversation runtime token: ")) << missing.error();
}

TEST_F(Readiness, HealthDescribesWhatIsWrongFirst) {
  // Wrong in both schema and version, to show that the schema is the one reported. The old version
  // still appears as installed_version, and an update is offered.
  auto schema_and_version = ready_status(adopted());
  schema_and_version.event_schema = "v0";
  schema_and_version.runtime_version = "0.2.0";
  auto down = ready_status(adopted());
  down.running = false;
  down.detail = "stopped";
  // Copied from down after its detail was set. It still carries a runtime_version, yet
  // installed_version must be empty once installed is false.
  auto not_installed = down;
  not_installed.installed = false;
  struct Case {
    std::string name;
    std::function<void()> script;
    bool available, update;
    std::optional<std::string> installed;
    std::string detail;
  };
  // A runtime holding another token is healthy but not available, and its detail speaks of
  // reconnecting where a stopped one asks for a repair.
  const std::vector<Case> cases = {
      {"ready", [&] { cli.status("status", ready_status(adopted())); }, true, false, "0.3.44", "runtime is running"},
      {"other desktop",
       [&] { cli.status("status", ready_status(cli.file("other", std::string(64, '1')))); }, false, false, "0.3.44",
       "runtime is healthy but is not connected to this Desktop session; reconnecting automatically"},
      {"schema before version", [&] { cli.status("status", schema_and_version); }, false, true, "0.2.0",
       "runtime schema v0 is incompatible with tarnquiver-conversation-runtime-event-v1; update or repair the CLI before chatting"},
      {"down", [&] { cli.status("status", down); }, false, false, "0.3.44", "stopped; run Tarnquiver repair before chatting"},
      {"not installed", [&] { cli.status("status", not_installed); }, false, false, std::nullopt,
       "stopped; run Tarnquiver repair before chatting"},
      {"tool fails", [&] { cli.answer("runtime status --json", {{"err", "boom\n"}}); }, false, false, std::nullopt,
       "Tarnquiver CLI runtime status failed: boom; run Tarnquiver repair before chatting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    const auto h = cs::health(app.app);
    EXPECT_EQ(h.id, "conversation-runtime");
    EXPECT_EQ(h.label, "Conversation runtime");
    EXPECT_EQ(h.available, c.available);
    EXPECT_EQ(h.installed_version, c.installed);
    EXPECT_EQ(h.latest_version, "0.3.44");
    EXPECT_EQ(h.detail, c.detail);
    // Without a status nothing is known about the version, so update_available is unset, which is
    // not the same as false.
    if (c.name == "tool fails") EXPECT_FALSE(h.update_available.has_value());
    else EXPECT_EQ(h.update_available, c.update);
  }
  // Health never starts the runtime.
  for (const auto& sub : cli.subcommands()) EXPECT_EQ(sub, "status");
}

TEST_F(Readiness, StartAndRepairCommandsReplyWithTheStatusUnjudged) {
  // The three empty arguments become the null base_url, token_path and tool_token_path in the
  // reply. Only running is switched off, so the record says healthy beside not running, and the
  // command passes that on as it is.
  auto down = ready_status(std::nullopt, std::nullopt, std::nullopt);
  down.running = false;
  down.detail = "could not bind";
  // Start prints a status although it exits with 1, so its reply is a success carrying the record.
  // Repair prints none, so its reply is an error quoting standard error.
  cli.status("start", down, {{"exit", 1}, {"err", "could not bind\n"}});
  cli.answer("runtime repair --json", {{"err", "repair failed badly\n"}, {"exit", 1}});
  testing::Harness h(&dispatcher::global());
  // The harness has an app of its own, so the fixture's store is registered with it before the
  // commands are called.
  h.app->manage<Db>(app.db);
  auto started = h.reply(h.call("conversation_runtime_start", json::Value::object()));
  EXPECT_TRUE(started.first);
  EXPECT_EQ(started.second,
            R"({"base_url":null,"detail":"could not bind","event_schema":"tarnquiver-conversation-runtime-event-v1",)"
            R"("healthy":true,"installed":true,"running":false,"runtime_version":"0.3.44","token_path":null,"tool_token_path":null})");
  auto repaired = h.reply(h.call("conversation_runtime_repair", json::Value::object()));
  EXPECT_FALSE(repaired.first);
  EXPECT_EQ(repaired.second, testing::json_string("Tarnquiver CLI runtime repair failed: repair failed badly"));
  EXPECT_EQ(cli.subcommands(), (std::vector<std::string>{"start", "repair"}));
}

}  // namespace
}  // namespace tq
