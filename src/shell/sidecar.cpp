#include "shell/sidecar.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "shell/bin.h"
#include "shell/dispatcher.h"
#include "core/files.h"
#include "core/process/process.h"
#include "core/safe_open.h"
#include "core/admission.h"
#include "core/tasks.h"
#include "core/text.h"

namespace tq {

namespace fs = std::filesystem;

namespace {

constexpr auto kStaleAfter = std::chrono::seconds(5);
constexpr std::size_t kLogTailChars = 800;

}  // namespace

std::vector<ServiceState> Services::snapshot() { return with_state(sidecar::scarvane_state()); }

std::vector<ServiceState> Services::with_state(std::string state) {
  // Built in place: a braced list would copy each string once more.
  std::vector<ServiceState> out;
  out.reserve(1);
  out.push_back(ServiceState{"scarvane", "Scarvane", "Trace ingest \u00b7 ClickHouse \u00b7 monitor \u00b7 MCP",
                             std::move(state)});
  return out;
}

namespace sidecar {

std::shared_ptr<StateCache> StateCache::create(Probe probe, Now now) {
  return std::shared_ptr<StateCache>(new StateCache(std::move(probe), std::move(now)));
}

std::string StateCache::state() {
  Entry entry = enter();
  if (entry.cached) return std::move(*entry.cached);
  if (entry.joined) {
    std::promise<Result<std::string>> given;
    auto answer = given.get_future();
    entry.joined->joiners->join([&given](Result<std::string> state) { given.set_value(std::move(state)); });
    auto state = answer.get();
    return state ? std::move(*state) : std::string("stopped");
  }
  // The probe everyone else joins.
  std::string state = probe_();
  land(entry.run, state, true);
  return state;
}

boost::asio::awaitable<Result<std::string>> StateCache::joined_state(const tasks::CancelToken* leave) {
  Entry entry = enter();
  if (entry.cached) co_return std::move(*entry.cached);
  if (entry.joined) co_return co_await entry.joined->joiners->wait({.leave = leave});
  // The probe waits on a child, so it runs in the lane for outside work; its own limit is 30 s.
  // It goes on for the others whoever leaves, and answers them where it runs: this caller's loop
  // may end before it does.
  auto probe = [self = shared_from_this(), run = entry.run] {
    std::string state = self->probe_();
    self->land(run, state, true);
    return state;
  };
  auto probed = co_await admission::outside(std::chrono::seconds(40), std::move(probe));
  if (probed) co_return std::move(*probed);
  // Lost (past its deadline, or it died): the others are told as much now; the first answer
  // lands, a later one is only kept.
  land(entry.run, "stopped", false);
  co_return std::string("stopped");
}

std::size_t StateCache::probes_under_way() const {
  std::lock_guard lock(state_mutex_.reading());
  return flight_ ? 1 : 0;
}

StateCache::Entry StateCache::enter() {
  Entry entry;
  std::lock_guard lock(state_mutex_);
  std::uint64_t generation = 0;
  entry.cached = cached_state_locked(&generation);
  if (entry.cached) return entry;
  if (flight_ && flight_->generation == generation) {
    entry.joined = flight_;
    return entry;
  }
  flight_ = std::make_shared<Flight>();
  flight_->generation = generation;
  entry.run = flight_;
  return entry;
}

void StateCache::land(const std::shared_ptr<Flight>& flight, const std::string& state, bool probed) {
  {
    std::lock_guard lock(state_mutex_);
    if (probed && flight->generation == generation_.load()) cached_ = CachedState{now_(), state, false};
    if (flight_ == flight) flight_.reset();
  }
  flight->joiners->land(state);
}

// A refresh it starts marks the entry only: what it answers stays as it was.
std::optional<std::string> StateCache::cached_state() {
  std::lock_guard lock(state_mutex_.reading());
  return cached_state_locked(nullptr);
}

std::optional<std::string> StateCache::cached_state(Seen& seen) {
  std::lock_guard lock(state_mutex_.reading());
  seen.changes = state_mutex_.changes();
  seen.fresh_until = cached_ ? cached_->probed_at + kStaleAfter : MonoClock::time_point::min();
  return cached_state_locked(nullptr);
}

bool StateCache::unchanged_since(const Seen& seen) const {
  // Fresh while no more than kStaleAfter old, as cached_state_locked counts it.
  return seen.changes == state_mutex_.changes() && now_() <= seen.fresh_until;
}

std::optional<std::string> StateCache::cached_state_locked(std::uint64_t* generation_read) {
  const std::uint64_t generation = generation_.load();
  if (generation_read) *generation_read = generation;
  if (!cached_) return std::nullopt;
  if (now_() - cached_->probed_at > kStaleAfter && !cached_->refreshing) {
    cached_->refreshing = true;
    try {
      std::thread([self = shared_from_this(), generation] {
        self->store(self->probe_(), generation);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: stay stale, and let the next snapshot try again.
      cached_->refreshing = false;
    }
  }
  return cached_->state;
}

void StateCache::store(std::string state, std::uint64_t generation) {
  std::lock_guard lock(state_mutex_);
  if (generation != generation_.load()) return;
  cached_ = CachedState{now_(), std::move(state), false};
}

void StateCache::invalidate() {
  std::lock_guard lock(state_mutex_);
  generation_.fetch_add(1);
  cached_.reset();
  // A probe under way answers its own joiners, but no later caller joins it: its answer is old.
  flight_.reset();
}

std::optional<CachedState> StateCache::cached() const {
  std::lock_guard lock(state_mutex_.reading());
  return cached_;
}

StateCache& scarvane_cache() {
  // Never destroyed: a detached refresh may still be running at exit.
  static auto* cache = new std::shared_ptr<StateCache>(StateCache::create([] { return probe_scarvane_state(); }));
  return **cache;
}

std::string scarvane_state() { return scarvane_cache().state(); }

std::string probe_scarvane_state(std::chrono::milliseconds limit) {
  process::Command cmd = bin::command("scarvane");
  cmd.arg("status");
  auto child = process::Child::spawn(cmd);
  if (!child) return "stopped";
  auto status = child->wait_for(limit);
  if (!status) {
    child->kill();
    child->wait();
    return "stopped";
  }
  return status->success() ? "running" : "stopped";
}

void store_state(std::string state, std::uint64_t generation) {
  scarvane_cache().store(std::move(state), generation);
}

void invalidate_state() { scarvane_cache().invalidate(); }

}  // namespace sidecar

namespace scarvane {

std::string_view to_string(StartState state) {
  switch (state) {
    case StartState::not_installed:
      return "not_installed";
    case StartState::running:
      return "running";
    case StartState::failed:
      break;
  }
  return "failed";
}

json::Ordered to_json_value(const StartResult& result) {
  json::Ordered out = json::Ordered::object();
  out["state"] = std::string(to_string(result.state));
  out["running"] = result.running;
  out["detail"] = result.detail;
  return out;
}

json::Ordered to_json_value(const ScarvaneState& state) {
  json::Ordered out = json::Ordered::object();
  out["installed"] = state.installed;
  out["running"] = state.running;
  return out;
}

bool monitor_up(const Monitor& monitor) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(monitor.port);
  if (::inet_pton(AF_INET, monitor.host.c_str(), &addr.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool up = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    up = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(monitor.probe.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      up = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return up;
}

bool binary_installed(std::chrono::milliseconds limit) {
  process::Command cmd = bin::command("scarvane");
  cmd.arg("--version");
  process::RunOptions opts;
  opts.timeout = limit;
  auto out = process::run(std::move(cmd), opts);
  return out && !out->timed_out && out->status.success();
}

std::string read_log_tail(const fs::path& log) {
  // Only the end is shown: read no more of it than that many characters can take, and a few
  // bytes more so that a character cut at the start falls outside what is shown.
  constexpr std::size_t kTailBytes = kLogTailChars * 4 + 4;
  std::string bytes;
  if (auto file = files::open_regular(log, files::FinalLink::refuse)) {
    if (file->size() > kTailBytes) ::lseek(file->fd(), off_t(file->size() - kTailBytes), SEEK_SET);
    if (auto tail = file->read_head(kTailBytes)) bytes = std::move(*tail);
  }
  const std::string decoded = text::from_utf8_lossy(bytes);
  const std::string_view trimmed = text::trim(decoded);
  const std::size_t chars = text::char_count(trimmed);
  if (chars <= kLogTailChars) return std::string(trimmed);
  const std::size_t skip = text::truncate_chars(trimmed, chars - kLogTailChars).size();
  return "\u2026" + std::string(trimmed.substr(skip));
}

StartResult start_outcome(bool running, std::string detail) {
  return StartResult{running ? StartState::running : StartState::failed, running, std::move(detail)};
}

StartResult start_blocking(const fs::path& log, std::chrono::milliseconds limit, const StartOptions& options) {
  if (!binary_installed(options.version_limit)) {
    return StartResult{StartState::not_installed, false, "scarvane binary not found"};
  }
  if (monitor_up(options.monitor)) return StartResult{StartState::running, true, "already running"};

  (void)files::create_private_directories(log.parent_path());
  // The log may hold what the tool prints about the user's setup: owner-only, like every log.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return start_outcome(false, fmt::format("couldn't open start log: {}", std::strerror(errno)));
  ::close(fd);

  process::Command cmd = bin::command("scarvane");
  cmd.arg("up").arg("--output").arg("plain");
  cmd.stdin_mode = process::Stdio::null();
  // Both streams append to the one truncated file, so neither overwrites the other.
  cmd.stdout_mode = process::Stdio::file(log, true);
  cmd.stderr_mode = process::Stdio::file(log, true);
  // `up` may start the services in the background and end: they must outlive it.
  cmd.detached = true;
  auto spawned = process::Child::spawn(cmd);
  if (!spawned) return start_outcome(false, fmt::format("scarvane up failed to start: {}", spawned.error()));
  process::Child up = std::move(*spawned);
  // The services outlive this attempt; whenever `up` ends it is reaped in the background.
  auto leave_running = [&up](StartResult result) {
    std::move(up).detach();
    return result;
  };

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (monitor_up(options.monitor)) return leave_running(start_outcome(true, ""));
    if (auto status = up.try_wait(); status && !status->success()) {
      return leave_running(start_outcome(
          false, fmt::format("scarvane up exited with {}: {}", status->describe(), read_log_tail(log))));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return leave_running(start_outcome(
          false, fmt::format("monitor port {} didn't come up within {}s: {}",
                             fmt::format("{}:{}", options.monitor.host, options.monitor.port),
                             std::chrono::duration_cast<std::chrono::seconds>(limit).count(),
                             read_log_tail(log))));
    }
    std::this_thread::sleep_for(options.poll);
  }
}

namespace {

std::mutex snapshot_mutex;  // guards status_snapshot
StatusSnapshotFn status_snapshot;

// The blocking work is handed over from plain functions: g++ 12 mishandles lambdas that
// capture a coroutine's own parameters.
tasks::Task<StartResult> start_task(fs::path log, std::chrono::milliseconds limit, StartOptions options) {
  return tasks::spawn_blocking([log = std::move(log), limit, options = std::move(options)] {
    return start_blocking(log, limit, options);
  });
}

tasks::Task<json::Ordered> snapshot_task(shell::AppHandle app, StatusSnapshotFn build) {
  return tasks::spawn_blocking([app = std::move(app), build = std::move(build)] { return build(*app); });
}

}  // namespace

void set_status_snapshot(StatusSnapshotFn build) {
  std::lock_guard lock(snapshot_mutex);
  status_snapshot = std::move(build);
}

StatusSnapshotFn status_snapshot_builder() {
  std::lock_guard lock(snapshot_mutex);
  return status_snapshot;
}

boost::asio::awaitable<Result<StartResult>> scarvane_start(shell::AppHandle app, StartOptions options,
                                                           std::chrono::milliseconds limit) {
  auto dir = app->app_data_dir();
  if (!dir) co_return fail(fmt::format("no app data dir: {}", dir.error()));
  const fs::path log = *dir / "scarvane-start.log";
  auto result = co_await start_task(log, limit, options).wait();
  if (!result) co_return fail(fmt::format("scarvane start task failed: {}", result.error()));
  if (result->running) {
    sidecar::invalidate_state();
    if (StatusSnapshotFn build = status_snapshot_builder()) {
      // The snapshot may probe the trace tool again (the cache was just emptied): a child wait.
      auto snapshot = co_await snapshot_task(app, std::move(build)).wait();
      if (snapshot) app->backend().emit("status-changed", json::write(*snapshot));
    }
  }
  co_return *result;
}

ScarvaneState get_scarvane_state(const StartOptions& options) {
  ScarvaneState state;
  state.installed = binary_installed(options.version_limit);
  state.running = monitor_up(options.monitor);
  return state;
}

}  // namespace scarvane

TQ_COMMANDS(scarvane) {
  registry.command("get_scarvane_state", [] { return scarvane::get_scarvane_state(); });
  registry.command("scarvane_start", [](shell::AppHandle app) { return scarvane::scarvane_start(std::move(app)); });
}

}  // namespace tq
