// Window commands of oracle tasks and strict tool proofs. Oracle tasks run on the blocking pool,
// proofs in the tool's lane of their kind; a failure of the work itself (an exception) is
// answered in the command's own words.
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "evals/oracle_dispatch.h"
#include "evals/tool_proof.h"
#include "shell/dispatcher.h"
#include "shell/tool_calls.h"

namespace tq {

namespace {

namespace asio = boost::asio;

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

// One call of the tool for a proof, in a place of `kind`; the lane's deadline covers the tool's
// own.
asio::awaitable<Result<json::Value>> proof_call(bin::ToolKind kind, const char* wrapper, std::vector<std::string> args,
                                                std::chrono::milliseconds deadline) {
  auto job = [wrapper, args = std::move(args), deadline] {
    return guarded(wrapper, [&] { return tool_proof::run_cli_json(args, deadline); });
  };
  co_return co_await bin::tool_command(kind, deadline + std::chrono::seconds(15), std::move(job));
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
  // Each proof waits for a place among tool proofs without holding a thread; listing and preparing,
  // which only read, have places that no number of runs can take.
  registry.command("desktop_tool_proof_prepare", [](std::string proof_id) -> asio::awaitable<Result<json::Value>> {
    if (!tool_proof::valid_proof_id(proof_id)) co_return fail("strict tool proof id is invalid");
    co_return co_await proof_call(bin::ToolKind::proof_reading, "strict tool improvement task failed: {}", tool_proof::prepare_args(proof_id),
                                  tool_proof::kReadDeadline);
  });
  registry.command("desktop_tool_proof_list", []() -> asio::awaitable<Result<json::Value>> {
    co_return co_await proof_call(bin::ToolKind::proof_reading, "strict tool proof list task failed: {}", tool_proof::list_args(),
                                  tool_proof::kReadDeadline);
  });
  registry.command("desktop_tool_proof_run",
                   [](tool_proof::ToolProofRunRequest request) -> asio::awaitable<Result<json::Value>> {
                     auto args = proof_args(std::move(request));
                     if (!args) co_return fail(args.error());
                     co_return co_await proof_call(bin::ToolKind::tool_proof, "strict tool proof task failed: {}", std::move(*args),
                                                   tool_proof::kRunDeadline);
                   });
}

}  // namespace tq
