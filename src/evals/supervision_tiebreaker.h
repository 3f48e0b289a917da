#pragma once

// The opt-in remote tiebreaker: a route and a consent kept in four settings, the status the
// window shows before opting in, and the command-line tool runs that send one case's evidence
// for a second opinion and record the user's judgment of it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.h"
#include "core/result.h"
#include "evals/supervision_review.h"

namespace tq {
class Db;
}
namespace tq::shell {
class App;
using AppHandle = std::shared_ptr<App>;
}

namespace tq::supervision_tiebreaker {

inline constexpr std::string_view kProviderKey = "supervision.remote_tiebreaker.provider";
inline constexpr std::string_view kProjectKey = "supervision.remote_tiebreaker.project";
inline constexpr std::string_view kWorkloadKey = "supervision.remote_tiebreaker.workload";
inline constexpr std::string_view kConsentKey = "supervision.remote_tiebreaker.consent";
inline constexpr std::string_view kConsentValue = "pre-intervention-v2";
inline constexpr std::string_view kModel = "glm-5.2";
extern const std::string_view kDisclosure;

inline constexpr std::chrono::milliseconds kAnalysisDeadline = std::chrono::minutes(5);
inline constexpr std::chrono::milliseconds kFeedbackDeadline = std::chrono::seconds(30);
// Those deadlines in force: shorter where TARNQUIVER_TEST_TIEBREAKER_DEADLINE_MS names fewer
// milliseconds (a test hook that can only shorten them), never longer.
std::chrono::milliseconds analysis_deadline();
std::chrono::milliseconds feedback_deadline();

struct RouteConfig {
  std::string provider;
  std::string project;
  std::string workload;
};

struct TiebreakerStatus {
  bool enabled = false;
  bool gateway_ready = false;
  bool route_configured = false;
  std::optional<std::string> provider;
  std::optional<std::string> project;
  std::optional<std::string> workload;
  std::string model = std::string(kModel);
  std::string disclosure = std::string(kDisclosure);
};
TQ_JSON_RECORD(TiebreakerStatus,
               TQ_JSON_FIELD(enabled),
               TQ_JSON_FIELD(gateway_ready),
               TQ_JSON_FIELD(route_configured),
               TQ_JSON_FIELD(provider),
               TQ_JSON_FIELD(project),
               TQ_JSON_FIELD(workload),
               TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(disclosure))

struct TiebreakerFeedbackRequest {
  std::string evidence_sha256;
  std::string model;
  bool helpful = false;
};
TQ_JSON_RECORD(TiebreakerFeedbackRequest,
               TQ_JSON_KEY(evidence_sha256, "evidenceSha256"),
               TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(helpful))

Result<RouteConfig> validate_route(std::string_view provider, std::string_view project, std::string_view workload);
std::optional<RouteConfig> configured_route(Db& db);

// Never fails; without a store nothing is configured.
TiebreakerStatus status_for(const shell::App& app);
TiebreakerStatus supervision_tiebreaker_status(const shell::App& app);
Result<TiebreakerStatus> supervision_tiebreaker_set_route(const shell::App& app, std::string_view provider,
                                                          std::string_view project, std::string_view workload);
Result<TiebreakerStatus> supervision_tiebreaker_set_enabled(const shell::App& app, bool enabled);

// What the analysis sends about one case: a generic value, so its keys are written sorted.
json::Value evidence_packet(const supervision_review::SupervisionReviewItem& item);
std::vector<std::string> analysis_args(const RouteConfig& route, bool force);
// The texts are passed as given, each as the value of its option.
std::vector<std::string> feedback_args(const TiebreakerFeedbackRequest& request);

// Runs the command-line tool with `args`, `input` (if any) written compactly to its standard
// input while both outputs drain, and answers its standard output read as one JSON value.
Result<json::Value> run_cli_json(const std::vector<std::string>& args, const std::optional<json::Value>& input,
                                 std::chrono::milliseconds deadline);

// The two asynchronous commands' work; both block until the tool has ended.
Result<json::Value> supervision_tiebreaker_analyze(const shell::App& app, const std::string& marker_id, bool force);
Result<json::Value> record_tiebreaker_feedback(const TiebreakerFeedbackRequest& feedback);

// The commands themselves: each waits for a place of its kind, holding no thread, and its
// deadline starts when its work does.
boost::asio::awaitable<Result<json::Value>> analyze_command(shell::AppHandle app, std::string marker_id, bool force);
boost::asio::awaitable<Result<json::Value>> feedback_command(TiebreakerFeedbackRequest feedback);

}  // namespace tq::supervision_tiebreaker
