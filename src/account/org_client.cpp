/*
 * Gives the management modules their HTTP clients, address rules, masking and ways of running
 * requests side by side. A module checks its gateway address, builds URLs on gateway_base, makes a
 * client from its ClientSpec and passes requests to send, which checks the finished URL again
 * before attaching the key. An answer with any status counts as an Answer, so callers test ok()
 * themselves. The one piece of changeable shared state is the deadline override, read when a
 * client is made.
 */
#include "account/org_client.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/redact.h"
#include "core/text.h"
#include "core/http/url.h"
#include "core/http/url_credentials.h"
#include "models/creds.h"

namespace tq::org_client {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kRequestIdHeader = "x-tarnquiver-request-id";

// In milliseconds. A negative value means no override, so 0 counts as a real limit. Atomic because
// clients may be made on one thread while another sets it.
std::atomic<long long> g_deadline_override{-1};

}  // namespace

// The values are connect limit, overall limit, user agent and whether to send `accept`; nullopt
// leaves that client setting untouched. The references stay valid because the specs are static.
const ClientSpec& spec(Module module) {
  static const ClientSpec admin_read{seconds(10), seconds(30), kUserAgent, true};
  static const ClientSpec admin_models{std::nullopt, seconds(20), std::nullopt, false};
  static const ClientSpec thirty{std::nullopt, seconds(30), std::nullopt, false};
  static const ClientSpec mgmt{std::nullopt, seconds(20), std::nullopt, true};
  // The scope requests carry no limit of their own; 30 s keeps a silent gateway from holding
  // a command for ever.
  static const ClientSpec scope{std::nullopt, seconds(30), std::nullopt, true};
  static const ClientSpec settings{seconds(10), seconds(30), kUserAgent, true};
  static const ClientSpec setup{std::nullopt, seconds(20), std::nullopt, false};
  switch (module) {
    case Module::admin_read: return admin_read;
    case Module::admin_models: return admin_models;
    case Module::admin_reporting:
    case Module::admin_api:
    case Module::billing:
    case Module::captures:
    case Module::reporting: return thirty;
    case Module::mgmt: return mgmt;
    case Module::scope: return scope;
    case Module::settings: return settings;
    case Module::setup: return setup;
  }
  return thirty;
}

// Applies to clients made afterwards; one already made keeps the limits it was built with.
void set_deadline_override(std::optional<milliseconds> limit) {
  g_deadline_override = limit ? limit->count() : -1;
}

http_client::Client make_client(Module module) {
  const ClientSpec& s = spec(module);
  http_client::Settings settings;
  settings.connect_timeout = s.connect_timeout;
  settings.total_timeout = s.total_timeout;
  if (long long o = g_deadline_override.load(); o >= 0) {
    settings.total_timeout = milliseconds(o);
    // Replaced only where the module has a connect limit. With an override of 50 ms, admin_read
    // gets 50 ms for both, while mgmt gets 50 ms overall and still no connect limit.
    if (settings.connect_timeout) settings.connect_timeout = milliseconds(o);
  }
  if (s.user_agent) settings.user_agent = std::string(*s.user_agent);
  // A redirect would carry the bearer token to an address nobody chose.
  settings.follow_redirects = false;
  return http_client::Client(std::move(settings));
}

