/*
 * Trains the built-in classifier by running the tarnquiver tool as a child process, one training
 * at a time. Starting a training registers its run id with a cancel flag, checks the dataset
 * manifest and spawns the child. One reader thread queues stdout lines for the calling thread,
 * which validates them, forwards phases and keeps the result; another turns stderr into the
 * diagnostic. Cancelling only sets the flag, which the calling thread polls. An early return stops
 * the child and joins both readers.
 */
#include "classifiers/local_training.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "classifiers/capture_import.h"
#include "classifiers/classification_run.h"
#include "classifiers/workload_drop.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "shell/bin.h"

namespace tq::workload_drop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCancelled = "Local training was cancelled. The prepared dataset is still available.";
// Only the end of stderr is kept, since a failing program usually prints its reason last.
constexpr std::size_t kStderrTail = 8192;
constexpr std::size_t kLineReadChunk = 8192;
// Also the step of the grace period in terminate_training_child: 50 rounds of 100 ms give 5
// seconds, so changing this value changes that period too.
constexpr auto kPollInterval = 100ms;
// After the trainer exits, how long a late line may still take to arrive through the pipe.
constexpr auto kLateLineLinger = 2s;

// The registry of running trainings: at most one entry.
struct Registry {
  std::mutex mutex;  // guards runs
  // Keyed by run id. The flag is shared between this map and the training call, so a cancel and
  // the running loop see the same atomic.
  std::map<std::string, CancelFlag, std::less<>> runs;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: a training may end during exit
  return *r;
}

// Lines (or the one read failure) from the trainer's output, handed to the training loop.
class LineQueue {
 public:
  struct Failure {
    std::string error;
  };
  using Item = std::variant<std::string, Failure>;

  // The lock is released before the notification, so the woken consumer does not at once block on
  // the mutex again.
  void push(Item item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // An item; nothing with `closed` set when the queue is closed and empty, or on time-out.
  std::optional<Item> pop_for(std::chrono::milliseconds wait, bool& closed) {
    // Closing does not discard anything: lines queued before close() are still handed out one by
    // one, and `closed` turns true only when none is left. The predicate also covers a wake-up
    // without cause and an item that arrived before the wait began.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait, [&] { return !items_.empty() || closed_; });
    closed = items_.empty() && closed_;
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;  // guards items_ and closed_
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool closed_ = false;
};

// Waits until `fd` is readable or `stop` is set. False when stopping.
bool wait_readable(int fd, const std::atomic<bool>* stop) {
  while (true) {
    if (stop && stop->load(std::memory_order_acquire)) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(kPollInterval.count()));
    // A hang-up or a poll error also counts as readable, so that the following read() reports the
    // end or the error. With nothing to read the loop comes round every 100 ms, which is how soon
    // `stop` is noticed.
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
}

// Splits the trainer's output into lines. After a failure (an over-long line, invalid UTF-8,
// a read error) nothing more is queued, but the pipe is still drained so the trainer never
// blocks on it.
void read_lines(process::Fd fd, LineQueue& queue, const std::atomic<bool>& stop) {
  std::string pending;
  bool failed = false;
  auto emit = [&](std::string line) {
    // After a failure the remaining lines are dropped here, so the consumer sees at most one
    // failure and no line after it.
    if (failed) return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!text::is_valid_utf8(line)) {
      failed = true;
      queue.push(LineQueue::Failure{"stream did not contain valid UTF-8"});
      return;
    }
    queue.push(std::move(line));
  };
  char buf[kLineReadChunk];
  while (wait_readable(fd.get(), &stop)) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (!failed) queue.push(LineQueue::Failure{std::error_code(errno, std::generic_category()).message()});
      break;
    }
    if (n == 0) break;
    // Reading goes on after a failure but the bytes are thrown away; leaving them in the pipe
    // could block the trainer once it filled up.
    if (failed) continue;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // With "ab\ncd\r\nef" in `pending`, this emits "ab" and "cd" and leaves "ef" to be completed
    // by the next read.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
    // Only the unfinished rest is measured, after whole lines have been taken out, so `pending`
    // never grows beyond the limit plus one chunk.
    if (pending.size() > process::kMaxLineBytes && !failed) {
      failed = true;
      pending.clear();
      queue.push(LineQueue::Failure{fmt::format("line exceeds {} bytes", process::kMaxLineBytes)});
    }
  }
  // A last line without a newline still counts, so a result line is not lost when the trainer ends
  // without one.
  if (!pending.empty()) emit(std::move(pending));
  // Every way out of the loop leads here. Without the close the training loop could not tell an
  // ended stream from a slow one.
  queue.close();
}

