#pragma once

// The agent card, ~/.tarnquiver/agent-card.json: whether the local server runs, where it
// listens, why it last stopped and which local models are warm. It never holds the token.
// Every operation is a read-modify-write under CARD_LOCK; failures end in one line on standard
// error and never reach the caller. Without HOME there is no card and nothing happens.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::agent_card {

struct WarmModel {
  std::string id;
  std::string model_path;  // empty when the slot has none
  std::optional<std::uint16_t> port;
};

// Held over each read, change and write of the card. Lock order: the residency slot lock first.
extern std::mutex CARD_LOCK;
// Held over the server's announcement (both discovery files) and over `mark_stopped`: an
// announcement that found the exit not yet begun is written whole before the card is marked
// stopped, and none is written after. Taken before CARD_LOCK.
extern std::mutex LIFECYCLE_LOCK;
// Numbers the card's temporary files within this process.
extern std::atomic<std::uint64_t> TMP_SEQ;

// ~/.tarnquiver/agent-card.json; none when HOME is not set.
std::optional<std::filesystem::path> card_path();

// Reads the card (an unreadable or non-object card counts as empty), stamps the common members,
// lets `change` edit the `app` object and writes the card back; a failed write is logged and
// answered.
Status update_at(const std::filesystem::path& path, const std::function<void(json::Value& app)>& change);

// Pretty JSON and a line break, through a private sibling temporary file renamed over the card.
Status write_atomic(const std::filesystem::path& path, const json::Value& document);

enum class File { card, capability };
// Another running desktop that the discovery file names (its process alive, its server
// answering the health proof for the token the capability file publishes): such a file is
// neither rewritten nor removed by this process. None when the file names this process, one
// that is gone, or one that cannot prove it is a desktop holding that token. The first time an
// owner is found, a line on standard error says this process leaves the files to it.
std::optional<std::int64_t> other_owner(File file);

Status record_server_started(std::uint16_t port, bool token_present);
void record_server_stopped(std::string_view reason);
void record_warm_models(const std::vector<WarmModel>& models);
// Removes the temporary files a killed instance left beside the discovery files (those whose
// process is gone), so they never pile up.
void remove_stale_temporaries();
// The application is exiting: the card says stopped and the capability file is removed.
void mark_stopped();

}  // namespace tq::agent_card
