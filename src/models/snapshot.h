#pragma once

// What a snapshot download, its per-file transfer, the download registry and the toolchain status
// share: the signed session manifest, the snapshot's checksum file and its name rules, the path
// rule for names taken from a manifest, the per-file and snapshot metadata records, and the
// progress records a download reports.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "core/process/process.h"
#include "core/result.h"

namespace tq::bootstrap {

inline constexpr std::string_view kSumsFile = "SHA256SUMS";
inline constexpr std::string_view kSnapshotMetadataFile = ".tarnquiver-snapshot.json";
inline constexpr std::string_view kSnapshotSchema = "tarnquiver.model_snapshot.v1";

struct SessionFile {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::string url;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
};
TQ_JSON_RECORD(SessionFile, TQ_JSON_FIELD(name), TQ_JSON_FIELD(path), TQ_JSON_FIELD(url),
               TQ_JSON_FIELD(size_bytes), TQ_JSON_FIELD(size), TQ_JSON_FIELD(sha256))

struct SessionManifest {
  std::vector<SessionFile> files;
};
TQ_JSON_RECORD(SessionManifest, TQ_JSON_FIELD(files))

struct FileMetadata {
  std::string name;
  std::uint64_t bytes = 0;
  bool cached = false;
  bool resumed = false;
};
TQ_JSON_RECORD(FileMetadata, TQ_JSON_FIELD(name), TQ_JSON_FIELD(bytes), TQ_JSON_FIELD(cached),
               TQ_JSON_FIELD(resumed))

struct SnapshotMetadata {
  std::string schema_version;
  std::string model_id;
  std::string name;
  std::string loader;
  std::string session_url;
  std::string pulled_at;
  std::string destination;
  std::vector<FileMetadata> files;
};
TQ_JSON_RECORD(SnapshotMetadata, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(model_id),
               TQ_JSON_FIELD(name), TQ_JSON_FIELD(loader), TQ_JSON_FIELD(session_url),
               TQ_JSON_FIELD(pulled_at), TQ_JSON_FIELD(destination), TQ_JSON_FIELD(files))

// `name`, else `path`, else empty; an empty `name` is still the name.
std::string file_name(const SessionFile& entry);
// `size_bytes`, else `size`.
std::optional<std::uint64_t> expected_size(const SessionFile& entry);

// ---------------------------------------------------------------------------------------------
// Progress records

namespace event {
struct Plan {
  std::uint64_t files = 0;
  std::optional<std::uint64_t> total;
};
struct Log {
  std::string message;
};
struct Resume {
  std::string name;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;
};
struct File {
  std::string name;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
struct Done {
  std::string dest;
  std::uint64_t files = 0;
};
struct Error {
  std::string message;
};
}  // namespace event

using DownloadEvent =
    std::variant<event::Plan, event::Log, event::Resume, event::File, event::Done, event::Error>;

// Compact JSON: `type` first, then the kind's fields in order; an unknown total is null.
std::string write_event(const DownloadEvent& event);

// The in-process channel of one download: each record goes, serialised, to the handler its
// creator attached. A handler that fails is ignored; the download goes on.
class ProgressChannel {
 public:
  using Handler = std::function<void(std::string json_text)>;
  ProgressChannel() = default;
  explicit ProgressChannel(Handler handler) : handler_(std::move(handler)) {}

  void send(const DownloadEvent& event) const;
  void log(std::string message) const { send(event::Log{std::move(message)}); }

 private:
  Handler handler_;
};

// ---------------------------------------------------------------------------------------------
// Names and paths

// The only way a name from a manifest or checksum file becomes a path under `dest`.
Result<std::filesystem::path> safe_target(const std::filesystem::path& dest, std::string_view name);

std::string normalize_sums_name(std::string_view name);
bool is_sums_file(std::string_view name);
// Whether a name from a manifest or checksum file is the model's serving manifest.
bool is_serving_manifest(std::string_view name);

using SumsMap = std::map<std::string, std::string>;
// The checksum map parsed from text (normalised name to lower-case hash).
Result<SumsMap> parse_sha256sums_text(std::string_view text);
// Reads SHA256SUMS in `dir`: an empty map when it is missing.
Result<SumsMap> parse_sha256sums(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------------------------
// Files under a snapshot directory, reached without following links: a name from a manifest is
// opened one directory at a time from the snapshot directory, each step refusing a symbolic link,
// so no link placed inside the snapshot can carry a write outside it.

struct SnapshotPath {
  process::Fd parent;            // the directory that holds the file
  std::string leaf;              // the file's own name in it
  std::filesystem::path path;    // for messages and callers that want a path
};

// Resolves `name` (already accepted by safe_target) under `dir`; `create` makes missing parent
// directories. The error is the file system's text.
Result<SnapshotPath> open_under(const std::filesystem::path& dir, std::string_view name, bool create);

// Opens `leaf` in the directory of `at` (O_NOFOLLOW and close-on-exec always added), refusing
// anything but a regular file without waiting on it; new files are owner-only. The error is the
// file system's text.
Result<process::Fd> open_at(const SnapshotPath& at, std::string_view leaf, int flags,
                            unsigned mode = 0600);
// The file system's text for the current errno.
std::string errno_text(int error);

}  // namespace tq::bootstrap
