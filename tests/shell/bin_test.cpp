/*
 * Checks how a program name becomes a runnable command: which directories are searched, which file
 * wins, which interpreter runs it, and what environment and process limits the child gets. A
 * fixture builds a throwaway application layout on disk and registers it with bin through
 * set_layout; the tests then add packages, tools and variables and compare what bin returns. Most
 * tests stop at the resolved path or the built command, while a few start real processes to
 * confirm the result. Layout, environment variables and working directory are shared by the whole
 * process, so tests must set what they rely on and put back what they change.
 */
#include "shell/bin.h"
#include "shell/tool_calls.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/helper_env.h"
#include "core/json/json.h"
#include "core/process/process.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ToolHome;
using testing::write_file;

// Order matters as much as content here, because the search test compares the whole list element
// by element. These entries come after the HOME directories and before whatever PATH supplies.
const std::vector<std::string> kFixed = {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                                         "/usr/local/sbin",   "/usr/bin",           "/bin",
                                         "/usr/sbin",         "/sbin"};

// Comparing text is stricter than comparing paths: fs::path equality ignores repeated separators,
// so a changed spelling such as "/a//b" for "/a/b" would pass unnoticed.
std::vector<std::string> strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// An application laid out as a release bundle would be: <app>/MacOS/<exe>, with the package
// under <app>/Resources, plus a separate build tree; nothing exists until a test creates it.
class BinTest : public ::testing::Test {
 protected:
  // Only the MacOS directory is created. The executable is named in the layout but never written,
  // and the build tree does not exist yet, so a test that adds no package starts with no in-app
  // copy.
  void SetUp() override {
    app_ = tools_.root() / "App.app/Contents";
    tree_ = tools_.root() / "tree";
    fs::create_directories(app_ / "MacOS");
    bin::set_layout(bin::Layout{app_ / "MacOS/tarnquiver-desktop", tree_});
  }
  // The layout outlives the fixture, so it is replaced by one with no executable and a tree that
  // was never created. Otherwise code running later would still look inside this test's
  // directories.
  void TearDown() override { bin::set_layout(bin::Layout{std::nullopt, tools_.root() / "no-tree"}); }

  // A package root holding package.json and bundle/tarnquiver.js.
  fs::path make_package(const fs::path& root) {
    // An empty JSON object is enough to mark a package root. The entry script is a copy of the
    // fake tool instead of a dummy, so that tests can really run the package.
    write_file(root / "package.json", "{}");
    write_file(root / "bundle/tarnquiver.js", testing::read_file(testing::fake("tarnquiver")));
    return root;
  }
  // Must match the place bin derives from the layout's executable: the package is looked for in
  // Resources, a sibling of the MacOS directory that holds the executable.
  fs::path bundle_root() { return app_ / "Resources/tarnquiver-cli-resources"; }
  fs::path tree_root() { return tree_ / "resources/tarnquiver-cli"; }

  // Supplies the temporary root, a bin directory that the runtime search reaches through HOME, and
  // an environment whose changes last beyond a single loop pass.
  ToolHome tools_;
  fs::path app_, tree_;
};

