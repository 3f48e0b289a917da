#pragma once

// The environment architect: one tool-less model turn drafts a training environment for a
// dropped, already inspected dataset, and the draft is stored as an advisory proposal document
// in the workload's artifact root.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/headless_turns.h"
#include "chat/run_records.h"
#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"

namespace tq::chat {
class LocalSlots;
}

namespace tq::remote_training {

inline constexpr std::uint64_t kArchitectFileLimitBytes = 157'286'400;

struct ArchitectRequest {
  std::string source_path;
  std::string artifact_root;
  std::string expected_source_sha256;
  std::string route;
  std::optional<std::string> model;
  std::optional<std::uint32_t> slot_id;
  std::string detected_use_case;
  std::string task_kind;
  std::optional<std::string> evaluator;
  std::uint64_t total_rows = 0;
  std::string source_format;
  std::string artifact_kind;
  std::vector<std::string> field_names;
};

// What the documents are built from once the turn has answered.
struct ProposalInputs {
  const ArchitectRequest* request = nullptr;
  std::string proposal_id;
  std::string created_at;
  std::string capture_run_id;
  std::string answer;
  json::Value draft;
};

json::Value environment_proposal_document(const ProposalInputs& inputs);
json::Value architect_result_record(const ProposalInputs& inputs, const std::string& proposal_path);
std::string architect_prompt(const ArchitectRequest& request, std::string_view dataset_context);

// Seams for tests; empty members take the real clock, randomness and turn.
struct ArchitectHooks {
  std::function<std::string()> now;
  std::function<Result<std::string>()> uuid;
  std::function<Result<chat::BenchmarkChatResult>(const chat::MetadataChatRequest&)> turn;
  chat::MetadataChatOptions chat;
};

Result<json::Value> propose_training_environment_with_vesk(const shell::AppHandle& app,
                                                           const chat::LocalSlots& slots,
                                                           const ArchitectRequest& request,
                                                           const std::optional<shell::Channel>& progress,
                                                           const ArchitectHooks& hooks = {});

}  // namespace tq::remote_training
