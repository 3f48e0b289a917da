#include "server/discovery_io.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.h"

namespace tq::agent_card::detail {

namespace {
std::string os_error(int err) { return std::generic_category().message(err); }
}  // namespace

Status write_owner_only(const std::filesystem::path& path, std::string_view bytes, WriteMode mode) {
  // O_NONBLOCK: a FIFO left at the path would otherwise hold the open until someone reads it.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (mode.must_be_new ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail(fmt::format("create {}: {}", path.string(), os_error(errno)));
  auto failed = [&](std::string_view step) {
    int err = errno;
    ::close(fd);
    return fail(fmt::format("{} {}: {}", step, path.string(), os_error(err)));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed("stat");
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("create {}: not a regular file", path.string()));
  }
  // The umask may have removed bits, and O_TRUNC keeps an older file's mode: set it exactly.
  if (::fchmod(fd, 0600) != 0) return failed("chmod");
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (mode.sync && ::fsync(fd) != 0) return failed("sync");
  if (::close(fd) != 0) return fail(fmt::format("close {}: {}", path.string(), os_error(errno)));
  return {};
}

Status make_private_dir(const std::filesystem::path& dir) { return files::ensure_private_dir(dir); }

}  // namespace tq::agent_card::detail
