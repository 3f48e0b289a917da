#include "classifiers/task_model_runtime.h"

#include <atomic>
#include <charconv>
#include <exception>
#include <stdexcept>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "classifiers/task_models.h"
#include "core/process/process.h"
#include "core/text.h"
#include "shell/bin.h"

namespace tq::task_model_runtime {

namespace {

using std::chrono::milliseconds;

// How long to keep reading pipes after the child has gone; its group is already killed then.
constexpr milliseconds kPipeLinger{2000};

Status check_rows(const std::vector<TaskModelInput>& rows) {
  if (rows.empty()) return fail("at least one row is required");
  if (rows.size() > kMaxRows) return fail("a task-model run is limited to 100,000 rows");
  for (const auto& row : rows) {
    if (text::is_blank(row.text)) return fail("task-model inputs cannot be empty");
  }
  return {};
}

// What the input writer thread ends with.
struct WriterOutcome {
  std::optional<std::string> error;
  bool panicked = false;
};

void write_rows(std::vector<TaskModelInput> rows, process::Fd pipe, WriterOutcome& outcome) {
  try {
    for (const auto& row : rows) {
      if (auto written = process::write_all(pipe, json::write(row)); !written) {
        outcome.error = fmt::format("cannot encode task-model input: {}", written.error());
        break;
      }
      if (auto written = process::write_all(pipe, "\n"); !written) {
        outcome.error = fmt::format("cannot write task-model input: {}", written.error());
        break;
      }
    }
  } catch (...) {
    outcome.panicked = true;
  }
  // Closing tells the runner its input has ended, also after an early stop.
  pipe.reset();
}

// The decoder's description of the first invalid sequence, when there is one.
std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = text::utf8_sequence(bytes, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    const std::size_t bad = static_cast<std::size_t>(-n);
    if (i + bad >= bytes.size() && bad < 4 && static_cast<unsigned char>(bytes[i]) >= 0xC2) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
  }
  return std::nullopt;
}

// The bytes a string holds outside its own object: none while it fits inside.
std::size_t heap_bytes(const std::string& s) {
  static const std::size_t inline_capacity = std::string().capacity();
  return s.capacity() > inline_capacity ? s.capacity() + 1 : 0;
}

std::size_t heap_bytes(const TaxonomyChoice& c) { return heap_bytes(c.l1) + heap_bytes(c.l2) + heap_bytes(c.l3); }

// What one parsed prediction occupies: its place in the list, its choices and their labels.
std::size_t held_bytes(const TaskModelPrediction& p) {
  std::size_t n = sizeof p + heap_bytes(p.prediction) + p.top_k.capacity() * sizeof(TaxonomyChoice);
  if (p.task_id) n += heap_bytes(*p.task_id);
  for (const auto& c : p.top_k) n += heap_bytes(c);
  return n;
}

// The runner's standard output, parsed line by line as it arrives, so that memory is bounded by
// one line and the rows, and a runner that has stopped producing can be told from a slow one.
// Only the first fault of each kind is kept; the caller decides which one counts once the child
// has ended. A line past the limit, more lines than rows, or output past the whole bound ends the
// runner at once. The whole bound counts what the runner wrote and, apart, what its parsed
// predictions occupy, which is what stays in memory until the run ends: a choice with short
// labels takes more room parsed than written.
struct OutputReader {
  using Clock = std::chrono::steady_clock;

