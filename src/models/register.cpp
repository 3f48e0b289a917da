// The front-end commands of the local models and toolchain, registered with the dispatcher.
// Replies keep each record's declared key order.
#include <chrono>
#include <exception>
#include <type_traits>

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

// How long a caller waits for each command's calls to the tool, its place in the lane included:
// a toolchain or health view runs several probes of 30 s at most one after another.
constexpr std::chrono::milliseconds kProbeLane = seconds(45);
constexpr std::chrono::milliseconds kStatusLane = seconds(75);
constexpr std::chrono::milliseconds kToolchainLane = seconds(240);
constexpr std::chrono::milliseconds kInstallLane = seconds(615);

// A command whose calls to the tool take their places in the lane of `kind`, where waiting holds
// no thread and a full queue is refused at once. Its calls count as that kind (the health views'
// status of the two runtimes too, so that no view takes a chat turn's or a warm's places). A
// refusal reads "… is busy: …"; a lost call reads in the command's own words.
template <class Body>
boost::asio::awaitable<std::invoke_result_t<Body&>> in_lane(bin::ToolKind kind, std::chrono::milliseconds deadline,
                                                             const char* failure, Body body) {
  return bin::tool_command(
      kind, deadline, [failure, body = std::move(body)]() mutable { return caught(failure, body); }, failure);
}

// A status or health command always answers its record: when its calls to the tool could not run
// (refused for want of a place, or lost past the deadline), the record built by `unchecked` says
// why in each part that needed the tool. A busy check is a record that says so, never an error.
template <class Body, class Unchecked>
boost::asio::awaitable<Result<json::Ordered>> record_in_lane(bin::ToolKind kind, std::chrono::milliseconds deadline,
                                                             const char* failure, Body body, Unchecked unchecked) {
  // Named before the co_await: g++ 12 destroys a lambda temporary made inside one twice.
  auto job = [failure, body = std::move(body)]() mutable {
    return caught(failure, [&]() -> Result<json::Ordered> { return models::ordered(body()); });
  };
  auto done = co_await bin::tool_call(kind, deadline, std::move(job));
  if (done && *done) co_return std::move(**done);
  std::string why = done ? std::move(*done).error()
                    : done.error().busy ? std::move(done.error().message)
                                        : fmt::format("{}: {}", failure, done.error().message);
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
  registry.command("mlx_runtime_status", []() -> boost::asio::awaitable<Result<json::Ordered>> {
    const auto& lane = bin::tool_lane(bin::ToolKind::model_runtime);
    if (lane.admitted() >= lane.max_running()) {
      if (auto last = models::mlx_runtime_last_known()) co_return ordered(*last);
      co_return ordered(models::mlx_runtime_unchecked(fmt::format("{}{}", bootstrap::kCheckingPrefix, lane.busy())));
    }
    co_return co_await record_in_lane(bin::ToolKind::model_runtime, kStatusLane, "mlx runtime status task failed",
                                      [] { return models::mlx_runtime_status(); },
                                      [](const std::string& why) { return models::mlx_runtime_unchecked(why); });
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
