// The trace and explore routes and MCP tools: thin handlers around the operations the window's
// commands use. Trace-tool and file work runs on the blocking pool.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "chat/runtime_tool_callback.h"
#include "models/residency.h"
#include "server/api_frame.h"
#include "server/mcp.h"
#include "shell/tool_calls.h"
#include "traces/commands.h"
#include "traces/explore.h"
#include "traces/outside.h"

namespace tq::server {

// The body of explore_query. Parsing happens in json_body before a job is built, so a body it
// refuses costs no place in the outside lane.
struct ExploreQueryBody {
  std::string sql;
};
TQ_JSON_RECORD(ExploreQueryBody, TQ_JSON_FIELD(sql))

struct ExploreSqliteBody {
  // Handed on unchanged to traces::explore_sqlite, together with the statement and its params; the
  // handler checks none of the three itself.
  std::string db;
  std::string sql;
  std::vector<std::string> params;
};
// Of the three fields, params alone carries or_default, so a statement that takes no values can be
// sent with just db and sql.
TQ_JSON_RECORD(ExploreSqliteBody, TQ_JSON_FIELD(db), TQ_JSON_FIELD(sql), TQ_JSON_FIELD(params).or_default())

namespace asio = boost::asio;
namespace hs = tq::http_server;

namespace {

// Kept as a 64-bit value so that a caller's number is compared before it is narrowed, and so that
// std::min gets two arguments of the same type.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Starting a scan starts the tool's first stage: it waits for a place among explore calls in
// their lane, never on the server's own thread, and the lane's deadline covers the start's wait.
constexpr std::chrono::seconds kScanStartLane{45};

// A trace operation in the outside lane: its failure, or its task's, is 502.
template <class Job>
asio::awaitable<hs::Response> trace_answer(Job job) {
  // The job is moved away and runs off this coroutine, so it has to own what it reads. The
  // handlers below therefore capture their values by move or copy and never capture the request.
  auto value = co_await traces::outside(std::move(job), "task failed: ");
  if (!value) co_return hs::text(502, std::move(value).error());
  co_return document(*value);
}

asio::awaitable<hs::Response> traces_list(const Ctx&, hs::Request& request) {
  auto query = limit_query(request);
  if (!query) co_return std::move(query).error();
  auto job = [limit = query->limit] { return commands::list_traces_sync(limit); };
  co_return co_await trace_answer(std::move(job));
}

asio::awaitable<hs::Response> traces_search(const Ctx&, hs::Request& request) {
  auto query = hs::Query::parse(request);
  if (!query) co_return std::move(query).error();
  // A request without q is answered here, before a job starts. The search_traces tool differs:
  // there a missing q becomes an empty string and the search still runs.
  auto q = query->required_text("q");
  if (!q) co_return std::move(q).error();
  auto job = [q = std::move(*q)] { return commands::search_traces_sync(q); };
  co_return co_await trace_answer(std::move(job));
}

asio::awaitable<hs::Response> traces_open(const Ctx&, hs::Request& request) {
  auto id = hs::path_param(request, "id");
  if (!id) co_return std::move(id).error();
  auto job = [id = std::move(*id)] { return commands::open_trace_sync(id); };
  co_return co_await trace_answer(std::move(job));
}

// A JSON text operation in the outside lane: its failure answers `error_status`.
template <class Job>
asio::awaitable<hs::Response> json_text_answer(unsigned error_status, Job job) {
  // Unlike trace_answer, the job here yields JSON that is already encoded, so the text goes out
  // through json_string without being parsed and written again.
  auto text = co_await traces::outside(std::move(job), "task failed: ");
  if (!text) co_return hs::text(error_status, std::move(text).error());
  co_return hs::json_string(std::move(*text));
}

asio::awaitable<hs::Response> explore_status(const Ctx&, hs::Request&) {
  auto job = [] { return explore::status_snapshot(); };
  co_return co_await json_text_answer(502, std::move(job));
}

asio::awaitable<hs::Response> explore_query(const Ctx&, hs::Request& request) {
  auto body = hs::json_body<ExploreQueryBody>(request);
  if (!body) co_return std::move(body).error();
  // The statement is moved out of the parsed body into the job, so body->sql must not be read
  // after this line.
  auto job = [sql = std::move(body->sql)] { return explore::run_clickhouse_query(sql); };
  auto rows = co_await traces::outside(std::move(job), "task failed: ");
  // Any failure that comes back here, the task's own included, is answered 400, where the trace
  // routes answer 502.
  if (!rows) co_return hs::text(400, std::move(rows).error());
  auto answer = hs::text(200, std::move(*rows));
  // The answer is built as plain text first and its content type is then replaced, because the
  // rows are newline-delimited JSON rather than one JSON document. The order matters: the header
  // can only be replaced once the response exists.
  answer.headers.set(boost::beast::http::field::content_type, "application/x-ndjson; charset=utf-8");
  co_return answer;
}

asio::awaitable<hs::Response> explore_sqlite(const Ctx&, hs::Request& request) {
  auto body = hs::json_body<ExploreSqliteBody>(request);
  if (!body) co_return std::move(body).error();
  // This goes through its own entry point instead of outside, and the request's hang-up goes with
  // it, as it does in explore_scan_status.
  auto text = co_await traces::explore_sqlite(std::move(body->db), std::move(body->sql), std::move(body->params),
                                             request.hangup());
  if (!text) co_return hs::text(400, std::move(text).error());
  co_return hs::json_string(std::move(*text));
}

// `kind` is the route's word ("benchmark" or "eval"); the folder has the plural.
asio::awaitable<hs::Response> explore_read_json(hs::Request& request, std::string kind) {
  auto name = hs::path_param(request, "name");
  if (!name) co_return std::move(name).error();
  // The folder is a separate string, so "benchmark" reads from "benchmarks" while kind itself
  // stays singular for the message of the 404 below.
  auto job = [folder = kind + "s", name = std::move(*name)] { return explore::read_artifact_json(folder, name); };
  auto text = co_await traces::outside(std::move(job), "task failed: ");
  if (!text) co_return hs::text(400, std::move(text).error());
  // The result has two layers. A failed read was answered 400 just above; a read that worked but
  // found nothing is an empty optional and becomes 404, for example "eval artifact not found".
  // Only then may the text be taken with a double dereference.
  if (!*text) co_return hs::text(404, fmt::format("{} artifact not found", kind));
  co_return hs::json_string(std::move(**text));
}

asio::awaitable<hs::Response> explore_benchmark(const Ctx&, hs::Request& request) {
  co_return co_await explore_read_json(request, "benchmark");
}

asio::awaitable<hs::Response> explore_eval(const Ctx&, hs::Request& request) {
  co_return co_await explore_read_json(request, "eval");
}

// The body is optional: anything that is not an object with an unsigned 32-bit `limit` counts
// as no limit.
std::optional<std::uint32_t> scan_body_limit(const hs::Request& request) {
  auto body = hs::json_body(request);
  // A missing or malformed body is not an error for a scan start, so the parse failure is dropped.
  // The object test has to come before the lookup by key.
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("limit");
  // The order of the tests matters: the type is checked before the value is read, and the value is
  // compared in 64 bits before the cast. So 50 gives 50, while -1, "50" and 5000000000 all give no
  // limit. Without the comparison, 4294967296 would be cast to 0.
  if (it == body->end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > kU32Max) return std::nullopt;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// Both shared states are looked up before the lane is entered, so a missing one answers 500
// without starting anything. Failures can then come from two layers: the call into the lane, and
// scan_start's own refusal inside it.
asio::awaitable<hs::Response> explore_scan_start(const Ctx& ctx, hs::Request& request) {
  const auto limit = scan_body_limit(request);
  auto job = app_state<explore::ScanJob>(ctx, "ScanJob");
  if (!job) co_return hs::text(500, std::move(job).error());
  auto slots = app_state<residency::Residency>(ctx, "Residency");
  if (!slots) co_return hs::text(500, std::move(slots).error());
  // The closure takes over both state handles, so it does not depend on this coroutine's locals
  // while it waits for its place or runs.
  auto start = [job = std::move(*job), slots = std::move(*slots), limit] {
    return explore::scan_start(*job, *slots, limit);
  };
  auto started = co_await bin::tool_call(bin::ToolKind::explore, kScanStartLane, std::move(start));
  if (!started) {
    // The flag is copied first because the message may be moved out on the next line. A busy lane
    // answers 503 with its message unchanged; another failure of the call answers 500 with the
    // "task failed: " prefix.
    const bool busy = started.error().busy;
    co_return hs::text(busy ? 503 : 500, busy ? std::move(started.error().message) : "task failed: " + started.error().message);
  }
  if (!*started) {
    // Being busy can also be reported from inside the start, as an ordinary error text. It is
    // tested before the choice between 409 and 400, so that the caller sees 503 wherever the wait
    // ended.
    if (bin::refused_as_busy(started->error())) co_return hs::text(503, std::move(*started).error());
    // The status depends on the wording of scan_start's error: text containing "already running"
    // gives 409 and other text gives 400. Rewording that message changes the HTTP status.
    const unsigned status = started->error().find("already running") != std::string::npos ? 409 : 400;
    co_return hs::text(status, std::move(*started).error());
  }
  // The first dereference opens the call's result and the second opens scan_start's.
  co_return document(json::Value{{"ok", true}, {"status", **started}});
}

asio::awaitable<hs::Response> explore_scan_status(const Ctx& ctx, hs::Request& request) {
  auto job = app_state<explore::ScanJob>(ctx, "ScanJob");
  if (!job) co_return hs::text(500, std::move(job).error());
  // The session count has no clock of its own: the caller's hang-up and the call's deadline end it.
  auto read = [job = std::move(*job)](const tasks::CancelToken& stop) { return explore::scan_status(*job, stop); };
  // outside_stopped supplies the token that the closure receives, and the hang-up passed here is
  // one of the things that trip it.
  auto text = co_await traces::outside_stopped(std::move(read), "task failed: ", request.hangup());
  if (!text) co_return hs::text(502, std::move(text).error());
  co_return hs::json_string(std::move(*text));
}

asio::awaitable<hs::Response> explore_scan_cancel(const Ctx& ctx, hs::Request&) {
  auto job = app_state<explore::ScanJob>(ctx, "ScanJob");
  if (!job) co_return hs::text(500, std::move(job).error());
  // Cancelling is called directly, without a lane or a task, so it does not queue behind other
  // explore work. The answer is ok whatever the call found, so it does not tell the caller that a
  // scan was running.
  explore::scan_cancel(**job);
  co_return document(json::Value{{"ok", true}});
}

// ---------------------------------------------------------------------------------------------
// MCP tools

asio::awaitable<ToolResult> list_traces_tool(const Ctx&, const json::Value& args) {
  // The limit is read by the chat code's own helper, not by limit_query as in the route. Failures
  // in the tools become a failed ToolResult with the message alone, since there is no HTTP status
  // to choose.
  auto job = [limit = chat::trace_list_limit(args)] { return commands::list_traces_sync(limit); };
  auto value = co_await traces::outside(std::move(job), "task failed: ");
  if (!value) co_return fail(std::move(value).error());
  co_return generic(*value);
}

asio::awaitable<ToolResult> search_traces_tool(const Ctx&, const json::Value& args) {
  auto job = [q = optional_str(args, "q").value_or("")] { return commands::search_traces_sync(q); };
  auto value = co_await traces::outside(std::move(job), "task failed: ");
  if (!value) co_return fail(std::move(value).error());
  co_return generic(*value);
}

asio::awaitable<ToolResult> open_trace_tool(const Ctx&, const json::Value& args) {
  // A missing id is passed on as an empty string and left to open_trace_sync, whereas the route
  // stops at its missing path parameter.
  auto job = [id = optional_str(args, "id").value_or("")] { return commands::open_trace_sync(id); };
  auto value = co_await traces::outside(std::move(job), "task failed: ");
  if (!value) co_return fail(std::move(value).error());
  co_return generic(*value);
}

asio::awaitable<ToolResult> explore_status_tool(const Ctx&, const json::Value&) {
  auto job = [] { return explore::status_snapshot(); };
  auto text = co_await traces::outside(std::move(job), "task failed: ");
  if (!text) co_return fail(std::move(text).error());
  // The route forwards this text as it is, but a tool result is built from a JSON value, so the
  // text is parsed here and a parse failure gets its own prefix.
  auto value = json::parse(*text);
  if (!value) co_return fail(fmt::format("explore status: {}", value.error()));
  co_return generic(*value);
}

asio::awaitable<ToolResult> explore_query_tool(const Ctx&, const json::Value& args) {
  auto sql = required_str(args, "sql");
  if (!sql) co_return fail(std::move(sql).error());
  auto job = [sql = std::move(*sql)] { return explore::run_clickhouse_query(sql); };
  auto rows = co_await traces::outside(std::move(job), "task failed: ");
  if (!rows) co_return fail(std::move(rows).error());
  // The rows stay one string of newline-delimited JSON; the format field tells the caller how to
  // split it.
  co_return generic(json::Value{{"format", "JSONEachRow"}, {"rows", *rows}});
}

asio::awaitable<ToolResult> explore_scan_start_tool(const Ctx& ctx, const json::Value& args) {
  std::optional<std::uint32_t> limit;
  // A count beyond 32 bits asks for everything the scan can take, never for its low bits.
  if (auto given = optional_u64(args, "limit")) limit = static_cast<std::uint32_t>(std::min(*given, kU32Max));
  // A null ctx.app gives a null job and leaves at the next check, which is why the second lookup
  // can use ctx.app without testing it again.
  auto job = ctx.app ? ctx.app->try_state<explore::ScanJob>() : nullptr;
  if (!job) co_return fail("internal error: state ScanJob is not registered");
  auto slots = ctx.app->try_state<residency::Residency>();
  if (!slots) co_return fail("internal error: state Residency is not registered");
  auto start = [job = std::move(job), slots = std::move(slots), limit] { return explore::scan_start(*job, *slots, limit); };
  // tool_command returns a single layer of result, so a busy lane, a failed task and a refused
  // scan all arrive as one message, without the distinctions the route makes.
  auto started = co_await bin::tool_command(bin::ToolKind::explore, kScanStartLane, std::move(start));
  if (!started) co_return fail(std::move(started).error());
  co_return generic(json::Value{{"ok", true}, {"status", *started}});
}

}  // namespace

TQ_ROUTES(traces) {
  routes.add("traces_list", traces_list);
  routes.add("traces_search", traces_search);
  routes.add("traces_open", traces_open);
  routes.add("explore_status", explore_status);
  routes.add("explore_query", explore_query);
  routes.add("explore_sqlite", explore_sqlite);
  routes.add("explore_benchmark", explore_benchmark);
  routes.add("explore_eval", explore_eval);
  routes.add("explore_scan_start", explore_scan_start);
  routes.add("explore_scan_status", explore_scan_status);
  routes.add("explore_scan_cancel", explore_scan_cancel);
}

// The SQLite query, the artifact reads, the scan status and the scan cancel are registered above
// as routes but not here. explore_status, explore_query and explore_scan_start use the same name
// in both lists with separate handlers, so a change to one usually needs a look at the other.
TQ_MCP_TOOLS(traces) {
  registry.tool("list_traces", list_traces_tool);
  registry.tool("search_traces", search_traces_tool);
  registry.tool("open_trace", open_trace_tool);
  registry.tool("explore_status", explore_status_tool);
  registry.tool("explore_query", explore_query_tool);
  registry.tool("explore_scan_start", explore_scan_start_tool);
}

}  // namespace tq::server
