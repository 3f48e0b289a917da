/*
 * Builds the comparison packet from the store and writes it together with a sibling JSONL file of
 * the same results. The export reads the summary, the benchmark rows and the route decisions under
 * one shared limit, then folds rows and decisions through two helpers that touch neither store nor
 * disk. Both output names are settled before anything is written. The sibling's text is rendered
 * before the packet, because the packet carries its hash and name. Both files go to the writer in
 * one call, and the caller gets the packet back as well.
 */
#include "fusion/fusion_comparison.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/text.h"
#include "core/time.h"
#include "fusion/export_location.h"
#include "store/db.h"

namespace tq::fusion {

namespace fs = std::filesystem;

namespace {

// Applies when the request names no limit; the same number goes to the summary and to both list
// reads.
constexpr std::uint32_t kDefaultComparisonLimit = 500;
// The longest file name, in bytes, that Linux and macOS file systems take.
constexpr std::size_t kMaxFileNameBytes = 255;
constexpr std::string_view kSiblingSuffix = ".eval-results.jsonl";

// A std::set iterates in ascending order without repeats, so a plain copy is already sorted and
// distinct.
std::vector<std::string> sorted_list(const std::set<std::string>& values) {
  return {values.begin(), values.end()};
}

// "{stem}.eval-results.jsonl" beside the packet; "comparison" for a path with no stem.
fs::path eval_results_sibling(const fs::path& packet) {
  // stem() drops only the last extension, so "a.b.json" gives "a.b.eval-results.jsonl".
  std::string stem = text::from_utf8_lossy(packet.stem().string());
  if (stem.empty()) stem = "comparison";
  return packet.parent_path() / (stem + std::string(kSiblingSuffix));
}

// Both file names must fit before anything is written: the sibling's name is the packet's stem
// plus 19 bytes, so a packet name that fits can still leave no room for it.
Status check_name_lengths(const fs::path& packet, const fs::path& sibling) {
  const std::string packet_name = packet.filename().string();
  const std::string sibling_name = sibling.filename().string();
  if (packet_name.size() > kMaxFileNameBytes) {
    return fail(fmt::format("output_path file name is {} bytes long; file names are limited to {} bytes",
                            packet_name.size(), kMaxFileNameBytes));
  }
  if (sibling_name.size() > kMaxFileNameBytes) {
    // The suffix takes 19 bytes, which leaves 236 for the stem. A 242-byte packet name ending in
    // ".json" passes the check above, but its 237-byte stem makes a sibling name of 256 bytes. The
    // doubled braces print a literal {stem}.
    return fail(fmt::format(
        "output_path file name is too long for its eval-results file: \"{{stem}}{}\" would be {} bytes, over the "
        "{}-byte limit for file names; keep the name without its extension to {} bytes",
        kSiblingSuffix, sibling_name.size(), kMaxFileNameBytes, kMaxFileNameBytes - kSiblingSuffix.size()));
  }
  return {};
}

}  // namespace

FusionRoutePolicyExport route_policy_export(std::vector<db::FusionRouteDecisionRow> decisions) {
  // The map holds the classes in byte order, and the stable sort below relies on that for ties.
  std::map<std::string, FusionRoutePolicySummary> groups;
  for (const auto& d : decisions) {
    auto& g = groups[d.policy_class];
    g.policy_class = d.policy_class;
    ++g.rows;
    if (d.use_sidekick) ++g.sidekick_rows;
    // The counters can overlap: a row recommended "local" with escalate_gateway set adds to both
    // gateway_rows and local_rows, so they need not sum to rows.
    if (d.escalate_gateway || d.recommended_route == "gateway") ++g.gateway_rows;
    if (d.upgrade_sidekick) ++g.sidekick_upgrade_rows;
    if (d.recommended_route == "local") ++g.local_rows;
  }
  FusionRoutePolicyExport out;
  // The size has to be read before decisions is moved into the result.
  out.rows = decisions.size();
  for (auto& [name, group] : groups) out.groups.push_back(std::move(group));
  // Equal counts keep the map's order: classes a, b and c with 2, 5 and 2 rows come out as b, a,
  // c.
  std::stable_sort(out.groups.begin(), out.groups.end(), [](const auto& a, const auto& b) { return a.rows > b.rows; });
  out.decisions = std::move(decisions);
  return out;
}

ExportPacketProvenance collect_provenance(const std::vector<EvalResultV1>& results) {
  std::set<std::string> run_ids, splits, harness, split_hashes, bases;
  for (const auto& r : results) {
    run_ids.insert(r.run_id);
    splits.insert(r.split);
    // An absent hash or cost basis adds nothing, so these lists are empty when no result carries
    // one.
    if (r.provenance.harness_sha256) harness.insert(*r.provenance.harness_sha256);
    if (r.provenance.split_sha256) split_hashes.insert(*r.provenance.split_sha256);
    if (r.cost.basis) bases.insert(*r.cost.basis);
  }
  // The hash and the path depend on the rendered lines and the chosen output path, so the export
  // fills them in afterwards.
  return ExportPacketProvenance{
      .eval_results_sha256 = {},
      .eval_results_path = {},
      .eval_result_rows = results.size(),
      .run_ids = sorted_list(run_ids),
      .splits = sorted_list(splits),
      .harness_sha256s = sorted_list(harness),
      .split_sha256s = sorted_list(split_hashes),
      .cost_bases = sorted_list(bases),
  };
}

}  // namespace tq::fusion

