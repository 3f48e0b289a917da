// The training routes of the agent API, the training MCP tools and the training tools of the
// runtime's tool callback. Every path an agent names is confined to the registered training
// roots before anything is read, run or sent; paths are never logged.
#include <exception>
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "chat/runtime_tool_callback.h"
#include "server/api_frame.h"
#include "core/text.h"
#include "server/mcp.h"
#include "shell/tool_calls.h"
#include "store/db.h"
#include "training/manifest_plan.h"
#include "training_runs/run_poll.h"
#include "training_runs/run_start.h"
#include "training_runs/training_api.h"
#include "training_runs/training_chat_tools.h"
#include "training_runs/training_roots.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace hs = tq::http_server;
namespace rt = remote_training;
namespace tapi = training_api;
namespace tools = training_chat_tools;

using Tool = Result<json::Value> (*)(const json::Value&);

std::vector<fs::path> roots_of(const shell::AppHandle& app) {
  auto db = app ? app->try_state<Db>() : nullptr;
  return training_roots::registered_roots(db.get());
}

// The tool's own checks of `artifact_root` come first, so its messages stay the same; the
// confined canonical root then replaces what the agent wrote.
Result<json::Value> confined_arguments(json::Value arguments, const std::vector<fs::path>& roots) {
  const fs::path root = TQ_TRY(tools::artifact_root(arguments));
  const fs::path confined = TQ_TRY(training_roots::confine(root.string(), roots));
  arguments["artifact_root"] = confined.string();
  return arguments;
}

// The doctor's own check of its root comes first too, so a missing root reads the same on every
// road; a root that exists is then confined.
Result<fs::path> confined_doctor_root(std::string_view text, const std::vector<fs::path>& roots) {
  std::error_code ec;
  const fs::path real = fs::canonical(fs::path(std::string(text::trim(text))), ec);
  if (ec || !fs::is_directory(real, ec)) return fail("artifact_root is not an existing directory");
  return training_roots::confine(text, roots);
}

Result<json::Value> run_tool(Tool tool, const json::Value& arguments, const std::vector<fs::path>& roots) {
  return tool(TQ_TRY(confined_arguments(arguments, roots)));
}

Result<tapi::CompileTrainingBody> confined_compile(tapi::CompileTrainingBody body, const std::vector<fs::path>& roots) {
  const fs::path root = TQ_TRY(training_roots::confine(body.artifact_root, roots));
  body.source_path = TQ_TRY(training_roots::confine_source(body.source_path, root, roots)).string();
  body.artifact_root = root.string();
  return body;
}

}  // namespace