std::optional<std::uint64_t> unsigned_member(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !is_unsigned_integer(*it)) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The content is parsed only to prove that it is a valid dataset record and is then dropped. The
// canonical path is returned, and the trainer reads the file itself.
Result<fs::path> manifest_file(std::string_view manifest_path) {
  std::error_code ec;
  const std::string_view trimmed = text::trim(manifest_path);
  fs::path p;
  if (trimmed.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  else p = fs::canonical(fs::path(std::string(trimmed)), ec);
  if (ec) return fail(fmt::format("The prepared dataset manifest is unavailable: {}", ec.message()));
  if (!fs::is_regular_file(p, ec)) return fail("Train from the current prepared dataset manifest.");
  auto data = files::read_regular(p, files::kMaxRecordBytes);
  if (!data && data.error().fault == files::OpenFault::not_regular)
    return fail("Train from the current prepared dataset manifest.");
  if (!data) return fail(fmt::format("The prepared dataset manifest could not be read: {}", data.error().cause()));
  auto parsed = json::parse(*data);
  if (!parsed) return fail("The prepared dataset manifest is malformed.");
  TQ_TRY(validate_classification_dataset_result(std::move(*parsed)));
  return p;
}

// One trainer child with its two reader threads; joins them on every path.
class TrainerRun {
 public:
  // If the second thread cannot be started, the first is already running. It has to be joined
  // before the exception leaves, because destroying a joinable std::thread ends the whole program,
  // and the destructor does not run for a half-built object.
  TrainerRun(process::Child child, process::Fd out, process::Fd err) : child_(std::move(child)) {
    try {
      lines_ = std::thread([this, fd = std::move(out)]() mutable { read_lines(std::move(fd), queue_, stop_); });
      diagnostics_ = std::thread([this, fd = std::move(err)]() mutable { detail_ = read_bounded(std::move(fd), &stop_); });
    } catch (...) {
      // A reader that cannot start: the trainer must not run on unobserved.
      terminate_training_child(child_);
      stop_readers();
      throw;
    }
  }
  TrainerRun(const TrainerRun&) = delete;
  TrainerRun& operator=(const TrainerRun&) = delete;
  // The child goes first and the readers second, so the pipes are still drained while the child
  // shuts down.
  ~TrainerRun() {
    terminate_training_child(child_);
    stop_readers();
  }

  process::Child& child() { return child_; }
  LineQueue& queue() { return queue_; }

  // Joins the readers (stopping them at once when `now`) and gives the diagnostic.
  std::string finish_readers(bool now) {
    if (now) stop_.store(true, std::memory_order_release);
    if (lines_.joinable()) lines_.join();
    stop_.store(true, std::memory_order_release);
    if (diagnostics_.joinable()) diagnostics_.join();
    // Both readers have been joined, which is what allows `detail_` to be read without a lock.
    return detail_;
  }

  // Stops the line reader once `linger` has passed after the child's exit.
  void stop_after(std::chrono::milliseconds linger) {
    // This only notes the time. Nothing stops by itself: the loop has to ask linger_over(), which
    // stays false until this has been called.
    linger_deadline_ = std::chrono::steady_clock::now() + linger;
  }
  bool linger_over() const {
    return linger_deadline_ && std::chrono::steady_clock::now() >= *linger_deadline_;
  }

 private:
  void stop_readers() {
    stop_.store(true, std::memory_order_release);
    if (lines_.joinable()) lines_.join();
    if (diagnostics_.joinable()) diagnostics_.join();
  }

  process::Child child_;
  LineQueue queue_;
  std::atomic<bool> stop_{false};
  std::thread lines_;
  std::thread diagnostics_;
  std::string detail_ = "No diagnostic was returned.";
  std::optional<std::chrono::steady_clock::time_point> linger_deadline_;
};

// Handles one line; a kept record replaces `kept`.
Status handle_line(std::string_view line, std::string_view run_id, const TrainingSink& on_event,
                   std::optional<json::Value>& kept) {
  if (text::trim(line).empty()) return {};
  auto parsed = json::parse(line);
  if (!parsed) return fail("The trainer returned malformed progress JSON.");
  const json::Value& v = *parsed;
  const json::Value* type = nullptr;
  if (v.is_object()) {
    auto it = v.find("type");
    if (it != v.end() && it->is_string()) type = &*it;
  }
  if (type && *type == "phase") {
    const TrainingPhase phase = TQ_TRY(validate_training_phase(v, run_id));
    if (on_event) on_event(training_event(phase));
    return {};
  }
  if (type && *type == "result") {
    auto result = v.find("result");
    if (result == v.end()) return fail("The trainer omitted its result.");
    // The run id goes along so that a record is held against the run that was started.
    kept = TQ_TRY(validate_classification_training_result(*result, run_id));
    return {};
  }
  return fail("The trainer returned an unknown event.");
}

}  // namespace

