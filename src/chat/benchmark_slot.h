#pragma once

// The benchmark-run slot: one benchmark-type run (fusion benchmark, custom evaluation, fan-out
// run) at a time in the whole process, with a cancel request that outside callers can raise.
// The slot never stops a run: the holder polls it between units of work and frees it by
// dropping its guard.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"

namespace tq::agent_ops {

struct ActiveRunView {
  std::string run_id;
  std::string started_at;
  bool cancel_requested = false;
};
TQ_JSON_RECORD(ActiveRunView,
               TQ_JSON_FIELD(run_id),
               TQ_JSON_FIELD(started_at),
               TQ_JSON_FIELD(cancel_requested))

class BenchRunGuard;

// Registered once at start-up, with no active run.
class BenchRuns {
 public:
  BenchRuns();

  std::optional<ActiveRunView> active() const;
  // Raises the active run's cancel flag; its id, or none when nothing runs.
  std::optional<std::string> cancel() const;

  // Takes the slot, or fails with "benchmark run already in progress: {}" naming the holder.
  Result<BenchRunGuard> begin(std::string_view run_id) const;
  // True when a cancel was requested for the active run and `run_id` is that run or one of
  // its sub-runs ("{id}-" followed by anything).
  bool cancelled(std::string_view run_id) const;

  struct ActiveRun {
    std::string run_id;
    std::string started_at;
    // A new flag for every run, so a cancel request never carries over to the next one.
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  struct Cell {
    std::mutex mutex;  // guards run; no operation waits on anything else while holding it
    std::optional<ActiveRun> run;
  };

 private:
  std::shared_ptr<Cell> cell_;
};

// Proof of holding the slot; dropping it frees the slot.
class BenchRunGuard {
 public:
  explicit BenchRunGuard(std::shared_ptr<BenchRuns::Cell> cell) : cell_(std::move(cell)) {}
  BenchRunGuard(BenchRunGuard&& other) noexcept = default;
  BenchRunGuard& operator=(BenchRunGuard&& other) noexcept;
  BenchRunGuard(const BenchRunGuard&) = delete;
  BenchRunGuard& operator=(const BenchRunGuard&) = delete;
  ~BenchRunGuard();

 private:
  void release();
  std::shared_ptr<BenchRuns::Cell> cell_;
};

// Without a registered BenchRuns the slot is inert: the run goes on without a guard.
Result<std::optional<BenchRunGuard>> begin_benchmark_run(const shell::AppHandle& app,
                                                         std::string_view run_id);
bool benchmark_run_cancelled(const shell::AppHandle& app, std::string_view run_id);

}  // namespace tq::agent_ops
