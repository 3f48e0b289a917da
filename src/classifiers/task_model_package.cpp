// Turning the user's path into a package directory: a directory is used where it lies, a ZIP
// archive is unpacked under strict limits into a private working directory that the prepared
// bundle owns and removes.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "classifiers/task_model_archive.h"
#include "classifiers/task_model_paths.h"
#include "classifiers/task_models.h"
#include "core/text.h"

namespace tq::task_models {

namespace fs = std::filesystem;
using paths::os_error;

namespace {

// Only A to Z are folded, so the result does not depend on the locale and the bytes of UTF-8
// letters must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

PreparedBundle::PreparedBundle(fs::path root, std::optional<fs::path> temporary)
    : root_(std::move(root)), temporary_(std::move(temporary)) {}

// A moved-from optional still holds a value, so the exchange empties it; otherwise the source's
// destructor would delete the directory that now belongs here.
PreparedBundle::PreparedBundle(PreparedBundle&& other) noexcept
    : root_(std::move(other.root_)), temporary_(std::exchange(other.temporary_, std::nullopt)) {}

PreparedBundle& PreparedBundle::operator=(PreparedBundle&& other) noexcept {
  if (this != &other) {
    // Taking the old state into `gone` deletes the directory held until now when this block ends.
    PreparedBundle gone(std::move(*this));
    root_ = std::move(other.root_);
    temporary_ = std::exchange(other.temporary_, std::nullopt);
  }
  return *this;
}

PreparedBundle::~PreparedBundle() {
  if (!temporary_) return;
  // The error_code overload reports file-system failures through its argument instead of throwing;
  // an exception leaving a destructor would end the program.
  std::error_code ignored;
  fs::remove_all(*temporary_, ignored);
}

Result<PreparedBundle> prepare_bundle(std::string_view path) {
  const fs::path given{std::string(path)};
  struct stat st {};
  if (::lstat(paths::without_trailing_separators(path).c_str(), &st) != 0) return fail(os_error(errno));
  // lstat describes the link itself, so a symlink to a directory fails this test and is refused
  // below, also when it is given as "link/".
  if (S_ISDIR(st.st_mode)) return PreparedBundle(given, std::nullopt);
  if (S_ISLNK(st.st_mode)) return fail("task model package cannot be a symlink");
  const auto ext = paths::extension(path);
  // Case is ignored, so "Model.ZIP" is accepted.
  if (S_ISREG(st.st_mode) && ext && text::is_valid_utf8(*ext) &&
      (equals_ascii_nocase(*ext, "zip") || equals_ascii_nocase(*ext, kPackageExtension))) {
    return unpack_archive(given);
  }
  return fail("task model must be a .zip, a ZIP-backed .tarnquiver-model file, or a .tarnquiver-model directory");
}

}  // namespace tq::task_models
