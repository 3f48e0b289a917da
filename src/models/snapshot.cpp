/*
 * Turns names from a manifest or checksum list into files under a snapshot directory, and
 * serialises the progress events of a download. A name goes first through safe_target, which
 * judges the text alone; open_under then walks the real directories by descriptor and yields a
 * SnapshotPath, whose leaf open_at opens relative to that descriptor. parse_sha256sums uses the
 * last two to reach the checksum file and hands its text to parse_sha256sums_text. The map it
 * returns is keyed by normalize_sums_name, so a lookup needs the same form.
 */
#include "models/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/safe_open.h"
#include "core/text.h"
#include "models/models.h"

namespace tq::bootstrap {

namespace fs = std::filesystem;

namespace {

// Merges the call operators of several lambdas, so std::visit picks one by the event's type; a
// kind added to DownloadEvent without a lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

void optional_number(json::Writer& w, const std::optional<std::uint64_t>& value) {
  if (value) {
    w.number(*value);
  } else {
    w.null();
  }
}

// The code point at s[i] of valid UTF-8, with its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const int n = text::utf8_sequence(s, i);
  len = n > 0 ? static_cast<std::size_t>(n) : 1;
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    // The lead byte gives the high bits and the others six bits apiece: E3 80 80 gives 3 << 12 =
    // 0x3000, the ideographic space, which a byte-wise whitespace test would miss.
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string file_name(const SessionFile& entry) {
  if (entry.name) return *entry.name;
  if (entry.path) return *entry.path;
  return {};
}

std::optional<std::uint64_t> expected_size(const SessionFile& entry) {
  return entry.size_bytes ? entry.size_bytes : entry.size;
}

std::string write_event(const DownloadEvent& event) {
  json::Writer w;
  w.begin_object();
  std::visit(Overloaded{
                 [&](const event::Plan& e) {
                   w.key("type"), w.string("Plan");
                   w.key("files"), w.number(e.files);
                   w.key("total"), optional_number(w, e.total);
                 },
                 [&](const event::Log& e) {
                   w.key("type"), w.string("Log");
                   w.key("message"), w.string(e.message);
                 },
                 [&](const event::Resume& e) {
                   w.key("type"), w.string("Resume");
                   w.key("name"), w.string(e.name);
                   w.key("bytes"), w.number(e.bytes);
                   w.key("total"), optional_number(w, e.total);
                 },
                 [&](const event::File& e) {
                   w.key("type"), w.string("File");
                   w.key("name"), w.string(e.name);
                   w.key("downloaded"), w.number(e.downloaded);
                   w.key("total"), optional_number(w, e.total);
                 },
                 [&](const event::Done& e) {
                   w.key("type"), w.string("Done");
                   w.key("dest"), w.string(e.dest);
                   w.key("files"), w.number(e.files);
                 },
                 [&](const event::Error& e) {
                   w.key("type"), w.string("Error");
                   w.key("message"), w.string(e.message);
                 },
             },
             event);
  w.end_object();
  return w.take();
}

void ProgressChannel::send(const DownloadEvent& event) const {
  if (!handler_) return;
  try {
    handler_(write_event(event));
  } catch (...) {
    // Delivery is best effort: a progress reader never stops the download.
  }
}

// Works on the text and touches no file, so links on disk are left to open_under. Parts between
// slashes are compared whole: "a/../b" fails at its second part, while "a..b" passes. An empty
// name is accepted here and refused later by open_under as a directory.
Result<fs::path> safe_target(const fs::path& dest, std::string_view name) {
  if (name.starts_with('/')) return fail(fmt::format("manifest path must be relative: {}", name));
  // A NUL would cut the name short at the system call, naming some other file.
  if (name.find('\0') != std::string_view::npos) {
    return fail(fmt::format("manifest path is invalid: {}", text::debug_quote(name)));
  }
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") return fail(fmt::format("manifest path escapes destination: {}", name));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return dest / fs::path(std::string(name));
}

// Drops the marker that sha256sum puts before a name in binary mode, then leading "./" pairs: "
// *./a.bin" becomes "a.bin".
std::string normalize_sums_name(std::string_view name) {
  std::string_view s = text::trim(name);
  while (s.starts_with('*')) s.remove_prefix(1);
  while (s.starts_with("./")) s.remove_prefix(2);
  return std::string(s);
}

bool is_sums_file(std::string_view name) { return normalize_sums_name(name) == kSumsFile; }

bool is_serving_manifest(std::string_view name) {
  return fs::path(normalize_sums_name(name)).lexically_normal() == fs::path(models::kServingManifest);
}

Result<SumsMap> parse_sha256sums_text(std::string_view text) {
  // Has to come before the line loop, because decode_at reads continuation bytes without checking
  // them.
  if (!text::is_valid_utf8(text)) {
    return fail("read SHA256SUMS failed: stream did not contain valid UTF-8");
  }
  SumsMap sums;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    std::size_t at = 0, len = 0;
    bool found = false;
    // Finds the first whitespace by code point. For 64 hex digits, two spaces and "a.bin", at
    // stops at 64 with len 1, and the remaining " a.bin" is trimmed to "a.bin". A line whose first
    // field has another length is skipped without an error.
    for (; at < line.size(); at += len) {
      if (text::is_whitespace(decode_at(line, at, len))) {
        found = true;
        break;
      }
    }
    if (!found || at != 64) continue;
    // A name listed twice keeps its last hash.
    sums[normalize_sums_name(line.substr(at + len))] = ascii_lower(line.substr(0, at));
  }
  return sums;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

Result<process::Fd> open_at(const SnapshotPath& at, std::string_view leaf, int flags, unsigned mode) {
  const std::string name(leaf);
  if ((flags & O_ACCMODE) == O_RDONLY) {
    // Root takes a descriptor of its own, so it gets a duplicate and at keeps its parent for later
    // use.
    const files::Root dir(process::Fd(::fcntl(at.parent.get(), F_DUPFD_CLOEXEC, 0)), at.path.parent_path());
    auto file = files::open_beneath(dir, name);
    if (!file) return fail(file.error().cause());
    return file->release();
  }
  // Not blocking on a FIFO left in the snapshot, and only ever a regular file.
  process::Fd fd(::openat(at.parent.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return fail(errno_text(errno));
  // The type is checked on the open descriptor, not on the path, so the file judged is the file
  // returned even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? errno_text(EISDIR) : std::string("not a regular file"));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<SumsMap> parse_sha256sums(const fs::path& dir) {
  auto at = open_under(dir, kSumsFile, false);
  if (!at) return SumsMap{};
  struct stat st {};
  // Not following links makes a dangling link count as present, so it goes on to open_at instead
  // of passing for a missing list.
  if (::fstatat(at->parent.get(), at->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SumsMap{};
  auto fd = open_at(*at, at->leaf, O_RDONLY);
  if (!fd) return fail(fmt::format("read SHA256SUMS failed: {}", fd.error()));
  // A checksum list is small; one that never ends is not one.
  if (::fstat(fd->get(), &st) != 0) return fail(fmt::format("read SHA256SUMS failed: {}", errno_text(errno)));
  files::RegularFile file(std::move(*fd), st);
  auto content = file.read_all(files::kMaxRecordBytes);
  if (!content) return fail(fmt::format("read SHA256SUMS failed: {}", content.error().cause()));
  return parse_sha256sums_text(*content);
}

Result<SnapshotPath> open_under(const fs::path& dir, std::string_view name, bool create) {
  // The rule against links starts below dir: dir itself is opened as given.
  int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fail(errno_text(errno));
  SnapshotPath out{process::Fd(root), {}, dir / fs::path(std::string(name))};

  std::vector<std::string> parts;
  std::string_view rest = name;
  for (;;) {
    const auto slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    // Drops empty and "." parts, so "a//./b" gives a and b. A ".." is kept, which is why
    // safe_target must accept the name first.
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A name ending in "/" or "." names a directory, not a file.
  const bool names_directory = name.empty() || name.ends_with('/') || name == "." || name.ends_with("/.");
  // Refused before the loop, so such a name creates no directories, and parts.back() below has an
  // element to return.
  if (parts.empty() || names_directory) return fail(errno_text(EISDIR));

  // Stops before the last part: for "a/b/c.bin" it opens a, then b inside a, and leaves c.bin as
  // the leaf.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* part = parts[i].c_str();
    int next = ::openat(out.parent.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means the entry appeared in between; the second open still decides whether it is a
      // real directory.
      if (::mkdirat(out.parent.get(), part, 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
      next = ::openat(out.parent.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // A link in place of a directory reads as ELOOP or ENOTDIR: either way, refused.
    if (next < 0) return fail(errno_text(errno));
    out.parent = process::Fd(next);
  }
  out.leaf = parts.back();
  return out;
}

}  // namespace tq::bootstrap