namespace server {
namespace {


// The root's checks are the MCP tool's: the tool's own, then confinement. Everything that
// touches the disk (the registered roots, the root's canonical path, the files) runs in the job,
// off the server's I/O thread.
asio::awaitable<hs::Response> training_read(const Ctx& ctx, hs::Request& request, json::Value extra, Tool tool) {
  auto segment = hs::path_param(request, "artifact_root_b64");
  if (!segment) co_return hs::text(400, "path parameter must be base64url-encoded");
  auto path = tapi::decode_path_param(*segment);
  if (!path) co_return hs::text(400, std::move(path).error());
  auto job = [app = ctx.app, tool, root = path->string(), extra = std::move(extra)]() -> Result<json::Value> {
    json::Value arguments = TQ_TRY(confined_arguments(json::Value{{"artifact_root", root}}, roots_of(app)));
    if (extra.is_object()) {
      for (auto& [key, value] : extra.items()) arguments[key] = value;
    }
    return tool(arguments);
  };
  auto done = co_await hs::blocking(400, std::move(job));
  if (!done) co_return std::move(done).error();
  co_return document(*done);
}

// The doctor is a call to the tool of its own kind: it waits in order for a place among doctor
// calls without a thread, and lists and canonicalises nothing before it has its place.
constexpr std::chrono::seconds kDoctorDeadline{60};
constexpr std::chrono::milliseconds kDoctorLane = kDoctorDeadline + std::chrono::seconds(15);

std::string refused_text(bin::ToolRefusal refusal) {
  return refusal.busy ? std::move(refusal.message) : "task failed: " + refusal.message;
}

asio::awaitable<hs::Response> training_chain(const Ctx& ctx, hs::Request& request) {
  auto segment = hs::path_param(request, "artifact_root_b64");
  if (!segment) co_return hs::text(400, "path parameter must be base64url-encoded");
  auto path = tapi::decode_path_param(*segment);
  if (!path) co_return hs::text(400, std::move(path).error());
  auto job = [app = ctx.app, path = path->string()]() -> Result<json::Value> {
    const fs::path root = TQ_TRY(confined_doctor_root(path, roots_of(app)));
    return tapi::doctor_chain(root.string(), kDoctorDeadline);
  };
  auto done = co_await bin::tool_call(bin::ToolKind::doctor, kDoctorLane, std::move(job), request.hangup());
  if (!done) {
    const bool busy = done.error().busy;
    co_return hs::text(busy ? 503 : 500, refused_text(std::move(done).error()));
  }
  if (!*done) co_return hs::text(400, std::move(*done).error());
  co_return document(**done);
}

asio::awaitable<hs::Response> training_runs_route(const Ctx& ctx, hs::Request& request) {
  co_return co_await training_read(ctx, request, json::Value::object(), tools::training_runs);
}

asio::awaitable<hs::Response> training_outcome_route(const Ctx& ctx, hs::Request& request) {
  auto query = hs::Query::parse(request);
  if (!query) co_return std::move(query).error();
  auto run_id = query->text("run_id");
  if (!run_id) co_return std::move(run_id).error();
  json::Value extra{{"run_id", *run_id ? json::Value(**run_id) : json::Value(nullptr)}};
  co_return co_await training_read(ctx, request, std::move(extra), tools::training_outcome);
}

asio::awaitable<hs::Response> training_backlog_route(const Ctx& ctx, hs::Request& request) {
  co_return co_await training_read(ctx, request, json::Value::object(), tools::training_target_backlog);
}

// A compile is a long job: it waits in order for a place among long jobs without holding a
// thread. Its three steps are each bounded by the tool's deadline; the lane's, from its start,
// covers them all.
constexpr std::chrono::minutes kCompileLane{45};

asio::awaitable<hs::Response> training_compile(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<tapi::CompileTrainingBody>(request);
  if (!body) co_return std::move(body).error();
  // The registered roots are listed and canonicalised only once the compile has its place.
  auto job = [app = ctx.app, body = std::move(*body)]() -> Result<json::Value> {
    return tapi::compile_plan(TQ_TRY(confined_compile(body, roots_of(app))));
  };
  auto done = co_await bin::tool_call(bin::ToolKind::long_job, kCompileLane, std::move(job), request.hangup());
  if (!done) {
    const bool busy = done.error().busy;
    co_return hs::text(busy ? 503 : 500, refused_text(std::move(done).error()));
  }
  if (!*done) co_return hs::text(400, std::move(*done).error());
  co_return document(**done);
}

asio::awaitable<hs::Response> training_prepare_remote(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<tapi::PrepareRemoteBody>(request);
  if (!body) co_return std::move(body).error();
  auto job = [app = ctx.app, body = std::move(*body)]() -> Result<json::Value> {
    const fs::path manifest = TQ_TRY(training_roots::confine(body.manifest_path, roots_of(app)));
    try {
      return rt::prepare_remote_plan(manifest.string(), body.model_profile, std::nullopt, body.maximum_spend_usd);
    } catch (const std::exception& e) {
      return fail(fmt::format("Remote training preparation stopped unexpectedly: {}", e.what()));
    }
  };
  auto done = co_await hs::blocking(400, std::move(job));
  if (!done) co_return std::move(done).error();
  co_return document(*done);
}

// Calls that wait on the training service hold a blocking worker while its answer comes: a start
// (which uploads the plan's splits), the poll of a run and the cancel of a run each have lanes of
// their own, so that no number of slow starts or held polls holds up a cancel (which stops the
// spending), and none holds the threads other kinds need. A call waits in order for a place until
// its caller hangs up, holding no thread; its deadline starts when it runs.
admission::Lane& training_starts_lane() {
  // Never destroyed, like the runtime they draw on.
  static auto* lane = new admission::Lane(tasks::Runtime::global(), "training service (starts)", 2);
  return *lane;
}
admission::Lane& training_polls_lane() {
  static auto* lane = new admission::Lane(tasks::Runtime::global(), "training service (polls)", 4);
  return *lane;
}
admission::Lane& training_cancels_lane() {
  static auto* lane = new admission::Lane(tasks::Runtime::global(), "training service (cancels)", 4);
  return *lane;
}
constexpr std::chrono::milliseconds kStartLane = std::chrono::hours(1);
constexpr std::chrono::milliseconds kCallLane = std::chrono::minutes(5);

// A lane's refusal or lost call as the route answers it.
hs::Response lane_refusal(bin::ToolRefusal refusal) {
  return hs::text(refusal.busy ? 503 : 500, refusal.busy ? std::move(refusal.message) : "task failed: " + refusal.message);
}

// An agent's start: it spends the user's money, so it runs only on a fresh window approval of
// this exact plan, and its answer never carries the run's token.
asio::awaitable<hs::Response> training_start_run(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<tapi::StartTrainingRunBody>(request);
  if (!body) co_return std::move(body).error();
  auto db = app_state<Db>(ctx, "Db");
  if (!db) co_return hs::text(500, std::move(db).error());
  auto job = [db = std::move(*db), input = std::move(*body)]() -> Result<json::Value> {
    const fs::path plan = TQ_TRY(training_roots::confine(input.plan_path, training_roots::registered_roots(db.get())));
    json::Value phases = json::Value::array();
    auto collect = [&phases](std::string_view phase, std::uint64_t current, std::uint64_t total,
                             std::string_view message) {
      phases.push_back(json::Value{
          {"current", current}, {"message", message}, {"phase", phase}, {"total", total}, {"type", "phase"}});
    };
    rt::StartRequest start{.plan_path = plan.string(),
                           .confirm_upload = input.confirm_upload,
                           .confirm_spend = input.confirm_spend,
                           .confirm_temporary_deployment = input.confirm_temporary_deployment,
                           .initiator = rt::Initiator::agent};
    auto run = rt::start_remote_classification_training(start, collect, db.get());
    if (!run) return fail(std::move(run).error());
    return json::Value{{"phases", std::move(phases)}, {"run", rt::run_value_without_token(*run)}};
  };
  auto done = co_await bin::lane_call(training_starts_lane(), kStartLane, std::move(job), request.hangup());
  if (!done) co_return lane_refusal(std::move(done).error());
  if (!*done) co_return hs::text(400, std::move(*done).error());
  co_return document(**done);
}

// Poll and cancel take the same steps as the window commands; only their failures differ: a bad
// name is the caller's (400), everything after it the service's or the receipt's (502).
template <Result<json::Value> (*Op)(std::string_view), admission::Lane& (*Lane)()>
asio::awaitable<hs::Response> run_action(const Ctx& ctx, hs::Request& request) {
  auto segment = hs::path_param(request, "run_manifest_b64");
  if (!segment) co_return hs::text(400, "path parameter must be base64url-encoded");
  auto decoded = tapi::decode_path_param(*segment);
  if (!decoded) co_return hs::text(400, std::move(decoded).error());
  // Confinement reads the disk, so it runs in the job too; its refusal is still the caller's.
  struct Outcome {
    unsigned status = 200;
    Result<json::Value> value;
  };
  // A named job: g++ 12 mishandles a temporary lambda that lives across the co_await.
  auto job = [app = ctx.app, decoded = decoded->string()]() -> Result<Outcome> {
    auto path = training_roots::confine(decoded, roots_of(app));
    if (!path) return Outcome{400, fail(std::move(path).error())};
    auto value = Op(path->string());
    if (!value) return Outcome{502, fail(std::move(value).error())};
    return Outcome{200, std::move(value)};
  };
  auto done = co_await bin::lane_call(Lane(), kCallLane, std::move(job), request.hangup());
  if (!done) co_return lane_refusal(std::move(done).error());
  if (!*done) co_return hs::text(502, std::move(*done).error());
  if (!(*done)->value) co_return hs::text((*done)->status, std::move((*done)->value).error());
  co_return document(*(*done)->value);
}

// MCP tools: the tool's own argument checks, then confinement, then the work on the blocking pool.
template <Tool T>
asio::awaitable<ToolResult> mcp_training_tool(const Ctx& ctx, const json::Value& args) {
  auto job = [app = ctx.app, args]() -> Result<json::Ordered> { return generic(TQ_TRY(run_tool(T, args, roots_of(app)))); };
  co_return co_await call_blocking(std::move(job));
}

asio::awaitable<ToolResult> mcp_training_chain(const Ctx& ctx, const json::Value& args) {
  auto root = optional_str(args, "artifact_root");
  if (!root) co_return fail("artifact_root is required");
  auto job = [app = ctx.app, root = std::move(*root)]() -> Result<json::Ordered> {
    const fs::path confined = TQ_TRY(confined_doctor_root(root, roots_of(app)));
    return generic(TQ_TRY(tapi::doctor_chain(confined.string(), kDoctorDeadline)));
  };
  auto done = co_await bin::tool_call(bin::ToolKind::doctor, kDoctorLane, std::move(job), ctx.hangup());
  if (!done) co_return fail(refused_text(std::move(done).error()));
  co_return std::move(*done);
}

asio::awaitable<ToolResult> mcp_compile_training_plan(const Ctx& ctx, const json::Value& args) {
  auto body = request_record<tapi::CompileTrainingBody>(args, "invalid training compile request");
  if (!body) co_return fail(std::move(body).error());
  auto job = [app = ctx.app, body = std::move(*body)]() -> Result<json::Ordered> {
    return generic(TQ_TRY(tapi::compile_plan(TQ_TRY(confined_compile(body, roots_of(app))))));
  };
  auto done = co_await bin::tool_call(bin::ToolKind::long_job, kCompileLane, std::move(job), ctx.hangup());
  if (!done) co_return fail(refused_text(std::move(done).error()));
  co_return std::move(*done);
}

}  // namespace
}  // namespace server

