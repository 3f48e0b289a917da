#pragma once

// Front-end commands of the chat sessions' resume store. Each takes the shared Db and its decoded
// named arguments and answers the reply as JSON or the error message.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"
#include "core/result.h"

namespace tq {
class Db;
}

namespace tq::commands {

Result<json::Ordered> chat_session_save(Db& db, const std::string& session_id,
                                        const json::Value& messages);
Result<json::Ordered> chat_session_get(Db& db, const std::string& session_id);
Result<json::Ordered> chat_session_latest(Db& db);
Result<json::Ordered> chat_sessions_list(Db& db, std::optional<std::uint32_t> limit,
                                         std::optional<bool> archived);
Result<json::Ordered> chat_session_archive(Db& db, const std::string& session_id);
Result<json::Ordered> chat_session_restore(Db& db, const std::string& session_id);
Result<json::Ordered> chat_sessions_archive_all(Db& db);

}  // namespace tq::commands