  process::Child& child;
  std::size_t line_limit = 0;
  std::size_t output_limit = 0;
  std::size_t rows = 0;
  std::atomic<Clock::rep> last_line{Clock::now().time_since_epoch().count()};
  std::atomic<std::size_t> lines{0};  // lines that are not blank
  std::optional<std::string> refusal{};
  std::optional<std::string> utf8_fault{};
  std::optional<std::string> parse_fault{};
  std::vector<TaskModelPrediction> predictions{};
  std::size_t held = 0;            // bytes the parsed predictions occupy
  std::string pending{};          // the start of a line whose end has not arrived
  std::size_t pending_offset = 0;  // offset of `pending` in the whole output

  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_line.load())); }

  void refuse(std::string why) {
    refusal = std::move(why);
    child.kill();
  }

  // `raw` includes its line feed when it has one, as a decoder of the whole output sees it.
  void line(std::string_view raw, std::size_t offset) {
    std::string_view line = raw;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::is_blank(line)) return;
    last_line.store(Clock::now().time_since_epoch().count());
    if (lines.fetch_add(1) + 1 > rows) {
      return refuse(fmt::format("task-model runtime returned more than {} predictions for {} rows", rows, rows));
    }
    if (utf8_fault) return;
    if (auto bad = utf8_error(raw)) {
      // Report the offset in the whole output, as a decoder of all of it would.
      const auto from = bad->rfind(' ');
      utf8_fault = bad->substr(0, from + 1) + std::to_string(offset + std::stoull(bad->substr(from + 1)));
      return;
    }
    // Invalid UTF-8 further on still outranks a line that does not parse.
    if (parse_fault) return;
    auto prediction = json::read<TaskModelPrediction>(line);
    if (!prediction) {
      parse_fault = fmt::format("invalid task-model output: {}", prediction.error());
      return;
    }
    // The list of choices grew by doubling while it was read; only what it holds is kept.
    prediction->top_k.shrink_to_fit();
    held += held_bytes(*prediction);
    if (held > output_limit) return refuse(past_bound());
    predictions.push_back(std::move(*prediction));
  }

  std::string past_bound() const {
    return fmt::format("task-model runtime returned more than {} bytes of predictions: run fewer rows at a time",
                       output_limit);
  }

  bool too_long(std::size_t bytes) {
    if (bytes <= line_limit) return false;
    refuse(fmt::format("invalid task-model output: a line longer than {} bytes", line_limit));
    return true;
  }

  // Only the new chunk is scanned for line feeds, so a long line costs its length once.
  void feed(std::string_view chunk, std::size_t chunk_offset) {
    if (chunk_offset + chunk.size() > output_limit) return refuse(past_bound());
    for (std::size_t nl; !refusal && (nl = chunk.find('\n')) != std::string_view::npos;) {
      if (too_long(pending.size() + nl)) return;
      if (pending.empty()) {
        line(chunk.substr(0, nl + 1), chunk_offset);
      } else {
        pending.append(chunk.substr(0, nl + 1));
        line(pending, pending_offset);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
      chunk_offset += nl + 1;
      pending_offset = chunk_offset;
    }
    if (refusal || too_long(pending.size() + chunk.size())) return;
    pending.append(chunk);
  }

  void drain(const process::Fd& fd) {
    char buf[65536];
    std::size_t offset = 0;
    while (!refusal) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      feed(std::string_view(buf, static_cast<std::size_t>(n)), offset);
      offset += static_cast<std::size_t>(n);
    }
    if (!refusal && !pending.empty()) line(pending, pending_offset);
  }
};

// The runner's standard error, its head and its tail: a traceback ends it. Read until the end
// of the stream, or until `linger` has passed once the runner is gone (something it left
// behind may hold the pipe open).
struct ErrorReader {
  using Clock = std::chrono::steady_clock;

  std::size_t head_limit = 0;
  std::size_t tail_limit = 0;
  std::string head{};
  std::string tail{};
  std::size_t after_head = 0;  // bytes read past the head
  std::atomic<Clock::rep> give_up{Clock::time_point::max().time_since_epoch().count()};

  void take(std::string_view chunk) {
    const std::size_t n = std::min(chunk.size(), head_limit - std::min(head_limit, head.size()));
    head.append(chunk.substr(0, n));
    chunk.remove_prefix(n);
    after_head += chunk.size();
    tail.append(chunk);
    // Trimmed in large steps so that a flood costs a copy per `tail_limit` bytes, not per read.
    if (tail.size() > 2 * tail_limit) tail.erase(0, tail.size() - tail_limit);
  }

