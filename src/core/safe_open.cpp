/*
 * Opens and reads regular files, and reports a refused link, a folder, a FIFO or an oversized file
 * as an OpenError rather than waiting on it or reading it. Files are reached by a plain path or by
 * a relative path under a Root, a folder held open as a descriptor. Both ways end in
 * accept_regular, which checks the opened descriptor itself, so a name swapped after the open
 * changes nothing. Reads then go through read_some and can be capped by a limit. The one piece of
 * shared state is a flag that remembers a kernel without openat2.
 */
#include "core/safe_open.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tq::files {
namespace fs = std::filesystem;

namespace {

// O_NONBLOCK: opening a FIFO for reading waits for a writer, and some devices wait too.
// O_NOCTTY: a terminal named as a file never becomes our controlling terminal.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// ELOOP comes from O_NOFOLLOW as well as from openat2's no-symlink rule, and EXDEV is openat2's
// answer to a path that would leave the root. Errors not listed stay `io`, with `err` kept so that
// cause() can still print the system's message.
OpenError from_errno(int err) {
  OpenFault fault = OpenFault::io;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      fault = OpenFault::missing;
      break;
    case ELOOP:
      fault = OpenFault::link;
      break;
    case EACCES:
    case EPERM:
      fault = OpenFault::denied;
      break;
    case EXDEV:
      fault = OpenFault::outside_root;
      break;
    case ENXIO:  // a socket or a device without its driver
    case ENODEV:
      fault = OpenFault::not_regular;
      break;
    default:
      break;
  }
  return OpenError{.fault = fault, .err = err};
}

// Uses a larger unit just when it divides evenly, so the printed limit is exact: 1048576 gives "1
// MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes >= kGiB && bytes % kGiB == 0) return fmt::format("{} GiB", bytes / kGiB);
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

// Checks the type by the descriptor itself and makes reads blocking again: a regular file never
// waits for a writer, and a non-blocking read could otherwise spin on EAGAIN (some FUSE mounts).
Opened<RegularFile> accept_regular(int raw) {
  process::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(from_errno(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(OpenError{.fault = OpenFault::not_regular, .type = mode_t(st.st_mode & S_IFMT)});
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and one bit
  // is cleared.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return RegularFile(std::move(fd), st);
}

// Why a step below the root failed, told apart by looking at the name without following it
// (ELOOP and ENOTDIR both arise for a link, depending on the flags).
OpenError step_error(int dirfd, const char* name, int err) {
  struct stat st {};
  // The open has already failed, so this second look at the name shapes the error and grants
  // nothing. `err` is a parameter because fstatat may overwrite errno.
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return OpenError{.fault = OpenFault::link, .err = ELOOP};
  return from_errno(err);
}

// Set once and not reset. Relaxed order is enough because no other data depends on it: a thread
// that still sees false makes one more failing call and then falls back.
std::atomic<bool> openat2_missing{false};

}  // namespace

std::string OpenError::cause() const {
  switch (fault) {
    case OpenFault::not_regular:
      if (type == S_IFDIR) return std::generic_category().message(EISDIR);
      return "not a regular file";
    case OpenFault::link:
      return "is a symbolic link";
    case OpenFault::outside_root:
      return "leaves its folder";
    case OpenFault::too_large:
      return fmt::format("is larger than {}", size_text(limit));
    case OpenFault::missing:
      // An error built without an errno carries 0, whose system message would read like success,
      // so a matching code stands in.
      return std::generic_category().message(err ? err : ENOENT);
    case OpenFault::denied:
      return std::generic_category().message(err ? err : EACCES);
    case OpenFault::io:
      break;
  }
  return std::generic_category().message(err ? err : EIO);
}

// May return fewer than `n` bytes; 0 for a non-zero `n` means the end of the file. A read
// interrupted by a signal is repeated.
Opened<std::size_t> RegularFile::read_some(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buf, n);
    if (got >= 0) return std::size_t(got);
    if (errno != EINTR) return std::unexpected(from_errno(errno));
  }
}

// Loops because a single read may come up short, so a result shorter than `n` means that the file
// ended there.
Opened<std::string> RegularFile::read_head(std::size_t n) {
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    const std::size_t got = TQ_TRY(read_some(out.data() + have, n - have));
    if (got == 0) break;
    have += got;
  }
  out.resize(have);
  return out;
}

// The limit is inclusive: with a limit of 10, a file of 10 bytes is returned and one of 11 is an
// error, not a cut text. Reading starts at the descriptor's current offset, so bytes taken by an
// earlier read are not in the result.
Opened<std::string> RegularFile::read_all(std::uint64_t limit) {
  const auto too_large = [limit] { return std::unexpected(OpenError{.fault = OpenFault::too_large, .limit = limit}); };
  if (size() > limit) return too_large();
  std::string out;
  // The size is only a hint: the file may grow, or report 0 and hold more.
  out.reserve(std::size_t(std::min<std::uint64_t>(size(), limit)));
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    // Cannot wrap around: each round adds at most `room` bytes, so out.size() stays within the
    // limit.
    const std::uint64_t room = limit - out.size();
    if (room == 0) {
      // Full: one more byte tells a file of exactly `limit` bytes from a larger one, and is
      // never kept.
      char probe = 0;
      const std::size_t more = TQ_TRY(read_some(&probe, 1));
      if (more != 0) return too_large();
      return out;
    }
    const std::size_t want = std::size_t(std::min<std::uint64_t>(room, kChunk));
    const std::size_t at = out.size();
    if (at == out.capacity()) {
      // Every byte the size promised is in: a file that ends here is not copied into a buffer
      // twice its size to learn that it has ended.
      char probe[4096];
      const std::size_t more = TQ_TRY(read_some(probe, std::min(want, sizeof probe)));
      if (more == 0) return out;
      out.append(probe, more);
      continue;
    }
    // Staying within the capacity keeps the resize from reallocating. `take` is above 0 here, so a
    // read of 0 bytes does mean the end.
    const std::size_t take = std::min(want, out.capacity() - at);
    out.resize(at + take);
    auto got = read_some(out.data() + at, take);
    if (!got) return std::unexpected(got.error());
    out.resize(at + *got);
    if (*got == 0) return out;
  }
}

