// Validation of a task-model package directory: the manifest's rules in a fixed order, then every
// listed file by size and SHA-256, then the taxonomy. The first failing check decides the message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "classifiers/task_model_paths.h"
#include "classifiers/task_models.h"
#include "core/crypto.h"
#include "core/safe_open.h"
#include "core/text.h"

namespace tq::task_models {

namespace fs = std::filesystem;
using paths::Component;
using paths::os_error;

namespace {

// Counted in bytes, inclusive; valid_identifier admits ASCII only, so this is also the character
// count.
constexpr std::size_t kMaxIdentifierBytes = 120;
// 1 MiB per read, so hashing a large model file needs a fixed amount of memory.
constexpr std::size_t kHashBuffer = 1 << 20;
constexpr std::uint64_t kMinTopK = 1;
constexpr std::uint64_t kMaxTopK = 20;

// A whole file, read through links. Anything but a regular file is refused before reading, so
// a pipe or device in place of a package file cannot stall the command.
Result<std::string> read_whole(const fs::path& path) {
  auto out = files::read_regular(path, files::kMaxRecordBytes);
  if (!out) return fail(out.error().cause());
  return std::move(*out);
}

// Counts matches that don't overlap, since each search resumes after the previous match: "aa"
// occurs once in "aaa". The needle must not be empty, or the search would find the same position
// forever.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Component by component, so "adapter/w.bin" lies under "adapter" and "adapter2/w.bin" does not.
bool starts_with_components(std::string_view path, std::string_view prefix) {
  const auto whole = paths::components(path);
  const auto head = paths::components(prefix);
  // A longer prefix cannot match, and the loop below relies on this to index whole. Equal paths
  // count as a match.
  if (head.size() > whole.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i].kind != whole[i].kind || head[i].text != whole[i].text) return false;
  }
  return true;
}

bool lists_path(const std::vector<BundleFile>& files, std::string_view path) {
  for (const auto& f : files) {
    // Compares the exact text, so a manifest has to spell a path the same way in its file list as
    // in the field that refers to it.
    if (f.path == path) return true;
  }
  return false;
}

// Changes only A to Z, independent of the locale. It lets a manifest give its SHA-256 values in
// upper or lower case.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Looks only at the parsed manifest and never at the disk, so a malformed contract is refused
// before any package file is hashed.
Status check_manifest_rules(const TaskModelManifest& m) {
  if (m.schema_version != kSchemaVersion) {
    return fail(fmt::format("unsupported task-model schema: {}", m.schema_version));
  }
  TQ_CHECK(check_model_id(m.id));
  TQ_CHECK(check_model_version(m.version));
  if (text::is_blank(m.name) || text::is_blank(m.publisher)) {
    return fail("model name and publisher are required");
  }
  if (m.runtime.kind != "mlx_vlm_classifier_v1") {
    return fail(fmt::format("unsupported task-model runtime: {}", m.runtime.kind));
  }
  if (text::is_blank(m.runtime.base_model.id) || m.runtime.base_model.loader != "mlx_vlm") {
    return fail("runtime must reference an MLX-VLM base model");
  }
  if (m.input.text_columns.empty() || m.input.max_length == 0) {
    return fail("input contract needs text columns and a positive max_length");
  }
  // The template is optional and its absence passes. When present, both "no placeholder" and
  // "{text} {text}" (a count of 2) are refused.
  if (m.input.prompt_template && count_occurrences(*m.input.prompt_template, "{text}") != 1) {
    return fail("input.prompt_template must contain exactly one {text} placeholder");
  }
  if (m.scorer.kind != "hierarchical_taxonomy_v1" || m.scorer.top_k < kMinTopK ||
      m.scorer.top_k > kMaxTopK) {
    return fail("unsupported scorer contract");
  }
  if (m.files.empty()) return fail("manifest has no files");
  // verify_files walks only the listed files, so a required path missing from that list would
  // never have its size or hash checked. Pointers are used to avoid copying the three strings.
  for (const std::string* required :
       {&m.runtime.adapter_config_path, &m.runtime.classifier_head_path, &m.scorer.taxonomy_path}) {
    if (!lists_path(m.files, *required)) {
      return fail(fmt::format("required file is not hash-committed: {}", *required));
    }
  }
  // The adapter path may name a directory, which has no hash of its own. It is accepted when at
  // least one listed file lies under it, or is it. Checking it first also rules out an empty path,
  // whose empty component list would match every file.
  TQ_CHECK(relative_bundle_path(m.runtime.adapter_path));
  bool adapter_committed = false;
  for (const auto& f : m.files) {
    // A listed path that is malformed is merely passed over here; verify_files reports it later
    // with its own message.
    if (relative_bundle_path(f.path) && starts_with_components(f.path, m.runtime.adapter_path)) {
      adapter_committed = true;
      break;
    }
  }
  if (!adapter_committed) return fail("adapter_path contains no hash-committed files");
  return {};
}

