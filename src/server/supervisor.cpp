#include "server/supervisor.h"

#include <algorithm>

#include <fmt/format.h>

namespace tq::server {

namespace supervisor {

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::string reason(const ExitKind& kind) {
  using namespace exit_kind;
  return std::visit(
      Overloaded{
          [](const PortBusy& busy) -> std::string {
            if (!busy.owner_healthy) return "port_in_use (no healthy owner; likely lingering socket)";
            return fmt::format("port_owned_by_other_instance (healthy /health; token {})",
                               busy.token_accepted ? "accepted" : "rejected");
          },
          [](const BindFailed& bind) { return fmt::format("bind_failed: {}", bind.error); },
          [](const ServerExited& exited) -> std::string {
            if (!exited.error) return "server_exited";
            return fmt::format("server_exited: {}", *exited.error);
          },
          [](const ServerPanicked& panic) { return fmt::format("server_panicked: {}", panic.message); },
          [](const HealthCheckFailed&) -> std::string { return "health_check_failed"; },
          [](const AppShutdown&) -> std::string { return "app_shutdown"; },
      },
      kind);
}

void Supervisor::after_cycle(std::chrono::steady_clock::duration lasted,
                             std::chrono::steady_clock::duration reset_after) {
  if (lasted >= reset_after) attempts = 0;
}

Decision Supervisor::on_exit(const ExitKind& kind) {
  std::string why = reason(kind);
  const auto* busy = std::get_if<exit_kind::PortBusy>(&kind);
  // Another healthy instance owns the port, or the application is leaving: retrying cannot help.
  if ((busy && busy->owner_healthy) || std::holds_alternative<exit_kind::AppShutdown>(kind)) {
    return Decision{.restart = false, .reason = std::move(why)};
  }
  if (attempts < kMaxRestarts) {
    auto delay = kBackoff[std::min<std::size_t>(attempts, kBackoff.size() - 1)];
    ++attempts;
    last_reason = why;
    return Decision{.restart = true, .reason = std::move(why), .delay = delay};
  }
  return Decision{.restart = false,
                  .reason = fmt::format("gave_up_after_{}_attempts (last: {})", attempts,
                                        last_reason ? *last_reason : why)};
}

}  // namespace supervisor

}  // namespace tq::server
