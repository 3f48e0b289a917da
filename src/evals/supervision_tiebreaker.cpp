/*
 * Gets a remote model's opinion on queued interventions by running the `tarnquiver` command-line
 * tool as a child process. The route and the consent live in the settings store: a route is saved
 * first, which turns consent off, then review is enabled, and only then does an analysis run. An
 * analysis finds its item in a freshly built queue, sends the evidence packet through the tool's
 * standard input and parses the JSON it prints; feedback travels in the arguments alone. The
 * awaitable commands at the end run these blocking functions elsewhere, under a deadline longer
 * than the tool's own.
 */
#include "evals/supervision_tiebreaker.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/process/process.h"
#include "core/redact.h"
#include "core/text.h"
#include "models/creds.h"
#include "platform/shell.h"
#include "shell/bin.h"
#include "shell/dispatcher.h"
#include "shell/tool_calls.h"
#include "store/db.h"

namespace tq::supervision_tiebreaker {

// Describes what evidence_packet puts together, and nothing in the code ties the two. A change to
// the packet's fields needs a matching change here, since people give their consent on the
// strength of this text.
const std::string_view kDisclosure =
    "When enabled, each unique case may send one bounded remote advisory request through the named Tarnquiver "
    "project/workload route. It contains the user request, small-model partial, whether the decision occurred "
    "during streaming or after generation ended, bounded tool results, tool-round count and limit, and supervisor "
    "action/reason/source. Teacher continuations and system prompts are never sent. Exact evidence, route "
    "identity, served model, token usage, result, and your judgment of GLM are cached privately on this Mac. "
    "Human labels remain final. If the route is offline, local review continues without GLM.";

namespace {

// Counted in characters, not bytes, and applied after the key has been masked.
constexpr std::size_t kStderrChars = 2000;
// A review is a few kilobytes; an answer past this is refused whole rather than parsed cut.
constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;
// Sent in the packet so that the reader can weigh the tool-round count against it; nothing in this
// code stops at it.
constexpr std::uint64_t kMaxToolRounds = 4;

// The test hook's deadline, or one no deadline here passes.
std::chrono::milliseconds test_deadline() {
  const char* text = std::getenv("TARNQUIVER_TEST_TIEBREAKER_DEADLINE_MS");
  if (!text || !*text) return std::chrono::milliseconds::max();
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(text, &end, 10);
  // Anything but a whole positive number counts as unset: "250" gives 250 ms, while "250ms" and
  // "0" are ignored. The cap of one day below keeps a huge number within the range of the signed
  // milliseconds type.
  if (*end != '\0' || ms == 0) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(std::min<unsigned long long>(ms, 24ULL * 3600 * 1000));
}

// A slug that opens with "-" is taken too: it goes to the tool as the value after its option's
// name, which the tool reads as that value whatever it holds.
bool valid_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 63) return false;
  for (char c : slug) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// Null when the app has no store; callers check before use.
std::shared_ptr<Db> store_of(const shell::App& app) { return app.try_state<Db>(); }

// A peer's text never carries the signed-in key onward; `cut` says the text is the start of
// something longer.
std::string redact_key(std::string text, bool cut = false) {
  auto creds = creds::resolve();
  // Without credentials there is no key to look for, so the text goes back unchanged.
  if (!creds) return text;
  const redact::Masker masker(creds->api_key, "[redacted]");
  // A cut text may end partway through the key, where a search for the whole key would find
  // nothing.
  return cut ? masker.mask_prefix(std::move(text)) : masker.mask(std::move(text));
}

}  // namespace

// Surrounding blanks are trimmed before the checks, and the returned route holds the trimmed
// values, so callers should store that rather than their input. The provider must match exactly,
// including its case.
Result<RouteConfig> validate_route(std::string_view provider, std::string_view project, std::string_view workload) {
  RouteConfig route{std::string(text::trim(provider)), std::string(text::trim(project)),
                    std::string(text::trim(workload))};
  if (route.provider != "tovrel" && route.provider != "fireworks") return fail("provider must be tovrel or fireworks");
  // The project is checked first, so when both are bad the message names the project.
  for (auto [label, value] : {std::pair{"project", &route.project}, std::pair{"workload", &route.workload}}) {
    if (!valid_slug(*value)) {
      return fail(fmt::format("{} must be 1-63 lowercase alphanumeric, underscore, or hyphen characters", label));
    }
  }
  return route;
}

