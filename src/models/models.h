#pragma once

// The local model catalogue (built in, replaced by the hosted catalogue once fetched), the
// snapshot index that joins it with what is on disk, the list of downloaded models, and the
// managed MLX runtime's status as the command-line tool reports it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::models {

struct SnapshotInfo {
  std::string id;
  std::optional<std::string> short_name;
  std::optional<std::string> session_url;
  std::string name;
  float approx_gb = 0;
  std::string loader;
  bool default_rung = false;
  std::string notes;
  std::optional<bool> certified;
  std::optional<std::string> family;
  std::optional<std::string> tier;
  std::optional<std::string> quant;
  std::optional<std::uint64_t> file_count;
  bool cached = false;
  bool incomplete = false;
  std::optional<std::string> path;
  bool manifest = false;
};
TQ_JSON_RECORD(SnapshotInfo, TQ_JSON_FIELD(id), TQ_JSON_FIELD(short_name),
               TQ_JSON_FIELD(session_url), TQ_JSON_FIELD(name).or_default(),
               TQ_JSON_FIELD(approx_gb).or_default(), TQ_JSON_FIELD(loader).or_default(),
               TQ_JSON_FIELD(default_rung).or_default(), TQ_JSON_FIELD(notes).or_default(),
               TQ_JSON_FIELD(certified), TQ_JSON_FIELD(family), TQ_JSON_FIELD(tier),
               TQ_JSON_FIELD(quant), TQ_JSON_FIELD(file_count), TQ_JSON_FIELD(cached).or_default(),
               TQ_JSON_FIELD(incomplete).or_default(), TQ_JSON_FIELD(path),
               TQ_JSON_FIELD(manifest).or_default())

struct ModelInfo {
  std::string id;
  std::string path;
  float size_gb = 0;
};
TQ_JSON_RECORD(ModelInfo, TQ_JSON_FIELD(id), TQ_JSON_FIELD(path), TQ_JSON_FIELD(size_gb))

struct CatalogEnvelope {
  std::string schema_version;
  std::vector<SnapshotInfo> models;
};
TQ_JSON_RECORD(CatalogEnvelope, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(models))

inline constexpr std::string_view kCatalogSchema = "tarnquiver.model_catalog.v1";
inline constexpr std::string_view kIncompleteMarker = ".tarnquiver-snapshot.incomplete";
inline constexpr std::string_view kServingManifest = "tarnquiver.serving.json";

// TARNQUIVER_MODEL_HOME when set and not empty, else ~/.tarnquiver/models; none without HOME.
std::optional<std::filesystem::path> models_dir();
// TARNQUIVER_CATALOG_URL when not blank, else the hosted catalogue's address.
std::string catalog_url();

// The built-in catalogue, in its fixed order.
std::vector<SnapshotInfo> builtin_catalog();
Result<std::vector<SnapshotInfo>> parse_catalog(std::string_view text);
// Fetches the hosted catalogue unless the cached one is fresh or a recent attempt backs it off;
// the number of entries now cached.
Result<std::size_t> refresh_catalog();

// The catalogue with each entry's local state. Never fails.
std::vector<SnapshotInfo> snapshots();
bool snapshot_ready(const std::filesystem::path& dir);
// Complete snapshots on disk, sorted by id. Never fails.
std::vector<ModelInfo> list();
std::optional<std::uint64_t> context_window_tokens(const std::filesystem::path& dir);

struct MlxRuntimeStatus {
  bool available = false;
  std::string command;
  std::optional<std::string> installed_version;
  bool managed = false;
  std::string detail;
};
TQ_JSON_RECORD(MlxRuntimeStatus, TQ_JSON_FIELD(available), TQ_JSON_FIELD(command),
               TQ_JSON_FIELD(installed_version), TQ_JSON_FIELD(managed), TQ_JSON_FIELD(detail))

// What the command-line tool prints for `models runtime status --json`.
struct ManagedMlxRuntimeStatus {
  bool healthy = false;
  std::string runtime_version;
  std::string server_binary;
  std::string detail;
};
TQ_JSON_RECORD(ManagedMlxRuntimeStatus, TQ_JSON_FIELD(healthy), TQ_JSON_FIELD(runtime_version),
               TQ_JSON_FIELD(server_binary), TQ_JSON_FIELD(detail))

// Asks the command-line tool; blocks while it runs. Never fails. Each answer that says something
// of the runtime (not a refusal for want of a place) is kept as the last known one.
MlxRuntimeStatus mlx_runtime_status();
// What the last check found, whoever asked (a warm, the toolchain or health views, the command);
// none before any check has answered.
std::optional<MlxRuntimeStatus> mlx_runtime_last_known();
// The record when the tool could not be asked (every place was taken when the read came, or it ran
// past its deadline): not available, not known to be managed, and `why` as its detail. Reads no more
// than the launcher's override and the search path.
MlxRuntimeStatus mlx_runtime_unchecked(std::string why);

// A record as a tree that keeps its declared key order, for replies.
template <class T>
json::Ordered ordered(const T& record) {
  return json::Ordered::parse(json::write(record));
}
template <class T>
json::Ordered ordered_list(const std::vector<T>& records) {
  json::Ordered out = json::Ordered::array();
  for (const auto& r : records) out.push_back(ordered(r));
  return out;
}

namespace testing {
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Forgets the hosted list and the last attempt; installs `clock` (nullptr: the steady clock).
void reset_catalog(MonotonicClock clock = nullptr);
// Forgets what the last check of the model runtime found.
void forget_runtime_status();
}  // namespace testing

}  // namespace tq::models

namespace tq::commands {
// Starts a detached catalogue refresh and answers the current index at once.
std::vector<models::SnapshotInfo> list_snapshot_models();
}  // namespace tq::commands
