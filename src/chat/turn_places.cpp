#include "chat/turn_places.h"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace tq::chat {

namespace {

struct Places {
  std::mutex mutex;  // guards by_slot and all
  std::map<std::uint32_t, std::size_t> by_slot;
  std::size_t all = 0;
};

Places& places() {
  // Never destroyed: a turn may end while the process exits.
  static auto* p = new Places;
  return *p;
}

constexpr std::string_view kName = "conversation turns";

}  // namespace

Result<TurnPlace> take_turn_place(std::uint32_t slot_id) {
  auto& p = places();
  std::lock_guard lock(p.mutex);
  std::size_t& on_slot = p.by_slot[slot_id];
  if (on_slot >= kTurnsPerSlot) {
    return fail(fmt::format("{} (slot {}) is busy: {} turns are running on it", kName, slot_id, on_slot));
  }
  ++on_slot;
  ++p.all;
  return TurnPlace(slot_id);
}

TurnPlace::TurnPlace(TurnPlace&& other) noexcept
    : slot_id_(other.slot_id_), held_(std::exchange(other.held_, false)) {}

TurnPlace::~TurnPlace() {
  if (!held_) return;
  auto& p = places();
  std::lock_guard lock(p.mutex);
  auto it = p.by_slot.find(slot_id_);
  if (it != p.by_slot.end() && --it->second == 0) p.by_slot.erase(it);
  --p.all;
}

std::size_t turns_running(std::uint32_t slot_id) {
  auto& p = places();
  std::lock_guard lock(p.mutex);
  auto it = p.by_slot.find(slot_id);
  return it == p.by_slot.end() ? 0 : it->second;
}

std::size_t turns_running() {
  auto& p = places();
  std::lock_guard lock(p.mutex);
  return p.all;
}

bool refused_as_busy_turn(std::string_view message) {
  if (!message.starts_with(kName)) return false;
  return message.find(" is busy: ") != std::string_view::npos;
}

}  // namespace tq::chat
