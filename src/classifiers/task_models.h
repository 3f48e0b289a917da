#pragma once

// Task-model packages: a directory ending in ".tarnquiver-model" whose manifest commits every
// file by size and SHA-256, checked in full before anything trusts it; the user's path (a
// directory or a ZIP archive) prepared into such a directory; and the catalogue of installed
// packages under the model home, with their base models.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "models/downloads.h"
#include "models/models.h"
#include "platform/shell.h"

namespace tq::task_models {

inline constexpr std::string_view kSchemaVersion = "tarnquiver.task_model.v1";
inline constexpr std::string_view kPackageExtension = "tarnquiver-model";

struct BaseModelRef {
  std::string id;
  std::string loader;
  bool operator==(const BaseModelRef&) const = default;
};
TQ_JSON_RECORD(BaseModelRef, TQ_JSON_FIELD(id), TQ_JSON_FIELD(loader))

struct RuntimeContract {
  std::string kind;
  BaseModelRef base_model;
  std::string adapter_path;
  std::string adapter_config_path;
  std::string classifier_head_path;
  bool operator==(const RuntimeContract&) const = default;
};
TQ_JSON_RECORD(RuntimeContract, TQ_JSON_FIELD(kind), TQ_JSON_FIELD(base_model),
               TQ_JSON_FIELD(adapter_path), TQ_JSON_FIELD(adapter_config_path),
               TQ_JSON_FIELD(classifier_head_path))

struct InputContract {
  std::vector<std::string> text_columns;
  std::vector<std::string> expected_label_columns;
  std::uint64_t max_length = 0;
  std::optional<std::string> prompt_template;
  bool operator==(const InputContract&) const = default;
};
TQ_JSON_RECORD(InputContract, TQ_JSON_FIELD(text_columns),
               TQ_JSON_FIELD(expected_label_columns).or_default(), TQ_JSON_FIELD(max_length),
               TQ_JSON_FIELD(prompt_template))

struct ScorerContract {
  std::string kind;
  std::string taxonomy_path;
  std::uint64_t top_k = 3;
  bool operator==(const ScorerContract&) const = default;
};
TQ_JSON_RECORD(ScorerContract, TQ_JSON_FIELD(kind), TQ_JSON_FIELD(taxonomy_path),
               TQ_JSON_FIELD(top_k).or_default(3))

struct BundleFile {
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;
  bool operator==(const BundleFile&) const = default;
};
TQ_JSON_RECORD(BundleFile, TQ_JSON_FIELD(path), TQ_JSON_FIELD(sha256), TQ_JSON_FIELD(bytes))

// manifest.json of a package. Two manifests are the same package only when every field is equal,
// files in the same order.
struct TaskModelManifest {
  std::string schema_version;
  std::string id;
  std::string version;
  std::string name;
  std::string publisher;
  RuntimeContract runtime;
  InputContract input;
  ScorerContract scorer;
  std::vector<BundleFile> files;
  bool operator==(const TaskModelManifest&) const = default;
};
TQ_JSON_RECORD(TaskModelManifest, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(id),
               TQ_JSON_FIELD(version), TQ_JSON_FIELD(name), TQ_JSON_FIELD(publisher),
               TQ_JSON_FIELD(runtime), TQ_JSON_FIELD(input), TQ_JSON_FIELD(scorer),
               TQ_JSON_FIELD(files))

// A package that passed validation: its manifest and the sum of its listed files' sizes.
struct ValidatedBundle {
  TaskModelManifest manifest;
  std::uint64_t bytes = 0;
};

// The answer of the three task-model commands. `verified` means only that the files match the
// package's own manifest; nothing in the package has been run.
struct TaskModelInfo {
  std::string id;
  std::string version;
  std::string name;
  std::string publisher;
  std::string runtime;
  std::string base_model_id;
  std::string path;
  bool installed = false;
  bool verified = true;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t top_k = 0;
  bool base_ready = false;
  std::optional<std::string> base_download_id;
};
TQ_JSON_RECORD(TaskModelInfo, TQ_JSON_FIELD(id), TQ_JSON_FIELD(version), TQ_JSON_FIELD(name),
               TQ_JSON_FIELD(publisher), TQ_JSON_FIELD(runtime), TQ_JSON_FIELD(base_model_id),
               TQ_JSON_FIELD(path), TQ_JSON_FIELD(installed), TQ_JSON_FIELD(verified),
               TQ_JSON_FIELD(bytes), TQ_JSON_FIELD(file_count), TQ_JSON_FIELD(top_k),
               TQ_JSON_FIELD(base_ready), TQ_JSON_FIELD(base_download_id))

// ---- Validation. Reads only; nothing is cached between calls.

// 1 to 120 bytes of A-Z, a-z, 0-9, ".", "-", "_".
bool valid_identifier(std::string_view value);
// "invalid {label}: {quoted value}" unless the value is a valid identifier.
Status check_identifier(std::string_view label, std::string_view value);
// A model id: a valid identifier that does not begin with ".", because it is a folder of its own
// at the top of the catalogue, where such names are staging copies.
Status check_model_id(std::string_view id);
// A model version: a valid identifier. It is only ever part of the folder name
// "{version}.tarnquiver-model", so "." and ".." name plain folders ("..tarnquiver-model").
Status check_model_version(std::string_view version);

// The package-relative path text, unchanged, when it is relative and every component is a plain
// name.
Result<std::filesystem::path> relative_bundle_path(std::string_view text);
// The member's full path; every component on the way must exist and none may be a symbolic link.
Result<std::filesystem::path> checked_bundle_member(const std::filesystem::path& bundle,
                                                    const std::filesystem::path& relative);
struct FileDigest {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;
};
// Hashes a regular file (never through a symbolic link) with one 1 MiB buffer.
Result<FileDigest> sha256_file(const std::filesystem::path& path);

Result<TaskModelManifest> load_manifest(const std::filesystem::path& bundle);
Result<ValidatedBundle> validate_bundle(const std::filesystem::path& bundle);

// ---- Preparation of the user's path.

// The package directory to validate. For an archive it owns the private working directory the
// archive was unpacked into, and removes it when destroyed.
class PreparedBundle {
 public:
  PreparedBundle(std::filesystem::path root, std::optional<std::filesystem::path> temporary);
  PreparedBundle(PreparedBundle&& other) noexcept;
  PreparedBundle& operator=(PreparedBundle&& other) noexcept;
  PreparedBundle(const PreparedBundle&) = delete;
  PreparedBundle& operator=(const PreparedBundle&) = delete;
  ~PreparedBundle();

