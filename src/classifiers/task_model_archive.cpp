// Unpacking a ZIP archive into a private working directory, entry by entry under the limits
// of a task-model package, and finding the one package root inside it.
#include "classifiers/task_model_archive.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "classifiers/task_model_paths.h"
#include "core/safe_open.h"
#include "core/zip.h"

namespace tq::task_models {

namespace fs = std::filesystem;
using paths::os_error;

namespace {

// Both limits are inclusive: exactly 10000 entries or exactly 4 GiB (4 shifted left by 30 bits)
// still pass, since the checks refuse only larger values. The byte limit is applied twice, to the
// sizes the entries declare and to the bytes actually unpacked.
constexpr std::size_t kMaxArchiveEntries = 10000;
constexpr std::uint64_t kMaxArchiveBytes = 4ull << 30;

// One removal for every failure after the working directory exists.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(fs::path dir) : dir_(std::move(dir)) {}
  ~RemoveUnlessKept() {
    if (kept_) return;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // A copy would hold its own kept_ flag, so its destructor could delete the tree after the
  // original had been told to keep it.
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  fs::path dir_;
  bool kept_ = false;
};

std::int64_t unix_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A fresh private directory in the temporary directory; never one that already exists.
Result<fs::path> make_working_dir() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  std::string name = (tmp / fmt::format("tarnquiver-task-model-{}-{}-XXXXXX", ::getpid(), unix_micros())).native();
  // mkdtemp replaces the six X characters inside name itself, so the string must be writable and
  // holds the real path only after this call. It also creates the directory with access for the
  // owner alone.
  if (!::mkdtemp(name.data())) return fail(os_error(errno));
  return fs::path(name);
}

// The entry's path inside the archive root, with "." dropped and each ".." cancelling the plain
// name before it; none when it would leave the root.
std::optional<std::vector<std::string_view>> enclosed_path(std::string_view name) {
  // The result views point into name, so they are valid only as long as the caller's string. For
  // example, "a/./b/../c" becomes {a, c}, while "a/../../b" fails at the second ".." because
  // nothing is left to cancel. A NUL is refused first, since a C path call would stop reading
  // there.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> out;
  for (const auto& c : paths::components(name)) {
    switch (c.kind) {
      case paths::Component::Kind::Root: return std::nullopt;
      case paths::Component::Kind::Current: break;
      case paths::Component::Kind::Parent:
        if (out.empty()) return std::nullopt;
        out.pop_back();
        break;
      case paths::Component::Kind::Normal: out.push_back(c.text); break;
    }
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// write may accept only part of the chunk, so the loop drops what was taken and offers the rest.
// An interrupted call is simply repeated, and an empty chunk succeeds without any call.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_entry(zip::Archive& archive, std::size_t index, const fs::path& target,
                   std::uint64_t& written_total) {
  std::error_code ec;
  // An archive need not list a directory before the files in it, so missing parents are made here;
  // ones that already exist are not an error.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(ec.message());
  // The payload holds no links (link entries are refused), and a final component that is one
  // is never followed.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  Status copied = archive.read_to(index, [&](std::string_view chunk) -> Status {
    // Counted before the chunk is written and carried across entries by reference, so the limit
    // holds for the real output even when an entry declares a smaller size than it expands to.
    written_total += chunk.size();
    if (written_total > kMaxArchiveBytes) return fail("task-model archive expands beyond 4 GiB");
    return write_all(fd, chunk);
  });
  // The descriptor is closed on both paths, but a close error is reported only when the copy
  // succeeded; otherwise the earlier copy error is returned.
  if (::close(fd) != 0 && copied) return fail(os_error(errno));
  return copied;
}

