#include "core/bounded_lane.h"

#include <fmt/format.h>

namespace tq::tasks {

BoundedLane::BoundedLane(Runtime& runtime, std::string name, std::size_t max_running, std::size_t max_waiting,
                         std::chrono::milliseconds queue_wait)
    : runtime_(&runtime),
      lane_(runtime, max_running),
      name_(std::move(name)),
      max_waiting_(max_waiting),
      queue_wait_(queue_wait) {}

bool BoundedLane::admit() {
  std::size_t held = admitted_->load();
  do {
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
  after.erase(0, std::string_view("timed out after ").size());
  return fmt::format("{} is busy: no place came free in {}", name, after);
}

}  // namespace tq::tasks
