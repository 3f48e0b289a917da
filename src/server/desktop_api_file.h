#pragma once

// The desktop API capability file, ~/.tarnquiver/desktop-api.json: everything an outside agent
// on this machine needs to call the desktop, the bearer token included, so it is owner-only
// from the moment it exists. Written whole by the supervisor after each bind; removed at exit.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::agent_card {

// Numbers the capability file's temporary files within this process (apart from the card's).
extern std::atomic<std::uint64_t> PRIVATE_TMP_SEQ;

// ~/.tarnquiver/desktop-api.json; none when HOME is not set.
std::optional<std::filesystem::path> api_capability_path();

// The document for a server on `port` with `token`, stamped with the current time.
json::Value api_capability_document(std::uint16_t port, std::string_view token);

// Writes the document; a failure is printed, never passed on.
Status record_api_capability(std::uint16_t port, std::string_view token);

// A new 0600 sibling ".desktop-api.json.tmp-{pid}-{seq}" (which must not exist yet), synced,
// renamed over `path`, which is then set to 0600 again.
Status write_private_atomic(const std::filesystem::path& path, const json::Value& document);

}  // namespace tq::agent_card