TEST_F(BinTest, SearchDirectoriesFollowHomeFixedThenInheritedPath) {
  struct Case {
    std::optional<std::string> home, path;
    std::vector<std::string> want_tail;  // after the fixed directories
    std::string want_child_path;         // empty: the plain join
  };
  // An unset PATH adds no entries, but an empty one adds a single empty entry. "/a::/b:" has three
  // colons and therefore yields four entries, the second and fourth empty; joining them with ":"
  // gives back the same text.
  const std::vector<Case> cases = {
      {"/h", "/a:/b", {"/a", "/b"}, ""},
      {"/h", "/a::/b:", {"/a", "", "/b", ""}, ""},  // empty entries stay
      {"/h", "", {""}, ""},
      {"/h", std::nullopt, {}, ""},
      {std::nullopt, "/usr/bin", {"/usr/bin"}, ""},  // duplicates of fixed directories stay
      {"/h:x", "/a", {"/a"}, "/usr/bin:/bin"},       // a ":" in HOME spoils the join only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("<unset>") + " | " + c.path.value_or("<unset>"));
    ScopedEnv env;
    // Both variables are set or unset in each case, so no result depends on the environment the
    // test program was started with.
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    c.path ? env.set("PATH", *c.path) : env.unset("PATH");
    std::vector<std::string> want;
    // Without HOME the three per-user directories are left out altogether. Joining them to an
    // empty string would give root-level paths such as "/.bun/bin".
    if (c.home) {
      for (const char* d : {"/.local/bin", "/.bun/bin", "/.nvm/current/bin"}) want.push_back(*c.home + d);
    }
    want.insert(want.end(), kFixed.begin(), kFixed.end());
    want.insert(want.end(), c.want_tail.begin(), c.want_tail.end());
    EXPECT_EQ(strings(bin::runtime_search_dirs()), want);

    std::string joined;
    for (std::size_t i = 0; i < want.size(); ++i) joined += (i ? ":" : "") + want[i];
    // A directory containing ":" cannot be written as one PATH entry: "/h:x/.bun/bin" would be
    // read as two. The child path then falls back to "/usr/bin:/bin", though the search list
    // checked above still holds the directory intact.
    EXPECT_EQ(bin::runtime_path(), c.want_child_path.empty() ? joined : c.want_child_path);
  }
}

TEST_F(BinTest, CandidateRuleAcceptsScriptsAndExecutablesOnly) {
  const fs::path d = tools_.root() / "cands";
  write_file(d / "exec", "x", 0755);
  // Mode 0610 gives the owner read and write and only the group execute, so acceptance shows that
  // any execute bit counts, not just the owner's.
  write_file(d / "group-exec", "x", 0610);
  write_file(d / "plain", "x", 0644);
  write_file(d / "tool.js", "x", 0644);
  write_file(d / "TOOL.JS", "x", 0644);
  write_file(d / "EXEC.JS", "x", 0755);
  write_file(d / ".js", "x", 0644);
  // Has the script extension, and directories normally carry execute bits, so either rule alone
  // would let it through. It and the link to it are rejected because a candidate must be a regular
  // file.
  fs::create_directories(d / "dir.js");
  fs::create_symlink(d / "exec", d / "link");
  fs::create_symlink(d / "dir.js", d / "dirlink");

  struct Case {
    fs::path given;
    std::optional<fs::path> want;
  };
  // The expected paths are built straight from the temporary root, so they match canonical results
  // only while that root itself contains no symbolic links. In the last row,
  // "cands/./../cands/exec" steps up and back down to reach "cands/exec".
  const std::vector<Case> cases = {
      {d / "exec", d / "exec"},
      {d / "group-exec", d / "group-exec"},
      {d / "plain", std::nullopt},
      {d / "tool.js", d / "tool.js"},  // a script needs no execute bit
      {d / "TOOL.JS", std::nullopt},   // only lower-case "js" is a script
      {d / "EXEC.JS", d / "EXEC.JS"},
      {d / ".js", std::nullopt},  // a hidden file has no extension
      {d / "dir.js", std::nullopt},
      {d / "dirlink", std::nullopt},
      {d / "missing", std::nullopt},
      {d / "link", d / "exec"},                    // links are resolved
      {d / "." / ".." / "cands" / "exec", d / "exec"},  // and the path made canonical
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.string());
    EXPECT_EQ(bin::canonical_candidate(c.given), c.want);
  }
}

