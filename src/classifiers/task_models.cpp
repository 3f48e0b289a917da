// The catalogue of installed task models: "task-models/{id}/{version}.tarnquiver-model" in the
// model home, published by one rename of a verified staging copy, and the base models they need.
#include "classifiers/task_models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "classifiers/task_model_paths.h"
#include "core/files.h"
#include "core/process/process.h"
#include "core/safe_open.h"

namespace tq::task_models {

namespace fs = std::filesystem;
using paths::os_error;

namespace {

constexpr std::string_view kNoModelDir = "cannot resolve Tarnquiver model directory";

// Follows symbolic links, since stat and not lstat is used, so a link to a directory counts. A
// missing path or any other stat failure reads as false.
bool is_directory_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Takes a ValidatedBundle, which is why `verified` is set without a check here: callers must have
// run validate_bundle first.
TaskModelInfo describe(const ValidatedBundle& bundle, std::string path, bool installed) {
  const TaskModelManifest& m = bundle.manifest;
  TaskModelInfo info;
  info.id = m.id;
  info.version = m.version;
  info.name = m.name;
  info.publisher = m.publisher;
  info.runtime = m.runtime.kind;
  info.base_model_id = m.runtime.base_model.id;
  info.path = std::move(path);
  info.installed = installed;
  info.verified = true;
  info.bytes = bundle.bytes;
  info.file_count = m.files.size();
  info.top_k = m.scorer.top_k;
  // Looked up on disk at every call, not stored with the package, so the answer can change between
  // two calls. The reason for a failed lookup is dropped.
  info.base_ready = cached_base_model(m.runtime.base_model.id).has_value();
  info.base_download_id = std::nullopt;
  return info;
}

// Id "demo" and version "1.0" give "demo/1.0.tarnquiver-model" under the catalogue. Both become
// path components unchecked, so they must have passed validation before this call.
fs::path package_dir(const fs::path& catalogue, std::string_view id, std::string_view version) {
  return catalogue / std::string(id) / fmt::format("{}.{}", version, kPackageExtension);
}

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Copies the manifest and every listed file into a fresh staging directory, verifies the copy
// and publishes it with one rename. The staging directory is gone afterwards on every path.
Result<ValidatedBundle> install_prepared_task_model_to(const fs::path& root, const TaskModelManifest& manifest,
                                                       const fs::path& catalogue, const fs::path& target) {
  // Id "demo" at millisecond 1700000000000 gives
  // ".installing-demo-1700000000000.tarnquiver-model". The leading dot makes list_task_models skip
  // it, and lying inside the catalogue lets the final rename publish it in one step instead of
  // copying again.
  const fs::path staging =
      catalogue / fmt::format(".installing-{}-{}.{}", manifest.id, unix_millis(), kPackageExtension);
  // Made exclusively, so two installations never share one staging copy.
  if (::mkdir(staging.c_str(), 0700) != 0) return fail(os_error(errno));
  // The steps run in a lambda so that an early return from any of them leaves only the lambda and
  // still reaches the cleanup below.
  auto staged = [&]() -> Result<ValidatedBundle> {
    TQ_CHECK(copy_regular_file(root / "manifest.json", staging / "manifest.json"));
    for (const auto& f : manifest.files) {
      const fs::path relative = TQ_TRY(relative_bundle_path(f.path));
      TQ_CHECK(copy_regular_file(root / relative, staging / relative));
    }
    // The copy is validated, not the source, so what gets published is what was hashed, even if
    // the source changed while it was being copied.
    ValidatedBundle copy = TQ_TRY(validate_bundle(staging));
    TQ_CHECK(files::create_private_directories(target.parent_path()));
    // Fails if a non-empty directory has appeared at the target meanwhile; the staging copy is
    // then removed and the existing package stays as it is.
    if (::rename(staging.c_str(), target.c_str()) != 0) return fail(os_error(errno));
    return copy;
  }();
  // After a successful rename the staging path no longer exists, so only failures need cleaning. A
  // removal error is ignored so that the caller gets the original one.
  if (!staged) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  }
  return staged;
}

// The download that brings the base model: a new one, or the one already running for it.
Result<std::string> start_or_join(const BaseModelDownloads& downloads, const std::string& base_model_id) {
  auto started = downloads.start(base_model_id);
  if (started) return std::move(*started);
  // A running download is recognised by the beginning of the error text, so rewording that message
  // where it is produced would stop the join. If no running entry for the model is listed, the
  // original error is returned.
  if (started.error().starts_with("download already in progress")) {
    for (const auto& d : downloads.list()) {
      if (d.model_id == base_model_id && d.status == "running") return d.id;
    }
  }
  return fail(std::move(started).error());
}

}  // namespace

