// The comparison packet and the AutomationBench handoff packet: what they hold, the files they
// leave, and their refusals.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/time.h"
#include "fusion/automationbench_handoff.h"
#include "fusion/export_location.h"
#include "fusion/fusion_comparison.h"
#include "fusion/report_rows.h"
#include "server/temp_home.h"
#include "support/checked.h"
#include "support/store_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

// Binary mode matters because the results are hashed and compared byte for byte. A file that can't
// be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the comparison export against the fixture's store, with a temporary home to hold the
// default exports root.
class ComparisonExport : public testing::StoreTest {
 protected:
  Result<fusion::FusionBenchmarkComparisonExport> run(std::optional<std::string> output_path,
                                                      std::optional<std::uint32_t> limit = std::nullopt) {
    // The last argument lifts the restriction to the exports root, which lets the tests write to
    // other directories under the temporary home.
    return commands::export_fusion_benchmark_comparison_impl(*db_, {.limit = limit, .output_path = output_path},
                                                             false);
  }
  // Stores one route decision. The assertion only returns from this helper, so after a failed
  // insert the calling test goes on and fails later on its counts.
  void decide(std::string policy_class, std::string route, bool escalate = false) {
    db::FusionRouteDecisionInput in{.prompt_excerpt = "what is this",
                                    .recommended_route = std::move(route),
                                    .escalate_gateway = escalate,
                                    .reason = "r",
                                    .policy_class = std::move(policy_class)};
    ASSERT_TRUE(db_->record_fusion_route_decision(in));
  }
  fs::path root() const { return home_.path() / ".tarnquiver" / "exports"; }

  testing::TempHome home_;
};