// Stored values pass the same checks as new ones. A missing, partial or no longer valid route
// therefore looks the same to callers: none.
std::optional<RouteConfig> configured_route(Db& db) {
  auto provider = db.setting_get(kProviderKey);
  auto project = db.setting_get(kProjectKey);
  auto workload = db.setting_get(kWorkloadKey);
  if (!provider || !project || !workload) return std::nullopt;
  auto route = validate_route(*provider, *project, *workload);
  if (!route) return std::nullopt;
  return std::move(*route);
}

// Reads the current state on each call. Without a store the route and consent keep their defaults,
// but gateway readiness is still reported.
TiebreakerStatus status_for(const shell::App& app) {
  TiebreakerStatus status;
  std::optional<RouteConfig> route;
  if (auto db = store_of(app)) {
    route = configured_route(*db);
    // Consent counts only beside a valid route and only when the stored text equals kConsentValue
    // exactly; any other value reads as off.
    if (route) status.enabled = db->setting_get(kConsentKey) == kConsentValue;
  }
  status.gateway_ready = creds::resolve().has_value();
  status.route_configured = route.has_value();
  if (route) {
    status.provider = route->provider;
    status.project = route->project;
    status.workload = route->workload;
  }
  return status;
}

TiebreakerStatus supervision_tiebreaker_status(const shell::App& app) { return status_for(app); }

Result<TiebreakerStatus> supervision_tiebreaker_set_route(const shell::App& app, std::string_view provider,
                                                          std::string_view project, std::string_view workload) {
  // Checked before the store is touched, so a rejected route leaves the old one and its consent as
  // they were.
  auto route = TQ_TRY(validate_route(provider, project, workload));
  auto db = store_of(app);
  if (!db) return fail("cannot save GLM route: database unavailable");
  // Every route change withdraws consent, also when the same route is written again.
  for (auto [key, value] : {std::pair{kProviderKey, std::string_view(route.provider)},
                            std::pair{kProjectKey, std::string_view(route.project)},
                            std::pair{kWorkloadKey, std::string_view(route.workload)},
                            std::pair{kConsentKey, std::string_view("off")}}) {
    if (auto written = db->setting_set(key, value); !written) {
      return fail(fmt::format("cannot save GLM route: {}", written.error()));
    }
  }
  // Read back from the store, so the caller sees the new route together with the withdrawn
  // consent.
  return status_for(app);
}

Result<TiebreakerStatus> supervision_tiebreaker_set_enabled(const shell::App& app, bool enabled) {
  auto db = store_of(app);
  // Only enabling needs a route. Turning review off works even when the stored route is missing or
  // invalid, so consent can be withdrawn at any time the store is available.
  if (enabled && (!db || !configured_route(*db))) {
    return fail("configure a provider, project, and workload before enabling GLM");
  }
  if (!db) return fail("cannot save GLM review consent: database unavailable");
  if (auto written = db->setting_set(kConsentKey, enabled ? kConsentValue : "off"); !written) {
    return fail(fmt::format("cannot save GLM review consent: {}", written.error()));
  }
  return status_for(app);
}

// Fields are picked one by one instead of converting the whole item. This keeps out what followed
// the intervention (after_output and its model), the session and run ids and the person's
// judgment, and a field added to the item later does not reach the remote side by itself.
json::Value evidence_packet(const supervision_review::SupervisionReviewItem& item) {
  json::Value tools = json::Value::array();
  for (const auto& r : item.tool_results) tools.push_back(supervision_review::to_generic(r));
  json::Value packet = json::Value::object();
  packet["marker_id"] = item.marker_id;
  packet["stage"] = item.stage;
  packet["user_request"] = item.user_request;
  packet["small_model"] = item.small_model;
  packet["small_output"] = item.small_output;
  // The phase is optional in the item; the packet always has the key and uses "unknown" in its
  // place.
  packet["decision_phase"] = item.decision_phase ? std::string(json::name_of(*item.decision_phase)) : "unknown";
  packet["reason"] = item.reason;
  packet["reason_source"] = item.reason_source;
  packet["tool_rounds_before_decision"] = item.tool_rounds_before_decision;
  packet["max_tool_rounds"] = kMaxToolRounds;
  packet["tool_results"] = std::move(tools);
  return packet;
}

// The "-" after --input goes with the packet that run_cli_json writes to the tool's standard
// input.
std::vector<std::string> analysis_args(const RouteConfig& route, bool force) {
  std::vector<std::string> args = {"desktop",   "supervision",    "tiebreaker", "analyze",   "--input",
                                   "-",         "--provider",     route.provider, "--project", route.project,
                                   "--workload", route.workload,  "--confirm-remote", "--json"};
  if (force) args.emplace_back("--force");
  return args;
}

