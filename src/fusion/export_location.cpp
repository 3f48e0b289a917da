/*
 * Decides where an export goes and puts a group of files there. A caller first resolves the
 * requested path, which is a purely textual check, and then passes the files to the writer, which
 * creates directories and, for restricted callers, checks the real file system for symbolic links.
 * The writer works relative to one open directory: it writes temporaries, looks for directories in
 * the targets' places, then renames. Both stages take the same exports root, computed from the
 * environment at each call.
 */
#include "fusion/export_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/process/process.h"
#include "core/text.h"

namespace tq::fusion {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoDotDot = "output_path may not contain '..'";
constexpr std::string_view kNotAFile = "output_path must name a file inside the exports root";
constexpr std::string_view kPlainNames =
    "output_path may use only ASCII letters, digits, '.', '_' and '-' in its names, with '/' between them";

std::string stay_under(const fs::path& root) {
  return fmt::format("output_path must stay under {} for API/MCP callers", root.string());
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool plain_component(const fs::path& component) {
  const std::string name = component.string();
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// `path` lies under `base` when base's components are its leading ones.
std::optional<fs::path> below(const fs::path& path, const fs::path& base) {
  // Compares whole components, so "/a/bc" is not below "/a/b". Equal paths give an empty
  // remainder, not nullopt. The comparison is textual: links and ".." are not resolved.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// ~/.tarnquiver also holds credentials and discovery files: made owner-only when an export is
// the first to create it.
Status create_private_home(const fs::path& root) {
  const fs::path home_dir = root.parent_path();
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as present and is left as
  // it is.
  if (fs::symlink_status(home_dir, ec).type() == fs::file_type::not_found) return files::ensure_private_dir(home_dir);
  return {};
}

// Whatever the umask, what an export creates is owner-only.
Status make_directories(const fs::path& dir) { return files::create_private_directories(dir); }

// The exports root is ours: one that has been made a link would carry the files elsewhere.
Status refuse_linked_root(const fs::path& root) {
  struct stat st {};
  // A root that does not exist yet passes, because the caller creates it next.
  if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(fmt::format("{} is a symbolic link; exports are not written through it", root.string()));
  return {};
}

// Creates the directories from the root down to `parent` one at a time, refusing any that is a
// symbolic link, then checks the parent's real path against the root's.
Status create_confined_parent(const fs::path& root, const fs::path& parent) {
  TQ_CHECK(create_private_home(root));
  TQ_CHECK(refuse_linked_root(root));
  TQ_CHECK(make_directories(root));
  std::error_code ec;
  // Taken after the root exists, since canonical fails on a missing path. It resolves links above
  // the root too, so the final comparison is between two real paths.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  auto rest = below(parent, root);
  if (!rest) return fail(stay_under(root));
  fs::path at = root;
  // For a parent of root/a/b this handles root/a, then root/a/b, so a link is refused before
  // anything is created beneath it.
  for (const auto& component : *rest) {
    at /= component;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(errno_text(errno));
      // EEXIST is accepted because another process may have made the entry since the lstat; the
      // second lstat then shows what is really there.
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
      if (::lstat(at.c_str(), &st) != 0) return fail(errno_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return fail(stay_under(root));
    if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
  }
  const fs::path real_parent = fs::canonical(parent, ec);
  if (ec) return fail(ec.message());
  if (!below(real_parent, real_root)) return fail(stay_under(root));
  return {};
}

// Removes the named entries of `dir`, ignoring failures.
void remove_all_of(int dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // An empty name marks a temporary that was already renamed into place.
    if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
  }
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes, so the loop drops what was taken and goes on; an
    // interrupted call is simply repeated.
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(errno_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  if (::fsync(fd) != 0) return fail(errno_text(errno));
  return {};
}

Status write_temporary(int dir, const std::string& name, std::string_view bytes) {
  // O_EXCL makes an existing entry of this name an error, so nothing is overwritten or written
  // through a link.
  process::Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_text(errno));
  return write_all(fd.get(), bytes);
}

}  // namespace

fs::path exports_root() {
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".tarnquiver" / "exports";
}

std::string export_stamp(time::TimePoint at) {
  std::string text = time::iso_seconds(at);
  std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
  return text;
}

Status write_export_files(const std::vector<ExportFile>& files, bool restricted) {
  if (files.empty()) return {};
  // The first file's parent serves for the whole group; of the other paths only the file name is
  // used.
  fs::path parent = files.front().path.parent_path();
  if (restricted) {
    TQ_CHECK(create_confined_parent(exports_root(), parent));
  } else if (!parent.empty()) {
    // Unrestricted callers may write anywhere, but a parent under the exports root still gets the
    // private home and the check for a linked root.
    if (below(parent, exports_root())) {
      TQ_CHECK(create_private_home(exports_root()));
      TQ_CHECK(refuse_linked_root(exports_root()));
    }
    TQ_CHECK(make_directories(parent));
  }
  if (parent.empty()) parent = ".";
  // Temporaries, checks and renames all go through this descriptor, so they stay in one directory
  // even if its path changes meanwhile.
  process::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(errno_text(errno));

  // Whatever this export leaves behind on a failure: its temporary files.
  struct Leftovers {
    int dir;
    std::vector<std::string> names;
    ~Leftovers() { remove_all_of(dir, names); }
  } temporaries{dir.get(), {}};
  for (const auto& file : files) {
    // Not derived from the target's name, so it fits wherever the target's name does.
    std::string id = TQ_TRY(crypto::random_hex(8));
    // Recorded before the file is written, so a half-written temporary is removed as well.
    temporaries.names.push_back(fmt::format(".export-{}.tmp", id));
    TQ_CHECK(write_temporary(dir.get(), temporaries.names.back(), file.bytes));
  }
  // A directory in a target's place would stop its rename after earlier ones had landed.
  for (const auto& file : files) {
    struct stat st {};
    const std::string name = file.path.filename().string();
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return fail(errno_text(EISDIR));
    }
  }
  std::vector<std::string> placed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name = files[i].path.filename().string();
    if (::renameat(dir.get(), temporaries.names[i].c_str(), dir.get(), name.c_str()) != 0) {
      // Saved first, because the unlink calls in the cleanup can overwrite errno.
      const int error = errno;
      // Takes back the targets already renamed in this call, so a failed group does not stay half
      // placed. Earlier files they replaced are not restored.
      remove_all_of(dir.get(), placed);
      return fail(errno_text(error));
    }
    placed.push_back(name);
    // The temporary no longer exists under this name, so the cleanup must skip it.
    temporaries.names[i].clear();
  }
  return {};
}

}  // namespace tq::fusion

