#pragma once

// Supervisor feedback read by name instead of whole: the export's judgments need only the rows
// of the markers and runs its items carry.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "store/records.h"

namespace tq {

class Db;

namespace db {

// Only the rows these name, in ascending id order: those whose marker is one of `markers`, and,
// of the rows without a marker whose run is one of `runs`, the newest (highest id) of each run
// and stage. Read beside the writer; each marker costs a look-up in the marker index, and each
// run one in what earlier look-ups of this store learnt of the rows without a marker, not a
// scan of those rows (the rows added since are read once).
Result<std::vector<SupervisorFeedbackRow>> supervisor_feedback_named(const std::shared_ptr<Db>& db,
                                                                    std::span<const std::string> markers,
                                                                    std::span<const std::string> runs);

}  // namespace db
}  // namespace tq
