#pragma once

// A small read-only zip reader over libzip whose every read is capped, so that an archive from
// outside (a workbook, a downloaded package) cannot make us decompress without bound.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tq::zip {

struct Limits {
  // Decompressed bytes summed over every read from one archive.
  std::uint64_t max_total_bytes = 512ull << 20;
  // Per member: decompressed bytes for each compressed byte. Ordinary text and XML stay far
  // below this; a zip bomb is far above it. 0 turns the check off.
  std::uint64_t max_ratio = 200;
  // Members that expand to no more than this are not ratio-checked: a tiny member of repeated
  // text can legitimately compress very well and costs nothing.
  std::uint64_t ratio_floor_bytes = 1ull << 20;
};

struct Entry {
  std::string name;  // UTF-8 (legacy code-page names converted, invalid bytes as U+FFFD)
  bool is_directory = false;
  // The st_mode bits, present when the entry was made on Unix.
  std::optional<std::uint32_t> unix_mode;
  std::uint64_t size = 0;             // declared uncompressed size
  std::uint64_t compressed_size = 0;  // declared compressed size
};

// True when the entry carries a Unix mode that marks it a symbolic link.
bool is_symlink(const Entry& entry);

// True when `error` holds a refusal of the caps (a member larger than its allowance, compressed
// past the ratio, or the archive expanding past its total), as the reads give them.
bool is_cap_refusal(std::string_view error);

// One open archive. Not for use from two threads at once; move-only.
class Archive {
 public:
  static Result<Archive> open(const std::filesystem::path& path, Limits limits = {});
  // The archive keeps its own copy of the bytes.
  static Result<Archive> open_bytes(std::string bytes, Limits limits = {});
  // The archive reads the caller's bytes, which must outlive it: no copy is made.
  static Result<Archive> open_view(std::string_view bytes, Limits limits = {});

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  std::size_t entry_count() const;
  Result<Entry> entry(std::size_t index) const;
  // The index of the entry with exactly this name.
  std::optional<std::size_t> find(std::string_view name) const;

  // Reads one member whole. Fails before decompressing when its declared size is above
  // `max_bytes` or the archive's caps, and stops as soon as the actual bytes pass any of them.
  Result<std::string> read(std::size_t index, std::uint64_t max_bytes);
  // Streams one member to `sink` in chunks under the same caps; an error from the sink stops
  // the read and is returned as it is.
  Status read_to(std::size_t index, const std::function<Status(std::string_view)>& sink);
  // The same for a reader's second pass over a member it has read whole: that pass does not count
  // against the archive's total (its bytes were counted once). Any further pass counts again.
  Status read_again_to(std::size_t index, const std::function<Status(std::string_view)>& sink);

  // Decompressed bytes read so far, counted against `Limits::max_total_bytes`.
  std::uint64_t bytes_read() const;

 private:
  struct Impl;
  explicit Archive(std::unique_ptr<Impl> impl);
  static Result<Archive> open_view(std::string_view bytes, Limits limits, std::unique_ptr<Impl> impl);
  Status read_capped(std::size_t index, std::uint64_t max_bytes,
                     const std::function<Status(std::string_view)>& sink, bool again = false);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::zip
