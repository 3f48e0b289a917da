// Runs a packed task model over many rows through run_blocking, against a shell feeding the same
// runner script the same rows from a file, in one run each.
//
//   build/debug/bench/bench_task_model_run_bench [rows=20000] [runs=3]
//
// Needs /usr/bin/python3 with numpy and sh. Target: ours within 1.2x of the shell.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "classifiers/task_model_runtime.h"
#include "classifiers/task_models.h"
#include "core/json/json.h"
#include "core/process/process.h"
#include "shell/bin.h"

namespace fs = std::filesystem;
using namespace tq;
using Clock = std::chrono::steady_clock;

namespace {

// Exits with status 1, which keeps a broken setup or run apart from status 2, returned by main
// when the ratio misses its target. Since it never returns, code after a failed check can use the
// result directly.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "task model run bench: %s\n", why.c_str());
  std::exit(1);
}

// The steady clock never goes backwards, so a change of the system time cannot distort a
// measurement.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes a copy, so the caller's samples keep their run order. It needs at least one sample. An
// even count gives the upper of the two middle values, not their mean: four samples answer index
// 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Phrase i belongs to leaf i of kLeaves. Both are indexed with i % 6, so the two tables must keep
// the same length and order.
const char* const kPhrases[] = {"refund please", "charged twice", "package late", "box damaged",
                                "forgot password", "invoice missing"};
const char* const kLeaves[][3] = {{"Billing", "Payments", "Refund"},   {"Billing", "Payments", "Double charge"},
                                  {"Shipping", "Delivery", "Late"},    {"Shipping", "Delivery", "Damaged"},
                                  {"Account", "Access", "Password"},   {"Billing", "Invoices", "Missing invoice"}};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 20000;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;

  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/tq-task-model-run-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path dir(tmpl);
  // One model home for everything: the packer gets it as --model-home, this process through the
  // environment, and the shell run takes its base model from it.
  const fs::path models = dir / "models";
  ::setenv("TARNQUIVER_MODEL_HOME", models.c_str(), 1);

  {
    // Twenty rows for each of the six leaves. Row 7 takes index 1 and reads "hello charged twice
    // thanks 7,Billing,Payments,Double charge". No field holds a comma, so none needs quoting. The
    // enclosing block closes the stream, which flushes the file before the packer opens it.
    std::ofstream train(dir / "train.csv");
    train << "text,l1,l2,l3\n";
    for (int i = 0; i < 120; ++i) {
      const auto& leaf = kLeaves[i % 6];
      train << "hello " << kPhrases[i % 6] << " thanks " << i << "," << leaf[0] << "," << leaf[1] << "," << leaf[2] << "\n";
    }
  }
  const fs::path package = dir / "bench.tarnquiver-model";
  auto packed = process::run({"/usr/bin/python3", (fs::path(TQ_SOURCE_DIR) / "tools/task_model_pack.py").string(),
                              "--csv", (dir / "train.csv").string(), "--out", package.string(), "--id", "bench",
                              "--model-home", models.string()},
                             {.timeout = std::chrono::minutes(5)});
  // Two failures end here: the process gave no result, where only error() has a message, or the
  // script ended with a failing status, where its own error output says why.
  if (!packed || !packed->status.success()) die("packing failed: " + (packed ? packed->err : packed.error()));
  // Callbacks that report no snapshots and no progress and refuse each download, so the install
  // has to manage with what the packer left on disk.
  task_models::BaseModelDownloads none{[] { return std::vector<models::SnapshotInfo>{}; },
                                       [](std::string_view) -> Result<std::string> { return fail("no download"); },
                                       [] { return std::vector<agent_ops::DownloadProgress>{}; }};
  if (auto installed = task_models::install_task_model(none, package.string()); !installed) die(installed.error());
  // The packer is given an id but no version, so "1.0.0" here and in the request below must match
  // the version it writes by itself.
  auto resolved = task_models::installed_task_model("bench", "1.0.0");
  if (!resolved) die(resolved.error());
  auto python = bin::mlx_python();
  if (!python) die(python.error());

  std::vector<task_model_runtime::TaskModelInput> inputs;
  std::string lines;
  // Both sides get their input from the same row object. Row 7 has the id "7" and the text
  // "customer 7 says charged twice". The JSON line must be written before the row is moved into
  // inputs.
  for (std::size_t i = 0; i < rows; ++i) {
    task_model_runtime::TaskModelInput row{std::to_string(i), fmt::format("customer {} says {}", i, kPhrases[i % 6])};
    lines += json::write(row) + "\n";
    inputs.push_back(std::move(row));
  }
  const fs::path rows_file = dir / "rows.jsonl";
  // The unnamed stream is destroyed at the end of this statement, so the file is complete before a
  // shell run reads it.
  std::ofstream(rows_file) << lines;

  // The two sides take turns within each round, so a slow spell of the machine is likely to touch
  // both and not just one.
  std::vector<double> ours, shell;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    auto predictions = task_model_runtime::run_blocking({"bench", "1.0.0", inputs});
    // The time is taken before the result is checked, so the checks cost nothing in the figure.
    ours.push_back(seconds_since(t));
    if (!predictions) die(predictions.error());
    if (predictions->size() != rows) die("wrong prediction count");

    // The shell reads the rows from the file itself; the script and paths are positional
    // arguments, never part of the command text.
    t = Clock::now();
    // The second "sh" fills $0, so $1 is the interpreter, $2 the script, $3 the bundle, $4 the
    // base model and $5 the rows file. With exec, Python replaces the shell, and the process
    // waited for is Python itself. Its predictions go to /dev/null, so this side never parses
    // them.
    auto plain = process::run(
        {"sh", "-c", "exec \"$1\" -c \"$2\" --bundle \"$3\" --base-model \"$4\" < \"$5\" > /dev/null", "sh", *python,
         std::string(task_model_runtime::runner_script()), resolved->dir.string(),
         (models / "tarnquiver-hash-encoder-128").string(), rows_file.string()},
        {.timeout = std::chrono::minutes(30)});
    shell.push_back(seconds_since(t));
    if (!plain || !plain->status.success()) die("shell run failed: " + (plain ? plain->err : plain.error()));
  }
  // With an error code passed in, a failed removal does not throw and the result is still printed.
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double a = median(ours), b = median(shell);
  std::printf("rows=%zu run_blocking=%.3fs shell=%.3fs ratio=%.2fx (target <= 1.2x)\n", rows, a, b, a / b);
  // For example, 2.3 s against 2.0 s is a ratio of 1.15 and returns 0, while 2.5 s against 2.0 s
  // is 1.25 and returns 2.
  return a / b <= 1.2 ? 0 : 2;
}