namespace tq::commands {

namespace fs = std::filesystem;

Result<fs::path> resolve_export_output_path(const std::optional<std::string>& output_path,
                                            const fs::path& default_relative, bool restricted) {
  const fs::path root = fusion::exports_root();
  if (!output_path || text::is_blank(*output_path)) return root / default_relative;
  const fs::path path{std::string(text::trim(*output_path))};
  if (restricted) {
    for (const auto& component : path) {
      // ".." consists of allowed characters, so the plain-name check below would let it through.
      if (component == "..") return fail(std::string(fusion::kNoDotDot));
    }
  }
  // Unrestricted callers get an absolute path back unchanged, even outside the root.
  if (!restricted) return path.is_absolute() ? path : root / path;

  std::optional<fs::path> rest = path;
  if (path.is_absolute()) {
    rest = fusion::below(path, root);
    if (!rest) return fail(fusion::stay_under(root));
  }
  // Refuses the root itself, a trailing "/" and a final ".", none of which names a file.
  if (rest->empty() || rest->filename() == "." || rest->filename().empty()) return fail(std::string(fusion::kNotAFile));
  if (!std::all_of(rest->begin(), rest->end(), fusion::plain_component)) return fail(std::string(fusion::kPlainNames));
  return root / *rest;
}

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

std::string export_path_text(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return text::from_utf8_lossy((ec ? path : resolved).string());
}

}  // namespace tq::commands
