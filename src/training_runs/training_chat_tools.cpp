/*
 * Answers chat tool calls about a workload folder: its runs, a run's outcome, the targets it could
 * train on, and proposals for a new target. Each tool first resolves `artifact_root` from its
 * arguments, then finds its JSON files below that folder and checks their shape before using them.
 * The run tools share one list of runs indexes, newest first, and derive outcome paths from the
 * plan ids in them. The target tools share the choice of dataset manifest. Only a proposal writes
 * to disk, in a folder of its own; the manifest is just read.
 */
#include "training_runs/training_chat_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "training_runs/training_outcome.h"

namespace tq::training_chat_tools {
namespace {

using training_outcome::kOutcomeSchema;
using training_outcome::kRunsIndexSchema;

namespace fs = std::filesystem;

constexpr std::string_view kProposalSchema = "tarnquiver.training.target_proposal.v1";
constexpr std::size_t kRunsShown = 50;
constexpr std::size_t kRationaleChars = 2000;
// Far above the prepared datasets of any real workload; a folder stuffed beyond them is not
// listed to its end.
constexpr std::size_t kDatasetFoldersListed = 4096;
constexpr std::size_t kIndexesRead = 64;

// A failed lookup counts as no file. The test follows links, so it only shows that something is
// there; the confined readers decide whether it may be read.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Files the tools read lie below the confined root and are opened there, so a link planted
// inside the workload cannot lead out of it. The workload's inspection may sit one workload
// above a classification root; it is still read with no link followed to it.
Result<json::Value> read_confined(const fs::path& root, const fs::path& path) {
  // For root /w, /w/a/b.json becomes a/b.json and is opened beneath /w. For root
  // /w/classification/d, /w/csv-inspection.json becomes ../../csv-inspection.json, which is not
  // beneath, so it is opened by name from its own parent.
  const fs::path relative = path.lexically_relative(root);
  if (files::stays_beneath(relative)) return training_outcome::read_json_beneath(root, relative);
  return training_outcome::read_json_beneath(path.parent_path(), path.filename());
}

// Callers use `index["runs"]` as an array without testing it again, so an index must pass through
// here before it joins the list.
Result<json::Value> checked_index(const fs::path& root, const fs::path& relative) {
  json::Value index = TQ_TRY(training_outcome::read_json_beneath(root, relative));
  if (!index.is_object() || !index.contains("schema_version") || index["schema_version"] != kRunsIndexSchema) {
    return fail("The runs-index has an unexpected schema.");
  }
  if (!index.contains("runs") || !index["runs"].is_array()) return fail("The runs-index is missing its runs list.");
  return index;
}

// One runs index and the folder whose remote-training holds its runs' plans.
struct Indexed {
  fs::path dir;
  json::Value index;
};

// Strictly newer, so equal times give false both ways, which is what the sort below relies on to
// detect a tie.
bool newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A plan built from a prepared dataset lives in that dataset's folder, and so do its runs' index
// and outcomes; a workload's own index holds the runs of plans made at its top. Given a workload,
// every one of these indexes is read, the most recently written first; given a dataset folder,
// just its own. Only folders and indexes reached without a link count, and the listing is bounded.
Result<std::vector<Indexed>> runs_indexes(const fs::path& root) {
  struct Found {
    fs::path relative;
    struct timespec written {};
  };
  std::vector<Found> found;
  struct stat own {};
  // The root's own index is taken as before: a link there is read, and refused, by the reader.
  if (::stat((root / "runs-index.json").c_str(), &own) == 0 && S_ISREG(own.st_mode)) {
    found.push_back({"runs-index.json", own.st_mtim});
  }
  if (auto handle = files::open_root(root)) {
    std::error_code ec;
    std::size_t listed = 0;
    for (fs::directory_iterator it(root / "classification", ec), end;
         !ec && it != end && listed < kDatasetFoldersListed; it.increment(ec), ++listed) {
      const fs::path relative = fs::path("classification") / it->path().filename() / "runs-index.json";
      // Opening the file is both the test and the source of its time: the stat comes from the
      // opened handle, not from a second lookup by name. Folders without an index simply add
      // nothing.
      if (auto index = files::open_beneath(*handle, relative)) found.push_back({relative, index->stat().st_mtim});
    }
  }
  if (found.empty()) {
    return fail(fmt::format("No runs-index.json under {}. Run and summarize a training run first.", root.string()));
  }
  // Equal times fall back to the greater relative path, so the order does not depend on how the
  // directory was listed. In such a tie the root's own "runs-index.json" precedes anything under
  // "classification".
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (newer(a.written, b.written) || newer(b.written, a.written)) return newer(a.written, b.written);
    return a.relative > b.relative;
  });
  // Cut only after sorting, so the indexes dropped are the least recently written ones.
  if (found.size() > kIndexesRead) found.resize(kIndexesRead);
  std::vector<Indexed> out;
  for (const Found& f : found) {
    // The root's own index has no parent part, and joining an empty path would leave a trailing
    // slash on the folder.
    const fs::path dir = f.relative.has_parent_path() ? root / f.relative.parent_path() : root;
    // One index that fails its check fails the whole call, so a caller never gets a list with a
    // folder silently left out for that reason.
    out.push_back({dir, TQ_TRY(checked_index(root, f.relative))});
  }
  return out;
}

