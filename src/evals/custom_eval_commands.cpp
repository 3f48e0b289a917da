// The window commands of custom evaluations and of the prompt-optimisation viewer. The runs
// block on their turns, so they are plain functions, which the dispatcher runs on the
// blocking pool; the others run on the command thread.

#include "evals/custom_eval_run.h"
#include "evals/custom_evals.h"
#include "evals/gepa.h"
#include "shell/dispatcher.h"
#include "store/db.h"

namespace tq {

TQ_COMMANDS(custom_evals) {
  registry.command("import_custom_eval",
                   [](shell::AppHandle app, custom_evals::ImportCustomEvalRequest request)
                       -> Result<custom_evals::CustomEvalImportResult> {
                     auto db = TQ_TRY(custom_evals::app_db(app));
                     return custom_evals::import_custom_eval(*db, request);
                   });
  registry.command("list_custom_evals", [](shell::AppHandle app) -> Result<std::vector<db::CustomEvalRow>> {
    auto db = TQ_TRY(custom_evals::app_db(app));
    return custom_evals::list_custom_evals(*db);
  });
  registry.command("delete_custom_eval", [](shell::AppHandle app, std::string eval_id) -> Result<bool> {
    auto db = TQ_TRY(custom_evals::app_db(app));
    return custom_evals::delete_custom_eval(*db, eval_id);
  });
  registry.command("run_custom_eval", [](shell::AppHandle app, custom_evals::RunCustomEvalRequest request) {
    return custom_evals::run_custom_eval(app, request);
  });
  registry.command("run_custom_eval_live",
                   [](shell::AppHandle app, custom_evals::RunCustomEvalRequest request, shell::Channel on_event) {
                     return custom_evals::run_custom_eval_live(app, request, on_event);
                   });
  registry.command("gepa_load_run", [](std::string path) { return gepa::gepa_load_run(path); });
  registry.command("gepa_demo_run", [] { return gepa::gepa_demo_run(); });
}

}  // namespace tq
