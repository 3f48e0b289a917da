#pragma once

// The MCP endpoint: JSON-RPC 2.0 over POST /mcp, one request and one JSON reply, no state kept
// between requests. Tool calls go through `call_tool`, which finds the tool in a registry that
// each subsystem fills from its own folder:
//
//   TQ_MCP_TOOLS(chat) {
//     registry.tool("chat_runs", [](const server::Ctx& ctx, const json::Value& args) -> server::ToolResult {
//       ...  // a plain function runs inline on the server's worker
//     });
//     registry.tool("chat_completion", [](const server::Ctx& ctx, const json::Value& args)
//                                          -> boost::asio::awaitable<server::ToolResult> { ... });
//   }
//
// Only the 48 names of the catalogue can be registered; a listed tool that nobody registered
// answers "tool {} is not available in this build".

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/http/http_server.h"
#include "core/json/json.h"
#include "core/result.h"
#include "server/agent_tokens.h"
#include "server/mcp_catalog.h"

namespace tq::server {

struct Ctx;

inline constexpr std::string_view kMcpProtocolVersion = "2024-11-05";
inline constexpr std::string_view kMcpServerName = "tarnquiver-desktop";

// A tool's answer: a JSON value (records keep their declared key order) or an error text.
using ToolResult = Result<json::Ordered>;
using ToolFn = std::function<boost::asio::awaitable<ToolResult>(const Ctx&, const json::Value& args)>;
// The same answer already written as its JSON text (what `json::write` of the ToolResult value
// gives), for answers written straight from their records.
using WrittenResult = Result<std::string>;
using WrittenToolFn = std::function<boost::asio::awaitable<WrittenResult>(const Ctx&, const json::Value& args)>;
// A written tool's answer when it is at hand without a wait: a view of a text the tool keeps for
// the calling thread, good until that thread's next call of it. None leaves the call to the tool's
// own function. The endpoint asks it first, so that such a call costs no coroutine of the tool's.
using AtHandFn = std::optional<std::string_view> (*)(const Ctx&, const json::Value& args);
struct WrittenTool {
  WrittenToolFn fn;
  AtHandFn at_hand = nullptr;
};

class ToolRegistry {
 public:
  // `fn(const Ctx&, const json::Value& args)` returns a ToolResult (run inline) or an
  // awaitable of one. Fails (and remembers why) for a name outside the catalogue or a second
  // registration of a name.
  template <class F>
  Status tool(std::string_view name, F fn);

  // A tool whose answer is written once, straight into the reply. Direct callers of
  // `call_tool` get the text read back as a value. `at_hand` must answer what `fn` would.
  Status written_tool(std::string_view name, WrittenToolFn fn, AtHandFn at_hand = nullptr);

  // Null when nothing is registered under that name.
  const ToolFn* find(std::string_view name) const;
  // Null unless the name was registered with `written_tool`.
  const WrittenTool* find_written(std::string_view name) const;
  std::vector<std::string> errors() const;

 private:
  template <class F>
  static boost::asio::awaitable<ToolResult> run_inline(F fn, const Ctx& ctx, const json::Value& args) {
    co_return fn(ctx, args);
  }
  Status add(std::string_view name, ToolFn fn);

