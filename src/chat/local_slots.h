#pragma once

// The warm local model slots as chat sees them. Residency owns the slots; it plugs in by
// registering a LocalSlots implementation as shared state, so chat depends on this small
// lookup and not on the supervisor behind it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace tq::chat {

// One slot as the residency snapshot shows it.
struct LocalSlot {
  std::uint32_t id = 0;
  std::optional<std::string> model_id;
  std::string model_path;  // the model directory
  std::string state;       // "stopped", "loading", "running" or "error"
  std::optional<std::uint16_t> port;
  double mem_gb = 0.0;
};

// Where a warm slot answers.
struct SlotEndpoint {
  std::uint32_t slot_id = 0;
  std::uint16_t port = 0;
  std::string model_path;
};

class LocalSlots {
 public:
  virtual ~LocalSlots() = default;
  // The slots in residency's own order; a copy, so later changes do not reach the caller.
  virtual std::vector<LocalSlot> slots() const = 0;

  // The slot when it is running with a port and a model.
  std::optional<SlotEndpoint> endpoint(std::uint32_t slot_id) const;
  // A running slot other than the turn's, preferring a small model ("e2b" or
  // "tarnquiver-small" in its model id).
  std::optional<SlotEndpoint> sidekick_endpoint(std::optional<std::uint32_t> turn_slot) const;
};

// A fixed list, for callers that already hold a snapshot (and for tests).
class FixedSlots final : public LocalSlots {
 public:
  explicit FixedSlots(std::vector<LocalSlot> slots) : slots_(std::move(slots)) {}
  std::vector<LocalSlot> slots() const override { return slots_; }

 private:
  std::vector<LocalSlot> slots_;
};

// The registered slots, or an empty list while no residency is registered (no local slot is
// then warm; the cloud and Anthropic routes still work).
std::shared_ptr<const LocalSlots> local_slots(const shell::AppHandle& app);

}  // namespace tq::chat
