// The download routes: list, start, read and cancel snapshot downloads in the registry the
// window's download commands use. Registry work is an in-memory map under its lock and a start
// only spawns the download task, so all four run on the worker.

#include <fmt/format.h>

#include "models/downloads.h"
#include "server/api_frame.h"

namespace tq::server {

namespace asio = boost::asio;
namespace hs = tq::http_server;
using agent_ops::Downloads;

namespace {

struct DownloadBody {
  std::string model_id;
};
TQ_JSON_RECORD(DownloadBody, TQ_JSON_FIELD(model_id))

hs::Response progress_document(const agent_ops::DownloadProgress& progress) {
  return document(sorted(agent_ops::to_ordered(progress)));
}

asio::awaitable<hs::Response> downloads_list(const Ctx& ctx, hs::Request&) {
  auto downloads = app_state<Downloads>(ctx, "Downloads");
  if (!downloads) co_return hs::text(500, std::move(downloads).error());
  json::Value list = json::Value::array();
  for (const auto& progress : (*downloads)->list()) list.push_back(sorted(agent_ops::to_ordered(progress)));
  co_return document({{"downloads", std::move(list)}});
}

asio::awaitable<hs::Response> download_start(const Ctx& ctx, hs::Request& request) {
  auto body = hs::json_body<DownloadBody>(request);
  if (!body) co_return std::move(body).error();
  auto id = agent_ops::start_model_download(ctx.app, body->model_id);
  if (!id) co_return hs::text(409, std::move(id).error());
  co_return document({{"download_id", *id}, {"model_id", body->model_id}, {"ok", true}});
}

asio::awaitable<hs::Response> download_status(const Ctx& ctx, hs::Request& request) {
  auto id = hs::path_param(request, "id");
  if (!id) co_return std::move(id).error();
  auto downloads = app_state<Downloads>(ctx, "Downloads");
  if (!downloads) co_return hs::text(500, std::move(downloads).error());
  auto progress = (*downloads)->get(*id);
  if (!progress) co_return hs::text(404, fmt::format("unknown download id: {}", *id));
  co_return progress_document(*progress);
}

asio::awaitable<hs::Response> download_cancel(const Ctx& ctx, hs::Request& request) {
  auto id = hs::path_param(request, "id");
  if (!id) co_return std::move(id).error();
  auto downloads = app_state<Downloads>(ctx, "Downloads");
  if (!downloads) co_return hs::text(500, std::move(downloads).error());
  // The registry's refusal, whatever its cause, is the caller's mistake.
  auto progress = (*downloads)->cancel(*id);
  if (!progress) co_return hs::text(400, std::move(progress).error());
  co_return progress_document(*progress);
}

}  // namespace

TQ_ROUTES(downloads) {
  routes.add("downloads_list", downloads_list);
  routes.add("download_start", download_start);
  routes.add("download_status", download_status);
  routes.add("download_cancel", download_cancel);
}

}  // namespace tq::server
