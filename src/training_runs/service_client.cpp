#include "training_runs/service_client.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/redact.h"
#include "core/text.h"
#include "core/http/url.h"
#include "core/http/url_credentials.h"
#include "models/creds.h"

namespace tq::remote_training {
namespace {

constexpr std::string_view kBuiltInBase = "https://train.tarnquiver.dev/api/train/v1";
constexpr std::string_view kSignIn = "Sign in to Tarnquiver before starting private remote training.";
constexpr std::string_view kUnreachable = "The remote training service could not be reached.";
constexpr std::string_view kRejected = "The remote training request was rejected.";
constexpr std::string_view kOversized = "The remote training service returned an oversized response.";

std::uint16_t effective_port(const url::Url& u) {
  if (u.port) return *u.port;
  return u.scheme == "https" ? 443 : 80;
}

// Compared as the service will read them: dot segments, plain or percent-encoded, are resolved
// first. An encoded "/" or backslash is refused outright: a server that decodes it before resolving
// dots would climb where this check cannot see.
bool below_base_path(std::string_view path, std::string_view base_path) {
  const std::string normal = url::normalized_path(path);
  if (normal.find("%2F") != std::string::npos || normal.find("%5C") != std::string::npos ||
      normal.find('\\') != std::string::npos) {
    return false;
  }
  return normal.starts_with(url::normalized_path(base_path));
}

// A refusal's text comes from the peer: the key and the run token are taken out of it before
// it becomes a message anyone sees.
std::string refusal_text(std::string text, const std::string& api_key, const std::optional<std::string>& run_token) {
  std::vector<std::string> secrets{api_key};
  if (run_token) secrets.push_back(*run_token);
  return std::string(text::truncate_chars(redact::mask(text, secrets, "[redacted]"), 500));
}

// Sends one JSON call and judges the reply; `top_level_message` says whether a refusal may
// take its text from a top-level `message`.
Result<json::Value> call(std::string_view method, const std::string& url, const std::string& api_key,
                         const std::optional<std::string>& run_token, const std::optional<json::Value>& body,
                         bool top_level_message, CallOutcome* outcome = nullptr) {
  CallOutcome unused;
  CallOutcome& out = outcome ? *outcome : unused;
  out = CallOutcome{};
  bool& unknown = out.maybe_done;
  http_client::Request request = http_client::Request::get(url).with_method(std::string(method));
  request.bearer(api_key);
  if (run_token) request.header(std::string(kRunTokenHeader), *run_token).secret(*run_token);
  request.header("accept", "application/json");
  if (body) request.json_body(*body);
  auto opened = client().open(request);
  if (!opened) {
    unknown = true;
    return fail(std::string(kUnreachable));
  }
  const int status = opened->status();
  out.status = status;
  unknown = true;
  json::Value value = TQ_TRY(read_bounded_json(*opened));
  unknown = status >= 500;
  if (status < 200 || status > 299) out.reply = value;
  if (status >= 200 && status <= 299) return value;
  if (value.is_object()) {
    auto error = value.find("error");
    if (error != value.end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) return fail(refusal_text(message->get<std::string>(), api_key, run_token));
    }
    if (top_level_message) {
      auto message = value.find("message");
      if (message != value.end() && message->is_string()) return fail(refusal_text(message->get<std::string>(), api_key, run_token));
    }
  }
  return fail(std::string(kRejected));
}

}  // namespace

Result<std::string> train_api_base() {
  std::string text(kBuiltInBase);
  if (const char* value = std::getenv(kTrainBaseVariable.data()); value && text::is_valid_utf8(value)) {
    text = value;
  }
  // The key goes wherever the base points: the one rule every road that sends a credential
  // applies, read as the URL Standard reads the address, and the address as read is the one used.
  std::string base = TQ_TRY(url::credential_address(text, "the remote training address", kTrainBaseVariable));
  while (base.ends_with('/')) base.pop_back();
  return base + '/';
}

