#pragma once

// Local classifier training: one trainer child at a time for the whole process, its JSON lines
// forwarded to the window as phases, a cancel flag the window can set, and a run record that is
// accepted only when it proves a completed, local-only run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/process/process.h"
#include "core/result.h"

namespace tq::workload_drop {

struct TrainingPhase {
  std::string phase;
  std::optional<std::uint64_t> epoch;
  std::optional<std::uint64_t> current;
  std::optional<std::uint64_t> total;
  std::optional<std::string> message;
};

// The window's record of a phase: type, phase, epoch, current, total, message; absent ones left out.
json::Ordered training_event(const TrainingPhase& phase);

Result<TrainingPhase> validate_training_phase(const json::Value& line, std::string_view run_id);

// TERM to the child's group, up to 50 polls 100 ms apart, then KILL; returns once it is reaped.
void terminate_training_child(process::Child& child);

// Reads a stream to its end (or until `stop` is set) keeping its last 8 KiB, as a diagnostic.
std::string read_bounded(process::Fd fd, const std::atomic<bool>* stop = nullptr);

using TrainingSink = std::function<void(const json::Ordered&)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::chrono::hours kTrainingDeadline{6};

// The one model the bundled trainer fits: n-gram features of the text columns and standardised
// numeric columns under a logistic regression, on the CPU. Any other base model is refused
// before the trainer starts rather than silently replaced by this one.
inline constexpr std::string_view kLocalClassifierModel = "tarnquiver-cpu-ngram-logreg-v1";

// Blocking: runs the trainer on the manifest and returns its validated run record.
Result<json::Value> run_classification_training(std::string_view manifest_path, std::string_view run_id,
                                                std::string_view model_id, const TrainingSink& on_event,
                                                const CancelFlag& cancel,
                                                std::chrono::milliseconds deadline = kTrainingDeadline);

// Registers the run (refused while any training is registered), trains, and unregisters it.
Result<json::Value> start_local_classification_training(std::string_view manifest_path, std::string_view run_id,
                                                        std::string_view model_id, const TrainingSink& on_event);

// {"run_id", "status": "cancelling" | "idle"}; never waits for the training to stop.
Result<json::Ordered> cancel_local_classification_training(std::string_view run_id);

}  // namespace tq::workload_drop
