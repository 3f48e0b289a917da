// The local store's front-end commands, and the chat attachment commands it hosts, registered
// with the dispatcher.
#include "app/dispatcher.h"
#include "chat/chat_attachments.h"
#include "store/commands.h"
#include "store/db.h"

namespace tq::dispatcher {

template <>
struct ArgReader<std::vector<ChatAttachmentUpload>> {
  static Result<std::vector<ChatAttachmentUpload>> read(const json::Value& v) {
    return chat_attachments::read_uploads(v);
  }
};
template <>
struct ArgReader<std::vector<ChatAttachmentRef>> {
  static Result<std::vector<ChatAttachmentRef>> read(const json::Value& v) {
    return chat_attachments::read_refs(v);
  }
};

}  // namespace tq::dispatcher

namespace tq {

TQ_COMMANDS(store) {
  using std::string;
  using OptU32 = std::optional<std::uint32_t>;
  registry.command("get_setting", [](Db& db, string key) { return commands::get_setting(db, key); });
  registry.command("set_setting", [](Db& db, string key, string value) {
    return commands::set_setting(db, key, value);
  });

  registry.command("training_thread_save", [](Db& db, string thread_id, string title,
                                              string artifact_root, json::Value workload,
                                              json::Value flow, string status) {
    return commands::training_thread_save(db, thread_id, title, artifact_root, workload, flow,
                                          status);
  });
  registry.command("training_thread_get",
                   [](Db& db, string id) { return commands::training_thread_get(db, id); });
  registry.command("training_threads_list",
                   [](Db& db, OptU32 limit) { return commands::training_threads_list(db, limit); });
  registry.command("training_thread_archive",
                   [](Db& db, string id) { return commands::training_thread_archive(db, id); });

  registry.command("chat_session_save", [](Db& db, string id, json::Value messages) {
    return commands::chat_session_save(db, id, messages);
  });
  registry.command("chat_session_get",
                   [](Db& db, string id) { return commands::chat_session_get(db, id); });
  registry.command("chat_session_latest", [](Db& db) { return commands::chat_session_latest(db); });
  registry.command("chat_sessions_list", [](Db& db, OptU32 limit, std::optional<bool> archived) {
    return commands::chat_sessions_list(db, limit, archived);
  });
  registry.command("chat_session_archive",
                   [](Db& db, string id) { return commands::chat_session_archive(db, id); });
  registry.command("chat_session_restore",
                   [](Db& db, string id) { return commands::chat_session_restore(db, id); });
  registry.command("chat_sessions_archive_all",
                   [](Db& db) { return commands::chat_sessions_archive_all(db); });

  registry.command("chat_attachments_store",
                   [](Db& db, string id, std::vector<ChatAttachmentUpload> attachments) {
                     return commands::chat_attachments_store(db, id, attachments);
                   });
  registry.command("chat_attachments_hydrate",
                   [](Db& db, string id, std::vector<ChatAttachmentRef> attachments) {
                     return commands::chat_attachments_hydrate(db, id, attachments);
                   });
  registry.command("chat_attachments_delete_session", [](Db& db, string id) {
    return commands::chat_attachments_delete_session(db, id);
  });
}

}  // namespace tq