// The order under test is an override that names an existing file, the bundled package, the build
// tree, the search path, and finally the bare name. Each row leaves lower-ranked copies in place
// where it can, so a wrong order returns a different path.
TEST_F(BinTest, ResolvesTheCommandLineToolThroughOverridesInAppCopiesAndSearch) {
  const fs::path d = tools_.root() / "files";
  const fs::path plain = write_file(d / "plain-tool", "x", 0644);
  const fs::path exec = write_file(d / "exec-tool", "x", 0755);
  fs::create_symlink(exec, d / "exec-link");
  const fs::path home_copy = write_file(tools_.bin() / "tarnquiver", "x", 0755);

  struct Case {
    std::string label;
    std::optional<std::string> bin_env;
    bool bundle = false;  // in-app package beside the executable
    bool tree = false;    // package in the build tree
    // When false, HOME is pointed elsewhere for that case; the file itself stays on disk.
    bool home_copy = true;
    std::string want;
  };
  const std::string bundled = (bundle_root() / "bundle/tarnquiver.js").string();
  const std::string in_tree = (tree_root() / "bundle/tarnquiver.js").string();
  // The first two rows differ in the execute bit: "files/./plain-tool" comes back with its "."
  // kept, while "files/exec-link" comes back as "files/exec-tool".
  const std::vector<Case> cases = {
      {"non-executable override is used as given", (d / "." / "plain-tool").string(), true, false, true,
       (d / "." / "plain-tool").string()},
      {"executable override is made canonical", (d / "exec-link").string(), true, false, true, exec.string()},
      {"a directory override is ignored", d.string(), true, false, true, bundled},
      {"a missing override is ignored", (d / "nope").string(), true, false, true, bundled},
      {"bundle before build tree", std::nullopt, true, true, true, bundled},
      {"build tree when no bundle", std::nullopt, false, true, true, in_tree},
      {"search path when no in-app copy", std::nullopt, false, false, true, home_copy.string()},
      {"bare name when found nowhere", std::nullopt, false, false, false, "tarnquiver"},
  };
  (void)plain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv env;
    c.bin_env ? env.set("TARNQUIVER_BIN", *c.bin_env) : env.unset("TARNQUIVER_BIN");
    // Packages written for one case would survive into the next, so both locations are cleared
    // before the wanted ones are built. Without this, the build-tree row would still find the
    // bundle left by the row before it.
    fs::remove_all(bundle_root());
    fs::remove_all(tree_ / "resources");
    if (c.bundle) make_package(bundle_root());
    if (c.tree) make_package(tree_root());
    // That directory is never created, so the per-user search directories derived from it hold no
    // tool.
    if (!c.home_copy) env.set("HOME", (tools_.root() / "empty-home").string());
    EXPECT_EQ(bin::resolve("tarnquiver"), c.want);
  }
}

TEST_F(BinTest, PackageRootOverrideNeedsPackageJson) {
  const fs::path other = tools_.root() / "other-root";
  // At this point the override names a real directory without package.json, so the lookup must
  // pass over it and return the bundled package.
  fs::create_directories(other);
  make_package(bundle_root());

  tools_.env().set("TARNQUIVER_BUNDLED_PACKAGE_ROOT", other.string());
  EXPECT_EQ(bin::bundled_package_root(), bundle_root());

  write_file(other / "package.json", "{}");
  // The extra "/./" makes a rewritten path detectable, since fs::path equality compares elements
  // and a normalized path would lack the ".".
  const std::string given = other.string() + "/./";
  tools_.env().set("TARNQUIVER_BUNDLED_PACKAGE_ROOT", given);
  EXPECT_EQ(bin::bundled_package_root(), fs::path(given));  // as given, not canonical
  EXPECT_EQ(bin::bundled_tarnquiver(), std::nullopt);      // that root has no bundle/tarnquiver.js
}