// Returns the sum of the sizes measured on disk, which validate_bundle hands on with the manifest.
// The first file that fails ends the walk.
Result<std::uint64_t> verify_files(const fs::path& bundle, const std::vector<BundleFile>& files) {
  // The views point into files, which outlives the set, so no path is copied.
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  for (const auto& f : files) {
    if (!seen.insert(f.path).second) return fail(fmt::format("duplicate bundle file: {}", f.path));
    const fs::path relative = TQ_TRY(relative_bundle_path(f.path));
    // Must come before hashing: sha256_file refuses a link only as the last component, while this
    // walk also refuses links in the directories leading to it.
    const fs::path member = TQ_TRY(checked_bundle_member(bundle, relative));
    const FileDigest digest = TQ_TRY(sha256_file(member));
    if (digest.bytes != f.bytes) return fail(fmt::format("size mismatch for {}", f.path));
    if (ascii_lower(f.sha256) != digest.sha256) return fail(fmt::format("SHA-256 mismatch for {}", f.path));
    // Tested before adding, because an unsigned sum would wrap silently to a small total.
    if (total > UINT64_MAX - digest.bytes) return fail("bundle size overflow");
    total += digest.bytes;
  }
  return total;
}

// Runs after verify_files, which has already matched this file against its listed size and hash,
// as the manifest rules require it to be listed. Here only the JSON syntax and an object at the
// top level are required; its contents are not examined.
Status check_taxonomy(const fs::path& bundle, std::string_view taxonomy_path) {
  const fs::path relative = TQ_TRY(relative_bundle_path(taxonomy_path));
  const fs::path member = TQ_TRY(checked_bundle_member(bundle, relative));
  auto bytes = read_whole(member);
  if (!bytes) return fail(fmt::format("cannot read {}: {}", paths::display(member), bytes.error()));
  auto taxonomy = json::parse(*bytes);
  if (!taxonomy) return fail(fmt::format("invalid taxonomy JSON: {}", taxonomy.error()));
  if (!taxonomy->is_object()) return fail("taxonomy must be a JSON object");
  return {};
}

}  // namespace

