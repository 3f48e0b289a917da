/*
 * Renders benchmark progress events as tagged JSON and sends them on a best-effort basis, with
 * small helpers for row output and slot figures. A runner wraps one variant in FusionEvalEvent,
 * send_event turns it into text through body() and hands it to the channel, and an exception from
 * either step ends there.
 */
#include "fusion/fusion_events.h"

#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "core/text.h"

namespace tq {

namespace {

// The general template has no definition, so a variant added without a name of its own below does
// not build once body() uses it.
template <class T>
constexpr std::string_view type_name();
template <> constexpr std::string_view type_name<fusion_event::RunStarted>() { return "RunStarted"; }
template <> constexpr std::string_view type_name<fusion_event::CandidateStarted>() { return "CandidateStarted"; }
template <> constexpr std::string_view type_name<fusion_event::RowStarted>() { return "RowStarted"; }
template <> constexpr std::string_view type_name<fusion_event::RowFinished>() { return "RowFinished"; }
template <> constexpr std::string_view type_name<fusion_event::CandidateFinished>() { return "CandidateFinished"; }
template <> constexpr std::string_view type_name<fusion_event::RunFinished>() { return "RunFinished"; }
template <> constexpr std::string_view type_name<fusion_event::Error>() { return "Error"; }

constexpr std::size_t kOutputLimit = 4000;

}  // namespace

std::string FusionEvalEvent::body() const {
  return std::visit(
      [](const auto& e) {
        // Every variant has fields, so the record's text always opens with "{" and a key.
        const std::string fields = json::write(e);
        // substr(1) drops the record's own opening brace so that the tag can go first:
        // {"run_id":"r1"} becomes {"type":"...","run_id":"r1"}.
        return fmt::format("{{\"type\":\"{}\",{}", type_name<std::decay_t<decltype(e)>>(), fields.substr(1));
      },
      kind);
}

namespace fusion {

void send_event(const shell::Channel& channel, const FusionEvalEvent& event) {
  try {
    channel.send_text(event.body());
  } catch (...) {
    // A view that has gone does not change the run.
  }
}

void send_event(const std::optional<shell::Channel>& channel, const FusionEvalEvent& event) {
  if (channel) send_event(*channel, event);
}

std::string event_output(std::string_view text) {
  if (text.size() <= kOutputLimit) return std::string(text);
  // The ellipsis comes on top of the limit: 5000 ASCII bytes become 4000 plus its 3 bytes of
  // UTF-8.
  return std::string(text::truncate_bytes(text, kOutputLimit)) + "\u2026";
}

}  // namespace fusion

double running_slots_mem_gb(const std::vector<chat::LocalSlot>& slots) {
  double total = 0.0;
  for (const auto& s : slots) {
    if (s.state == "running") total += s.mem_gb;
  }
  return total;
}

std::string model_or_unassigned(const std::optional<std::string>& model_id) {
  // Only an absent id is replaced; an empty one is returned as it is.
  return model_id.value_or("unassigned");
}

}  // namespace tq
