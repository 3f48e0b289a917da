#pragma once

// Fan-out runs: a plan's quests run as bounded headless turns over the warm slots, in batches of
// the run's concurrency, then one reduce turn combines their answers. The run holds the
// benchmark-run slot from just after planning until it ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/fanout_plan.h"
#include "core/result.h"
#include "core/tasks.h"
#include "platform/shell.h"

namespace tq::rlm {

// One quest or reduce turn as the headless agent turn runs it.
struct TurnRequest {
  std::uint32_t slot_id = 0;
  std::string model;
  std::string session_id;
  std::string prompt;
  std::uint32_t max_output_tokens = 0;
  std::optional<std::string> capture_run_id;
};

// What a finished turn reports: its status ("ok" or "empty_final"), final text, elapsed
// milliseconds and completion tokens.
struct TurnResult {
  std::string status;
  std::string content;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t completion_tokens = 0;
};

// Runs one turn to its end and blocks meanwhile; it should return soon after `cancel` fires.
// The chat turn core installs the real one (a headless agent turn on the slot's endpoint).
using TurnRunner =
    std::function<Result<TurnResult>(const TurnRequest& request, const tasks::CancelToken& cancel)>;
void set_turn_runner(TurnRunner runner);
TurnRunner turn_runner();

struct QuestAssignment {
  std::string model;
  std::uint32_t slot_id = 0;
};

struct QuestOutcome {
  std::string status;
  std::string output;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t completion_tokens = 0;
};

// Everything a driven run reaches outside itself, so tests can stand in for each part.
struct DriveOptions {
  std::chrono::milliseconds quest_timeout = std::chrono::seconds(kQuestTimeoutSecs);
  std::chrono::milliseconds reduce_timeout = std::chrono::seconds(kReduceTimeoutSecs);
  // How long a turn that reached its limit is awaited after it was cancelled; past this it is
  // left to end on its own and nothing of it is used.
  std::chrono::milliseconds cancel_grace = std::chrono::seconds(5);
  TurnRunner run_turn;
  // Cancels the session's run at the conversation runtime, so a turn past its limit stops
  // generating rather than only being abandoned.
  std::function<void(const std::string& session_id)> cancel_session;
  // Whether a cancel was requested for the run (the benchmark-run slot's poll).
  std::function<bool()> cancelled;
  // Sends one progress record; failures are the sender's to ignore.
  std::function<void(const json::Ordered& record)> emit;
  // A capture run id for each turn, or none to let the turn make its own.
  std::function<std::optional<std::string>()> new_capture_id;
};

// Shortens a progress record's text: at most 6000 bytes at a character boundary, then "…".
std::string shorten(std::string_view text);

// The session under which a quest or the reduce turn runs: a plain agent id drawn from a digest
// of the run id, whatever the run id holds, distinct per turn so turns that run together never
// share one.
std::string quest_session_id(const std::string& run_id, std::uint32_t index);
std::string reduce_session_id(const std::string& run_id);

// Drives a planned run over its assignments (one per quest) at the given concurrency.
RlmRunSummary drive_rlm_run(const RlmPlan& plan, const std::string& run_id,
                            const std::vector<QuestAssignment>& assignments,
                            std::uint32_t concurrency, const DriveOptions& options);

// The live run of the front-end command: plan, run id, slot, warm slots, drive.
Result<RlmRunSummary> run_rlm_live(const shell::AppHandle& app, const RlmRunRequest& request,
                                   const std::optional<shell::Channel>& on_event,
                                   DriveOptions options = {});

}  // namespace tq::rlm