// Accepts 1 to 120 bytes of ASCII letters, digits, dot, hyphen and underscore. Ranges are compared
// directly, so the locale has no influence, and bytes of multi-byte UTF-8 characters are refused.
bool valid_identifier(std::string_view value) {
  if (value.empty() || value.size() > kMaxIdentifierBytes) return false;
  for (const char c : value) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status check_identifier(std::string_view label, std::string_view value) {
  if (valid_identifier(value)) return {};
  // The refused value may hold invalid UTF-8 or control characters, so it is converted and quoted
  // before it goes into the message.
  return fail(fmt::format("invalid {}: {}", label, text::debug_quote(text::from_utf8_lossy(value))));
}

Status check_model_id(std::string_view id) {
  // The id names a folder at the top of the catalogue, where a leading "." marks a staging copy
  // that listings pass over: such an id would install and then never be listed (and "." or ".."
  // would name the catalogue or its parent).
  if (id.starts_with('.')) return fail(fmt::format("invalid model id: {}", text::debug_quote(text::from_utf8_lossy(id))));
  return check_identifier("model id", id);
}

Status check_model_version(std::string_view version) { return check_identifier("model version", version); }

// A check on the text alone, without touching the disk. Unlike archive names, "a/../b" is refused
// here and not resolved to "b". The path is returned as it was spelled.
Result<fs::path> relative_bundle_path(std::string_view path_text) {
  if (path_text.empty() || path_text.front() == '/') {
    return fail(fmt::format("bundle path must be relative: {}", path_text));
  }
  for (const auto& c : paths::components(path_text)) {
    // A NUL would cut the path short where the operating system reads it.
    if (c.kind != Component::Kind::Normal || c.text.find('\0') != std::string_view::npos) {
      return fail(fmt::format("unsafe bundle path: {}", path_text));
    }
  }
  return fs::path(std::string(path_text));
}

// Walks down from the bundle one component at a time: for "adapter/w.bin" it examines "adapter"
// and then "adapter/w.bin". A missing component ends the walk with the system's error. The bundle
// directory itself is not examined here; validate_bundle does that.
Result<fs::path> checked_bundle_member(const fs::path& bundle, const fs::path& relative) {
  fs::path current = bundle;
  for (const auto& c : paths::components(relative.native())) {
    if (c.kind != Component::Kind::Normal || c.text.find('\0') != std::string_view::npos) {
      return fail(fmt::format("unsafe bundle path: {}", paths::display(relative)));
    }
    current /= std::string(c.text);
    struct stat st {};
    // lstat describes the link itself, where stat would follow it and the test below could never
    // be true.
    if (::lstat(current.c_str(), &st) != 0) return fail(os_error(errno));
    if (S_ISLNK(st.st_mode)) {
      return fail(fmt::format("bundle paths cannot traverse symlinks: {}", paths::display(relative)));
    }
  }
  return current;
}

Result<FileDigest> sha256_file(const fs::path& path) {
  auto file = files::open_regular(path, files::FinalLink::refuse);
  // Both faults mean the member is the wrong kind of file, so they share one message; other
  // failures, such as a missing file, keep their own cause.
  if (!file && (file.error().fault == files::OpenFault::not_regular || file.error().fault == files::OpenFault::link)) {
    return fail(fmt::format("bundle member must be a regular file: {}", paths::display(path)));
  }
  if (!file) return fail(file.error().cause());
  std::vector<char> buffer(kHashBuffer);
  crypto::Sha256 hasher;
  std::uint64_t bytes = 0;
  for (;;) {
    auto n = file->read_some(buffer.data(), buffer.size());
    if (!n) return fail(n.error().cause());
    if (*n == 0) break;
    hasher.update(std::string_view(buffer.data(), *n));
    // The size is summed from the bytes that were hashed, not taken from the file's metadata, so
    // size and digest describe the same data. An empty file gives 0 bytes and the digest of empty
    // input.
    bytes += *n;
  }
  return FileDigest{hasher.finish_hex(), bytes};
}

Result<TaskModelManifest> load_manifest(const fs::path& bundle) {
  const fs::path path = bundle / "manifest.json";
  // Installation copies the manifest only as a regular file, so a link is refused here as well:
  // a package that passes inspection must install.
  auto bytes = files::read_regular(path, files::kMaxRecordBytes, files::FinalLink::refuse);
  if (!bytes) return fail(fmt::format("cannot read {}: {}", paths::display(path), bytes.error().cause()));
  auto manifest = json::read<TaskModelManifest>(*bytes);
  if (!manifest) return fail(fmt::format("invalid manifest.json: {}", manifest.error()));
  return std::move(*manifest);
}

// Each step depends on the one before: the manifest is parsed, its rules make sure the needed
// files are listed, the listed files are verified, and then the taxonomy is parsed.
Result<ValidatedBundle> validate_bundle(const fs::path& bundle) {
  const auto ext = paths::extension(bundle.native());
  if (!ext || *ext != kPackageExtension) {
    return fail("task model must be a directory ending in .tarnquiver-model");
  }
  struct stat st {};
  // With a trailing separator, as in "link/", lstat would resolve the link and report the
  // directory behind it, so separators are stripped to let the directory test see the link.
  if (::lstat(paths::without_trailing_separators(bundle.native()).c_str(), &st) != 0) {
    return fail(os_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("task model package must be a real directory, not a symlink");
  TaskModelManifest manifest = TQ_TRY(load_manifest(bundle));
  TQ_CHECK(check_manifest_rules(manifest));
  const std::uint64_t total = TQ_TRY(verify_files(bundle, manifest.files));
  TQ_CHECK(check_taxonomy(bundle, manifest.scorer.taxonomy_path));
  // The manifest is moved out only now, after its file list and taxonomy path have been used.
  return ValidatedBundle{std::move(manifest), total};
}

}  // namespace tq::task_models
