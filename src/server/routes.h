#pragma once

// The router of the local server: the whole table of paths, the bearer check laid over every
// path but /health, the per-route body limits and the health route.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "core/crypto.h"
#include "core/http/http_server.h"
#include "server/server.h"

namespace tq::server {

// What every handler sees: the application handle and the server token. Built once per start
// of the listener and never changed afterwards. The token and its digest live in one block that
// every copy shares: a copy made for one MCP request carries that request, so that a tool waiting
// for a place can watch for its caller going away and give the place back, and such a copy costs
// no copy of the token. The digest is taken once, at the first check (so that starting needs no
// cryptography library).
struct Ctx {
  Ctx() = default;
  Ctx(shell::AppHandle app_handle, std::string token)
      : app(std::move(app_handle)), shared_(std::make_shared<Shared>(std::move(token))) {}

  shell::AppHandle app;
  // The MCP request this copy serves, if any.
  const http_server::Request* request = nullptr;
  const tasks::CancelToken* hangup() const { return request ? request->hangup() : nullptr; }

  const std::string& token() const { return shared_->token; }
  const std::array<std::uint8_t, 32>& token_digest() const {
    std::call_once(shared_->once, [this] { shared_->digest = crypto::sha256(shared_->token); });
    return shared_->digest;
  }

 private:
  // On a cache line of its own: copies of the context (one per MCP call) count references in the
  // shared block, and the digest beside them would be fetched again by every other thread.
  struct alignas(64) Shared {
    explicit Shared(std::string text = {}) : token(std::move(text)) {}
    std::string token;
    std::once_flag once;
    std::array<std::uint8_t, 32> digest{};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The bearer check: the first `authorization` header must be "Bearer " and the token, compared
// through SHA-256 digests in constant time (the presented token is hashed once, against the
// stored digest). Failure is 401 "unauthorized". Handlers repeat it as their first step; on a
// request the middleware has passed (Request::credential_checked), that repeat costs nothing.
http_server::Extracted<void> auth(const Ctx& ctx, const boost::beast::http::fields& headers);
// The same check on the value exactly as sent (the parsed fields drop trailing white space,
// which makes a token followed by a space pass): what requests are checked with.
http_server::Extracted<void> auth(const Ctx& ctx, const http_server::Request& request);

// Lets exactly /health through unchecked and runs `auth` for every other path, before routing,
// so unknown paths are refused alike.
http_server::Middleware auth_mw(std::shared_ptr<const Ctx> ctx);

inline constexpr std::size_t kTurnBodyLimit = std::size_t{44} << 20;

struct RouteSpec {
  http_server::Verb method;
  std::string_view path;
  std::string_view handler;  // the handler's name in `server::`
  std::size_t body_limit = http_server::kDefaultBodyLimit;
  // The handler waits for a place: a caller that hangs up gives it back (Request::hangup()).
  bool watch_hangup = false;
};
// Every method and path the server answers, in registration order.
std::span<const RouteSpec> route_table();

using RouteHandler =
    std::function<boost::asio::awaitable<http_server::Response>(const Ctx&, http_server::Request&)>;
using Handlers = std::map<std::string, RouteHandler, std::less<>>;

// The handlers that exist in this build, by name. A row of the table is mounted only when its
// handler exists; until then its path answers 401 without a token and 404 with one.
const Handlers& built_handlers();

// The finished router. `more` adds handlers by name to those built in (tests use it to stand
// in for handlers of later routes).
http_server::Router router(const Ctx& ctx, const Handlers& more = {});

// Names the header a caller sends to /health to learn whether the server holds a given token,
// and the header the answer carries: HMAC-SHA256 under the token of the port the request
// arrived on and the challenge, in hex. The port-owner probe uses it so that the token is never
// sent to a process that cannot show it already knows it; the port in it keeps an impostor from
// relaying the challenge to another instance holding the same token and passing its answer off
// as its own.
inline constexpr std::string_view kHealthChallengeHeader = "x-tarnquiver-health-challenge";
inline constexpr std::string_view kHealthProofHeader = "x-tarnquiver-health-proof";
std::string health_proof(std::string_view token, std::uint16_t port, std::string_view challenge);

}  // namespace tq::server
