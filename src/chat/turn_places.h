#pragma once

// Places for the conversation turns that outside agents run at once (over /v1 turns, the chat
// completion route and the MCP tool). A running turn holds no thread while it waits on the
// runtime, but it holds two connections and its share of memory, and keeps its model busy: a
// model that never answers must not gather turns without end. Each slot (a local model or the
// outside model it names) has places of its own and no total is shared across slots, so a hung
// model costs only its own callers. A turn beyond its slot's places is refused at once, in words,
// before it checks anything; the server's connection limit bounds what all slots hold together.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"

namespace tq::chat {

// Turns one slot may run at once: an honest burst of 150 on one slot is served, whatever the
// other slots' models are doing.
inline constexpr std::size_t kTurnsPerSlot = 160;

// One turn's place, given back when it is destroyed. Moved, never copied.
class TurnPlace {
 public:
  TurnPlace(TurnPlace&& other) noexcept;
  TurnPlace& operator=(TurnPlace&&) = delete;
  TurnPlace(const TurnPlace&) = delete;
  TurnPlace& operator=(const TurnPlace&) = delete;
  ~TurnPlace();

 private:
  friend Result<TurnPlace> take_turn_place(std::uint32_t slot_id);
  explicit TurnPlace(std::uint32_t slot_id) : slot_id_(slot_id), held_(true) {}
  std::uint32_t slot_id_ = 0;
  bool held_ = false;
};

// A place for a turn on `slot_id`, or at once "conversation turns (slot {}) is busy: {} turns are
// running on it".
Result<TurnPlace> take_turn_place(std::uint32_t slot_id);
// Turns holding a place now, on one slot and in all.
std::size_t turns_running(std::uint32_t slot_id);
std::size_t turns_running();
// Whether `message` is a refusal of take_turn_place.
bool refused_as_busy_turn(std::string_view message);

}  // namespace tq::chat