// With nothing stored, the export still succeeds and writes both files. The file name is spelled
// out in full, so the test depends on a clock that stands at 2025-03-07 14:05:09 UTC.
TEST_F(ComparisonExport, EmptyStoreWritesAZeroByteLinesFile) {
  auto done = run(std::nullopt);
  ASSERT_TRUE(done) << done.error();
  const fs::path packet_path = root() / "fusion-benchmark" / "comparison-20250307T140509Z.json";
  // The export reports the path with links resolved. The expected path needs the same treatment,
  // since a temporary directory may itself be reached through a link; canonical requires the file
  // to exist, so this must come after the run.
  EXPECT_EQ(done->path, fs::canonical(packet_path).string());
  const auto& p = done->packet;
  EXPECT_EQ(p.provenance.eval_results_path, "comparison-20250307T140509Z.eval-results.jsonl");
  // This is the SHA-256 digest of zero bytes, so an empty lines file still gets a real digest and
  // not a blank field.
  EXPECT_EQ(p.provenance.eval_results_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(p.provenance.eval_result_rows, 0u);
  EXPECT_TRUE(p.provenance.splits.empty());
  EXPECT_EQ(p.route_policy.rows, 0u);
  EXPECT_TRUE(p.route_policy.groups.empty());
  EXPECT_TRUE(p.summary.runs.empty());
  EXPECT_EQ(fs::file_size(root() / "fusion-benchmark" / p.provenance.eval_results_path), 0u);
  // The file must be the returned packet in pretty form plus one newline, so what the caller
  // receives and what is on disk can't drift apart.
  EXPECT_EQ(read_file(packet_path), json::write_pretty(p) + "\n");
  EXPECT_TRUE(time::parse_rfc3339(p.created_at)) << p.created_at;
  EXPECT_TRUE(read_file(packet_path).starts_with(
      "{\n  \"schema_version\": \"tarnquiver.fusion_benchmark_comparison.v1\",\n  \"created_at\": "));
}

// Both files' names must fit the 255-byte limit; the sibling's is the stem plus 19 bytes.
TEST_F(ComparisonExport, NamesAreCheckedAgainstTheFileNameLimitBeforeWriting) {
  // Builds the expected refusal. The "{stem}" in it is literal text of the message, not a
  // placeholder to fill in; only the byte count varies.
  const auto too_long_for_sibling = [](int bytes) {
    return "output_path file name is too long for its eval-results file: \"{stem}.eval-results.jsonl\" would be " +
           std::to_string(bytes) + " bytes, over the 255-byte limit for file names; keep the name without its extension "
           "to 236 bytes";
  };
  // A stem of 236 bytes gives a sibling of 236 + 19 = 255 bytes, which just fits, and 237 gives
  // 256, which does not. The last name has no extension and is 256 bytes by itself. Its sibling
  // would be too long as well, but the message about the name itself is the one expected, so that
  // check has to come first.
  const struct {
    std::string name;
    std::string want;  // empty: written
  } cases[] = {
      {std::string(236, 's') + ".json", ""},
      {std::string(236, 's'), ""},
      {std::string(237, 's') + ".json", too_long_for_sibling(256)},
      {std::string(250, 's') + ".json", too_long_for_sibling(269)},
      {std::string(256, 's'), "output_path file name is 256 bytes long; file names are limited to 255 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    // Each case gets a directory of its own, named after its length. The lengths all differ, so an
    // earlier successful case can't create the directory that a refused case expects to be absent.
    const fs::path dir = home_.path() / "out" / std::to_string(c.name.size());
    auto done = run((dir / c.name).string());
    if (c.want.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_TRUE(fs::exists(dir / c.name));
      EXPECT_TRUE(fs::exists(dir / done->packet.provenance.eval_results_path));
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.want);
      EXPECT_FALSE(fs::exists(dir)) << "nothing is written, not even the directory";
    }
  }
}

// Stores three rows, two of them with the same run, split and harness digest, and checks that the
// provenance lists hold each value once and in sorted order. "fusion-1" comes first although a
// "fusion-2" row was stored before it.
TEST_F(ComparisonExport, LinesFileSitsBesideThePacketAndMatchesItsDigest) {
  auto a = testing::bench_row("fusion-2", "main-only", "m", false, "ok");
  a.split = "dev";
  a.harness_sha256 = "h2";
  a.cost_basis = "list";
  auto b = testing::bench_row("fusion-1", "main-only", "m", true, "error");
  b.harness_sha256 = "h1";
  auto c = testing::bench_row("fusion-2", "main-only", "m", false, "ok");
  c.split = "dev";
  c.harness_sha256 = "h2";
  for (const auto& row : {a, b, c}) testing::store_row(*db_, row);

  const fs::path dir = home_.path() / "reports";
  struct Case {
    // Only the last extension is replaced: "a.b.json" keeps "a.b" as its stem, and "report", which
    // has none, is used whole.
    std::string name;
    std::string sibling;
  } cases[] = {{"report", "report.eval-results.jsonl"}, {"a.b.json", "a.b.eval-results.jsonl"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = run((dir / c.name).string());
    ASSERT_TRUE(done) << done.error();
    const auto& prov = done->packet.provenance;
    EXPECT_EQ(prov.eval_results_path, c.sibling);
    const std::string lines = read_file(dir / c.sibling);
    // The digest is recomputed from the bytes on disk, so it vouches for the file itself and not
    // only for the records held in memory.
    EXPECT_EQ(prov.eval_results_sha256, commands::sha256_hex(lines));
    EXPECT_EQ(lines, fusion::eval_result_lines(done->packet.eval_results));
    EXPECT_EQ(prov.eval_result_rows, 3u);
    EXPECT_EQ(prov.run_ids, (std::vector<std::string>{"fusion-1", "fusion-2"}));
    EXPECT_EQ(prov.splits, (std::vector<std::string>{"dev", "none"}));
    EXPECT_EQ(prov.harness_sha256s, (std::vector<std::string>{"h1", "h2"}));
    EXPECT_TRUE(prov.split_sha256s.empty());
    // Only one row has a cost basis, and the rows without one add no entry. The empty list of
    // split digests above follows the same rule.
    EXPECT_EQ(prov.cost_bases, (std::vector<std::string>{"list"}));
    // Newest row first.
    EXPECT_EQ(done->packet.eval_results.front().status, "unscored");
    EXPECT_EQ(done->packet.eval_results[1].status, "error");
  }
  // A limit of 0 is raised to 1: the packet holds one of the three rows, not none.
  auto one = run((dir / "one.json").string(), 0);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->packet.eval_results.size(), 1u);
}

// Classes "a" and "c" tie at two rows each, and "c" is recorded first. Its place at the end
// therefore shows that ties are settled by class name and not by arrival.
TEST_F(ComparisonExport, PolicyGroupsLargestFirstThenByClass) {
  for (int i = 0; i < 2; ++i) decide("c", "local");
  // Only the first of these three asks for escalation. The group still counts 3 gateway rows and 0
  // sidekick upgrades, so the flag does not move a row to another counter.
  for (int i = 0; i < 3; ++i) decide("b", "gateway", i == 0);
  for (int i = 0; i < 2; ++i) decide("a", "local");
  // A bare relative name lands under the exports root of the temporary home.
  auto done = run("policy.json");
  ASSERT_TRUE(done) << done.error();
  const auto& policy = done->packet.route_policy;
  EXPECT_EQ(policy.rows, 7u);
  ASSERT_EQ(policy.groups.size(), 3u);
  EXPECT_EQ(json::write(policy.groups[0]),
            R"({"policy_class":"b","rows":3,"sidekick_rows":0,"gateway_rows":3,"sidekick_upgrade_rows":0,)"
            R"("local_rows":0})");
  EXPECT_EQ(policy.groups[1].policy_class, "a");
  EXPECT_EQ(policy.groups[2].policy_class, "c");
  EXPECT_EQ(policy.groups[2].local_rows, 2u);
  ASSERT_EQ(policy.decisions.size(), 7u);
  // Decisions are listed newest first, and the "a" ones were recorded last.
  EXPECT_EQ(policy.decisions.front().policy_class, "a");
  EXPECT_EQ(policy.decisions.front().prompt_excerpt, "what is this");
}

// Makes a good export, blocks the packet's path with a directory, and exports again. The lines
// file must stay as it was, or it would no longer match the packet it was written with.
TEST_F(ComparisonExport, APacketPathThatIsADirectoryKeepsTheEarlierExport) {
  testing::store_row(*db_, testing::bench_row("fusion-1", "main-only", "m", false, "ok"));
  const fs::path dir = home_.path() / "out";
  ASSERT_TRUE(run((dir / "p.json").string()));
  const std::string earlier = read_file(dir / "p.eval-results.jsonl");
  // An unreadable file would also read as empty, so this makes sure that the later comparison has
  // real content to compare.
  ASSERT_FALSE(earlier.empty());

  // The extra row makes the second export's lines differ from the first's. Without it, a wrongly
  // replaced file would look unchanged.
  testing::store_row(*db_, testing::bench_row("fusion-2", "main-only", "m", false, "ok"));
  fs::remove(dir / "p.json");
  fs::create_directory(dir / "p.json");
  auto failed = run((dir / "p.json").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory");
  EXPECT_EQ(read_file(dir / "p.eval-results.jsonl"), earlier);
  // The two entries are the old lines file and the blocking directory; a temporary file left by
  // the failed export would be a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// Dropping the table makes reading the decisions fail. The root must not exist afterwards, so
// everything has to be read from the store before the first directory is created.
TEST_F(ComparisonExport, StoreFailureWritesNothing) {
  exec("DROP TABLE fusion_route_decisions");
  auto failed = run(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("fusion_route_decisions"), std::string::npos) << failed.error();
  EXPECT_FALSE(fs::exists(root()));
}

// ---------------------------------------------------------------------------------------------

class HandoffExport : public ::testing::Test {
 protected:
  // Restricted by default, as for an outside caller; a test passes false to act as the window. The
  // fixed 40123 is the server port expected in the callback URLs.
  Result<fusion::AutomationBenchHandoffExport> run(fusion::ExportAutomationBenchHandoffRequest request,
                                                   bool restricted = true) {
    return commands::export_automationbench_handoff_impl(request, restricted, 40123);
  }
  testing::TempHome home_;
  // Holds the clock at 2026-01-02T03:04:05.678Z for the whole test, so that ids, names and
  // timestamps can be written out as constants.
  time::ScopedClock clock_{std::make_shared<time::FixedClock>(time::from_unix_millis(1767323045678))};
};

// An empty request shows every default. One instant appears in three forms: whole seconds without
// punctuation in the file name, milliseconds since 1970 in the run id, and RFC 3339 with
// milliseconds in created_at.
TEST_F(HandoffExport, DefaultPacketNamesEachCandidateRunAndTheServersPort) {
  auto done = run({});
  ASSERT_TRUE(done) << done.error();
  const auto& p = done->packet;
  const fs::path path = home_.path() / ".tarnquiver/exports/fusion-benchmark/automationbench-handoff-20260102T030405Z.json";
  EXPECT_EQ(done->path, fs::canonical(path).string());
  EXPECT_EQ(read_file(path), json::write_pretty(p) + "\n");
  EXPECT_EQ(p.run_id, "automationbench-1767323045678");
  EXPECT_EQ(p.created_at, "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(p.domains, std::vector<std::string>{"simple"});
  EXPECT_EQ(p.num_examples, 5u);
  // Each candidate's run id is the packet's run id, a hyphen and the candidate's name, in the
  // order the candidates are declared.
  std::vector<std::string> run_ids;
  for (const auto& c : p.candidates) run_ids.push_back(c.run_id);
  EXPECT_EQ(run_ids, (std::vector<std::string>{"automationbench-1767323045678-gateway-glm",
                                               "automationbench-1767323045678-local-main",
                                               "automationbench-1767323045678-local-fast"}));
  EXPECT_EQ(p.commands.back(),
            "cd AutomationBench && uv run auto-bench --model <candidate-model-or-base-url> --domains simple "
            "--num-examples 5");
  EXPECT_EQ(json::write(p.callback),
            R"({"auth":"Authorization: Bearer <desktop server token>","content_type":"application/json",)"
            R"("export_comparison_url":"http://127.0.0.1:40123/api/fusion/benchmark-export","method":"POST",)"
            R"("record_result_url":"http://127.0.0.1:40123/api/fusion/benchmark-results"})");
  // The window's form: declared order, the mapping's keys sorted.
  EXPECT_EQ(json::write(p.candidates[1]),
            R"({"candidate":"local-main","run_id":"automationbench-1767323045678-local-main","route":"local",)"
            R"("model":"warm main Tarnquiver model","local_model_required":true,"gateway_required":false,)"
            R"("result_mapping":{"completion_tokens":"output tokens when available",)"
            R"("elapsed_ms":"wall clock for the example","gateway_used":false,)"
            R"("local_mem_gb":"resident local model memory when route is local","mode":"automationbench",)"
            R"("model":"resolved model id used by the runner",)"
            R"("notes":"domain, example id, assertion summary, and failure reason",)"
            R"("prompt_tokens":"input tokens when available",)"
            R"("score":"AutomationBench pass/partial score normalized to 0..1","status":"ok | error | skipped",)"
            R"("task_id":"AutomationBench example id or domain/example id"}})");
  // The mapping is filled in for each candidate: gateway_used is true for this gateway candidate
  // and false for the local one above.
  EXPECT_EQ(p.candidates[0].result_mapping["gateway_used"], true);
  EXPECT_TRUE(p.candidates[0].gateway_required);
}

// One table covers three kinds of result, and the loop picks what to compare: the error if the
// export failed, the joined run ids if the row set a run id, and otherwise the tail of the last
// command.
TEST_F(HandoffExport, RequestVariants) {
  using Strings = std::vector<std::string>;
  // Some rows pin less obvious rules. Zero examples become 1, and an empty domain list is accepted
  // although an empty domain name is not. Repeated candidates are kept twice. The id " r " keeps
  // its spaces, yet one made only of whitespace is refused, and that refusal comes before the
  // unknown candidate "nope" in the same row is reported.
  struct Case {
    const char* name;
    fusion::ExportAutomationBenchHandoffRequest request;
    std::string want;  // the third command's tail, the candidates' run ids joined, or an error
  } cases[] = {
      {"zero examples", {.num_examples = 0}, "--domains simple --num-examples 1"},
      {"many examples", {.num_examples = 1000}, "--domains simple --num-examples 1000"},
      {"two domains", {.domains = Strings{"a", "b"}}, "--domains a,b --num-examples 5"},
      {"no domains", {.domains = Strings{}}, "--domains  --num-examples 5"},
      {"dotted domain", {.domains = Strings{"a.b_c-d"}}, "--domains a.b_c-d --num-examples 5"},
      {"spaced domain", {.domains = Strings{"a b"}}, "invalid AutomationBench domain: a b"},
      {"shell domain", {.domains = Strings{"simple", "x;y"}}, "invalid AutomationBench domain: x;y"},
      {"empty domain", {.domains = Strings{""}}, "invalid AutomationBench domain: "},
      {"repeats", {.run_id = "r", .candidates = Strings{"local-fast", "local-fast"}}, "r-local-fast r-local-fast"},
      {"no candidates", {.run_id = "r", .candidates = Strings{}}, ""},
      {"spaced run id", {.run_id = " r ", .candidates = Strings{"local-main"}}, " r -local-main"},
      {"letter case", {.candidates = Strings{"Local-Main"}}, "unknown Fusion benchmark candidate: Local-Main"},
      {"blank run id", {.run_id = " \t", .candidates = Strings{"nope"}}, "run_id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = c.request;
    // A relative name passes the restricted check, and every successful row replaces the same
    // file.
    request.output_path = std::string("variants.json");
    auto done = run(request);
    std::string got;
    if (!done) {
      got = done.error();
    } else if (c.request.run_id) {
      for (const auto& cand : done->packet.candidates) got += (got.empty() ? "" : " ") + cand.run_id;
    } else {
      const auto& command = done->packet.commands.back();
      // Drops the fixed start of the command, so the rows state only the part that depends on the
      // request.
      got = command.substr(command.find("--domains"));
    }
    EXPECT_EQ(got, c.want);
  }
}

// A bad candidate and a path outside the root must both be refused before anything is created,
// even the ~/.tarnquiver directory.
TEST_F(HandoffExport, RefusalsWriteNothing) {
  auto failed = run({.candidates = std::vector<std::string>{"nope"}});
  EXPECT_EQ(testing::error_of(failed), "unknown Fusion benchmark candidate: nope");
  auto outside = run({.output_path = "/tmp/handoff.json"});
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("output_path must stay under ")) << outside.error();
  EXPECT_FALSE(fs::exists(home_.path() / ".tarnquiver"));
  // Without the restriction a path outside the root is accepted, and the missing "mine" directory
  // is created along the way.
  auto window = run({.output_path = (home_.path() / "mine" / "h.json").string()}, false);
  ASSERT_TRUE(window) << window.error();
  EXPECT_TRUE(fs::exists(home_.path() / "mine" / "h.json"));
}

}  // namespace
}  // namespace tq
