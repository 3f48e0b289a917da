#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::files {

// Creates the directory and any missing parents (parents get the umask's default mode) and makes
// the last directory exactly 0700; an existing directory is accepted and tightened.
Status create_private_directory(const std::filesystem::path& dir);

// Creates a new 0600 file that must not exist yet (not even as a symbolic link), writes all
// bytes and syncs data and metadata. A file left half-written by a failure stays in place.
Status write_private_new(const std::filesystem::path& path, std::string_view bytes);
// The same for lines, each followed by "\n", written straight from the strings (a plan's splits
// are tens of megabytes; joining them first would copy every byte once more).
Status write_private_lines(const std::filesystem::path& path, std::span<const std::string> lines);

// Replaces `target` in one step: pretty JSON goes to a new private sibling
// "<stem>.json.<uuid>.tmp", which is then renamed over the target. A free value is written with
// sorted keys; a record built as Ordered keeps its declared field order.
Status replace_private_json(const std::filesystem::path& target, const json::Value& value);
Status replace_private_json(const std::filesystem::path& target, const json::Ordered& record);

// Replaces `target` in one step with owner-only (0600) bytes, whatever the umask: a new private
// sibling "<name>.<uuid>.tmp" is written, synced and renamed over the target. A link at the
// target is replaced, never followed. Errors read "could not write {target}: {cause}".
Status replace_private_file(const std::filesystem::path& target, std::string_view bytes);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_bytes(std::string_view bytes);
// A random version-4 UUID text.
Result<std::string> random_uuid();
// The current UTC time with milliseconds and "Z": 2026-03-01T09:30:00.000Z.
std::string timestamp();

// True when the name can be used as one file or directory name taken from outside input: not
// empty, not "." or "..", no "/" or "\", no control characters, at most 200 bytes.
bool is_plain_component(std::string_view name);

// Creates a 0700 directory or tightens an existing one to 0700. Missing parents are created
// 0700 as well (whatever the umask); existing ones are left as they are.
Status ensure_private_dir(const std::filesystem::path& dir);

// Creates each missing directory from the top down, each exactly 0700 whatever the umask;
// directories that exist are left as they are (one the user chose may be shared on purpose).
// The error is the system's text.
Status create_private_directories(const std::filesystem::path& dir);

}  // namespace tq::files