Opened<RegularFile> open_regular(const fs::path& path, FinalLink link) {
  // O_NOFOLLOW covers the last component; links in the folders before it are still followed.
  const int flags = kReadFlags | (link == FinalLink::refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(from_errno(errno));
  return accept_regular(fd);
}

Opened<std::string> read_regular(const fs::path& path, std::uint64_t limit, FinalLink link) {
  auto file = open_regular(path, link);
  if (!file) return std::unexpected(file.error());
  return file->read_all(limit);
}

Opened<Root> open_root(const fs::path& dir, RootLink link) {
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (link == RootLink::refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(dir.c_str(), flags);
  if (fd < 0) {
    // Saved before lstat can overwrite it.
    const int err = errno;
    struct stat st {};
    if (err == ENOTDIR || err == ELOOP) {
      if (::lstat(dir.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return std::unexpected(OpenError{.fault = OpenFault::link, .err = ELOOP});
        return std::unexpected(OpenError{.fault = OpenFault::not_regular, .err = err, .type = mode_t(st.st_mode & S_IFMT)});
      }
    }
    return std::unexpected(from_errno(err));
  }
  return Root(process::Fd(fd), dir);
}

// Walks down from "/" one component at a time, since O_NOFOLLOW on a single open would let links
// in the earlier folders through. For "/a/b", `a` is opened from "/" and `b` from the descriptor
// of `a`.
Opened<Root> open_unlinked_folder(const fs::path& absolute) {
  if (!absolute.is_absolute()) return std::unexpected(OpenError{.fault = OpenFault::outside_root});
  process::Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(from_errno(errno));
  for (const auto& part : absolute.relative_path()) {
    const auto& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(OpenError{.fault = OpenFault::outside_root});
    const int next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(step_error(dir.get(), name.c_str(), errno));
    dir = process::Fd(next);
  }
  return Root(std::move(dir), absolute);
}

// Judges the text alone, without touching the disk: "a/b/" passes, while "a/../b" is refused even
// though it would end up inside. Links are left to the open itself.
bool stays_beneath(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return false;
  bool any = false;
  for (const auto& part : relative) {
    const auto& s = part.native();
    if (s == "." || s == "..") return false;
    if (!s.empty()) any = true;
  }
  return any;
}

namespace detail {

Opened<RegularFile> open_beneath_by_steps(const Root& root, const fs::path& relative) {
  if (!stays_beneath(relative)) return std::unexpected(OpenError{.fault = OpenFault::outside_root});
  std::vector<std::string> parts;
  for (const auto& part : relative)
    if (!part.native().empty()) parts.push_back(part.native());  // a trailing "/" yields ""
  // Owns the folder reached so far, while `dir` merely borrows a descriptor. At first that is the
  // root's, which must stay open for its owner.
  process::Fd held;
  int dir = root.fd();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(step_error(dir, parts[i].c_str(), errno));
    held = process::Fd(next);
    dir = held.get();
  }
  // stays_beneath has ensured at least one non-empty part, so back() is valid. For "c.txt" the
  // loop above does not run and the file is opened straight from the root.
  const int fd = ::openat(dir, parts.back().c_str(), kReadFlags | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(step_error(dir, parts.back().c_str(), errno));
  return accept_regular(fd);
}

}  // namespace detail

Opened<RegularFile> open_beneath(const Root& root, const fs::path& relative) {
  if (!stays_beneath(relative)) return std::unexpected(OpenError{.fault = OpenFault::outside_root});
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = std::uint64_t(kReadFlags | O_NOFOLLOW);
    // The kernel applies these rules to every component within one call, which the fallback
    // matches by opening each folder itself.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root.fd(), relative.c_str(), &how, sizeof how);
    if (fd >= 0) return accept_regular(int(fd));
    const int err = errno;
    // ENOSYS: an older kernel; EPERM/EINVAL/E2BIG: a sandbox or a kernel without these flags.
    if (err != ENOSYS && err != EPERM && err != EINVAL && err != E2BIG) return std::unexpected(from_errno(err));
    // Just ENOSYS is remembered, as it holds for every path. The other three may concern this one
    // call, so the next open tries openat2 again.
    if (err == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
  }
  return detail::open_beneath_by_steps(root, relative);
}

Opened<std::string> read_beneath(const Root& root, const fs::path& relative, std::uint64_t limit) {
  auto file = open_beneath(root, relative);
  if (!file) return std::unexpected(file.error());
  return file->read_all(limit);
}

// Opens the root anew for each call; `link` decides whether `root` itself may be a symbolic link,
// while links below it are refused either way.
Opened<std::string> read_beneath(const fs::path& root, const fs::path& relative, std::uint64_t limit, RootLink link) {
  auto opened = open_root(root, link);
  if (!opened) return std::unexpected(opened.error());
  return read_beneath(*opened, relative, limit);
}

}  // namespace tq::files
