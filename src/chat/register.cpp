// The chat sessions' and chat attachments' front-end commands, registered with the dispatcher.
#include "chat/chat_attachments.h"
#include "chat/chat_sessions.h"
#include "shell/dispatcher.h"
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

TQ_COMMANDS(chat) {
  using std::string;
  using OptU32 = std::optional<std::uint32_t>;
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