Status unpack_entries(zip::Archive& archive, const fs::path& payload) {
  // Holds owned strings because the views in enclosed refer to the entry's name, which is gone
  // after each iteration. Comparing resolved components makes "a/b" and "a/./b" duplicates, so a
  // later entry cannot overwrite an earlier one under another spelling.
  std::set<std::vector<std::string>> seen;
  std::uint64_t declared_total = 0;
  std::uint64_t written_total = 0;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    auto entry = archive.entry(i);
    if (!entry) return fail(fmt::format("cannot read task-model archive entry: {}", entry.error()));
    const auto enclosed = enclosed_path(entry->name);
    if (!enclosed) return fail(fmt::format("unsafe archive path: {}", entry->name));
    // The target is built from this resolved form and not from the raw name, so no ".." reaches
    // the file system calls.
    const std::string path = joined(*enclosed);
    // An empty result means the name resolves to the root itself, as "a/.." does.
    if (enclosed->empty() || !seen.emplace(enclosed->begin(), enclosed->end()).second) {
      return fail(fmt::format("duplicate or empty archive path: {}", path));
    }
    if (zip::is_symlink(*entry)) return fail(fmt::format("task-model archives cannot contain symlinks: {}", path));
    // The subtraction cannot wrap, whereas adding first could. With 10 already declared and an
    // entry of UINT64_MAX - 5, the right side is 5, and 10 > 5 refuses it.
    if (declared_total > UINT64_MAX - entry->size) return fail("task-model archive size overflow");
    declared_total += entry->size;
    if (declared_total > kMaxArchiveBytes) return fail("task-model archive expands beyond 4 GiB");
    const fs::path target = payload / path;
    if (entry->name.ends_with('/') || entry->name.ends_with('\\')) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return fail(ec.message());
    } else {
      TQ_CHECK(write_entry(archive, i, target, written_total));
    }
  }
  return {};
}

bool holds_manifest(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / "manifest.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The payload itself when the package files lie at the archive's top, or its one sub-directory
// named as a package.
Result<fs::path> find_package_root(const fs::path& payload) {
  // Every match is collected before deciding, so a manifest at the top together with one in a
  // package sub-directory counts as two and is refused rather than settled by search order.
  std::vector<fs::path> candidates;
  if (holds_manifest(payload)) candidates.push_back(payload);
  std::error_code ec;
  fs::directory_iterator it(payload, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path& p = it->path();
    const auto ext = paths::extension(p.native());
    if (it->is_directory(ec) && ext && *ext == kPackageExtension && holds_manifest(p)) candidates.push_back(p);
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop without
  // running its body, so the error has to be picked up here.
  if (ec) return fail(ec.message());
  if (candidates.size() != 1) {
    return fail(fmt::format("task-model archive must contain exactly one package root; found {}", candidates.size()));
  }
  return candidates.front();
}

}  // namespace

// Cheap refusals come first: the file type, the ZIP structure and the entry count are all checked
// before anything is created on disk.
Result<PreparedBundle> unpack_archive(const fs::path& archive_path) {
  if (auto file = files::open_regular(archive_path); !file) return fail(file.error().cause());
  // The sizes are counted here against the package's own limit, with its own messages.
  auto archive = zip::Archive::open(archive_path, zip::Limits{.max_total_bytes = UINT64_MAX, .max_ratio = 0});
  if (!archive) return fail(fmt::format("task model is not a readable ZIP archive: {}", archive.error()));
  const std::size_t count = archive->entry_count();
  if (count > kMaxArchiveEntries) {
    return fail(fmt::format("task-model archive contains too many entries ({} > {})", count, kMaxArchiveEntries));
  }
  const fs::path work = TQ_TRY(make_working_dir());
  // Must follow directly on the directory's creation, so that each later return removes it.
  RemoveUnlessKept cleanup(work);
  // The payload directory carries the package extension because it may itself be returned as the
  // root, and validate_bundle refuses a directory with another extension.
  const fs::path payload = work / fmt::format("payload.{}", kPackageExtension);
  if (::mkdir(payload.c_str(), 0777) != 0) return fail(os_error(errno));
  TQ_CHECK(unpack_entries(*archive, payload));
  fs::path root = TQ_TRY(find_package_root(payload));
  cleanup.keep();
  return PreparedBundle(std::move(root), work);
}

}  // namespace tq::task_models
