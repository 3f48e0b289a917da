#pragma once

// A small HTTP/1.1 server framework on Boost.Beast: a router with `:param` segments, middleware
// that runs before routing, per-route body limits, extractors whose rejections are plain-text
// answers, chunked streaming bodies, and coroutine handlers that move blocking work off the
// server's workers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "core/json/json.h"
#include "core/result.h"
#include "core/tasks.h"

namespace tq::http_server {

namespace asio = boost::asio;
using Verb = boost::beast::http::verb;

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kNdjsonType = "application/x-ndjson; charset=utf-8";

// Yields the next piece of a streamed body; nullopt ends the body.
using ChunkSource = std::function<asio::awaitable<std::optional<std::string>>()>;

struct Response {
  unsigned status = 200;
  // Moved into the written message as they are, so an answer's headers are built only once.
  boost::beast::http::fields headers;
  std::string body;
  // When set, the body is sent chunked from this source instead of `body`.
  ChunkSource stream;
  // A streamed answer whose producer still waits on its caller (it tells a waiting caller its
  // place before its answer): the request's hang-up watch goes on until the body has ended, and
  // a body cut short is read to its end, so the producer is done with the request first.
  bool watched = false;

  Response& header(std::string name, std::string value) &;
  Response&& header(std::string name, std::string value) &&;
};

Response empty(unsigned status);
// Plain-text answer; the message goes out unchanged, no newline added.
Response text(unsigned status, std::string message);
// JSON documents always go through the system's writer.
Response json(const json::Value& value, unsigned status = 200);
Response json(const json::Ordered& value, unsigned status = 200);
// Already-serialised JSON text, sent unchanged.
Response json_string(std::string body, unsigned status = 200);
// What a handler writing its answer from a record reserves: with the text's terminator and the
// allocator's own header the block is 1008 bytes, the largest of the small sizes, so that it comes
// from the thread's cache of small blocks, and when that cache is empty still from a small-size
// list (a kilobyte or more counts as large, and a large request first sweeps up every freed small
// block of the heap). Most records' answers fit; a longer one grows once.
inline constexpr std::size_t kAnswerReserve = 999;
// A 200 NDJSON answer streamed from `source`, one JSON value per line.
Response ndjson(ChunkSource source);

enum class BodyState { Absent, Read, TooLarge, Failed };

struct Request {
  Verb method = Verb::unknown;
  std::string target;  // path and query (an absolute-form target loses its scheme and host)
  std::string path;    // before "?", still percent-encoded
  std::string query;   // after "?", empty when none
  boost::beast::http::fields headers;
  // The local port the connection came in on (0 when unknown).
  std::uint16_t local_port = 0;
  // The fields sent with trailing white space, name and value as sent: `headers` holds them
  // trimmed. Empty for nearly every request.
  std::vector<std::pair<std::string, std::string>> padded;
  // Raw (still percent-encoded) path parameters, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;
  // Set by a middleware once the caller's credential has passed its check: a handler that checks
  // again (in case it is reached without that middleware) can rely on it instead of repeating
  // the work. Every request starts unchecked.
  bool credential_checked = false;

  // Filled after routing, with the matched route's limit.
  BodyState body_state = BodyState::Absent;
  std::string body;
  std::string body_error;

  // Cancelled once the caller has hung up while the handler ran; null unless the route asked to
  // watch for that (RouteOptions::watch_hangup). The first call starts the watch, on the
  // connection's strand, where handlers run.
  const tasks::CancelToken* hangup() const { return hangup_watch_ ? hangup_watch_() : nullptr; }
  std::function<const tasks::CancelToken*()> hangup_watch_;

  // The first header of that name (any letter case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The same header as sent, trailing white space included.
  std::optional<std::string_view> raw_header(std::string_view name) const;
};

// Every extractor answers either its value or the rejection to send back.
template <class T>
using Extracted = std::expected<T, Response>;

// A path parameter, percent-decoded; 400 "Invalid URL: ..." when it is not UTF-8.
Extracted<std::string> path_param(const Request& request, std::string_view name);

// The query string decoded as form-urlencoded pairs; typed fields refuse a second pair of the
// same key, and every refusal is 400 "Failed to deserialize query string: {}".
class Query {
 public:
  static Extracted<Query> parse(const Request& request);

  Extracted<std::optional<std::string>> text(std::string_view key) const;
  Extracted<std::string> required_text(std::string_view key) const;
  Extracted<std::optional<std::uint32_t>> u32(std::string_view key) const;
  // Only the exact texts "true" and "false".
  Extracted<std::optional<bool>> boolean(std::string_view key) const;

