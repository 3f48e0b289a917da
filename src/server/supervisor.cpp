/*
 * Runs the loopback server in repeated cycles on a private runtime until an exit is final or the
 * retries run out. run_runtime spawns supervise, which awaits serve_once for one cycle at a time;
 * serve_once binds, publishes the port and then races the serving loop against a periodic
 * self-probe. The ExitKind of the winner goes to the Supervisor, whose Decision says whether and
 * when to bind again. Health and ownership probes are blocking HTTP requests, so the coroutines
 * send them through off_runtime. The shutdown flag is only read here, at the top of each cycle and
 * at each probe tick.
 */
#include "server/supervisor.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/http/http_client.h"
#include "core/http/http_server.h"
#include "core/tasks.h"
#include "server/agent_card.h"
#include "server/desktop_api_file.h"
#include "server/routes.h"
#include "server/server.h"

namespace tq::server {

namespace supervisor {

namespace {
// Merges the lambdas' call operators into one overload set for std::visit. An ExitKind alternative
// that no lambda accepts is a compile error, so a new exit kind cannot be left without a reason
// text.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::string reason(const ExitKind& kind) {
  using namespace exit_kind;
  // std::visit needs the same return type from every branch, hence the explicit std::string on the
  // lambdas that return literals.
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

// Must run before on_exit for the same cycle, which reads attempts. With the defaults, a cycle of
// 70 s sets the count back to 0 and the next restart waits 1 s, while one of 10 s leaves the count
// growing.
void Supervisor::after_cycle(std::chrono::steady_clock::duration lasted,
                             std::chrono::steady_clock::duration reset_after) {
  if (lasted >= reset_after) attempts = 0;
}

Decision Supervisor::on_exit(const ExitKind& kind) {
  std::string why = reason(kind);
  // Null for the other exit kinds. A busy port without a healthy owner stays retryable, since a
  // lingering socket can go away by itself.
  const auto* busy = std::get_if<exit_kind::PortBusy>(&kind);
  // Another healthy instance owns the port, or the application is leaving: retrying cannot help.
  if ((busy && busy->owner_healthy) || std::holds_alternative<exit_kind::AppShutdown>(kind)) {
    return Decision{.restart = false, .reason = std::move(why)};
  }
  if (attempts < kMaxRestarts) {
    // The index stops at the last entry: attempts 0, 1, 2, 3 and 4 give delays of 1, 5, 30, 30 and
    // 30 s. The sixth short cycle in a row finds attempts at 5 and falls through to the final
    // stop.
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

namespace {

namespace asio = boost::asio;
namespace hs = tq::http_server;
using namespace supervisor::exit_kind;

void write_stderr(std::string_view line) {
  // A string_view need not end in a null character, so the length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

struct Seams {
  std::function<void(std::string_view)> log;
  const std::atomic<bool>* shutdown;
};

// Replaces empty options by the defaults. The result holds a pointer to the flag, not a copy, so
// later changes to it are seen; a flag supplied by the caller must outlive the supervisor.
Seams seams(const SupervisorOptions& o) {
  return Seams{o.log ? o.log : write_stderr, o.shutdown ? o.shutdown : &SHUTDOWN};
}

http_client::Client probe_client(std::chrono::milliseconds timeout) {
  http_client::Settings settings;
  settings.connect_timeout = timeout;
  settings.total_timeout = timeout;
  // A redirect is not followed, so the answer judged comes from the port that was asked.
  settings.follow_redirects = false;
  return http_client::Client(std::move(settings));
}

std::string base(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// A 2xx "ok" from /health; with a challenge, also the proof header's value.
struct HealthAnswer {
  bool healthy = false;
  std::optional<std::string> proof;
};

HealthAnswer get_health(std::uint16_t port, std::chrono::milliseconds timeout,
                        std::optional<std::string_view> challenge) {
  auto request = http_client::Request::get(base(port) + "/health");
  if (challenge) request.header(std::string(kHealthChallengeHeader), std::string(*challenge));
  auto response = probe_client(timeout).send(request);
  // No response, a status outside 2xx and a different body all count alike as unhealthy.
  if (!response || !response->ok() || response->body != "ok") return {};
  return HealthAnswer{true, response->headers.get_text(kHealthProofHeader)};
}

// Runs a blocking call away from the runtime's threads and suspends the caller until it is done.
// The callable is moved into the task, so it should own what it uses.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_runtime(F fn) {
  // Held in a variable: the handle must outlive the suspension.
  auto task = tasks::spawn_blocking(std::move(fn));
  auto outcome = co_await task.wait();
  // A task that yields no value gives a default result: false for a health check, which counts as
  // a failed probe, and an OwnerProbe without a healthy owner, which leaves the bind retryable.
  // The result type must therefore be default-constructible.
  if (!outcome) co_return std::invoke_result_t<F&>{};
  co_return std::move(*outcome);
}

}  // namespace

bool probe_health(std::uint16_t port, std::chrono::milliseconds timeout) {
  return get_health(port, timeout, std::nullopt).healthy;
}

namespace {
enum class Proof { unhealthy, refused, proven };

Proof prove(std::uint16_t port, std::string_view token, std::chrono::milliseconds timeout) {
  auto challenge = crypto::random_hex(32);
  // Without random bytes there is no fresh challenge, so a healthy owner is reported as refused
  // and the token stays unsent.
  if (!challenge) return probe_health(port, timeout) ? Proof::refused : Proof::unhealthy;
  HealthAnswer health = get_health(port, timeout, *challenge);
  if (!health.healthy) return Proof::unhealthy;
  // The expected proof is computed from our own token, the port asked and this challenge; a
  // missing header and a wrong value are both refused.
  if (!health.proof || !crypto::constant_time_equal(*health.proof, health_proof(token, port, *challenge))) {
    return Proof::refused;
  }
  return Proof::proven;
}
}  // namespace

bool proves_token(std::uint16_t port, std::string_view token, std::chrono::milliseconds timeout) {
  return prove(port, token, timeout) == Proof::proven;
}

// Blocks for up to two requests in turn, each with its own timeout: about 6 s at the default of 3
// s.
OwnerProbe probe_port_owner(std::uint16_t port, std::string_view token, std::chrono::milliseconds timeout) {
  const Proof proof = prove(port, token, timeout);
  if (proof == Proof::unhealthy) return {};
  // Only an owner that already holds our token can answer the challenge; anyone else never
  // sees the token.
  if (proof == Proof::refused) return OwnerProbe{true, false};
  auto request = http_client::Request::get(base(port) + "/v1/status");
  request.bearer(std::string(token));
  auto response = probe_client(timeout).send(request);
  // Any status but 401 counts as accepted, even an error status, because only the credential is
  // being tested. No response counts as not accepted.
  return OwnerProbe{true, response && response->status != 401};
}

asio::awaitable<ExitKind> serve_once(const Ctx& ctx, std::uint16_t port, const SupervisorOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  const Seams io = seams(options);
  auto executor = co_await asio::this_coro::executor;

  auto bound = hs::Listener::bind(executor, port);
  if (!bound) {
    io.log(fmt::format("tarnquiver server: bind {} failed: {}", port, bound.error().message));
    // Only an address already in use leads to the question of who owns it; other bind errors go
    // back at once and are retried with back-off.
    if (!bound.error().address_in_use()) co_return BindFailed{bound.error().message};
    // Named first: g++ 12 destroys a temporary closure in a co_await expression twice.
    auto probe = [port, token = ctx.token(), timeout = options.probe_timeout] {
      return probe_port_owner(port, token, timeout);
    };
    auto owner = co_await off_runtime(std::move(probe));
    co_return PortBusy{owner.owner_healthy, owner.token_accepted};
  }

  // Port 0 asks for an ephemeral port: the discovery files and the self-probe need the one bound.
  const std::uint16_t live_port = bound->port();
  // Stored before note_listening, so a caller that sees the running state also finds a port. Each
  // cycle binds the requested port anew, so with port 0 a restart may get a different one and must
  // record it again.
  set_bound_port(live_port);
  note_listening();
  // Writes the discovery files; false when one failed (it is tried again once healthy).
  auto announce = [live_port, token = ctx.token(), shutdown = io.shutdown] {
    // Never once the exit has begun: the files would say running after the process is gone.
    std::lock_guard lifecycle(agent_card::LIFECYCLE_LOCK);
    // Returning true here counts as announced, so the watcher does not try the write again during
    // exit.
    if (shutdown->load(std::memory_order_acquire)) return true;
    const bool capability = static_cast<bool>(agent_card::record_api_capability(live_port, token));
    const bool card = static_cast<bool>(agent_card::record_server_started(live_port, !token.empty()));
    // Both writes have been made by now: failure of the first does not skip the second, and either
    // failure makes a retry repeat both.
    return capability && card;
  };
  bool announced = announce();
  auto routes = std::make_shared<const hs::Router>(router(ctx));

  // The coroutine reaches its captures through this closure object, so the closure is a named
  // local that lives until the race below is over. Exceptions become an ExitKind here, which lets
  // the supervisor retry them like any other exit.
  auto serving = [&]() -> asio::awaitable<ExitKind> {
    try {
      Status ended;
      if (options.serve) {
        ended = co_await options.serve(*bound, routes);
      } else {
        ended = co_await hs::serve(*bound, routes);
      }
      if (ended) co_return ServerExited{};
      co_return ServerExited{ended.error()};
    } catch (const std::exception& e) {
      co_return ServerPanicked{e.what()};
    } catch (...) {
      co_return ServerPanicked{"unknown panic payload"};
    }
  };
  auto watching = [&]() -> asio::awaitable<ExitKind> {
    asio::steady_timer timer(executor);
    int failures = 0;
    for (;;) {
      // Armed again only after the previous probe has finished, so probes never overlap and the
      // first comes one full period after the start.
      timer.expires_after(options.probe_period);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // The wait ends with an error when it is cancelled, as happens when the serving loop ends
      // first; the race has then already taken the other result.
      if (ec) co_return ServerPanicked{"serve task cancelled"};
      if (io.shutdown->load(std::memory_order_acquire)) co_return AppShutdown{};
      auto probe = options.probe;
      auto timeout = options.probe_timeout;
      // Captures copies, because the check runs on another thread and must not depend on this
      // coroutine's locals.
      auto check = [probe, live_port, timeout] { return probe ? probe(live_port) : probe_health(live_port, timeout); };
      bool healthy = co_await off_runtime(std::move(check));
      if (healthy) {
        failures = 0;
        // A write that failed at start (say, with every descriptor taken) is made good now, so
        // the files never say stopped while the server answers.
        if (!announced) {
          auto again = announce;
          announced = co_await off_runtime(std::move(again));
        }
        continue;
      }
      ++failures;
      io.log(fmt::format("tarnquiver server: /health self-probe failed ({}/{})", failures, 2));
      // One failure is tolerated and a success in between clears the count. With the default
      // period, two in a row take at least 120 s, which is past the default reset_after, so this
      // exit restarts after 1 s.
      if (failures >= 2) co_return HealthCheckFailed{};
    }
  };
  // Whichever ends first wins; the other is cancelled, which closes the listener.
  auto first = co_await (serving() || watching());
  // The race yields a variant with one ExitKind per contender; which of them won does not matter,
  // so it is flattened to the value.
  co_return std::visit([](auto& kind) -> ExitKind { return std::move(kind); }, first);
}

asio::awaitable<void> supervise(const Ctx& ctx, std::uint16_t port, SupervisorOptions options) {
  const Seams io = seams(options);
  supervisor::Supervisor state;
  // Also called before a restart, so the run state and the agent card say stopped during the
  // back-off until the next successful bind.
  auto stop = [&](const std::string& reason) {
    io.log(fmt::format("tarnquiver server: stopped: {}", reason));
    note_stopped(reason);
    agent_card::record_server_stopped(reason);
  };
  for (;;) {
    if (io.shutdown->load(std::memory_order_acquire)) {
      stop(supervisor::reason(AppShutdown{}));
      co_return;
    }
    const auto started = std::chrono::steady_clock::now();
    ExitKind kind = co_await serve_once(ctx, port, options);
    state.after_cycle(std::chrono::steady_clock::now() - started, options.reset_after);
    supervisor::Decision decision = state.on_exit(kind);
    stop(decision.reason);
    if (!decision.restart) co_return;
    io.log(fmt::format("tarnquiver server: restarting in {}s (attempt {}/{})", decision.delay.count(),
                       state.attempts, supervisor::kMaxRestarts));
    if (options.sleep) {
      co_await options.sleep(decision.delay);
    } else {
      asio::steady_timer timer(co_await asio::this_coro::executor, decision.delay);
      // The flag is not watched during the back-off: a shutdown that begins in it is noticed at
      // the top of the loop, up to 30 s later. The tuple form keeps a cancelled wait from
      // throwing.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

void run_runtime(const Ctx& ctx, std::uint16_t port, SupervisorOptions options, unsigned threads) {
  // hardware_concurrency may return 0 when the count is unknown; at least one thread is needed.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context runtime(static_cast<int>(threads));
  // Keeps run() from returning while no handler is ready, so the workers leave only when the
  // runtime is stopped.
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> workers;
  auto join_all = [&] {
    for (auto& w : workers) w.join();
  };
  auto log = options.log ? options.log : write_stderr;
  // The coroutine keeps ctx by reference, which holds because this function returns only after all
  // workers are joined. Its completion, with or without an exception, stops the runtime and so
  // releases every thread from run().
  asio::co_spawn(runtime, supervise(ctx, port, std::move(options)),
                 [&runtime](std::exception_ptr) { runtime.stop(); });
  // The calling thread is one of the workers. The others are created by a thread of their own
  // once the supervisor has run up to its first wait, so neither the listener nor the first
  // request waits for a thread per processor to be created. Only the starter touches `workers`
  // until it is joined.
  std::thread starter;
  asio::post(runtime, [&] {
    auto start_workers = [&] {
      try {
        // Counts from 1 because the calling thread is a worker too: 8 threads means 7 created
        // here, and 1 means none.
        for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });
      } catch (const std::exception& e) {
        // Stopping the runtime also releases the workers created before the failure, so the joins
        // at the end can finish.
        runtime.stop();
        std::string reason = fmt::format("runtime_build_failed: {}", e.what());
        log(fmt::format("tarnquiver server: stopped: {}", reason));
        note_stopped(reason);
        agent_card::record_server_stopped(reason);
      }
    };
    try {
      starter = std::thread(start_workers);
    } catch (const std::system_error&) {
      start_workers();  // no thread to spare: this one starts them
    }
  });
  runtime.run();
  // The starter may still be adding to workers, so it is joined before the vector is walked. It is
  // not joinable when its creation failed or the runtime stopped before the posted handler ran.
  if (starter.joinable()) starter.join();
  join_all();
}

}  // namespace tq::server