TQ_ROUTES(training_runs) {
  routes.add("training_chain", server::training_chain);
  routes.add("training_runs", server::training_runs_route);
  routes.add("training_outcome", server::training_outcome_route);
  routes.add("training_backlog", server::training_backlog_route);
  routes.add("training_compile", server::training_compile);
  routes.add("training_prepare_remote", server::training_prepare_remote);
  routes.add("training_start_run", server::training_start_run);
  routes.add("training_poll_run",
             server::run_action<remote_training::remote_training_poll, server::training_polls_lane>);
  routes.add("training_cancel_run",
             server::run_action<remote_training::cancel_remote_training, server::training_cancels_lane>);
}

TQ_MCP_TOOLS(training_runs) {
  registry.tool("training_chain", server::mcp_training_chain);
  registry.tool("training_runs", server::mcp_training_tool<tools::training_runs>);
  registry.tool("training_outcome", server::mcp_training_tool<tools::training_outcome>);
  registry.tool("training_target_backlog", server::mcp_training_tool<tools::training_target_backlog>);
  registry.tool("compile_training_plan", server::mcp_compile_training_plan);
}

namespace {

template <Tool T>
Result<json::Value> callback_tool(const shell::AppHandle& app, const json::Value& arguments) {
  return run_tool(T, arguments, roots_of(app));
}

[[maybe_unused]] const bool training_tools_provided = [] {
  chat::provide_training_tool("training_runs", callback_tool<tools::training_runs>);
  chat::provide_training_tool("training_outcome", callback_tool<tools::training_outcome>);
  chat::provide_training_tool("training_target_backlog", callback_tool<tools::training_target_backlog>);
  chat::provide_training_tool("propose_training_target", callback_tool<tools::propose_training_target>);
  return true;
}();

}  // namespace
}  // namespace tq
