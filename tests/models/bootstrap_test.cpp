// The toolchain status, its version rules and the installers, over scripted tools.
#include <gtest/gtest.h>

#include <mutex>

#include "shell/bin.h"
#include "support/helper_env.h"
#include "models/bootstrap.h"
#include "models/models.h"
#include "support/http_fake.h"

namespace tq::bootstrap {
namespace {

using tq::testing::ScopedEnv;
using tq::testing::ToolHome;
using tq::testing::write_file;

// A tool that prints `out` on standard output, `err` on standard error and exits with `code`.
std::filesystem::path script(const std::filesystem::path& path, const std::string& out,
                             const std::string& err = "", int code = 0) {
  // Both texts land inside single quotes in the script, so they must not contain a single quote.
  // As arguments of '%s' they are printed literally, which lets "%%%" through unchanged, and no
  // newline is added. The mode makes the file executable.
  return write_file(path,
                    "#!/bin/sh\nprintf '%s' '" + out + "'\nprintf '%s' '" + err + "' >&2\nexit " +
                        std::to_string(code) + "\n",
                    0755);
}

// Keeps the application's own copy of the command-line tool out of reach unless a test names it.
class Toolchain : public ::testing::Test {
 protected:
  // Cuts the tests off from the machine they run on: the layout names a build tree under the
  // test's root, models are looked up there too, and an API key or gateway from the developer's
  // shell is removed. The catalog is reset so that nothing carries over from an earlier test.
  void SetUp() override {
    bin::set_layout(bin::Layout{std::nullopt, home_.root() / "no-build-tree"});
    home_.env().set("TARNQUIVER_MODEL_HOME", (home_.root() / "models").string());
    home_.env().unset("TARNQUIVER_API_KEY").unset("TARNQUIVER_GATEWAY_URL");
    models::testing::reset_catalog();
  }
  // The layout is not tied to the fixture's lifetime, so it has to be cleared here or it would
  // reach the tests that run next.
  void TearDown() override { bin::set_layout(std::nullopt); }

  // The command-line tool, scripted through the stand-in in tests/fakes.
  void use_fake_cli() { home_.env().set("TARNQUIVER_BIN", tq::testing::fake("tarnquiver").string()); }

  ToolHome home_;
};

// Leading white space and any number of `v` letters are skipped, then three dot-separated numbers
// are needed within the first word. What follows the digits of the third is ignored, so
// "vv2.0.10abc" gives 2, 0, 10.
TEST(ParseVersion, ReadsTheFirstWordOnly) {
  struct Case {
    std::string text;
    std::optional<Version> want;
  };
  // A plus sign before a number is accepted and a minus sign is not. In "tarnquiver 0.6.41" the
  // first word holds no version, and the second is not tried. 18446744073709551616 is 2 to the
  // power 64, one more than 64 bits can hold, and is refused instead of wrapping to zero.
  const Case cases[] = {
      {"0.6.41", Version{0, 6, 41}},
      {"v1.2.3-rc.1 built today", Version{1, 2, 3}},
      {"vv2.0.10abc", Version{2, 0, 10}},
      {"  +1.+2.3\n", Version{1, 2, 3}},
      {"0.6.41-beta.7.9", Version{0, 6, 41}},
      {"1.2", std::nullopt},
      {"tarnquiver 0.6.41", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.beta", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text), c.want);
  }
}

// Four outcomes of a probe: a failing exit, output on standard error only, normal output, and a
// tool that cannot be started.
TEST_F(Toolchain, ProbeReportsStartFailureExitFailureAndTrimmedOutput) {
  const auto dir = home_.root() / "tools";
  // After a failing exit the detail comes from standard error, trimmed; the "out" on standard
  // output is not used.
  const auto failed = command_status("x", "X", script(dir / "failing", "out", "  broken tool \n", 3).string(), "--version");
  EXPECT_FALSE(failed.installed);
  EXPECT_EQ(failed.detail, "broken tool");

  // With a successful exit, standard error is left out of the detail even when standard output is
  // empty.
  const auto quiet = command_status("x", "X", script(dir / "stderr-only", "", "1.0.0").string(), "--version");
  EXPECT_TRUE(quiet.installed);
  EXPECT_EQ(quiet.detail, "");

  const auto ok = command_status("uv", "uv", script(dir / "uv", "\n uv 0.5.1 \n").string(), "--version");
  EXPECT_EQ(json::write(ok), R"({"id":"uv","label":"uv","installed":true,"update_available":false,"command":")" +
                                 (dir / "uv").string() + R"(","detail":"uv 0.5.1"})");

