#pragma once

// One file of a snapshot: reused when the copy in place still matches, continued from a partial
// file with a range request, otherwise fetched whole; hashed while it streams into its partial
// file and moved into place only once its size and hash match.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/crypto.h"
#include "core/http/http_client.h"
#include "core/result.h"
#include "core/tasks.h"
#include "models/snapshot.h"

namespace tq::bootstrap {

inline constexpr std::string_view kCancelled = "download cancelled";

struct ClientOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  // The longest wait for the next piece of an answer.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
};

// The HTTP client of one snapshot download: no total limit, no user agent, http and https only
// (redirects included).
Result<http_client::Client> download_client(const ClientOptions& options = {});

// The target with "part" appended to its extension ("config.jsonpart"), or ".part" without one.
std::filesystem::path partial_path(const std::filesystem::path& target);

struct ContentRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> total;
};
// "bytes 100-199/200"; none for any other form.
std::optional<ContentRange> content_range(std::string_view header);

// Whether a resumed answer continues the partial file of `offset` bytes.
Result<bool> resume_response_appends(int status, const std::optional<std::string>& content_range,
                                     std::uint64_t offset);

// The file's SHA-256 in lower-case hexadecimal, read in 4 MiB blocks without following a link.
Result<std::string> sha256_of_file(const std::filesystem::path& path,
                                   const tasks::CancelToken* cancel = nullptr);
// Feeds a whole file into a running hash.
Status hash_file_into(const std::filesystem::path& path, crypto::Sha256& hash,
                      const tasks::CancelToken* cancel = nullptr);

// Brings one manifest entry into `dir`. `expected_hash` comes from the checksum file.
Result<FileMetadata> download_file(const http_client::Client& client, const SessionFile& entry,
                                   const std::optional<std::string>& expected_hash,
                                   const std::filesystem::path& dir, const ProgressChannel& channel,
                                   const tasks::CancelToken& cancel);

}  // namespace tq::bootstrap
