// The chat sessions' and chat attachments' front-end commands, registered with the dispatcher.
#include "chat/anthropic.h"
#include "chat/chat_attachments.h"
#include "chat/chat_sessions.h"
#include "chat/chat_stream.h"
#include "chat/local_slots.h"
#include "shell/dispatcher.h"
#include "store/db.h"

namespace tq::dispatcher {

// These readers delegate to chat_attachments, so whatever rule an attachment list must meet is
// decided there. They have to be declared ahead of the handlers below: a template specialization
// must be seen before the first use that would instantiate the general one.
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
  // The messages stay raw JSON up to the command; no reader here gives them a shape.
  registry.command("chat_session_save", [](Db& db, string id, json::Value messages) {
    return commands::chat_session_save(db, id, messages);
  });
  registry.command("chat_session_get",
                   [](Db& db, string id) { return commands::chat_session_get(db, id); });
  registry.command("chat_session_latest", [](Db& db) { return commands::chat_session_latest(db); });
  // An absent limit or archived flag is passed on as absent, so its meaning is settled in the
  // command and not here.
  registry.command("chat_sessions_list", [](Db& db, OptU32 limit, std::optional<bool> archived) {
    return commands::chat_sessions_list(db, limit, archived);
  });
  registry.command("chat_session_archive",
                   [](Db& db, string id) { return commands::chat_session_archive(db, id); });
  registry.command("chat_session_restore",
                   [](Db& db, string id) { return commands::chat_session_restore(db, id); });
  registry.command("chat_sessions_archive_all",
                   [](Db& db) { return commands::chat_sessions_archive_all(db); });

  // Storing takes uploads and hydrating takes references, so the element type of the list selects
  // which of the two readers above is used.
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

  registry.command("anthropic_key_set",
                   [](shell::AppHandle app, string key) { return commands::anthropic_key_set(app, key); });
  registry.command("anthropic_status", [](shell::AppHandle app) { return commands::anthropic_status(app); });
  registry.command("anthropic_models", [] { return commands::anthropic_models(); });
  // The turn waits on the runtime's stream until it ends, holding no thread meanwhile.
  registry.command("chat_stream", [](shell::AppHandle app, std::vector<ChatMsg> messages, string route, OptU32 slot_id,
                                     std::optional<string> session_id, shell::Channel on_event) {
    // This lambda is not a coroutine, so its parameters are gone once it returns, while the turn
    // goes on. Everything still needed is therefore moved into the call; passing a reference to a
    // parameter would leave the turn with a dangling one.
    return chat::chat_stream_async(std::move(app), std::move(route), std::move(messages), slot_id,
                                   std::move(session_id), std::move(on_event));
  });
}

}  // namespace tq
