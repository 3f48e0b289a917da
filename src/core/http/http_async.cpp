/*
 * Runs one plain HTTP/1.1 exchange per connection as an asio coroutine on top of Beast. open()
 * checks the request, connects, writes it and reads the answer's head into an Impl; the Stream it
 * returns pulls the body through next_chunk(), on which read_all() and send() are built. Before
 * each network step arm() sets the connection's timer, and when the step fails describe() turns
 * the error code into text with the help of what arm() noted. Once a body read has failed, the
 * first message stays in Impl, with secrets masked, and later reads report it again.
 */
#include "core/http/http_async.h"

#include <array>
#include <limits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/http/http_parser.h"
#include "core/redact.h"
#include "core/tasks.h"
#include "core/http/url.h"

namespace tq::http_async {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
// Makes each awaited operation return its error code as part of a tuple instead of throwing, so
// every failure passes through describe().
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes handed out per piece at most, and the largest answer head taken. A chunk's extensions
// and the trailer fields are read and dropped, but each must stand whole in the read buffer
// before it can be parsed: they have the head's limit, and the buffer room for one head and one
// read more, so that no line of framing grows it further.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::uint32_t kHeadLimit = 64 * 1024;
constexpr std::size_t kFramingLimit = kHeadLimit;
constexpr std::size_t kReadBufferLimit = kHeadLimit + 64 * 1024;

// The answer's parser: trailers and chunk extensions are counted and dropped.
using ResponseParser = http_framing::GuardedParser<false, http::buffer_body>;

// Whole seconds are shown as seconds, anything else in milliseconds: 2000 gives "2 s", 1500 gives
// "1500 ms".
std::string duration_text(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// The kind of step being waited for: arm() picks the time limit by it and describe() the wording.
enum class Wait { connect, write, read };

}  // namespace

// The connection and all state of one exchange. The Stream holds it by shared pointer, while the
// cancellation callback holds only a weak one, so a late cancellation cannot keep a finished
// connection alive.
struct Stream::Impl {
  explicit Impl(const asio::any_io_executor& executor) : stream(executor) {}

  beast::tcp_stream stream;
  // Outlives each single parser: bytes read beyond an interim head stay here and are parsed as the
  // start of the next one.
  beast::flat_buffer buffer{kReadBufferLimit};
  std::optional<ResponseParser> parser;
  Settings settings;
  std::vector<std::string> secrets;
  std::optional<tasks::CancelToken> cancel;
  std::optional<Clock::time_point> deadline;  // of the whole call, when it has one
  // Written by arm() and read by describe(), because a timeout's error code alone does not tell
  // which of the two limits ran out.
  bool total_armed = false;                   // the whole call's limit is the nearer one
  int status = 0;  // of the final head, once it has come
  std::uint64_t interim_heads = 0;
  Headers headers;
  bool done = false;
  std::optional<std::string> error;
  // The parser writes body bytes straight into this buffer; next_chunk() copies them out before
  // the next read uses it again.
  std::vector<char> piece = std::vector<char>(kPiece);
  // Last, so it goes first: no cancellation reaches a connection being taken down.
  std::optional<tasks::CancelToken::Callback> on_cancel;

  bool cancelled() const { return cancel && cancel->cancelled(); }

  // The stream's timer for the next operation: the silence allowed for it (counted from `since`
  // when given), or what is left of the whole call when that is nearer.
  void arm(Wait wait, std::optional<Clock::time_point> since = std::nullopt) {
    std::optional<Clock::duration> limit;
    if (wait == Wait::connect && settings.connect_timeout) limit = *settings.connect_timeout;
    if (wait != Wait::connect && settings.read_timeout) {
      limit = *settings.read_timeout;
      // What is left of the allowance, never below zero: with a 30 s limit and a start 20 s ago,
      // 10 s remain.
      if (since) limit = std::max<Clock::duration>(*since + *limit - Clock::now(), Clock::duration::zero());
    }
    total_armed = false;
    if (deadline) {
      const auto left = std::max<Clock::duration>(*deadline - Clock::now(), Clock::duration::zero());
      // With a 30 s read limit and 5 s left of the whole call, the timer is set to 5 s and a
      // timeout is reported as the whole request's. On a tie the whole call wins too.
      if (!limit || left <= *limit) {
        limit = left;
        total_armed = true;
      }
    }
    if (limit) {
      stream.expires_after(*limit);
    } else {
      // Set explicitly, since an expiry left from the previous step would otherwise still apply to
      // this one.
      stream.expires_never();
    }
  }

