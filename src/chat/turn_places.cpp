/*
 * Hands out the places that limit how many conversation turns run at once on each slot. A turn
 * looks up or creates its slot's shared place under one mutex, then waits on it with the mutex
 * released, so one slot's queue does not hold up another. The map keeps weak pointers: a place
 * lives as long as the turns holding or awaiting it, and the counters report 0 once it is gone.
 */
#include "chat/turn_places.h"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace tq::chat {

namespace {

struct Places {
  std::mutex mutex;  // guards by_slot
  std::map<std::uint32_t, std::weak_ptr<const admission::Place>> by_slot;
};

Places& places() {
  // Never destroyed: a turn may end while the process exits.
  static auto* p = new Places;
  return *p;
}

std::shared_ptr<const admission::Place> turn_place(std::uint32_t slot_id) {
  auto& p = places();
  std::lock_guard lock(p.mutex);
  // Drops entries whose last turn has ended, so the map does not grow with each new slot id. The
  // slot asked for is kept, to be reused below.
  std::erase_if(p.by_slot, [slot_id](const auto& entry) { return entry.first != slot_id && entry.second.expired(); });
  auto& weak = p.by_slot[slot_id];
  auto place = weak.lock();
  if (!place) {
    place = std::make_shared<const admission::Place>(fmt::format("conversation turns (slot {})", slot_id), kTurnsPerSlot);
    weak = place;
  }
  return place;
}

}  // namespace

boost::asio::awaitable<Result<TurnPlace>> take_turn_place(std::uint32_t slot_id, const tasks::CancelToken* leave) {
  auto place = turn_place(slot_id);
  auto pass = co_await place->wait({.leave = leave});
  if (!pass) co_return fail(std::move(pass).error());
  co_return TurnPlace{std::move(place), std::move(*pass)};
}

std::size_t turns_running(std::uint32_t slot_id) {
  auto& p = places();
  std::lock_guard lock(p.mutex);
  auto it = p.by_slot.find(slot_id);
  if (it == p.by_slot.end()) return 0;
  auto place = it->second.lock();
  return place ? place->running() : 0;
}

std::size_t turns_waiting(std::uint32_t slot_id) {
  auto& p = places();
  std::lock_guard lock(p.mutex);
  auto it = p.by_slot.find(slot_id);
  if (it == p.by_slot.end()) return 0;
  auto place = it->second.lock();
  return place ? place->waiting() : 0;
}

std::size_t turns_running() {
  auto& p = places();
  std::lock_guard lock(p.mutex);
  std::size_t all = 0;
  for (const auto& [slot, weak] : p.by_slot) {
    if (auto place = weak.lock()) all += place->running();
  }
  return all;
}

}  // namespace tq::chat
