// Desktop health over a scripted command-line tool and a stand-in code host, the version
// helpers, and the runtime cache-health pass-through.
#include <gtest/gtest.h>

#include "shell/bin.h"
#include "support/helper_env.h"
#include "models/health.h"
#include "support/http_fake.h"

namespace tq::bootstrap {
namespace {

using tq::testing::ToolHome;
using tq::testing::write_file;

// A version is a run of digits and dots with at least one dot and a digit at both ends. In "build
// 7, version 1.10.0" the 7 has no dot and is passed over, while "1.2." and "..3.4" are rejected
// whole and not trimmed. The number 99999999999999999999 is too large for 64 bits, so that run is
// skipped and the search goes on to 1.2.
TEST(VersionText, ExtractsTheFirstDottedRun) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"mlx-vlm 0.3.5", "0.3.5"},          {"v2.1", "2.1"},
      {"build 7, version 1.10.0", "1.10.0"}, {"desktop-v0.3.44", "0.3.44"},
      {"1.2.", std::nullopt},               {"2024", std::nullopt},
      {"a/1.2/b", "1.2"},                   {"..3.4", std::nullopt},
      {"99999999999999999999.1 then 1.2", "1.2"}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_version(c.text), c.want);
  }
}

TEST(VersionText, NewerComparesPaddedNumbers) {
  struct Case {
    std::string latest, installed;
    // Three answers: newer, not newer, or unknown when either text holds no version.
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"0.3.45", "0.3.44", true}, {"0.3.44", "0.3.44", false}, {"1.2", "1.2.0", false},
      {"1.2.0.1", "1.2", true},   {"0.10.0", "0.9.9", true},   {"0.6.41", "0.7.0", false},
      {"none", "1.0", std::nullopt}, {"1.0", "none", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest + " vs " + c.installed);
    EXPECT_EQ(version_is_newer(c.latest, c.installed), c.want);
  }
  // Without an installed version the comparison has no answer, so update_available is written as
  // null and not as false, and the tool counts as unavailable.
  const auto h = version_health("cli", "Tarnquiver CLI", std::nullopt, "1.0", "d");
  EXPECT_EQ(json::write(h), R"({"id":"cli","label":"Tarnquiver CLI","available":false,)"
                            R"("installed_version":null,"latest_version":"1.0","update_available":null,"detail":"d"})");
  EXPECT_EQ(version_health("x", "X", "weird", "1.0", "").update_available, std::nullopt);
}

// Each test steers desktop_health() through environment variables: a scripted tool stands in for
// the command line, and the code host is unreachable until code_host() starts a local one.
class DesktopHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layout is process-wide state, so TearDown() has to reset it or later tests in the same
    // binary would look for tools under this test's home.
    bin::set_layout(bin::Layout{std::nullopt, home_.root() / "no-build-tree"});
    home_.env().set("TARNQUIVER_BIN", tq::testing::fake("tarnquiver").string());
    // The tests that never call code_host() get no answer from this address, which makes offline
    // the starting state.
    home_.env().set("TARNQUIVER_CODE_HOST_URL", "http://127.0.0.1:1");
    managed_status(true);
  }
  void TearDown() override { bin::set_layout(std::nullopt); }

  void managed_status(bool managed) {
    if (managed) {
      home_.env().set("FAKE_TARNQUIVER_STATUS",
                      R"({"healthy":true,"runtime_version":"0.3.5","server_binary":"/s","detail":"runtime ok"})");
    } else {
      // A status that does not parse stands for a command line without the managed lifecycle.
      home_.env().set("FAKE_TARNQUIVER_STATUS", "not json");
    }
  }
  void code_host(const json::Value& manifest, const json::Value& release) {
    const CodeHost paths = tq::bootstrap::code_host();
    auto fake = tq::testing::start_http_fake(json::Value::array(
        {{{"path_prefix", "/glimmerast/tarnquiver-agent-tools/raw/main/package.json"}, {"json", manifest}},
         {{"path_prefix", "/api/repos/glimmerast/tarnquiver-agent-tools/releases/latest"}, {"json", release}}}));
    ASSERT_TRUE(fake) << fake.error();
    // Replaces the fake of an earlier call, so its recorded requests are gone and fake_ answers
    // for the latest call alone.
    fake_.emplace(std::move(*fake));
    // Set after the start, because the address is known once the fake is running.
    home_.env().set("TARNQUIVER_CODE_HOST_URL", fake_->base_url());
  }
  DesktopHealth run() {
    // The conversation runtime check is replaced by a fixed failure, so the report varies with the
    // tool and the code host alone.
    return desktop_health([] { return conversation_runtime_unavailable("runtime status failed"); });
  }

  ToolHome home_;
  std::optional<tq::testing::FakeService> fake_;
};

