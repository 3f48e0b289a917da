#pragma once

// One Fusion benchmark run for one candidate: the request and its resolution, the plan of one
// row per task and mode, what a dry and a live run do with each row, and the single-run
// operation that holds the benchmark-run slot around it. A live run blocks on its turns: call
// it on a blocking worker.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"

namespace tq {

class Db;

namespace chat {
class LocalSlots;
}

namespace fusion {
class BenchmarkTurns;
}

inline constexpr std::string_view kFusionRunSchema = "tarnquiver.fusion_benchmark_run.v1";

struct RunFusionBenchmarkRequest {
  std::optional<std::string> run_id;
  std::optional<std::string> suite;
  std::optional<std::string> candidate;
  std::optional<std::string> route;
  std::optional<std::vector<std::string>> modes;
  std::optional<std::vector<std::string>> task_ids;
  std::optional<std::string> model;
  std::optional<bool> dry_run;
  std::optional<bool> record_skips;
};
TQ_JSON_RECORD(RunFusionBenchmarkRequest, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(suite), TQ_JSON_FIELD(candidate),
               TQ_JSON_FIELD(route), TQ_JSON_FIELD(modes), TQ_JSON_FIELD(task_ids), TQ_JSON_FIELD(model),
               TQ_JSON_FIELD(dry_run), TQ_JSON_FIELD(record_skips))

struct FusionBenchmarkPlanRow {
  std::string run_id;
  std::string route;
  std::string task_id;
  std::string mode;
  std::string model;
  std::string prompt;
  std::string expected_signal;
  bool ready = false;
  std::string reason;
};
TQ_JSON_RECORD(FusionBenchmarkPlanRow, TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(route), TQ_JSON_FIELD(task_id),
               TQ_JSON_FIELD(mode), TQ_JSON_FIELD(model), TQ_JSON_FIELD(prompt), TQ_JSON_FIELD(expected_signal),
               TQ_JSON_FIELD(ready), TQ_JSON_FIELD(reason))

struct FusionBenchmarkRun {
  std::string schema_version;
  std::string run_id;
  bool dry_run = true;
  std::uint64_t recorded_skips = 0;
  std::vector<FusionBenchmarkPlanRow> rows;
};
TQ_JSON_RECORD(FusionBenchmarkRun, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(run_id), TQ_JSON_FIELD(dry_run),
               TQ_JSON_FIELD(recorded_skips), TQ_JSON_FIELD(rows))

namespace fusion {

// What a run reaches of the rest of the system. `run_context(app)` fills it from the
// application's shared state; tests replace single members.
struct RunContext {
  shell::AppHandle app;
  std::shared_ptr<Db> db;  // may be null until a row needs the store
  std::shared_ptr<const chat::LocalSlots> slots;
  std::shared_ptr<BenchmarkTurns> turns;
  std::function<bool()> signed_in;
  std::function<std::int64_t()> now_ms;
};

// The registered BenchmarkTurns, when one is (tests register scripted turns), else the runtime's.
RunContext run_context(const shell::AppHandle& app);

// Where a runner driven by a matrix run reports its rows.
struct RunEvents {
  std::optional<shell::Channel> on_event;
  std::optional<std::string> event_candidate;
  std::optional<std::string> event_run_id;
};

// What the executed rows of a run came to.
struct RowTally {
  std::uint64_t answered = 0;
  std::optional<std::string> first_failure;  // "{task}: {detail}" of the first row not answered
};

// "fusion-{}" with the milliseconds since the Unix epoch.
std::string generated_run_id(const RunContext& ctx);

}  // namespace fusion

namespace commands {

// The runner: does not claim the benchmark-run slot, but polls its cancel flag before each row.
Result<FusionBenchmarkRun> run_fusion_benchmark_inner(const fusion::RunContext& ctx, RunFusionBenchmarkRequest request,
                                                      const fusion::RunEvents& events = {},
                                                      fusion::RowTally* tally = nullptr);

// Claims the slot under the run id, runs, and frees the slot whatever the outcome. A live run
// whose executed rows were none of them answered fails; its rows stay stored.
Result<FusionBenchmarkRun> run_fusion_benchmark(const fusion::RunContext& ctx, RunFusionBenchmarkRequest request);
Result<FusionBenchmarkRun> run_fusion_benchmark(const shell::AppHandle& app, RunFusionBenchmarkRequest request);

}  // namespace commands

namespace fusion {

// The operation's error text for anything that escaped it.
std::string internal_error(std::exception_ptr error);

}  // namespace fusion

}  // namespace tq