std::vector<std::string> feedback_args(const TiebreakerFeedbackRequest& request) {
  // Each text follows its option name, which the tool reads as that option's value whatever it
  // holds; the tool decides what it accepts.
  return {"desktop",  "supervision",   "tiebreaker", "feedback", "--evidence-sha256", request.evidence_sha256,
          "--model",  request.model,   "--helpful",  request.helpful ? "yes" : "no", "--json"};
}

// Runs the tool to its end and blocks the calling thread meanwhile. Failures are reported in a
// fixed order: a missed deadline, a failing exit, evidence that could not be sent, an answer over
// the size limit, and last an answer that is not JSON.
Result<json::Value> run_cli_json(const std::vector<std::string>& args, const std::optional<json::Value>& input,
                                 std::chrono::milliseconds deadline) {
  process::Command cmd = bin::command("tarnquiver");
  for (const auto& a : args) cmd.arg(a);
  // With no input the tool gets the null device and reads an immediate end of input instead of
  // waiting on a stream inherited from us.
  cmd.stdin_mode = input ? process::Stdio::pipe() : process::Stdio::null();
  cmd.stdout_mode = process::Stdio::pipe();
  cmd.stderr_mode = process::Stdio::pipe();

  std::string document;
  if (input) {
    try {
      // Done before the spawn, so evidence that cannot be written as JSON starts no process.
      document = json::write(*input);
    } catch (const std::exception& e) {
      return fail(fmt::format("cannot serialize remote review evidence: {}", e.what()));
    }
  }
  auto child = process::Child::spawn(cmd);
  if (!child) return fail(fmt::format("tarnquiver remote review failed to start: {}", child.error()));

  // The evidence goes in from a thread of its own while both outputs drain, so a packet larger
  // than a pipe's buffer cannot leave the tool and us waiting on each other.
  std::optional<process::StdinWriter> writer;
  if (input) {
    process::Fd in = child->take_stdin();
    if (!in) return fail("tarnquiver remote review stdin was unavailable");
    writer.emplace(std::move(in), std::move(document));
  }
  // Both readers must be running before the wait below: a tool that fills an output pipe nobody
  // drains would never exit.
  process::Capture out(child->take_stdout(), kMaxAnswerBytes);
  process::Capture err(child->take_stderr());

  auto status = child->wait_for(deadline);
  const bool timed_out = !status;
  // An empty status means the deadline passed with the tool still running.
  if (timed_out) status = child->terminate();
  // Joined only after the child has ended; before that, a tool that never reads its input could
  // hold the writer, and us, beyond the deadline.
  Status sent = writer ? writer->join() : Status{};
  const auto linger = std::chrono::milliseconds(500);
  auto stdout_text = out.finish(linger);
  auto stderr_text = err.finish(linger);
  // Reported ahead of the exit status, which after a forced end would only reflect our own
  // termination of the tool.
  if (timed_out) {
    return fail(fmt::format("tarnquiver remote review did not finish: {}", process::timed_out_message(deadline)));
  }
  // A tool that failed says why on its standard error, which explains more than the broken
  // pipe its early exit left our writer with.
  if (!status->success()) {
    // Masking comes before the cut to kStderrChars. In the other order the cut could leave part of
    // the key at the end, which no longer matches the whole.
    const std::string masked = redact_key(text::from_utf8_lossy(stderr_text.data), stderr_text.truncated);
    std::string message(text::trim(text::truncate_chars(masked, kStderrChars)));
    if (message.empty()) return fail(fmt::format("tarnquiver remote review exited with {}", status->describe()));
    return fail(std::move(message));
  }
  // The tool reported success without having received all the evidence, so its answer is refused.
  if (!sent) return fail(fmt::format("cannot send remote review evidence to the CLI: {}", sent.error()));
  if (stdout_text.truncated) {
    // Shifting back by 20 bits turns the byte limit into MiB for the message: 16777216 becomes 16.
    return fail(fmt::format("tarnquiver remote review answer is larger than the {} MiB limit", kMaxAnswerBytes >> 20));
  }
  // Bytes that are not valid UTF-8 are replaced rather than refused, so the JSON parser decides
  // whether the answer is usable.
  auto parsed = json::parse(text::from_utf8_lossy(stdout_text.data));
  if (!parsed) return fail(fmt::format("tarnquiver remote review returned invalid JSON: {}", parsed.error()));
  return std::move(*parsed);
}