json::Ordered training_event(const TrainingPhase& phase) {
  json::Ordered event;
  event["type"] = "phase";
  event["phase"] = phase.phase;
  if (phase.epoch) event["epoch"] = *phase.epoch;
  if (phase.current) event["current"] = *phase.current;
  if (phase.total) event["total"] = *phase.total;
  if (phase.message) event["message"] = *phase.message;
  return event;
}

Result<TrainingPhase> validate_training_phase(const json::Value& line, std::string_view run_id) {
  auto text_member = [&](std::string_view key) -> const std::string* {
    if (!line.is_object()) return nullptr;
    auto it = line.find(key);
    return it != line.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* type = text_member("type");
  const std::string* id = text_member("run_id");
  // A phase line must name this very run; one with a different or missing id ends the training as
  // invalid.
  if (!type || *type != "phase" || !id || *id != run_id) return fail("The trainer returned an invalid phase event.");
  const std::string* name = text_member("phase");
  if (!name || (*name != "saving" && *name != "training" && *name != "preparing" && *name != "evaluating" &&
                *name != "downloading")) {
    return fail("The trainer returned an unknown phase.");
  }
  TrainingPhase phase;
  phase.phase = *name;
  phase.current = unsigned_member(line, "current");
  phase.total = unsigned_member(line, "total");
  // Compared only when both are given: 5 of 4 and 0 of 0 are refused, 0 of 10 passes. A value that
  // is not an unsigned integer was already dropped as absent.
  if (phase.current && phase.total && (*phase.total < 1 || *phase.total < *phase.current)) {
    return fail("The trainer returned invalid measured progress.");
  }
  if (const std::string* message = text_member("message")) phase.message = std::string(text::truncate_chars(*message, 240));
  phase.epoch = unsigned_member(line, "epoch");
  return phase;
}

// Blocks for about 5 seconds at worst before the hard kill. The polite signal goes to the whole
// process group, so helpers started by the child get it too. The last wait() collects the exit
// status, so no zombie process remains.
void terminate_training_child(process::Child& child) {
  if (child.try_wait()) return;
  child.signal_group(SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (child.try_wait()) return;
    std::this_thread::sleep_for(kPollInterval);
  }
  child.kill();
  child.wait();
}

// Runs until the stream ends, a read fails or `stop` is set; a null `stop` means no early end.
// Reading continues past the limit so the child never blocks on stderr.
std::string read_bounded(process::Fd fd, const std::atomic<bool>* stop) {
  std::string buffer;
  char chunk[4096];
  while (wait_readable(fd.get(), stop)) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // Drops the oldest bytes: 8000 held plus 4096 new make 12096, so the first 3904 go and 8192
    // stay.
    if (buffer.size() > kStderrTail) buffer.erase(0, buffer.size() - kStderrTail);
  }
  fd.reset();
  return bounded_detail(buffer);
}