  // The command is kept as it was asked for, and the detail carries the reason for the failed
  // start.
  const auto missing = command_status("uv", "uv", "tq-no-such-tool", "--version");
  EXPECT_FALSE(missing.installed);
  EXPECT_EQ(missing.command, "tq-no-such-tool");
  EXPECT_FALSE(missing.detail.empty());
}

// Being installed depends on the exit code alone, and the need for an update on the version read
// from the output. Text without a readable version counts as too old, so "tarnquiver 0.7.0" asks
// for an update although 0.7.0 is above the minimum. A failing tool is reported as not installed
// and never as needing an update, even when it prints a good version.
TEST_F(Toolchain, MinimumCliVersionRule) {
  struct Case {
    const char* name;
    std::string out;
    int code;
    bool installed;
    bool update;
    std::string detail;
  };
  const Case cases[] = {
      {"exactly the minimum", "0.6.41\n", 0, true, false, "0.6.41"},
      {"one patch too old", "0.6.40", 0, true, true, "0.6.40 installed · update required (Desktop needs 0.6.41+)"},
      {"newer", "v0.7.0", 0, true, false, "v0.7.0"},
      {"name before the version", "tarnquiver 0.7.0", 0, true, true,
       "tarnquiver 0.7.0 installed · update required (Desktop needs 0.6.41+)"},
      {"garbage", "%%%", 0, true, true, "%%% installed · update required (Desktop needs 0.6.41+)"},
      {"failing", "0.6.41", 1, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file name, so each round runs its own script, and most of the
    // paths contain spaces.
    home_.env().set("TARNQUIVER_BIN", script(home_.root() / "cli" / c.name, c.out, "", c.code).string());
    const auto s = status();
    EXPECT_EQ(s.tarnquiver.installed, c.installed);
    EXPECT_EQ(s.tarnquiver.update_available, c.update);
    EXPECT_EQ(s.tarnquiver.detail, c.detail);
    EXPECT_EQ(s.tarnquiver.label, "Tarnquiver agent tools");
    // The minimum version applies to the Tarnquiver tool only; the other entries do not ask for an
    // update, whatever state they are in.
    for (const auto* other : {&s.uv, &s.scarvane, &s.scarvane_mcp, &s.mlx}) EXPECT_FALSE(other->update_available);
  }
}

// One call collects the tools, the MLX runtime, the account and the models on disk. Only
// `scarvane-mcp` is placed in the tool directory, so the two scarvane entries show a found and a
// missing neighbour side by side.
TEST_F(Toolchain, StatusGathersNeighboursInItsRecord) {
  use_fake_cli();
  home_.env().set("FAKE_TARNQUIVER_VERSION_OUT", "0.6.41");
  home_.env().set("FAKE_TARNQUIVER_STATUS",
                  R"({"healthy":true,"runtime_version":"0.3.5","server_binary":"/opt/mlx/server","detail":"ready"})");
  // Having this variable set is enough for `account_connected` to be true; no service is set up
  // for this test.
  home_.env().set("TARNQUIVER_API_KEY", "k");
  script(home_.bin() / "scarvane-mcp", "usage: scarvane-mcp [options]\n");
  write_file(home_.root() / "models" / "local-one" / "config.json", "{}");

  const auto s = status();
  EXPECT_EQ(s.scarvane_mcp.detail, "usage: scarvane-mcp [options]");
  EXPECT_EQ(s.scarvane_mcp.id, "scarvane_mcp");
  EXPECT_FALSE(s.scarvane.installed);
  EXPECT_EQ(s.scarvane.command, "scarvane");
  // The MLX entry shows the server binary and detail that the command-line tool reported, not a
  // path looked up by name.
  EXPECT_EQ(json::write(s.mlx), R"({"id":"mlx","label":"MLX serving runtime","installed":true,)"
                                R"("update_available":false,"command":"/opt/mlx/server","detail":"ready"})");
  EXPECT_TRUE(s.account_connected);
  EXPECT_EQ(s.models_dir, (home_.root() / "models").string());
  ASSERT_EQ(s.local_models.size(), 1u);
  EXPECT_EQ(s.snapshots.size(), 11u);
  // The order of the fields in the written record is part of what is checked, so moving a member
  // can break this test.
  const std::string text = json::write(s);
  EXPECT_NE(text.find(R"(},"account_connected":true,"models_dir":")"), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"uv":{"id":"uv")"));
}

// A readable answer makes the runtime managed, and its own fields are then used. Otherwise the
// launcher from the environment becomes the command, the runtime is neither managed nor available,
// and the detail says why the answer was refused.
TEST_F(Toolchain, MlxRuntimeStatusFromTheCliAnswer) {
  use_fake_cli();
  home_.env().set("TARNQUIVER_MLX_VLM_SERVER", script(home_.root() / "launcher", "").string());
  struct Case {
    const char* name;
    std::string answer;
    std::string exit;
    bool available, managed;
    std::string command;
    std::string detail_prefix;
  };
  const std::string launcher = (home_.root() / "launcher").string();
  // The exit code does not matter when the answer can be read, and the unknown field `x` is
  // ignored. A missing `detail` or text after the object makes the whole answer unreadable, even
  // though it says healthy.
  const Case cases[] = {
      {"healthy with a failing exit", R"({"healthy":true,"runtime_version":"0.3.5","server_binary":"/s","detail":"d","x":1})",
       "1", true, true, "/s", "d"},
      {"unhealthy but readable", R"({"healthy":false,"runtime_version":"","server_binary":"/s","detail":"not installed"})",
       "0", false, true, "/s", "not installed"},
      {"missing detail", R"({"healthy":true,"runtime_version":"0.3.5","server_binary":"/s"})", "0", false, false,
       launcher, "Tarnquiver CLI does not expose a compatible managed MLX/VLM runtime (missing field `detail`"},
      {"trailing text", R"({"healthy":true,"runtime_version":"1","server_binary":"/s","detail":"d"} more)", "0",
       false, false, launcher, "Tarnquiver CLI does not expose a compatible managed MLX/VLM runtime (trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.env().set("FAKE_TARNQUIVER_STATUS", c.answer).set("FAKE_TARNQUIVER_EXIT", c.exit);
    const auto st = models::mlx_runtime_status();
    EXPECT_EQ(st.available, c.available);
    EXPECT_EQ(st.managed, c.managed);
    EXPECT_EQ(st.command, c.command);
    EXPECT_TRUE(st.detail.starts_with(c.detail_prefix)) << st.detail;
    // An empty `runtime_version` still counts as a value: the unhealthy case is managed and has an
    // installed version, which is the empty string.
    EXPECT_EQ(st.installed_version.has_value(), c.managed);
  }
}

// With neither the tool nor a launcher variable set by the test, the command falls back to the
// plain name `mlx_vlm.server`. The detail holds the reason for the failed start in brackets,
// followed by the repair command for the user.
TEST_F(Toolchain, MlxRuntimeStatusWithoutAnyCli) {
  home_.env().set("TARNQUIVER_BIN", (home_.root() / "absent").string());
  const auto st = models::mlx_runtime_status();
  EXPECT_FALSE(st.available || st.managed || st.installed_version);
  EXPECT_EQ(st.command, "mlx_vlm.server");
  EXPECT_TRUE(st.detail.starts_with("Tarnquiver CLI is unavailable (")) << st.detail;
  EXPECT_TRUE(st.detail.ends_with("); install or update it, then run `tarnquiver models runtime repair`"));
}

// The two streams are joined with nothing between them, and the byte 0xff, which is not valid
// UTF-8, becomes U+FFFD. A process ended by a signal gives the same joined text, but as an error.
TEST_F(Toolchain, CommandOutputJoinsStdoutThenStderr) {
  process::Output ok{process::ExitStatus{process::ExitStatus::Kind::exited, 0}, "out\xff", "err"};
  EXPECT_EQ(command_output(ok), "out\ufffderr");
  process::Output bad{process::ExitStatus{process::ExitStatus::Kind::signaled, 9}, "a", "b"};
  EXPECT_EQ(command_output(bad), tq::fail("ab"));
}

// The tool's text is returned whole, final newline included, and its JSON is not interpreted. Exit
// code 1 turns the same text into the error. Only a tool that cannot be started gets a message of
// its own.
TEST_F(Toolchain, InstallMlxRuntimePassesTheToolsTextThrough) {
  use_fake_cli();
  home_.env().set("FAKE_TARNQUIVER_REPAIR_OUT", R"({"ok":true})").set("FAKE_TARNQUIVER_REPAIR_ERR", "note\n");
  EXPECT_EQ(install_mlx_runtime(), "{\"ok\":true}note\n");
  home_.env().set("FAKE_TARNQUIVER_REPAIR_EXIT", "1");
  EXPECT_EQ(install_mlx_runtime(), tq::fail("{\"ok\":true}note\n"));
  home_.env().set("TARNQUIVER_BIN", "/nonexistent/tarnquiver");
  auto missing = install_mlx_runtime();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Tarnquiver CLI not found: ")) << missing.error();
}

TEST_F(Toolchain, InstallAgentToolsChecksTheBundledCopy) {
  const auto root = home_.root() / "bundle-root";
  write_file(root / "package.json", "{}");
  struct Case {
    const char* name;
    std::string version_out;
    // The step numbers expected from the progress callback, in order; they show how far the
    // installation got before it ended.
    std::vector<std::uint8_t> steps;
    Result<std::string> want;
  };
  const std::string bin_path = (root / "bundle" / "tarnquiver").string();
  // The version is checked between steps 2 and 3, so a refused copy stops after 2. The version is
  // quoted as the tool gave it, which is why the silent case has two spaces in its message.
  const Case cases[] = {
      {"current", "0.6.41\n", {1, 2, 3},
       "Tarnquiver CLI 0.6.41 is ready at " + bin_path + " with resources at " + root.string()},
      {"too old", "0.6.40", {1, 2}, tq::fail("Bundled CLI 0.6.40 is incompatible; Desktop requires 0.6.41+")},
      {"silent", "", {1, 2}, tq::fail("Bundled CLI  is incompatible; Desktop requires 0.6.41+")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the tool at the same path each round, so only the version it prints changes
    // between the cases.
    script(bin_path, c.version_out);
    home_.env().set("TARNQUIVER_BUNDLED_BIN", bin_path).set("TARNQUIVER_BUNDLED_PACKAGE_ROOT", root.string());
    std::vector<std::uint8_t> steps;
    auto got = install_tarnquiver_agent_tools([&](std::string_view event, std::string payload) {
      EXPECT_EQ(event, "runtime-repair-progress");
      // Each payload is a JSON text of its own. The assertion leaves only this callback, so a
      // payload that cannot be parsed adds no step and the comparison of `steps` below fails too.
      auto v = json::parse(payload);
      ASSERT_TRUE(v);
      EXPECT_TRUE(payload.starts_with(R"({"operation":"cli-update","phase":")")) << payload;
      EXPECT_EQ((*v)["total"], 4);
      steps.push_back((*v)["step"].get<std::uint8_t>());
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(steps, c.steps);
  }
  // The bundled tool is still the silent one from the last case, yet the error is about the
  // resources: they are checked before the version. The null callback shows that progress
  // reporting is optional.
  home_.env().set("TARNQUIVER_BUNDLED_PACKAGE_ROOT", (home_.root() / "nowhere").string());
  EXPECT_EQ(install_tarnquiver_agent_tools(nullptr),
            tq::fail("The CLI resources bundled with Tarnquiver Desktop are missing. Reinstall the Desktop app."));
  // Now both the tool and its resources are missing, and the message names the tool, so that check
  // comes first.
  home_.env().unset("TARNQUIVER_BUNDLED_BIN");
  EXPECT_EQ(install_tarnquiver_agent_tools(nullptr),
            tq::fail("The CLI bundled with Tarnquiver Desktop is missing. Reinstall the Desktop app."));
}

// The three routes cover a script that succeeds, one that fails after partial output, and a
// download that never yields a script.
TEST_F(Toolchain, InstallUvRunsTheDownloadedScriptWithoutAPipe) {
  auto fake = tq::testing::start_http_fake(json::Value::array(
      {{{"path", "/ok.sh"}, {"body", "echo installing; echo \"path=$PATH\" >&2\n"}},
       {{"path", "/fail.sh"}, {"body", "echo partial; echo 'no network' >&2; exit 7\n"}},
       {{"path", "/gone.sh"}, {"status", 404}}}));
  ASSERT_TRUE(fake) << fake.error();
  home_.env().set("TARNQUIVER_UV_INSTALLER_URL", fake->base_url() + "/ok.sh");
  auto ok = install_uv();
  ASSERT_TRUE(ok) << ok.error();
  // Standard output comes first and standard error after it. The script echoes its PATH to show
  // that it runs with the application's `runtime_path()`.
  EXPECT_EQ(*ok, "installing\npath=" + bin::runtime_path() + "\n");

  home_.env().set("TARNQUIVER_UV_INSTALLER_URL", fake->base_url() + "/fail.sh");
  EXPECT_EQ(install_uv(), tq::fail("partial\nno network\n"));

  home_.env().set("TARNQUIVER_UV_INSTALLER_URL", fake->base_url() + "/gone.sh");
  auto gone = install_uv();
  ASSERT_FALSE(gone);
  // A failed download is reported as a failure to start, and the status line ends the text; a
  // script that ran and failed, as above, gives just its own output.
  EXPECT_TRUE(gone.error().starts_with("uv install failed to start: download ")) << gone.error();
  EXPECT_TRUE(gone.error().ends_with("404 Not Found")) << gone.error();

  // The address rule speaks before any download is tried, and its text is passed on behind the
  // same "failed to start" prefix.
  home_.env().set("TARNQUIVER_UV_INSTALLER_URL", "http://example.invalid/install.sh");
  EXPECT_EQ(install_uv(), tq::fail("uv install failed to start: the installer address must use https (plain http only "
                                   "on a loopback host); change TARNQUIVER_UV_INSTALLER_URL"));
  home_.env().unset("TARNQUIVER_UV_INSTALLER_URL");
  EXPECT_EQ(uv_installer_url(), "https://astral.sh/uv/install.sh");
}

// The installer script runs as it arrives: plain http is taken only from a host that is this
// machine as the address is parsed, never from one whose name only begins like it, and the
// address fetched is the one the rule read.
TEST_F(Toolchain, TheInstallerComesOverHttpsOrFromThisMachineOnly) {
  // `fetched` is compared with the address after parsing, so an accepted address may differ from
  // the text that was set: 127.1 comes back as 127.0.0.1.
  struct Case {
    const char* address;
    const char* fetched;  // null: refused
  } cases[] = {
      {"https://installer.example/uv.sh", "https://installer.example/uv.sh"},
      {"http://127.0.0.1:9/uv.sh", "http://127.0.0.1:9/uv.sh"},
      {"http://localhost/uv.sh", "http://localhost/uv.sh"},
      {"http://127.1:9/uv.sh", "http://127.0.0.1:9/uv.sh"},
      {"http://127.0.0.1.evil.example/uv.sh", nullptr},
      {"http://127.0.0.1.evil.example:9/uv.sh", nullptr},
      {"http://localhost.evil.example/uv.sh", nullptr},
      {"http://[::1].evil.example/uv.sh", nullptr},
      {"http://127.0.0.1:9@evil.example/uv.sh", nullptr},
      {"http://localhost:@evil.example/uv.sh", nullptr},
      {"http://evil.example/?from=http://127.0.0.1:9/", nullptr},
      {"HTTP://installer.example/uv.sh", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    home_.env().set("TARNQUIVER_UV_INSTALLER_URL", c.address);
    auto url = uv_installer_url();
    if (c.fetched) {
      EXPECT_EQ(url, std::string(c.fetched));
    } else {
      EXPECT_FALSE(url) << "admitted as " << *url;
      // The guard is needed because a failed EXPECT does not end the test, and an admitted address
      // has no error text to read.
      if (!url) EXPECT_TRUE(url.error().ends_with("; change TARNQUIVER_UV_INSTALLER_URL")) << url.error();
    }
  }
  home_.env().unset("TARNQUIVER_UV_INSTALLER_URL");
}

}  // namespace
}  // namespace tq::bootstrap
