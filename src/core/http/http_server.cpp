// Listener, accept loop and connection handling: read a request head, run the middleware and
// the router, read the body with the route's limit, run the handler, write the answer.

#include "core/http/http_server.h"

#include "core/http/http_parser.h"
#include "core/http/loopback_peer.h"
#include "core/tasks.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace tq::http_server {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------- blocking pool

namespace detail {

asio::awaitable<void> on_blocking_pool(std::function<void()> work) {
  // A task the runtime drops on shutdown leaves the caller's slot empty: reported as cancelled.
  co_await tasks::blocking(std::move(work));
}

std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

std::string task_failure(std::uint64_t task, std::exception_ptr error) {
  if (!error) return fmt::format("task {} was cancelled", task);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("task {} panicked with message {}", task, json::write(json::Value(std::string(e.what()))));
  } catch (...) {
    return fmt::format("task {} panicked", task);
  }
}

}  // namespace detail

// ---------------------------------------------------------------- streamed bodies

struct StreamSender::State {
  State(std::size_t buffer_limit, Behind when_behind) : limit(buffer_limit), behind(when_behind) {}
  const std::size_t limit;  // bytes waiting for a slow reader past which no more are queued
  const Behind behind;
  std::mutex mutex;  // guards everything below
  std::string pending;
  bool closed = false;         // every sender is gone, or the body was ended with a last piece
  bool receiver_gone = false;  // the connection no longer reads
  bool overflowed = false;     // `limit` bytes waited for the reader when another piece came
  bool ended = false;          // after an overflow, a last piece says so: the body ends normally
  std::optional<asio::any_completion_handler<void(std::optional<std::string>)>> waiter;
  asio::any_io_executor waiter_executor;  // where the waiting connection resumes
};

namespace {

using Waiter = asio::any_completion_handler<void(std::optional<std::string>)>;

void deliver(Waiter waiter, const asio::any_io_executor& executor, std::optional<std::string> piece) {
  asio::post(executor, [waiter = std::move(waiter), piece = std::move(piece)]() mutable {
    std::move(waiter)(std::move(piece));
  });
}

}  // namespace

struct StreamSender::Guard {
  explicit Guard(std::shared_ptr<State> s) : state(std::move(s)) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  std::shared_ptr<State> state;
  ~Guard() {
    std::optional<Waiter> waiter;
    asio::any_io_executor executor;
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      // A reader left behind without a last piece gets nothing more: its connection is cut.
      if (state->overflowed && !state->ended) state->pending.clear();
      waiter.swap(state->waiter);
      executor = state->waiter_executor;
    }
    if (waiter) deliver(std::move(*waiter), executor, std::nullopt);
  }
};

namespace {

// Queues a piece and wakes a waiting reader; the state's lock is held.
void queue_piece(StreamSender::State& state, std::string piece, std::optional<Waiter>& waiter,
                 asio::any_io_executor& executor, std::string& ready) {
  // A piece that waits alone is kept as it came, not copied.
  if (state.pending.empty()) {
    state.pending = std::move(piece);
  } else {
    state.pending += piece;
  }
  if (state.waiter) {
    waiter.swap(state.waiter);
    executor = state.waiter_executor;
    ready.swap(state.pending);
  }
}

}  // namespace

bool StreamSender::send(std::string piece) const { return offer(std::move(piece)) == Sent::taken; }

StreamSender::Sent StreamSender::offer(std::string piece) const {
  if (piece.empty()) return Sent::taken;
  auto& state = *guard_->state;
  std::optional<Waiter> waiter;
  asio::any_io_executor executor;
  std::string ready;
  {
    std::lock_guard lock(state.mutex);
    if (state.receiver_gone) return Sent::reader_gone;
    if (state.overflowed || state.closed) return Sent::reader_behind;
    if (state.pending.size() >= state.limit) {
      // A reader this far behind must not cost unbounded memory: nothing more is queued for it.
      state.overflowed = true;
      if (state.behind == Behind::cut) {
        state.receiver_gone = true;
        state.pending.clear();
      }
      return Sent::reader_behind;
    }
    queue_piece(state, std::move(piece), waiter, executor, ready);
  }
  if (waiter) deliver(std::move(*waiter), executor, std::move(ready));
  return Sent::taken;
}

void StreamSender::end_with(std::string last) const {
  auto& state = *guard_->state;
  std::optional<Waiter> waiter;
  asio::any_io_executor executor;
  std::string ready;
  {
    std::lock_guard lock(state.mutex);
    if (state.behind != Behind::last_piece || !state.overflowed || state.ended || state.receiver_gone) return;
    state.ended = true;
    queue_piece(state, std::move(last), waiter, executor, ready);
    state.closed = true;
  }
  if (waiter) deliver(std::move(*waiter), executor, std::move(ready));
}

