// The window commands of the catalogue, the runs and the recorder. The runs block on their
// turns, so they are plain functions, which the dispatcher runs on the blocking pool.

#include "fusion/fusion_catalog.h"
#include "fusion/fusion_matrix.h"
#include "fusion/fusion_recorder.h"
#include "fusion/fusion_run.h"
#include "shell/dispatcher.h"
#include "store/db.h"

namespace tq {

TQ_COMMANDS(fusion_run) {
  registry.command("fusion_benchmark_matrix", [] { return commands::fusion_benchmark_matrix(); });
  registry.command("run_fusion_benchmark", [](shell::AppHandle app, RunFusionBenchmarkRequest request) {
    return commands::run_fusion_benchmark(app, std::move(request));
  });
  registry.command("run_fusion_benchmark_matrix", [](shell::AppHandle app, RunFusionBenchmarkMatrixRequest request) {
    return commands::run_fusion_benchmark_matrix(app, std::move(request));
  });
  registry.command("run_fusion_benchmark_matrix_live",
                   [](shell::AppHandle app, RunFusionBenchmarkMatrixRequest request, shell::Channel on_event) {
                     return commands::run_fusion_benchmark_matrix_live(app, std::move(request), std::move(on_event));
                   });
  registry.command("record_fusion_benchmark", [](Db& db, RecordFusionBenchmarkRequest result) {
    return commands::record_fusion_benchmark(db, std::move(result));
  });
}

}  // namespace tq
