#pragma once

// The model download registry: every snapshot download started during this run, its progress
// folded from the download's own records, read, listed and cancelled by id. At most one download
// per model runs at a time. Nothing of it is persisted.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "core/tasks.h"
#include "models/snapshot.h"
#include "platform/shell.h"

namespace tq::agent_ops {

struct FileProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

struct DownloadProgress {
  std::string id;
  std::string model_id;
  std::string status;  // "running", "done", "error" or "cancelled"
  std::string started_at;
  std::uint64_t planned_files = 0;
  std::map<std::string, FileProgress> files;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t resumed_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> dest;
  std::optional<std::string> error;
  bool resumable = false;
  std::vector<std::string> logs;
};

// The record in its declared key order, as the commands answer it.
json::Ordered to_ordered(const DownloadProgress& progress);

// What a download task runs: the snapshot download with its channel and cancellation.
using DownloadRunner = std::function<Status(const bootstrap::ProgressChannel&, const tasks::CancelToken&)>;

// Held by a shared pointer (its tasks keep it alive).
class Downloads : public std::enable_shared_from_this<Downloads> {
 public:
  Downloads() = default;
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // Records a new running download of `model_id` and starts `run` for it on the blocking pool;
  // the new id.
  // The task of a model whose previous download was cancelled waits until that one's task has
  // ended, so two tasks never write the same files.
  Result<std::string> start(std::string_view model_id, DownloadRunner run);

  std::optional<DownloadProgress> get(std::string_view id) const;
  // Newest first.
  std::vector<DownloadProgress> list() const;
  // Folds one progress record into its download.
  void apply(std::string_view id, const json::Value& event);
  Result<DownloadProgress> cancel(std::string_view id);
  // How a download task ended: none on success, else its error.
  void finalize(std::string_view id, const std::optional<std::string>& failure);

 private:
  // One download task: its cancellation and whether it has ended.
  struct Worker {
    tasks::CancelToken cancel;
    std::mutex mutex;  // guards exited
    std::condition_variable cv;
    bool exited = false;
    void mark_exited();
    // Waits for the end of this task; false when `stop` was cancelled first.
    bool wait_exited(const tasks::CancelToken& stop);
  };
  struct Entry {
    DownloadProgress progress;
    std::shared_ptr<Worker> task;
  };

  void run_worker(const std::string& id, const std::string& model_id, const std::shared_ptr<Worker>& worker,
                  const std::shared_ptr<Worker>& previous, const DownloadRunner& run);

  mutable std::mutex entries_mutex_;  // guards entries_ and workers_
  std::map<std::string, Entry, std::less<>> entries_;
  // The last task started for each model, until it has ended.
  std::map<std::string, std::shared_ptr<Worker>, std::less<>> workers_;
  std::atomic<std::uint64_t> next_seq_{0};
};

// Starts the snapshot download of `model_id` in the application's registry.
Result<std::string> start_model_download(const shell::AppHandle& app, std::string_view model_id);

}  // namespace tq::agent_ops
