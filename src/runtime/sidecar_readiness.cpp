// Readiness of the conversation runtime, learnt only from the command-line tool's status record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "core/admission.h"
#include "core/crypto.h"
#include "core/process/process.h"
#include "core/redact.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "models/creds.h"
#include "runtime/conversation_sidecar.h"
#include "server/server.h"
#include "shell/bin.h"
#include "shell/tool_calls.h"

namespace tq::conversation_sidecar {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kTokenFileLimit = 64 * 1024;
// A readiness check may run a status and then a start, each to its deadline.
constexpr std::chrono::milliseconds kReadinessLane = kStatusDeadline + kStartDeadline + std::chrono::seconds(15);

// Start and repair change the runtime; two of them at once would race to start it twice.
std::mutex& start_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// A small text file: only a regular file is opened (a FIFO would block), at most `limit` bytes.
Result<std::string> read_small_text(const std::filesystem::path& path, std::size_t limit) {
  auto out = files::read_regular(path, limit);
  if (!out) return fail(out.error().cause());
  if (!text::is_valid_utf8(*out)) return fail("stream did not contain valid UTF-8");
  return std::move(*out);
}

bool up(const CliRuntimeStatus& s) { return s.installed && s.running && s.healthy; }
bool schema_ok(const CliRuntimeStatus& s) { return s.event_schema == kRuntimeEventSchema; }
bool version_ok(const CliRuntimeStatus& s) { return s.runtime_version == kRuntimeVersion; }

bool is_ready(const CliRuntimeStatus& s, const shell::AppHandle& app) {
  return up(s) && schema_ok(s) && version_ok(s) && tool_token_matches(s, app);
}

std::string first_line(std::string_view text) {
  text = text::trim(text);
  auto nl = text.find('\n');
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return std::string(text);
}

Result<json::Value> command_reply(std::string_view subcommand, const shell::AppHandle& app) {
  try {
    return json::to_value(TQ_TRY(run_cli_status(subcommand, app)));
  } catch (const std::exception& e) {
    return fail(fmt::format("conversation runtime {} task failed: {}", subcommand, e.what()));
  } catch (...) {
    return fail(fmt::format("conversation runtime {} task failed: unknown error", subcommand));
  }
}

}  // namespace

Result<CliRuntimeStatus> run_cli_status(std::string_view subcommand, const shell::AppHandle& app,
                                        std::optional<std::chrono::milliseconds> deadline) {
  process::Command cmd = bin::command("tarnquiver");
  cmd.arg("runtime").arg(std::string(subcommand)).arg("--json");
  cmd.set_env("TARNQUIVER_RUNTIME_ALLOW_REMOTE", "1");
  std::vector<std::string> secrets;
  if (auto info = server::info(app)) {
    cmd.set_env("TARNQUIVER_RUNTIME_TOOL_TOKEN", info->token);
    cmd.set_env("TARNQUIVER_RUNTIME_TOOL_BASE_URL", info->base_url);
    secrets.push_back(info->token);
  }
  if (auto creds = creds::resolve()) {
    cmd.set_env("TARNQUIVER_RUNTIME_API_KEY", creds->api_key);
    secrets.push_back(creds->api_key);
  }

  // Node parses the whole NODE_EXTRA_CA_CERTS file at every start, tens of milliseconds, while
  // these commands need it only for a runtime published behind TLS: the tool reads it then, and
  // hands it to a runtime it launches, which calls providers over TLS. A start runs at every turn
  // once two desktops share a runtime, each adopting it again.
  if (auto extra = cmd.env_value("NODE_EXTRA_CA_CERTS"); extra && !extra->empty()) {
    cmd.remove_env("NODE_EXTRA_CA_CERTS");
    cmd.set_env("TARNQUIVER_EXTRA_CA_CERTS", *extra);
  }

  process::RunOptions opts;
  opts.timeout = deadline.value_or(subcommand == "status" ? kStatusDeadline : kStartDeadline);
  // The tool closes its output once the status is out, while node still tears itself down: a
  // whole status record is all a turn waits for.
  if (subcommand == "status") {
    opts.answered = [](std::string_view out) {
      return json::read<CliRuntimeStatus>(text::from_utf8_lossy(out)).has_value();
    };
  }
  std::unique_lock<std::mutex> serial(start_mutex(), std::defer_lock);
  if (subcommand != "status") serial.lock();
  auto out = process::run(std::move(cmd), opts);
  if (serial.owns_lock()) serial.unlock();
  if (!out) return fail(fmt::format("Tarnquiver CLI runtime {} failed to start: {}", subcommand, out.error()));
  if (out->timed_out) {
    return fail(fmt::format("Tarnquiver CLI runtime {} failed: {}", subcommand,
                            process::timed_out_message(opts.timeout)));
  }
  auto status = json::read<CliRuntimeStatus>(text::from_utf8_lossy(out->out));
  if (status) return std::move(*status);
  // The whole of standard error is masked before its first line is taken.
  const std::string line = first_line(redact::mask(text::from_utf8_lossy(out->err), secrets, "[redacted]"));
  if (!line.empty()) return fail(fmt::format("Tarnquiver CLI runtime {} failed: {}", subcommand, line));
  return fail(fmt::format("installed Tarnquiver CLI does not expose the Vesk runtime: {}", status.error()));
}

