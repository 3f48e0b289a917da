#pragma once

// The supervisor keeps the loopback server alive: each cycle binds 127.0.0.1, publishes the
// discovery files, serves the router and probes its own /health; it classifies why a cycle
// ended, records it in the agent card and restarts after a back-off or stops for good.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

namespace tq::http_server {
class Listener;
class Router;
}  // namespace tq::http_server

namespace tq::server {

struct Ctx;

namespace supervisor {

namespace exit_kind {
struct PortBusy {
  bool owner_healthy = false;
  bool token_accepted = false;
};
struct BindFailed {
  std::string error;
};
struct ServerExited {
  std::optional<std::string> error;
};
struct ServerPanicked {
  std::string message;
};
struct HealthCheckFailed {};
struct AppShutdown {};
}  // namespace exit_kind

// Why one cycle ended.
using ExitKind = std::variant<exit_kind::PortBusy, exit_kind::BindFailed, exit_kind::ServerExited,
                              exit_kind::ServerPanicked, exit_kind::HealthCheckFailed,
                              exit_kind::AppShutdown>;

// The reason text written to standard error and to the agent card.
std::string reason(const ExitKind& kind);

inline constexpr std::array<std::chrono::seconds, 3> kBackoff{std::chrono::seconds(1),
                                                              std::chrono::seconds(5),
                                                              std::chrono::seconds(30)};
inline constexpr std::uint32_t kMaxRestarts = 5;

struct Decision {
  bool restart = false;
  std::string reason;  // the exit's reason, or the final reason of a stop
  std::chrono::seconds delay{0};
};

// The supervisor's memory across cycles.
struct Supervisor {
  std::optional<std::string> last_reason;
  std::uint32_t attempts = 0;

  // A cycle that ran this long proves the server can run: the back-off starts afresh.
  void after_cycle(std::chrono::steady_clock::duration lasted,
                   std::chrono::steady_clock::duration reset_after = std::chrono::seconds(60));
  Decision on_exit(const ExitKind& kind);
};

}  // namespace supervisor

using supervisor::ExitKind;

// Times and seams of the supervisor. The defaults are the product's; tests shorten the times
// and replace the sleep, the probe and the serving loop to drive every exit.
struct SupervisorOptions {
  std::chrono::milliseconds probe_period{60'000};
  std::chrono::milliseconds probe_timeout{3'000};
  std::chrono::steady_clock::duration reset_after{std::chrono::seconds(60)};
  const std::atomic<bool>* shutdown = nullptr;  // null: server::SHUTDOWN
  // The back-off wait; null waits on a timer of the runtime.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
  // The self-probe; null is probe_health with probe_timeout. Runs on the blocking pool.
  std::function<bool(std::uint16_t port)> probe;
  // The serving loop; null is the HTTP framework's accept loop.
  std::function<boost::asio::awaitable<Status>(http_server::Listener,
                                               std::shared_ptr<const http_server::Router>)>
      serve;
  // One line of standard error (without its line break); null writes to stderr.
  std::function<void(std::string_view)> log;
};

// Runs cycles until the server stops for good.
boost::asio::awaitable<void> supervise(const Ctx& ctx, std::uint16_t port,
                                       SupervisorOptions options = {});

// One cycle of the listener.
boost::asio::awaitable<ExitKind> serve_once(const Ctx& ctx, std::uint16_t port,
                                            const SupervisorOptions& options);

// The server thread's body: a private multi-threaded runtime (`threads` workers, 0 for one per
// processor, the calling thread among them) running the supervisor until it stops for good.
void run_runtime(const Ctx& ctx, std::uint16_t port, SupervisorOptions options = {},
                 unsigned threads = 0);

// GET /health without credentials: a 2xx answer whose body is exactly "ok".
bool probe_health(std::uint16_t port,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(3'000));

// True when the server on `port` answers /health with the proof that it holds `token`; the
// token itself is never sent.
bool proves_token(std::uint16_t port, std::string_view token,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(3'000));

struct OwnerProbe {
  bool owner_healthy = false;
  bool token_accepted = false;
};
// Who holds the port. The token is sent only to an owner that has first proved, without it,
// that it knows the same token (see server::health_proof).
OwnerProbe probe_port_owner(std::uint16_t port, std::string_view token,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(3'000));

}  // namespace tq::server
