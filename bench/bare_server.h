#pragma once

// The server benchmarks' floor: a bare Beast server that answers each request with one read,
// one token comparison and one write: "ok" for /health without a token; with the right bearer
// token, "ok" for /v1/status and /mcp, the application's own catalogue for a `tools/list`
// (so that the figure is what carrying those bytes costs), and 404 for anything else.

#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>

#include "core/http/http_server.h"
#include "server/mcp_catalog.h"

namespace tq::bench {

// The application's answer to a `tools/list` with id 1, byte for byte.
inline const std::string& bare_catalogue_reply() {
  static const std::string reply = R"({"id":1,"jsonrpc":"2.0","result":)" + tq::server::mcp_catalog::tools_list_text() + "}";
  return reply;
}

inline boost::asio::awaitable<void> bare_session(boost::asio::ip::tcp::socket socket, std::string token) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  namespace hs = tq::http_server;
  socket.set_option(asio::ip::tcp::no_delay(true));
  beast::flat_buffer buffer;
  const std::string expected = "Bearer " + token;
  for (;;) {
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    http::response<http::string_body> response{http::status::ok, request.version()};
    if (request.target() == "/health") {
      response.set(http::field::content_type, hs::kTextType);
      response.body() = "ok";
    } else {
      const auto presented = request[http::field::authorization];
      const bool ok = presented.size() == expected.size() &&
                      CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
      if (!ok) {
        response.result(http::status::unauthorized);
        response.set(http::field::content_type, hs::kTextType);
        response.body() = "unauthorized";
      } else if (request.target() == "/mcp" && request.body().find("tools/list") != std::string::npos) {
        response.set(http::field::content_type, hs::kJsonType);
        response.body() = bare_catalogue_reply();
      } else if (request.target() == "/v1/status" || request.target() == "/mcp") {
        response.set(http::field::content_type, hs::kTextType);
        response.body() = "ok";
      } else {
        response.result(http::status::not_found);
      }
    }
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    if (wec || !request.keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Accepts on `acceptor` until it is closed, each connection on a strand of its own.
inline boost::asio::awaitable<void> bare_accept(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::io_context& io,
                                                std::string token) {
  namespace asio = boost::asio;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, bare_session(std::move(socket), token), asio::detached);
  }
}

}  // namespace tq::bench
