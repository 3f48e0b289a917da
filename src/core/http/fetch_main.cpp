// tarnquiver-fetch: one GET, its 2xx body on standard output.
//
//   tarnquiver-fetch URL TIMEOUT_MS MAX_BODY_BYTES
//
// A program of its own so that the TLS libraries a fetch loads stay out of the application:
// they cannot be unloaded once set up, and an idle application would hold them for good.
// Exit 0 with the body; 2 when the request failed or was not answered 2xx, 3 when the body could
// not be read; the reason is the one line on standard error.
#include <charconv>
#include <cstdio>
#include <string_view>

#include "core/http/http_client.h"

namespace {

template <typename T>
bool number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

int say(int code, const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  namespace http = tq::http_client;
  long timeout_ms = 0;
  std::size_t max_body = 0;
  if (argc != 4 || !number(argv[2], timeout_ms) || timeout_ms <= 0 || !number(argv[3], max_body)) {
    return say(64, "usage: tarnquiver-fetch URL TIMEOUT_MS MAX_BODY_BYTES");
  }
  http::Settings settings;
  settings.connect_timeout = std::chrono::milliseconds(timeout_ms);
  settings.total_timeout = std::chrono::milliseconds(timeout_ms);
  settings.max_body_bytes = max_body;
  const http::Client client(settings);
  auto stream = client.open(http::Request::get(argv[1]));
  if (!stream) return say(2, stream.error());
  if (!stream->ok()) return say(2, http::status_text(stream->status()));
  auto body = stream->read_all();
  if (!body) return say(3, body.error());
  if (std::fwrite(body->data(), 1, body->size(), stdout) != body->size() || std::fflush(stdout) != 0) {
    return say(3, "cannot write the body");
  }
  return 0;
}
