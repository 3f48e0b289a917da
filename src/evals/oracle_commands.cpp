// Window commands of oracle tasks and strict tool proofs. Each runs on the blocking pool; a
// failure of the work itself (an exception) is answered in the command's own words.
#include <exception>

#include <fmt/format.h>

#include "evals/oracle_dispatch.h"
#include "evals/tool_proof.h"
#include "shell/dispatcher.h"

namespace tq {

namespace {

template <class Work>
Result<json::Value> guarded(std::string_view wrapper, Work&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return fail(fmt::format(fmt::runtime(wrapper), e.what()));
  } catch (...) {
    return fail(fmt::format(fmt::runtime(wrapper), "unknown exception"));
  }
}

}  // namespace

TQ_COMMANDS(oracle_tool_proof) {
  registry.command("propose_oracle_task", [](std::string kind, std::string artifact_root,
                                             std::optional<std::string> custom_prompt) {
    return guarded("Oracle proposal task panicked: {}", [&] {
      return oracle_dispatch::propose_oracle_task(artifact_root, kind, custom_prompt);
    });
  });
  registry.command("run_oracle_task", [](shell::AppHandle app, std::string task_path, shell::Channel on_event) {
    return guarded("Oracle run task panicked: {}", [&] {
      return oracle_dispatch::run_oracle_task(app, task_path, [&](const json::Value& event) { on_event.send(event); });
    });
  });
  registry.command("desktop_tool_proof_prepare", [](std::string proof_id) -> Result<json::Value> {
    if (!tool_proof::valid_proof_id(proof_id)) return fail("strict tool proof id is invalid");
    return guarded("strict tool improvement task failed: {}", [&] {
      return tool_proof::run_cli_json(tool_proof::prepare_args(proof_id), tool_proof::kReadDeadline);
    });
  });
  registry.command("desktop_tool_proof_list", [] {
    return guarded("strict tool proof list task failed: {}",
                   [] { return tool_proof::run_cli_json(tool_proof::list_args(), tool_proof::kReadDeadline); });
  });
  registry.command("desktop_tool_proof_run", [](tool_proof::ToolProofRunRequest request) -> Result<json::Value> {
    auto args = proof_args(std::move(request));
    if (!args) return fail(args.error());
    return guarded("strict tool proof task failed: {}",
                   [&] { return tool_proof::run_cli_json(*args, tool_proof::kRunDeadline); });
  });
}

}  // namespace tq