TEST_F(BinTest, OtherNamesSearchTheChildPathAndKeepDirectoryParts) {
  const fs::path work = tools_.root() / "work";
  write_file(work / "only-here", "x", 0755);
  // Placed under a PATH directory as bait: if names with a directory part were searched,
  // "sub/tool" would resolve to this file instead of coming back unchanged.
  write_file(tools_.root() / "path/sub/tool", "x", 0755);
  const fs::path path_tool = write_file(tools_.root() / "path/scarvane", "x", 0755);
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end. The checks in between are EXPECTs, which do not leave the test early and skip the
  // restore.
  const fs::path before = fs::current_path();
  fs::current_path(work);

  // Without an empty PATH entry the working directory is not searched.
  EXPECT_EQ(bin::resolve("only-here"), "only-here");
  // The trailing ":" adds an empty PATH entry, which stands for the working directory. That alone
  // turns "only-here" from a bare name into a full path.
  tools_.env().set("PATH", (tools_.root() / "path").string() + ":");
  EXPECT_EQ(bin::resolve("only-here"), (work / "only-here").string());
  EXPECT_EQ(bin::resolve("scarvane"), path_tool.string());
  // A name with a directory part is taken relative to the working directory, never searched.
  EXPECT_EQ(bin::resolve("sub/tool"), "sub/tool");
  EXPECT_EQ(bin::resolve("./only-here"), (work / "only-here").string());
  // TARNQUIVER_BIN concerns the command-line tool only.
  tools_.env().set("TARNQUIVER_BIN", (work / "only-here").string());
  // The override names an existing executable, so a lookup that wrongly applied it to other names
  // would return that file here.
  EXPECT_EQ(bin::resolve("uv"), "uv");
  fs::current_path(before);
}

TEST_F(BinTest, CommandRunsScriptsUnderTheRightNodeWithTheChildPath) {
  const fs::path root = make_package(bundle_root());
  const fs::path entry = root / "bundle/tarnquiver.js";
  // The in-app node is expected beside the application's executable, not inside the package.
  const fs::path our_node = write_file(app_ / "MacOS/tarnquiver-node", "x", 0755);
  const fs::path other_js = write_file(tools_.root() / "dev/tarnquiver.js", "x", 0644);
  const fs::path exec = write_file(tools_.root() / "dev/tarnquiver", "x", 0755);
  write_file(tools_.bin() / "scarvane.js", "x", 0644);

  struct Case {
    std::string label;
    std::string name;
    std::optional<std::string> bin_env;
    // When false, the in-app node loses its execute bits but stays on disk, so being present is
    // not enough for it to be chosen.
    bool our_node = true;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> package_root;
  };
  // Arguments are compared as text, so the row with "bundle//tarnquiver.js" also proves that the
  // override is reduced to the entry's canonical spelling before it is recognized as in-app. Only
  // in-app rows expect a package root.
  const std::vector<Case> cases = {
      {"in-app entry under the in-app node", "tarnquiver", std::nullopt, true, our_node.string(),
       {entry.string()}, root.string()},
      {"in-app entry under node from the search path", "tarnquiver", std::nullopt, false, "node",
       {entry.string()}, root.string()},
      {"override naming the in-app entry counts as in-app", "tarnquiver",
       (root / "bundle//tarnquiver.js").string(), true, our_node.string(), {entry.string()}, root.string()},
      {"other script runs under plain node", "tarnquiver", other_js.string(), true, "node",
       {other_js.string()}, std::nullopt},
      {"executable runs directly", "tarnquiver", exec.string(), true, exec.string(), {}, std::nullopt},
      {"only the command-line tool runs under node", "scarvane.js", std::nullopt, true,
       (tools_.bin() / "scarvane.js").string(), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv env;
    c.bin_env ? env.set("TARNQUIVER_BIN", *c.bin_env) : env.unset("TARNQUIVER_BIN");
    // Stands for a value inherited from the parent environment; the check below expects it to be
    // absent from the tool's command.
    env.set("TARNQUIVER_WORKBOOK_READER", (tools_.root() / "elsewhere/tarnquiver-workbook-read").string());
    ::chmod(our_node.c_str(), c.our_node ? 0755 : 0644);
    const process::Command cmd = bin::command(c.name);
    EXPECT_EQ(cmd.program, c.program);
    EXPECT_EQ(cmd.args, c.args);
    EXPECT_EQ(cmd.env_value("TARNQUIVER_PACKAGE_ROOT"), c.package_root);
    EXPECT_EQ(cmd.env_value("PATH"), bin::runtime_path());
    if (c.name == "tarnquiver") {
      // The tool reads workbooks with the reader beside this application, whatever was inherited.
      EXPECT_EQ(cmd.env_value("TARNQUIVER_APP_DIR"), bin::layout().executable->parent_path().string());
      EXPECT_EQ(cmd.env_value("TARNQUIVER_WORKBOOK_READER"), std::nullopt);
    }
  }
}

TEST_F(BinTest, InAppToolStartsWithItsPackageRootAndTheChildPath) {
  const fs::path root = make_package(tree_root());
  // Runs the copied fake for real. No in-app node exists in this test, so the script starts under
  // the "node" found through the child path, and it reports its arguments and environment as JSON.
  auto out = process::run(bin::command("tarnquiver").arg("hello"));
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->status.success()) << out->err;
  auto seen = json::parse(out->out);
  ASSERT_TRUE(seen) << out->out;
  EXPECT_EQ((*seen)["argv"], json::Value::array({"hello"}));
  EXPECT_EQ((*seen)["package_root"], root.string());
  EXPECT_EQ((*seen)["path"], bin::runtime_path());
}

