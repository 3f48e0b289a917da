// The front-end commands of the model download registry; all answer at once.
#include <fmt/format.h>

#include "models/downloads.h"
#include "shell/dispatcher.h"

namespace tq {

// The records returned here are copies taken under the registry's lock, so turning them into JSON
// does not hold up running downloads.
TQ_COMMANDS(downloads) {
  using agent_ops::Downloads;

  registry.command("start_snapshot_download",
                   [](shell::AppHandle app, std::shared_ptr<Downloads>, std::string model_id) {
                     // Answers with the new download's id while the transfer goes on in a
                     // background task; the status and cancel commands take that id.
                     return agent_ops::start_model_download(app, model_id);
                   });
  registry.command("snapshot_download_status",
                   [](Downloads& downloads, std::string download_id) -> Result<json::Ordered> {
                     auto progress = downloads.get(download_id);
                     // An id whose finished record has since been pruned also ends here.
                     if (!progress) return fail(fmt::format("unknown download id: {}", download_id));
                     return agent_ops::to_ordered(*progress);
                   });
  registry.command("list_snapshot_downloads", [](Downloads& downloads) {
    json::Ordered out = json::Ordered::array();
    for (const auto& progress : downloads.list()) out.push_back(agent_ops::to_ordered(progress));
    return out;
  });
  registry.command("cancel_snapshot_download",
                   [](Downloads& downloads, std::string download_id) -> Result<json::Ordered> {
                     // The answer already says "cancelled", though the worker may still be winding
                     // down.
                     return agent_ops::to_ordered(TQ_TRY(downloads.cancel(download_id)));
                   });
}

}  // namespace tq