 private:
  Extracted<std::optional<std::string>> single(std::string_view key) const;
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The body as one JSON value: 415 without a JSON content type, 413 over the route's limit,
// 400 when it cannot be read or parsed, or holds anything but white space after its value. Of
// repeated keys the last one counts.
Extracted<json::Value> json_body(const Request& request);
// The text of the body, for a record reader once json_body has read it whole.
std::string_view json_body_text(const Request& request);
// The whole body once the content type and the body's state have passed json_body's checks (same
// rejections), for a reader of its own that reads it whole as json_body does; what it cannot read
// goes back to json_body.
Extracted<std::string_view> json_body_checked(const Request& request);

// 422 "Failed to deserialize the JSON body into the target type: {}".
Response unprocessable_body(std::string_view reason);
// A record reader's failure as a rejection names it: "{path}: {message}" in the peers' path form
// (field names joined by dots, element indices in brackets: "messages[2].role"), the message
// alone at the top of the body, as the query reader names its field.
std::string field_error(const json::ReadFailure& failure);

// The body decoded into a record; the decoder's message becomes the 422 rejection.
template <class Decode>
auto json_body(const Request& request, Decode&& decode)
    -> Extracted<typename std::invoke_result_t<Decode, const json::Value&>::value_type> {
  auto value = json_body(request);
  if (!value) return std::unexpected(std::move(value).error());
  auto record = std::forward<Decode>(decode)(*value);
  if (!record) return std::unexpected(unprocessable_body(record.error()));
  return std::move(record).value();
}

// The body decoded into a record declared with TQ_JSON_RECORD.
template <class T>
Extracted<T> json_body(const Request& request) {
  return json_body(request, [&request](const json::Value& value) -> Result<T> {
    // The value has already settled repeated keys, which a record refuses: only its text
    // still shows them.
    auto typed = json::read_detailed<T>(json_body_text(request));
    if (typed) return std::move(typed).value();
    if (typed.error().data && typed.error().message.starts_with("duplicate field `")) {
      return fail(field_error(typed.error()));
    }
    json::ValueReader tree(value);
    auto record = json::Codec<T>::read(tree);
    if (!record) return fail(field_error({std::move(record).error(), tree.path(), tree.failed_on_data()}));
    return std::move(record).value();
  });
}

using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Next = std::function<asio::awaitable<Response>(Request&)>;
// Runs before routing (it sees the headers, never the body); answers itself or calls `next`.
using Middleware = std::function<asio::awaitable<Response>(Request&, const Next& next)>;

struct RouteOptions {
  std::size_t body_limit = kDefaultBodyLimit;
  // Watch the connection while the handler runs, cancelling Request::hangup() when the caller
  // closes it: for handlers that wait for a place, so a caller that left gives its place back.
  bool watch_hangup = false;
};

class Router {
 public:
  // A segment `:name` matches one non-empty segment; a literal segment beats a parameter at the
  // same position. Registering the same method and pattern again replaces the handler.
  Router& route(Verb method, std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& get(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& post(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& del(std::string_view pattern, Handler handler, RouteOptions options = {});
  // Middleware runs in the order added, all of it before routing.
  Router& layer(Middleware middleware);

  // One path pattern and the methods served on it.
  struct Entry {
    struct Segment {
      std::string text;  // the literal, or the parameter's name
      bool param = false;
    };
    struct Method {
      Verb verb;
      Handler handler;
      RouteOptions options;
    };
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<Method> methods;

    // HEAD falls back to GET.
    const Method* find(Verb verb) const;
    bool find_exact(Verb verb) const;
    // The `allow` header's value: the served methods, HEAD beside GET.
    std::string allow() const;
  };
  struct Match {
    const Entry* entry = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // The best pattern for the path, or no entry.
  Match match(std::string_view path) const;

  const std::vector<Middleware>& middleware() const { return middleware_; }

 private:
  std::vector<std::shared_ptr<Entry>> entries_;
  // The entries by segment count, each list best first (literals before parameters, from the
  // left; registration order among equals), so matching takes the first entry that fits.
  std::vector<std::vector<const Entry*>> by_count_;
  std::vector<Middleware> middleware_;
};

// What one client may hold: a limit on connections at once, how long a request head may take
// to arrive, how long a body may stall, how long a kept-alive connection may wait for its next
// request, and how long an answer's write may make no progress. When the connections are at the
// limit, the one that has held its slot longest waiting on its head (sending slowly or not at
// all) gives way to a new one; with none, the one whose answer has gone unread longest. No limit
// applies while a handler runs, and a stream whose handler still produces is never cut short:
// its reader is bounded by the stream's buffer instead.
struct Limits {
  std::size_t max_connections = 0;  // 0: half the process's descriptor limit, at most 4096
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds body_stall_timeout{30'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds write_stall_timeout{30'000};
};

// Raises the soft limit on open descriptors to the hard one; answers the limit now in force.
std::uint64_t raise_descriptor_limit();

struct BindError {
  std::error_code code;
  std::string message;  // the operating system's text, e.g. "Address already in use"
  bool address_in_use() const;
};

// A listening socket on 127.0.0.1.
class Listener {
 public:
  // Port 0 picks an ephemeral port.
  static std::expected<Listener, BindError> bind(asio::any_io_executor executor, std::uint16_t port,
                                                 Limits limits = {});
  std::uint16_t port() const;

  struct State;
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// The accept loop: serves each connection in a task of its own on the listener's executor.
// Cancelling it (or `Server::stop`) closes the listener at once and ends normally; connections
// already accepted carry on to their own end. An accept failure ends it with that error.
asio::awaitable<Status> serve(Listener listener, std::shared_ptr<const Router> router);

// The accept loop started in the background, with a stop that does not wait for open streams.
class Server {
 public:
  static std::expected<Server, BindError> start(asio::any_io_executor executor, std::uint16_t port,
                                                Router router, Limits limits = {});
  std::uint16_t port() const { return port_; }
  // Thread-safe; new connections are refused from then on.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// The sending end of a streamed body. Thread-safe and cheap to copy; `send` never blocks. The
// body ends when the last copy is gone. Empty pieces are skipped.
class StreamSender {
 public:
  enum class Sent { taken, reader_gone, reader_behind };
  // False once the receiving side (the client's connection) has gone, or has fallen too far
  // behind; the piece is dropped.
  bool send(std::string piece) const;
  // The same, saying why a piece was not taken.
  Sent offer(std::string piece) const;
  // Once a piece was refused because the reader fell behind: the body ends after what was
  // queued and `last`, which may pass the limit, instead of being cut. Nothing is sent after it.
  void end_with(std::string last) const;

  struct State;
  struct Guard;
  explicit StreamSender(std::shared_ptr<Guard> guard) : guard_(std::move(guard)) {}

 private:
  std::shared_ptr<Guard> guard_;
};

inline constexpr std::size_t kStreamBufferLimit = 16 * 1024 * 1024;

// What becomes of a stream whose reader fell behind: its connection is cut without ending the
// body, or the producer ends the body with a last piece saying why (`StreamSender::end_with`).
enum class Behind { cut, last_piece };

// A pipe into a response body: the sender for whoever produces, the source for `ndjson` or
// `Response::stream`. Once `buffer_limit` bytes wait for the reader (a piece alone always goes),
// the stream is given up: sends are refused, and the body is cut or ended as `behind` says.
std::pair<StreamSender, ChunkSource> body_channel(std::size_t buffer_limit = kStreamBufferLimit,
                                                  Behind behind = Behind::cut);

namespace detail {
// Runs `work` on the blocking pool and resumes on the caller's executor.
asio::awaitable<void> on_blocking_pool(std::function<void()> work);
std::string task_failure(std::uint64_t task, std::exception_ptr error);
std::uint64_t next_task_id();

template <class Outcome>
struct BlockingSlot {
  std::optional<Outcome> outcome;
  std::exception_ptr thrown;
};

template <class Outcome>
asio::awaitable<Extracted<typename Outcome::value_type>> await_blocking(
    unsigned error_status, std::uint64_t task, std::shared_ptr<BlockingSlot<Outcome>> slot,
    std::function<void()> work) {
  co_await on_blocking_pool(std::move(work));
  if (!slot->outcome) co_return std::unexpected(text(500, "task failed: " + task_failure(task, slot->thrown)));
  if (!*slot->outcome) co_return std::unexpected(text(error_status, std::move(*slot->outcome).error()));
  if constexpr (std::is_void_v<typename Outcome::value_type>) {
    co_return Extracted<void>{};
  } else {
    co_return std::move(*slot->outcome).value();
  }
}
}  // namespace detail

// Runs a job (returning a Result) on the blocking pool: its error becomes `error_status` with the
// message as plain text; a job that throws answers 500 "task failed: {}". Name the job before the
// co_await: g++ 12 destroys a lambda temporary with non-trivial captures inside a co_await
// expression twice.
template <class Job>
auto blocking(unsigned error_status, Job&& job)
    -> asio::awaitable<Extracted<typename std::invoke_result_t<std::decay_t<Job>&>::value_type>> {
  using Outcome = std::invoke_result_t<std::decay_t<Job>&>;
  // Shared with the pool thread, so an abandoned handler never leaves it writing into a freed frame.
  auto slot = std::make_shared<detail::BlockingSlot<Outcome>>();
  std::function<void()> work = [slot, job = std::forward<Job>(job)]() mutable {
    try {
      slot->outcome.emplace(job());
    } catch (...) {
      slot->thrown = std::current_exception();
    }
  };
  return detail::await_blocking<Outcome>(error_status, detail::next_task_id(), std::move(slot), std::move(work));
}

}  // namespace tq::http_server
