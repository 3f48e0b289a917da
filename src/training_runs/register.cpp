// The front-end commands of remote training runs, and the agent API's start of a run. Every
// body blocks on the network or the disk, so each runs as one job on the blocking pool.
#include <exception>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/crypto.h"
#include "core/text.h"
#include "server/api_frame.h"
#include "shell/dispatcher.h"
#include "store/db.h"
#include "training_runs/capabilities.h"
#include "training_runs/existing_runs.h"
#include "training_runs/run_poll.h"
#include "training_runs/run_start.h"
#include "training_runs/training_outcome.h"

namespace tq {

namespace {

namespace rt = remote_training;

template <class F>
Result<json::Value> recovery(F&& job) {
  try {
    auto found = job();
    if (!found) return fail(std::move(found).error());
    return found->value_or(json::Value(nullptr));
  } catch (const std::exception& e) {
    return fail(fmt::format("Remote training recovery stopped unexpectedly: {}", e.what()));
  }
}

rt::PhaseSink channel_sink(shell::Channel channel) {
  return [channel = std::move(channel)](std::string_view phase, std::uint64_t current, std::uint64_t total,
                                        std::string_view message) {
    shell::send_event(channel, phase, current, total, message);
  };
}

Result<json::Value> as_value(Result<rt::RemoteTrainingRun> run) {
  if (!run) return fail(std::move(run).error());
  return rt::run_value(*run);
}

}  // namespace

TQ_COMMANDS(training_runs) {
  registry.command("remote_training_capabilities", [] { return rt::remote_training_capabilities(); });
  registry.command("start_remote_classification_training",
                   [](std::string plan_path, bool confirm_upload, bool confirm_spend, bool confirm_deployment,
                      shell::Channel on_event) {
                     rt::StartRequest request{plan_path, confirm_upload, confirm_spend, confirm_deployment};
                     return as_value(
                         rt::start_remote_classification_training(request, channel_sink(on_event), nullptr));
                   });
  registry.command("start_remote_training",
                   [](std::string plan_path, bool confirm_upload, bool confirm_spend, bool confirm_deployment,
                      std::string lineage_dir, std::string experiment_id, shell::Channel on_event) {
                     rt::StartRequest request{plan_path, confirm_upload, confirm_spend, confirm_deployment};
                     return as_value(
                         rt::start_remote_training(request, lineage_dir, experiment_id, channel_sink(on_event)));
                   });
  registry.command("existing_remote_training", [](std::string plan_path) {
    return recovery([&] { return rt::find_existing_run_for_plan(plan_path); });
  });
  registry.command("existing_remote_classification_training", [](std::string manifest_path) {
    return recovery([&] { return rt::find_existing_run(manifest_path); });
  });
  registry.command("remote_training_poll",
                   [](std::string run_manifest_path) { return rt::remote_training_poll(run_manifest_path); });
  registry.command("summarize_training_outcome", [](std::string run_manifest_path) -> Result<json::Value> {
    try {
      return training_outcome::summarize_outcome(run_manifest_path);
    } catch (const std::exception&) {
      return fail("The outcome summary task failed.");
    }
  });
  registry.command("cancel_remote_training",
                   [](std::string run_manifest_path) { return rt::cancel_remote_training(run_manifest_path); });
}

namespace server {
namespace {

namespace asio = boost::asio;
namespace hs = tq::http_server;

struct StartTrainingRunBody {
  std::string plan_path;
  bool confirm_upload = false;
  bool confirm_spend = false;
  bool confirm_temporary_deployment = false;
};
TQ_JSON_RECORD(StartTrainingRunBody, TQ_JSON_FIELD(plan_path), TQ_JSON_FIELD(confirm_upload),
               TQ_JSON_FIELD(confirm_spend), TQ_JSON_FIELD(confirm_temporary_deployment))

// An agent's start: it spends the user's money, so it runs only on a fresh window approval of
// this exact plan, and its answer never carries the run's token.
asio::awaitable<hs::Response> training_start_run(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<StartTrainingRunBody>(request);
  if (!body) co_return std::move(body).error();
  auto db = app_state<Db>(ctx, "Db");
  if (!db) co_return hs::text(500, std::move(db).error());
  auto job = [db = std::move(*db), input = std::move(*body)]() -> Result<json::Value> {
    json::Value phases = json::Value::array();
    auto collect = [&phases](std::string_view phase, std::uint64_t current, std::uint64_t total,
                             std::string_view message) {
      phases.push_back(json::Value{
          {"current", current}, {"message", message}, {"phase", phase}, {"total", total}, {"type", "phase"}});
    };
    rt::StartRequest start{input.plan_path, input.confirm_upload, input.confirm_spend,
                           input.confirm_temporary_deployment, rt::Initiator::agent};
    auto run = rt::start_remote_classification_training(start, collect, db.get());
    if (!run) return fail(std::move(run).error());
    return json::Value{{"phases", std::move(phases)}, {"run", rt::run_value_without_token(*run)}};
  };
  auto done = co_await hs::blocking(400, std::move(job));
  if (!done) co_return std::move(done).error();
  co_return document(*done);
}

// The receipt's path as the route names it: URL-safe base64 without padding (trailing "="
// tolerated) of UTF-8 text.
Result<std::string> decode_run_manifest(const hs::Request& request) {
  auto encoded = hs::path_param(request, "run_manifest_b64");
  if (!encoded) return fail("invalid run_manifest_b64");
  std::string_view text = *encoded;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto decoded = crypto::base64url_decode(text);
  if (!decoded || decoded->empty() || !text::is_valid_utf8(*decoded) || decoded->find('\0') != std::string::npos) {
    return fail("run_manifest_b64 is not a base64url-encoded path");
  }
  return std::move(*decoded);
}

// Poll and cancel take the same steps as the window commands; only their failures differ: a bad
// name is the caller's (400), everything after it the service's or the receipt's (502).
asio::awaitable<hs::Response> training_poll_run(const Ctx&, hs::Request& request) {
  auto path = decode_run_manifest(request);
  if (!path) co_return hs::text(400, std::move(path).error());
  // A named job: g++ 12 mishandles a temporary lambda that lives across the co_await.
  auto job = [path = std::move(*path)] { return rt::remote_training_poll(path); };
  auto done = co_await hs::blocking(502, std::move(job));
  if (!done) co_return std::move(done).error();
  co_return document(*done);
}

asio::awaitable<hs::Response> training_cancel_run(const Ctx&, hs::Request& request) {
  auto path = decode_run_manifest(request);
  if (!path) co_return hs::text(400, std::move(path).error());
  // A named job: g++ 12 mishandles a temporary lambda that lives across the co_await.
  auto job = [path = std::move(*path)] { return rt::cancel_remote_training(path); };
  auto done = co_await hs::blocking(502, std::move(job));
  if (!done) co_return std::move(done).error();
  co_return document(*done);
}

}  // namespace
}  // namespace server

TQ_ROUTES(training_runs) {
  routes.add("training_start_run", server::training_start_run);
  routes.add("training_poll_run", server::training_poll_run);
  routes.add("training_cancel_run", server::training_cancel_run);
}

}  // namespace tq