Result<CliRuntimeStatus> ensure_ready(const shell::AppHandle& app) {
  auto status = run_cli_status("status", app);
  if (status && is_ready(*status, app)) return status;
  // A status refused for want of a place says nothing of the runtime: a start would only queue
  // behind the same checks, holding the start lock while it waits.
  if (!status && refused_as_busy(status.error())) return status;
  CliRuntimeStatus started = TQ_TRY(run_cli_status("start", app));
  if (!up(started)) return fail(fmt::format("conversation runtime is not ready: {}", started.detail));
  if (!schema_ok(started) || !version_ok(started)) {
    return fail(fmt::format(
        "conversation runtime {} / {} is incompatible with desktop {} / {}; update the Tarnquiver CLI",
        started.runtime_version, started.event_schema, kRuntimeVersion, kRuntimeEventSchema));
  }
  if (!tool_token_matches(started, app)) {
    return fail("conversation runtime did not adopt the desktop tool credential");
  }
  return started;
}

bool tool_token_matches(const CliRuntimeStatus& status, const shell::AppHandle& app) {
  if (!status.tool_token_path) return false;
  auto info = server::info(app);
  if (!info) return false;
  auto content = read_small_text(*status.tool_token_path, kTokenFileLimit);
  if (!content) return false;
  return crypto::constant_time_equal(text::trim(*content), info->token);
}

Result<std::string> read_runtime_token(const std::filesystem::path& path) {
  auto content = read_small_text(path, kTokenFileLimit);
  if (!content) return fail(fmt::format("read conversation runtime token: {}", content.error()));
  std::string_view token = text::trim(*content);
  const bool hex = token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  if (!hex) return fail("conversation runtime token is malformed");
  return std::string(token);
}

bootstrap::VersionHealth health(const shell::AppHandle& app) {
  bootstrap::VersionHealth h;
  h.id = "conversation-runtime";
  h.label = "Conversation runtime";
  h.latest_version = std::string(kRuntimeVersion);
  auto status = run_cli_status("status", app);
  if (!status) {
    // Busy says nothing of the runtime, so it carries no advice to repair it: the health view's
    // check counts as a health check, and may be refused in that share as well as this one.
    h.detail = bin::refused_as_busy(status.error()) ? status.error()
                                               : fmt::format("{}; run Tarnquiver repair before chatting", status.error());
    return h;
  }
  const bool schema = schema_ok(*status);
  const bool version = version_ok(*status);
  const bool token = tool_token_matches(*status, app);
  const bool running = up(*status);
  h.available = running && schema && version && token;
  if (status->installed) h.installed_version = status->runtime_version;
  h.update_available = !(schema && version);
  if (h.available) {
    h.detail = status->detail;
  } else if (!schema) {
    h.detail = fmt::format(
        "runtime schema {} is incompatible with {}; update or repair the CLI before chatting",
        status->event_schema, kRuntimeEventSchema);
  } else if (!version) {
    h.detail = fmt::format("runtime {} does not match required {}; update or repair the CLI before chatting",
                           status->runtime_version, kRuntimeVersion);
  } else if (!running) {
    h.detail = fmt::format("{}; run Tarnquiver repair before chatting", status->detail);
  } else {
    h.detail = "runtime is healthy but is not connected to this Desktop session; reconnecting automatically";
  }
  return h;
}

