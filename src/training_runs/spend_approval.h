#pragma once

// The two approvals in front of paid training: the provider-spend gate in the experiment
// lineage (every window start), and the window's one-time approval of an agent's start.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"
#include "training/plan.h"

namespace tq {
class Db;
}

namespace tq::experiment_lineage {

bool is_experiment_id(std::string_view id);
// The last line of experiments.jsonl in `dir` that is a record of this experiment.
std::optional<json::Value> latest_experiment_record(const std::string& dir, std::string_view experiment_id);
Status verify_provider_training_spend_approval(std::string_view lineage_dir, std::string_view experiment_id);
// The same gate for one plan: the approved experiment must name this plan's split hash and the
// digest of its plan.json, so an edit after the approval needs a new one.
Status verify_provider_training_spend_approval(std::string_view lineage_dir, std::string_view experiment_id,
                                               const remote_training::RemoteTrainingPlan& plan);

}  // namespace tq::experiment_lineage

namespace tq::remote_training {

inline constexpr std::chrono::minutes kAgentApprovalLifetime{15};

// Checks the window's approval of an agent's start of `plan` and the spend gate it names,
// then marks it used. Callers hold the plan's start lock, so one approval serves one start.
Status consume_agent_start_approval(Db& db, const RemoteTrainingPlan& plan);

}  // namespace tq::remote_training