  // The order of the tests matters. A cancellation shows up as an aborted operation and a refusal
  // by the parser as a parse error, so both are asked for before the code itself is looked at.
  std::string describe(Wait wait, const boost::system::error_code& ec) const {
    if (cancelled()) return "request cancelled";
    if (parser && parser->refused) return fmt::format("transfer failed: {}", *parser->refused);
    if (ec == http::error::buffer_overflow) {
      return fmt::format("transfer failed: a chunk's extensions or the trailer fields exceed {} bytes", kFramingLimit);
    }
    if (ec == beast::error::timeout) {
      // Dereferencing the limits here relies on arm(): total_armed implies a total timeout, and a
      // timeout without it implies that the connect or read limit for this step was set.
      if (total_armed) return fmt::format("request timed out after {}", duration_text(*settings.total_timeout));
      if (interim_heads > 0 && status == 0) {
        return fmt::format("read timed out after {} with no answer but {} interim (1xx) heads",
                           duration_text(*settings.read_timeout), interim_heads);
      }
      switch (wait) {
        case Wait::connect: return fmt::format("connect timed out after {}", duration_text(*settings.connect_timeout));
        case Wait::write:
          return fmt::format("transfer stalled: no byte moved for {}", duration_text(*settings.read_timeout));
        case Wait::read: break;
      }
      return fmt::format("read timed out after {} without data", duration_text(*settings.read_timeout));
    }
    if (wait == Wait::connect) return fmt::format("connection failed: {}", ec.message());
    return fmt::format("transfer failed: {}", ec.message());
  }

  void fail_with(std::string message) {
    // The first failure wins; later ones are usually only its consequences. Masking happens here
    // so that the stored text can be handed out as it is.
    if (!error) error = redact::mask(message, secrets, "[redacted]");
  }

  // Ends the exchange and closes the socket at once instead of waiting for the Stream to go. The
  // shutdown's error is ignored because the peer may have closed first.
  void finish() {
    done = true;
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
  }

  // Reads an answer head; interim (1xx) heads are passed over. They are not the answer, so the
  // silence allowed runs from the request's end to the final head, however many come between.
  asio::awaitable<Status> read_head() {
    const auto since = Clock::now();
    for (;;) {
      // A parser handles a single message, so each head, interim or final, needs a fresh one.
      parser.emplace(kFramingLimit, "answer head");
      parser->header_limit(kHeadLimit);
      // The parser itself sets no bound on the body: next_chunk() may stream without end, and
      // read_all() applies the settings' limit.
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (cancelled()) co_return fail(std::string("request cancelled"));
      arm(Wait::read, since);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, kTuple);
      if (ec) {
        fail_with(describe(Wait::read, ec));
        co_return fail(*error);
      }
      const auto& head = parser->get();
      const int got = static_cast<int>(head.result_int());
      // 101 is taken as the final head, since no further HTTP head follows a protocol switch.
      if (got >= 100 && got <= 199 && got != 101) {
        ++interim_heads;
        continue;
      }
      status = got;
      for (const auto& field : head) headers.add(std::string(field.name_string()), std::string(field.value()));
      co_return Status{};
    }
  }
};

int Stream::status() const { return impl_->status; }
const Headers& Stream::headers() const { return impl_->headers; }

asio::awaitable<Result<std::optional<std::string>>> Stream::next_chunk() {
  Impl& s = *impl_;
  for (;;) {
    // The error is tested before the end, so a stream that was failed and then finished by
    // read_all() keeps reporting the failure rather than a normal end.
    if (s.error) co_return fail(*s.error);
    if (s.done) co_return std::optional<std::string>();
    // Also true right after the head when the answer has no body, in which case no read is
    // started.
    if (s.parser->is_done()) {
      s.finish();
      co_return std::optional<std::string>();
    }
    if (s.cancelled()) {
      s.fail_with("request cancelled");
      continue;
    }
    auto& body = s.parser->get().body();
    body.data = s.piece.data();
    body.size = s.piece.size();
    s.arm(Wait::read);
    auto [ec, n] = co_await http::async_read_some(s.stream, s.buffer, *s.parser, kTuple);
    // After the read, size holds the room left in the piece: 65536 less 65036 left means 500 bytes
    // came. A read that only consumed chunk framing gives 0, and the loop goes on.
    const std::size_t got = s.piece.size() - s.parser->get().body().size;
    // This code only says that the piece is full; the parser goes on as soon as it is given room
    // again.
    if (ec == http::error::need_buffer) ec = {};
    // Bytes that came before a failure are handed out first; the failure follows.
    if (ec) s.fail_with(s.describe(Wait::read, ec));
    if (got > 0) co_return std::optional<std::string>(std::string(s.piece.data(), got));
  }
}

asio::awaitable<Result<std::string>> Stream::read_all() {
  std::string all;
  const std::size_t cap = impl_->settings.max_body_bytes;
  for (;;) {
    auto piece = co_await next_chunk();
    if (!piece) co_return fail(std::move(piece).error());
    if (!*piece) break;
    // Tested before appending, so the text never grows past the limit; a body of exactly that many
    // bytes is accepted.
    if (all.size() + (*piece)->size() > cap) {
      impl_->fail_with(fmt::format("response body exceeds {} bytes", cap));
      impl_->finish();
      co_return fail(*impl_->error);
    }
    all += **piece;
  }
  co_return all;
}