  void drain(const process::Fd& fd) {
    char buf[65536];
    for (;;) {
      pollfd p{fd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (Clock::now().time_since_epoch().count() >= give_up.load()) break;
        continue;
      }
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      take(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  void linger(milliseconds time) { give_up.store((Clock::now() + time).time_since_epoch().count()); }

  std::string text() {
    if (tail.size() > tail_limit) tail.erase(0, tail.size() - tail_limit);
    std::string out = std::move(head);
    if (after_head > tail.size()) out += fmt::format("\n[... {} bytes left out ...]\n", after_head - tail.size());
    return out + tail;
  }
};

}  // namespace

Result<std::vector<TaskModelPrediction>> run_blocking(RunTaskModelRequest request, const RunLimits& limits) {
  TQ_CHECK(check_rows(request.rows));
  const task_models::InstalledTaskModel installed =
      TQ_TRY(task_models::installed_task_model(request.model_id, request.version));
  const std::filesystem::path base = TQ_TRY(task_models::cached_base_model(installed.manifest.runtime.base_model.id));
  const std::string python = TQ_TRY(bin::mlx_python());

  process::Command cmd(python);
  cmd.arg("-c").arg(std::string(runner_script()));
  cmd.arg("--bundle").arg(installed.dir.string());
  cmd.arg("--base-model").arg(base.string());
  cmd.set_env("PATH", bin::runtime_path());
  cmd.stdin_mode = process::Stdio::pipe();
  cmd.stdout_mode = process::Stdio::pipe();
  cmd.stderr_mode = process::Stdio::pipe();

  auto spawned = process::Child::spawn(cmd);
  if (!spawned) return fail(fmt::format("cannot start task-model runtime: {}", spawned.error()));
  process::Child child = std::move(*spawned);
  process::Fd input = child.take_stdin();
  if (!input) return fail("task-model runtime has no stdin");

  // Both outputs are drained from the start, so a chatty runner never stalls on a full pipe.
  ErrorReader err{.head_limit = limits.stderr_head, .tail_limit = limits.stderr_tail};
  std::thread err_reader([&err, fd = child.take_stderr()] {
    try {
      err.drain(fd);
    } catch (...) {
      // What was kept so far still tells what happened.
    }
  });
  const std::size_t row_count = request.rows.size();
  OutputReader output{
      .child = child, .line_limit = limits.line_limit, .output_limit = limits.output_limit, .rows = row_count};
  // One place per row from the start: a list that grows by doubling would hold up to twice the
  // places, and move every prediction, while the runner works.
  output.predictions.reserve(row_count);
  bool reader_panicked = false;
  std::thread reader([&output, &reader_panicked, fd = child.take_stdout()] {
    try {
      output.drain(fd);
    } catch (...) {
      reader_panicked = true;
      output.child.kill();
    }
  });
  WriterOutcome writer_outcome;
  // A thread that cannot be created throws; the caller reports it as a worker failure, and the
  // child is killed and reaped as it goes out of scope.
  std::thread writer;
  try {
    writer = std::thread(write_rows, std::move(request.rows), std::move(input), std::ref(writer_outcome));
  } catch (...) {
    child.kill();
    reader.join();
    err.linger(kPipeLinger);
    err_reader.join();
    throw;
  }
  // The runner may take as long as it needs while predictions keep coming; only silence ends it.
  bool timed_out = false;
  std::optional<process::ExitStatus> status;
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(output.last() + limits.silence - OutputReader::Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      child.kill();
      status = child.wait();
      break;
    }
    if ((status = child.wait_for(left))) break;
  }
  // The child's group is gone with it, so its end of the output pipe is closed.
  reader.join();
  err.linger(kPipeLinger);
  err_reader.join();
  writer.join();

  if (writer_outcome.panicked) return fail("task-model input writer panicked");
  if (reader_panicked) throw std::runtime_error("task-model output reader failed");
  // What ended the runner early outranks what the runner made of being ended.
  if (output.refusal) return fail(*output.refusal);
  if (timed_out) {
    return fail(fmt::format("task-model runtime exited with {}: {} without a prediction ({} of {} rows done)",
                            status->describe(), process::timed_out_message(limits.silence),
                            output.lines.load(), row_count));
  }
  if (writer_outcome.error) return fail(*writer_outcome.error);
  if (!status->success()) {
    return fail(fmt::format("task-model runtime exited with {}: {}", status->describe(),
                            text::trim(text::from_utf8_lossy(err.text()))));
  }
  if (output.utf8_fault) return fail(fmt::format("task-model runtime returned invalid UTF-8: {}", *output.utf8_fault));
  if (output.parse_fault) return fail(*output.parse_fault);
  std::vector<TaskModelPrediction> predictions = std::move(output.predictions);
  if (predictions.size() != row_count) {
    return fail(fmt::format("task-model runtime returned {} predictions for {} rows", predictions.size(), row_count));
  }
  return predictions;
}

bool expected_label_matches(std::string_view expected, const TaxonomyChoice& choice) {
  if (expected == std::to_string(choice.l3_id)) return true;
  const std::string_view label = text::trim(choice.l3);
  if (expected.size() != label.size()) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(expected[i]) != lower(label[i])) return false;
  }
  return true;
}

}  // namespace tq::task_model_runtime
