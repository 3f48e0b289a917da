#pragma once

// Strict tool proofs: the command-line tool's checks of tool calling against the desktop's two
// local slots. The desktop validates the request, builds the command line, runs the tool and
// hands its JSON answer back unchanged.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::tool_proof {

struct ToolProofCandidate {
  std::string label;
  std::uint32_t slot_id = 0;
};
TQ_JSON_RECORD(ToolProofCandidate, TQ_JSON_FIELD(label), TQ_JSON_KEY(slot_id, "slotId"))

struct ToolProofRunRequest {
  std::string suite;
  std::vector<ToolProofCandidate> candidates;
};
TQ_JSON_RECORD(ToolProofRunRequest, TQ_JSON_FIELD(suite), TQ_JSON_FIELD(candidates))

// The 16 arguments of a run, or the first refusal.
Result<std::vector<std::string>> proof_args(ToolProofRunRequest request);
bool valid_proof_id(std::string_view id);

std::vector<std::string> list_args();
std::vector<std::string> prepare_args(std::string_view proof_id);

// Deadlines of the tool's steps: a run probes two models; list and prepare only read files.
inline constexpr std::chrono::minutes kRunDeadline{30};
inline constexpr std::chrono::seconds kReadDeadline{60};

// Runs `tarnquiver` with the arguments and parses its standard output as one JSON value.
Result<json::Value> run_cli_json(const std::vector<std::string>& args, std::chrono::milliseconds deadline);

}  // namespace tq::tool_proof
