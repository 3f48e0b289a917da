#pragma once

// What the organisation management clients share: each module's client settings as data, the
// gateway base, status text, the request-id rule, small readers of answer bodies, the one place a
// request goes out, and running a command's requests side by side on the blocking pool.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http_client.h"
#include "core/json/json.h"
#include "core/result.h"
#include "core/tasks.h"

namespace tq::org_client {

enum class Module {
  admin_read,
  admin_models,
  admin_reporting,
  admin_api,
  billing,
  captures,
  mgmt,
  reporting,
  scope,
  settings,
  setup,
};

struct ClientSpec {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::string_view> user_agent;
  bool accept_json = false;
};

inline constexpr std::string_view kUserAgent = "Tarnquiver-Desktop/0.3.44";

const ClientSpec& spec(Module module);
// The module's client: its settings, redirects off.
http_client::Client make_client(Module module);
// Tests shorten every limit to this (connect and overall); none restores the modules' own.
void set_deadline_override(std::optional<std::chrono::milliseconds> limit);

// The gateway URL read as the URL Standard reads it, with every trailing "/" removed.
std::string gateway_base(std::string_view gateway_url);
// A gateway address with a user name or password in it is refused by every module with this one
// text, before anything is sent; it names the rule, never the address (which holds the password).
inline constexpr std::string_view kCredentialsInAddress =
    "The gateway address must not include a user name or password (user:password@); remove them from the "
    "gateway URL in ~/.tarnquiver/credentials.json.";
// A plain-http address on a host other than this machine is refused by the credential rule, whose
// words name the settings to change (url::kPlainHttpWords, creds::kGatewaySetting).
// Every module checks its gateway address here, read as `gateway_base` reads it.
Status check_gateway_address(std::string_view gateway_url);

// "404 Not Found"; "599 <unknown status code>".
std::string status_text(int status);
// One path segment: ASCII letters, digits, "-", ".", "_" and "~" stay; "." and ".." are encoded.
std::string enc(std::string_view id);
// A peer's text made fit to show: every occurrence of each secret replaced, also where the peer
// echoed it JSON-escaped or percent-encoded and where echoes overlap (one that holds another is
// masked whole), and only then cut to `max_chars` characters, so a secret that straddles the cut
// cannot show its head. Every gateway client's message goes through here.
inline constexpr std::size_t kWholeText = std::string_view::npos;
std::string redact(std::string_view text, std::span<const std::string> secrets, std::size_t max_chars = kWholeText);
std::string redact(std::string_view text, std::string_view secret, std::size_t max_chars = kWholeText);

// A request of the module's form: the method, the URL and `accept` where the module sends it.
http_client::Request new_request(Module module, std::string method, std::string url);

// An answer whose head arrived; `body` is none when the body could not be read.
struct Answer {
  int status = 0;
  http_client::Headers headers;
  std::optional<std::string> body;
  std::string body_error;

  bool ok() const { return status >= 200 && status <= 299; }
  // The request-id header when it holds only tabs and visible ASCII, masked of the key the
  // request was sent with.
  std::optional<std::string> request_id() const;
};

// Sends one request with the bearer token in a sensitive header. A plain-http gateway that is
// not loopback is refused before anything is sent. The error is the client's description.
Result<Answer> send(const http_client::Client& client, http_client::Request request,
                    const std::string& api_key);

// Readers of answer bodies.
json::Value parse_or_null(const std::optional<std::string>& body);
// The string at a member path ("error", "message"), when every step is an object member and
// the last is a string.
std::optional<std::string> string_at(const json::Value& value, std::initializer_list<std::string_view> path);
// A member of an object, or null.
json::Value member_or(const json::Value& value, std::string_view key, json::Value fallback);

// Runs every job at once on the blocking pool and waits for all of them.
template <class T>
std::vector<T> run_all(std::vector<std::function<T()>> jobs, T on_lost) {
  // Boxed so a job answering a Result keeps its own error apart from a lost task.
  struct Box {
    T value;
  };
  std::vector<tasks::Task<Box>> started;
  started.reserve(jobs.size());
  for (auto& job : jobs) started.push_back(tasks::spawn_blocking([job = std::move(job)] { return Box{job()}; }));
  std::vector<T> out;
  out.reserve(started.size());
  for (auto& task : started) {
    auto r = task.get();
    out.push_back(r ? std::move(r->value) : on_lost);
  }
  return out;
}

// Runs every job at once; the first failure noticed cancels the others and is the result.
Result<std::vector<json::Value>> run_until_failure(
    std::vector<std::function<Result<json::Value>(const tasks::CancelToken&)>> jobs);

}  // namespace tq::org_client
