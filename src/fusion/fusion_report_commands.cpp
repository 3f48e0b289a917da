// The window commands of the Fusion listings, summaries and export packets. They run inside the
// command handler and write without the path confinement of outside callers.
#include <cstdint>
#include <optional>

#include "fusion/automationbench_handoff.h"
#include "fusion/fusion_comparison.h"
#include "fusion/fusion_results.h"
#include "fusion/fusion_run_summary.h"
#include "shell/dispatcher.h"
#include "store/db.h"

namespace tq {

TQ_COMMANDS(fusion_reports) {
  using OptU32 = std::optional<std::uint32_t>;

  // An absent limit is passed on as absent, and the operation picks its own default: 50 rows for
  // this listing, 500 for the route summary below.
  registry.command("fusion_benchmark_results",
                   [](Db& db, OptU32 limit) { return commands::fusion_benchmark_results(db, limit); });
  registry.command("fusion_benchmark_summary",
                   [](Db& db, OptU32 limit) { return commands::fusion_benchmark_summary(db, limit); });
  registry.command("fusion_benchmark_run_summary",
                   [](Db& db, OptU32 limit) { return commands::fusion_benchmark_run_summary(db, limit); });
  // The false is what leaves the export unconfined here; the HTTP route and the MCP tool call the
  // same function with true.
  registry.command("export_fusion_benchmark_comparison",
                   [](Db& db, fusion::ExportFusionBenchmarkComparisonRequest request) {
                     return commands::export_fusion_benchmark_comparison_impl(db, request, false);
                   });
  // The handoff takes no Db of its own: it gets a callback port built on the address of this
  // handler's Db, so the reference must stay valid for the whole call.
  registry.command("export_automationbench_handoff",
                   [](Db& db, fusion::ExportAutomationBenchHandoffRequest request) {
                     return commands::export_automationbench_handoff_impl(request, false,
                                                                           fusion::callback_port(&db));
                   });
}

}  // namespace tq