  mutable std::mutex mutex_;  // guards registrations: the maps and the errors
  std::unordered_map<std::string, ToolFn> tools_;
  std::unordered_map<std::string, WrittenTool> written_;
  std::vector<std::string> errors_;
  // Every call looks its tool up, on every server thread at once: by catalogue position, without
  // the lock. An entry is set once, after its function is in the map, where it never moves.
  std::array<std::atomic<const ToolFn*>, mcp_catalog::kToolCount> by_position_{};
  std::array<std::atomic<const WrittenTool*>, mcp_catalog::kToolCount> written_by_position_{};
};

template <class F>
Status ToolRegistry::tool(std::string_view name, F fn) {
  using R = std::invoke_result_t<F&, const Ctx&, const json::Value&>;
  if constexpr (std::is_same_v<R, boost::asio::awaitable<ToolResult>>) {
    return add(name, ToolFn(std::move(fn)));
  } else {
    static_assert(std::is_convertible_v<R, ToolResult>, "a tool returns a ToolResult or an awaitable of one");
    return add(name, [fn = std::move(fn)](const Ctx& ctx, const json::Value& args) {
      return run_inline(fn, ctx, args);
    });
  }
}

// The process-wide registry, created on first use with the server's own tools and never
// destroyed.
ToolRegistry& tool_registry();
// Runs a registration function on the process-wide registry during static initialisation.
bool add_tool_registrar(const char* group, void (*registrar)(ToolRegistry&));

// Carries out one tool call: "unknown tool: {}" for a name outside the catalogue, the
// not-available error for a listed but unregistered one, else the tool's value or error.
boost::asio::awaitable<ToolResult> call_tool(const Ctx& ctx, std::string_view name, const json::Value& args,
                                             const ToolRegistry& registry = tool_registry());

// ---------------------------------------------------------------------------------------------
// Argument readers shared by every tool. A non-object arguments value has no members.

// A JSON string, unchanged (the empty text too); otherwise "{name} is required".
Result<std::string> required_str(const json::Value& args, std::string_view name);
// A JSON integer that is not negative and fits a slot id; otherwise "{name} is required".
Result<std::uint32_t> required_u32(const json::Value& args, std::string_view name);
// 1 to 200 bytes of ASCII letters, digits, ".", ":", "_" or "-".
Status validate_agent_id(std::string_view value, std::string_view name);
// Present only as a JSON integer that is not negative; anything else is absent.
std::optional<std::uint64_t> optional_u64(const json::Value& args, std::string_view name);
// Present only as a JSON string.
std::optional<std::string> optional_str(const json::Value& args, std::string_view name);

// The whole arguments value read as a request record; a reading failure is "{label}: {cause}".
template <class T>
Result<T> request_record(const json::Value& args, std::string_view label) {
  auto record = json::from_value<T>(args);
  if (!record) return fail(fmt::format("{}: {}", label, record.error()));
  return std::move(record).value();
}

// Runs a synchronous job returning a Result on the blocking pool and awaits it; its error
// passes unchanged, and a job that throws fails with "task failed: {}". Name the job before
// the co_await (g++ 12 destroys a lambda temporary inside a co_await expression twice).
template <class Job>
auto call_blocking(Job job)
    -> boost::asio::awaitable<Result<typename std::invoke_result_t<Job&>::value_type>> {
  using T = typename std::invoke_result_t<Job&>::value_type;
  auto outcome = co_await http_server::blocking(500, std::move(job));
  if (!outcome) co_return fail(std::move(outcome.error().body));
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>{};
  } else {
    co_return std::move(outcome).value();
  }
}

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
}  // namespace detail

// Writes a value as `json::write(json::Ordered::parse(json::write(value)))` would: records in
// their declared key order, numbers in the forms a tree writes them, without the text and tree
// in between.
template <class T>
void write_declared(json::Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, float>) {
    json::Codec<float>::write_value(w, value);
  } else if constexpr (json::detail::IsOptional<T>::value) {
    if (value) {
      write_declared(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.begin_array();
    for (const auto& item : value) write_declared(w, item);
    w.end_array();
  } else if constexpr (json::detail::HasRecord<T>) {
    w.begin_object();
    std::apply(
        [&](const auto&... fields) {
          (
              [&](const auto& f) {
                using M = std::decay_t<decltype(value.*f.member)>;
                if constexpr (json::detail::IsOptional<M>::value) {
                  if (f.omitted && !(value.*f.member)) return;
                }
                w.key(f.key);
                write_declared(w, value.*f.member);
              }(fields),
              ...);
        },
        json::detail::table_of<T>().fields);
    w.end_object();
  } else {
    json::Codec<T>::write(w, value);
  }
}

template <class T>
std::string written(const T& value) {
  json::Writer w;
  w.reserve(http_server::kAnswerReserve);
  write_declared(w, value);
  return w.take();
}

// Acknowledgements and other generic maps: members in sorted order.
inline json::Ordered generic(const json::Value& value) { return json::Ordered(value); }

// ---------------------------------------------------------------------------------------------
// The endpoint.

struct RpcOptions {
  // Streamable HTTP clients validate `structuredContent` as an object: for them a result that
  // is not an object travels in the text item only.
  bool object_structured_content = false;
  const ToolRegistry* registry = nullptr;  // null: the process-wide one
  // A read-only token's reach: only the tools it opens. None for the server's own token.
  std::optional<McpReach> token_reach;
};

// The JSON-RPC reply text for one parsed request body; empty for a notification, which gets no
// reply (the route answers it 202 with no body).
boost::asio::awaitable<std::string> mcp_reply(const Ctx& ctx, const json::Value& body, RpcOptions options = {});

// The route handler of POST /mcp: bearer check, JSON body, then `mcp_reply` as HTTP 200 (202
// without a body for a notification).
boost::asio::awaitable<http_server::Response> mcp(const Ctx& ctx, http_server::Request& request);

}  // namespace tq::server

#define TQ_MCP_TOOLS(group)                                                            \
  static void tq_register_mcp_tools_##group(::tq::server::ToolRegistry& registry);     \
  [[maybe_unused]] static const bool tq_mcp_tools_registered_##group =                 \
      ::tq::server::add_tool_registrar(#group, &tq_register_mcp_tools_##group);        \
  static void tq_register_mcp_tools_##group([[maybe_unused]] ::tq::server::ToolRegistry& registry)