namespace {

struct ReceiverGuard {
  explicit ReceiverGuard(std::shared_ptr<StreamSender::State> s) : state(std::move(s)) {}
  ReceiverGuard(const ReceiverGuard&) = delete;
  ReceiverGuard& operator=(const ReceiverGuard&) = delete;
  std::shared_ptr<StreamSender::State> state;
  ~ReceiverGuard() {
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    state->pending.clear();
  }
};

// Everything queued so far comes out as one piece, so a fast producer costs few writes.
asio::awaitable<std::optional<std::string>> receive(std::shared_ptr<ReceiverGuard> receiver) {
  auto state = receiver->state;
  {
    std::lock_guard lock(state->mutex);
    if (!state->pending.empty()) co_return std::exchange(state->pending, {});
    // Ending the body normally would tell the client it had all of it, unless a last piece said
    // it had not.
    if (state->overflowed && !state->ended && (state->closed || state->behind == Behind::cut)) {
      throw std::runtime_error("stream reader fell too far behind");
    }
    if (state->closed) co_return std::nullopt;
  }
  auto executor = co_await asio::this_coro::executor;
  const auto initiate = [state, executor](Waiter waiter) {
        std::unique_lock lock(state->mutex);
        if (!state->pending.empty() || state->closed) {
          std::optional<std::string> piece;
          if (!state->pending.empty()) piece = std::exchange(state->pending, {});
          lock.unlock();
          deliver(std::move(waiter), executor, std::move(piece));
          return;
        }
        state->waiter.emplace(std::move(waiter));
        state->waiter_executor = executor;
  };
  auto piece = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      initiate, asio::use_awaitable);
  if (!piece) {
    std::lock_guard lock(state->mutex);
    if (state->overflowed && !state->ended) throw std::runtime_error("stream reader fell too far behind");
  }
  co_return piece;
}

// The source end of a body channel, a type of its own so the connection writing it can tell
// whether its producer still runs.
struct ChannelSource {
  std::shared_ptr<ReceiverGuard> receiver;
  asio::awaitable<std::optional<std::string>> operator()() const { return receive(receiver); }
};

// True while some sender remains and the reader has not been given up on.
bool producing(StreamSender::State& state) {
  std::lock_guard lock(state.mutex);
  return !state.closed && !state.receiver_gone;
}

}  // namespace

std::pair<StreamSender, ChunkSource> body_channel(std::size_t buffer_limit, Behind behind) {
  auto state = std::make_shared<StreamSender::State>(buffer_limit, behind);
  auto receiver = std::make_shared<ReceiverGuard>(state);
  StreamSender sender(std::make_shared<StreamSender::Guard>(state));
  return {std::move(sender), ChannelSource{std::move(receiver)}};
}

// ---------------------------------------------------------------- one connection

namespace {

using Clock = std::chrono::steady_clock;

// Request bytes a hang-up watch reads ahead of the next request, at most; and the waits, in
// milliseconds, between its looks at whether a caller that sends no more still holds its socket
// (about half a second in all) before it counts the caller as present.
constexpr std::size_t kReadAhead = 64 * 1024;
constexpr int kReleaseChecks[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256};
// A chunk's extensions and the trailer fields are read and dropped, but each must stand whole in
// the read buffer before it can be parsed: they have the head's limit, and the buffer room for
// what a watch reads ahead and one read more, so that no line of framing grows it further.
constexpr std::size_t kFramingLimit = 8 * 1024;
constexpr std::size_t kReadBufferLimit = kReadAhead + 64 * 1024;

// A request's parser: trailers and chunk extensions are counted and dropped.
using Parser = http_framing::GuardedParser<true, http::string_body>;

// Words for a body read that failed.
std::string body_failure(const Parser& parser, const boost::system::error_code& ec) {
  if (parser.refused) return *parser.refused;
  if (ec == http::error::buffer_overflow) {
    return fmt::format("a chunk's extensions or the trailer fields exceed {} bytes", kFramingLimit);
  }
  return ec.message();
}

// What a connection is doing, as the cap sees it: only a peer waiting on its own head or not
// reading its answer may be made to give way; a stream fed by its handler never is.
enum class Phase : std::uint8_t { head, busy, write, stream };

// Whether the end of a request head waits in the system for this server to read it. Only the
// waiting bytes are looked at: where the session has taken the first part of a head already,
// the rest still holds its end. A few bytes of a head sent a byte at a time are no request.
bool whole_head_waiting(int fd) {
  if (fd < 0) return false;
  char peek[4096];
  const ssize_t n = ::recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  const std::string_view waiting(peek, static_cast<std::size_t>(n));
  return waiting.find("\r\n\r\n") != std::string_view::npos || waiting.find("\n\n") != std::string_view::npos;
}

// One live connection as the listener sees it. `deadline`, `socket` and `stream` are touched
// only on the connection's strand; the atomics are read by the accept loop too.
struct Slot {
  explicit Slot(const asio::any_io_executor& strand) : timer(strand) {}
  asio::steady_timer timer;  // wakes the watchdog
  Clock::time_point deadline = Clock::time_point::max();
  tcp::socket* socket = nullptr;  // null once the session has ended
  // The body channel whose chunks are being written, if any.
  std::shared_ptr<StreamSender::State> stream;
  std::atomic<Phase> phase{Phase::busy};
  // When the head wait began, or when the answer's write last made progress.
  std::atomic<Clock::rep> since{0};
  std::atomic<bool> doomed{false};  // chosen by the evictor, close pending
  std::atomic<int> fd{-1};           // the socket's descriptor while the session holds it

