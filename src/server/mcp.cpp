#include "server/mcp.h"

#include <algorithm>
#include <exception>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/admission.h"
#include "core/json/json_quote.h"
#include "core/registrars.h"
#include "core/tasks.h"
#include "server/agent_tokens.h"
#include "server/mcp_catalog.h"
#include "server/mcp_tools.h"
#include "server/routes.h"

namespace tq::server {

namespace asio = boost::asio;
namespace hs = tq::http_server;

// ---------------------------------------------------------------------------------------------
// Registry

Status ToolRegistry::add(std::string_view name, ToolFn fn) {
  std::string problem;
  if (!mcp_catalog::is_listed(name)) problem = fmt::format("tool {} is not in the catalogue", name);
  std::lock_guard lock(mutex_);
  if (problem.empty() && tools_.contains(std::string(name))) {
    problem = fmt::format("tool {} is registered twice", name);
  }
  if (!problem.empty()) {
    errors_.push_back(problem);
    return fail(problem);
  }
  const auto it = tools_.emplace(std::string(name), std::move(fn)).first;
  by_position_[*mcp_catalog::position(name)].store(&it->second, std::memory_order_release);
  return {};
}

Status ToolRegistry::written_tool(std::string_view name, WrittenToolFn fn, AtHandFn at_hand) {
  auto as_value = [fn](const Ctx& ctx, const json::Value& args) -> asio::awaitable<ToolResult> {
    auto text = co_await fn(ctx, args);
    if (!text) co_return fail(std::move(text).error());
    co_return json::Ordered::parse(*text);
  };
  TQ_CHECK(add(name, std::move(as_value)));
  std::lock_guard lock(mutex_);
  const auto it = written_.emplace(std::string(name), WrittenTool{std::move(fn), at_hand}).first;
  written_by_position_[*mcp_catalog::position(name)].store(&it->second, std::memory_order_release);
  return {};
}

// Tools are never removed: what a lookup finds lives as long as the registry.
const WrittenTool* ToolRegistry::find_written(std::string_view name) const {
  const auto at = mcp_catalog::position(name);
  return at ? written_by_position_[*at].load(std::memory_order_acquire) : nullptr;
}

const ToolFn* ToolRegistry::find(std::string_view name) const {
  const auto at = mcp_catalog::position(name);
  return at ? by_position_[*at].load(std::memory_order_acquire) : nullptr;
}

std::vector<std::string> ToolRegistry::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

namespace {
registrars::Deferred<ToolRegistry>& deferred_tools() {
  // Never destroyed: a request may still be calling a tool while the process exits.
  static auto* table = new registrars::Deferred<ToolRegistry>(
      [] {
        auto* r = new ToolRegistry();
        register_server_tools(*r);
        return r;
      },
      "MCP tools");
  return *table;
}
}  // namespace

ToolRegistry& tool_registry() { return deferred_tools().get(); }

bool add_tool_registrar(const char* group, void (*registrar)(ToolRegistry&)) {
  deferred_tools().add(group, registrar);
  return true;
}

asio::awaitable<ToolResult> call_tool(const Ctx& ctx, std::string_view name, const json::Value& args,
                                      const ToolRegistry& registry) {
  if (!mcp_catalog::is_listed(name)) co_return fail(fmt::format("unknown tool: {}", name));
  const ToolFn* fn = registry.find(name);
  if (!fn) co_return fail(fmt::format("tool {} is not available in this build", name));
  std::exception_ptr thrown;
  try {
    co_return co_await (*fn)(ctx, args);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return fail(tasks::detail::describe_exception(thrown));
}

// ---------------------------------------------------------------------------------------------
// Argument readers

namespace {

const json::Value* member(const json::Value& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> non_negative_integer(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::string required_message(std::string_view name) { return fmt::format("{} is required", name); }

}  // namespace

Result<std::string> required_str(const json::Value& args, std::string_view name) {
  const json::Value* value = member(args, name);
  if (!value || !value->is_string()) return fail(required_message(name));
  return value->get<std::string>();
}

Result<std::uint32_t> required_u32(const json::Value& args, std::string_view name) {
  auto n = non_negative_integer(member(args, name));
  // A slot id past u32 names no slot; it is refused like any other unusable value.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return fail(required_message(name));
  return static_cast<std::uint32_t>(*n);
}

Status validate_agent_id(std::string_view value, std::string_view name) {
  bool ok = !value.empty() && value.size() <= 200;
  for (char c : value) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
         c == '_' || c == '-';
  }
  if (ok) return {};
  return fail(fmt::format("{} must be 1-200 ASCII letters, digits, dots, colons, underscores, or hyphens", name));
}

std::optional<std::uint64_t> optional_u64(const json::Value& args, std::string_view name) {
  return non_negative_integer(member(args, name));
}

std::optional<std::string> optional_str(const json::Value& args, std::string_view name) {
  const json::Value* value = member(args, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// ---------------------------------------------------------------------------------------------
// Endpoint

namespace {

constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kInternalError = -32603;

// Replies are generic maps: members in sorted order ("error", "id", "jsonrpc", "result").
std::string result_reply(const json::Value& id, const auto& result) {
  json::Writer w;
  w.begin_object();
  w.key("id");
  w.value(id);
  w.key("jsonrpc");
  w.string("2.0");
  w.key("result");
  w.value(result);
  w.end_object();
  return w.take();
}

// The catalogue never changes: all of the reply after its id is stored once, as it is sent.
std::string tools_list_reply(const json::Value& id) {
  static const std::string tail = R"(,"jsonrpc":"2.0","result":)" + mcp_catalog::tools_list_text() + "}";
  const std::string written_id = json::write(id);
  std::string reply;
  reply.reserve(7 + written_id.size() + tail.size());
  reply += R"({"id":)";
  reply += written_id;
  reply += tail;
  return reply;
}

std::string error_reply(const json::Value& id, std::int64_t code, std::string_view message) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.number(code);
  w.key("message");
  w.string(message);
  w.end_object();
  w.key("id");
  w.value(id);
  w.key("jsonrpc");
  w.string("2.0");
  w.end_object();
  return w.take();
}

json::Value initialize_result() {
  json::Value result = json::Value::object();
  result["protocolVersion"] = kMcpProtocolVersion;
  result["serverInfo"] = {{"name", kMcpServerName}, {"version", TQ_VERSION}};
  result["capabilities"] = {{"tools", json::Value::object()}};
  return result;
}

// {content: [{text, type: "text"}], structuredContent}: the text is the whole value, compact.
std::string tool_result_reply(const json::Value& id, std::string text, bool with_structured) {
  if (with_structured) {
    // The value is written once: the text item quotes it and the structured copy is the same
    // bytes, both laid out in the text's own buffer (a record's answer reserves enough for both
    // when it is small), so the reply costs no buffer of its own.
    const std::string written_id = json::write(id);
    const std::string_view head[] = {R"({"id":)", written_id, R"(,"jsonrpc":"2.0","result":{"content":[{"text":)"};
    json::quote_before_itself(text, head, R"(,"type":"text"}],"structuredContent":)", "}}");
    return text;
  }
  json::Writer w;
  // Reserved before anything is written, with room for the quotes the text item escapes, so
  // the reply is one allocation.
  w.reserve(text.size() + text.size() / 4 + 128);
  w.begin_object();
  w.key("id");
  w.value(id);
  w.key("jsonrpc");
  w.string("2.0");
  w.key("result");
  w.begin_object();
  w.key("content");
  w.begin_array();
  w.begin_object();
  w.key("text");
  w.string(text);
  w.key("type");
  w.string("text");
  w.end_object();
  w.end_array();
  w.end_object();
  w.end_object();
  return w.take();
}

bool accepts_event_stream(const hs::Request& request) {
  auto accept = request.header("accept");
  if (!accept) return false;
  // Searched in place, letters compared without case.
  constexpr std::string_view wanted = "text/event-stream";
  const std::string_view text = *accept;
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(text.begin(), text.end(), wanted.begin(), wanted.end(), same) != text.end();
}

}  // namespace

namespace {

// One JSON-RPC request as the endpoint answers it. A batch array, or any other body that is not
// an object, has neither an id nor a method, and is answered as one request without a method.
struct RpcCall {
  json::Value id;                     // null when absent
  std::optional<std::string> method;  // only a text names one
  std::string tool;                   // params.name, when params is an object and the name a text
  json::Value arguments;              // params.arguments; null when absent
};

RpcCall call_of(const json::Value& body) {
  RpcCall call;
  if (!body.is_object()) return call;
  if (auto it = body.find("id"); it != body.end()) call.id = *it;
  if (auto it = body.find("method"); it != body.end() && it->is_string()) call.method = it->get<std::string>();
  if (auto it = body.find("params"); it != body.end() && it->is_object()) {
    if (auto n = it->find("name"); n != it->end() && n->is_string()) call.tool = n->get<std::string>();
    if (auto a = it->find("arguments"); a != it->end()) call.arguments = *a;
  }
  return call;
}

// The same request read straight from the body's text, without building its tree: every other
// member is still read whole, so whatever the tree reader refuses fails here too, and a repeated
// member replaces the earlier one as it does there. Null when the text is not one object whose
// params (if any) are an object and whose method, name and jsonrpc (if any) are texts, or when it
// does not read (text after the object included): the tree reader then answers it, with its own
// message.
std::optional<RpcCall> read_call(std::string_view text) {
  json::TextReader reader(text);
  if (!reader.begin_record("an object", false)) return std::nullopt;
  RpcCall call;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    // The key may live in the reader's scratch space: it is compared before the value is read.
    const std::string_view name = **key;
    if (name == "params") {
      call.tool.clear();
      call.arguments = nullptr;
      if (!reader.begin_record("an object", false)) return std::nullopt;
      for (;;) {
        auto inner = reader.next_key();
        if (!inner) return std::nullopt;
        if (!*inner) break;
        if (**inner == "name") {
          auto tool = reader.read_string("a string");
          if (!tool) return std::nullopt;
          call.tool = std::move(*tool);
          continue;
        }
        const bool is_arguments = **inner == "arguments";
        auto value = reader.read_value();
        if (!value) return std::nullopt;
        if (is_arguments) call.arguments = std::move(*value);
      }
      continue;
    }
    // Texts are read as texts, without a value to hold each: a member that is no text leaves
    // this reader to the tree's.
    if (name == "method" || name == "jsonrpc") {
      const bool is_method = name == "method";
      auto text = reader.read_string("a string");
      if (!text) return std::nullopt;
      if (is_method) call.method = std::move(*text);
      continue;
    }
    const bool is_id = name == "id";
    auto value = reader.read_value();
    if (!value) return std::nullopt;
    if (is_id) call.id = std::move(*value);
  }
  if (!reader.finish()) return std::nullopt;
  return call;
}

// What a request is answered with before any tool runs: the reply itself, or the tool to run.
struct Settled {
  std::optional<std::string> reply;
  const WrittenTool* written = nullptr;  // a tool whose answer comes as its text
  const ToolRegistry* registry = nullptr;  // else the dispatcher runs the named tool from here
};

Settled settle(const RpcCall& call, const RpcOptions& options) {
  const json::Value& id = call.id;
  if (!call.method) return {error_reply(id, kMethodNotFound, "method not found")};
  const std::string& method = *call.method;

  if (method == "initialize") return {result_reply(id, initialize_result())};
  // A notification gets no JSON-RPC reply at all; the HTTP layer answers it 202.
  if (method == "notifications/initialized") return {std::string()};
  if (method == "ping") return {result_reply(id, json::Value::object())};
  if (method == "tools/list") return {tools_list_reply(id)};
  if (method != "tools/call") return {error_reply(id, kMethodNotFound, "method not found")};

  const std::string_view name = call.tool;
  const ToolRegistry& registry = options.registry ? *options.registry : tool_registry();
  // A name this endpoint does not know gets its ordinary answer below, whatever the token. The
  // server's own token opens every tool, so only a read-only token's call is looked up here.
  if (options.token_reach && !tool_within_reach(*options.token_reach, name) &&
      (mcp_catalog::is_listed(name) || registry.find_written(name))) {
    return {error_reply(id, kInternalError, fmt::format("tool {} changes state and is not open to this token", name))};
  }
  return {std::nullopt, registry.find_written(name), &registry};
}

bool structured_for(const RpcOptions& options, std::string_view text) {
  return !options.object_structured_content || text.starts_with('{');
}

std::string written_reply(const json::Value& id, WrittenResult text, const RpcOptions& options) {
  if (!text) return error_reply(id, kInternalError, text.error());
  const bool structured = structured_for(options, *text);
  return tool_result_reply(id, std::move(*text), structured);
}

// The last answer at hand replied to on this thread, and its reply from after the id on: a tool
// polled again and again (status) answers the same text for a while, and is quoted once for it.
// Only a text this long is kept, so what a thread holds stays small.
constexpr std::size_t kKeptAnswer = 16 * 1024;
struct KeptReply {
  std::string text;
  bool structured = false;
  std::string after_id;
};
thread_local KeptReply kept_reply;

constexpr std::string_view kIdOpening = R"({"id":)";

std::string at_hand_reply(const json::Value& id, Result<std::string_view> text, const RpcOptions& options) {
  if (!text) return error_reply(id, kInternalError, text.error());
  const bool structured = structured_for(options, *text);
  if (text->size() > kKeptAnswer) return tool_result_reply(id, std::string(*text), structured);
  KeptReply& kept = kept_reply;
  if (kept.after_id.empty() || kept.structured != structured || kept.text != *text) {
    // Written as every reply is, around a null id, and kept from after it.
    constexpr std::string_view null_id = R"({"id":null)";
    std::string reply = tool_result_reply(json::Value(), std::string(*text), structured);
    kept.text.assign(*text);
    kept.structured = structured;
    kept.after_id.assign(std::string_view(reply).substr(null_id.size()));
  }
  const std::string written_id = json::write(id);
  std::string reply;
  reply.reserve(kIdOpening.size() + written_id.size() + kept.after_id.size());
  reply += kIdOpening;
  reply += written_id;
  reply += kept.after_id;
  return reply;
}

std::string value_reply(const json::Value& id, const ToolResult& outcome, const RpcOptions& options) {
  if (!outcome) return error_reply(id, kInternalError, outcome.error());
  const bool structured = !options.object_structured_content || outcome->is_object();
  return tool_result_reply(id, json::write(*outcome), structured);
}

// A written tool's answer when it has one at hand, a throw included (as the tool's error). The
// text is the tool's until this thread next calls it.
std::optional<Result<std::string_view>> answer_at_hand(const WrittenTool& written, const Ctx& ctx,
                                                       const json::Value& arguments) {
  if (!written.at_hand) return std::nullopt;
  std::exception_ptr thrown;
  try {
    return written.at_hand(ctx, arguments);
  } catch (...) {
    thrown = std::current_exception();
  }
  return Result<std::string_view>(fail(tasks::detail::describe_exception(thrown)));
}

asio::awaitable<WrittenResult> run_written(const WrittenTool& written, const Ctx& ctx, const json::Value& arguments) {
  if (auto now = answer_at_hand(written, ctx, arguments)) {
    if (!*now) co_return fail(std::move(*now).error());
    co_return std::string(**now);
  }
  std::exception_ptr thrown;
  try {
    co_return co_await written.fn(ctx, arguments);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return fail(tasks::detail::describe_exception(thrown));
}

asio::awaitable<std::string> answer(const Ctx& ctx, const RpcCall& call, RpcOptions options) {
  Settled settled = settle(call, options);
  if (settled.reply) co_return std::move(*settled.reply);
  if (settled.written) co_return written_reply(call.id, co_await run_written(*settled.written, ctx, call.arguments), options);
  co_return value_reply(call.id, co_await call_tool(ctx, call.tool, call.arguments, *settled.registry), options);
}

}  // namespace

asio::awaitable<std::string> mcp_reply(const Ctx& ctx, const json::Value& body, RpcOptions options) {
  const RpcCall call = call_of(body);
  co_return co_await answer(ctx, call, std::move(options));
}

namespace {

struct McpRequest {
  RpcCall rpc;
  RpcOptions options;
};

// Everything before the call: the token's reach and the body. Outside the handler's coroutine,
// whose frame is allocated for every request: the rejections and readers held here would take it
// past the allocator's per-thread cache of small blocks.
std::expected<McpRequest, hs::Response> read_request(const Ctx& ctx, const hs::Request& request) {
  std::optional<McpReach> reach;
  if (auto ok = auth(ctx, request); !ok) {
    reach = read_only_mcp_reach(request.raw_header("authorization"));
    if (!reach) return std::unexpected(std::move(ok).error());
  }
  auto text = hs::json_body_checked(request);
  if (!text) return std::unexpected(std::move(text).error());
  std::optional<RpcCall> rpc = read_call(*text);
  if (!rpc) {
    auto body = hs::json_body(request);
    if (!body) return std::unexpected(std::move(body).error());
    rpc = call_of(*body);
  }
  return McpRequest{std::move(*rpc), RpcOptions{.object_structured_content = accepts_event_stream(request), .token_reach = reach}};
}

// The progress token of a call that asked to hear its progress (`params._meta.progressToken`, a
// text or an integer); none otherwise. Read only when the body names one.
std::optional<json::Value> progress_token(const hs::Request& request) {
  if (request.body.find("progressToken") == std::string::npos) return std::nullopt;
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return std::nullopt;
  const auto params = body->find("params");
  if (params == body->end() || !params->is_object()) return std::nullopt;
  const auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return std::nullopt;
  const auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer())) return std::nullopt;
  return *token;
}

std::string sse_message(std::string_view json_text) { return fmt::format("event: message\ndata: {}\n\n", json_text); }

// What a waiting caller is told: the place and how many callers are ahead of it.
std::string waiting_words(const std::string& place, std::size_t ahead) {
  if (ahead == 0) return fmt::format("waiting for a place at {}: first in line", place);
  return fmt::format("waiting for a place at {}: {} caller{} ahead", place, ahead, ahead == 1 ? "" : "s");
}

// The notes of one call that hears its progress, and the end of its stream. A place may tell it
// from any thread, and may keep its teller a while after the call: the teller holds this weakly,
// so the stream ends with the answer.
struct ProgressNotes {
  std::mutex mutex;  // guards sender and sent
  std::optional<hs::StreamSender> sender;  // none once the answer is out
  json::Value token;
  std::uint64_t sent = 0;

  void tell(const std::string& place, std::size_t ahead) {
    std::lock_guard lock(mutex);
    if (!sender) return;
    json::Value note = {{"jsonrpc", "2.0"},
                        {"method", "notifications/progress"},
                        {"params", {{"progressToken", token}, {"progress", ++sent}, {"message", waiting_words(place, ahead)}}}};
    sender->send(sse_message(json::write(note)));
  }
  void answer(std::string reply) {
    std::optional<hs::StreamSender> last;
    {
      std::lock_guard lock(mutex);
      last = std::exchange(sender, std::nullopt);
    }
    if (last) last->send(sse_message(reply));
  }
};

// A tool call whose caller hears its place while it waits: its answer is a stream of events, the
// progress notifications and then the reply. The tool is done with the call's request (its
// hang-up token) before the stream ends, which is when the server lets the request go.
asio::awaitable<void> call_heard(Ctx call, RpcCall rpc, Settled settled, RpcOptions options,
                                 std::shared_ptr<ProgressNotes> notes) {
  std::string reply;
  {
    const admission::Hearing hearing(call.hangup(), [weak = std::weak_ptr<ProgressNotes>(notes)](
                                                        const std::string& place, std::size_t ahead) {
      if (auto held = weak.lock()) held->tell(place, ahead);
    });
    if (settled.written) {
      reply = written_reply(rpc.id, co_await run_written(*settled.written, call, rpc.arguments), options);
    } else {
      reply = value_reply(rpc.id, co_await call_tool(call, rpc.tool, rpc.arguments, *settled.registry), options);
    }
  }
  notes->answer(std::move(reply));
}

}  // namespace

asio::awaitable<hs::Response> mcp(const Ctx& ctx, hs::Request& request) {
  auto read = read_request(ctx, request);
  if (!read) co_return std::move(read).error();
  // Settled here, and the tool awaited from this frame: a call costs no frame of its own beyond
  // the tool's.
  Settled settled = settle(read->rpc, read->options);
  if (settled.reply) {
    if (settled.reply->empty()) co_return hs::empty(202);
    co_return hs::json_string(std::move(*settled.reply));
  }
  const RpcCall& rpc = read->rpc;
  // An answer at hand waits for nothing, so it needs no watch on its caller: it is taken with the
  // server's own context, and the request's copy of it is made only for a tool that may wait.
  if (settled.written) {
    if (auto now = answer_at_hand(*settled.written, ctx, rpc.arguments)) {
      co_return hs::json_string(at_hand_reply(rpc.id, std::move(*now), read->options));
    }
  }
  Ctx call = ctx;
  call.request = &request;
  // A caller that asked to hear its progress, and reads events, is told its place while it waits.
  if (read->options.object_structured_content) {
    if (auto token = progress_token(request)) {
      auto [sender, source] = hs::body_channel(hs::kStreamBufferLimit, hs::Behind::last_piece);
      auto notes = std::make_shared<ProgressNotes>();
      notes->sender.emplace(std::move(sender));
      notes->token = std::move(*token);
      // Watched from now on, until the stream has ended.
      (void)request.hangup();
      asio::co_spawn(co_await asio::this_coro::executor,
                     call_heard(call, std::move(read->rpc), settled, read->options, std::move(notes)), asio::detached);
      hs::Response events;
      events.stream = std::move(source);
      events.watched = true;
      events.headers.set(boost::beast::http::field::content_type, "text/event-stream");
      events.headers.set(boost::beast::http::field::cache_control, "no-store");
      co_return events;
    }
  }
  if (settled.written) {
    WrittenResult text = fail(std::string());
    std::exception_ptr thrown;
    try {
      text = co_await settled.written->fn(call, rpc.arguments);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) text = fail(tasks::detail::describe_exception(thrown));
    co_return hs::json_string(written_reply(rpc.id, std::move(text), read->options));
  }
  ToolResult outcome = co_await call_tool(call, rpc.tool, rpc.arguments, *settled.registry);
  co_return hs::json_string(value_reply(rpc.id, outcome, read->options));
}

}  // namespace tq::server
