#pragma once

// The AutomationBench handoff packet: one run id per candidate, what each needs, how a runner
// result maps onto a benchmark-result row, the runner's commands as text for an operator, and
// where on the local server to post results. The export runs nothing and contacts nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tq {
class Db;
}

namespace tq::fusion {

struct ExportAutomationBenchHandoffRequest {
  std::optional<std::string> run_id;
  std::optional<std::vector<std::string>> candidates;
  std::optional<std::vector<std::string>> domains;
  std::optional<std::uint32_t> num_examples;
  std::optional<std::string> output_path;
};
TQ_JSON_RECORD(ExportAutomationBenchHandoffRequest, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(candidates),
               TQ_JSON_FIELD(domains), TQ_JSON_FIELD(num_examples), TQ_JSON_FIELD(output_path))

struct AutomationBenchHandoffCandidate {
  std::string candidate;
  std::string run_id;
  std::string route;
  std::string model;
  bool local_model_required = false;
  bool gateway_required = false;
  json::Value result_mapping;
};
TQ_JSON_RECORD(AutomationBenchHandoffCandidate, TQ_JSON_FIELD(candidate), TQ_JSON_FIELD(run_id),
               TQ_JSON_FIELD(route), TQ_JSON_FIELD(model), TQ_JSON_FIELD(local_model_required),
               TQ_JSON_FIELD(gateway_required), TQ_JSON_FIELD(result_mapping))

struct AutomationBenchHandoffPacket {
  std::string schema_version{"tarnquiver.automationbench_handoff.v1"};
  std::string created_at;
  std::string source{"desktop-fusion-harness"};
  std::string run_id;
  std::string benchmark{"AutomationBench"};
  std::vector<std::string> domains;
  std::uint32_t num_examples = 0;
  std::vector<AutomationBenchHandoffCandidate> candidates;
  std::vector<std::string> commands;
  json::Value callback;
  std::vector<std::string> notes;
};
TQ_JSON_RECORD(AutomationBenchHandoffPacket, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(created_at),
               TQ_JSON_FIELD(source), TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(benchmark), TQ_JSON_FIELD(domains),
               TQ_JSON_FIELD(num_examples), TQ_JSON_FIELD(candidates), TQ_JSON_FIELD(commands),
               TQ_JSON_FIELD(callback), TQ_JSON_FIELD(notes))

struct AutomationBenchHandoffExport {
  std::string schema_version{"tarnquiver.automationbench_handoff_export.v1"};
  std::string path;
  AutomationBenchHandoffPacket packet;
};
TQ_JSON_RECORD(AutomationBenchHandoffExport, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(path),
               TQ_JSON_FIELD(packet))

// The port the callback addresses name: the one the local server listens on, else the one it
// would take.
std::uint16_t callback_port(Db* db);

}  // namespace tq::fusion

namespace tq::commands {

// Builds and writes the packet. `restricted` confines the output path to the exports root (HTTP
// and MCP callers); the callback addresses name `port`, never a token.
Result<fusion::AutomationBenchHandoffExport> export_automationbench_handoff_impl(
    const fusion::ExportAutomationBenchHandoffRequest& request, bool restricted, std::uint16_t port);

}  // namespace tq::commands