  void enter(Phase next) {
    since.store(Clock::now().time_since_epoch().count());
    phase.store(next);
  }
  void progressed() { since.store(Clock::now().time_since_epoch().count()); }
};

// The live connections, oldest first.
struct Registry {
  Limits limits;
  std::mutex mutex;  // guards slots
  std::list<std::shared_ptr<Slot>> slots;

  // Closes the connection that has waited longest on its head; with none, the one whose answer
  // has made no progress the longest. False when every connection is busy with a request.
  // A connection whose whole head waits unread in the system is waiting on this server, not on
  // its peer: on a busy machine it may sit there while the accept loop runs ahead. A part of a
  // head does not spare its sender, or peers that trickle heads would outlast every newcomer.
  bool evict() {
    std::shared_ptr<Slot> victim;
    {
      std::lock_guard lock(mutex);
      for (const Phase tier : {Phase::head, Phase::write}) {
        Clock::rep oldest = 0;
        for (const auto& slot : slots) {
          if (slot->phase.load() != tier || slot->doomed.load()) continue;
          if (tier == Phase::head && whole_head_waiting(slot->fd.load())) continue;
          const auto since = slot->since.load();
          if (!victim || since < oldest) {
            victim = slot;
            oldest = since;
          }
        }
        if (victim) break;
      }
      if (!victim) return false;
      victim->doomed.store(true);
    }
    asio::post(victim->timer.get_executor(), [victim] {
      const Phase phase = victim->phase.load();
      // A connection that has since moved on to handling a request is spared.
      if (victim->socket && (phase == Phase::head || phase == Phase::write)) {
        boost::system::error_code ignored;
        victim->socket->close(ignored);
      } else {
        victim->doomed.store(false);
      }
    });
    return true;
  }
};

// Closes the connection once its deadline has passed, unless it is writing a stream whose
// handler still produces (that one is bounded by the stream's buffer instead). Setting a
// deadline is only a store: the watchdog wakes at the old one, or at least every `check`, and
// looks again.
asio::awaitable<void> watchdog(std::shared_ptr<Slot> slot, Clock::duration check, Clock::duration write_stall) {
  for (;;) {
    const auto now = Clock::now();
    if (!slot->socket) co_return;
    if (slot->deadline <= now) {
      if (!(slot->stream && producing(*slot->stream))) {
        boost::system::error_code ignored;
        slot->socket->close(ignored);
        co_return;
      }
      // The stall is counted from when the handler stops producing.
      slot->deadline = now + write_stall;
    }
    const bool soon = slot->deadline > now && slot->deadline - now < check;
    slot->timer.expires_at(soon ? slot->deadline : now + check);
    co_await slot->timer.async_wait(kTuple);
  }
}

// One client connection: its socket, read buffer and the parser of the request in hand, and
// the middleware chain's `next` steps, built once for the connection's life.
struct Connection {
  Connection(tcp::socket s, std::shared_ptr<const Router> r, std::shared_ptr<Slot> sl, const Limits& l)
      : socket(std::move(s)), router(std::move(r)), slot(std::move(sl)), limits(l) {
    boost::system::error_code ec;
    local_port = socket.local_endpoint(ec).port();
    const auto levels = router->middleware().size();
    nexts.reserve(levels + 1);
    // Two words each, so the std::function keeps them inline.
    for (std::size_t i = 0; i <= levels; ++i) {
      nexts.emplace_back([this, i](Request& request) { return step(request, i); });
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket socket;
  std::shared_ptr<const Router> router;
  std::shared_ptr<Slot> slot;
  const Limits& limits;
  std::uint16_t local_port = 0;
  boost::beast::flat_buffer buffer{kReadBufferLimit};
  std::optional<Parser> parser;
  // nexts[i] runs middleware level i, and the last one routes.
  std::vector<Next> nexts;

  asio::awaitable<Response> step(Request& request, std::size_t level) {
    const auto& layers = router->middleware();
    if (level == layers.size()) return route(request);
    return layers[level](request, nexts[level + 1]);
  }

  asio::awaitable<Response> route(Request& request) {
    auto match = router->match(request.path);
    if (!match.entry) co_return empty(404);
    const auto* method = match.entry->find(request.method);
    if (!method) co_return empty(405).header("allow", match.entry->allow());
    request.params = std::move(match.params);
    co_await load_body(request, method->options.body_limit);
    if (!method->options.watch_hangup) co_return co_await method->handler(request);
    request.hangup_watch_ = [this] { return start_hangup_watch(); };
    std::optional<Response> answered;
    std::exception_ptr thrown;
    try {
      answered.emplace(co_await method->handler(request));
    } catch (...) {
      thrown = std::current_exception();
    }
    // The watch uses this connection and its socket: it ends before either moves on (a watched
    // stream's once its body has ended: `finish_watched`). Most handlers never start it, and pay
    // no wait for its end.
    const bool streams_on = answered && answered->stream && answered->watched;
    if (hangup && hangup->token && !streams_on) co_await end_hangup_watch();
    if (thrown) std::rethrow_exception(thrown);
    co_return std::move(*answered);
  }

  // The hang-up watch of the request in hand. It starts when the handler first asks for the
  // token (a wait on the socket is a cost that only a call about to wait for a place should pay).
  struct HangupWatch {
    explicit HangupWatch(const asio::any_io_executor& strand) : ended(strand) {}
    std::optional<tasks::CancelToken> token;
    asio::cancellation_signal stop;
    asio::steady_timer ended;
    bool running = false;
  };
  std::optional<HangupWatch> hangup;

  const tasks::CancelToken* start_hangup_watch() {
    if (!hangup) hangup.emplace(socket.get_executor());
    if (hangup->token) return &*hangup->token;
    hangup->token.emplace();
    hangup->running = true;
    asio::co_spawn(socket.get_executor(), watch_hangup(*hangup->token),
                   asio::bind_cancellation_slot(hangup->stop.slot(), [this](const std::exception_ptr&) {
                     hangup->running = false;
                     hangup->ended.cancel();
                   }));
    return &*hangup->token;
  }

  // After a watched stream's body: one cut short (its caller gone, or cut off) tells its producer
  // so and is read to its end, so that the producer is done with the request before its watch
  // and then the request go.
  asio::awaitable<void> finish_watched(Response& response, bool whole) {
    if (!whole) {
      if (hangup && hangup->token) hangup->token->cancel();
      try {
        for (;;) {
          std::optional<std::string> piece = co_await response.stream();
          if (!piece) break;
        }
      } catch (...) {
        // Its producer is done either way.
      }
    }
    co_await end_hangup_watch();
  }

  asio::awaitable<void> end_hangup_watch() {
    if (!hangup || !hangup->token) co_return;
    if (hangup->running) hangup->stop.emit(asio::cancellation_type::terminal);
    while (hangup->running) {
      hangup->ended.expires_at(asio::steady_timer::time_point::max());
      co_await hangup->ended.async_wait(kTuple);
    }
    hangup->token.reset();
  }

  // Cancels `hangup` once the caller is gone while the handler runs. A caller is gone when its
  // connection fails, or when it has closed its socket for good; the end of what it sends is no
  // proof alone, since a caller may stop sending (a half-close) and still read its answer. Nothing
  // is sent to tell the two apart, since any byte could reach what the caller reads: the caller is
  // on this machine, whose table of sockets says whether a process still holds its end. Where that
  // cannot be told, the caller counts as present and is served. Bytes that arrive first (a
  // pipelined request) are kept for the next request, and the watch goes on behind them, so a
  // request followed by another and a close is judged the same way.
  asio::awaitable<void> watch_hangup(const tasks::CancelToken& token) {
    const int fd = socket.native_handle();
    for (;;) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      if (ec) {
        token.cancel();
        co_return;
      }
      char byte = 0;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) {
        token.cancel();
        co_return;
      }
      if (n > 0) {
        // Read ahead within the bound of one head; past it nothing more can be learnt here, and
        // the caller counts as present.
        if (buffer.size() >= kReadAhead) co_return;
        auto room = buffer.prepare(std::min<std::size_t>(kReadAhead - buffer.size(), 16 * 1024));
        const ssize_t got = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
        if (got > 0) buffer.commit(static_cast<std::size_t>(got));
        continue;
      }
      // The caller sends no more. Its close is one step on its side, but the end of stream it
      // sends may arrive here before the step is through, so the table is asked again for a
      // short while before the caller counts as present.
      asio::steady_timer tick(socket.get_executor());
      for (const int wait_ms : kReleaseChecks) {
        if (wait_ms > 0) {
          tick.expires_after(std::chrono::milliseconds(wait_ms));
          co_await tick.async_wait(kTuple);
          if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        }
        int error = 0;
        socklen_t error_size = sizeof error;
        const auto released = loopback_peer_released(fd);
        if ((::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size) == 0 && error != 0) ||
            (released && *released)) {
          token.cancel();
          co_return;
        }
        if (!released) co_return;
      }
      co_return;
    }
  }