// Both parameters are taken by value, so the coroutine's frame owns them across every suspension.
asio::awaitable<Result<Stream>> open(Request request, Settings settings) {
  const auto executor = co_await asio::this_coro::executor;
  if (request.file_body || request.range_from) co_return fail(std::string("internal error: request form not supported"));
  auto parsed = url::parse(url::with_query(request.url, request.query));
  if (!parsed) co_return fail(std::move(parsed).error());
  if (parsed->scheme != "http") co_return fail(fmt::format("unsupported URL scheme: {}", parsed->scheme));
  const auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) co_return fail(fmt::format("invalid request method: {}", request.method));

  // Only addresses are connected to, and the one name every machine gives its own: a lookup
  // would wait on a resolver.
  const std::uint16_t port = parsed->port.value_or(80);
  std::string host = parsed->host;
  // An IPv6 host is written in brackets in a URL, but the address parser wants it bare: "[::1]"
  // becomes "::1". The Host field below keeps the brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::vector<tcp::endpoint> endpoints;
  if (host == "localhost") {
    // Both loopback addresses are tried in turn, so a service listening on only one of them is
    // still reached.
    endpoints = {tcp::endpoint(asio::ip::address_v4::loopback(), port),
                 tcp::endpoint(asio::ip::address_v6::loopback(), port)};
  } else {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) co_return fail(fmt::format("connection failed: {} is not an address", host));
    endpoints = {tcp::endpoint(address, port)};
  }

  auto impl = std::make_shared<Stream::Impl>(executor);
  impl->settings = std::move(settings);
  impl->secrets = request.secrets;
  if (request.bearer_token) impl->secrets.push_back(*request.bearer_token);
  // Fixed before connecting, so connect, write, head and body all draw on the same allowance.
  if (impl->settings.total_timeout) impl->deadline = Clock::now() + *impl->settings.total_timeout;
  if (request.cancel) {
    impl->cancel = request.cancel;
    std::weak_ptr<Stream::Impl> weak = impl;
    impl->on_cancel.emplace(*request.cancel, [weak, executor] {
      // The token may be cancelled on another thread, and the socket must not be touched from
      // there; posting runs the cancel among the connection's own handlers.
      asio::post(executor, [weak] {
        if (auto s = weak.lock()) s->stream.cancel();
      });
    });
  }
  // Cancelling a socket only ends an operation already under way. A cancellation that comes
  // between two steps is caught by checks like this one.
  if (impl->cancelled()) co_return fail(std::string("request cancelled"));

  impl->arm(Wait::connect);
  auto [connect_ec, endpoint] = co_await impl->stream.async_connect(endpoints, kTuple);
  if (connect_ec) co_return fail(redact::mask(impl->describe(Wait::connect, connect_ec), impl->secrets, "[redacted]"));

  std::string target = parsed->path.empty() ? std::string("/") : parsed->path;
  if (parsed->query) target += "?" + *parsed->query;
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, parsed->port ? fmt::format("{}:{}", parsed->host, port) : parsed->host);
  if (impl->settings.user_agent) req.set(http::field::user_agent, *impl->settings.user_agent);
  if (request.bearer_token) req.set(http::field::authorization, "Bearer " + *request.bearer_token);
  // insert() keeps repeated fields of the same name, where set() would leave only the last.
  for (const auto& [name, value] : request.headers.fields()) req.insert(name, value);
  if (request.body) req.body() = std::move(*request.body);
  // One connection serves one request, so the server is told to close it after the answer.
  req.keep_alive(false);
  req.prepare_payload();

  if (impl->cancelled()) co_return fail(std::string("request cancelled"));
  impl->arm(Wait::write);
  auto [write_ec, written] = co_await http::async_write(impl->stream, req, kTuple);
  if (write_ec) co_return fail(redact::mask(impl->describe(Wait::write, write_ec), impl->secrets, "[redacted]"));
  if (auto head = co_await impl->read_head(); !head) co_return fail(std::move(head).error());
  co_return Stream(std::move(impl));
}

asio::awaitable<Result<Response>> send(Request request, Settings settings) {
  Response response;
  // Copied first, because the request is moved away on the next line.
  response.url = request.url;
  auto opened = co_await open(std::move(request), std::move(settings));
  if (!opened) co_return fail(std::move(opened).error());
  auto body = co_await opened->read_all();
  if (!body) co_return fail(std::move(body).error());
  response.status = opened->status();
  response.headers = opened->headers();
  response.body = std::move(*body);
  co_return response;
}

}  // namespace tq::http_async