// Blocking; analyze_command is the form that does not hold the caller's thread. Consent is checked
// before any evidence is loaded.
Result<json::Value> supervision_tiebreaker_analyze(const shell::App& app, const std::string& marker_id, bool force) {
  try {
    if (!status_for(app).enabled) return fail("GLM review is off; enable it after reviewing the disclosure");
    auto db = store_of(app);
    auto route = db ? configured_route(*db) : std::nullopt;
    if (!route) return fail("GLM route is missing or invalid");
    // The queue is rebuilt from the journals on every call. A marker whose item has since dropped
    // out, for instance past the item cap, ends in the unknown-marker failure below.
    auto queue = TQ_TRY(supervision_review::supervision_review_queue(app));
    for (const auto& item : queue.items) {
      // The first match is used, which is the newest item with that marker.
      if (item.marker_id == marker_id) {
        return run_cli_json(analysis_args(*route, force), evidence_packet(item), analysis_deadline());
      }
    }
    return fail(fmt::format("unknown supervision marker: {}", marker_id));
  } catch (const std::exception& e) {
    // Exceptions become an ordinary failure, so the caller has one way to handle errors.
    return fail(fmt::format("remote review task failed: {}", e.what()));
  }
}

// Taking the smaller value means the test hook can shorten a deadline but not extend it; without
// the hook the constant stands.
std::chrono::milliseconds analysis_deadline() { return std::min(kAnalysisDeadline, test_deadline()); }
std::chrono::milliseconds feedback_deadline() { return std::min(kFeedbackDeadline, test_deadline()); }

// An analysis may take minutes: each call waits for a place among tiebreakers without holding a
// thread, and runs in the lane of its kind, whose deadline (the tool's, and a margin for the
// answer) starts with its work. A judgment takes seconds and has places of its own, which no
// number of analyses can take.
boost::asio::awaitable<Result<json::Value>> analyze_command(shell::AppHandle app, std::string marker_id, bool force) {
  // The job runs later in its lane, so it owns its app handle and marker rather than referring to
  // the caller's.
  auto job = [app, marker_id = std::move(marker_id), force] {
    return supervision_tiebreaker_analyze(*app, marker_id, force);
  };
  const auto deadline = analysis_deadline();
  // A tenth of the deadline, at most 30 seconds: 100 s gets 10 s more, 600 s gets 30 s. The tool's
  // own deadline thus passes first and its specific timeout message can still be returned.
  const auto margin = std::min<std::chrono::milliseconds>(std::chrono::seconds(30), deadline / 10);
  co_return co_await bin::tool_command(bin::ToolKind::tiebreaker, deadline + margin, std::move(job));
}

boost::asio::awaitable<Result<json::Value>> feedback_command(TiebreakerFeedbackRequest feedback) {
  auto job = [feedback = std::move(feedback)] { return record_tiebreaker_feedback(feedback); };
  const auto deadline = feedback_deadline();
  // Half the deadline here, at most 15 seconds, because a tenth of a short deadline would leave
  // little time for the answer: 20 s gets 10 s more.
  const auto margin = std::min<std::chrono::milliseconds>(std::chrono::seconds(15), deadline / 2);
  co_return co_await bin::tool_command(bin::ToolKind::judgment, deadline + margin, std::move(job));
}

// Needs neither the app nor the queue: the evidence hash and model in the request say what is
// being judged. Blocking, like the analysis.
Result<json::Value> record_tiebreaker_feedback(const TiebreakerFeedbackRequest& feedback) {
  try {
    return run_cli_json(feedback_args(feedback), std::nullopt, feedback_deadline());
  } catch (const std::exception& e) {
    return fail(fmt::format("remote review feedback task failed: {}", e.what()));
  }
}

// Binds command names to the functions above. The status and settings commands run directly and
// return their result, while analysis and feedback return awaitables because they wait on the
// tool.
TQ_COMMANDS(supervision) {
  registry.command("supervision_review_queue",
                   [](shell::AppHandle app) { return supervision_review::supervision_review_queue(*app); });
  registry.command("supervision_tiebreaker_status",
                   [](shell::AppHandle app) { return supervision_tiebreaker_status(*app); });
  registry.command("supervision_tiebreaker_set_route",
                   [](shell::AppHandle app, std::string provider, std::string project, std::string workload) {
                     return supervision_tiebreaker_set_route(*app, provider, project, workload);
                   });
  registry.command("supervision_tiebreaker_set_enabled", [](shell::AppHandle app, bool enabled) {
    return supervision_tiebreaker_set_enabled(*app, enabled);
  });
  registry.command("supervision_tiebreaker_analyze",
                   [](shell::AppHandle app, std::string marker_id, std::optional<bool> force) {
                     // `force` may be left out, which means false.
                     return analyze_command(std::move(app), std::move(marker_id), force.value_or(false));
                   });
  registry.command("record_tiebreaker_feedback",
                   [](TiebreakerFeedbackRequest feedback) { return feedback_command(std::move(feedback)); });
}

}  // namespace tq::supervision_tiebreaker
