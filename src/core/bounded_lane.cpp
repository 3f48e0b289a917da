/*
 * Counts the jobs a lane lets in, words its refusals, and reports its load to one process-wide
 * callback. One atomic count, shared by the lane, its tickets and its notice, covers running and
 * queued jobs alike, so waiting is that count less the running ones. Admission raises it here and
 * the job's ticket lowers it once. Reports run later, from a timer.
 */
#include "core/bounded_lane.h"

#include <mutex>

#include <fmt/format.h>

namespace tq::tasks {

namespace {

std::mutex notice_mutex;  // guards the_notice
WaitNotice& the_notice = *new WaitNotice();  // never destroyed: lanes outlive everything

constexpr std::chrono::milliseconds kNoticeEvery{250};

}  // namespace

void set_wait_notice(WaitNotice notice) {
  std::lock_guard lock(notice_mutex);
  the_notice = std::move(notice);
}

// Coalesced: one report per kNoticeEvery however many calls arrive, so a flood of callers never
// floods the window.
void BoundedLane::Notice::changed() {
  if (scheduled_.exchange(true)) return;
  runtime_->spawn_after(kNoticeEvery, [self = shared_from_this()] {
    // Cleared before the counts are read, so a change during the report schedules another instead
    // of being lost.
    self->scheduled_.store(false);
    const std::size_t running = self->running_.load();
    const std::size_t held = self->admitted_->load();
    // The two loads are not one snapshot; without the check the unsigned difference could wrap.
    const std::size_t waiting = held > running ? held - running : 0;
    // Quiet lanes stay quiet: only a lane where a call waited (or just stopped waiting) reports.
    if (waiting == 0 && self->last_waiting_.exchange(0) == 0) return;
    self->last_waiting_.store(waiting);
    WaitNotice notice;
    {
      // Copied so the callback runs unlocked and may itself call set_wait_notice.
      std::lock_guard lock(notice_mutex);
      notice = the_notice;
    }
    if (notice) notice(self->name_, running, waiting);
  });
}

// 1048576 / 4096 allows 256 waiters; the maximum queue wait is never below a deadline, so no queue
// timer starts.
BoundedLane::BoundedLane(Runtime& runtime, std::string name, std::size_t max_running)
    : BoundedLane(runtime, std::move(name), max_running, kWaitingBytes / kWaiterBytes,
                  std::chrono::milliseconds::max()) {}

BoundedLane::BoundedLane(Runtime& runtime, std::string name, std::size_t max_running, std::size_t max_waiting,
                         std::chrono::milliseconds queue_wait)
    : runtime_(&runtime),
      lane_(runtime, max_running),
      name_(std::move(name)),
      max_waiting_(max_waiting),
      queue_wait_(queue_wait),
      notice_(std::make_shared<Notice>(runtime, name_, admitted_)) {}

bool BoundedLane::admit() {
  std::size_t held = admitted_->load();
  do {
    // A failed exchange reloads `held`, so the limit is checked afresh.
    if (held >= lane_.max_running() + max_waiting_) return false;
  } while (!admitted_->compare_exchange_weak(held, held + 1));
  return true;
}

std::string BoundedLane::busy() const {
  const std::size_t running = lane_.running();
  const std::size_t held = admitted_->load();
  return fmt::format("{} is busy: {} calls are running and {} are waiting", name_, running,
                     held > running ? held - running : 0);
}

bool BoundedLane::is_busy(std::string_view message) const { return message.starts_with(name_ + " is busy: "); }

std::string BoundedLane::unserved(const std::string& name, std::chrono::milliseconds waited) {
  std::string after = Lane::timed_out(waited);
  // "timed out after 5 s" leaves "5 s".
  after.erase(0, std::string_view("timed out after ").size());
  return fmt::format("{} is busy: no place came free in {}", name, after);
}

}  // namespace tq::tasks