TEST_F(DesktopHealthTest, OfflineWithAnInstalledCli) {
  home_.env().set("FAKE_TARNQUIVER_VERSION_OUT", "tarnquiver 0.6.41\n");
  const auto h = run();
  EXPECT_FALSE(h.online);
  EXPECT_EQ(h.desktop.installed_version, "0.3.44");
  EXPECT_FALSE(h.desktop.latest_version);
  // Offline there is no latest version to compare with, so the answer is unknown and not "up to
  // date".
  EXPECT_FALSE(h.desktop.update_available);
  // Without a release answer there is no page link to show, so the detail falls back to one built
  // from the code host's base address.
  EXPECT_EQ(h.desktop.detail, "http://127.0.0.1:1/glimmerast/tarnquiver-agent-tools/releases/latest");
  EXPECT_EQ(h.cli.installed_version, "0.6.41");
  EXPECT_FALSE(h.cli.latest_version);
  EXPECT_EQ(h.cli.detail, "Run the official agent-tools installer to repair or update.");
  EXPECT_EQ(h.mlx_vlm.installed_version, "0.3.5");
  EXPECT_EQ(h.mlx_vlm.detail, "runtime ok");
  EXPECT_EQ(h.conversation_runtime.detail, "runtime status failed; run Tarnquiver repair before chatting");
  // The time carries a numeric UTC offset and not a trailing Z.
  EXPECT_TRUE(h.checked_at.ends_with("+00:00")) << h.checked_at;
  const std::string text = json::write(h);
  // Checked on the written text because the order of the keys is part of what is tested, and
  // parsing could lose it.
  EXPECT_TRUE(text.starts_with(R"({"checked_at":")"));
  EXPECT_NE(text.find(R"(,"online":false,"desktop":{"id":"desktop","label":"Desktop app",)"), std::string::npos);
}

TEST_F(DesktopHealthTest, OfflineWithTheBundledCliIsStillOnline) {
  const auto root = home_.root() / "bundled";
  write_file(root / "package.json", "{}");
  const auto cli = write_file(root / "bundle" / "tarnquiver.js", "", 0644);
  // Both variables have to point into the same package root for the tool to count as the bundled
  // one.
  home_.env().set("TARNQUIVER_BUNDLED_PACKAGE_ROOT", root.string()).set("TARNQUIVER_BIN", cli.string());
  const auto h = run();
  // The bundled tool's latest version is the bundled one itself, so it is known without the
  // network. That is enough for `online`, although the code host still does not answer, and it
  // makes update_available false and not unknown.
  EXPECT_TRUE(h.online);
  EXPECT_EQ(h.cli.latest_version, "0.6.41");
  EXPECT_EQ(h.cli.update_available, false);
  EXPECT_EQ(h.cli.detail,
            "CLI and conversation runtime are included with Desktop; update Desktop to update them.");
}

TEST_F(DesktopHealthTest, ReleaseTagsAndManifestVersions) {
  struct Case {
    const char* name;
    // A JSON value and not a string, so that a case can send the number 345 as its tag.
    json::Value tag;
    std::optional<std::string> latest_desktop;
    std::optional<bool> desktop_update;
  };
  const Case cases[] = {
      {"newer release", "v0.3.45", "0.3.45", true},
      {"same release", "desktop-v0.3.44", "0.3.44", false},
      {"no number", "nightly", std::nullopt, std::nullopt},
      {"tag not a string", 345, std::nullopt, std::nullopt},
  };
  home_.env().set("FAKE_TARNQUIVER_VERSION_OUT", "0.6.41");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest stays at 0.7.0 against an installed 0.6.41, so the command line needs an update
    // in each case while the tag changes the desktop result alone.
    code_host({{"version", "0.7.0"}}, {{"tag_name", c.tag}, {"html_url", "https://example.test/r"}});
    const auto h = run();
    EXPECT_EQ(h.desktop.latest_version, c.latest_desktop);
    EXPECT_EQ(h.desktop.update_available, c.desktop_update);
    // The release page link is used even if the tag gives no version.
    EXPECT_EQ(h.desktop.detail, "https://example.test/r");
    EXPECT_TRUE(h.online);
    EXPECT_EQ(h.cli.latest_version, "0.7.0");
    EXPECT_EQ(h.cli.update_available, true);
    EXPECT_EQ(h.cli.detail, "Run the official agent-tools installer to repair or update.");
  }
  auto sent = tq::testing::fake_requests(*fake_);
  ASSERT_TRUE(sent);
  // The last case's fake saw two requests, one for the manifest and one for the release. Those of
  // earlier cases went away with their fakes.
  ASSERT_EQ(sent->size(), 2u);
  EXPECT_EQ((*sent)[0]["headers"]["user-agent"], "Tarnquiver-Desktop/health-check");
}

