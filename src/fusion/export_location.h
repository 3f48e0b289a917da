#pragma once

// Where the Fusion export files go and how they are written: the exports root under the home
// directory, the caller's path checked (strictly for HTTP and MCP callers, who may only name a
// file inside the root), and a group of files written through temporary siblings so that an
// earlier export at the same paths survives a failed one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace tq::fusion {

// $HOME (else "."), then ".tarnquiver", then "exports". Nothing creates it in advance.
std::filesystem::path exports_root();

// The UTC stamp of default file names: 20260102T030405Z.
std::string export_stamp(time::TimePoint at);

struct ExportFile {
  std::filesystem::path path;
  std::string bytes;
};

// Writes every file, which share one parent directory, creating that directory first. Each file
// goes to a new owner-only temporary sibling first; only when all are written are they renamed
// over their targets, in the order given. A failure leaves no temporary file behind and, short of
// a rename failing midway, every earlier file at the targets untouched. Restricted writes also
// refuse a parent whose real path leaves the exports root (a symbolic link inside it).
Status write_export_files(const std::vector<ExportFile>& files, bool restricted);

}  // namespace tq::fusion

namespace tq::commands {

// The file an export writes: the default under the exports root when `output_path` is absent or
// blank, else the trimmed path, relative ones taken under the root. Restricted callers (HTTP,
// MCP) must name a file strictly inside the root, with no ".." and each component made of ASCII
// letters, digits, ".", "_" and "-". Touches no file.
Result<std::filesystem::path> resolve_export_output_path(const std::optional<std::string>& output_path,
                                                         const std::filesystem::path& default_relative,
                                                         bool restricted);

// 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// The written file's path for an answer: every link resolved and made absolute, or the path as
// given when that fails; non-UTF-8 bytes replaced.
std::string export_path_text(const std::filesystem::path& path);

}  // namespace tq::commands
