/*
 * Creates directories and files that only their owner can open, and replaces existing files by
 * renaming a finished temporary file over them. The directory functions share helpers that report
 * which step failed, so each caller can word its own message. Every file is written through
 * write_new_file, which creates it, fixes its mode, runs a callback for the contents, then syncs
 * and closes. The replace functions add a random temporary name before that path and a rename
 * after it.
 */
#include "core/files.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/time.h"

namespace tq::files {
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

// Owns one descriptor, so every early return in write_new_file closes it. A negative value, from a
// failed open or after close(), owns nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close can be reported.
  int close() {
    int rc = ::close(fd_);
    // Cleared even when the close failed: the destructor would otherwise close the same number
    // again, which another thread may have been given by then.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The half of the work that failed: making the directory, or setting its mode.
enum class DirStep { create, protect };
struct DirError {
  DirStep step;
  std::string cause;
};

// Creates the missing ancestors of `dir`, outermost first, each exactly 0700 whatever the umask;
// the ones that exist are left as they are.
std::expected<void, DirError> make_private_parents(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Walks upward from the parent, so `dir` itself is never collected. For /a/b/c/d with only /a
  // present this gathers /a/b/c and then /a/b, which the next loop makes in reverse because mkdir
  // creates one level at a time.
  for (fs::path p = dir.parent_path(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so the walk would not end there by itself.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Saved first, since the is_directory check may overwrite errno.
      const int err = errno;
      if (err != EEXIST || !fs::is_directory(*it, ec)) return std::unexpected(DirError{DirStep::create, os_error(err)});
      continue;  // made meanwhile by someone else: theirs to set
    }
    if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(DirError{DirStep::protect, os_error(errno)});
  }
  return {};
}

// The last directory is made with 0700 directly, so it is never briefly open to others.
// `private_parents`: missing ancestors are 0700 too, rather than the umask's default.
std::expected<void, DirError> make_private_dir(const fs::path& dir, bool private_parents = false) {
  std::error_code ec;
  fs::path parent = dir.parent_path();
  if (private_parents) {
    if (auto made = make_private_parents(dir); !made) return made;
  } else if (!parent.empty()) {
    // Skipped for a bare name such as "runs", which has no parent part to create.
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(DirError{DirStep::create, ec.message()});
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err != EEXIST || !fs::is_directory(dir, ec))
      return std::unexpected(DirError{DirStep::create, os_error(err)});
  }
  // Runs for a directory that already existed too: one found at 0755 is narrowed to 0700, whereas
  // existing ancestors keep their mode.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(DirError{DirStep::protect, os_error(errno)});
  return {};
}

// Encodes before touching the disk, so a value that cannot be encoded leaves no file behind. The
// temporary file is a sibling of the target, which keeps the rename within one directory.
template <class J>
Status replace_json(const fs::path& target, const J& value) {
  std::string id = TQ_TRY(random_uuid());
  fs::path temp = target;
  // Replaces the last extension rather than adding to it: state.json becomes state.json.<id>.tmp,
  // and so would state.txt.
  temp.replace_extension(fmt::format("json.{}.tmp", id));
  std::string text;
  try {
    text = json::write_pretty(value);
  } catch (const std::exception&) {
    return fail("The local remote-training state could not be encoded.");
  }
  TQ_CHECK(write_private_new(temp, text));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Kept before unlink, which may set errno itself.
    int err = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("Could not replace the local remote-training state: {}", os_error(err)));
  }
  return {};
}

}  // namespace

// Missing ancestors get the umask's default mode; only `dir` itself is forced to 0700.
Status create_private_directory(const fs::path& dir) {
  auto made = make_private_dir(dir);
  if (made) return {};
  if (made.error().step == DirStep::create)
    return fail(fmt::format("Could not create the private remote training directory: {}", made.error().cause));
  return fail(fmt::format("Could not protect the remote training directory: {}", made.error().cause));
}

// An existing directory is accepted with whatever mode it has, unlike in the two functions around
// this one, which reset it to 0700.
Status create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // The helper makes only ancestors, so the extra "." turns `dir` into one: the parent of a/b/. is
  // a/b.
  if (auto made = make_private_parents(dir / "."); !made) return fail(made.error().cause);
  return {};
}

// Here the missing ancestors are made 0700 as well, and an existing `dir` is set back to 0700.
Status ensure_private_dir(const fs::path& dir) {
  auto made = make_private_dir(dir, /*private_parents=*/true);
  if (made) return {};
  if (made.error().step == DirStep::create)
    return fail(fmt::format("could not create directory {}: {}", dir.string(), made.error().cause));
  return fail(fmt::format("could not protect directory {}: {}", dir.string(), made.error().cause));
}