Result<std::string> control_plane_address(std::string_view text) {
  auto parsed = url::parse_standard(text);
  if (!parsed) return fail("The remote training service returned an invalid URL.");
  const std::string base_text = TQ_TRY(train_api_base());
  if (parsed->userinfo || url::has_credentials(text)) {
    return fail("The remote training service returned a credentialed control-plane URL.");
  }
  auto base = url::parse_standard(base_text);
  if (!base || parsed->scheme != base->scheme || parsed->host != base->host ||
      effective_port(*parsed) != effective_port(*base) || !below_base_path(parsed->path, base->path)) {
    return fail("The remote training service returned an unexpected control-plane URL.");
  }
  return url::to_string(*parsed);
}

Status validate_control_plane_url(std::string_view text) {
  if (auto address = control_plane_address(text); !address) return fail(std::move(address).error());
  return {};
}

http_client::Client client() {
  http_client::Settings settings;
  settings.connect_timeout = kConnectLimit;
  settings.total_timeout = kRequestLimit;
  settings.user_agent = std::string(kTrainUserAgent);
  settings.follow_redirects = false;
  settings.max_body_bytes = kMaxReplyBytes;
  return http_client::Client(std::move(settings));
}

Result<std::string> api_url(std::string_view relative) {
  std::string base = TQ_TRY(train_api_base());
  while (relative.starts_with('/')) relative.remove_prefix(1);
  // Only plain relative names are resolved: anything that could climb out of the base path
  // or replace its authority is refused.
  if (relative.find("..") != std::string_view::npos || relative.find(':') != std::string_view::npos ||
      relative.find_first_of("?#\\") != std::string_view::npos) {
    return fail("The remote training API path is invalid.");
  }
  std::string joined = base + std::string(relative);
  if (!url::parse(joined)) return fail("The remote training API path is invalid.");
  return joined;
}

Result<json::Value> api_json(std::string_view method, const std::string& url, const std::optional<json::Value>& body,
                             CallOutcome* outcome) {
  if (outcome) *outcome = CallOutcome{};
  auto credentials = creds::resolve();
  if (!credentials) return fail(std::string(kSignIn));
  return call(method, url, credentials->api_key, std::nullopt, body, true, outcome);
}

Result<json::Value> run_api_json(std::string_view method, std::string_view url, const std::string& run_token,
                                 const std::optional<json::Value>& body, CallOutcome* outcome) {
  if (outcome) *outcome = CallOutcome{};
  // Sent to the address as the check read it, so the check and the connection read one address.
  const std::string address = TQ_TRY(control_plane_address(url));
  auto credentials = creds::resolve();
  if (!credentials) return fail(std::string(kSignIn));
  return call(method, address, credentials->api_key, run_token, body, false, outcome);
}

Result<json::Value> read_bounded_json(http_client::Stream& reply) {
  if (auto declared = reply.headers().get("content-length")) {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    if (ec == std::errc() && end == declared->data() + declared->size() && length > kMaxReplyBytes) {
      return fail(std::string(kOversized));
    }
  }
  std::string buffer;
  for (;;) {
    auto chunk = reply.next_chunk();
    if (!chunk) return fail("The remote training service returned an unreadable response.");
    if (!*chunk) break;
    if (buffer.size() + (*chunk)->size() > kMaxReplyBytes) return fail(std::string(kOversized));
    buffer += **chunk;
  }
  auto value = json::parse(buffer);
  if (!value) return fail("The remote training service returned malformed JSON.");
  return std::move(*value);
}

Result<std::string> required_string(const json::Value& reply, std::string_view member) {
  if (reply.is_object()) {
    auto it = reply.find(member);
    if (it != reply.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (!text.empty() && text::truncate_chars(text, 2048).size() == text.size()) return text;
    }
  }
  return fail(fmt::format("The training service omitted {}.", member));
}

}  // namespace tq::remote_training
