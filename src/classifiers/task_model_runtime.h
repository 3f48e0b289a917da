#pragma once

// Running installed task models: the runner child (a fixed script in the MLX-VLM runtime's
// Python) fed rows as JSON lines, and the three runs built on it: rows from the window, a
// test-data file with its review CSV, and a stored custom evaluation recorded as benchmark rows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tq {
class Db;
}

namespace tq::task_model_runtime {

struct TaskModelInput {
  std::optional<std::string> task_id;
  std::string text;
};
TQ_JSON_RECORD(TaskModelInput, TQ_JSON_FIELD(task_id), TQ_JSON_FIELD(text))

struct TaxonomyChoice {
  std::int64_t l1_id = 0;
  std::string l1;
  std::int64_t l2_id = 0;
  std::string l2;
  std::int64_t l3_id = 0;
  std::string l3;
  double probability = 0;
};
TQ_JSON_RECORD(TaxonomyChoice, TQ_JSON_FIELD(l1_id), TQ_JSON_FIELD(l1), TQ_JSON_FIELD(l2_id),
               TQ_JSON_FIELD(l2), TQ_JSON_FIELD(l3_id), TQ_JSON_FIELD(l3), TQ_JSON_FIELD(probability))

struct TaskModelPrediction {
  std::optional<std::string> task_id;
  TaxonomyChoice prediction;
  std::vector<TaxonomyChoice> top_k;
  std::uint64_t elapsed_ms = 0;
};
TQ_JSON_RECORD(TaskModelPrediction, TQ_JSON_FIELD(task_id), TQ_JSON_FIELD(prediction),
               TQ_JSON_FIELD(top_k), TQ_JSON_FIELD(elapsed_ms))

struct RunTaskModelRequest {
  std::string model_id;
  std::string version;
  std::vector<TaskModelInput> rows;
};
TQ_JSON_RECORD(RunTaskModelRequest, TQ_JSON_FIELD(model_id), TQ_JSON_FIELD(version), TQ_JSON_FIELD(rows))

inline constexpr std::size_t kMaxRows = 100'000;

// Bounds on one runner child. A runner is ended when it falls silent, never for the length of
// an honest run: `silence` is the longest wait for its next prediction (the first one includes
// loading the model). Its output is bounded per line, in lines through the row count, and in all:
// the predictions are held until the runner ends, and a line each under the line limit times
// 100,000 rows would not fit in memory. The whole bound applies to the bytes the runner writes
// and, apart, to the bytes its parsed predictions occupy, and ends the runner the moment either
// passes it. It leaves room for the largest honest run (100,000 rows of 20 short choices
// write about 280 MB and hold about 330 MB). Its standard error keeps its head and its tail,
// where a traceback ends.
struct RunLimits {
  std::chrono::milliseconds silence = std::chrono::minutes(10);
  std::size_t line_limit = std::size_t{16} << 20;
  std::size_t output_limit = std::size_t{1} << 30;
  std::size_t stderr_head = std::size_t{512} << 10;
  std::size_t stderr_tail = std::size_t{512} << 10;
};

// The Python program the runner child executes, given after "-c".
std::string_view runner_script();

// One prediction per row, in row order. Blocking: callers run it on the blocking pool.
Result<std::vector<TaskModelPrediction>> run_blocking(RunTaskModelRequest request, const RunLimits& limits = {});

// Whether an expected label names the predicted leaf: its id in decimal exactly, or its label
// (trimmed) with ASCII case folded.
bool expected_label_matches(std::string_view expected, const TaxonomyChoice& choice);

// ---- Runs over a test-data file.

struct RunTaskModelFileRequest {
  std::string model_id;
  std::string version;
  std::string path;
};
TQ_JSON_RECORD(RunTaskModelFileRequest, TQ_JSON_FIELD(model_id), TQ_JSON_FIELD(version), TQ_JSON_FIELD(path))

struct ReviewRow {
  std::string task_id;
  std::string input;
  std::optional<std::string> expected;
};

struct TaskModelFileRun {
  std::uint64_t rows = 0;
  std::uint64_t labeled_rows = 0;
  std::uint64_t right = 0;
  std::optional<double> accuracy;
  std::uint64_t elapsed_ms = 0;
  std::string output_path;
};
TQ_JSON_RECORD(TaskModelFileRun, TQ_JSON_FIELD(rows), TQ_JSON_FIELD(labeled_rows), TQ_JSON_FIELD(right),
               TQ_JSON_FIELD(accuracy), TQ_JSON_FIELD(elapsed_ms), TQ_JSON_FIELD(output_path))

// Rows of a comma- or tab-delimited file with a header.
Result<std::vector<ReviewRow>> read_review_rows(const std::filesystem::path& path, char delimiter);
// Rows of a JSON Lines file.
Result<std::vector<ReviewRow>> read_json_lines_rows(const std::filesystem::path& path);

Result<TaskModelFileRun> run_file_blocking(const RunTaskModelFileRequest& request,
                                           const std::filesystem::path& review_dir,
                                           const RunLimits& limits = {});

// ---- Runs over a stored custom evaluation.

struct RunTaskModelEvalRequest {
  std::string eval_id;
  std::string model_id;
  std::string version;
  std::optional<std::uint32_t> max_examples;
};
TQ_JSON_RECORD(RunTaskModelEvalRequest, TQ_JSON_FIELD(eval_id), TQ_JSON_FIELD(model_id),
               TQ_JSON_FIELD(version), TQ_JSON_FIELD(max_examples))

struct TaskModelEvalRun {
  std::string run_id;
  std::string eval_id;
  std::string model;
  std::uint64_t rows = 0;
  std::uint64_t right = 0;
  double accuracy = 0;
  std::uint64_t elapsed_ms = 0;
};
TQ_JSON_RECORD(TaskModelEvalRun, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(eval_id), TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(rows), TQ_JSON_FIELD(right), TQ_JSON_FIELD(accuracy), TQ_JSON_FIELD(elapsed_ms))

Result<TaskModelEvalRun> run_task_model_eval(Db& db, const RunTaskModelEvalRequest& request,
                                             const RunLimits& limits = {});

}  // namespace tq::task_model_runtime
