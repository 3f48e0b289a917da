/*
 * Fetches one file of a snapshot into a directory, with the hashing and header parsing this needs.
 * `download_file` settles first on a copy already in place, then on a partial file left by an
 * earlier call, and sends a request only when neither is enough. The answer's bytes go through the
 * running hash and into the partial file, which is renamed over the target after the flush, size
 * and hash checks. A cancelled or broken transfer leaves the partial file for the next call to
 * continue, while a failed check removes it. File steps work relative to the open parent directory
 * in `SnapshotPath`.
 */
#include "models/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "core/safe_open.h"
#include "core/text.h"

namespace tq::bootstrap {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashBlock = std::size_t{4} << 20;
// Written bytes are handed to the disk in steps of this size while the body streams, so the
// fsync before the rename finds little left to write.
constexpr std::uint64_t kWritebackStep = std::uint64_t{32} << 20;

// Accepts digits with at most one leading plus, so "+5" gives 5 while "", "-5", "5 " and "++5"
// fail. A number too large for 64 bits fails in `from_chars` and leaves `out` unchanged.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

Result<process::Fd> open_plain(const fs::path& path) {
  auto file = files::open_regular(path, files::FinalLink::refuse);
  if (!file) return fail(file.error().cause());
  return file->release();
}

// Reads the whole file behind `fd` into `hash`; the error is the file system's text, or the
// cancellation.
Status hash_fd(int fd, crypto::Sha256& hash, const tasks::CancelToken* cancel) {
  // One block is reused for the whole file, so memory use stays at 4 MiB whatever the file's size.
  // The token, which may be null, is looked at before each block.
  std::string block(kHashBlock, '\0');
  for (;;) {
    if (cancel && cancel->cancelled()) return fail(std::string(kCancelled));
    const ssize_t got = ::read(fd, block.data(), block.size());
    // A read interrupted by a signal has consumed nothing and is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno_text(errno));
    if (got == 0) return {};
    hash.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
}

Result<std::string> sha256_fd(int fd, const tasks::CancelToken* cancel) {
  crypto::Sha256 hash;
  TQ_CHECK(hash_fd(fd, hash, cancel));
  return hash.finish_hex();
}

// A write may take only part of the data, so the loop goes on with the rest. A write of zero bytes
// counts as a failure, since repeating it could spin forever.
Status write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(errno_text(errno));
    if (put == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

// The entry of `leaf` in the directory of `at`, not following a link.
std::optional<struct stat> stat_at(const SnapshotPath& at, const std::string& leaf) {
  struct stat st {};
  if (::fstatat(at.parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// The result is ignored: removing a file that does not exist is fine here.
void remove_at(const SnapshotPath& at, const std::string& leaf) { ::unlinkat(at.parent.get(), leaf.c_str(), 0); }

Result<std::string> sha256_at(const SnapshotPath& at, const std::string& leaf, const tasks::CancelToken& cancel) {
  auto fd = TQ_TRY(open_at(at, leaf, O_RDONLY));
  return sha256_fd(fd.get(), &cancel);
}

// Moves the checked partial file over the target; the directory entry is synced so the rename
// survives a crash as well.
Status replace_with_partial(const SnapshotPath& at, const std::string& partial, const std::string& name) {
  // A link at the target is itself removed, not the file it points to. A directory there makes the
  // unlink fail, and the partial file then stays where it is.
  if (stat_at(at, at.leaf) && ::unlinkat(at.parent.get(), at.leaf.c_str(), 0) != 0) {
    return fail(fmt::format("replace stale file failed for {}: {}", name, errno_text(errno)));
  }
  if (::renameat(at.parent.get(), partial.c_str(), at.parent.get(), at.leaf.c_str()) != 0) {
    return fail(fmt::format("finalize download failed for {}: {}", name, errno_text(errno)));
  }
  ::fsync(at.parent.get());
  return {};
}

}  // namespace

Result<http_client::Client> download_client(const ClientOptions& options) {
  http_client::Settings settings;
  settings.connect_timeout = options.connect_timeout;
  settings.read_timeout = options.read_timeout;
  settings.user_agent = std::nullopt;
  settings.follow_redirects = true;
  return http_client::Client(std::move(settings));
}

fs::path partial_path(const fs::path& target) {
  const std::string file = target.filename().native();
  if (file.empty()) return target;
  std::string renamed;
  const auto dot = file.rfind('.');
  // "README" gives "README.part" and ".gitignore" gives ".gitignore.part", as a dot in front
  // starts no extension. ".." needs its own test because its last dot is not at position 0.
  if (file == ".." || dot == std::string::npos || dot == 0) {
    renamed = file + ".part";
  } else if (!text::is_valid_utf8(std::string_view(file).substr(dot + 1))) {
    // An extension that is not valid UTF-8 is replaced instead of extended.
    renamed = file.substr(0, dot) + ".part";
  } else {
    renamed = file + "part";
  }
  return target.parent_path() / renamed;
}

std::optional<ContentRange> content_range(std::string_view header) {
  if (!header.starts_with("bytes ")) return std::nullopt;
  header.remove_prefix(6);
  const auto slash = header.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = header.substr(0, slash);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  ContentRange out;
  if (!parse_u64(range.substr(0, dash), out.start)) return std::nullopt;
  std::uint64_t total = 0;
  if (parse_u64(header.substr(slash + 1), total)) out.total = total;
  return out;
}

// False means the body is not a continuation and the caller must start from byte 0. A 206 answer
// must prove where it starts: with an offset of 100, "bytes 0-199/200" is an error, since
// appending it would put the wrong bytes after the first 100.
Result<bool> resume_response_appends(int status, const std::optional<std::string>& header, std::uint64_t offset) {
  if (offset == 0 || status != 206) return false;
  const auto range = header ? content_range(*header) : std::nullopt;
  if (!range) return fail("resume response omitted a valid Content-Range");
  if (range->start != offset) {
    return fail(fmt::format("resume response started at {}, expected {}", range->start, offset));
  }
  return true;
}

Result<std::string> sha256_of_file(const fs::path& path, const tasks::CancelToken* cancel) {
  auto fd = TQ_TRY(open_plain(path));
  return sha256_fd(fd.get(), cancel);
}

Status hash_file_into(const fs::path& path, crypto::Sha256& hash, const tasks::CancelToken* cancel) {
  auto fd = TQ_TRY(open_plain(path));
  return hash_fd(fd.get(), hash, cancel);
}

// In the returned metadata the third value is true only for a copy kept in place, the fourth only
// when bytes of an earlier partial file were used.
Result<FileMetadata> download_file(const http_client::Client& client, const SessionFile& entry,
                                   const std::optional<std::string>& sums_hash, const fs::path& dir,
                                   const ProgressChannel& channel, const tasks::CancelToken& cancel) {
  const auto cancelled = [&]() -> Result<FileMetadata> { return fail(std::string(kCancelled)); };
  if (cancel.cancelled()) return cancelled();

  // 1. Name, target and parent directory.
  const std::string name = file_name(entry);
  if (name.empty()) return fail("manifest file entry missing name/path");
  // The name comes from the manifest, so it is checked before any directory is created for it.
  TQ_CHECK(safe_target(dir, name));
  auto opened = open_under(dir, name, true);
  if (!opened) return fail(fmt::format("create parent dir failed: {}", opened.error()));
  const SnapshotPath& at = *opened;
  const std::string partial = partial_path(fs::path(at.leaf)).native();

  // 2. What the finished file must be.
  const std::optional<std::uint64_t> want_size = expected_size(entry);
  // A hash from the checksum file takes precedence over the entry's own. It is put in lower case
  // because it is compared as text with `finish_hex`.
  std::optional<std::string> want_hash = sums_hash ? sums_hash : entry.sha256;
  if (want_hash) {
    for (char& c : *want_hash) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  const bool unverified = !want_size && !want_hash;
  const auto note_unverified = [&] {
    if (unverified) channel.log(fmt::format("accepted {} without an expected size or SHA-256", name));
  };

  // 3. A copy already in place that still matches is kept.
  if (!is_sums_file(name)) {
    if (auto st = stat_at(at, at.leaf)) {
      const std::uint64_t length = static_cast<std::uint64_t>(st->st_size);
      // Without an expected size an empty file is not accepted as a cached copy; with an expected
      // size of 0 it is.
      bool passed = S_ISREG(st->st_mode) && (want_size ? length == *want_size : length > 0);
      if (passed && want_hash) {
        channel.log(fmt::format("verifying cached {}", name));
        auto hash = sha256_at(at, at.leaf, cancel);
        // Cancelling also makes the hash fail, so this test comes first; otherwise a cancelled
        // check would read as a mismatch and start a new download.
        if (cancel.cancelled()) return cancelled();
        passed = hash && *hash == *want_hash;
      }
      if (passed) {
        channel.log(fmt::format("cached {}", name));
        note_unverified();
        channel.send(event::File{name, length, length});
        return FileMetadata{name, length, true, false};
      }
      channel.log(fmt::format("cached {} failed verification; re-downloading", name));
    }
  } else {
    // 4. The checksum file is always fetched from the start.
    remove_at(at, partial);
  }

  // 5. A partial file from an earlier attempt.
  std::uint64_t offset = 0;
  if (auto st = stat_at(at, partial)) {
    if (!S_ISREG(st->st_mode)) {
      // Only a regular file can be continued; anything else in its place is cleared.
      remove_at(at, partial);
    } else {
      offset = static_cast<std::uint64_t>(st->st_size);
    }
    if (want_size && offset > *want_size) {
      channel.log(fmt::format("partial {} is larger than expected; restarting safely", name));
      remove_at(at, partial);
      // An offset of 0 makes the request ask for the whole file and the partial file be truncated
      // when opened.
      offset = 0;
    } else if (want_size && offset == *want_size && offset != 0) {
      // All bytes are already there, as with 200 of 200 expected, so there is no range left to ask
      // for. With no hash to compare, the size alone decides.
      bool complete = true;
      if (want_hash) {
        auto hash = sha256_at(at, partial, cancel);
        if (cancel.cancelled()) return cancelled();
        complete = hash && *hash == *want_hash;
      }
      if (complete) {
        channel.send(event::Resume{name, offset, want_size});
        TQ_CHECK(replace_with_partial(at, partial, name));
        channel.send(event::File{name, offset, want_size});
        return FileMetadata{name, offset, false, true};
      }
      channel.log(fmt::format("complete partial {} failed verification; restarting safely", name));
      remove_at(at, partial);
      offset = 0;
    }
  }

  // 6 to 9. The request, and whether its answer continues the partial file.
  std::optional<http_client::Stream> answer;
  // Runs at most twice: the retry after a 416 has offset 0, so a second 416 ends in the error
  // branch for statuses from 400 up.
  for (bool refused_once = false;;) {
    if (cancel.cancelled()) return cancelled();
    auto request = http_client::Request::get(entry.url).cancel_with(cancel);
    if (offset != 0) request.range(offset);
    auto stream = client.open(request);
    if (!stream) {
      if (cancel.cancelled()) return cancelled();
      return fail(fmt::format("download request failed for {}: {}", name, stream.error()));
    }
    // A host that no longer accepts the partial file's range (it changed, or shrank) gets one
    // fresh start instead of failing the download for good.
    if (offset != 0 && stream->status() == 416 && !refused_once) {
      refused_once = true;
      channel.log(fmt::format("server refused the resume range for {}; restarting safely", name));
      remove_at(at, partial);
      offset = 0;
      continue;
    }
    // An error status gives false here, not a failure, so the check below can report it by its
    // status text.
    const bool appends = TQ_TRY(resume_response_appends(stream->status(), stream->headers().get_text("content-range"), offset));
    if (stream->status() >= 400) {
      return fail(fmt::format("download failed for {}: {}", name, http_client::status_text(stream->status())));
    }
    // The server sent the whole file instead of the range. Clearing the offset truncates the
    // partial file in step 11, so the body does not land behind the old bytes.
    if (offset != 0 && !appends) {
      channel.log(fmt::format("server did not accept resume for {}; restarting safely", name));
      offset = 0;
    }
    answer.emplace(std::move(*stream));
    break;
  }

  // 10. The size the finished file must have, as far as anyone knows.
  std::optional<std::uint64_t> total = want_size;
  // With 100 bytes held, "bytes 100-199/200" gives 200 directly. A Content-Length of 100 covers
  // only the remaining bytes, so the offset is added to reach the same 200. With neither header
  // the total stays unknown and the size check is skipped.
  if (!total) {
    auto range = answer->headers().get_text("content-range");
    auto parsed = range ? content_range(*range) : std::nullopt;
    std::uint64_t length = 0;
    if (parsed && parsed->total) {
      total = parsed->total;
    } else if (auto cl = answer->headers().get_text("content-length"); cl && parse_u64(*cl, length)) {
      total = length + offset;
    }
  }

  // 11. The partial file, fresh or continued.
  int flags = O_WRONLY | O_CREAT;
  if (offset == 0) {
    channel.log(fmt::format("downloading {}", name));
    flags |= O_TRUNC;
  } else {
    channel.log(fmt::format("resuming {} from {} bytes", name, offset));
    channel.send(event::Resume{name, offset, total});
    flags |= O_APPEND;
  }
  auto out = open_at(at, partial, flags);
  if (!out) return fail(fmt::format("open partial file failed for {}: {}", name, out.error()));

  // 12. The hash runs while the bytes arrive; a continued file first feeds in what it holds.
  std::optional<crypto::Sha256> hash;
  if (want_hash) {
    hash.emplace();
    // The old bytes must enter the hash before new ones, so that it covers the file from its first
    // byte. They are read through a second descriptor because `out` is write-only.
    if (offset != 0) {
      auto existing = open_at(at, partial, O_RDONLY);
      if (!existing) return fail(fmt::format("open partial for SHA256 failed: {}", existing.error()));
      auto fed = hash_fd(existing->get(), *hash, &cancel);
      if (cancel.cancelled()) return cancelled();
      if (!fed) return fail(fmt::format("read partial for SHA256 failed: {}", fed.error()));
    }
  }

  // 13. The body, chunk by chunk.
  std::uint64_t downloaded = offset;
  std::uint64_t written_back = offset;
  for (;;) {
    auto chunk = answer->next_chunk();
    // Tested before the chunk's own error, so a stream broken off by cancelling is reported as
    // cancelled.
    if (cancel.cancelled()) return cancelled();
    if (!chunk) return fail(fmt::format("download stream failed for {}: {}", name, chunk.error()));
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    downloaded += bytes.size();
    if (hash) hash->update(bytes);
    if (auto put = write_whole(out->get(), bytes); !put) {
      return fail(fmt::format("write failed for {}: {}", name, put.error()));
    }
    channel.send(event::File{name, downloaded, total});
    // With 1 MiB chunks from offset 0 this first runs after 32 of them, for bytes 0 up to 32 MiB.
    // It only starts the writing; the `fsync` below is what guarantees it.
    if (downloaded - written_back >= kWritebackStep) {
      ::sync_file_range(out->get(), static_cast<off_t>(written_back), static_cast<off_t>(downloaded - written_back),
                        SYNC_FILE_RANGE_WRITE);
      written_back = downloaded;
    }
  }

  // 14. Every byte on disk before the file may take its final name.
  if (::fsync(out->get()) != 0) return fail(fmt::format("flush failed for {}: {}", name, errno_text(errno)));
  out->reset();

  // 15 and 16. Size and hash.
  if (total && *total != downloaded) {
    remove_at(at, partial);
    return fail(fmt::format("size mismatch for {}: got {}, expected {}", name, downloaded, *total));
  }
  if (hash && hash->finish_hex() != *want_hash) {
    remove_at(at, partial);
    return fail(fmt::format("sha256 mismatch for {}", name));
  }

  // 17 and 18.
  TQ_CHECK(replace_with_partial(at, partial, name));
  // Only an expected size or hash counts here; a total taken from the answer's headers does not
  // suppress the note.
  note_unverified();
  return FileMetadata{name, downloaded, false, offset != 0};
}

}  // namespace tq::bootstrap