  // Reads the body after routing, when the route's limit is known.
  asio::awaitable<void> load_body(Request& request, std::size_t limit) {
    if (parser->is_done()) co_return;
    if (auto length = parser->content_length(); length && *length > limit) {
      request.body_state = BodyState::TooLarge;
      co_return;
    }
    parser->body_limit(limit);
    // A small body usually came with the head: taking it from the buffer here spares a trip
    // through the scheduler that an asynchronous read of bytes already at hand would make.
    boost::system::error_code ec;
    if (buffer.size() > 0) {
      buffer.consume(parser->put(buffer.data(), ec));
      if (ec == http::error::need_more) ec = {};
    }
    // A client that waits for an invitation before its body gets one, unless the body is here
    // already; an HTTP/1.0 client knows no such invitation. The write has the deadline of any
    // write, so a peer that reads nothing cannot hold the connection.
    auto expect = request.header("expect");
    if (!ec && !parser->is_done() && parser->get().version() >= 11 && expect &&
        boost::beast::iequals(*expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      slot->deadline = Clock::now() + limits.write_stall_timeout;
      auto [write_ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
      slot->deadline = Clock::time_point::max();
      if (write_ec) {
        request.body_state = BodyState::Failed;
        request.body_error = write_ec.message();
        co_return;
      }
    }
    // A body may take long, but never stall longer than the limit between two reads.
    while (!ec && !parser->is_done()) {
      slot->deadline = Clock::now() + limits.body_stall_timeout;
      auto [read_ec, n] = co_await http::async_read_some(socket, buffer, *parser, kTuple);
      ec = read_ec;
    }
    slot->deadline = Clock::time_point::max();
    if (ec == http::error::body_limit) {
      request.body_state = BodyState::TooLarge;
    } else if (ec) {
      request.body_state = BodyState::Failed;
      request.body_error = body_failure(*parser, ec);
    } else {
      request.body_state = BodyState::Read;
      request.body = std::move(parser->get().body());
    }
  }
};

asio::awaitable<Response> answer(Connection& connection, Request& request) {
  // No exception escapes a route: it becomes that request's one answer.
  std::string failure;
  try {
    co_return co_await connection.nexts.front()(request);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return text(500, "internal error: " + failure);
}

template <class Message>
void add_headers(Message& message, Response& response, bool keep_alive) {
  static_cast<http::fields&>(message) = std::move(response.headers);
  message.keep_alive(keep_alive);
}

// Every write has a deadline that each bit of progress moves on, so a peer that stops reading
// loses its connection after the stall limit however long the answer is.
struct Writer {
  Connection& connection;

  void arm() {
    connection.slot->progressed();
    connection.slot->deadline = Clock::now() + connection.limits.write_stall_timeout;
  }

  template <class Buffers>
  asio::awaitable<bool> all(const Buffers& buffers) {
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    while (boost::beast::buffer_bytes(rest) > 0) {
      arm();
      auto [ec, n] = co_await connection.socket.async_write_some(rest, kTuple);
      if (ec) co_return false;
      rest.consume(n);
    }
    co_return true;
  }

  template <class Serializer>
  asio::awaitable<bool> header(Serializer& serializer) {
    serializer.split(true);
    while (!serializer.is_header_done()) {
      arm();
      auto [ec, n] = co_await http::async_write_some(connection.socket, serializer, kTuple);
      if (ec) co_return false;
    }
    co_return true;
  }

  template <class Serializer>
  asio::awaitable<bool> message(Serializer& serializer) {
    while (!serializer.is_done()) {
      arm();
      auto [ec, n] = co_await http::async_write_some(connection.socket, serializer, kTuple);
      if (ec) co_return false;
    }
    co_return true;
  }
};

// Writes the answer; false when the connection must close.
asio::awaitable<bool> write_answer(Connection& connection, Response& response, bool head_only, bool keep_alive) {
  auto& slot = *connection.slot;
  slot.enter(Phase::write);
  Writer writer{connection};
  struct Done {
    Slot& slot;
    ~Done() {
      slot.deadline = Clock::time_point::max();
      slot.stream.reset();
      slot.phase.store(Phase::busy);
    }
  } done{slot};
  if (response.stream) {
    http::response<http::empty_body> message{static_cast<http::status>(response.status), 11};
    add_headers(message, response, keep_alive);
    message.chunked(true);
    http::response_serializer<http::empty_body> serializer{message};
    if (!co_await writer.header(serializer)) co_return false;
    if (head_only) co_return keep_alive;
    Phase writing = Phase::write;
    if (const auto* channel = response.stream.target<ChannelSource>()) {
      slot.stream = channel->receiver->state;
      writing = Phase::stream;
    }
    for (;;) {
      // No deadline, and no giving way, while the handler has nothing new to send.
      slot.deadline = Clock::time_point::max();
      slot.phase.store(Phase::busy);
      std::optional<std::string> piece;
      try {
        piece = co_await response.stream();
      } catch (...) {
        // The status is already out; cutting the body short without its last chunk is the only
        // way left to tell the client the answer is incomplete.
        co_return false;
      }
      if (!piece) break;
      if (piece->empty()) continue;  // an empty chunk would end the body
      slot.phase.store(writing);
      if (!co_await writer.all(http::make_chunk(asio::buffer(*piece)))) co_return false;
    }
    slot.phase.store(writing);
    if (!co_await writer.all(http::make_chunk_last())) co_return false;
    co_return keep_alive;
  }
  if (head_only) {
    http::response<http::empty_body> message{static_cast<http::status>(response.status), 11};
    add_headers(message, response, keep_alive);
    message.content_length(response.body.size());
    http::response_serializer<http::empty_body> serializer{message};
    co_return co_await writer.header(serializer) && keep_alive;
  }
  http::response<http::string_body> message{static_cast<http::status>(response.status), 11};
  add_headers(message, response, keep_alive);
  message.body() = std::move(response.body);
  message.prepare_payload();
  http::response_serializer<http::string_body> serializer{message};
  co_return co_await writer.message(serializer) && keep_alive;
}

// The parsed fields drop a value's trailing white space; the few fields sent with it are kept
// as sent (first of each name only), for checks that must see the value unchanged.
void keep_padded(std::string_view head, Request& request) {
  std::vector<std::string_view> seen;
  auto line_end = head.find("\r\n");
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    if (line_end == std::string_view::npos || line_end == 0) break;
    const auto line = head.substr(0, line_end);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = line.substr(0, colon);
    const bool first = std::none_of(seen.begin(), seen.end(),
                                    [&](std::string_view s) { return boost::beast::iequals(s, name); });
    if (!first) continue;
    seen.push_back(name);
    if (line.back() != ' ' && line.back() != '\t') continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    request.padded.emplace_back(std::string(name), std::string(value));
  }
}

bool has_padded_field(std::string_view head) {
  for (auto at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    if (at > 0 && (head[at - 1] == ' ' || head[at - 1] == '\t')) return true;
  }
  return false;
}

// A line that begins with white space continues the field before it (obs-fold).
bool has_folded_line(std::string_view head) {
  for (auto at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();
       at = head.find("\r\n", at + 2)) {
    if (head[at + 2] == ' ' || head[at + 2] == '\t') return true;
  }
  return false;
}

// The head's fields move into the request rather than being copied; the parser keeps what it
// needs for the body in its own state. `raw` is the head as sent.
Request make_request(http::request<http::string_body>& head, std::string_view raw) {
  Request request;
  request.method = head.method();
  std::string_view target(head.target().data(), head.target().size());
  // An absolute-form target ("http://host:port/path?query") is routed by its path and query.
  if (const auto scheme = target.find("://");
      scheme != std::string_view::npos && scheme > 0 && target.find('/') == scheme + 1) {
    const auto rest = target.substr(scheme + 3);
    const auto origin = rest.find_first_of("/?");
    if (origin == std::string_view::npos) {
      request.target = "/";
    } else if (rest[origin] == '?') {
      request.target = "/" + std::string(rest.substr(origin));
    } else {
      request.target = std::string(rest.substr(origin));
    }
  } else {
    request.target = std::string(target);
  }
  const std::string_view path_and_query = request.target;
  const auto question = path_and_query.find('?');
  request.path = path_and_query.substr(0, question);
  if (question != std::string_view::npos) request.query = path_and_query.substr(question + 1);
  // Skipping the request line: its own end is never a field's.
  if (const auto first = raw.find("\r\n"); first != std::string_view::npos && has_padded_field(raw.substr(first + 2))) {
    keep_padded(raw, request);
  }
  request.headers = std::move(static_cast<http::fields&>(head));
  return request;
}

// Closing with request bytes still unread would reset the connection and could destroy the
// answer before the client reads it; so stop sending, then swallow what the client still sends,
// for a bounded time and amount.
asio::awaitable<void> linger_close(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(2));
  auto drain = [&socket]() -> asio::awaitable<void> {
    std::vector<char> sink(64 * 1024);
    for (std::size_t total = 0; total < 64 * 1024 * 1024;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
      if (ec) break;
      total += n;
    }
  };
  co_await (drain() || deadline.async_wait(kTuple));
}

// Reads a request head into the parser, leaving its bytes at the front of the buffer (the
// answer is their count) so the request can still see them as sent.
// `first` is the connection's first request, which has the head's time from the start; a later
// one waits up to the idle limit for its first byte, then has the head's time.
asio::awaitable<std::size_t> read_head(Connection& connection, bool first, boost::system::error_code& ec) {
  auto& buffer = connection.buffer;
  auto& slot = *connection.slot;
  const auto now = Clock::now();
  const bool waiting = buffer.size() == 0;
  slot.deadline = now + (first || !waiting ? connection.limits.head_timeout : connection.limits.idle_timeout);
  slot.enter(Phase::head);
  // A kept-alive connection's head has its own time from its first byte on.
  bool awaiting_first_byte = waiting && !first;
  // The parser keeps what it has taken (the request line, whole fields) and must be given only
  // the bytes after them, however the head was cut into reads.
  std::size_t parsed = 0;
  for (;;) {
    ec = {};
    if (buffer.size() > parsed) {
      if (std::exchange(awaiting_first_byte, false)) slot.deadline = Clock::now() + connection.limits.head_timeout;
      const auto* data = static_cast<const char*>(buffer.data().data());
      parsed += connection.parser->put(asio::buffer(data + parsed, buffer.size() - parsed), ec);
      if (ec != http::error::need_more) {
        slot.deadline = Clock::time_point::max();
        slot.phase.store(Phase::busy);
        co_return parsed;
      }
    }
    const std::size_t room = boost::beast::read_size(buffer, 65536);
    if (room == 0) {
      ec = http::error::header_limit;
      co_return 0;
    }
    auto [read_ec, n] = co_await connection.socket.async_read_some(buffer.prepare(room), kTuple);
    if (read_ec == asio::error::eof) {
      if (connection.parser->got_some()) {
        connection.parser->put_eof(ec);
        if (!ec) ec = http::error::partial_message;
      } else {
        ec = http::error::end_of_stream;
      }
      co_return 0;
    }
    if (read_ec) {
      ec = read_ec;
      co_return 0;
    }
    buffer.commit(n);
  }
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router,
                              std::shared_ptr<Registry> registry) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto slot = std::make_shared<Slot>(socket.get_executor());
  std::list<std::shared_ptr<Slot>>::iterator entry;
  {
    std::lock_guard lock(registry->mutex);
    entry = registry->slots.insert(registry->slots.end(), slot);
  }
  Connection connection(std::move(socket), std::move(router), slot, registry->limits);
  slot->socket = &connection.socket;
  slot->fd.store(connection.socket.native_handle());
  const auto& limits = registry->limits;
  asio::co_spawn(slot->timer.get_executor(),
                 watchdog(slot,
                          std::min({limits.head_timeout, limits.body_stall_timeout, limits.idle_timeout,
                                    limits.write_stall_timeout}),
                          limits.write_stall_timeout),
                 asio::detached);
  auto& parser = connection.parser;
  bool unread_body = false;
  for (bool first = true;; first = false) {
    // A parser serves one message only; it lives in place in the connection's frame.
    parser.emplace(kFramingLimit, "request head");
    parser->body_limit(boost::none);  // set per route once the route is known
    boost::system::error_code ec;
    const std::size_t head_size = co_await read_head(connection, first, ec);
    if (ec) {
      // A malformed head gets one refusal; a closed or broken connection gets nothing.
      const boost::system::error_code end_of_stream = http::error::end_of_stream;
      if (ec != end_of_stream && ec.category() == end_of_stream.category()) {
        auto bad = text(400, "Bad Request");
        co_await write_answer(connection, bad, false, false);
      }
      break;
    }
    auto& head = parser->get();
    const std::string_view raw(static_cast<const char*>(connection.buffer.data().data()), head_size);
    // A body whose last coding is not chunked has no length a server can find; a folded field
    // line would be read joined to the line before it, hiding what that value ends with. Both
    // are refused, and the connection closed, since where the next request begins is unsure.
    if ((!parser->chunked() && head.find(http::field::transfer_encoding) != head.end()) || has_folded_line(raw)) {
      auto bad = text(400, "Bad Request");
      co_await write_answer(connection, bad, false, false);
      unread_body = !parser->is_done();
      break;
    }
    const bool wants_keep_alive = parser->keep_alive();
    Request request = make_request(head, raw);
    request.local_port = connection.local_port;
    connection.buffer.consume(head_size);
    Response response = co_await answer(connection, request);
    // A body left unread (a refusal before routing, or one over the limit) cannot be skipped.
    unread_body = !parser->is_done();
    const bool keep_alive = wants_keep_alive && !unread_body;
    const bool written = co_await write_answer(connection, response, request.method == Verb::head, keep_alive);
    // A HEAD answer's body is never read: its producer may still be at work.
    const bool whole = written && keep_alive && request.method != Verb::head;
    if (response.stream && response.watched) co_await connection.finish_watched(response, whole);
    if (!written) break;
  }
  slot->phase.store(Phase::busy);
  slot->deadline = Clock::time_point::max();
  if (unread_body) {
    co_await linger_close(connection.socket);
  } else {
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  slot->fd.store(-1);
  connection.socket.close(ignored);
  slot->socket = nullptr;
  slot->timer.cancel();
  std::lock_guard lock(registry->mutex);
  registry->slots.erase(entry);
}

}  // namespace

