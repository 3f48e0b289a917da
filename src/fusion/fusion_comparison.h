#pragma once

// The comparison packet: the run summary, the recent route decisions grouped by policy class,
// every recent benchmark row as an evaluation result, and provenance tying the packet to its
// sibling eval-results file. The decisions carry their prompt excerpts into the packet.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "fusion/eval_result.h"
#include "fusion/fusion_run_summary.h"
#include "store/records.h"

namespace tq {
class Db;
}

namespace tq::fusion {

struct ExportFusionBenchmarkComparisonRequest {
  std::optional<std::uint32_t> limit;
  std::optional<std::string> output_path;
};
TQ_JSON_RECORD(ExportFusionBenchmarkComparisonRequest, TQ_JSON_FIELD(limit), TQ_JSON_FIELD(output_path))

struct FusionRoutePolicySummary {
  std::string policy_class;
  std::uint64_t rows = 0;
  std::uint64_t sidekick_rows = 0;
  std::uint64_t gateway_rows = 0;
  std::uint64_t sidekick_upgrade_rows = 0;
  std::uint64_t local_rows = 0;
};
TQ_JSON_RECORD(FusionRoutePolicySummary, TQ_JSON_FIELD(policy_class), TQ_JSON_FIELD(rows),
               TQ_JSON_FIELD(sidekick_rows), TQ_JSON_FIELD(gateway_rows), TQ_JSON_FIELD(sidekick_upgrade_rows),
               TQ_JSON_FIELD(local_rows))

struct FusionRoutePolicyExport {
  std::string schema_version{"tarnquiver.fusion_route_policy_export.v1"};
  std::uint64_t rows = 0;
  std::vector<FusionRoutePolicySummary> groups;
  std::vector<db::FusionRouteDecisionRow> decisions;
};
TQ_JSON_RECORD(FusionRoutePolicyExport, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(rows), TQ_JSON_FIELD(groups),
               TQ_JSON_FIELD(decisions))

struct ExportPacketProvenance {
  std::string eval_results_sha256;
  std::string eval_results_path;
  std::uint64_t eval_result_rows = 0;
  std::vector<std::string> run_ids;
  std::vector<std::string> splits;
  std::vector<std::string> harness_sha256s;
  std::vector<std::string> split_sha256s;
  std::vector<std::string> cost_bases;
};
TQ_JSON_RECORD(ExportPacketProvenance, TQ_JSON_FIELD(eval_results_sha256), TQ_JSON_FIELD(eval_results_path),
               TQ_JSON_FIELD(eval_result_rows), TQ_JSON_FIELD(run_ids), TQ_JSON_FIELD(splits),
               TQ_JSON_FIELD(harness_sha256s), TQ_JSON_FIELD(split_sha256s), TQ_JSON_FIELD(cost_bases))

struct FusionBenchmarkComparisonPacket {
  std::string schema_version{"tarnquiver.fusion_benchmark_comparison.v1"};
  std::string created_at;
  std::string source{"desktop-fusion-benchmark"};
  FusionBenchmarkRunSummary summary;
  FusionRoutePolicyExport route_policy;
  std::vector<EvalResultV1> eval_results;
  ExportPacketProvenance provenance;
};
TQ_JSON_RECORD(FusionBenchmarkComparisonPacket, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(created_at),
               TQ_JSON_FIELD(source), TQ_JSON_FIELD(summary), TQ_JSON_FIELD(route_policy),
               TQ_JSON_FIELD(eval_results), TQ_JSON_FIELD(provenance))

struct FusionBenchmarkComparisonExport {
  std::string schema_version{"tarnquiver.fusion_benchmark_comparison_export.v1"};
  std::string path;
  FusionBenchmarkComparisonPacket packet;
};
TQ_JSON_RECORD(FusionBenchmarkComparisonExport, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(path),
               TQ_JSON_FIELD(packet))

// Decisions newest first; groups by policy class, the largest first, ties in class order.
FusionRoutePolicyExport route_policy_export(std::vector<db::FusionRouteDecisionRow> decisions);

// The five distinct, sorted lists of the results; the file fields are left empty.
ExportPacketProvenance collect_provenance(const std::vector<EvalResultV1>& results);

}  // namespace tq::fusion

namespace tq::commands {

// Writes the packet and its eval-results sibling. `restricted` confines the output path to the
// exports root (HTTP and MCP callers); the window passes false.
Result<fusion::FusionBenchmarkComparisonExport> export_fusion_benchmark_comparison_impl(
    Db& db, const fusion::ExportFusionBenchmarkComparisonRequest& request, bool restricted);

}  // namespace tq::commands
