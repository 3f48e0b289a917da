#pragma once

// What happens to one row of a run besides planning: a ready row of a live run is put to the
// conversation runtime, scored, stored and reported; a row that is not ready is stored as a
// skipped row when the run asks for that. The run's own checks and loop are fusion_run's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "fusion/fusion_run.h"

namespace tq::fusion {

inline constexpr std::string_view kPolicyReason = "fixed_route";

// One row with the run settings it needs.
struct RowWork {
  std::string run_id;
  std::string event_run_id;
  std::string candidate_label;
  std::string route;  // "local" or "gateway"
  std::string task_id;
  std::string mode;
  std::string model;
  std::string prompt;
  std::optional<std::uint32_t> slot_id;  // the selected slot, for a local turn
  std::optional<double> mem_gb;          // the running memory, on the local route
};

// A failed turn is a stored row with status "error"; only the store and the id source end the
// run (with their own text). Answers what went wrong when the row was not answered "ok".
Result<std::optional<std::string>> execute_row(const RunContext& ctx, const RowWork& row, const RunEvents& events);
// Stores the skipped row; the caller counts it.
Status record_skipped_row(const RunContext& ctx, const RowWork& row, std::string_view readiness);

}  // namespace tq::fusion