  const std::filesystem::path& root() const { return root_; }
  const std::optional<std::filesystem::path>& temporary_dir() const { return temporary_; }

 private:
  std::filesystem::path root_;
  std::optional<std::filesystem::path> temporary_;
};

// A package directory is used where it lies; a .zip or ZIP-backed .tarnquiver-model file is
// unpacked under strict limits into a fresh private directory. The manifest is not validated.
Result<PreparedBundle> prepare_bundle(std::string_view path);

// ---- Catalogue and installation.

// "task-models" in the model home.
Result<std::filesystem::path> task_models_dir();
// The complete local snapshot directory of a base model.
Result<std::filesystem::path> cached_base_model(std::string_view base_model_id);

Result<TaskModelInfo> info(const std::filesystem::path& bundle, bool installed);
Result<TaskModelInfo> info_with_display_path(const std::filesystem::path& bundle,
                                             std::string_view display_path);

// Creates the destination's parents and copies the file with its permission bits.
Status copy_regular_file(const std::filesystem::path& source, const std::filesystem::path& destination);

// What installation needs of the model catalogue and the model-download registry.
struct BaseModelDownloads {
  std::function<std::vector<models::SnapshotInfo>()> snapshots;
  std::function<Result<std::string>(std::string_view model_id)> start;
  // Newest first.
  std::function<std::vector<agent_ops::DownloadProgress>()> list;
};
// The application's own catalogue and registry.
BaseModelDownloads app_downloads(const shell::AppHandle& app);

Result<TaskModelInfo> inspect_task_model(std::string_view path);
Result<TaskModelInfo> install_task_model(const BaseModelDownloads& downloads, std::string_view path);
Result<TaskModelInfo> install_task_model(const shell::AppHandle& app, std::string_view path);
// Installed packages that pass validation, by id then version (byte order).
Result<std::vector<TaskModelInfo>> list_task_models();

struct InstalledTaskModel {
  std::filesystem::path dir;
  TaskModelManifest manifest;
  std::uint64_t bytes = 0;
};
// An installed package resolved for a run, validated again.
Result<InstalledTaskModel> installed_task_model(std::string_view id, std::string_view version);

}  // namespace tq::task_models
