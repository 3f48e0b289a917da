#pragma once

// Front-end commands of the local store: the generic settings commands and the resume store
// for training threads. Each takes the shared Db and its decoded named arguments
// and answers the reply as JSON (records in declared key order) or the error message.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"
#include "core/result.h"

namespace tq {
class Db;
}

namespace tq::commands {

// Settings. get_setting answers null for the keys that hold secrets.
Result<json::Ordered> get_setting(Db& db, const std::string& key);
Result<json::Ordered> set_setting(Db& db, const std::string& key, const std::string& value);

// Training threads.
Result<json::Ordered> training_thread_save(Db& db, const std::string& thread_id,
                                           const std::string& title,
                                           const std::string& artifact_root,
                                           const json::Value& workload, const json::Value& flow,
                                           const std::string& status);
Result<json::Ordered> training_thread_get(Db& db, const std::string& thread_id);
Result<json::Ordered> training_threads_list(Db& db, std::optional<std::uint32_t> limit);
Result<json::Ordered> training_thread_archive(Db& db, const std::string& thread_id);

}  // namespace tq::commands
