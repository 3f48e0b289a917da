// The local store's front-end commands, registered with the dispatcher.
#include "shell/dispatcher.h"
#include "store/commands.h"
#include "store/db.h"

namespace tq {

// The lambda parameters fix the argument types of each command; the bodies only forward to the
// function of the same name in commands, so checks and error texts belong there, not here.
TQ_COMMANDS(store) {
  using std::string;
  using OptU32 = std::optional<std::uint32_t>;
  registry.command("get_setting", [](Db& db, string key) { return commands::get_setting(db, key); });
  registry.command("set_setting", [](Db& db, string key, string value) {
    return commands::set_setting(db, key, value);
  });

  // workload and flow arrive as JSON values instead of text, because the save command renders them
  // itself and measures the rendered size.
  registry.command("training_thread_save", [](Db& db, string thread_id, string title,
                                              string artifact_root, json::Value workload,
                                              json::Value flow, string status) {
    return commands::training_thread_save(db, thread_id, title, artifact_root, workload, flow,
                                          status);
  });
  registry.command("training_thread_get",
                   [](Db& db, string id) { return commands::training_thread_get(db, id); });
  // The limit stays optional up to the command, which supplies the default of 30.
  registry.command("training_threads_list",
                   [](Db& db, OptU32 limit) { return commands::training_threads_list(db, limit); });
  registry.command("training_thread_archive",
                   [](Db& db, string id) { return commands::training_thread_archive(db, id); });
}

}  // namespace tq