Result<fs::path> task_models_dir() {
  auto root = models::models_dir();
  if (!root) return fail(std::string(kNoModelDir));
  return *root / "task-models";
}

// The id is used as a path below the model home, so it first passes relative_bundle_path, which
// refuses absolute paths and components that are not plain names.
Result<fs::path> cached_base_model(std::string_view base_model_id) {
  const fs::path relative = TQ_TRY(relative_bundle_path(base_model_id));
  auto root = models::models_dir();
  if (!root) return fail(std::string(kNoModelDir));
  const fs::path candidate = *root / relative;
  struct stat marker {};
  // lstat also sees a marker that is a dangling link. While the marker exists the snapshot counts
  // as not downloaded, even if config.json is already there.
  const bool incomplete = ::lstat((candidate / models::kIncompleteMarker).c_str(), &marker) == 0;
  if (is_directory_following(candidate) && !incomplete && is_regular_following(candidate / "config.json")) {
    return candidate;
  }
  return fail(fmt::format("required base model is not downloaded: {}. Download it in Models first", base_model_id));
}

Result<TaskModelInfo> info(const fs::path& bundle, bool installed) {
  const ValidatedBundle validated = TQ_TRY(validate_bundle(bundle));
  return describe(validated, paths::display(bundle), installed);
}

// For an archive the bundle is a temporary working directory, so the reported path is replaced by
// the one the user gave.
Result<TaskModelInfo> info_with_display_path(const fs::path& bundle, std::string_view display_path) {
  TaskModelInfo out = TQ_TRY(info(bundle, false));
  out.path = paths::display(fs::path(std::string(display_path)));
  return out;
}

// The source comes from a package someone else made: only a regular file is read, never through
// a final link, without waiting on it. The copy is owner-only.
Status copy_regular_file(const fs::path& source, const fs::path& destination) {
  // Listed files may lie in subdirectories that the staging copy does not have yet.
  TQ_CHECK(files::create_private_directories(destination.parent_path()));
  auto in = files::open_regular(source, files::FinalLink::refuse);
  if (!in) return fail(in.error().cause());
  // O_NOFOLLOW makes the open fail if the destination name is a symbolic link, so nothing is
  // written through it.
  process::Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(os_error(errno));
  std::string buffer(1 << 20, '\0');
  // Reads at most 1 MiB at a time until a read returns 0 bytes; an empty file therefore gives an
  // empty copy.
  for (;;) {
    auto got = in->read_some(buffer.data(), buffer.size());
    if (!got) return fail(got.error().cause());
    if (*got == 0) break;
    TQ_CHECK(process::write_all(out, std::string_view(buffer.data(), *got)));
  }
  return {};
}

// The lambdas capture the handle by value, so the returned functions stay usable after the
// caller's reference is gone.
BaseModelDownloads app_downloads(const shell::AppHandle& app) {
  return BaseModelDownloads{
      .snapshots = [] { return models::snapshots(); },
      .start = [app](std::string_view model_id) { return agent_ops::start_model_download(app, model_id); },
      .list =
          [app] {
            // Without an application handle or a registered download registry the list is empty,
            // not an error.
            auto registry = app ? app->try_state<agent_ops::Downloads>() : nullptr;
            return registry ? registry->list() : std::vector<agent_ops::DownloadProgress>{};
          },
  };
}

Result<TaskModelInfo> inspect_task_model(std::string_view path) {
  const PreparedBundle prepared = TQ_TRY(prepare_bundle(path));
  return info_with_display_path(prepared.root(), path);
}

