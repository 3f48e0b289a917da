#pragma once

// Starting a private remote run from a verified plan: re-verify and upload each split to the
// storage address the service hands out, create the run, and write its receipt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "training/plan.h"
#include "training/recipes.h"
#include "training_runs/run_receipt.h"

namespace tq {
class Db;
}

namespace tq::remote_training {

// Who asked for the start: an agent's start needs a window approval of the exact plan.
enum class Initiator { window, agent };

struct StartRequest {
  std::string plan_path;
  bool confirm_upload = false;
  bool confirm_spend = false;
  bool confirm_temporary_deployment = false;
  Initiator initiator = Initiator::window;
  // The window's spend gate (lineage folder and experiment id), checked against the plan as read.
  std::string approval_lineage_dir{};
  std::string approval_experiment_id{};
};

// Receives each phase record: phase, current, total, message.
using PhaseSink = std::function<void(std::string_view, std::uint64_t, std::uint64_t, std::string_view)>;

struct StartLimits {
  // An upload fails as interrupted when no byte moves for this long.
  std::chrono::milliseconds upload_stall = std::chrono::seconds(60);
};

// `db` is needed only for an agent's start (where the approval is kept).
Result<RemoteTrainingRun> start_remote_classification_training(const StartRequest& request, const PhaseSink& progress,
                                                                Db* db, const StartLimits& limits = {});

// The window command `start_remote_training`: the spend gate, then the start.
Result<RemoteTrainingRun> start_remote_training(const StartRequest& request, std::string_view approval_lineage_dir,
                                                std::string_view approval_experiment_id, const PhaseSink& progress);

// Whether a presigned upload address may be used with the service at `api_base`: https, or plain
// http on loopback handed out by a service on loopback.
bool is_allowed_upload_address(std::string_view address, std::string_view api_base);

// Removes the private upload copies in the temporary folder that no live start holds (only
// folders of this user with the copies' own name form that hold nothing but a copy); answers how
// many went. Run at start-up and before each start.
std::size_t remove_stale_upload_copies();

Result<json::Value> managed_task_payload(const RemoteTrainingPlan& plan, const PortableRecipe& recipe);
Result<std::uint64_t> artifact_rows(const RemoteTrainingPlan& plan, std::string_view role);

}  // namespace tq::remote_training
