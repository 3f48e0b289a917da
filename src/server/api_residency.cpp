// The desktop status and the residency routes: the same slot commands the window calls, so the
// slot table, its persistence, the model servers and the window's events behave alike. Slot
// changes run one at a time in their lane on the blocking pool.

#include <cstdint>
#include <expected>
#include <type_traits>
#include <string>

#include "models/residency_commands.h"
#include "models/status.h"
#include "shell/tool_calls.h"
#include "server/api_frame.h"

namespace tq::server {

namespace asio = boost::asio;
namespace hs = tq::http_server;

namespace {

struct SlotBody {
  std::uint32_t slot_id = 0;
};
TQ_JSON_RECORD(SlotBody, TQ_JSON_FIELD(slot_id))

struct AssignBody {
  std::uint32_t slot_id = 0;
  std::string model_id;
};
TQ_JSON_RECORD(AssignBody, TQ_JSON_FIELD(slot_id), TQ_JSON_FIELD(model_id))

// The error status of the status and slot jobs.
constexpr unsigned kJobError = 400;
// A warm's two runtime status calls, each to its 30 s deadline, and the server's start.
constexpr std::chrono::minutes kWarmLane{2};

// Past any slot change's own work: a cool stops its model server within seconds.
constexpr std::chrono::minutes kChangeDeadline{5};

// A slot change in the lane of slot changes (one at a time, the rest waiting without a thread);
// its own failure answers 400, a lost one 500 "task failed: …".
template <class Job>
asio::awaitable<std::expected<typename std::invoke_result_t<Job&>::value_type, hs::Response>> changing(
    hs::Request& request, Job job) {
  auto outcome = co_await admission::lane_outcome(commands::slot_changes(), kChangeDeadline, std::move(job),
                                                  {.leave = request.hangup()});
  if (!outcome) co_return std::unexpected(hs::text(500, "task failed: " + outcome.error()));
  if (!*outcome) co_return std::unexpected(hs::text(kJobError, std::move(*outcome).error()));
  if constexpr (std::is_void_v<typename std::invoke_result_t<Job&>::value_type>) {
    co_return std::expected<void, hs::Response>{};
  } else {
    co_return std::move(**outcome);
  }
}

hs::Response changed(std::uint32_t slot_id) { return document({{"ok", true}, {"slot_id", slot_id}}); }

// Written straight from the record in the document's sorted form, here rather than on the
// sampling thread: no tree per request, and the sampler is free for the next one. The answer is
// well under a kilobyte with a few slots: one allocation, no regrowth.
std::string status_document(const status::StatusSnapshot& snapshot) {
  json::Writer w;
  w.reserve(http_server::kAnswerReserve);
  json::Codec<status::StatusSnapshot>::write_value(w, snapshot);
  return w.take();
}

asio::awaitable<hs::Response> status(const Ctx& ctx, hs::Request& request) {
  if (!ctx.app) co_return hs::text(500, "internal error: no application");
  if (auto now = commands::status_text_at_hand(*ctx.app, status_document)) co_return hs::json_string(std::string(*now));
  auto snapshot = co_await commands::sample_status(ctx.app, request.hangup());
  if (!snapshot) co_return hs::text(kJobError, std::move(snapshot).error());
  co_return hs::json_string(status_document(*snapshot));
}

asio::awaitable<hs::Response> residency_view(const Ctx& ctx, hs::Request&) {
  if (!ctx.app) co_return hs::text(500, "internal error: no application");
  // A copy taken under the slot-list lock: short enough for the worker.
  auto snapshot = commands::get_residency(*ctx.app);
  if (!snapshot) co_return hs::text(500, "internal error: " + snapshot.error());
  co_return record_document(*snapshot);
}

asio::awaitable<hs::Response> residency_add_slot(const Ctx& ctx, hs::Request& request) {
  if (!ctx.app) co_return hs::text(500, "internal error: no application");
  if (auto open = co_await commands::residency_restored(*ctx.app, request.hangup()); !open) {
    co_return hs::text(kJobError, std::move(open).error());
  }
  auto job = [app = ctx.app] { return commands::add_slot(*app); };
  auto id = co_await changing(request, std::move(job));
  if (!id) co_return std::move(id).error();
  co_return changed(*id);
}

asio::awaitable<hs::Response> residency_assign(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<AssignBody>(request);
  if (!body) co_return std::move(body).error();
  if (!ctx.app) co_return hs::text(500, "internal error: no application");
  if (auto open = co_await commands::residency_restored(*ctx.app, request.hangup()); !open) {
    co_return hs::text(kJobError, std::move(open).error());
  }
  auto job = [app = ctx.app, b = *body] { return commands::assign_slot(*app, b.slot_id, b.model_id); };
  if (auto done = co_await changing(request, std::move(job)); !done) co_return std::move(done).error();
  co_return changed(body->slot_id);
}

// Cool and remove: the command and the answer differ only in the operation called.
template <Status (*Command)(shell::App&, std::uint32_t)>
asio::awaitable<hs::Response> slot_change(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<SlotBody>(request);
  if (!body) co_return std::move(body).error();
  if (!ctx.app) co_return hs::text(500, "internal error: no application");
  if (auto open = co_await commands::residency_restored(*ctx.app, request.hangup()); !open) {
    co_return hs::text(kJobError, std::move(open).error());
  }
  auto job = [app = ctx.app, id = body->slot_id] { return Command(*app, id); };
  if (auto done = co_await changing(request, std::move(job)); !done) co_return std::move(done).error();
  co_return changed(body->slot_id);
}

asio::awaitable<hs::Response> residency_warm(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<SlotBody>(request);
  if (!body) co_return std::move(body).error();
  if (!ctx.app) co_return hs::text(500, "internal error: no application");
  // A warm asks the tool for the model runtime's status: it waits for its place among those
  // calls without a thread, and a refusal for want of one reads "busy", never "unavailable".
  if (auto open = co_await commands::residency_restored(*ctx.app, request.hangup()); !open) {
    co_return hs::text(kJobError, std::move(open).error());
  }
  auto job = [app = ctx.app, id = body->slot_id] { return commands::warm_slot(*app, id); };
  auto done = co_await bin::tool_call(bin::ToolKind::model_runtime, kWarmLane, std::move(job));
  if (!done) {
    co_return hs::text(done.error().busy ? kJobError : 500,
                       done.error().busy ? std::move(done.error().message) : "task failed: " + done.error().message);
  }
  if (!*done) co_return hs::text(kJobError, std::move(*done).error());
  // Warming was asked for; the slot's actual state is read from the residency view.
  co_return document({{"ok", true}, {"slot_id", body->slot_id}, {"state", "loading"}});
}

}  // namespace

TQ_ROUTES(residency) {
  routes.add("status", status);
  routes.add("residency", residency_view);
  routes.add("residency_add_slot", residency_add_slot);
  routes.add("residency_assign", residency_assign);
  routes.add("residency_warm", residency_warm);
  routes.add("residency_cool", slot_change<commands::cool_slot>);
  routes.add("residency_remove", slot_change<commands::remove_slot>);
}

}  // namespace tq::server