namespace tq::commands {

Result<fusion::FusionBenchmarkComparisonExport> export_fusion_benchmark_comparison_impl(
    Db& db, const fusion::ExportFusionBenchmarkComparisonRequest& request, bool restricted) {
  using namespace fusion;
  const std::uint32_t limit = request.limit.value_or(kDefaultComparisonLimit);
  auto summary = TQ_TRY(fusion_benchmark_run_summary(db, limit));
  auto rows = TQ_TRY(db.list_fusion_benchmarks(limit));
  std::vector<EvalResultV1> results;
  results.reserve(rows.size());
  for (const auto& row : rows) results.push_back(eval_result_v1(row));
  auto route_policy = route_policy_export(TQ_TRY(db.list_fusion_route_decisions(limit)));

  const fs::path default_path = fs::path("fusion-benchmark") / fmt::format("comparison-{}.json", export_stamp(time::now()));
  // A rejected path or an overlong name returns from here or from the name check, before any file
  // is written.
  const fs::path path = TQ_TRY(resolve_export_output_path(request.output_path, default_path, restricted));
  const fs::path lines_path = eval_results_sibling(path);
  TQ_CHECK(check_name_lengths(path, lines_path));
  std::string lines = eval_result_lines(results);

  ExportPacketProvenance provenance = collect_provenance(results);
  // The hash covers the same string that goes to the sibling, so it must be taken before lines is
  // moved into the file list.
  provenance.eval_results_sha256 = sha256_hex(lines);
  // Only the file name is stored, so the two files can be moved to another directory together and
  // still refer to each other.
  provenance.eval_results_path = text::from_utf8_lossy(lines_path.filename().string());
  FusionBenchmarkComparisonPacket packet{
      .created_at = time::rfc3339_millis(time::now()),
      .summary = std::move(summary),
      .route_policy = std::move(route_policy),
      .eval_results = std::move(results),
      .provenance = std::move(provenance),
  };
  std::vector<ExportFile> files;
  files.push_back({lines_path, std::move(lines)});
  // The packet is serialised while it is still whole; it is moved into the return value only after
  // the write has succeeded.
  files.push_back({path, json::write_pretty(packet) + "\n"});
  TQ_CHECK(write_export_files(files, restricted));
  return FusionBenchmarkComparisonExport{.path = export_path_text(path), .packet = std::move(packet)};
}

}  // namespace tq::commands
