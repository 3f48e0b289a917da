/*
 * Keeps a registry of model downloads, runs each on a blocking task and folds the task's JSON
 * events into a record that can be read at any time. Starting adds a "running" record and a
 * worker; events then update the record, and the end of the run settles whatever status they left
 * open. Cancelling marks the record at once and only signals the worker, so a record can be
 * finished while its task still runs. For that reason workers are also tracked by model, apart
 * from the records. One mutex guards both maps, and each worker has its own for its exit flag.
 */
#include "models/downloads.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/time.h"
#include "models/snapshot_download.h"

namespace tq::agent_ops {

namespace {

// Finished records kept beyond this many are pruned, oldest first, when a download starts.
constexpr std::size_t kKeptEntries = 16;
constexpr std::size_t kKeptLogLines = 20;

// Clamps at the maximum instead of wrapping. Comparing against the room left avoids overflowing in
// the test itself: with a two below the maximum and b = 5, 5 > 2 gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A JSON non-negative integer; anything else counts as absent.
std::optional<std::uint64_t> number_at(const json::Value& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The parser's unsigned case is handled above; this accepts a signed value such as one built in
  // code. -1, 1.5 and "7" all count as absent.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_at(const json::Value& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Files report their current size, so the sums are taken afresh and no file counts twice.
void recompute(DownloadProgress& p) {
  std::uint64_t downloaded = 0;
  // One file of unknown size makes the whole total unknown: 10 of 100 bytes plus 5 of unknown
  // gives 15 downloaded and no total.
  std::optional<std::uint64_t> total = 0;
  for (const auto& [name, file] : p.files) {
    downloaded = saturating_add(downloaded, file.downloaded);
    if (total && file.total) {
      total = saturating_add(*total, *file.total);
    } else {
      total.reset();
    }
  }
  p.downloaded_bytes = downloaded;
  // A plan that named a file count also set the total, which the files seen so far must not
  // replace.
  if (p.planned_files == 0) p.total_bytes = total;
}

json::Ordered optional_json(const std::optional<std::uint64_t>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }
json::Ordered optional_json(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }

}  // namespace

// Absent values are written as null rather than left out, so every key is present in each record.
json::Ordered to_ordered(const DownloadProgress& p) {
  json::Ordered files = json::Ordered::object();
  for (const auto& [name, file] : p.files) {
    json::Ordered f = json::Ordered::object();
    f["downloaded"] = file.downloaded;
    f["total"] = optional_json(file.total);
    files[name] = std::move(f);
  }
  json::Ordered out = json::Ordered::object();
  out["id"] = p.id;
  out["model_id"] = p.model_id;
  out["status"] = p.status;
  out["started_at"] = p.started_at;
  out["planned_files"] = p.planned_files;
  out["files"] = std::move(files);
  out["downloaded_bytes"] = p.downloaded_bytes;
  out["resumed_bytes"] = p.resumed_bytes;
  out["total_bytes"] = optional_json(p.total_bytes);
  out["dest"] = optional_json(p.dest);
  out["error"] = optional_json(p.error);
  out["resumable"] = p.resumable;
  out["logs"] = p.logs;
  return out;
}

// The flag is set under the mutex so that a waiter cannot miss it between its check and its wait.
void Downloads::Worker::mark_exited() {
  {
    std::lock_guard lock(mutex);
    exited = true;
  }
  cv.notify_all();
}

// Returns true once the worker has exited, or false when `stop` is cancelled first. Cancelling a
// token does not notify this condition variable, hence the 20 ms polling.
bool Downloads::Worker::wait_exited(const tasks::CancelToken& stop) {
  std::unique_lock lock(mutex);
  while (!exited) {
    if (stop.cancelled()) return false;
    cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

// Requires the registry to be owned by a shared_ptr. Returns the new id without waiting for the
// download, or an error while a record for the same model is still running.
Result<std::string> Downloads::start(std::string_view model_id, DownloadRunner run) {
  auto self = shared_from_this();
  auto worker = std::make_shared<Worker>();
  std::shared_ptr<Worker> previous;
  std::string id;
  {
    std::lock_guard lock(entries_mutex_);
    for (const auto& [other_id, entry] : entries_) {
      if (entry.progress.model_id == model_id && entry.progress.status == "running") {
        return fail(fmt::format("download already in progress for {}: {}", model_id, other_id));
      }
    }
    if (entries_.size() >= kKeptEntries) {
      std::vector<std::pair<std::string, std::string>> finished;  // (started_at, id)
      for (const auto& [other_id, entry] : entries_) {
        // Running records are not candidates for pruning, since their events and a later cancel
        // need them.
        if (entry.progress.status != "running") finished.emplace_back(entry.progress.started_at, other_id);
      }
      std::sort(finished.begin(), finished.end());
      for (const auto& f : finished) {
        if (entries_.size() <= kKeptEntries) break;
        entries_.erase(f.second);
      }
    }
    const auto now = time::now();
    // The counter keeps ids distinct within one millisecond: two starts could give
    // dl-1700000000000-3 and dl-1700000000000-4.
    id = fmt::format("dl-{}-{}", time::unix_millis(now), next_seq_.fetch_add(1));
    DownloadProgress progress;
    progress.id = id;
    progress.model_id = std::string(model_id);
    progress.status = "running";
    progress.started_at = time::iso_seconds(now);
    // The handle is in place before the task exists, so a cancel always reaches it.
    entries_.emplace(id, Entry{std::move(progress), worker});
    auto& last = workers_[std::string(model_id)];
    // Takes over as the model's latest worker and remembers the one it replaces, which may still
    // be running although its record is finished.
    previous = std::exchange(last, worker);
  }

  // Spawned after the lock is released; `self` keeps the registry alive until the worker returns.
  tasks::spawn_blocking([self, id, model = std::string(model_id), worker, previous, run = std::move(run)] {
    self->run_worker(id, model, worker, previous, run);
  });
  return id;
}

void Downloads::run_worker(const std::string& id, const std::string& model_id, const std::shared_ptr<Worker>& worker,
                           const std::shared_ptr<Worker>& previous, const DownloadRunner& run) {
  // A download cancelled a moment ago may still be writing this model's files: wait for it.
  const bool clear = !previous || previous->wait_exited(worker->cancel);
  if (clear && !worker->cancel.cancelled()) {
    // A weak reference, so a channel that outlives the run does not keep the registry alive;
    // events arriving after it is gone are dropped.
    std::weak_ptr<Downloads> registry = weak_from_this();
    const bootstrap::ProgressChannel channel([registry, id](std::string text) {
      auto event = json::parse(text);
      auto downloads = registry.lock();
      if (event && downloads) downloads->apply(id, *event);
    });
    Status result;
    // An exception becomes an ordinary failure, so the record does not stay "running" and the code
    // below still marks the worker as exited.
    try {
      result = run(channel, worker->cancel);
    } catch (const std::exception& e) {
      result = fail(fmt::format("internal error: {}", e.what()));
    } catch (...) {
      result = fail("internal error: unknown exception");
    }
    finalize(id, result ? std::nullopt : std::optional<std::string>(result.error()));
  }
  {
    std::lock_guard lock(entries_mutex_);
    // A newer start may have put its own worker here, and that entry must stay.
    if (auto it = workers_.find(model_id); it != workers_.end() && it->second == worker) workers_.erase(it);
  }
  // Comes last, because a successor waiting on this flag starts its own run as soon as it is set.
  worker->mark_exited();
}

std::optional<DownloadProgress> Downloads::get(std::string_view id) const {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.progress;
}

std::vector<DownloadProgress> Downloads::list() const {
  std::vector<DownloadProgress> out;
  {
    std::lock_guard lock(entries_mutex_);
    for (const auto& [id, entry] : entries_) out.push_back(entry.progress);
  }
  // Newest first. Start times have whole-second precision, so the id, compared as text, breaks
  // ties.
  std::sort(out.begin(), out.end(), [](const DownloadProgress& a, const DownloadProgress& b) {
    return std::tie(a.started_at, a.id) > std::tie(b.started_at, b.id);
  });
  return out;
}

// Folds one event into its record. Unknown ids, unknown types and events without a type change
// nothing.
void Downloads::apply(std::string_view id, const json::Value& event) {
  if (!event.is_object()) return;
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  DownloadProgress& p = entry.progress;
  // The worker may go on sending events until it notices the cancel; they must not overwrite the
  // cancelled state.
  if (p.status == "cancelled") return;
  const auto type = text_at(event, "type");
  if (!type) return;

  if (*type == "Log") {
    if (auto message = text_at(event, "message")) {
      p.logs.push_back(std::move(*message));
      if (p.logs.size() > kKeptLogLines) p.logs.erase(p.logs.begin(), p.logs.end() - static_cast<std::ptrdiff_t>(kKeptLogLines));
    }
  } else if (*type == "Plan") {
    // Without a usable file count this becomes 0, which lets the next file event recompute the
    // total from the files.
    p.planned_files = number_at(event, "files").value_or(0);
    p.total_bytes = number_at(event, "total");
  } else if (*type == "File" || *type == "Resume") {
    const bool resume = *type == "Resume";
    auto name = text_at(event, "name");
    if (!name) return;
    // Replaces the file's earlier entry: reports of 10 and then 25 bytes count as 25, not 35. A
    // report without a total also clears the one known before.
    p.files[*name] = FileProgress{number_at(event, resume ? "bytes" : "downloaded").value_or(0), number_at(event, "total")};
    if (resume) {
      // Unlike file sizes, resumed bytes add up from event to event.
      p.resumed_bytes = saturating_add(p.resumed_bytes, number_at(event, "bytes").value_or(0));
      p.resumable = true;
    }
    recompute(p);
  } else if (*type == "Done") {
    p.status = "done";
    p.resumable = false;
    p.dest = text_at(event, "dest");
  } else if (*type == "Error") {
    p.status = "error";
    p.resumable = true;
    p.error = text_at(event, "message");
  }
  // A finished record no longer needs its cancel handle; the worker stays reachable through the
  // per-model map.
  if (p.status != "running") entry.task.reset();
}

Result<DownloadProgress> Downloads::cancel(std::string_view id) {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return fail(fmt::format("unknown download id: {}", id));
  DownloadProgress& p = it->second.progress;
  if (p.status != "running") return fail(fmt::format("download {} is not running (status: {})", id, p.status));
  // Only raises the signal and does not wait, as the worker needs this same mutex to apply events
  // and finish.
  if (auto task = std::exchange(it->second.task, nullptr)) task->cancel.cancel();
  p.status = "cancelled";
  p.resumable = true;
  return p;
}

void Downloads::finalize(std::string_view id, const std::optional<std::string>& failure) {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.task.reset();
  DownloadProgress& p = it->second.progress;
  // A status already set by a Done or Error event, or by a cancel, stands; the runner's result
  // only decides when none of them did.
  if (p.status != "running") return;
  if (failure) {
    p.status = "error";
    p.error = *failure;
    p.resumable = true;
  } else {
    p.status = "done";
  }
}

// Joins the registry to the real downloader. Broadcast events go straight to the application's
// backend, while progress sent through the channel updates the registry's record. The runner holds
// its own copies of the app handle and model id because it runs after this call has returned.
Result<std::string> start_model_download(const shell::AppHandle& app, std::string_view model_id) {
  auto downloads = app ? app->try_state<Downloads>() : nullptr;
  if (!downloads) return fail("download registry is not available");
  return downloads->start(model_id, [app, model = std::string(model_id)](const bootstrap::ProgressChannel& channel,
                                                                         const tasks::CancelToken& cancel) {
    const bootstrap::Broadcast broadcast = [app](std::string_view event, std::string payload) {
      app->backend().emit(event, std::move(payload));
    };
    return bootstrap::download_model(broadcast, model, channel, cancel);
  });
}

}  // namespace tq::agent_ops
