/*
 * Writes a training plan to a directory of its own and reads it back under checks. The writing
 * side draws a fresh plan id, stores three split files, derives the split hash and output name,
 * and ends with the plan record. The reading side recomputes the hashes, sizes and row counts from
 * the files on disk and refuses the plan if one differs. Both sides rely on the same role order,
 * hash joining, name shape and directory layout, so a change to one must be matched in the other.
 */
#include "training/plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/safe_open.h"
#include "core/text.h"

namespace tq::remote_training {

namespace {

namespace fs = std::filesystem;

// The order matters twice: write_plan pairs kRoles[i] with draft.rows[i], and the split hash joins
// the file hashes in this order. Reordering the roles would make stored plans fail their split
// hash check.
constexpr std::array<std::string_view, 3> kRoles = {"train", "validation", "heldout"};
constexpr std::array<std::string_view, 4> kProfiles = {"tarnquiver/auto", "tarnquiver/fast",
                                                       "tarnquiver/balanced", "tarnquiver/quality"};

// Canonical paths have their symbolic links followed, so two results can be compared as real
// locations. A path that does not exist gives nullopt.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

Result<std::string> read_whole(const fs::path& path) {
  auto bytes = files::read_regular(path, files::kMaxRecordBytes);
  if (!bytes) return fail(bytes.error().cause());
  return std::move(*bytes);
}

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
  // Stands for the row count, since write_plan hashes one line feed after each row and compact
  // JSON text has no raw line feed inside it.
  std::uint64_t line_feeds = 0;
};

// Hashes and counts a file in chunks: a split may be 150 MiB and need not be held at once.
// Reading stops once more than `limit` bytes were seen (a file that grows without end).
std::optional<FileDigest> digest_file(const fs::path& path, std::uint64_t limit) {
  auto file = files::open_regular(path);
  if (!file) return std::nullopt;
  crypto::Sha256 hasher;
  FileDigest out;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    auto n = file->read_some(buffer.data(), buffer.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
    std::string_view chunk(buffer.data(), *n);
    hasher.update(chunk);
    out.size += chunk.size();
    out.line_feeds += std::count(chunk.begin(), chunk.end(), '\n');
    // The test comes after the chunk is counted, so a size above the limit marks a partial digest.
    // The hash then covers only what was read, and a caller must test the size against the limit
    // too.
    if (out.size > limit) break;
  }
  out.sha256 = hasher.finish_hex();
  return out;
}

// The shape `resolved_output_model_name` gives: a safe segment and the plan id's first eight
// characters. Anything else in a plan was not written by a builder.
bool is_resolved_output_name(std::string_view name, std::string_view plan_id) {
  const std::string suffix = fmt::format("-{}", plan_id.substr(0, 8));
  if (!name.starts_with("tarnquiver-") || !name.ends_with(suffix)) return false;
  // The prefix is 11 characters long. With the suffix "-1a2b3c4d", "tarnquiver-mails-1a2b3c4d" has
  // 25 characters and leaves 25 - 11 - 9 = 5, "mails". The min stops an unsigned underflow when
  // prefix and suffix share a dash, as in "tarnquiver-" with the suffix "-".
  const std::string_view segment = name.substr(11, name.size() - 11 - std::min(name.size() - 11, suffix.size()));
  // The bound of 42 is the cut made in resolved_output_model_name. That cut can leave a dash at
  // the end of the segment, so only a leading dash is refused.
  if (segment.empty() || segment.size() > 42 || segment.front() == '-') return false;
  return std::all_of(segment.begin(), segment.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string split_hash_of(const std::vector<RemoteArtifact>& artifacts) {
  std::string joined;
  // Walks the roles rather than the list, so the order of artifacts in the plan does not change
  // the hash. A missing role adds nothing, which is why read_verified_plan compares the set of
  // roles first.
  for (std::string_view role : kRoles) {
    for (const auto& artifact : artifacts) {
      if (artifact.artifact_role != role) continue;
      if (!joined.empty()) joined += '\0';
      joined += artifact.sha256;
      break;
    }
  }
  return files::sha256_bytes(joined);
}

}  // namespace

Status verify_remote_artifact(const RemoteArtifact& artifact) {
  const std::string& role = artifact.artifact_role;
  auto path = resolved(artifact.path);
  if (!path) return fail(fmt::format("The {} artifact is unavailable.", role));
  fs::path parent = path->parent_path();
  if (parent.empty() || parent == *path) return fail("A remote training artifact has no private root.");
  if (!text::is_valid_utf8(parent.filename().string()) ||
      parent.parent_path().filename() != "remote-training") {
    return fail("A remote training artifact escaped its private plan root.");
  }
  auto digest = digest_file(*path, kUploadLimitBytes);
  if (!digest) return fail(fmt::format("The {} artifact could not be read.", role));
  if (digest->size != artifact.size_bytes || digest->sha256 != artifact.sha256) {
    return fail(fmt::format("The {} artifact changed after approval.", role));
  }
  // Reached when the plan itself records an oversized file: one of 157,286,500 bytes with a
  // matching size and hash passes the comparison above and stops here.
  if (digest->size > kUploadLimitBytes) {
    return fail(fmt::format("The {} artifact is larger than the remote training upload limit.", role));
  }
  if (digest->line_feeds != artifact.row_count) {
    return fail(fmt::format("The {} artifact row count changed after approval.", role));
  }
  return {};
}

Result<RemoteTrainingPlan> read_verified_plan(std::string_view path_text) {
  auto path = resolved(fs::path(std::string(text::trim(path_text))));
  if (!path) return fail("The remote training plan is unavailable.");
  auto bytes = read_whole(*path);
  if (!bytes) return fail("The remote training plan could not be read.");
  auto read = json::read<RemoteTrainingPlan>(*bytes);
  if (!read) return fail("The remote training plan is malformed.");
  RemoteTrainingPlan plan = std::move(*read);
  // Hashes the same bytes that were parsed, not a second read, so the hash names exactly the
  // content checked below.
  plan.file_sha256 = files::sha256_bytes(*bytes);
  const PortableRecipe* recipe = portable_recipe(plan.recipe_id);
  if (!recipe) return fail("The remote training plan names an unregistered recipe.");

  auto recorded = resolved(plan.plan_path);
  const bool labels_fit = recipe->chat_messages ? plan.labels.empty() : plan.labels.size() >= 2;
  // The recorded path must resolve to the file being read and its directory must bear the plan id,
  // so a plan copied elsewhere is refused. Writing !(x >= 0) also refuses NaN, which x < 0 would
  // let through.
  if (plan.schema_version != kPlanSchema || !recorded || *recorded != *path ||
      plan.task_kind != recipe->task_kind || !plan.evaluator || *plan.evaluator != recipe->evaluator ||
      !labels_fit || plan.artifacts.size() != 3 || !(plan.maximum_spend_usd >= 0) ||
      plan.maximum_spend_usd > 1000 || path->parent_path().filename() != plan.plan_id ||
      std::find(kProfiles.begin(), kProfiles.end(), plan.model_profile) == kProfiles.end() ||
      !is_resolved_output_name(plan.output_model_name, plan.plan_id)) {
    return fail("The remote training plan failed its immutable boundary checks.");
  }
  std::set<std::string> roles;
  for (const auto& artifact : plan.artifacts) {
    roles.insert(artifact.artifact_role);
    TQ_CHECK(verify_remote_artifact(artifact));
  }
  // The list was already held to three entries, so equal sets mean that each role occurs exactly
  // once.
  if (roles != std::set<std::string>(kRoles.begin(), kRoles.end())) {
    return fail("The remote training plan must contain three distinct split artifacts.");
  }
  // The split hash is what approvals and lineage name; it must be the one these verified
  // artifacts give, not whatever the file says.
  if (split_hash_of(plan.artifacts) != plan.split_hash) {
    return fail("The remote training plan's split hash does not match its verified artifacts.");
  }
  return plan;
}

Status validate_remote_plan_options(std::string_view model_profile, double maximum_spend_usd) {
  if (std::find(kProfiles.begin(), kProfiles.end(), model_profile) == kProfiles.end()) {
    return fail("Choose an available Tarnquiver training profile.");
  }
  if (!std::isfinite(maximum_spend_usd) || maximum_spend_usd < 0 || maximum_spend_usd > 1000) {
    return fail("The remote training budget must be between $0 and $1,000.");
  }
  return {};
}

// Maps "Café  Mails!" to "caf-mails": the accented letter and the two spaces share one dash, and
// the dash from the exclamation mark is trimmed. The cut to 48 comes after the trim, so a long
// result may still end in a dash.
std::string safe_model_segment(std::string_view text) {
  std::string mapped;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    int len = text::utf8_sequence(text, i);
    i += static_cast<std::size_t>(len < 0 ? -len : len);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      mapped += c;
    } else if (c >= 'A' && c <= 'Z') {
      mapped += static_cast<char>(c - 'A' + 'a');
    } else if (!mapped.ends_with('-')) {
      mapped += '-';  // runs of dashes collapse to one
    }
  }
  std::size_t first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return {};
  std::size_t last = mapped.find_last_not_of('-');
  return mapped.substr(first, last - first + 1).substr(0, 48);
}