Result<json::Value> run_classification_training(std::string_view manifest_path, std::string_view run_id,
                                                std::string_view model_id, const TrainingSink& on_event,
                                                const CancelFlag& cancel, std::chrono::milliseconds deadline) {
  // Checked before the spawn, so a bad manifest costs no process.
  const fs::path manifest = TQ_TRY(manifest_file(manifest_path));
  auto cancelled = [&] { return cancel && cancel->load(std::memory_order_acquire); };

  process::Command cmd = bin::command("tarnquiver");
  for (std::string arg : {std::string("capture-import"), std::string("train-classification"), std::string("--manifest"),
                          manifest.string(), std::string("--run-id"), std::string(run_id), std::string("--model"),
                          std::string(model_id), std::string("--jsonl")}) {
    cmd.arg(std::move(arg));
  }
  cmd.stdin_mode = process::Stdio::null();
  cmd.stdout_mode = process::Stdio::pipe();
  cmd.stderr_mode = process::Stdio::pipe();
  auto child = process::Child::spawn(cmd);
  if (!child) {
    return fail(fmt::format(
        "Could not start local training ({}). Open Status to repair the training runtime, then try again.",
        child.error()));
  }
  process::Fd out = child->take_stdout();
  if (!out) return fail("The trainer did not expose progress output.");
  process::Fd err = child->take_stderr();
  if (!err) return fail("The trainer did not expose diagnostic output.");

  // An optional lets the object be built inside the try block and still live until the function
  // returns; it can be neither copied nor moved out.
  std::optional<TrainerRun> run_holder;
  try {
    run_holder.emplace(std::move(*child), std::move(out), std::move(err));
  } catch (const std::exception& e) {
    return fail(fmt::format("The local trainer stopped unexpectedly: {}", e.what()));
  }
  TrainerRun& run = *run_holder;
  // The deadline counts from here, after the spawn, on a clock that changes to the system time do
  // not affect.
  const auto give_up_at = std::chrono::steady_clock::now() + deadline;
  const std::string timed_out = fmt::format("Local training failed. {}", process::timed_out_message(deadline));
  std::optional<json::Value> kept;

  if (cancelled()) return fail(std::string(kCancelled));  // the destructor stops the child
  // Reading: lines as they come, the child and the cancel flag at least every 100 ms.
  std::optional<process::ExitStatus> status;
  while (true) {
    bool closed = false;
    auto item = run.queue().pop_for(kPollInterval, closed);
    if (item && std::holds_alternative<std::string>(*item)) {
      TQ_CHECK(handle_line(std::get<std::string>(*item), run_id, on_event, kept));
      // Repeated here because `continue` skips the tests below: a trainer that prints without
      // pause would otherwise outrun both cancel and the deadline.
      if (cancelled()) return fail(std::string(kCancelled));
      if (std::chrono::steady_clock::now() >= give_up_at) return fail(timed_out);
      continue;
    }
    if (item || closed) break;  // a read failure, or the end of the output
    // Reached only after 100 ms without a line. It notices an exit even when another process still
    // holds the pipe open, in which case the queue would never close. It also comes before the
    // cancel test, so a trainer that has already exited is judged by its result.
    status = run.child().try_wait();
    if (status) break;
    if (cancelled()) return fail(std::string(kCancelled));
    if (std::chrono::steady_clock::now() >= give_up_at) return fail(timed_out);
  }

  // The output is done (or unreadable): wait for the exit, still honouring cancel and the deadline.
  while (!status) {
    if (cancelled()) return fail(std::string(kCancelled));
    if (std::chrono::steady_clock::now() >= give_up_at) return fail(timed_out);
    status = run.child().wait_for(kPollInterval);
  }
  // Lines the trainer wrote just before it exited are still in the queue or the pipe: a late
  // result line counts.
  run.stop_after(kLateLineLinger);
  // Normally the queue closes and this ends at once. If something keeps the pipe open, the 2
  // seconds of linger end it. Cancel is no longer looked at, since the work is done.
  while (true) {
    bool closed = false;
    auto item = run.queue().pop_for(kPollInterval, closed);
    if (item && std::holds_alternative<std::string>(*item)) {
      TQ_CHECK(handle_line(std::get<std::string>(*item), run_id, on_event, kept));
      continue;
    }
    if (closed || run.linger_over()) break;
  }
  const std::string detail = run.finish_readers(true);
  // The exit status comes first: a valid record from a trainer that then failed is not returned.
  if (!status->success()) return fail(fmt::format("Local training failed. {}", detail));
  if (!kept) return fail("Local training finished without a validated result.");
  return std::move(*kept);
}