// Absent, not a string and blank all come back as nullopt, so callers need a single test for a
// missing argument.
std::optional<std::string> trimmed_string(const json::Value& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  std::string text(text::trim(it->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

Result<fs::path> artifact_root(const json::Value& arguments) {
  auto root = trimmed_string(arguments, "artifact_root");
  if (!root) return fail("artifact_root is required");
  std::error_code ec;
  if (!fs::is_directory(*root, ec)) return fail(fmt::format("artifact_root is not an existing directory: {}", *root));
  return fs::path(*root);
}

// The plan id comes from an index file and becomes one folder name, so separators and a leading
// dot are refused: "p1" gives remote-training/p1/outcome.json under `root`, while "../x" and ".."
// give nullopt. The path is only built; callers test whether the file exists.
std::optional<fs::path> outcome_path_for(const fs::path& root, const json::Value& plan_id) {
  if (!plan_id.is_string()) return std::nullopt;
  const std::string id(text::trim(plan_id.get_ref<const std::string&>()));
  if (id.empty() || id.find('/') != std::string::npos || id.find('\\') != std::string::npos || id.front() == '.') {
    return std::nullopt;
  }
  return root / "remote-training" / id / "outcome.json";
}

Result<fs::path> dataset_manifest_path(const fs::path& root) {
  if (is_file(root / "dataset-manifest.json")) return root / "dataset-manifest.json";
  // Directory order is unspecified, so the greatest path is kept to make the choice repeatable:
  // with folders "a" and "b" both holding a manifest, "b" wins. A manifest at the root takes
  // precedence over them all.
  std::optional<fs::path> best;
  std::error_code ec;
  for (fs::directory_iterator it(root / "classification", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path candidate = it->path() / "dataset-manifest.json";
    if (is_file(candidate) && (!best || *best < candidate)) best = candidate;
  }
  if (!best) return fail(fmt::format("No dataset-manifest.json under {}. Prepare the training dataset first.", root.string()));
  return *best;
}

std::string hash_as_uuid(std::string_view text) {
  // Lays out the first 32 of the digest's 64 hex digits as 8-4-4-4-12. Only the shape is a UUID's:
  // no version or variant bits are set.
  const std::string hex = files::sha256_bytes(text);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20, 12));
}

Result<json::Value> training_runs(const json::Value& arguments) {
  const fs::path root = TQ_TRY(artifact_root(arguments));
  const std::vector<Indexed> indexes = TQ_TRY(runs_indexes(root));
  std::size_t total = 0;
  json::Value shown = json::Value::array();
  for (const Indexed& folder : indexes) {
    const json::Value& runs = folder.index["runs"];
    // Counted for every folder, even once the list is full. With indexes of 40 and 30 runs, the
    // total is 70, the list holds all 40 and the last 10 of the second, and `truncated` is true.
    total += runs.size();
    // Goes from the last entry to the first. The unsigned index stays one above the element read,
    // so it stops at 0 without wrapping and an empty list is never entered.
    for (std::size_t i = runs.size(); i > 0 && shown.size() < kRunsShown; --i) {
      json::Value entry = runs[i - 1];
      if (entry.is_object()) {
        auto path = outcome_path_for(folder.dir, entry.contains("plan_id") ? entry["plan_id"] : json::Value());
        // Added to the copy only, never to the index on disk. An entry that is not an object is
        // shown as it stands.
        entry["outcome_exists"] = path && is_file(*path);
      }
      shown.push_back(std::move(entry));
    }
  }
  return json::Value{{"runs", std::move(shown)},
                     {"runs_total", total},
                     {"schema_version", kRunsIndexSchema},
                     {"truncated", total > kRunsShown}};
}

Result<json::Value> training_outcome(const json::Value& arguments) {
  const fs::path root = TQ_TRY(artifact_root(arguments));
  const auto wanted = trimmed_string(arguments, "run_id");
  const std::vector<Indexed> indexes = TQ_TRY(runs_indexes(root));
  // Both pointers refer into `indexes`, which must stay alive and unchanged until the reply is
  // built.
  const json::Value* entry = nullptr;
  const fs::path* dir = nullptr;
  for (const Indexed& folder : indexes) {
    const json::Value& runs = folder.index["runs"];
    if (wanted) {
      for (const auto& run : runs) {
        if (run.is_object() && run.contains("run_id") && run["run_id"].is_string() && run["run_id"] == *wanted) {
          entry = &run;
          break;
        }
      }
    } else if (!runs.empty()) {
      // Without a run_id the answer is the last entry of the most recently written index that has
      // runs; empty indexes are passed over.
      entry = &runs.back();
    }
    // The break above leaves only the inner loop, so this one stops the search and keeps the
    // folder that belongs to the entry. Plan folders lie beside their own index, so another folder
    // would give the wrong outcome path.
    if (entry) {
      dir = &folder.dir;
      break;
    }
  }
  if (!entry) {
    if (wanted) return fail(fmt::format("Run {} is not in the runs-index.", *wanted));
    return fail("The runs-index has no runs yet.");
  }
  std::string run_id;
  // Stays null when the entry has no plan_id, which outcome_path_for answers with nullopt and so
  // with the failure below.
  json::Value plan_id = nullptr;
  if (entry->is_object()) {
    if (entry->contains("run_id") && (*entry)["run_id"].is_string()) run_id = (*entry)["run_id"].get<std::string>();
    if (entry->contains("plan_id")) plan_id = (*entry)["plan_id"];
  }
  auto path = outcome_path_for(*dir, plan_id);
  if (!path) return fail(fmt::format("Run {} has no usable plan_id in the runs-index.", run_id));
  if (!is_file(*path)) {
    return fail(fmt::format("Run {} has no outcome.json yet. Summarize the training outcome first.", run_id));
  }
  json::Value outcome = TQ_TRY(read_confined(root, *path));
  if (!outcome.is_object() || !outcome.contains("schema_version") || outcome["schema_version"] != kOutcomeSchema) {
    return fail("The outcome artifact has an unexpected schema.");
  }
  return json::Value{
      {"outcome", std::move(outcome)}, {"outcome_path", path->string()}, {"plan_id", plan_id}, {"run_id", run_id}};
}

Result<json::Value> training_target_backlog(const json::Value& arguments) {
  const fs::path root = TQ_TRY(artifact_root(arguments));
  const fs::path manifest_path = TQ_TRY(dataset_manifest_path(root));
  const json::Value manifest = TQ_TRY(read_confined(root, manifest_path));
  json::Value backlog = json::Value::array();
  if (manifest.is_object() && manifest.contains("target_backlog")) backlog = manifest["target_backlog"];

  // The workload's inspection: at the root, or, for a manifest of classification/<name>/, at
  // the workload above it. No other layout borrows a far ancestor's file.
  fs::path inspection = root / "csv-inspection.json";
  // The manifest's folder is <name>, its parent must be "classification", and the folder above
  // that is the workload. With root /w/classification/d this looks for /w/csv-inspection.json.
  if (!is_file(inspection) && manifest_path.parent_path().parent_path().filename() == "classification") {
    inspection = manifest_path.parent_path().parent_path().parent_path() / "csv-inspection.json";
  }
  json::Value trainable = nullptr;
  if (is_file(inspection)) {
    // The inspection is optional: if it is missing, unreadable or lacks the member,
    // `trainable_targets` is returned as null and the call still succeeds.
    if (auto read = read_confined(root, inspection); read && read->is_object() && read->contains("trainable_targets")) {
      trainable = (*read)["trainable_targets"];
    }
  }
  json::Value label = nullptr;
  const json::Value::json_pointer pointer("/mapping/label_column");
  // at() throws on a path that does not exist, so contains() has to come first; without a label
  // column the result is null.
  if (manifest.contains(pointer)) label = manifest.at(pointer);
  return json::Value{{"current_label_column", std::move(label)},
                     {"manifest_path", manifest_path.string()},
                     {"target_backlog", std::move(backlog)},
                     {"trainable_targets", std::move(trainable)}};
}

Result<json::Value> propose_training_target(const json::Value& arguments) {
  const fs::path root = TQ_TRY(artifact_root(arguments));
  const auto target = trimmed_string(arguments, "target_name");
  if (!target) return fail("target_name is required");
  const auto rationale = trimmed_string(arguments, "rationale");
  if (!rationale) return fail("rationale is required");
  // Counts characters, not bytes, so text outside ASCII gets the same allowance.
  if (text::char_count(*rationale) > kRationaleChars) {
    return fail(fmt::format("rationale must be at most {} characters", kRationaleChars));
  }
  const json::Value manifest = TQ_TRY(read_confined(root, TQ_TRY(dataset_manifest_path(root))));

  std::vector<std::string> names;
  if (manifest.is_object() && manifest.contains("target_backlog") && manifest["target_backlog"].is_array()) {
    for (const auto& item : manifest["target_backlog"]) {
      if (item.is_object() && item.contains("name") && item["name"].is_string()) names.push_back(item["name"]);
    }
  }
  // The match is exact, case included. The names found go into the error, so the caller can pick a
  // valid one.
  if (std::find(names.begin(), names.end(), *target) == names.end()) {
    return fail(fmt::format(
        "\"{}\" is not in the dataset's target_backlog; nothing was proposed. Available targets: {}", *target,
        names.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(names, ", "))));
  }
  if (!manifest.contains("mapping")) return fail("The dataset manifest is missing its confirmed mapping.");
  const json::Value& mapping = manifest["mapping"];
  // Stays empty when the mapping names no group column. The target is never blank, so the
  // comparison below cannot match by accident.
  std::string group;
  if (mapping.is_object() && mapping.contains("group_column") && mapping["group_column"].is_string()) {
    group = mapping["group_column"].get<std::string>();
  }
  if (group == *target) {
    return fail(fmt::format("\"{}\" is the manifest's leakage-group column and cannot become the label.", *target));
  }
  json::Value inputs = json::Value::array();
  if (mapping.is_object() && mapping.contains("input_columns") && mapping["input_columns"].is_array()) {
    for (const auto& column : mapping["input_columns"]) {
      // A column cannot be both input and label, or the model would be handed its answer. With
      // inputs a, b, c and target b, the proposed inputs are a and c.
      if (!(column.is_string() && column == *target)) inputs.push_back(column);
    }
  }
  json::Value record{
      {"proposed_mapping", {{"group_column", group}, {"input_columns", std::move(inputs)}, {"label_column", *target}}},
      {"rationale", *rationale},
      {"schema_version", kProposalSchema},
      {"target_name", *target}};
  // Hashed before the id, time and status are added: a timestamp in the hashed text would give
  // each call a new name and repeats would never be found. A different rationale does make a
  // different proposal.
  const std::string id = hash_as_uuid(json::write(record));
  // The name is a hash of the content: a caller's text never picks it.
  const fs::path dir = root / "training-proposals";
  const fs::path path = dir / fmt::format("target-{}.json", id);
  // The same content was proposed before, so the stored file is returned unchanged, with its
  // original time and whatever status it now holds.
  if (is_file(path)) {
    json::Value stored = TQ_TRY(read_confined(root, path));
    return json::Value{{"deduplicated", true}, {"proposal", std::move(stored)}, {"proposal_path", path.string()}};
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("Could not create the training-proposals directory: {}", ec.message()));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  record["proposal_id"] = id;
  record["created_at"] = files::timestamp();
  record["status"] = "proposed";
  record["proposed_by"] = "vesk";
  TQ_CHECK(files::replace_private_json(path, record));
  return json::Value{{"deduplicated", false}, {"proposal", std::move(record)}, {"proposal_path", path.string()}};
}

}  // namespace tq::training_chat_tools
