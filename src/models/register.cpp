// The front-end commands of the local models and toolchain, registered with the dispatcher.
// Replies keep each record's declared key order.
#include <chrono>
#include <exception>
#include <type_traits>

#include <fmt/format.h>

#include "shell/dispatcher.h"
#include "models/command_support.h"
#include "models/aa.h"
#include "models/bootstrap.h"
#include "models/health.h"
#include "models/knowledge.h"
#include "models/models.h"
#include "shell/tool_calls.h"
#include "core/tasks.h"
#include "store/db.h"

namespace tq {

using models::caught;

namespace {

using std::chrono::seconds;

// Backstops for the answer only, counted from when the work starts: each call to the tool inside
// has its own deadline, and a toolchain or health view runs several of them one after another.
constexpr std::chrono::milliseconds kProbeLane = seconds(45);
constexpr std::chrono::milliseconds kStatusLane = seconds(75);
constexpr std::chrono::milliseconds kToolchainLane = seconds(240);
constexpr std::chrono::milliseconds kInstallLane = seconds(615);

// A command whose calls to the tool take their places in the lane of `kind`, where callers wait
// in order holding no thread. Its calls count as that kind (the health views' status of the two
// runtimes too, so that no view takes a chat turn's or a warm's places). A lost call reads in the
// command's own words.
template <class Body>
boost::asio::awaitable<std::invoke_result_t<Body&>> in_lane(bin::ToolKind kind, std::chrono::milliseconds deadline,
                                                             const char* failure, Body body) {
  return bin::tool_command(
      kind, deadline, [failure, body = std::move(body)]() mutable { return caught(failure, body); }, failure);
}

// A status or health command is a read: it never waits behind the checks of its kind. With a
// place free it checks now; with none, it answers at once the record built by `unchecked`, which
// says in each part that needed the tool that its check waits for a place (and shows what the
// last check found, or "checking"). A check lost past its deadline is said the same way.
template <class Body, class Unchecked>
boost::asio::awaitable<Result<json::Ordered>> record_in_lane(bin::ToolKind kind, std::chrono::milliseconds deadline,
                                                             const char* failure, Body body, Unchecked unchecked) {
  // Named before the co_await: g++ 12 destroys a lambda temporary made inside one twice.
  // Boxed so the check's own failure is told from a lost task.
  struct Box {
    Result<json::Ordered> value;
  };
  auto job = [failure, body = std::move(body), kind]() mutable {
    const bin::ToolKindScope scope(kind);
    return Box{caught(failure, [&]() -> Result<json::Ordered> { return models::ordered(body()); })};
  };
  auto& lane = bin::tool_lane(kind);
  std::string why;
  if (auto task = lane.try_spawn(deadline, std::move(job))) {
    auto done = co_await task->wait();
    if (done && done->value) co_return std::move(*done->value);
    why = done ? std::move(done->value).error() : fmt::format("{}: {}", failure, done.error());
  } else {
    why = fmt::format("{} is busy: {} running, {} waiting", lane.name(), lane.running(), lane.waiting());
  }
  // The record without the tool still lists the disk: a blocking worker's short work.
  auto build = [why = std::move(why), unchecked = std::move(unchecked)]() -> Result<json::Ordered> {
    return models::ordered(unchecked(why));
  };
  auto record = co_await tasks::blocking(std::move(build));
  if (!record) co_return fail(fmt::format("{}: {}", failure, record.error()));
  co_return std::move(*record);
}

}  // namespace

TQ_COMMANDS(models) {
  using models::ordered;
  using models::ordered_list;

  registry.command("list_snapshot_models", [] { return ordered_list(commands::list_snapshot_models()); });
  registry.command("list_models", [] { return ordered_list(models::list()); });
  // A status read never waits: with a place free it checks at once; while every place is taken
  // (warms checking the runtime) it answers what the last check found, or "checking" before any.
  registry.command("mlx_runtime_status", [] {
    return record_in_lane(bin::ToolKind::model_runtime, kStatusLane, "mlx runtime status task failed",
                          [] { return models::mlx_runtime_status(); },
                          [](const std::string& why) {
                            if (auto last = models::mlx_runtime_last_known()) return *last;
                            return models::mlx_runtime_unchecked(fmt::format("{}{}", bootstrap::kCheckingPrefix, why));
                          });
  });
  registry.command("knowledge_dossiers", [] { return ordered_list(commands::knowledge_dossiers()); });
  registry.command("aa_attribution", [] { return aa::attribution(); });
  registry.command("aa_models", [](Db& db) -> Result<json::Ordered> {
    return caught("aa_models task failed", [&]() -> Result<json::Ordered> {
      return ordered_list(TQ_TRY(commands::aa_models(db)));
    });
  });

  registry.command("bootstrap_status", [] {
    return record_in_lane(bin::ToolKind::health, kToolchainLane, "bootstrap status task failed",
                          [] { return bootstrap::status(); },
                          [](const std::string& why) { return bootstrap::status_unchecked(why); });
  });
  registry.command("desktop_health", [](shell::AppHandle app) {
    return record_in_lane(bin::ToolKind::health, kToolchainLane, "desktop health task failed",
                          [app] { return bootstrap::desktop_health(bootstrap::runtime_health(app)); },
                          [](const std::string& why) { return bootstrap::desktop_health_unchecked(why); });
  });
  registry.command("runtime_cache_health", [] {
    return in_lane(bin::ToolKind::health, kProbeLane, "cache-health task failed",
                   [] { return bootstrap::runtime_cache_health(); });
  });
  registry.command("install_uv", [] { return bootstrap::install_uv(); });
  registry.command("install_mlx_runtime", [] {
    return in_lane(bin::ToolKind::model_install, kInstallLane, "install_mlx_runtime task failed",
                   [] { return bootstrap::install_mlx_runtime(); });
  });
  registry.command("install_tarnquiver_agent_tools", [](shell::AppHandle app) {
    return in_lane(bin::ToolKind::health, kProbeLane, "install_tarnquiver_agent_tools task failed", [app] {
      return bootstrap::install_tarnquiver_agent_tools([&app](std::string_view event, std::string payload) {
        if (app) app->backend().emit(event, std::move(payload));
      });
    });
  });
}

}  // namespace tq