// ---------------------------------------------------------------- listener and accept loop

struct Listener::State {
  State(asio::any_io_executor executor, const Limits& limits)
      : connections(executor), acceptor(asio::make_strand(executor)), registry(std::make_shared<Registry>()) {
    if (const auto* io = executor.target<asio::io_context::executor_type>()) context = *io;
    registry->limits = limits;
    if (registry->limits.max_connections == 0) {
      rlimit limit{};
      std::uint64_t descriptors = 1024;
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) descriptors = limit.rlim_cur;
      registry->limits.max_connections = std::clamp<std::uint64_t>(descriptors / 2, 8, 4096);
    }
  }
  asio::any_io_executor connections;
  // The concrete executor under `connections` when it is an io_context's: a strand of it fits
  // inside an any_io_executor, so the many executor copies a request makes do not allocate.
  std::optional<asio::io_context::executor_type> context;
  tcp::acceptor acceptor;
  std::shared_ptr<Registry> registry;

  // A strand of its own for each connection.
  asio::any_io_executor connection_strand() const {
    if (context) return asio::make_strand(*context);
    return asio::make_strand(connections);
  }
};

namespace {
void set_close_on_exec(int fd) {
  if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}
}  // namespace

bool BindError::address_in_use() const { return code == std::errc::address_in_use; }

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

