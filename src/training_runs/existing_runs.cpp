/*
 * Looks on disk for a run receipt, run.json, left by an earlier start, either beside one plan or
 * in the folders under a dataset's remote-training directory. A receipt counts only if the plan
 * path it records leads back to the plan or dataset asked about. The dataset search ranks receipts
 * by modification time and returns the first that passes. Finding nothing is a successful empty
 * result; failures are kept for inputs that cannot be resolved, read or verified.
 */
#include "training_runs/existing_runs.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/safe_open.h"
#include "core/text.h"
#include "training/dataset_manifest.h"
#include "training/manifest_plan.h"
#include "training/plan.h"
#include "training_runs/run_receipt.h"

namespace tq::remote_training {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxManifestBytes = 1'048'576;
constexpr std::size_t kMaxCandidates = 500;

// Paths are resolved before they are compared for equality, since symlinks and dot segments would
// make one file look like two. The path must exist; a missing one gives nullopt.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// Compares whole path components rather than text, so /a/bc is not inside /a/b: bc differs from b
// before dir runs out. The directory itself counts as inside. Dot segments are not interpreted, so
// path must already be resolved.
bool inside(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end();
}

// Whether a candidate receipt belongs to a plan compiled from this manifest; any doubt passes
// the candidate over.
bool matches_manifest(const RemoteTrainingRun& run, const fs::path& search_dir, const fs::path& manifest) {
  auto plan_path = resolved(run.plan_path);
  if (!plan_path || !inside(*plan_path, search_dir)) return false;
  auto bytes = files::read_regular(*plan_path, files::kMaxRecordBytes);
  if (!bytes) return false;
  auto plan = json::read<RemoteTrainingPlan>(*bytes);
  if (!plan || plan->schema_version != kPlanSchema) return false;
  auto source = resolved(plan->source_manifest_path);
  return source && *source == manifest;
}

}  // namespace

Result<std::optional<json::Value>> find_existing_run_for_plan(std::string_view plan_path_text) {
  const RemoteTrainingPlan plan = TQ_TRY(read_verified_plan(plan_path_text));
  auto plan_path = resolved(plan.plan_path);
  if (!plan_path) return fail("The remote training plan is unavailable.");
  const fs::path dir = plan_path->parent_path();
  if (dir.empty()) return fail("The remote training plan has no private root.");
  const fs::path receipt = dir / "run.json";
  std::error_code ec;
  if (!fs::is_regular_file(receipt, ec)) return std::optional<json::Value>();
  if (!text::is_valid_utf8(receipt.string())) return fail("The saved remote run path is invalid.");
  const RemoteTrainingRun run = TQ_TRY(read_run(receipt.string()));
  // A plan folder copied elsewhere carries a receipt that still names the old plan; comparing the
  // resolved paths refuses it.
  auto recorded = resolved(run.plan_path);
  if (!recorded || *recorded != *plan_path) return fail("The saved remote run does not match this training plan.");
  return std::optional<json::Value>(run_value(run));
}

Result<std::optional<json::Value>> find_existing_run(std::string_view manifest_path_text) {
  auto manifest_path = resolved(fs::path(std::string(text::trim(manifest_path_text))));
  if (!manifest_path) return fail("The prepared dataset is unavailable.");
  auto bytes = files::read_regular(*manifest_path, kMaxManifestBytes);
  if (!bytes && bytes.error().missing()) return fail("The prepared dataset is unavailable.");
  if (!bytes && bytes.error().fault == files::OpenFault::too_large)
    return fail("The prepared dataset manifest is unexpectedly large.");
  if (!bytes) return fail("The prepared dataset could not be read.");
  auto manifest = json::read<DatasetManifest>(*bytes);
  if (!manifest) return fail("The prepared dataset manifest is malformed.");
  TQ_CHECK(validate_manifest(*manifest, *manifest_path));
  auto root = resolved(manifest->artifact_root);
  if (!root) return fail("The prepared dataset artifact root is unavailable.");
  const fs::path search_dir = *root / "remote-training";
  std::error_code ec;
  if (!fs::is_directory(search_dir, ec)) return std::optional<json::Value>();

  struct Candidate {
    fs::file_time_type modified;
    fs::path receipt;
  };
  std::vector<Candidate> candidates;
  fs::directory_iterator it(search_dir, ec);
  if (ec) return fail("Saved remote training runs could not be inspected.");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path receipt = it->path() / "run.json";
    // Each entry has its own error code, so one unreadable folder is skipped without ending the
    // scan, which watches ec.
    std::error_code entry_ec;
    if (!fs::exists(receipt, entry_ec)) continue;
    auto modified = fs::last_write_time(receipt, entry_ec);
    if (entry_ec) continue;
    candidates.push_back({modified, std::move(receipt)});
  }
  // Newest first, so the first match below is the newest run. The cut to 500 comes after the sort
  // and so drops the oldest receipts; directory order is unspecified, and cutting while listing
  // would drop arbitrary ones.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  if (candidates.size() > kMaxCandidates) candidates.resize(kMaxCandidates);
  for (const auto& candidate : candidates) {
    if (!text::is_valid_utf8(candidate.receipt.string())) continue;
    auto run = read_run(candidate.receipt.string());
    if (!run || !matches_manifest(*run, search_dir, *manifest_path)) continue;
    return std::optional<json::Value>(run_value(*run));
  }
  return std::optional<json::Value>();
}

}  // namespace tq::remote_training