Result<json::Value> start_local_classification_training(std::string_view manifest_path, std::string_view run_id_in,
                                                        std::string_view model_id_in, const TrainingSink& on_event) {
  const std::string run_id = TQ_TRY(safe_identifier(run_id_in, "training run id"));
  const std::string model_id = TQ_TRY(safe_identifier(model_id_in, "model id"));
  // Decided before the registry is touched, so a wrong model neither occupies the single place nor
  // starts a process.
  if (model_id != kLocalClassifierModel) {
    return fail(fmt::format(
        "The local trainer cannot train {}: it trains only its built-in CPU classifier {} (n-grams of the text "
        "columns and the numeric columns as numbers, under a logistic regression). Choose that base model.",
        model_id, kLocalClassifierModel));
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto& reg = registry();
  {
    // The test and the insertion share one lock, or two starts could both find the registry empty.
    // The lock ends with this block, because a cancel needs the mutex while the training runs.
    std::lock_guard lock(reg.mutex);
    if (!reg.runs.empty()) return fail("Another local training job is already active.");
    reg.runs.emplace(run_id, flag);
  }
  // Frees the place on every way out, by return or exception. It runs after
  // run_classification_training has ended, so a new training cannot start while the old child is
  // still being stopped. `id` refers to `run_id` above, which is declared earlier and so lives
  // longer.
  struct Unregister {
    Registry& reg;
    const std::string& id;
    ~Unregister() {
      std::lock_guard lock(reg.mutex);
      reg.runs.erase(id);
    }
  } unregister{reg, run_id};
  try {
    return run_classification_training(manifest_path, run_id, model_id, on_event, flag);
  } catch (const std::exception& e) {
    return fail(fmt::format("The local trainer stopped unexpectedly: {}", e.what()));
  }
}

// Returns at once, without waiting for the child: "cancelling" means only that the flag is set,
// and the training call itself reports the end. An id that is not running gives "idle" and no
// error, so a cancel that comes too late does no harm.
Result<json::Ordered> cancel_local_classification_training(std::string_view run_id_in) {
  const std::string run_id = TQ_TRY(safe_identifier(run_id_in, "training run id"));
  auto& reg = registry();
  std::string status = "idle";
  {
    std::lock_guard lock(reg.mutex);
    if (auto it = reg.runs.find(run_id); it != reg.runs.end()) {
      it->second->store(true, std::memory_order_seq_cst);
      status = "cancelling";
    }
  }
  json::Ordered reply;
  reply["run_id"] = run_id;
  reply["status"] = status;
  return reply;
}

}  // namespace tq::workload_drop
