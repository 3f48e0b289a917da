/*
 * Answers which local slots a turn can be sent to right now. Both lookups take a new snapshot from
 * the virtual slots() and pass their candidates through the same warmth test, so an endpoint is
 * only as fresh as its snapshot.
 */
#include "chat/local_slots.h"

namespace tq::chat {

namespace {

std::optional<SlotEndpoint> warm(const LocalSlot& s) {
  if (s.state != "running" || !s.port || *s.port == 0 || s.model_path.empty()) return std::nullopt;
  return SlotEndpoint{s.id, *s.port, s.model_path};
}

}  // namespace

std::optional<SlotEndpoint> LocalSlots::endpoint(std::uint32_t slot_id) const {
  for (const auto& s : slots()) {
    if (s.id == slot_id) return warm(s);
  }
  return std::nullopt;
}

std::optional<SlotEndpoint> LocalSlots::sidekick_endpoint(std::optional<std::uint32_t> turn_slot) const {
  std::optional<SlotEndpoint> first;
  for (const auto& s : slots()) {
    if (turn_slot && s.id == *turn_slot) continue;
    auto e = warm(s);
    if (!e) continue;
    const std::string id = s.model_id.value_or("");
    // A small model ends the search at once; otherwise the first warm slot in snapshot order is
    // the answer.
    if (id.find("e2b") != std::string::npos || id.find("tarnquiver-small") != std::string::npos) return e;
    if (!first) first = std::move(e);
  }
  return first;
}

std::shared_ptr<const LocalSlots> local_slots(const shell::AppHandle& app) {
  if (app) {
    if (auto registered = app->try_state<LocalSlots>()) return registered;
  }
  static const auto none = std::make_shared<FixedSlots>(std::vector<LocalSlot>{});
  return none;
}

}  // namespace tq::chat
