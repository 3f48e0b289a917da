/*
 * Runs an event loop on an Asio io_context without a window, and keeps page traffic in memory for
 * inspection. Work handed to post is queued and executed by the thread inside run_loop, which a
 * work guard keeps waiting until request_exit queues the stop. Events bypass that queue: emit
 * calls the registered listeners directly on the emitting thread. The recording page does not
 * depend on the loop; senders append under its mutex and wake wait_reply through a condition
 * variable.
 */
#include "platform/shell_headless.h"

#include <csignal>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

namespace tq::shell {

namespace asio = boost::asio;

// Members are destroyed in reverse order, so the signal set and the work guard go before the
// io_context they refer to.
struct HeadlessBackend::Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<asio::signal_set> signals;
  std::atomic<std::thread::id> loop_thread{};
  std::atomic<int> exit_code{0};
  std::mutex listeners_mutex;  // guards listeners
  std::vector<EventListener> listeners;
};

HeadlessBackend::HeadlessBackend() : HeadlessBackend(Options{}) {}

HeadlessBackend::HeadlessBackend(Options options) : loop_(std::make_unique<Loop>()) {
  if (options.handle_signals) {
    loop_->signals.emplace(loop_->io, SIGINT, SIGTERM);
    loop_->signals->async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) request_exit(0);
    });
  }
}

// Defaulted here because destroying the unique_ptr needs Loop to be a complete type.
HeadlessBackend::~HeadlessBackend() = default;

int HeadlessBackend::run_loop() {
  loop_->loop_thread.store(std::this_thread::get_id());
  loop_->io.run();
  // A default id belongs to no running thread, so on_loop_thread answers false again once the loop
  // has returned.
  loop_->loop_thread.store(std::thread::id());
  return loop_->exit_code.load();
}

void HeadlessBackend::post(std::function<void()> fn) { asio::post(loop_->io, std::move(fn)); }

void HeadlessBackend::request_exit(int code) {
  // Stored before the stop is queued, so run_loop finds it after io.run() returns; a later request
  // overwrites the code.
  loop_->exit_code.store(code);
  // Handlers already queued still run, so a reply posted before the exit is not lost.
  asio::post(loop_->io, [loop = loop_.get()] {
    if (loop->signals) loop->signals->cancel();
    loop->work.reset();
    loop->io.stop();
  });
}

bool HeadlessBackend::on_loop_thread() const {
  return loop_->loop_thread.load() == std::this_thread::get_id();
}

void HeadlessBackend::emit(std::string_view event, std::string payload_json) {
  // Listeners run on a copy with the mutex released, so one may add another listener without
  // deadlocking; the new one hears the next event.
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(loop_->listeners_mutex);
    listeners = loop_->listeners;
  }
  const std::string name(event);
  for (auto& listener : listeners) listener(name, payload_json);
}

void HeadlessBackend::add_event_listener(EventListener listener) {
  std::lock_guard lock(loop_->listeners_mutex);
  loop_->listeners.push_back(std::move(listener));
}

// ---------------------------------------------------------------------------------------------

RecordingPage::RecordingPage(std::string label, bool app_origin)
    : label_(std::move(label)), app_origin_(app_origin) {}

void RecordingPage::reply(std::uint64_t call_id, bool ok, std::string json_text) {
  {
    std::lock_guard lock(mutex_);
    replies_.push_back({call_id, ok, std::move(json_text)});
  }
  cv_.notify_all();
}

void RecordingPage::channel(std::uint64_t channel_id, std::uint64_t index, std::string json_text) {
  {
    std::lock_guard lock(mutex_);
    channels_.push_back({channel_id, index, std::move(json_text)});
  }
  cv_.notify_all();
}

std::optional<RecordingPage::ReplyRecord> RecordingPage::wait_reply(
    std::uint64_t call_id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<ReplyRecord> found;
  // The predicate is checked before the first wait, so a reply recorded earlier returns at once.
  // Of two replies with the same id, the older is found.
  cv_.wait_for(lock, timeout, [&] {
    for (auto& r : replies_) {
      if (r.call_id == call_id) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<RecordingPage::ReplyRecord> RecordingPage::replies() const {
  std::lock_guard lock(mutex_);
  return replies_;
}

std::vector<RecordingPage::ChannelRecord> RecordingPage::channel_records() const {
  std::lock_guard lock(mutex_);
  return channels_;
}

}  // namespace tq::shell