std::string gateway_base(std::string_view gateway_url) {
  // Read as the URL Standard reads it, in every module alike, so an address one module serves is
  // one every module serves; one the rule refuses is refused before anything is sent.
  if (auto admitted = creds::gateway_address(gateway_url)) return std::move(*admitted);
  // Reached only for an address the rule refuses. It still yields a string, because this function
  // has no way to report an error; check_gateway_address and send do the refusing.
  std::string base = url::special_reading(gateway_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Status check_gateway_address(std::string_view gateway_url) {
  // Tested first so that an address with a user name or password gets this fixed text, whatever
  // the second rule would say about it.
  if (url::has_credentials(gateway_url)) return fail(std::string(kCredentialsInAddress));
  TQ_TRY(creds::gateway_address(gateway_url));
  return {};
}

std::string status_text(int status) { return http_client::status_text(status); }

std::string enc(std::string_view id) { return url::encode_segment(id); }

std::string redact(std::string_view text, std::span<const std::string> secrets, std::size_t max_chars) {
  std::string out = ::tq::redact::mask(text, secrets, "[redacted]");
  if (max_chars != kWholeText) out = std::string(text::truncate_chars(out, max_chars));
  return out;
}

std::string redact(std::string_view text, std::string_view secret, std::size_t max_chars) {
  const std::string one[] = {std::string(secret)};
  return redact(text, one, max_chars);
}

http_client::Request new_request(Module module, std::string method, std::string url) {
  http_client::Request request = http_client::Request::get(std::move(url)).with_method(std::move(method));
  if (spec(module).accept_json) request.header("accept", "application/json");
  return request;
}

std::optional<std::string> Answer::request_id() const { return headers.get_text(kRequestIdHeader); }

// Fails only when the URL is refused or no response head arrives. Once there is a status, a body
// that cannot be read leaves `body` empty and its reason in `body_error`, so the caller can still
// report the status.
Result<Answer> send(const http_client::Client& client, http_client::Request request, const std::string& api_key) {
  if (url::has_credentials(request.url)) return fail(std::string(kCredentialsInAddress));
  // The base was written as the rule read it (gateway_base); the path stays as the module encoded
  // it, so an id ".." sent as "%2E%2E" is never resolved into another resource.
  TQ_TRY(url::credential_address(request.url, "the gateway address", creds::kGatewaySetting));
  // Attached only after both checks have passed, so a refused request never holds the key.
  request.bearer(api_key);
  auto stream = client.open(request);
  if (!stream) return fail(redact(stream.error(), api_key));
  Answer answer;
  answer.status = stream->status();
  answer.headers = stream->headers();
  // The request id is shown beside every failure, so a peer that echoes the key there is masked
  // like one that echoes it in the body.
  if (auto id = answer.headers.get(kRequestIdHeader)) {
    answer.headers.set(std::string(kRequestIdHeader), redact(*id, api_key));
  }
  auto body = stream->read_all();
  if (body) answer.body = std::move(*body);
  else answer.body_error = redact(body.error(), api_key);
  return answer;
}

// A missing body, an unparsable one and a literal JSON null all give null, so callers that must
// tell them apart parse the body themselves.
json::Value parse_or_null(const std::optional<std::string>& body) {
  if (!body) return nullptr;
  auto value = json::parse(*body);
  return value ? std::move(*value) : json::Value(nullptr);
}

// Walks by pointer and copies only the final string. For the path "error", "message", {"error":
// {"message": "x"}} gives "x", while {"error": "x"} gives none because the second step is not
// inside an object.
std::optional<std::string> string_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* at = &value;
  for (std::string_view key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// The fallback also serves when `value` is not an object. A member that exists but holds null is
// returned as null, not replaced.
json::Value member_or(const json::Value& value, std::string_view key, json::Value fallback) {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  return it == value.end() ? fallback : *it;
}

// Answers are taken in the order they finish but stored in the order of `jobs`. After a failure
// the function returns without collecting the rest, so a job should watch its token and not count
// on the caller still waiting. No jobs give an empty vector.
Result<std::vector<json::Value>> run_until_failure(
    std::vector<std::function<Result<json::Value>(const tasks::CancelToken&)>> jobs) {
  struct Done {
    std::size_t index;
    Result<json::Value> value;
  };
  tasks::CancelToken cancel;
  // Each task holds its own copy of the sender, and this function gives up its own after the loop.
  // A task that ends without sending thus lets the channel close, and recv reports the loss
  // instead of waiting for ever.
  auto channel = tasks::unbounded_channel<Done>();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    tasks::spawn_blocking([i, job = std::move(jobs[i]), cancel, tx = channel.sender]() mutable {
      // Holds a failure until the job has run, as the Result needs some content; a returned value
      // or a caught exception replaces it.
      Done done{i, fail("internal error: request task failed")};
      try {
        done.value = job(cancel);
      } catch (const std::exception& e) {
        done.value = fail(fmt::format("internal error: {}", e.what()));
      }
      tx.send(std::move(done));
    });
  }
  { auto drop = std::move(channel.sender); }
  std::vector<json::Value> out(jobs.size());
  for (std::size_t left = jobs.size(); left > 0; --left) {
    auto done = channel.receiver.recv();
    if (!done) return fail("internal error: request task lost");
    if (!done->value) {
      cancel.cancel();
      return fail(std::move(done->value.error()));
    }
    // The index travels with the answer because arrival order says nothing about which job it
    // belongs to.
    out[done->index] = std::move(*done->value);
  }
  return out;
}

}  // namespace tq::org_client