Result<TaskModelInfo> install_task_model(const BaseModelDownloads& downloads, std::string_view path) {
  // Must stay alive until the copy is finished: for an archive its destructor removes the
  // directory that root() names.
  const PreparedBundle prepared = TQ_TRY(prepare_bundle(path));
  const TaskModelInfo inspected = TQ_TRY(info_with_display_path(prepared.root(), path));
  // Checked before anything is written, so a package whose base model can be neither found nor
  // downloaded leaves the catalogue untouched.
  if (!inspected.base_ready) {
    const auto catalogue = downloads.snapshots();
    const bool downloadable = std::any_of(catalogue.begin(), catalogue.end(),
                                          [&](const auto& s) { return s.id == inspected.base_model_id; });
    if (!downloadable) {
      return fail(fmt::format("required base model is not available for automatic download: {}",
                              inspected.base_model_id));
    }
  }
  const fs::path catalogue = TQ_TRY(task_models_dir());
  const ValidatedBundle bundle = TQ_TRY(validate_bundle(prepared.root()));
  // Needed before staging, because the mkdir there creates one level only and fails without its
  // parent.
  TQ_CHECK(files::create_private_directories(catalogue));
  const fs::path target = package_dir(catalogue, bundle.manifest.id, bundle.manifest.version);

  ValidatedBundle installed;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // A damaged installation blocks reinstalling it; this module never repairs or removes one.
    installed = TQ_TRY(validate_bundle(target));
    // Manifests carry each file's size and hash, so equal manifests on two validated packages mean
    // equal listed contents. Installing the same package again then succeeds without copying.
    if (installed.manifest != bundle.manifest) {
      return fail(fmt::format("{} {} is already installed with different contents", bundle.manifest.id,
                              bundle.manifest.version));
    }
  } else {
    installed = TQ_TRY(install_prepared_task_model_to(prepared.root(), bundle.manifest, catalogue, target));
  }
  // The package was just verified at the target (or as the copy renamed there): no fourth hash.
  TaskModelInfo result = describe(installed, paths::display(target), true);
  // Uses the fresh lookup from describe, not the earlier inspection, so a base model that arrived
  // during the copy starts no download.
  if (!result.base_ready) {
    // A download that cannot start leaves the package installed; the message says why.
    result.base_download_id = TQ_TRY(start_or_join(downloads, result.base_model_id));
  }
  return result;
}

Result<TaskModelInfo> install_task_model(const shell::AppHandle& app, std::string_view path) {
  return install_task_model(app_downloads(app), path);
}

// Each call validates every candidate package in full, so its cost grows with the size of what is
// installed.
Result<std::vector<TaskModelInfo>> list_task_models() {
  const fs::path catalogue = TQ_TRY(task_models_dir());
  std::vector<TaskModelInfo> out;
  std::error_code ec;
  fs::directory_iterator ids(catalogue, ec);
  // A catalogue that cannot be opened, such as one not created before the first installation,
  // gives an empty list.
  if (ec) return out;
  for (; ids != fs::directory_iterator(); ids.increment(ec)) {
    if (ec) break;
    // Hidden names are staging copies, complete or left by an interrupted installation.
    if (paths::display(ids->path().filename()).starts_with('.')) continue;
    std::error_code inner_ec;
    fs::directory_iterator versions(ids->path(), inner_ec);
    // Skips plain files and unreadable folders at the id level without ending the listing.
    if (inner_ec) continue;
    for (; versions != fs::directory_iterator(); versions.increment(inner_ec)) {
      if (inner_ec) break;
      // Entries that fail validation are left out silently.
      if (auto described = info(versions->path(), true)) out.push_back(std::move(*described));
    }
  }
  // Versions compare as text, not as numbers: "1.10" sorts before "1.9" because '1' is less than
  // '9'.
  std::stable_sort(out.begin(), out.end(), [](const TaskModelInfo& a, const TaskModelInfo& b) {
    if (a.id != b.id) return a.id < b.id;
    return a.version < b.version;
  });
  return out;
}

Result<InstalledTaskModel> installed_task_model(std::string_view id, std::string_view version) {
  // Both checks come before the path is built, so an id or version holding a separator never
  // reaches the file system.
  TQ_CHECK(check_model_id(id));
  TQ_CHECK(check_model_version(version));
  const fs::path dir = package_dir(TQ_TRY(task_models_dir()), id, version);
  ValidatedBundle bundle = TQ_TRY(validate_bundle(dir));
  // A valid package can still lie in the wrong folder: one whose manifest says 1.0, found under
  // the name for 2.0, is refused here.
  if (bundle.manifest.id != id || bundle.manifest.version != version) {
    return fail("installed task-model identity does not match its path");
  }
  return InstalledTaskModel{dir, std::move(bundle.manifest), bundle.bytes};
}

}  // namespace tq::task_models
