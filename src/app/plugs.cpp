#include "app/plugs.h"

#include <charconv>

#include "chat/fanout_run.h"
#include "chat/headless_turns.h"
#include "chat/local_slots.h"
#include "chat/routing_recommendation.h"
#include "models/residency.h"

namespace tq::setup {

namespace {

// Residency keeps a slot's memory figure as a float; widening it bit for bit would store the
// float's error (1.518e-7 as 1.5180000...e-7), so the figure goes through its shortest decimal.
double exact_gb(float gb) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, gb);
  double out = gb;
  if (ec == std::errc()) std::from_chars(text, end, out);
  return out;
}

// Chat's view of the live residency; weak so the app's state does not keep residency alive.
class ResidencySlots final : public chat::LocalSlots {
 public:
  explicit ResidencySlots(std::weak_ptr<residency::Residency> residency) : residency_(std::move(residency)) {}

  std::vector<chat::LocalSlot> slots() const override {
    std::vector<chat::LocalSlot> out;
    auto residency = residency_.lock();
    if (!residency) return out;
    for (const auto& s : residency->snapshot().slots) {
      out.push_back({.id = s.id,
                     .model_id = s.model_id,
                     .model_path = s.model_path.value_or(""),
                     .state = std::string(residency::state_name(s.state)),
                     .port = s.port,
                     .mem_gb = exact_gb(s.mem_gb)});
    }
    return out;
  }

 private:
  std::weak_ptr<residency::Residency> residency_;
};

}  // namespace

std::shared_ptr<chat::LocalSlots> residency_slots(std::weak_ptr<residency::Residency> residency) {
  return std::make_shared<ResidencySlots>(std::move(residency));
}

void connect_subsystems(shell::App& app) {
  auto residency = app.try_state<residency::Residency>();
  if (residency) app.manage<chat::LocalSlots>(residency_slots(residency));

  routing::set_slot_source([](const shell::AppHandle& handle) {
    std::vector<routing::SlotInfo> out;
    for (const auto& s : chat::local_slots(handle)->slots()) {
      out.push_back({.id = s.id, .model_id = s.model_id, .state = s.state, .mem_gb = static_cast<float>(s.mem_gb)});
    }
    return out;
  });

  std::weak_ptr<shell::App> weak = app.handle();
  rlm::set_turn_runner([weak](const rlm::TurnRequest& request, const tasks::CancelToken&) -> Result<rlm::TurnResult> {
    auto handle = weak.lock();
    if (!handle) return fail("the application is shutting down");
    // A cancelled quest is stopped at the runtime by the fan-out driver, which ends this call.
    // A quest is one turn: it never continues an earlier quest kept under the same session.
    auto done = chat::agent_chat(handle, *chat::local_slots(handle), request.slot_id, request.session_id,
                                 request.prompt, request.max_output_tokens, request.capture_run_id,
                                 chat::HeadlessTurnOptions{.standalone = true, .cancelled = {}});
    if (!done) return fail(done.error());
    return rlm::TurnResult{.status = done->status,
                           .content = done->content,
                           .elapsed_ms = done->elapsed_ms,
                           .completion_tokens = done->completion_tokens};
  });
}

}  // namespace tq::setup
