#include "classifiers/task_model_runtime.h"

#include <atomic>
#include <charconv>
#include <exception>
#include <stdexcept>
#include <unistd.h>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "classifiers/task_models.h"
#include "core/process.h"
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

// The runner's standard output, parsed line by line while the runner still works so the
// parsing overlaps the model's time. Only the first fault of each kind is kept; the caller
// decides which one counts once the child has ended.
struct OutputReader {
  std::size_t limit = 0;
  std::size_t total = 0;
  bool truncated = false;
  std::optional<std::string> utf8_fault;
  std::optional<std::string> parse_fault;
  std::vector<TaskModelPrediction> predictions;
  std::string pending;
  std::size_t pending_offset = 0;  // offset of `pending` in the whole output

  // `line` includes its line feed when it has one.
  void line(std::string_view line, std::size_t offset) {
    if (utf8_fault) return;
    if (auto bad = utf8_error(line)) {
      // Report the offset in the whole output, as a decoder of all of it would.
      const auto from = bad->rfind(' ');
      utf8_fault = bad->substr(0, from + 1) + std::to_string(offset + std::stoull(bad->substr(from + 1)));
      return;
    }
    // Invalid UTF-8 further on still outranks a line that does not parse.
    if (parse_fault) return;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::is_blank(line)) return;
    auto prediction = json::read<TaskModelPrediction>(line);
    if (!prediction) {
      parse_fault = fmt::format("invalid task-model output: {}", prediction.error());
      return;
    }
    predictions.push_back(std::move(*prediction));
  }

  void feed(std::string_view chunk) {
    if (truncated) return;
    if (total + chunk.size() > limit) {
      truncated = true;
      return;
    }
    total += chunk.size();
    pending.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      line(std::string_view(pending).substr(start, nl + 1 - start), pending_offset + start);
    }
    pending.erase(0, start);
    pending_offset += start;
  }

  void finish() {
    if (!truncated && !pending.empty()) line(pending, pending_offset);
  }

  void drain(const process::Fd& fd) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    finish();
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
  process::Capture err(child.take_stderr(), limits.stderr_limit);
  OutputReader output;
  output.limit = limits.stdout_limit;
  bool reader_panicked = false;
  std::thread reader([&output, &reader_panicked, fd = child.take_stdout()] {
    try {
      output.drain(fd);
    } catch (...) {
      reader_panicked = true;
    }
  });
  const std::size_t row_count = request.rows.size();
  WriterOutcome writer_outcome;
  // A thread that cannot be created throws; the caller reports it as a worker failure, and the
  // child is killed and reaped as it goes out of scope.
  std::thread writer;
  try {
    writer = std::thread(write_rows, std::move(request.rows), std::move(input), std::ref(writer_outcome));
  } catch (...) {
    child.kill();
    reader.join();
    throw;
  }
  const milliseconds deadline = limits.base_deadline + limits.per_row * static_cast<long>(row_count);
  bool timed_out = false;
  std::optional<process::ExitStatus> status = child.wait_for(deadline);
  if (!status) {
    timed_out = true;
    child.kill();
    status = child.wait();
  }
  // The child's group is gone with it, so its end of the output pipe is closed.
  reader.join();
  const process::Captured stderr_data = err.finish(kPipeLinger);
  writer.join();

  if (writer_outcome.panicked) return fail("task-model input writer panicked");
  if (timed_out) {
    return fail(fmt::format("task-model runtime exited with {}: {}", status->describe(),
                            process::timed_out_message(deadline)));
  }
  if (writer_outcome.error) return fail(*writer_outcome.error);
  if (!status->success()) {
    return fail(fmt::format("task-model runtime exited with {}: {}", status->describe(),
                            text::trim(text::from_utf8_lossy(stderr_data.data))));
  }
  if (reader_panicked) throw std::runtime_error("task-model output reader failed");
  if (output.truncated) {
    return fail(fmt::format("invalid task-model output: more than {} bytes", limits.stdout_limit));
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
