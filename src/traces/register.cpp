// The window commands of the trace tool and of exploration, the scan job's registration hook,
// and the trace operations handed to the conversation runtime's tool callback.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "chat/runtime_tool_callback.h"
#include "core/tasks.h"
#include "models/residency.h"
#include "shell/dispatcher.h"
#include "shell/tool_calls.h"
#include "traces/commands.h"
#include "traces/explore.h"
#include "traces/outside.h"

namespace tq {

namespace {

boost::asio::awaitable<Result<json::Value>> await_trace(std::function<Result<json::Value>()> job) {
  co_return co_await traces::outside(std::move(job), "trace task failed: ");
}

// The explore commands answer text, optional text or a status record; each runs in the lane.
template <class Job>
auto await_explore(Job job) {
  return traces::outside(std::move(job), "explore task failed: ");
}

const bool trace_tools_provided = [] {
  chat::provide_trace_tools(chat::TraceToolOps{
      .list = [](const shell::AppHandle&, std::optional<std::uint32_t> limit) { return commands::list_traces_sync(limit); },
      .search = [](const shell::AppHandle&, const std::string& q) { return commands::search_traces_sync(q); },
      .open = [](const shell::AppHandle&, const std::string& id) { return commands::open_trace_sync(id); },
  });
  return true;
}();

}  // namespace

namespace explore {
void register_scan_job(shell::App& app) { app.manage<ScanJob>(std::make_shared<ScanJob>()); }
}  // namespace explore

TQ_COMMANDS(traces) {
  (void)trace_tools_provided;
  registry.command("start_scarvane", [](shell::App& app) { return commands::start_scarvane(app); });
  registry.command("connect", [](shell::App& app) { return commands::start_scarvane(app); });
  registry.command("stop_scarvane", [](shell::App& app) { return commands::disconnect(app); });
  registry.command("disconnect", [](shell::App& app) { return commands::disconnect(app); });
  registry.command("install_scarvane", [] { return commands::install_scarvane(); });

  registry.command("list_traces", [](std::optional<std::uint32_t> limit) {
    return await_trace([limit] { return commands::list_traces_sync(limit); });
  });
  registry.command("search_traces", [](std::string query) {
    return await_trace([query = std::move(query)] { return commands::search_traces_sync(query); });
  });
  registry.command("open_trace", [](std::string id) {
    return await_trace([id = std::move(id)] { return commands::open_trace_sync(id); });
  });

  // Starting the first stage waits for a place among explore calls without holding a thread.
  registry.command("explore_scan_start",
                   [](std::shared_ptr<explore::ScanJob> job, std::shared_ptr<residency::Residency> residency,
                      std::optional<std::uint32_t> limit) -> boost::asio::awaitable<Result<std::string>> {
                     auto start = [job, residency, limit] { return explore::scan_start(*job, *residency, limit); };
                     co_return co_await bin::tool_command(bin::ToolKind::explore, std::chrono::seconds(45),
                                                          std::move(start));
                   });
  // The session count ends with the call's deadline, having no clock of its own.
  registry.command("explore_scan_status", [](explore::ScanJob& job) {
    return traces::outside_stopped([job](const tasks::CancelToken& stop) { return explore::scan_status(job, stop); },
                                   "explore task failed: ");
  });
  registry.command("explore_scan_cancel", [](explore::ScanJob& job) { explore::scan_cancel(job); });
  registry.command("explore_status", [] { return await_explore([] { return explore::status_snapshot(); }); });
  // The statement runs while the page that sent it is there, as an HTTP caller's runs until it
  // hangs up.
  registry.command("explore_sqlite_query",
                   [](tasks::CancelToken leave, std::string db, std::string sql,
                      std::vector<std::string> params) -> boost::asio::awaitable<Result<std::string>> {
                     co_return co_await traces::explore_sqlite(std::move(db), std::move(sql), std::move(params),
                                                               &leave);
                   });
  registry.command("explore_clickhouse_query", [](std::string sql) {
    return await_explore([sql = std::move(sql)] { return explore::run_clickhouse_query(sql); });
  });
  registry.command("explore_read_json", [](std::string kind, std::string name) {
    return await_explore(
        [kind = std::move(kind), name = std::move(name)] { return explore::read_artifact_json(kind, name); });
  });
}

}  // namespace tq