Result<std::string> resolved_output_model_name(const std::optional<std::string>& requested,
                                               std::string_view dataset_segment,
                                               std::string_view plan_id) {
  std::string segment;
  if (requested) {
    segment = safe_model_segment(*requested);
    if (segment.empty()) {
      return fail("The requested output model name has no safe characters. Use letters, digits, or dashes.");
    }
  } else {
    // Used as given, without mapping, so the caller must supply lowercase letters, digits and
    // dashes; otherwise read_verified_plan refuses the finished plan. A request with no usable
    // characters fails above and does not fall back to this name.
    segment = std::string(dataset_segment);
    if (segment.empty()) return fail("The dataset name cannot form a safe remote model name.");
  }
  return fmt::format("tarnquiver-{}-{}", text::truncate_chars(segment, 42), plan_id.substr(0, 8));
}

Result<RemoteTrainingPlan> write_plan(const fs::path& artifact_root, PlanDraft draft) {
  RemoteTrainingPlan plan = std::move(draft.plan);
  plan.plan_id = TQ_TRY(files::random_uuid());
  const fs::path dir = artifact_root / "remote-training" / plan.plan_id;
  TQ_CHECK(files::create_private_directory(dir));
  // A plan directory without plan.json is never read as a plan; leaving one behind only
  // clutters the artifact root, so every failure from here on removes it.
  auto discard = [&](std::string message) -> Result<RemoteTrainingPlan> {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return fail(std::move(message));
  };

  std::vector<std::string> hashes;
  plan.artifacts.clear();
  for (std::size_t i = 0; i < kRoles.size(); ++i) {
    // Each row followed by "\n": hashed and written from the rows themselves.
    crypto::Sha256 hasher;
    std::uint64_t size = 0;
    for (const auto& row : draft.rows[i]) {
      hasher.update(row);
      hasher.update("\n");
      // Counts the line feed as well: rows of 10 and 20 bytes give a size of 32 and a row count of
      // 2, which verify_remote_artifact must later find on disk.
      size += row.size() + 1;
    }
    const std::string file_name = fmt::format("{}.jsonl", kRoles[i]);
    const fs::path file = dir / file_name;
    if (auto written = files::write_private_lines(file, draft.rows[i]); !written) return discard(written.error());
    RemoteArtifact artifact{std::string(kRoles[i]), file.string(), file_name, draft.rows[i].size(),
                            hasher.finish_hex(), size, "application/x-ndjson"};
    hashes.push_back(artifact.sha256);
    plan.artifacts.push_back(std::move(artifact));
  }
  // The NUL is added as a char because a "\0" literal would append nothing. The joined bytes must
  // equal those that split_hash_of builds.
  plan.split_hash = files::sha256_bytes(hashes[0] + '\0' + hashes[1] + '\0' + hashes[2]);

  auto name = resolved_output_model_name(draft.requested_output_name, draft.dataset_segment, plan.plan_id);
  if (!name) return discard(name.error());
  plan.output_model_name = std::move(*name);
  plan.plan_path = (dir / "plan.json").string();
  plan.created_at = files::timestamp();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - draft.started);
  plan.preparation_duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  std::string text;
  try {
    text = json::write_pretty(plan);
  } catch (const std::exception&) {
    return discard("The remote training plan could not be encoded.");
  }
  if (auto written = files::write_private_new(plan.plan_path, text); !written) {
    return discard(written.error());
  }
  // file_sha256 stays as the draft had it; read_verified_plan sets it from the stored bytes.
  return plan;
}

}  // namespace tq::remote_training
