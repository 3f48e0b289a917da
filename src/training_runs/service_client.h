#pragma once

// The client of the managed training service: its base address, the checks on addresses the
// service hands back, and the two JSON calls (account-level and per-run). Calls block the
// calling thread; commands run them on the blocking pool. Nothing is kept between calls.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http_client.h"
#include "core/json/json.h"
#include "core/result.h"

namespace tq::remote_training {

inline constexpr std::string_view kTrainBaseVariable = "TARNQUIVER_TRAIN_API_BASE";
inline constexpr std::string_view kTrainProtocol = "tarnquiver-train-v1";
inline constexpr std::string_view kTrainUserAgent = "Tarnquiver-Desktop/0.3.44";
inline constexpr std::string_view kRunTokenHeader = "x-tarnquiver-train-run-token";
inline constexpr std::size_t kMaxReplyBytes = 8'388'608;
inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kRequestLimit{60};

// The base URL, always ending with exactly one "/": the configured address as the credential
// address rule reads it (https, or plain http to a loopback host), or that rule's refusal.
Result<std::string> train_api_base();
Status validate_control_plane_url(std::string_view text);
// A URL the service handed back, once checked, written as the check read it: the address a
// per-run call goes to.
Result<std::string> control_plane_address(std::string_view text);
// A client with the user agent, the connect and whole-request limits, and no redirects (a
// redirect would carry the bearer key to wherever the service points).
http_client::Client client();
Result<std::string> api_url(std::string_view relative);

// What a call's caller may need beyond its value or message.
struct CallOutcome {
  // Set on a failure after which the service may still have carried out the call: no reply
  // arrived, the reply could not be read, or the service failed (5xx).
  bool maybe_done = false;
  // The reply's status (0 when none arrived) and its JSON body when it could be read, refusals
  // included.
  int status = 0;
  json::Value reply;
};

Result<json::Value> api_json(std::string_view method, const std::string& url,
                             const std::optional<json::Value>& body = std::nullopt, CallOutcome* outcome = nullptr);
Result<json::Value> run_api_json(std::string_view method, std::string_view url, const std::string& run_token,
                                 const std::optional<json::Value>& body = std::nullopt, CallOutcome* outcome = nullptr);
Result<json::Value> read_bounded_json(http_client::Stream& reply);
Result<std::string> required_string(const json::Value& reply, std::string_view member);

}  // namespace tq::remote_training
