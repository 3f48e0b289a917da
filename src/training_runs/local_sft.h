#pragma once

// Local fine-tuning of an approved chat plan through the command-line tool: one job in the
// whole process, its progress checked and forwarded, its result held to the local-only contract.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"
#include "training/plan.h"

namespace tq::remote_training {

inline constexpr std::chrono::minutes kLocalSftDeadline{30};
inline constexpr std::chrono::seconds kLocalSftKillGrace{5};

bool is_local_sft_run_id(std::string_view run_id);
Status validate_local_sft_phase(const json::Value& record, std::string_view run_id);
Status validate_local_sft_result(const json::Value& result, const RemoteTrainingPlan& plan, std::string_view run_id,
                                 const std::filesystem::path& canonical_plan, const std::string& heldout_sha256);
// The last 8 KiB of a child's standard error, made printable and cut to 2,000 characters.
std::string local_sft_diagnostic(std::string_view tail);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
Result<json::Value> run_local_sft(std::string_view plan_path, std::string_view run_id, const shell::Channel& channel,
                                  const CancelFlag& cancelled,
                                  std::chrono::milliseconds deadline = kLocalSftDeadline);

// The window commands: a start registers its job for its whole run; a cancel only raises the flag.
Result<json::Value> start_local_sft_training(std::string_view plan_path, std::string_view run_id,
                                             const shell::Channel& channel,
                                             std::chrono::milliseconds deadline = kLocalSftDeadline);
Result<json::Value> cancel_local_sft_training(std::string_view run_id);

}  // namespace tq::remote_training
