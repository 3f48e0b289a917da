// Opening a file that someone else may have placed: a path from a route, a tool, a window
// argument, the data directory or a workload.
//
//   auto text = files::read_regular(path, 16 << 20);
//   if (!text) return fail(fmt::format("read plan.json: {}", text.error().cause()));
//
// Every open is non-blocking (a FIFO or a device never holds the caller), the type is taken from
// the opened descriptor (no second lookup to race with), and no read goes past the caller's
// limit, even from a file that grows or whose size lies (/proc, a FUSE mount). Below a confining
// root no symbolic link is followed at any step.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/process/process.h"

namespace tq::files {

// The limit for a small JSON record the system wrote itself (a plan, a receipt, an outcome, an
// index): far above any real one, far below what would hurt to hold.
inline constexpr std::uint64_t kMaxRecordBytes = std::uint64_t{16} << 20;

// Why a file could not be opened or read. Callers map these to their own "could not be read"
// message; `cause()` is the text to put after it.
enum class OpenFault {
  missing,       // no such file (or a folder on the way is missing)
  not_regular,   // a directory, FIFO, socket or device
  link,          // a symbolic link where none may be followed
  outside_root,  // an absolute path or a ".." where the path must stay below its root
  too_large,     // over the caller's limit
  denied,        // no permission
  io,            // any other failure of the system
};

struct OpenError {
  OpenFault fault = OpenFault::io;
  int err = 0;             // the errno, when there was one
  std::uint64_t limit = 0;  // OpenFault::too_large: the limit that was exceeded
  mode_t type = 0;          // OpenFault::not_regular: the S_IFMT bits of what was found

  // "No such file or directory", "Is a directory", "not a regular file", "is a symbolic link",
  // "leaves its folder", "is larger than 16 MiB", "Permission denied", ...
  std::string cause() const;
  bool missing() const { return fault == OpenFault::missing; }
};

template <class T>
using Opened = std::expected<T, OpenError>;

// Whether the last component of the path may be a symbolic link. Folders above it are the
// caller's to trust; where they are not, open below a Root instead.
enum class FinalLink { follow, refuse };

// A regular file, open for reading.
class RegularFile {
 public:
  RegularFile(process::Fd fd, const struct stat& st) : fd_(std::move(fd)), stat_(st) {}

  int fd() const { return fd_.get(); }
  const struct stat& stat() const { return stat_; }
  std::uint64_t size() const { return static_cast<std::uint64_t>(stat_.st_size); }
  // Gives the descriptor away (e.g. to a library that takes ownership).
  process::Fd release() { return std::move(fd_); }

  // Reads from the current position to the end; a file holding more than `limit` bytes is
  // too_large, and at most `limit` bytes are ever held.
  Opened<std::string> read_all(std::uint64_t limit);
  // Up to `n` bytes from the current position (fewer at the end of the file); the rest of the
  // file is left unread.
  Opened<std::string> read_head(std::size_t n);
  // One read of at most `n` bytes; 0 at the end of the file. Retries EINTR.
  Opened<std::size_t> read_some(char* buf, std::size_t n);

 private:
  process::Fd fd_;
  struct stat stat_ {};
};

// Opens `path` for reading without blocking and answers not_regular for anything but a regular
// file.
Opened<RegularFile> open_regular(const std::filesystem::path& path, FinalLink link = FinalLink::follow);
// open_regular, then read_all(limit).
Opened<std::string> read_regular(const std::filesystem::path& path, std::uint64_t limit,
                                 FinalLink link = FinalLink::follow);

// Whether a confining root may itself be a symbolic link: only when the user made it one on
// purpose (a root named in a setting).
enum class RootLink { refuse, allow };

// A directory that paths below it are confined to.
class Root {
 public:
  Root(process::Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  process::Fd fd_;
  std::filesystem::path path_;
};

Opened<Root> open_root(const std::filesystem::path& dir, RootLink link = RootLink::refuse);

// A folder by its absolute path with no symbolic link followed at any step, for the *at calls:
// where a record names a folder, no link planted along the way can move what is done there.
Opened<Root> open_unlinked_folder(const std::filesystem::path& absolute);

// Opens `relative` below the root with no symbolic link followed at any step and no step out of
// the root: an absolute path or a ".." component is outside_root.
Opened<RegularFile> open_beneath(const Root& root, const std::filesystem::path& relative);
Opened<std::string> read_beneath(const Root& root, const std::filesystem::path& relative, std::uint64_t limit);
// open_root (refusing a linked root unless `link` allows it), then read_beneath.
Opened<std::string> read_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                 std::uint64_t limit, RootLink link = RootLink::refuse);

// True when `relative` names something strictly below a root: not empty, not absolute, and
// without "." or ".." components.
bool stays_beneath(const std::filesystem::path& relative);

namespace detail {
// The walk used where the kernel has no openat2: each folder opened with O_NOFOLLOW from the
// one before. Exposed so that tests run it on kernels that do have openat2.
Opened<RegularFile> open_beneath_by_steps(const Root& root, const std::filesystem::path& relative);
}  // namespace detail

}  // namespace tq::files
