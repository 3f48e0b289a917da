#pragma once

// The shell without a window: an event loop on the calling thread, no pages of its own.
// SIGINT and SIGTERM request a clean exit, so the exit sequence runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace tq::shell {

class HeadlessBackend : public Backend {
 public:
  struct Options {
    bool handle_signals = true;
  };
  HeadlessBackend();
  explicit HeadlessBackend(Options options);
  ~HeadlessBackend() override;

  Status create_windows() override { return {}; }
  int run_loop() override;
  void post(std::function<void()> fn) override;
  void request_exit(int code) override;
  bool on_loop_thread() const override;
  void emit(std::string_view event, std::string payload_json) override;
  bool has_window(std::string_view) const override { return false; }

  // Broadcast events have no page here; listeners see them (tests, logs).
  using EventListener = std::function<void(const std::string& event, const std::string& json)>;
  void add_event_listener(EventListener listener);

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

// A page that records what the shell sends it. Used by tests and by callers that drive commands
// without a web view.
class RecordingPage : public Page {
 public:
  explicit RecordingPage(std::string label = "main", bool app_origin = true);

  struct ReplyRecord {
    std::uint64_t call_id = 0;
    bool ok = false;
    std::string json;
  };
  struct ChannelRecord {
    std::uint64_t channel_id = 0;
    std::uint64_t index = 0;
    std::string json;
  };

  std::string label() const override { return label_; }
  bool shows_app_origin() const override { return app_origin_; }
  void reply(std::uint64_t call_id, bool ok, std::string json_text) override;
  void channel(std::uint64_t channel_id, std::uint64_t index, std::string json_text) override;

  // Waits for the reply to a call; nothing when none came within the timeout.
  std::optional<ReplyRecord> wait_reply(std::uint64_t call_id,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<ReplyRecord> replies() const;
  std::vector<ChannelRecord> channel_records() const;

 private:
  const std::string label_;
  const bool app_origin_;
  mutable std::mutex mutex_;  // guards replies_ and channels_
  std::condition_variable cv_;
  std::vector<ReplyRecord> replies_;
  std::vector<ChannelRecord> channels_;
};

}  // namespace tq::shell
