#pragma once

// The live progress event of every benchmark-type run (Fusion runs and matrix runs, custom
// evaluations), the rule for sending it, and the two slot figures those runners share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/local_slots.h"
#include "core/json/json.h"
#include "platform/shell.h"

namespace tq {

namespace fusion_event {

struct RunStarted {
  std::string run_id;
  std::string suite;
  std::vector<std::string> candidates;
  std::uint64_t rows = 0;
};
TQ_JSON_RECORD(RunStarted, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(suite), TQ_JSON_FIELD(candidates),
               TQ_JSON_FIELD(rows))

struct CandidateStarted {
  std::string run_id;
  std::string candidate;
};
TQ_JSON_RECORD(CandidateStarted, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(candidate))

struct RowStarted {
  std::string run_id;
  std::string candidate;
  std::string task_id;
  std::string mode;
  std::string route;
  std::string model;
  std::string prompt;
  std::string expected_signal;
};
TQ_JSON_RECORD(RowStarted, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(candidate), TQ_JSON_FIELD(task_id),
               TQ_JSON_FIELD(mode), TQ_JSON_FIELD(route), TQ_JSON_FIELD(model), TQ_JSON_FIELD(prompt),
               TQ_JSON_FIELD(expected_signal))

struct RowFinished {
  std::string run_id;
  std::string candidate;
  std::string task_id;
  std::string mode;
  std::string route;
  std::string model;
  std::string status;
  std::optional<double> score;
  std::optional<std::uint64_t> elapsed_ms;
  std::uint64_t sidekick_runs = 0;
  std::uint64_t sidekick_tool_calls = 0;
  std::string output;
  std::string reason;
};
TQ_JSON_RECORD(RowFinished, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(candidate), TQ_JSON_FIELD(task_id),
               TQ_JSON_FIELD(mode), TQ_JSON_FIELD(route), TQ_JSON_FIELD(model), TQ_JSON_FIELD(status),
               TQ_JSON_FIELD(score), TQ_JSON_FIELD(elapsed_ms), TQ_JSON_FIELD(sidekick_runs),
               TQ_JSON_FIELD(sidekick_tool_calls), TQ_JSON_FIELD(output), TQ_JSON_FIELD(reason))

struct CandidateFinished {
  std::string run_id;
  std::string candidate;
  std::uint64_t rows = 0;
};
TQ_JSON_RECORD(CandidateFinished, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(candidate), TQ_JSON_FIELD(rows))

struct RunFinished {
  std::string run_id;
  std::string suite;
  std::uint64_t rows = 0;
  std::uint64_t recorded_skips = 0;
  std::optional<double> avg_score;
};
TQ_JSON_RECORD(RunFinished, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(suite), TQ_JSON_FIELD(rows),
               TQ_JSON_FIELD(recorded_skips), TQ_JSON_FIELD(avg_score))

struct Error {
  std::string run_id;
  std::string message;
};
TQ_JSON_RECORD(Error, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(message))

}  // namespace fusion_event

// One event, tagged by its variant's name under "type".
struct FusionEvalEvent {
  std::variant<fusion_event::RunStarted, fusion_event::CandidateStarted, fusion_event::RowStarted,
               fusion_event::RowFinished, fusion_event::CandidateFinished, fusion_event::RunFinished,
               fusion_event::Error>
      kind;

  // Compact JSON: "type" first, then the variant's fields in declared order; every field is
  // written, an absent optional as null.
  std::string body() const;
};

namespace fusion {

// Sends the event as one channel message. A channel that cannot take it loses it: no retry and
// no effect on the run.
void send_event(const shell::Channel& channel, const FusionEvalEvent& event);
// The same, for a sender that may have no channel.
void send_event(const std::optional<shell::Channel>& channel, const FusionEvalEvent& event);

// The output of a row as its RowFinished carries it: at most 4000 bytes, cut at a character
// boundary and followed by "…" when longer.
std::string event_output(std::string_view text);

}  // namespace fusion

// The sum of `mem_gb` over the running slots; 0 when none runs.
double running_slots_mem_gb(const std::vector<chat::LocalSlot>& slots);
// A slot's model label: its model id, or "unassigned" when it has none.
std::string model_or_unassigned(const std::optional<std::string>& model_id);

}  // namespace tq
