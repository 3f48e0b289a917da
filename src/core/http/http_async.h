#pragma once

// A plain-http client for peers on this machine, awaited from asio coroutines: waiting for an
// answer, or for the next piece of a streamed one, holds no thread. It takes the same requests
// and settings as http_client and words its failures the same way.
//
//   auto stream = co_await http_async::open(Request::post_json(url, body).bearer(token), settings);
//   while (auto piece = TQ_TRY(co_await stream->next_chunk())) use(*piece);
//
// Use it from a coroutine whose executor runs one handler at a time (a strand, or a connection's
// own): a cancellation token's callback reaches the connection through that executor.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/http/http_client.h"
#include "core/result.h"

namespace tq::http_async {

using http_client::Headers;
using http_client::Request;
using http_client::Response;
using http_client::Settings;

// An answer whose head has arrived and whose body is read piece by piece.
class Stream {
 public:
  int status() const;
  bool ok() const { return status() >= 200 && status() <= 299; }
  const Headers& headers() const;

  // The next piece of the body as it arrived; none at the end.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk();
  // The rest of the body, within the settings' body limit.
  boost::asio::awaitable<Result<std::string>> read_all();

  struct Impl;
  explicit Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Sends the request and returns once the answer's head has arrived. Only http URLs whose host
// is an address or "localhost" are served; a request body streamed from a file or a range is
// not. Redirects are never followed.
boost::asio::awaitable<Result<Stream>> open(Request request, Settings settings);
// Sends the request and reads the whole answer. A failure status is an answer, not an error.
boost::asio::awaitable<Result<Response>> send(Request request, Settings settings);

}  // namespace tq::http_async
