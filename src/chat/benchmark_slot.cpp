// The benchmark-run slot: one mutex over the optional active run, shared by the registered
// BenchRuns and the guard of the run that holds it.

#include "chat/benchmark_slot.h"

#include "core/time.h"

namespace tq::agent_ops {

BenchRuns::BenchRuns() : cell_(std::make_shared<Cell>()) {}

std::optional<ActiveRunView> BenchRuns::active() const {
  std::lock_guard lock(cell_->mutex);
  if (!cell_->run) return std::nullopt;
  return ActiveRunView{cell_->run->run_id, cell_->run->started_at,
                       cell_->run->cancel->load(std::memory_order_acquire)};
}

std::optional<std::string> BenchRuns::cancel() const {
  std::lock_guard lock(cell_->mutex);
  if (!cell_->run) return std::nullopt;
  cell_->run->cancel->store(true, std::memory_order_release);
  return cell_->run->run_id;
}

Result<BenchRunGuard> BenchRuns::begin(std::string_view run_id) const {
  std::lock_guard lock(cell_->mutex);
  if (cell_->run) {
    return fail(fmt::format("benchmark run already in progress: {}", cell_->run->run_id));
  }
  cell_->run = ActiveRun{std::string(run_id), time::iso_seconds(time::now()),
                         std::make_shared<std::atomic<bool>>(false)};
  return BenchRunGuard(cell_);
}

bool BenchRuns::cancelled(std::string_view run_id) const {
  std::lock_guard lock(cell_->mutex);
  if (!cell_->run || !cell_->run->cancel->load(std::memory_order_acquire)) return false;
  const std::string& active = cell_->run->run_id;
  if (run_id == active) return true;
  return run_id.size() > active.size() && run_id.starts_with(active) &&
         run_id[active.size()] == '-';
}

BenchRunGuard& BenchRunGuard::operator=(BenchRunGuard&& other) noexcept {
  if (this != &other) {
    release();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

BenchRunGuard::~BenchRunGuard() { release(); }

void BenchRunGuard::release() {
  auto cell = std::move(cell_);  // keeps the mutex alive while it is held
  if (!cell) return;
  // Only one guard exists at a time, so the run cleared here is always its own.
  std::lock_guard lock(cell->mutex);
  cell->run.reset();
}

Result<std::optional<BenchRunGuard>> begin_benchmark_run(const shell::AppHandle& app,
                                                         std::string_view run_id) {
  auto runs = app ? app->try_state<BenchRuns>() : nullptr;
  if (!runs) return std::optional<BenchRunGuard>();
  auto guard = TQ_TRY(runs->begin(run_id));
  return std::optional<BenchRunGuard>(std::move(guard));
}

bool benchmark_run_cancelled(const shell::AppHandle& app, std::string_view run_id) {
  auto runs = app ? app->try_state<BenchRuns>() : nullptr;
  return runs && runs->cancelled(run_id);
}

}  // namespace tq::agent_ops
