// The supervision routes of the agent API: the correction-pair export and the supervisor
// feedback that outside agents send, each a thin handler around one operation.

#include <algorithm>
#include <exception>
#include <thread>

#include "chat/routing_telemetry.h"
#include "core/admission.h"
#include "evals/supervision_export.h"
#include "server/api_frame.h"
#include "store/db.h"

namespace tq::server {

namespace asio = boost::asio;
namespace hs = tq::http_server;

namespace {

// The exports run in a lane of the blocking pool a quarter as wide as the machine (two at least):
// however many agents read back to back, the rest of the server (its status first) keeps cores to
// answer on, and the readers queue instead. An export is short, so a narrow lane also answers
// more of them than many threads contending for the store.
admission::Lane& export_lane() {
  static auto* lane = new admission::Lane(tasks::Runtime::global(), "supervision exports",
                                          std::max(2u, std::thread::hardware_concurrency() / 4));
  return *lane;
}
constexpr auto kExportDeadline = std::chrono::minutes(5);

// The packet in its declared key order; a failure to write it is the 500 text answer.
hs::Response packet_answer(const supervision_export::SupervisionExportPacket& packet) {
  try {
    return hs::json_string(json::write(packet)).header("cache-control", "private, no-store");
  } catch (const std::exception& e) {
    return hs::text(500, e.what());
  }
}

asio::awaitable<hs::Response> agent_supervision_corrections(const Ctx& ctx, hs::Request& request) {
  auto query = hs::Query::parse(request);
  if (!query) co_return std::move(query).error();
  auto reviewed_only = query->boolean("reviewed_only");
  if (!reviewed_only) co_return std::move(reviewed_only).error();
  auto job = [app = ctx.app, flag = reviewed_only->value_or(false)] {
    return supervision_export::supervision_export_packet(*app, flag);
  };
  // The export's own failure answers 400; a task that failed or ran too long, 500.
  auto packet = co_await admission::lane_outcome(export_lane(), kExportDeadline, std::move(job), {.leave = request.hangup()});
  if (!packet) co_return hs::text(500, "task failed: " + packet.error());
  if (!*packet) co_return hs::text(400, std::move(*packet).error());
  co_return packet_answer(**packet);
}

asio::awaitable<hs::Response> agent_supervisor_feedback(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<SupervisorFeedbackRequest>(request);
  if (!body) co_return std::move(body).error();
  auto db = app_state<Db>(ctx, "Db");
  if (!db) co_return hs::text(500, std::move(db).error());
  if (auto stored = commands::record_supervisor_feedback(**db, *body); !stored) {
    co_return hs::text(400, std::move(stored).error());
  }
  json::Value ok = json::Value::object();
  ok["ok"] = true;
  co_return hs::json(ok);
}

}  // namespace

TQ_ROUTES(supervision) {
  routes.add("agent_supervision_corrections", agent_supervision_corrections);
  routes.add("agent_supervisor_feedback", agent_supervisor_feedback);
}

}  // namespace tq::server
