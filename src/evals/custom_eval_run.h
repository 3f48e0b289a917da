#pragma once

// A stored custom evaluation played on a warm local slot: one headless turn per example, each
// answer scored with the evaluation's rule and stored as a benchmark row (mode "custom-eval"),
// under the process-wide benchmark-run slot. The run blocks on its turns: call it on a
// blocking worker.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/run_records.h"
#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"

namespace tq {

class Db;

namespace chat {
class LocalSlots;
}

namespace custom_evals {

struct RunCustomEvalRequest {
  std::string eval_id;
  std::optional<std::string> run_id;
  std::optional<std::uint32_t> slot_id;
  std::optional<std::uint32_t> max_examples;
};
TQ_JSON_RECORD(RunCustomEvalRequest, TQ_JSON_FIELD(eval_id), TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(slot_id),
               TQ_JSON_FIELD(max_examples))

struct CustomEvalRunRow {
  std::string task_id;
  std::string status;
  double score = 0.0;
  std::optional<std::uint64_t> elapsed_ms;
};
TQ_JSON_RECORD(CustomEvalRunRow, TQ_JSON_FIELD(task_id), TQ_JSON_FIELD(status), TQ_JSON_FIELD(score),
               TQ_JSON_FIELD(elapsed_ms))

struct CustomEvalRun {
  std::string schema_version;
  std::string run_id;
  std::string eval_id;
  std::string name;
  std::string model;
  std::uint64_t rows = 0;
  std::uint64_t ok_rows = 0;
  std::uint64_t error_rows = 0;
  std::optional<double> avg_score;
  std::vector<CustomEvalRunRow> results;
};
TQ_JSON_RECORD(CustomEvalRun, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(eval_id),
               TQ_JSON_FIELD(name), TQ_JSON_FIELD(model), TQ_JSON_FIELD(rows), TQ_JSON_FIELD(ok_rows),
               TQ_JSON_FIELD(error_rows), TQ_JSON_FIELD(avg_score), TQ_JSON_FIELD(results))

// Polled while a turn runs; true when the run was cancelled.
using EvalCancelled = std::function<bool()>;

// One standalone headless turn on a slot: the slot id, the session id, the prompt, the capture
// run id and the cancel check that stops the turn in flight.
using EvalTurn = std::function<Result<chat::BenchmarkChatResult>(std::uint32_t slot_id, std::string_view session_id,
                                                                 std::string_view prompt, std::string capture_run_id,
                                                                 const EvalCancelled& cancelled)>;

// What a run reaches; `run_deps` fills it from the application, tests replace parts.
struct RunDeps {
  shell::AppHandle app;
  std::shared_ptr<Db> db;
  std::shared_ptr<const chat::LocalSlots> slots;
  EvalTurn turn;
  std::function<Result<std::string>()> new_run_id;
  std::function<std::int64_t()> now_ms;
};

// The store, the registered slots, `chat::agent_chat` and the trace store's run ids.
RunDeps run_deps(const shell::AppHandle& app);

// The body of both run commands; events go to `on_event` when there is one. Every failure,
// including an unexpected exception, is one line of error text. A run in which the model
// answered no example fails; an answer the rule cannot score counts 0. A row whose turn a cancel
// stopped is stored and reported "cancelled" with no score.
Result<CustomEvalRun> run_custom_eval_inner(const RunDeps& deps, const RunCustomEvalRequest& request,
                                            const std::optional<shell::Channel>& on_event);

Result<CustomEvalRun> run_custom_eval(const shell::AppHandle& app, const RunCustomEvalRequest& request);
Result<CustomEvalRun> run_custom_eval_live(const shell::AppHandle& app, const RunCustomEvalRequest& request,
                                           const shell::Channel& on_event);

}  // namespace custom_evals

}  // namespace tq