bool refused_as_busy(std::string_view error) {
  const std::string& name = bin::tool_share(bin::ToolKind::readiness).name();
  return error.find(name + " is busy: ") != std::string_view::npos ||
         error.find(admission::Place::went_away(name)) != std::string_view::npos;
}

namespace {

using Flight = admission::Joiners<CliRuntimeStatus>;
std::mutex flight_mutex;  // guards current_flight
// The check under way, which every caller asking meanwhile joins; none between checks.
std::shared_ptr<Flight>& current_flight = *new std::shared_ptr<Flight>();

void land(const std::shared_ptr<Flight>& flight, Result<CliRuntimeStatus> answer) {
  {
    std::lock_guard lock(flight_mutex);
    if (current_flight == flight) current_flight.reset();
  }
  flight->land(std::move(answer));
}

// The check every caller arriving meanwhile waits on, for as long as it may take (a start may
// wait for the runtime to come up): in the readiness checks' own lane, where waiting for a place
// holds no thread. It runs on for the others whoever leaves.
boost::asio::awaitable<void> check(shell::AppHandle app, std::shared_ptr<Flight> flight) {
  auto ready = [app]() -> Result<CliRuntimeStatus> { return ensure_ready(app); };
  auto done = co_await bin::tool_call(bin::ToolKind::readiness, kReadinessLane, std::move(ready));
  if (done) {
    land(flight, std::move(*done));
  } else if (done.error().busy) {
    land(flight, fail(std::move(done.error().message)));
  } else {
    land(flight, fail(fmt::format("conversation runtime start task failed: {}", done.error().message)));
  }
}

thread_local const Result<CliRuntimeStatus>* checked_here = nullptr;

}  // namespace

boost::asio::awaitable<Result<CliRuntimeStatus>> ready_status(shell::AppHandle app, const tasks::CancelToken* leave) {
  std::shared_ptr<Flight> flight;
  bool first = false;
  {
    std::lock_guard lock(flight_mutex);
    if (!current_flight) {
      current_flight = std::make_shared<Flight>(bin::tool_share(bin::ToolKind::readiness).name());
      first = true;
    }
    flight = current_flight;
  }
  if (first) asio::co_spawn(tasks::worker_executor(), check(std::move(app), flight), asio::detached);
  co_return co_await flight->wait({.leave = leave});
}

boost::asio::awaitable<Status> ensure_agent_ready(shell::AppHandle app) {
  auto ready = co_await ready_status(std::move(app));
  if (!ready) co_return fail(std::move(ready).error());
  co_return Status{};
}

CheckedReadiness::CheckedReadiness(Result<CliRuntimeStatus> checked)
    : checked_(std::move(checked)), saved_(checked_here) {
  checked_here = &checked_;
}

CheckedReadiness::~CheckedReadiness() { checked_here = saved_; }

const Result<CliRuntimeStatus>* CheckedReadiness::current() { return checked_here; }

Result<json::Value> conversation_runtime_start(const shell::AppHandle& app) {
  return command_reply("start", app);
}

Result<json::Value> conversation_runtime_repair(const shell::AppHandle& app) {
  return command_reply("repair", app);
}

}  // namespace tq::conversation_sidecar
