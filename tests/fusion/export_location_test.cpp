// Where export files go (the resolver for the window and for outside callers), how they are
// written, and the evaluation-result record built from a stored row.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "fusion/eval_result.h"
#include "fusion/export_location.h"
#include "fusion/report_rows.h"
#include "server/temp_home.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that comparisons see the exact bytes on disk. A file that can't be opened
// yields an empty string, so a missing file and an empty one look the same to the caller.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a table through the resolver and compares one string per row: the resolved path on success,
// the error text on refusal. The expected root is derived from the temporary home, so that object
// has to exist before the constants below it.
TEST(ExportPath, ResolvesOrRefusesEachForm) {
  testing::TempHome home;
  const fs::path root = home.path() / ".tarnquiver" / "exports";
  const fs::path def = fs::path("fusion-benchmark") / "comparison-x.json";
  const std::string no_dots = "output_path may not contain '..'";
  const std::string not_file = "output_path must name a file inside the exports root";
  const std::string plain =
      "output_path may use only ASCII letters, digits, '.', '_' and '-' in its names, with '/' between them";
  const std::string outside = "output_path must stay under " + root.string() + " for API/MCP callers";
  // The rows also fix which check wins. "/abs/../x" is both absolute and dotted, and the '..'
  // message is the one reported. The "-old" row starts with the root's own text, so a bare string
  // prefix test would wrongly accept it. With restricted false, an absolute path is kept as given
  // and a relative one is joined to the root without being normalized, '..' and spaces included.
  struct Case {
    std::optional<std::string> input;
    bool restricted;
    std::string want;  // a path, or an error text
  } cases[] = {
      {std::nullopt, true, (root / def).string()},
      {"   ", true, (root / def).string()},
      {"runs/a.json", true, (root / "runs/a.json").string()},
      {"  runs/a.json\t", true, (root / "runs/a.json").string()},
      {(root / "sub/a.json").string(), true, (root / "sub/a.json").string()},
      {"../a.json", true, no_dots},
      {"/abs/../x", true, no_dots},
      {"/tmp/outside.json", true, outside},
      {root.string() + "-old/a.json", true, outside},
      {root.string(), true, not_file},
      {".", true, not_file},
      {"runs/", true, not_file},
      {"runs/a b.json", true, plain},
      {"runs/a;b.json", true, plain},
      {"r\xC3\xA9sum\xC3\xA9/a.json", true, plain},
      {"/tmp/x.json", false, "/tmp/x.json"},
      {"../x.json", false, (root / "../x.json").string()},
      {"a b/c.json", false, (root / "a b/c.json").string()},
  };
  for (const auto& c : cases) {
    // An absent input has no text to show in a failure trace, so a placeholder stands in for it.
    SCOPED_TRACE(c.input.value_or("<absent>") + (c.restricted ? " restricted" : ""));
    auto got = commands::resolve_export_output_path(c.input, def, c.restricted);
    EXPECT_EQ(got ? got->string() : got.error(), c.want);
  }
  // Resolving has to stay free of side effects: not even the accepted rows may create the exports
  // root.
  EXPECT_FALSE(fs::exists(root)) << "resolving touches nothing";
}