namespace {

// Creates the file as write_private_new promises, hands its descriptor to `write_all`, then
// syncs and closes it.
template <class F>
Status write_new_file(const fs::path& path, F write_all) {
  // O_EXCL with O_CREAT also refuses a symbolic link, dangling or not.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(fmt::format("Could not create a private training artifact: {}", os_error(errno)));
  // The umask may have taken bits away; the mode is exactly 0600 whatever it was.
  if (::fchmod(fd.get(), 0600) != 0)
    return fail(fmt::format("Could not create a private training artifact: {}", os_error(errno)));
  // A callback that returns false must leave errno as the failed call set it, because the message
  // is built from it.
  if (!write_all(fd.get()))
    return fail(fmt::format("Could not write a private training artifact: {}", os_error(errno)));
  // Synced before the file is closed, and so before a replace function renames it: the new name
  // should not reach the disk ahead of the contents.
  if (::fsync(fd.get()) != 0)
    return fail(fmt::format("Could not finish a private training artifact: {}", os_error(errno)));
  if (fd.close() != 0)
    return fail(fmt::format("Could not finish a private training artifact: {}", os_error(errno)));
  return {};
}

}  // namespace

// Fails if anything already exists at `path`. Empty input gives an empty file.
Status write_private_new(const fs::path& path, std::string_view bytes) {
  return write_new_file(path, [&](int fd) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // write may take less than it was offered: if 4 of 10 bytes go out, the loop offers the
      // remaining 6.
      bytes.remove_prefix(std::size_t(n));
    }
    return true;
  });
}

// Ends every line with a newline, the last included; no lines give an empty file. The strings are
// written from where they lie, without being joined into one buffer first.
Status write_private_lines(const fs::path& path, std::span<const std::string> lines) {
  return write_new_file(path, [&](int fd) {
    static constexpr char kNewline = '\n';
    constexpr std::size_t kBatch = 512;  // lines per writev, two pieces each (IOV_MAX is 1024)
    std::vector<iovec> pieces;
    pieces.reserve(2 * kBatch);
    for (std::size_t first = 0; first < lines.size(); first += kBatch) {
      pieces.clear();
      for (std::size_t i = first; i < std::min(lines.size(), first + kBatch); ++i) {
        // iovec has no const form; writev only reads through the pointer.
        pieces.push_back({const_cast<char*>(lines[i].data()), lines[i].size()});
        pieces.push_back({const_cast<char*>(&kNewline), 1});
      }
      // A short write leaves the rest of the batch: skip what went out and go on.
      std::size_t next = 0;
      while (next < pieces.size()) {
        ssize_t n = ::writev(fd, pieces.data() + next, int(pieces.size() - next));
        if (n < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        // Whole pieces are dropped first, then the one cut short is trimmed. With "abc", "\n",
        // "de" and 5 bytes written, 3 and 1 are taken off, leaving 1, so the next call starts at
        // "e". Empty lines are zero-length pieces and are passed over.
        auto done = std::size_t(n);
        while (next < pieces.size() && done >= pieces[next].iov_len) done -= pieces[next++].iov_len;
        if (done > 0) {
          pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + done;
          pieces[next].iov_len -= done;
        }
      }
    }
    return true;
  });
}

// Every failure is reported with the target's path, and the temporary file is removed if the write
// or the rename fails.
Status replace_private_file(const fs::path& target, std::string_view bytes) {
  auto failed = [&](std::string_view cause) {
    return fail(fmt::format("could not write {}: {}", target.string(), cause));
  };
  auto id = crypto::uuid_v4();
  if (!id) return failed("secure randomness is unavailable");
  fs::path temp = target;
  // Added to the full name, extension included: run.log becomes run.log.<id>.tmp.
  temp += fmt::format(".{}.tmp", *id);
  if (auto written = write_private_new(temp, bytes); !written) {
    ::unlink(temp.c_str());
    return failed(written.error());
  }
  // The rename swaps in the new file itself, so the target ends up with mode 0600 whatever it had,
  // and a symbolic link there is replaced, not followed.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed(os_error(err));
  }
  return {};
}

Status replace_private_json(const fs::path& target, const json::Value& value) {
  return replace_json(target, value);
}

Status replace_private_json(const fs::path& target, const json::Ordered& record) {
  return replace_json(target, record);
}

std::string sha256_bytes(std::string_view bytes) { return crypto::sha256_hex(bytes); }

Result<std::string> random_uuid() {
  auto id = crypto::uuid_v4();
  if (!id) return fail("Secure randomness is unavailable for the training run.");
  return id;
}

std::string timestamp() { return time::rfc3339_millis(time::now()); }

// Tells whether a name can stand as a single path component. Separators of both kinds and control
// characters are refused; NUL falls under the 0x20 test, so it cannot cut the name short as a C
// string. Other bytes from 0x80 up pass without a UTF-8 check.
bool is_plain_component(std::string_view name) {
  // The limit counts bytes: 100 two-byte letters just fit.
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F, the C1 control characters, in UTF-8.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80)
      return false;
  }
  return true;
}

}  // namespace tq::files
