// HTTP and HTTPS client on libcurl. Each call uses its own handle; nothing is shared between
// calls, so a Client may be used from any number of threads at once. Calls block the calling
// thread: run them on the blocking pool.
//
//   http_client::Client client({.connect_timeout = 3s, .read_timeout = 300s});
//   auto stream = TQ_TRY(client.open(Request::post_json(url, body).bearer(token)));
//   if (!stream.ok()) ...stream.status()...
//   while (auto line = TQ_TRY(stream.next_line())) handle(*line);
//
// Errors are one line of text. Bearer tokens and the values of credential headers never appear
// in them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "core/tasks.h"
#include "core/http/url.h"

namespace tq::http_client {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  bool contains(std::string_view name) const;
  // The first field of that name.
  std::optional<std::string> get(std::string_view name) const;
  // The first field of that name when it holds only visible ASCII and tabs; otherwise none.
  std::optional<std::string> get_text(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Settings of a client, applied to every call made through it. Unset limits are no limits.
struct Settings {
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The whole call: connecting, sending and reading the whole body.
  std::optional<std::chrono::milliseconds> total_timeout;
  // The longest silence while waiting for the answer's head or for the next piece of its body.
  std::optional<std::chrono::milliseconds> read_timeout;
  // The longest time in which no byte moves either way (sent or received). Unlike
  // `read_timeout` it does not fire while a large request body is still flowing out.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Sent as User-Agent; none sends no such header.
  std::optional<std::string> user_agent;
  bool follow_redirects = true;
  long max_redirects = 10;
  // Bodies read whole (`send`, `read_all`) larger than this fail instead of being cut.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // `next_line` fails on a longer line.
  std::size_t max_line_bytes = std::size_t{16} << 20;
};

// A request body streamed from a file: exactly `size` bytes are read in pieces as the
// transfer needs them, and each piece is handed to `on_piece` (for hashing) before it is sent.
// A file that ends early fails the call.
struct FileBody {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::function<void(std::string_view)> on_piece;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Appended to the URL's query, form-encoded.
  url::Params query;
  Headers headers;
  std::optional<std::string> bearer_token;
  std::optional<std::string> body;
  std::optional<FileBody> file_body;
  // Asks for the body from this byte on (Range: bytes=N-).
  std::optional<std::uint64_t> range_from;
  std::optional<tasks::CancelToken> cancel;
  // More values to keep out of error text (keys placed in a query or body).
  std::vector<std::string> secrets;

  static Request get(std::string url);
  static Request del(std::string url);
  static Request post_json(std::string url, const json::Value& body);
  static Request post_json(std::string url, const json::Ordered& body);

  Request& with_method(std::string m);
  Request& header(std::string name, std::string value);
  Request& bearer(std::string token);
  Request& param(std::string key, std::string value);
  Request& json_body(const json::Value& value);
  Request& json_body(const json::Ordered& value);
  Request& form_body(const url::Params& params);
  Request& text_body(std::string text, std::string content_type);
  Request& upload_file(std::filesystem::path path, std::uint64_t size,
                       std::function<void(std::string_view)> on_piece = {});
  Request& range(std::uint64_t from);
  Request& cancel_with(tasks::CancelToken token);
  Request& secret(std::string value);
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The address that answered, after any redirects.
  std::string url;

  bool ok() const { return status >= 200 && status <= 299; }
  // Whether the server sent only the asked-for range (206) rather than the whole body.
  bool range_honoured() const { return status == 206; }
  // The `x-tarnquiver-request-id` header, when it is plain visible text.
  std::optional<std::string> request_id() const;
  // The body read as JSON with the strict reader.
  Result<json::Value> json() const;
};

// An answer whose head has arrived and whose body is read piece by piece.
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  int status() const;
  bool ok() const { return status() >= 200 && status() <= 299; }
  bool range_honoured() const { return status() == 206; }
  const Headers& headers() const;
  const std::string& url() const;
  std::optional<std::string> request_id() const;

  // The next piece of the body as it arrived; none at the end.
  Result<std::optional<std::string>> next_chunk();
  // The next line without its line feed (and without a carriage return before it); the last
  // line may lack a line feed; none at the end.
  Result<std::optional<std::string>> next_line();
  // The rest of the body, within the client's body limit.
  Result<std::string> read_all();

 private:
  friend class Client;
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  Client() = default;
  explicit Client(Settings settings) : settings_(std::move(settings)) {}

  const Settings& settings() const { return settings_; }

  // Sends the request and reads the whole answer. A failure status is an answer, not an error.
  Result<Response> send(const Request& request) const;
  // Sends the request and returns once the answer's head has arrived.
  Result<Stream> open(const Request& request) const;
  // Sends the request and hands each piece, or each line, of the body to `fn` as it arrives;
  // an error from `fn` stops the transfer and is returned. The response carries no body.
  Result<Response> for_each_chunk(const Request& request,
                                  const std::function<Status(std::string_view)>& fn) const;
  Result<Response> for_each_line(const Request& request,
                                 const std::function<Status(std::string_view)>& fn) const;

 private:
  Settings settings_;
};

// "503 Service Unavailable"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_text(int status);
// The standard reason phrase, when the code has one.
std::optional<std::string_view> reason_phrase(int status);

}  // namespace tq::http_client
