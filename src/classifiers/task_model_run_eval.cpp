// A task-model run over a stored custom evaluation: every example scored against its expected
// label and recorded as one benchmark row, beside the other benchmark results.
#include <algorithm>

#include <fmt/format.h>

#include "classifiers/task_model_runtime.h"
#include "core/text.h"
#include "store/db.h"

namespace tq::task_model_runtime {

namespace {

// Keeps the order given, so ids 12, 4 and 7 become "12,4,7"; an empty list gives an empty string.
std::string top_k_ids(const std::vector<TaxonomyChoice>& top_k) {
  std::string out;
  for (const auto& choice : top_k) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(choice.l3_id);
  }
  return out;
}

}  // namespace

// The whole batch is predicted before the first row is recorded, so a run that fails leaves no
// benchmark rows behind.
Result<TaskModelEvalRun> run_task_model_eval(Db& db, const RunTaskModelEvalRequest& request,
                                             const RunLimits& limits) {
  const std::optional<db::CustomEvalRow> eval = TQ_TRY(db.get_custom_eval(request.eval_id));
  if (!eval) return fail(fmt::format("unknown custom eval: {}", request.eval_id));
  std::vector<db::CustomEvalExampleRow> examples = TQ_TRY(db.list_custom_eval_examples(request.eval_id));
  if (request.max_examples) {
    // A limit of 0 is raised to 1, since run_blocking refuses an empty batch. A limit above the
    // number of examples changes nothing.
    const std::size_t keep = std::max<std::size_t>(*request.max_examples, 1);
    if (examples.size() > keep) examples.resize(keep);
  }

  RunTaskModelRequest run{request.model_id, request.version, {}};
  run.rows.reserve(examples.size());
  for (const auto& example : examples) run.rows.push_back(TaskModelInput{example.task_id, example.prompt});
  const std::string model = fmt::format("{}@{}", request.model_id, request.version);
  // The steady clock measures the duration because changes of the system time do not disturb it;
  // the run id below takes wall time instead.
  const auto started = std::chrono::steady_clock::now();
  const std::vector<TaskModelPrediction> predictions = TQ_TRY(run_blocking(std::move(run), limits));

  TaskModelEvalRun answer;
  answer.run_id = fmt::format("task-model-{}-{}", request.eval_id,
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
  answer.eval_id = request.eval_id;
  answer.model = model;
  // Predictions are matched to examples by position, not by task id. run_blocking succeeds only
  // with one prediction per row, so both indexes stay in range.
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    const auto& example = examples[i];
    const auto& p = predictions[i];
    // expected_label_matches trims the predicted label but not this argument, so the stored text
    // is trimmed first.
    const std::string expected(text::trim(example.expected));
    const bool right = expected_label_matches(expected, p.prediction);
    answer.right += right ? 1 : 0;
    db::FusionBenchmarkInput row;
    row.run_id = answer.run_id;
    row.task_id = example.task_id;
    row.mode = "custom-eval";
    row.model = model;
    row.elapsed_ms = p.elapsed_ms;
    row.score = right ? 1.0 : 0.0;
    row.status = "ok";
    row.notes = fmt::format("task-model:{}; expected={}; predicted={}; top_k={}", eval->eval_id, expected,
                            p.prediction.l3_id, top_k_ids(p.top_k));
    row.split = "none";
    row.harness_sha256 = eval->harness_sha256;
    row.runtime_backend = "local";
    // Rows already written stay when a later one fails.
    TQ_CHECK(db.record_fusion_benchmark(row));
  }
  answer.rows = predictions.size();
  // 6 right of 8 rows gives 0.75; the test avoids a division by zero.
  answer.accuracy = answer.rows ? static_cast<double>(answer.right) / static_cast<double>(answer.rows) : 0.0;
  // Includes the time spent recording the rows, unlike the per-row times.
  answer.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return answer;
}

}  // namespace tq::task_model_runtime