TEST_F(DesktopHealthTest, CliWithoutTheManagedLifecycleNeedsAnUpdate) {
  home_.env().set("FAKE_TARNQUIVER_VERSION_OUT", "0.9.0");
  managed_status(false);
  const auto h = run();
  // The code host is unreachable here, so no newer version is known. The update is asked for
  // because the tool's status could not be read, whatever its version says.
  EXPECT_EQ(h.cli.update_available, true);
  EXPECT_EQ(h.cli.detail,
            "Installed CLI lacks the managed MLX/VLM lifecycle; update it before repairing local models.");
  EXPECT_FALSE(h.mlx_vlm.available);
}

TEST_F(DesktopHealthTest, FailingCliAndUnavailableRuntime) {
  // The tool prints a version but exits with 2, and a failed command's output does not count.
  home_.env().set("FAKE_TARNQUIVER_VERSION_OUT", "0.6.41").set("FAKE_TARNQUIVER_VERSION_EXIT", "2");
  home_.env().set("FAKE_TARNQUIVER_STATUS",
                  R"({"healthy":false,"runtime_version":"0.3.5","server_binary":"/s","detail":"broken"})");
  const auto h = run();
  EXPECT_FALSE(h.cli.available);
  EXPECT_FALSE(h.cli.installed_version);
  EXPECT_FALSE(h.cli.update_available);
  EXPECT_FALSE(h.mlx_vlm.available);
  // An unhealthy runtime reports no version even though the status names 0.3.5.
  EXPECT_FALSE(h.mlx_vlm.installed_version);
  EXPECT_FALSE(h.mlx_vlm.latest_version);
}

TEST_F(DesktopHealthTest, CommandVersionPrefersStdoutThenStderr) {
  using process::ExitStatus;
  const ExitStatus ok{ExitStatus::Kind::exited, 0};
  EXPECT_EQ(command_version(process::Output{ok, "tool 1.2.3", "2.0"}), "1.2.3");
  // Stderr is read when stdout holds no version, not just when it is empty.
  EXPECT_EQ(command_version(process::Output{ok, "no version", "v2.0"}), "2.0");
  EXPECT_EQ(command_version(process::Output{ExitStatus{ExitStatus::Kind::exited, 1}, "1.2.3", ""}), std::nullopt);
  // A command that could not be started gives the same empty answer as one that failed.
  EXPECT_EQ(command_version(Result<process::Output>(tq::fail("not found"))), std::nullopt);
}

// On exit 0 the output must be JSON and is returned as it is, even a bare 42. On another exit the
// output is ignored: the trimmed stderr becomes the error, or the exit status if stderr is empty.
TEST_F(DesktopHealthTest, CacheHealthPassesTheReportThroughOrExplainsTheFailure) {
  struct Case {
    const char* name;
    std::string out, err, exit;
    Result<json::Value> want;
  };
  const Case cases[] = {
      {"report", R"({"caches":[1],"healthy":true})", "", "0", json::Value{{"caches", {1}}, {"healthy", true}}},
      {"any JSON value", "42", "", "0", json::Value(42)},
      {"stderr on failure", "{}", "  cache locked \n", "1", tq::fail("cache locked")},
      {"silent failure", "", "", "3", tq::fail("tarnquiver cache-health exited with exit status: 3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.env().set("FAKE_TARNQUIVER_CACHE_OUT", c.out).set("FAKE_TARNQUIVER_CACHE_ERR", c.err).set("FAKE_TARNQUIVER_CACHE_EXIT", c.exit);
    EXPECT_EQ(runtime_cache_health(), c.want);
  }
  // The last case left the exit code at 3, which would be reported ahead of the broken output, so
  // it goes back to 0.
  home_.env().set("FAKE_TARNQUIVER_CACHE_OUT", "{oops").set("FAKE_TARNQUIVER_CACHE_EXIT", "0");
  auto bad = runtime_cache_health();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("tarnquiver cache-health returned invalid JSON: ")) << bad.error();
  home_.env().set("TARNQUIVER_BIN", "/nonexistent/tarnquiver");
  auto missing = runtime_cache_health();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("tarnquiver cache-health failed to start: ")) << missing.error();
}

}  // namespace
}  // namespace tq::bootstrap