// Writes a pair of files, makes the second one impossible to write, and checks that the first
// still has its old content. Then it clears the obstacle and checks that the same call replaces
// both.
TEST(ExportFiles, ReplaceEarlierFilesOnlyWhenEveryFileIsWritten) {
  testing::TempHome home;
  const fs::path dir = home.path() / "out";
  fusion::ExportFile lines{dir / "a.eval-results.jsonl", "new lines\n"};
  fusion::ExportFile packet{dir / "a.json", "{}\n"};
  ASSERT_TRUE(fusion::write_export_files({{lines.path, "old lines\n"}, {packet.path, "old\n"}}, false));

  // A directory where the second file goes: the first keeps its earlier content.
  fs::remove(packet.path);
  // A regular file can't be renamed over a directory, so the failure comes at the second file. The
  // lines file is listed first on purpose: a writer that finished each file in turn would already
  // have replaced it.
  fs::create_directory(packet.path);
  auto failed = fusion::write_export_files({lines, packet}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory");
  EXPECT_EQ(read_file(lines.path), "old lines\n");

  // The directory is empty, so a plain remove is enough to free the path for the retry.
  fs::remove(packet.path);
  ASSERT_TRUE(fusion::write_export_files({lines, packet}, false));
  EXPECT_EQ(read_file(lines.path), "new lines\n");
  struct stat st {};
  ASSERT_EQ(::stat(packet.path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing temporary is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST(ExportFiles, ANameThatFitsIsWrittenWhateverItsLength) {
  testing::TempHome home;
  // Names up to the file system's limit: a temporary sibling built from the name would not fit.
  for (std::size_t stem : {215u, 236u, 249u}) {
    SCOPED_TRACE(stem);
    const fs::path target = fusion::exports_root() / (std::string(stem, 'c') + ".json");
    // replace_extension changes the path it is called on, so it works on a copy and target keeps
    // its ".json" name.
    auto written = fusion::write_export_files({{target, "{}\n"}, {fs::path(target).replace_extension(".jsonl"), "\n"}}, true);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(target), "{}\n");
  }
}

// A path can look as if it lies under the root and still lead out through a symlink. The test
// shows that the resolver accepts such a path from its text, and that the restricted write is what
// refuses it.
TEST(ExportFiles, RestrictedWritesRefuseALinkOutOfTheRoot) {
  testing::TempHome home;
  const fs::path root = fusion::exports_root();
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The first export makes the root, and a fresh ~/.tarnquiver owner-only.
  ASSERT_TRUE(fusion::write_export_files({{root / "first.json", "{}\n"}}, true));
  struct stat st {};
  ASSERT_EQ(::stat((home.path() / ".tarnquiver").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The link can only be made now, because the export above is what creates the root directory.
  fs::create_directory_symlink(elsewhere, root / "link");
  const std::string outside = "output_path must stay under " + root.string() + " for API/MCP callers";

  // In the second path "deeper" does not exist yet, so the writer must notice the link before it
  // creates parent directories. Otherwise "deeper" would appear in the outside directory and the
  // emptiness check below would fail.
  for (const char* relative : {"link/a.json", "link/deeper/a.json"}) {
    SCOPED_TRACE(relative);
    auto path = commands::resolve_export_output_path(std::string(relative), "x.json", true);
    ASSERT_TRUE(path) << path.error();
    auto written = fusion::write_export_files({{*path, "{}\n"}}, true);
    // Turns an unexpected success into the word "written", so that a failure prints a readable
    // difference.
    EXPECT_EQ(written ? std::string("written") : written.error(), outside);
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The window may follow the link.
  ASSERT_TRUE(fusion::write_export_files({{root / "link" / "a.json", "{}\n"}}, false));
  EXPECT_TRUE(fs::exists(elsewhere / "a.json"));
}

// Only the exact text "ok" counts as success, and without a score it becomes "unscored". "skipped"
// stays as it is with or without a score. Other texts, including "OK", " ok" and the empty one,
// become "error".
TEST(EvalResult, StatusFollowsTheRowStatusAndScore) {
  struct Case {
    const char* status;
    std::optional<double> score;
    const char* want;
  } cases[] = {
      {"ok", 0.9, "ok"},          {"ok", std::nullopt, "unscored"}, {"skipped", 1.0, "skipped"},
      {"skipped", std::nullopt, "skipped"}, {"error", 0.3, "error"}, {"OK", 1.0, "error"},
      {" ok", 1.0, "error"},      {"", std::nullopt, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto row = testing::bench_row("r", "main-only", "m", false, c.status);
    row.score = c.score;
    auto result = commands::eval_result_v1(row);
    EXPECT_EQ(result.status, c.want);
    // The score is carried over unchanged whatever the status turns into, so an "error" row keeps
    // its 0.3.
    EXPECT_EQ(result.score, c.score);
  }
}

// Pins the exact bytes of two records. Each ends in a newline, absent values are written as null
// instead of being left out, and a split that was not set reads "none". The fourth argument of
// bench_row shows up as the route: true gives "gateway", false gives "local".
TEST(EvalResult, LinesAreCompactInDeclaredOrder) {
  auto row = testing::bench_row("fusion-1", "main-only", "glm-5.2", true, "ok");
  row.capture_run_id = "desktop-1";
  row.score = 1.0;
  row.prompt_tokens = 12;
  row.elapsed_ms = 340;
  row.cost_basis = "list";
  auto plain = testing::bench_row("fusion-1", "main-only", "m", false, "skipped");
  plain.split = "dev";
  plain.harness_sha256 = "h";
  EXPECT_EQ(fusion::eval_result_lines({commands::eval_result_v1(row), commands::eval_result_v1(plain)}),
            R"({"schema_version":"tarnquiver.eval_result.v1","run_id":"fusion-1","capture_run_id":"desktop-1",)"
            R"("runtime_backend":"vesk","task_id":"task","split":"none","score":1.0,"subscores":null,)"
            R"("status":"ok","model":"glm-5.2","route":"gateway","cost":{"usd":null,"basis":"list"},)"
            R"("tokens":{"prompt":12,"completion":null},"latency_ms":340,"created_at":"2025-03-07T14:05:09Z",)"
            R"("provenance":{"harness_sha256":null,"split_sha256":null,"artifact_refs":[]},"mode":"main-only"})"
            "\n"
            R"({"schema_version":"tarnquiver.eval_result.v1","run_id":"fusion-1","capture_run_id":null,)"
            R"("runtime_backend":"vesk","task_id":"task","split":"dev","score":null,"subscores":null,)"
            R"("status":"skipped","model":"m","route":"local","cost":{"usd":null,"basis":null},)"
            R"("tokens":{"prompt":null,"completion":null},"latency_ms":null,"created_at":"2025-03-07T14:05:09Z",)"
            R"("provenance":{"harness_sha256":"h","split_sha256":null,"artifact_refs":[]},"mode":"main-only"})"
            "\n");
  // No records means no bytes at all, not a lone newline.
  EXPECT_EQ(fusion::eval_result_lines({}), "");
}

}  // namespace
}  // namespace tq