std::expected<Listener, BindError> Listener::bind(asio::any_io_executor executor, std::uint16_t port, Limits limits) {
  auto state = std::make_shared<State>(executor, limits);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  auto& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // A program this one starts must not inherit the port (a restart could not bind it again).
  if (!ec) set_close_on_exec(acceptor.native_handle());
  // Lets a restart bind again while old connections linger in TIME_WAIT; a live listener on the
  // port still refuses the bind.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(BindError{std::error_code(ec), ec.message()});
  return Listener(std::move(state));
}

std::uint16_t Listener::port() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

asio::awaitable<Status> serve(Listener listener, std::shared_ptr<const Router> router) {
  auto state = listener.state();
  for (;;) {
    auto [ec, socket] =
        co_await state->acceptor.async_accept(state->connection_strand(), kTuple);
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return Status{};
    if (ec) {
      // Out of descriptors, a connection that holds its slot without a request gives way.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) state->registry->evict();
      // Running out of descriptors or a client aborting its handshake passes; retry shortly.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec.value() == ENFILE) {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        auto [wait_ec] = co_await pause.async_wait(kTuple);
        if (wait_ec) co_return Status{};
        continue;
      }
      co_return fail(fmt::format("accept failed: {}", ec.message()));
    }
    set_close_on_exec(socket.native_handle());
    auto& registry = state->registry;
    std::size_t live = 0;
    {
      std::lock_guard lock(registry->mutex);
      live = registry->slots.size();
    }
    // Full: the connection that has held its slot longest without a head (or without reading
    // its answer) makes room; when every one is busy with a request the newcomer is refused.
    if (live >= registry->limits.max_connections && !registry->evict()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(socket.get_executor(), session(std::move(socket), router, registry), asio::detached);
  }
}

struct Server::State {
  Listener listener;
};

std::expected<Server, BindError> Server::start(asio::any_io_executor executor, std::uint16_t port, Router router,
                                               Limits limits) {
  auto listener = Listener::bind(executor, port, limits);
  if (!listener) return std::unexpected(std::move(listener).error());
  Server server;
  server.port_ = listener->port();
  server.state_ = std::make_shared<State>(State{*listener});
  auto shared_router = std::make_shared<const Router>(std::move(router));
  // The loop runs on the acceptor's strand, where `stop` closes it.
  asio::co_spawn(listener->state()->acceptor.get_executor(), serve(*listener, std::move(shared_router)),
                 asio::detached);
  return server;
}

void Server::stop() {
  if (!state_) return;
  auto listener = state_->listener.state();
  asio::post(listener->acceptor.get_executor(), [listener] {
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
  });
}

}  // namespace tq::http_server