// Whoever builds it, a command for the command-line tool dies with the application and takes a
// place in the share of its kind of work; other programs are left as their callers make them.
TEST_F(BinTest, OnlyTheToolsCommandsShareItsPlacesAndDieWithTheApplication) {
  // Needed by the spawn at the end of the test; building and classifying commands does not start
  // anything.
  make_package(tree_root());
  for (const char* name : {"tarnquiver", "scarvane", "uv"}) {
    SCOPED_TRACE(name);
    const process::Command cmd = bin::command(name);
    const bool tool = std::string_view(name) == "tarnquiver";
    EXPECT_EQ(cmd.die_with_parent, tool);
  }
  struct Case {
    std::vector<std::string> args;
    std::string share;
  };
  // Each kind of call has a share of its own; a verb no kind names gets one of its own too.
  const Case cases[] = {
      {{"runtime", "status", "--json"}, "tarnquiver (readiness checks)"},
      {{"runtime", "start", "--json"}, "tarnquiver (readiness checks)"},
      {{"runtime", "repair", "--json"}, "tarnquiver (runtime repairs)"},
      {{"runtime", "cache-health", "--json"}, "tarnquiver (health checks)"},
      {{"--version"}, "tarnquiver (health checks)"},
      {{"capture-import", "predict-classification", "--run-manifest", "m"}, "tarnquiver (predictions)"},
      {{"capture-import", "list-classification-runs", "--limit", "1000"}, "tarnquiver (listings)"},
      {{"capture-import", "inspect-csv", "--source", "s"}, "tarnquiver (long jobs)"},
      {{"capture-import", "train-classification", "--manifest", "m"}, "tarnquiver (long jobs)"},
      {{"training", "goal-card", "--plan", "p"}, "tarnquiver (long jobs)"},
      {{"training", "doctor", "--workload", "w"}, "tarnquiver (training doctor)"},
      {{"explore", "scan", "--llm-url", "u"}, "tarnquiver (explore scans)"},
      {{"models", "runtime", "status"}, "tarnquiver (model runtime checks)"},
      {{"models", "runtime", "repair", "--json"}, "tarnquiver (model runtime installs)"},
      {{"desktop", "tool-proof", "run", "--id", "p"}, "tarnquiver (tool proofs)"},
      {{"desktop", "tool-proof", "list"}, "tarnquiver (tool proof readings)"},
      {{"desktop", "supervision", "tiebreaker", "run"}, "tarnquiver (tiebreakers)"},
      {{"desktop", "supervision", "tiebreaker", "feedback", "--id", "t"}, "tarnquiver (tiebreaker judgments)"},
      {{"benchmarks", "--help"}, "tarnquiver (lineage)"},
      {{"benchmarks", "from-dataset", "--dataset", "d"}, "tarnquiver (benchmark builds)"},
      {{"runs", "list"}, "tarnquiver (lineage)"},
      {{"keys", "list", "--json"}, "tarnquiver (account calls)"},
      {{"hello"}, "tarnquiver (hello)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    process::Command cmd = bin::command("tarnquiver");
    for (const auto& a : c.args) cmd.arg(a);
    // The share is worked out from the finished command's arguments, which is why they are added
    // first. "runtime status" and "runtime repair", for instance, begin with the same word but
    // land in different shares.
    EXPECT_EQ(bin::tool_share_of(cmd)->name(), c.share);
    // A job of a kind's lane holds its place already: its calls take none of their own.
    const bin::ToolKindScope scope(bin::ToolKind::prediction);
    // The scope names the prediction kind, yet the result is null for each row whatever its own
    // kind. The scope ends with the loop body, so the next row's first check runs outside it.
    EXPECT_EQ(bin::tool_share_of(cmd), nullptr);
  }
  // A tool call holds its place while it runs, and only until it is reaped.
  const auto& share = bin::verb_share("hello");
  // The place is released by wait(), not by the process ending, so the count of one below holds
  // even if the short-lived child has already exited.
  auto held = process::Child::spawn(bin::command("tarnquiver").arg("hello"));
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(share.running(), 1u);
  EXPECT_EQ(bin::tool_share(bin::ToolKind::listing).running(), 0u);
  held->wait();
  EXPECT_EQ(share.running(), 0u);
  // A program other than the tool must leave the count untouched while its child is still
  // unreaped.
  auto other = process::Child::spawn(process::Command("/bin/true"));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(share.running(), 0u);
  other->wait();
}

// With no package, override or copy in the search directories, command() still returns a command
// carrying the bare name. The failure appears only when it is spawned.
TEST_F(BinTest, ToolFoundNowhereFailsToStart) {
  const process::Command cmd = bin::command("tarnquiver");
  EXPECT_EQ(cmd.program, "tarnquiver");
  EXPECT_EQ(cmd.env_value("TARNQUIVER_PACKAGE_ROOT"), std::nullopt);
  EXPECT_FALSE(process::Child::spawn(cmd));
}

TEST_F(BinTest, MlxServerFromOverrideStatusOrSearch) {
  const fs::path launcher = write_file(tools_.root() / "venv/bin/mlx_vlm.server", "#!x\n", 0755);
  // The fallback result. It differs from the launcher's path, so each row shows whether the status
  // or the search supplied the answer.
  const fs::path on_path = write_file(tools_.bin() / "mlx_vlm.server", "x", 0755);
  tools_.env().set("TARNQUIVER_BIN", testing::fake("tarnquiver").string());
  const std::string healthy =
      json::write(json::Value{{"healthy", true}, {"server_binary", launcher.string()}});

  struct Case {
    std::string label;
    std::optional<std::string> override_env;
    std::string status;
    int exit = 0;
    std::string want;
  };
  // The first row pairs an empty status with exit code 1, so only the override can produce its
  // answer. "status failing" sends healthy output with exit code 1 and expects the search result:
  // output from a failed call is not used.
  const std::vector<Case> cases = {
      {"override naming a file", launcher.string(), "", 1, launcher.string()},
      {"override naming nothing falls through", (tools_.root() / "nope").string(), healthy, 0, launcher.string()},
      {"healthy status", std::nullopt, healthy, 0, launcher.string()},
      {"unhealthy status", std::nullopt,
       json::write(json::Value{{"healthy", false}, {"server_binary", launcher.string()}}), 0, on_path.string()},
      {"status failing", std::nullopt, healthy, 1, on_path.string()},
      {"status not JSON", std::nullopt, "healthy", 0, on_path.string()},
      {"server binary missing", std::nullopt,
       json::write(json::Value{{"healthy", true}, {"server_binary", "/nonexistent/mlx"}}), 0, on_path.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv env;
    c.override_env ? env.set("TARNQUIVER_MLX_VLM_SERVER", *c.override_env) : env.unset("TARNQUIVER_MLX_VLM_SERVER");
    env.set("FAKE_TARNQUIVER_STATUS", c.status).set("FAKE_TARNQUIVER_EXIT", std::to_string(c.exit));
    EXPECT_EQ(bin::mlx_server(), c.want);
  }
}

TEST_F(BinTest, MlxPythonReadsTheLauncherShebang) {
  const fs::path python = write_file(tools_.root() / "venv/bin/python3", "x", 0755);
  struct Case {
    std::string label;
    std::optional<std::string> launcher;  // content; none: no launcher at all
    Result<std::string> want;
  };
  const fs::path launcher = tools_.root() / "venv/bin/mlx_vlm.server";
  // Spaces around the shebang line are trimmed, and the rest is taken whole as one path.
  // "/usr/bin/env python3" is therefore looked up as a single file name, space included, and
  // reported missing.
  const std::vector<Case> cases = {
      {"interpreter present", "  #!" + python.string() + "  \nimport x\n", python.string()},
      {"through env", "#!/usr/bin/env python3\n",
       fail("MLX-VLM Python runtime is missing: /usr/bin/env python3")},
      {"interpreter gone", "#!/nonexistent/python\n", fail("MLX-VLM Python runtime is missing: /nonexistent/python")},
      {"no shebang", "import x\n", fail("MLX-VLM launcher has no Python shebang: " + launcher.string())},
      {"no launcher", std::nullopt,
       fail("cannot inspect MLX-VLM runtime at mlx_vlm.server: No such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv env;
    // The rows share one launcher path, so the previous file is removed first; the last row
    // depends on none being there.
    fs::remove(launcher);
    if (c.launcher) {
      write_file(launcher, *c.launcher, 0755);
      env.set("TARNQUIVER_MLX_VLM_SERVER", launcher.string());
    } else {
      // The tool override names nothing and no package exists, so there is no status to read, and
      // the search finds no launcher either. The lookup ends at the bare name, which is why the
      // expected error says "mlx_vlm.server" without a directory.
      env.unset("TARNQUIVER_MLX_VLM_SERVER").set("TARNQUIVER_BIN", "/nonexistent");
    }
    EXPECT_EQ(bin::mlx_python(), c.want);
  }
}

// A node helper whose heap runs out prints its garbage collector's trace and stacks; none of it
// is passed on, the helper's own earlier line is.
TEST(BinDiagnostic, ReplacesTheRuntimesFatalReportWithOneSentence) {
  process::Command cmd(TQ_NODE);
  // Capping the old heap at 16 MB makes the endless array run out of memory quickly. The helper
  // writes its own line first, so the report has something worth keeping.
  cmd.arg("--max-old-space-size=16").arg("-e").arg(
      "process.stderr.write('tarnquiver: reading the table\\n'); const a = []; for (;;) a.push({ x: 'y'.repeat(64) + a.length });");
  auto out = process::run(std::move(cmd));
  ASSERT_TRUE(out) << out.error();
  ASSERT_FALSE(out->status.success());
  // Confirms that the runtime really died of heap exhaustion; a different failure would make the
  // comparison below meaningless.
  ASSERT_NE(out->err.find("heap out of memory"), std::string::npos) << out->err;
  EXPECT_EQ(bin::without_runtime_dump(out->err), "tarnquiver: reading the table\nThe Tarnquiver CLI ran out of memory.");
  // Ordinary error text passes through unchanged, down to its final newline. In the next check a
  // fatal report that does not mention memory gets the general sentence, and its leading blank
  // lines go with it.
  EXPECT_EQ(bin::without_runtime_dump("tarnquiver: the table has no rows\n"), "tarnquiver: the table has no rows\n");
  EXPECT_EQ(bin::without_runtime_dump("\n\n#\n# Fatal error in , line 0\n# Check failed\n"),
            "The Tarnquiver CLI stopped on an internal fault.");
}

}  // namespace
}  // namespace tq
